// Several consumers in one process, driven at random by host threads while the feed misbehaves.
// The soak runs in rounds: a stretch of chaos, in which every consumer's host thread subscribes,
// unsubscribes, disconnects (also while the library rebuilds a broken session), reconnects and
// recreates its consumer, now and then from inside its own event callback or another's, while the
// feed disconnects, falls silent, stalls its password service, restarts and sends garbage, and then
// a settling, in which the faults end and every consumer must show that its session works again,
// and one that its host disconnected must have stayed disconnected. Throughout, every record is
// checked against the sequence numbers that the feed gave its instrument, and every delete must
// end in time, also one beside a stalled password service.
//
// QV_SOAK_SECONDS sets the length (default 25) and QV_SOAK_SEED the seed (default: a random one,
// printed, so that a failing run can be repeated).

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host.h"

namespace {

using Clock = std::chrono::steady_clock;
using host::ConsumerPtr;
using host::ErrorPtr;
using host::string_ref;
using host::text;
using ::testing::IsEmpty;

constexpr std::size_t consumer_count = 3;
constexpr std::int32_t worker_count = 2;
constexpr std::uint32_t command_timeout_sec = 5;
// A snapshot that the feed's faults cut short holds its topic's updates until it times out, which
// must come well within the wait for a topic's data.
constexpr std::uint32_t snapshot_timeout_sec = 15;
constexpr auto chaos_length = std::chrono::seconds(3);
/// The report of a rebuild that the host's disconnect ended.
constexpr std::string_view rebuild_ended_by_host =
    "Connection recovery was cancelled by the host's disconnect";
// A consumer whose retries ramped up during the chaos may wait the recoverer's longest delay (30 s)
// before its next attempt, and then rebuild the whole session: the soak waits that long and more.
constexpr auto comeback = std::chrono::seconds(90);
// A delete ends an authentication in flight within about a second, whatever its servers do.
constexpr auto delete_bound = std::chrono::seconds(5);
const std::vector<std::string> instruments = {"5|X|US|S0|", "5|X|US|S1|", "5|X|US|S2|",
                                              "5|X|US|S3|", "5|X|US|S4|", "5|X|US|S5|"};

std::uint64_t setting(const char* name, std::uint64_t otherwise) {
    const char* value = std::getenv(name);
    return value == nullptr ? otherwise : std::stoull(value);
}

// ---- What the process holds

/// The names of the process's threads and the targets of its descriptors, sorted.
struct Census {
    std::multiset<std::string> threads;
    std::multiset<std::string> descriptors;

    bool operator==(const Census&) const = default;
};

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) return names;
    const int own = dirfd(directory);
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) continue;
        names.push_back(name);
    }
    closedir(directory);
    return names;
}

Census take_census() {
    Census census;
    for (const auto& task : entries("/proc/self/task")) {
        std::string name = support::read_file("/proc/self/task/" + task + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        // The process's reaper of consumers deleted on their own threads stays once started.
        if (name == "qv-reaper") continue;
        census.threads.insert(std::move(name));
    }
    for (const auto& fd : entries("/proc/self/fd")) {
        char target[256] = {};
        const auto length = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
        if (length < 0) continue;  // closed since the folder was read
        // Sockets and pipes differ by inode alone; the kind is what counts.
        census.descriptors.insert(
            std::regex_replace(std::string(target, length), std::regex(R"(:\[\d+\])"), ""));
    }
    return census;
}

std::string difference(const std::multiset<std::string>& before,
                       const std::multiset<std::string>& after) {
    std::ostringstream out;
    std::multiset<std::string> rest = after;
    for (const auto& item : before) {
        const auto found = rest.find(item);
        if (found == rest.end()) {
            out << " -" << item;
        } else {
            rest.erase(found);
        }
    }
    for (const auto& item : rest) out << " +" << item;
    return out.str();
}

// ---- The log

/// Counts the warnings and errors that the library logs, by their text with numbers and ids
/// blotted out, so that a routine event that logs one shows as one line with a count.
class LogWatch {
public:
    LogWatch() { QVConsumer_set_logging_callback(callback); }
    ~LogWatch() { QVConsumer_set_logging_callback(nullptr); }

    static void print() {
        const std::lock_guard lock(mutex);
        for (const auto& [line, count] : lines) std::cout << "  " << count << " x " << line << '\n';
    }

private:
    static void callback(LogMessage* message) {
        host::LogMessagePtr owned(message);
        std::int32_t level = 0;
        StringRef view{};
        LogMessage_get_level(message, &level);
        if (level < QV_LOG_WARN) return;
        LogMessage_get_text(message, &view);
        // The first line says what happened; a dump of bytes may follow it.
        std::string first = text(view).substr(0, text(view).find('\n'));
        for (char& byte : first) {
            if (static_cast<unsigned char>(byte) < ' ' || static_cast<unsigned char>(byte) > '~') {
                byte = '?';
            }
        }
        static const std::regex numbers(R"([0-9a-f]{8}-[0-9a-f-]{27}|\d+)");
        const std::string line =
            (level == QV_LOG_WARN ? "WARN  " : "ERROR ") + std::regex_replace(first, numbers, "#");
        const std::lock_guard lock(mutex);
        ++lines[line];
    }

    static inline std::mutex mutex;
    static inline std::map<std::string, std::size_t> lines;
};

// ---- The feed's side

/// Publishes every instrument in turn, each update carrying the instrument's next sequence
/// number, until destroyed.
class Publisher {
public:
    explicit Publisher(feedsim::Feed& feed) : m_feed(feed), m_thread([this] { run(); }) {}
    ~Publisher() {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    /// The sequence number last published for the instrument.
    std::int64_t latest(const std::string& instrument) const {
        const std::lock_guard lock(m_mutex);
        const auto found = m_latest.find(instrument);
        return found == m_latest.end() ? 0 : found->second;
    }

    std::uint64_t published() const { return m_published.load(); }

private:
    void run() {
        for (std::size_t next = 0;; next = (next + 1) % instruments.size()) {
            const std::string& instrument = instruments[next];
            std::unique_lock lock(m_mutex);
            if (m_wake.wait_for(lock, std::chrono::milliseconds(2),
                                [this] { return m_stopping; })) {
                return;
            }
            const std::int64_t sequence = m_latest[instrument] + 1;
            m_feed.publish(instrument,
                           feedsim::Record{{feedsim::field::sequence, sequence},
                                           {feedsim::field::bid, static_cast<double>(sequence)}});
            m_latest[instrument] = sequence;
            ++m_published;
        }
    }

    feedsim::Feed& m_feed;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::map<std::string, std::int64_t> m_latest;
    std::atomic<std::uint64_t> m_published = 0;
    std::thread m_thread;
};

/// Frames of random bytes, for a channel to choke on.
feedsim::Frames garbage(std::mt19937_64& random) {
    feedsim::Frames frames(1 + random() % 4);
    for (auto& frame : frames) {
        frame.resize(random() % 64);
        for (char& byte : frame) byte = static_cast<char>(random());
    }
    return frames;
}

// ---- A consumer and its host threads

/// The event types that answer a host's asynchronous call, one event for each call.
constexpr std::int32_t answer_types[] = {
    QV_EVENT_AUTHENTICATE, QV_EVENT_CONNECT,     QV_EVENT_DISCONNECT,   QV_EVENT_LOGIN,
    QV_EVENT_SUBSCRIBE,    QV_EVENT_UNSUBSCRIBE, QV_EVENT_REQUEST_FILE, QV_EVENT_RECOVER};
constexpr std::size_t type_count = QV_EVENT_RECOVERY_COMPLETE + 1;

/// Set while the feed's password service takes logins and never answers them.
std::atomic<bool> password_stalled = false;

/// One consumer slot: the consumer (recreated now and then), the host thread that reads its
/// queues, and what the host expects of it. The host thread that acts on it is the soak's.
class Slot {
public:
    /// `callbacks` alternate between the consumers of the slot, each of which calls its own.
    Slot(std::size_t index, feedsim::Feed& feed, std::array<EventCallback, 2> callbacks,
         std::uint64_t seed)
        : m_index(index),
          m_feed(feed),
          m_callbacks(callbacks),
          m_account(feed.add_account("soak" + std::to_string(index))),
          m_random(seed) {
        recreate();
        m_reader = std::thread([this] { read(); });
    }

    ~Slot() {
        m_reading = false;
        m_reader.join();
        const std::unique_lock lock(m_handle_mutex);
        m_consumer.reset();
    }

    std::mt19937_64& random() { return m_random; }
    std::size_t index() const { return m_index; }

    // ---- The host's calls

    void recreate() {
        const std::unique_lock handle_lock(m_handle_mutex);
        replace_consumer();
    }

    /// Has the consumer's next event callback delete it and make its successor, as a host that
    /// tears down from inside a callback does; now and then the next callback of another
    /// consumer instead, as a host that tears down every session when one drops.
    void recreate_from_callback() {
        const std::shared_lock handle_lock(m_handle_mutex);
        m_delete_request = m_created.load();
        Slot* none = nullptr;
        if (m_random() % 2 == 0 && s_deleted_by_another.compare_exchange_strong(none, this)) return;
        // An event is sure to follow an asynchronous call, whatever the session's state.
        const StringRef file = string_ref("field_map.txt");
        accept(QV_EVENT_REQUEST_FILE, QVConsumer_request_file_async(m_consumer.get(), &file));
    }

    /// Forgets a request that no event has acted on yet, so that the settling keeps its consumer.
    void cancel_recreate_from_callback() {
        m_delete_request = 0;
        Slot* self = this;
        s_deleted_by_another.compare_exchange_strong(self, nullptr);
    }

    /// Until the callback has acted on it, the host's threads keep off the handle.
    bool delete_asked() const { return m_delete_request.load() != 0; }

    /// Deletes the consumer from inside its own callback, or that of another consumer, if that
    /// was asked of it. True when it was deleted.
    bool recreate_if_asked(bool by_another = false) {
        const std::uint64_t asked = m_delete_request.load();
        if (asked == 0 || asked != m_created.load()) return false;
        if ((s_deleted_by_another.load() == this) != by_another) return false;
        // A plain try, since ThreadSanitizer does not follow a timed one.
        std::unique_lock handle_lock(m_handle_mutex, std::defer_lock);
        while (!handle_lock.try_lock()) {
            // The host thread that is replacing the consumer waits, in its delete, for this
            // callback to return.
            if (m_delete_request.load() != asked) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (m_delete_request.load() != asked) return false;
        replace_consumer();
        ++(by_another ? m_deleted_by_another : m_deleted_in_callback);
        return true;
    }

private:
    /// Needs `m_handle_mutex` alone.
    void replace_consumer() {
        // Whoever replaces the consumer answers a request to do so from its callback.
        cancel_recreate_from_callback();
        // An authentication that the stall holds up may still wait once the stall has ended.
        if (m_consumer && password_stalled) ++m_deletes_in_stall;
        const auto deleting = Clock::now();
        m_consumer.reset();
        EXPECT_LT(Clock::now() - deleting, delete_bound) << "consumer " << m_index << ", a delete";
        {
            const std::lock_guard lock(m_mutex);
            ++m_created;
            m_accepted = {};
            m_answered = {};
            m_failed_resubscriptions = 0;
            m_unlisted_resubscriptions = 0;
            m_journal.clear();
            m_in_session = false;
            m_disconnected_by_host = false;
            m_subscribed.clear();
            m_snapshots.clear();
            m_latest.clear();
        }
        m_consumer.reset(QVConsumer_new(nullptr, worker_count));
        ASSERT_NE(m_consumer, nullptr);
        QVConsumer_event_cb(m_consumer.get(), m_callbacks[m_created % 2]);
        QVConsumer_set_timeout_sec(m_consumer.get(), command_timeout_sec);
        QVConsumer_set_heartbeat_interval_sec(m_consumer.get(), 1);
        QVConsumer_set_snapshot_timeout_sec(m_consumer.get(), snapshot_timeout_sec);
    }

public:
    /// One call chosen at random, as a host might make it at any moment. A steady host leaves the
    /// session alone, so that its consumer has to come back by itself after the feed's faults.
    void act(bool steady) {
        // Leaves the handle to the callback that is to delete the consumer.
        if (delete_asked()) return;
        const std::shared_lock handle_lock(m_handle_mutex);
        QVConsumer* consumer = m_consumer.get();
        const std::string& instrument = instruments[m_random() % instruments.size()];
        const StringRef topic = string_ref(instrument);
        const bool asynchronous = m_random() % 2 == 0;
        const std::uint64_t choice = m_random() % 20;
        ++m_operations;
        if (!steady && rebuilding(consumer) && m_random() % 2 == 0) {
            // The host's word wins over the library's rebuild of a broken session.
            ++m_disconnects_in_rebuild;
            disconnect(consumer, asynchronous);
        } else if (choice < 6) {
            const bool snapshot = m_random() % 3 == 0;
            forget_subscription(instrument, snapshot);
            if (asynchronous) {
                accept(QV_EVENT_SUBSCRIBE,
                       QVConsumer_subscribe_async(consumer, &topic, snapshot ? 1 : 0, 0));
            } else if (call([&](Error** e) {
                           return QVConsumer_subscribe(consumer, &topic, snapshot ? 1 : 0, 0, e);
                       })) {
                const std::lock_guard lock(m_mutex);
                m_subscribed.insert(instrument);
            }
        } else if (choice < 10) {
            forget_subscription(instrument, false);
            if (asynchronous) {
                accept(QV_EVENT_UNSUBSCRIBE, QVConsumer_unsubscribe_async(consumer, &topic));
            } else {
                call([&](Error** e) { return QVConsumer_unsubscribe(consumer, &topic, e); });
            }
        } else if (choice < 12) {
            accept(QV_EVENT_RECOVER, QVConsumer_recover_async(consumer, &topic, 0, now_ns(), 0));
        } else if (choice < 13) {
            const StringRef file = string_ref("field_map.txt");
            accept(QV_EVENT_REQUEST_FILE, QVConsumer_request_file_async(consumer, &file));
        } else if (choice < 14 && !steady) {
            disconnect(consumer, asynchronous);
        } else if (choice < 15 && !steady) {
            if (asynchronous) {
                open_session_async(consumer);
            } else {
                (void)open_session(consumer);
            }
        } else {
            --m_operations;
        }
    }

    /// Ends the session, if any, and opens a new one. False when a step fails.
    bool reopen() {
        const std::shared_lock handle_lock(m_handle_mutex);
        leave_session();
        call([&](Error** e) { return QVConsumer_disconnect(m_consumer.get(), e); });
        return open_session(m_consumer.get());
    }

    /// The instruments that the consumer counts as subscribed.
    std::vector<std::string> held() {
        const std::shared_lock handle_lock(m_handle_mutex);
        std::vector<std::string> found;
        for (const std::string& instrument : instruments) {
            const StringRef topic = string_ref(instrument);
            bool subscribed = false;
            EXPECT_TRUE(QVConsumer_is_subscribed(m_consumer.get(), &topic, &subscribed));
            if (subscribed) found.push_back(instrument);
        }
        return found;
    }

    /// Subscribes without a snapshot. Empty when the consumer is subscribed now; otherwise why not.
    std::string subscribe(const std::string& instrument) {
        const std::shared_lock handle_lock(m_handle_mutex);
        const StringRef topic = string_ref(instrument);
        forget_subscription(instrument, false);
        Error* error = nullptr;
        EXPECT_TRUE(QVConsumer_subscribe(m_consumer.get(), &topic, 0, 0, &error));
        const host::Outcome outcome = host::outcome(error);
        Error_delete(error);
        // Subscribed already (a resubscription may have come first), it is told to unsubscribe
        // first; whether the data flows is what counts.
        bool subscribed = false;
        EXPECT_TRUE(QVConsumer_is_subscribed(m_consumer.get(), &topic, &subscribed));
        if (!outcome.ok() && !subscribed) {
            return std::to_string(outcome.code) + " " + outcome.description;
        }
        const std::lock_guard lock(m_mutex);
        m_subscribed.insert(instrument);
        return {};
    }

    // ---- What the host expects

    /// Waits until every accepted asynchronous call has had its event, and checks that none had
    /// two.
    void expect_every_call_answered() {
        // A failed resubscription's event may come a moment before the report that lists it.
        const bool answered = support::eventually([&] {
            const std::lock_guard lock(m_mutex);
            for (std::int32_t type : answer_types) {
                if (!answered_once(type)) return false;
            }
            return true;
        });
        const std::lock_guard lock(m_mutex);
        for (std::int32_t type : answer_types) {
            EXPECT_TRUE(answered_once(type))
                << "consumer " << m_index << ", events of type " << type << ": " << answers(type)
                << " for " << m_accepted[type] << " calls, " << m_unlisted_resubscriptions
                << " more allowed; the latest events:\n"
                << m_journal;
        }
        EXPECT_TRUE(answered);
    }

    /// True when the host left the consumer in session, so that it must come back by itself.
    bool in_session() const {
        const std::lock_guard lock(m_mutex);
        return m_in_session;
    }

    /// True when the host's own disconnect was its latest word on the session.
    bool disconnected_by_host() const {
        const std::lock_guard lock(m_mutex);
        return m_disconnected_by_host;
    }

    bool logged_in() {
        const std::shared_lock handle_lock(m_handle_mutex);
        bool result = false;
        EXPECT_TRUE(QVConsumer_logged_in(m_consumer.get(), &result));
        return result;
    }

    std::set<std::string> subscribed() const {
        const std::lock_guard lock(m_mutex);
        return m_subscribed;
    }

    /// The sequence number of the instrument's latest record, 0 for none yet.
    std::int64_t received(const std::string& instrument) const {
        const std::lock_guard lock(m_mutex);
        const auto found = m_latest.find(instrument);
        return found == m_latest.end() ? 0 : found->second;
    }

    /// `generation` tells which of the slot's consumers had the event: the current one or, odd
    /// against even, the one before it.
    void on_event(Event* event, std::uint64_t generation) {
        host::EventPtr owned(event);
        if (Slot* other = s_deleted_by_another.load(); other != nullptr && other != this) {
            other->recreate_if_asked(true);
        }
        // That event was its consumer's last, and answers none of its successor's calls.
        if (recreate_if_asked()) return;
        std::int32_t type = -1;
        Event_get_type(event, &type);
        Error* error = nullptr;
        Event_get_error(event, &error);
        ErrorPtr owned_error(error);
        std::int32_t code = -1;
        Error_error_code(error, &code);
        const std::lock_guard lock(m_mutex);
        // A consumer that another's callback deleted may still be in a callback of its own, and
        // its events answer none of its successor's calls.
        if (generation % 2 != m_created % 2) return;
        if (type < 0 || static_cast<std::size_t>(type) >= type_count) {
            ADD_FAILURE() << "consumer " << m_index << ": event of type " << type;
            return;
        }
        // A response that finds no request (one that timed out, say) is shown to the host as an
        // event of its own, which answers none of its calls.
        constexpr std::int32_t response_without_request[] = {15, 16};
        if (std::ranges::find(response_without_request, code) !=
            std::end(response_without_request)) {
            ++m_unsolicited;
        } else {
            ++m_answered[type];
        }
        StringRef id{}, description{};
        Event_get_id(event, &id);
        Error_description(error, &description);
        m_journal += std::to_string(type) + " " + text(id) + " " + std::to_string(code) + " " +
                     text(description) + "\n";
        constexpr std::size_t journal_length = 8000;
        if (m_journal.size() > journal_length) {
            m_journal.erase(0, m_journal.find('\n', m_journal.size() - journal_length) + 1);
        }
        if (type == QV_EVENT_CONNECTION_RECOVERY && text(description) == rebuild_ended_by_host) {
            // The resubscriptions that failed before the host ended the rebuild have shown their
            // events, and no report lists them: at most one for each instrument.
            m_unlisted_resubscriptions += instruments.size();
        }
        if (type == QV_EVENT_CONNECTION_RECOVERY && code != 0) {
            // A failed resubscription shows as a SUBSCRIBE event that no call of the host's asked
            // for; the report lists each of them.
            const std::string listed = text(description);
            for (auto at = listed.find("(Error "); at != std::string::npos;
                 at = listed.find("(Error ", at + 1)) {
                ++m_failed_resubscriptions;
            }
            // Those are not tried again.
            std::erase_if(m_subscribed, [&](const std::string& instrument) {
                return listed.find(instrument) != std::string::npos;
            });
        }
        if (type == QV_EVENT_SUBSCRIBE && code != 0) {
            // A resubscription that timed out is listed without its topic, which its event names.
            StringRef topic{};
            const StringRef key = string_ref("Topic");
            if (Event_get_value(event, &key, &topic)) m_subscribed.erase(text(topic));
        }
    }

    // ---- Figures

    std::uint64_t operations() const { return m_operations; }
    std::uint64_t created() const { return m_created; }
    std::uint64_t deleted_in_callback() const { return m_deleted_in_callback; }
    std::uint64_t deleted_by_another() const { return m_deleted_by_another; }
    std::uint64_t disconnects_in_rebuild() const { return m_disconnects_in_rebuild; }
    std::uint64_t deletes_in_stall() const { return m_deletes_in_stall; }
    std::uint64_t disconnects_in_stall() const { return m_disconnects_in_stall; }
    std::uint64_t records() const {
        const std::lock_guard lock(m_mutex);
        return m_records;
    }
    std::uint64_t repeats() const {
        const std::lock_guard lock(m_mutex);
        return m_repeats;
    }
    std::uint64_t unsolicited() const {
        const std::lock_guard lock(m_mutex);
        return m_unsolicited;
    }

private:
    template <typename Call>
    bool call(Call&& function) {
        Error* error = nullptr;
        EXPECT_TRUE(function(&error));
        ErrorPtr owned(error);
        std::int32_t code = -1;
        Error_error_code(error, &code);
        return code == 0;
    }

    void accept(std::int32_t type, bool accepted) {
        EXPECT_TRUE(accepted);
        if (!accepted) return;
        const std::lock_guard lock(m_mutex);
        ++m_accepted[type];
    }

    std::uint64_t answers(std::int32_t type) const {
        if (type != QV_EVENT_SUBSCRIBE) return m_answered[type];
        return m_answered[type] - std::min(m_answered[type], m_failed_resubscriptions);
    }

    /// Whether every accepted call of the type had its event, and none had two. Needs `m_mutex`.
    bool answered_once(std::int32_t type) const {
        const std::uint64_t allowed = type == QV_EVENT_SUBSCRIBE ? m_unlisted_resubscriptions : 0;
        return answers(type) >= m_accepted[type] && answers(type) <= m_accepted[type] + allowed;
    }

    static std::int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    /// Until its outcome is known, a subscription is neither expected nor ruled out.
    void forget_subscription(const std::string& instrument, bool snapshot) {
        const std::lock_guard lock(m_mutex);
        m_subscribed.erase(instrument);
        if (snapshot) m_snapshots.insert(instrument);
    }

    void leave_session() {
        const std::lock_guard lock(m_mutex);
        m_in_session = false;
        m_subscribed.clear();
    }

    void disconnect(QVConsumer* consumer, bool asynchronous) {
        if (password_stalled) ++m_disconnects_in_stall;
        leave_session();
        {
            const std::lock_guard lock(m_mutex);
            m_disconnected_by_host = true;
        }
        if (asynchronous) {
            accept(QV_EVENT_DISCONNECT, QVConsumer_disconnect_async(consumer));
        } else {
            call([&](Error** e) { return QVConsumer_disconnect(consumer, e); });
        }
    }

    /// Left in session by its host but logged out: the library is rebuilding the session.
    bool rebuilding(QVConsumer* consumer) {
        bool logged_in = true;
        EXPECT_TRUE(QVConsumer_logged_in(consumer, &logged_in));
        return in_session() && !logged_in;
    }

    /// Calls `authenticate` with views of the account's arguments, in the interface's order.
    template <typename Authenticate>
    bool with_credentials(Authenticate&& authenticate) const {
        const std::string address = m_feed.address();
        const std::string folder = std::filesystem::current_path().string();
        const StringRef host = string_ref(address), user = string_ref(m_account.user),
                        serial = string_ref(m_account.serial),
                        key_id = string_ref(m_account.key_id), key = string_ref(m_account.key),
                        counter = string_ref(m_account.counter), path = string_ref(folder);
        return authenticate(&host, &user, &serial, &key_id, &key, &counter, &path);
    }

    bool open_session(QVConsumer* consumer) {
        leave_session();
        {
            const std::lock_guard lock(m_mutex);
            m_disconnected_by_host = false;
        }
        const bool opened =
            call([&](Error** e) {
                return with_credentials([&](const auto*... arguments) {
                    return QVConsumer_authenticate(consumer, arguments..., false, e);
                });
            }) &&
            call([&](Error** e) { return QVConsumer_connect(consumer, e); }) &&
            call([&](Error** e) { return QVConsumer_log_in_request_file(consumer, false, e); });
        const std::lock_guard lock(m_mutex);
        m_in_session = opened;
        return opened;
    }

    void open_session_async(QVConsumer* consumer) {
        leave_session();
        {
            const std::lock_guard lock(m_mutex);
            m_disconnected_by_host = false;
        }
        accept(QV_EVENT_AUTHENTICATE, with_credentials([&](const auto*... arguments) {
                   return QVConsumer_authenticate_async(consumer, arguments..., false);
               }));
        accept(QV_EVENT_CONNECT, QVConsumer_connect_async(consumer));
        accept(QV_EVENT_LOGIN, QVConsumer_log_in_request_file_async(consumer, false));
    }

    /// The reading host thread: takes every queue that is ready and checks each record.
    void read() {
        std::vector<std::uint64_t> ready(worker_count + 1);
        while (m_reading) {
            if (delete_asked()) {
                // Leaves the handle to the callback that is to delete the consumer.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const std::shared_lock handle_lock(m_handle_mutex);
            QVConsumer* consumer = m_consumer.get();
            std::uint64_t count = 0;
            EXPECT_TRUE(QVConsumer_poll_data_queues(consumer, 50, ready.data(), &count));
            for (std::uint64_t i = 0; i < count; ++i) take(consumer, ready[i]);
        }
    }

    void take(QVConsumer* consumer, std::uint64_t queue) {
        std::int32_t source = -1;
        EXPECT_TRUE(QVConsumer_get_source_for_queue(consumer, queue, &source));
        ToolkitMessage** messages = nullptr;
        std::uint64_t count = 0;
        EXPECT_TRUE(QVConsumer_swap_data_queue(consumer, queue, &messages, &count));
        for (std::uint64_t m = 0; m < count; ++m) {
            StringRef topic{};
            EXPECT_TRUE(ToolkitMessage_get_topic(messages[m], &topic));
            void** cell = nullptr;
            EXPECT_TRUE(ToolkitMessage_get_data(messages[m], &cell));
            std::unique_ptr<std::unique_ptr<MD::MD_Message>> owner(
                reinterpret_cast<std::unique_ptr<MD::MD_Message>*>(cell));
            std::int64_t sequence = 0;
            if (source == QV_SOURCE_LIVE && *owner &&
                (*owner)->get(feedsim::field::sequence, sequence)) {
                check(text(topic), sequence);
            }
            ToolkitMessage_delete(messages[m]);
        }
        QVConsumer_delete_toolkit_message_array(messages);
    }

    /// Live updates of an instrument come in the order the feed sent them, each once. A snapshot
    /// image carries the latest update's number, so it may repeat the one before it.
    void check(const std::string& instrument, std::int64_t sequence) {
        const std::lock_guard lock(m_mutex);
        ++m_records;
        std::int64_t& latest = m_latest[instrument];
        if (sequence == latest && m_snapshots.count(instrument) != 0) {
            ++m_repeats;
        } else {
            EXPECT_GT(sequence, latest) << "consumer " << m_index << ", " << instrument;
        }
        latest = std::max(latest, sequence);
    }

    const std::size_t m_index;
    feedsim::Feed& m_feed;
    const std::array<EventCallback, 2> m_callbacks;
    const feedsim::Account m_account;
    std::mt19937_64 m_random;  // the acting thread's alone

    /// Shared by the calls; taken alone to replace the consumer.
    std::shared_mutex m_handle_mutex;
    ConsumerPtr m_consumer;

    mutable std::mutex m_mutex;
    std::array<std::uint64_t, type_count> m_accepted{};
    std::array<std::uint64_t, type_count> m_answered{};
    std::uint64_t m_failed_resubscriptions = 0;
    /// How many failed resubscriptions may have shown their events unlisted.
    std::uint64_t m_unlisted_resubscriptions = 0;
    std::uint64_t m_unsolicited = 0;
    std::string m_journal;  ///< The latest events, for a failure to show.
    bool m_in_session = false;
    bool m_disconnected_by_host = false;
    std::set<std::string> m_subscribed;  ///< Those known to be subscribed.
    std::set<std::string> m_snapshots;   ///< Those ever asked for with a snapshot.
    std::map<std::string, std::int64_t> m_latest;
    std::uint64_t m_records = 0;
    std::uint64_t m_repeats = 0;

    std::atomic<std::uint64_t> m_operations = 0;
    std::atomic<std::uint64_t> m_created = 0;
    /// The value of `m_created` whose consumer is to be deleted from its next callback; 0 for none.
    std::atomic<std::uint64_t> m_delete_request = 0;
    std::atomic<std::uint64_t> m_deleted_in_callback = 0;
    std::atomic<std::uint64_t> m_deleted_by_another = 0;
    /// The slot whose consumer the next event callback of another consumer is to delete.
    static inline std::atomic<Slot*> s_deleted_by_another = nullptr;
    std::atomic<std::uint64_t> m_disconnects_in_rebuild = 0;
    std::atomic<std::uint64_t> m_deletes_in_stall = 0;
    std::atomic<std::uint64_t> m_disconnects_in_stall = 0;

    std::atomic<bool> m_reading = true;
    std::thread m_reader;
};

std::array<Slot*, consumer_count> slots{};

template <std::size_t index, std::uint64_t generation>
void on_event(Event* event) {
    slots[index]->on_event(event, generation);
}

std::array<EventCallback, 2> callbacks_of(std::size_t index) {
    static constexpr std::array<std::array<EventCallback, 2>, consumer_count> callbacks{
        {{on_event<0, 0>, on_event<0, 1>},
         {on_event<1, 0>, on_event<1, 1>},
         {on_event<2, 0>, on_event<2, 1>}}};
    return callbacks[index];
}

// ---- The soak

/// The acting host threads, which run while the chaos lasts and wait while the soak settles. In
/// each round, each of them is steady or not at random.
class Actors {
public:
    explicit Actors(std::vector<std::unique_ptr<Slot>>& slots) {
        for (auto& slot : slots) {
            m_threads.emplace_back([this, &slot] { run(*slot); });
        }
    }

    ~Actors() {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        for (auto& thread : m_threads) thread.join();
    }

    void resume() {
        {
            const std::lock_guard lock(m_mutex);
            m_running = true;
            ++m_round;
        }
        m_changed.notify_all();
    }

    /// Returns once every actor has finished its call and waits.
    void pause() {
        std::unique_lock lock(m_mutex);
        m_running = false;
        m_changed.wait(lock, [this] { return m_busy == 0; });
    }

private:
    void run(Slot& slot) {
        std::uint64_t round = 0;
        bool steady = false;
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_running || m_stopping; });
                if (m_stopping) return;
                ++m_busy;
                if (round != m_round) {
                    round = m_round;
                    steady = slot.random()() % 2 == 0;
                }
            }
            // A host is likelier to give up on a consumer whose authentication hangs.
            if (!steady && slot.random()() % (password_stalled ? 10 : 100) == 0) {
                slot.recreate();
            } else if (!steady && slot.random()() % 100 == 0) {
                slot.recreate_from_callback();
            } else {
                slot.act(steady);
            }
            std::uniform_int_distribution<int> pause_ms(0, 40);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(slot.random())));
            {
                const std::lock_guard lock(m_mutex);
                --m_busy;
            }
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_running = false;
    bool m_stopping = false;
    std::size_t m_busy = 0;
    std::uint64_t m_round = 0;  ///< Each host decides anew in each round whether it is steady.
    std::vector<std::thread> m_threads;
};

/// The feed's faults, one at a time, each over before the next.
class Faults {
public:
    Faults(feedsim::Feed& feed, std::uint64_t seed) : m_feed(feed), m_random(seed) {}

    void inject_one() {
        const auto briefly = [this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + m_random() % 1000));
        };
        switch (m_random() % 8) {
            case 0: count("forced disconnect of all"), m_feed.force_disconnect("soak"); break;
            case 1: {
                const auto sessions = m_feed.sessions();
                if (sessions.empty()) break;
                count("forced disconnect of one");
                m_feed.force_disconnect("soak",
                                        sessions[m_random() % sessions.size()].connection_id);
                break;
            }
            case 2: count("forgotten sessions"), m_feed.forget_sessions(); break;
            case 3:
                count("silence");
                m_feed.fall_silent();
                briefly();
                m_feed.clear_faults();
                break;
            case 4:
                count("restart");
                m_feed.stop();
                briefly();
                m_feed.start();
                break;
            case 5:
                count("unanswered heartbeats");
                m_feed.ignore(feedsim::Step::heartbeat);
                briefly();
                m_feed.clear_faults();
                break;
            case 6:
                count("stalled password service");
                password_stalled = true;
                m_feed.ignore(feedsim::Step::otp_login);
                // The sessions that break now rebuild into the stall.
                m_feed.force_disconnect("soak");
                briefly();
                m_feed.clear_faults();
                password_stalled = false;
                break;
            default:
                count("garbage");
                m_feed.send_broadcast(garbage(m_random));
                m_feed.send_control(garbage(m_random));
                m_feed.send_recovery(garbage(m_random));
                break;
        }
    }

    void print() const {
        for (const auto& [kind, times] : m_counts)
            std::cout << "  " << times << " x " << kind << '\n';
    }

private:
    void count(const std::string& kind) { ++m_counts[kind]; }

    feedsim::Feed& m_feed;
    std::mt19937_64 m_random;
    std::map<std::string, std::size_t> m_counts;
};

/// Waits until the consumer has a record of the instrument newer than the feed's latest when the
/// wait began, or no longer counts as subscribed (a resubscription that failed is not retried).
bool flows(const Slot& slot, const Publisher& publisher, const std::string& instrument) {
    const std::int64_t after = publisher.latest(instrument);
    return support::eventually(
        [&] {
            return slot.received(instrument) > after || slot.subscribed().count(instrument) == 0;
        },
        comeback);
}

/// Every consumer works again: those left in session come back by themselves, with their
/// subscriptions; the others are put back in session by their host, which then subscribes.
void settle(std::vector<std::unique_ptr<Slot>>& all, const Publisher& publisher,
            std::mt19937_64& random, std::size_t& recovered_by_themselves) {
    for (auto& slot : all) {
        SCOPED_TRACE("consumer " + std::to_string(slot->index()));
        slot->expect_every_call_answered();
        if (slot->in_session()) {
            ASSERT_TRUE(support::eventually([&] { return slot->logged_in(); }, comeback))
                << "a consumer left in session did not come back";
            for (const auto& instrument : slot->subscribed()) {
                EXPECT_TRUE(flows(*slot, publisher, instrument)) << instrument;
            }
            ++recovered_by_themselves;
        } else {
            // Whatever the feed did meanwhile, the library did not log in again by itself.
            if (slot->disconnected_by_host()) {
                EXPECT_FALSE(slot->logged_in()) << "a consumer that its host disconnected";
            }
            ASSERT_TRUE(support::eventually([&] { return slot->reopen(); }))
                << "the host could not open a session";
            // A session starts with nothing subscribed, whatever its forerunners left unanswered.
            EXPECT_THAT(slot->held(), IsEmpty());
        }
        const std::string& instrument = instruments[random() % instruments.size()];
        // A session that the feed forgot without a word is found out by the next request, which
        // starts a recovery; the host tries again once it is back.
        std::string refusal;
        ASSERT_TRUE(support::eventually([&] {
            refusal = slot->logged_in() ? slot->subscribe(instrument) : "not logged in";
            return refusal.empty();
        })) << refusal;
        EXPECT_TRUE(flows(*slot, publisher, instrument)) << instrument;
    }
}

/// The census once it has held still for a second: connections that have just been closed take a
/// moment to go on both sides.
Census steady_census() {
    Census last = take_census();
    int unchanged = 0;
    (void)support::eventually([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Census now = take_census();
        unchanged = now == last ? unchanged + 1 : 0;
        last = std::move(now);
        return unchanged >= 5;
    });
    return last;
}

TEST(Soak, ConsumersSurviveARandomHostAndAFaultyFeed) {
    const auto length = std::chrono::seconds(setting("QV_SOAK_SECONDS", 25));
    const std::uint64_t seed = setting("QV_SOAK_SEED", std::random_device{}());
    std::cout << "soak: seed " << seed << ", " << length.count() << " s, " << consumer_count
              << " consumers" << std::endl;
    RecordProperty("seed", std::to_string(seed));

    support::WorkingFolder folder;
    LogWatch logs;
    feedsim::Feed feed;
    support::write_file("field_map.txt", feedsim::default_field_map());
    std::filesystem::create_directory("etc");
    support::ScopedVariable certificates("SSL_CERT_FILE", feed.certificate_file().string());
    // The log is the process's, and stays open: what it holds is no consumer's.
    const Census empty = steady_census();
    Error* opened = nullptr;
    const StringRef log_path = string_ref("soak.log");
    ASSERT_TRUE(QVConsumer_log_open(&log_path, false, &opened));
    ASSERT_TRUE(host::outcome(opened).ok());
    Error_delete(opened);
    const Census before = steady_census();
    std::cout << "soak: the open log holds threads" << difference(empty.threads, before.threads)
              << " and descriptors" << difference(empty.descriptors, before.descriptors)
              << std::endl;

    std::mt19937_64 random(seed);
    Faults faults(feed, random());
    std::size_t rounds = 0, recovered = 0;
    std::uint64_t operations = 0, created = 0, deleted_in_callback = 0, deleted_by_another = 0,
                  disconnects_in_rebuild = 0, records = 0, repeats = 0, unsolicited = 0,
                  published = 0, deletes_in_stall = 0, disconnects_in_stall = 0;
    {
        Publisher publisher(feed);
        std::vector<std::unique_ptr<Slot>> all;
        for (std::size_t i = 0; i < consumer_count; ++i) {
            all.push_back(std::make_unique<Slot>(i, feed, callbacks_of(i), random()));
            slots[i] = all.back().get();
        }
        {
            Actors actors(all);
            const auto end = Clock::now() + length;
            while (Clock::now() < end && !testing::Test::HasFatalFailure()) {
                actors.resume();
                const auto chaos_end = Clock::now() + chaos_length;
                while (Clock::now() < chaos_end) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 800));
                    faults.inject_one();
                }
                actors.pause();
                for (auto& slot : all) slot->cancel_recreate_from_callback();
                feed.clear_faults();
                settle(all, publisher, random, recovered);
                ++rounds;
            }
        }
        for (const auto& slot : all) {
            operations += slot->operations();
            created += slot->created();
            deleted_in_callback += slot->deleted_in_callback();
            deleted_by_another += slot->deleted_by_another();
            disconnects_in_rebuild += slot->disconnects_in_rebuild();
            deletes_in_stall += slot->deletes_in_stall();
            disconnects_in_stall += slot->disconnects_in_stall();
            records += slot->records();
            repeats += slot->repeats();
            unsolicited += slot->unsolicited();
        }
        published = publisher.published();
        all.clear();
        slots = {};
    }

    std::cout << "soak: " << rounds << " rounds, " << operations << " host calls, " << created
              << " consumers created (" << deleted_in_callback
              << " of them after a delete from the event callback, " << deleted_by_another
              << " from another consumer's), " << disconnects_in_rebuild
              << " disconnects during a rebuild, " << deletes_in_stall << " deletes and "
              << disconnects_in_stall << " disconnects beside a stalled password service, "
              << published << " updates published, " << records << " records checked (" << repeats
              << " images repeating an update), " << recovered
              << " consumers back in session by themselves, " << unsolicited
              << " events of responses without a request\nfaults:\n";
    faults.print();
    std::cout << "warnings and errors logged:\n";
    LogWatch::print();

    // ZeroMQ's threads and the feed's connections take a moment to go.
    Census after;
    EXPECT_TRUE(support::eventually([&] {
        after = take_census();
        return after == before;
    })) << "threads:"
        << difference(before.threads, after.threads)
        << "\ndescriptors:" << difference(before.descriptors, after.descriptors);
    QVConsumer_log_close();
}

}  // namespace
