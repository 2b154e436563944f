// Whole sessions through the C interface against the feed: the synchronous and the asynchronous
// forms, the guards and time-outs, long files, the recovery of a lost connection, and deleting a
// consumer from its own threads or while a call waits on it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include <dirent.h>

#include "host.h"
#include "support/process.h"

// Running out of memory cannot be caused at will: an array of the size set here fails to be
// allocated on the thread that set it. ThreadSanitizer's runtime defines the allocation functions
// itself, so that they cannot be replaced there. Nor does it let the child of a process with
// threads start threads of its own.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_TEST_OWN_ARRAYS 0
#define QV_TEST_THREADS_IN_A_FORKED_CHILD 0
#endif
#endif
#ifndef QV_TEST_OWN_ARRAYS
#define QV_TEST_OWN_ARRAYS 1
#endif
#ifndef QV_TEST_THREADS_IN_A_FORKED_CHILD
#define QV_TEST_THREADS_IN_A_FORKED_CHILD 1
#endif

namespace {
thread_local std::size_t failing_array_size = 0;
}  // namespace

#if QV_TEST_OWN_ARRAYS
void* operator new[](std::size_t size) {
    if (size != 0 && size == failing_array_size) throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void operator delete[](void* block) noexcept {
    std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
#endif

namespace {

using host::ErrorPtr;
using host::Events;
using host::Host;
using host::Record;
using host::string_ref;
using host::text;

constexpr const char* abc = "5|X|US|ABC|";
constexpr const char* xyz = "5|X|US|XYZ|";

feedsim::Record quote(double bid) {
    return feedsim::Record{{feedsim::field::bid, bid}, {feedsim::field::ask, bid + 0.5}};
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool has_bid(const std::vector<Record>& records, const std::string& topic, double bid,
             std::int32_t source = QV_SOURCE_LIVE) {
    return std::any_of(records.begin(), records.end(), [&](const Record& record) {
        double value = 0;
        return record.topic == topic && record.source == source && record.payload &&
               record.payload->get(feedsim::field::bid, value) && value == bid;
    });
}

/// Publishes `bid` again and again until the host receives it: after a subscription or a
/// recovery the server may take a moment to send to the new connection.
bool flows(Host& host, const std::string& topic, double bid) {
    const auto taken = host.take_until([&](const std::vector<Record>& so_far) {
        host.feed().publish(topic, quote(bid));
        return has_bid(so_far, topic, bid);
    });
    return has_bid(taken, topic, bid);
}

bool is_subscribed(Host& host, std::string_view topic) {
    const StringRef topic_ref = string_ref(topic);
    bool subscribed = false;
    EXPECT_TRUE(QVConsumer_is_subscribed(host.consumer(), &topic_ref, &subscribed));
    return subscribed;
}

/// The arguments with which a host authenticates as its account, as views of texts held here.
struct Credentials {
    explicit Credentials(Host& owner)
        : address(owner.feed().address()),
          folder(std::filesystem::current_path().string()),
          host(string_ref(address)),
          user(string_ref(owner.account().user)),
          serial(string_ref(owner.account().serial)),
          key_id(string_ref(owner.account().key_id)),
          key(string_ref(owner.account().key)),
          counter(string_ref(owner.account().counter)),
          path(string_ref(folder)) {}
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    const std::string address;
    const std::string folder;
    const StringRef host, user, serial, key_id, key, counter, path;
};

TEST(Session, RunsFromAuthenticationToLogoutSynchronously) {
    Host host;
    host.feed().publish(abc, quote(10.0));
    ASSERT_TRUE(host.authenticate().ok());
    ASSERT_TRUE(host.connect().ok());
    ASSERT_TRUE(host.log_in(true).ok());
    bool logged_in = false;
    ASSERT_TRUE(QVConsumer_logged_in(host.consumer(), &logged_in));
    EXPECT_TRUE(logged_in);
    EXPECT_TRUE(support::eventually(
        [] { return support::read_file("etc/field_map.txt") == feedsim::default_field_map(); }));

    // With a snapshot, the image comes first and the event says how many there were.
    ASSERT_TRUE(host.subscribe("5|x|us|abc", true).ok());
    EXPECT_TRUE(is_subscribed(host, "5|x|us|abc"));
    const auto* snapshot = Events::instance().wait_for(QV_EVENT_SNAPSHOT_COMPLETE);
    ASSERT_NE(snapshot, nullptr);
    EXPECT_TRUE(snapshot->error.ok()) << snapshot->error.description;
    EXPECT_EQ(snapshot->value("snapshotcount"), "1");
    EXPECT_TRUE(has_bid(host.take_from(abc), abc, 10.0));

    ASSERT_TRUE(host.subscribe(xyz, false).ok());
    EXPECT_TRUE(flows(host, xyz, 20.0));

    // The range holds both updates of ABC published so far.
    const std::int64_t start = 0;
    host.feed().publish(abc, quote(11.0));
    ASSERT_TRUE(host.recover(abc, start, now_ns()).ok());
    const auto* recovered = Events::instance().wait_for(QV_EVENT_RECOVERY_COMPLETE);
    ASSERT_NE(recovered, nullptr);
    EXPECT_TRUE(recovered->error.ok()) << recovered->error.description;
    EXPECT_EQ(recovered->value("MessageCount"), "2");
    const auto records = host.take_until([](const std::vector<Record>& taken) {
        return has_bid(taken, abc, 11.0, QV_SOURCE_RECOVERY);
    });
    EXPECT_TRUE(has_bid(records, abc, 10.0, QV_SOURCE_RECOVERY));

    ASSERT_TRUE(host.unsubscribe(xyz).ok());
    EXPECT_FALSE(is_subscribed(host, xyz));
    ASSERT_TRUE(host.disconnect().ok());
    // The feed takes the logout on a thread of its own.
    EXPECT_TRUE(support::eventually(
        [&] { return host.feed().requests(feedsim::Step::logout).size() == 1; }));
    bool connected = true;
    ASSERT_TRUE(QVConsumer_connected(host.consumer(), &connected));
    EXPECT_FALSE(connected);
    EXPECT_FALSE(is_subscribed(host, abc));
}

TEST(Session, RunsFromAuthenticationToLogoutAsynchronously) {
    Host host;
    const auto& account = host.account();
    const Credentials given(host);
    const auto completes = [](std::int32_t type) {
        const auto* event = Events::instance().wait_for(type);
        EXPECT_NE(event, nullptr) << "no event of type " << type;
        if (event != nullptr) {
            EXPECT_TRUE(event->error.ok()) << event->error.description;
        }
        return event;
    };

    ASSERT_TRUE(QVConsumer_authenticate_async(host.consumer(), &given.host, &given.user,
                                              &given.serial, &given.key_id, &given.key,
                                              &given.counter, &given.path, false));
    const auto* authenticated = completes(QV_EVENT_AUTHENTICATE);
    ASSERT_NE(authenticated, nullptr);
    EXPECT_EQ(authenticated->value("user"), account.user);
    EXPECT_EQ(authenticated->value("Key").find(account.key), std::string::npos);
    ASSERT_TRUE(QVConsumer_connect_async(host.consumer()));
    ASSERT_TRUE(completes(QV_EVENT_CONNECT));
    ASSERT_TRUE(QVConsumer_log_in_request_file_async(host.consumer(), false));
    ASSERT_TRUE(completes(QV_EVENT_LOGIN));

    const StringRef topic = string_ref(abc);
    host.feed().publish(abc, quote(30.0));
    ASSERT_TRUE(QVConsumer_subscribe_async(host.consumer(), &topic, 1, 0));
    ASSERT_TRUE(completes(QV_EVENT_SUBSCRIBE));
    ASSERT_TRUE(completes(QV_EVENT_SNAPSHOT_COMPLETE));
    EXPECT_TRUE(has_bid(host.take_from(abc), abc, 30.0));

    const StringRef file = string_ref("field_map.txt");
    ASSERT_TRUE(QVConsumer_request_file_async(host.consumer(), &file));
    const auto* fetched = completes(QV_EVENT_REQUEST_FILE);
    ASSERT_NE(fetched, nullptr);
    EXPECT_EQ(fetched->value("Contents"), feedsim::default_field_map());

    ASSERT_TRUE(QVConsumer_recover_async(host.consumer(), &topic, 0, now_ns(), 0));
    ASSERT_TRUE(completes(QV_EVENT_RECOVER));
    ASSERT_TRUE(completes(QV_EVENT_RECOVERY_COMPLETE));

    ASSERT_TRUE(QVConsumer_unsubscribe_async(host.consumer(), &topic));
    ASSERT_TRUE(completes(QV_EVENT_UNSUBSCRIBE));
    ASSERT_TRUE(QVConsumer_disconnect_async(host.consumer()));
    ASSERT_TRUE(completes(QV_EVENT_DISCONNECT));
    // The feed takes the logout on a thread of its own.
    EXPECT_TRUE(support::eventually(
        [&] { return host.feed().requests(feedsim::Step::logout).size() == 1; }));
    for (std::int32_t type : {QV_EVENT_AUTHENTICATE, QV_EVENT_CONNECT, QV_EVENT_LOGIN,
                              QV_EVENT_SUBSCRIBE, QV_EVENT_REQUEST_FILE, QV_EVENT_DISCONNECT}) {
        EXPECT_EQ(Events::instance().count(type), 1u) << "events of type " << type;
    }
}

// The feed's accounts all have a serial, so the feed refuses a login without one; what matters is
// that the login goes out with an empty serial and that both forms report the refusal.
TEST(Session, AuthenticatingWithoutASerialLogsInWithAnEmptyOne) {
    Host host;
    const auto& account = host.account();
    const Credentials given(host);

    Error* raw = nullptr;
    ASSERT_TRUE(QVConsumer_authenticate_no_serial(host.consumer(), &given.host, &given.user,
                                                  &given.key_id, &given.key, &given.counter,
                                                  &given.path, false, &raw));
    const ErrorPtr refused(raw);
    ASSERT_NE(refused, nullptr);
    const host::Outcome sync = host::outcome(refused.get());
    EXPECT_FALSE(sync.ok());

    ASSERT_TRUE(QVConsumer_authenticate_no_serial_async(host.consumer(), &given.host, &given.user,
                                                        &given.key_id, &given.key, &given.counter,
                                                        &given.path, true));
    const auto* event = Events::instance().wait_for(QV_EVENT_AUTHENTICATE);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->error.code, sync.code);
    EXPECT_EQ(event->value("Serial"), "");
    EXPECT_EQ(event->value("User"), account.user);
    EXPECT_EQ(event->value("ForceInput"), "1");

    const auto logins = host.feed().requests(feedsim::Step::otp_login);
    ASSERT_FALSE(logins.empty());
    for (const auto& login : logins) {
        EXPECT_NE(login.text.find("\"serial\":\"\""), std::string::npos) << login.text;
        EXPECT_NE(login.text.find("\"keyId\":\"" + account.key_id + "\""), std::string::npos)
            << login.text;
    }
    bool connected = true;
    ASSERT_TRUE(QVConsumer_connected(host.consumer(), &connected));
    EXPECT_FALSE(connected);
}

TEST(Session, AnOperationReportsToTheCallbackInstalledWhenItStarted) {
    Host host;
    ASSERT_TRUE(host.authenticate().ok());
    ASSERT_TRUE(QVConsumer_connect_async(host.consumer()));
    ASSERT_TRUE(QVConsumer_event_cb(host.consumer(), nullptr));
    ASSERT_TRUE(QVConsumer_log_in_async(host.consumer()));
    ASSERT_NE(Events::instance().wait_for(QV_EVENT_CONNECT), nullptr);

    ASSERT_TRUE(QVConsumer_event_cb(host.consumer(), Events::callback));
    const StringRef topic = string_ref(abc);
    ASSERT_TRUE(QVConsumer_subscribe_async(host.consumer(), &topic, 0, 0));
    // Events come in order, so the login's would have come before this one.
    ASSERT_NE(Events::instance().wait_for(QV_EVENT_SUBSCRIBE), nullptr);
    EXPECT_EQ(Events::instance().count(QV_EVENT_LOGIN), 0u);
}

TEST(Session, RefusesOperationsOutOfOrder) {
    Host host;
    const auto code = [](const host::Outcome& outcome) { return outcome.code; };
    EXPECT_EQ(code(host.connect()), 8);
    EXPECT_EQ(code(host.log_in()), 8);
    EXPECT_EQ(code(host.subscribe(abc, false)), 8);
    EXPECT_EQ(code(host.recover(abc, 0, 1)), 8);
    ASSERT_TRUE(host.authenticate().ok());
    EXPECT_EQ(code(host.log_in()), 8);
    ASSERT_TRUE(host.connect().ok());
    EXPECT_EQ(code(host.authenticate()), 8);
    EXPECT_EQ(code(host.connect()), 8);
}

TEST(Session, ACallThatTheServerLeavesUnansweredTimesOut) {
    Host host;
    host.open_session();
    ASSERT_TRUE(QVConsumer_set_timeout_sec(host.consumer(), 1));
    host.feed().ignore(feedsim::Step::subscribe_permission);
    const auto outcome = host.subscribe(abc, false);
    EXPECT_EQ(outcome.code, 14);
    EXPECT_EQ(outcome.description, "Timed out in SUBSCRIBE");
}

TEST(Session, RunsWithTheLargestSettings) {
    Host host;
    QVConsumer* const consumer = host.consumer();
    ASSERT_TRUE(QVConsumer_set_timeout_sec(consumer, INT32_MAX));
    ASSERT_TRUE(QVConsumer_set_heartbeat_timeout_sec(consumer, INT32_MAX));
    ASSERT_TRUE(QVConsumer_set_max_snapshot_queue_size(consumer, INT32_MAX));
    ASSERT_TRUE(QVConsumer_set_snapshot_timeout_sec(consumer, UINT32_MAX));
    ASSERT_TRUE(QVConsumer_set_heartbeat_interval_sec(consumer, 1));
    host.open_session();
    host.feed().publish(abc, quote(40.0));
    ASSERT_TRUE(host.subscribe(abc, true).ok());
    const auto* snapshot = Events::instance().wait_for(QV_EVENT_SNAPSHOT_COMPLETE);
    ASSERT_NE(snapshot, nullptr);
    EXPECT_TRUE(snapshot->error.ok()) << snapshot->error.description;
    EXPECT_TRUE(has_bid(host.take_from(abc), abc, 40.0));

    // Each heartbeat's time-out lies far ahead, so answered heartbeats keep the session.
    EXPECT_TRUE(support::eventually(
        [&] { return host.feed().requests(feedsim::Step::heartbeat).size() >= 2; }));
    EXPECT_EQ(Events::instance().count(QV_EVENT_CONNECTION_RECOVERY), 0u);
    EXPECT_TRUE(flows(host, abc, 41.0));
}

TEST(Session, OnlyTheSynchronousFormHandsOutAFileLongerThanAView) {
    Host host;
    host.open_session();
    std::string contents(70000, 'x');
    for (std::size_t i = 0; i < contents.size(); i += 100) contents[i] = '\n';
    host.feed().set_file("big.txt", contents);
    const StringRef name = string_ref("big.txt");

    void* data = nullptr;
    std::uint64_t length = 0;
    Error* error = nullptr;
    ASSERT_TRUE(QVConsumer_request_file(host.consumer(), &name, &data, &length, &error));
    ErrorPtr owned(error);
    EXPECT_TRUE(host::outcome(error).ok());
    ASSERT_EQ(length, contents.size());
    EXPECT_EQ(std::string(static_cast<const char*>(data), length), contents);
    QVConsumer_delete_string(data);

    // A view cannot say 70,000; it shows as much of the file as it can.
    ASSERT_TRUE(QVConsumer_request_file_async(host.consumer(), &name));
    const auto* event = Events::instance().wait_for(QV_EVENT_REQUEST_FILE);
    ASSERT_NE(event, nullptr);
    const StringRef key = string_ref("Contents");
    StringRef view{};
    ASSERT_TRUE(Event_get_value(event->event.get(), &key, &view));
    EXPECT_EQ(view.length, 65535);
    EXPECT_EQ(text(view), contents.substr(0, 65535));

    const StringRef missing = string_ref("missing.txt");
    ASSERT_TRUE(QVConsumer_request_file(host.consumer(), &missing, &data, &length, &error));
    ErrorPtr refused(error);
    EXPECT_FALSE(host::outcome(error).ok());
    EXPECT_EQ(length, 0u);
    EXPECT_NE(data, nullptr);
    QVConsumer_delete_string(data);
}

TEST(Session, AFileThatCannotBeHandedOutLeavesEveryOutputAsItWas) {
    if (!QV_TEST_OWN_ARRAYS) GTEST_SKIP() << "allocations cannot be made to fail here";
    Host host;
    host.open_session();
    constexpr std::size_t size = 4099;
    host.feed().set_file("odd.txt", std::string(size, 'x'));
    const StringRef name = string_ref("odd.txt");

    void* data = nullptr;
    std::uint64_t length = 7;
    Error* error = nullptr;
    failing_array_size = size;
    EXPECT_FALSE(QVConsumer_request_file(host.consumer(), &name, &data, &length, &error));
    failing_array_size = 0;
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 7u);

    ASSERT_TRUE(QVConsumer_request_file(host.consumer(), &name, &data, &length, &error));
    ErrorPtr owned(error);
    EXPECT_TRUE(host::outcome(error).ok());
    EXPECT_EQ(length, size);
    QVConsumer_delete_string(data);
}

TEST(Session, TracesMaskTheKey) {
    host::Logs logs;
    QVConsumer_enable_verbose_logging();
    Host host;
    ASSERT_TRUE(host.authenticate().ok());
    QVConsumer_disable_verbose_logging();
    const auto trace = logs.find("QVConsumer_authenticate(");
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->line, 388);
    EXPECT_NE(trace->text.find(host.account().user + ", " + host.account().serial + ", " +
                               host.account().key_id + ", "),
              std::string::npos);
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.text.find(host.account().key), std::string::npos) << line.text;
    }
}

TEST(Session, DataFlowsAgainAfterTheConnectionIsLost) {
    struct Case {
        const char* name;
        std::function<void(feedsim::Feed&)> fault;
    };
    const Case cases[] = {
        {"forced disconnect", [](feedsim::Feed& feed) { feed.force_disconnect("maintenance"); }},
        {"forgotten session", [](feedsim::Feed& feed) { feed.forget_sessions(); }},
        {"missed heartbeats", [](feedsim::Feed& feed) { feed.ignore(feedsim::Step::heartbeat); }},
        {"server restart",
         [](feedsim::Feed& feed) {
             feed.stop();
             feed.start();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        ASSERT_TRUE(QVConsumer_set_heartbeat_interval_sec(host.consumer(), 1));
        ASSERT_TRUE(QVConsumer_set_heartbeat_timeout_sec(host.consumer(), 1));
        host.open_session();
        ASSERT_TRUE(host.subscribe(abc, false).ok());
        ASSERT_TRUE(flows(host, abc, 1.0));

        c.fault(host.feed());
        const auto* recovery = Events::instance().wait_for(QV_EVENT_CONNECTION_RECOVERY);
        ASSERT_NE(recovery, nullptr);
        EXPECT_TRUE(recovery->error.ok()) << recovery->error.description;
        host.feed().clear_faults();
        EXPECT_TRUE(flows(host, abc, 2.0));
    }
}

TEST(Session, APartlyRefusedResubscriptionIsReported) {
    Host host;
    host.open_session();
    ASSERT_TRUE(host.subscribe(abc, false).ok());
    ASSERT_TRUE(host.subscribe(xyz, false).ok());
    host.feed().refuse(feedsim::Step::subscribe_permission, "NOT_ENTITLED", {xyz});
    host.feed().force_disconnect("maintenance");

    const auto* recovery = Events::instance().wait_for(QV_EVENT_CONNECTION_RECOVERY);
    ASSERT_NE(recovery, nullptr);
    EXPECT_EQ(recovery->error.code, 7);
    EXPECT_NE(recovery->error.description.find("partially successful"), std::string::npos);
    EXPECT_NE(recovery->error.description.find(xyz), std::string::npos);
    EXPECT_TRUE(flows(host, abc, 3.0));
}

// ---- Deleting a consumer from its own threads, and beside a call that waits

/// Deletes one consumer, once, from a callback of the library, on whichever thread that runs.
/// Callbacks carry no closure, so there is one of it for the process.
struct Doomed {
    /// The log text on which the logging callback deletes; null for the event callback instead.
    static inline std::atomic<const char*> trigger{nullptr};
    static inline std::atomic<QVConsumer*> consumer{nullptr};
    static inline std::atomic<bool> deleted{false};
    /// Events of the operation that the delete overtook, which reached the callback although
    /// the delete had returned.
    static inline std::atomic<int> late_events{0};
    /// Set once the consumer's destruction has begun, which writes this trace.
    static inline std::atomic<bool> destroyed{false};

    static void arm(QVConsumer* target, const char* text) {
        trigger = text;
        deleted = false;
        late_events = 0;
        destroyed = false;
        consumer = target;
    }

    static void delete_once() {
        QVConsumer* target = consumer.exchange(nullptr);
        if (target == nullptr) return;
        QVConsumer_delete(target);
        deleted = true;
    }

    static void on_log(LogMessage* message) {
        host::LogMessagePtr owned(message);
        StringRef view{};
        LogMessage_get_text(message, &view);
        const std::string line = text(view);
        if (line.find("~QVConsumer") != std::string::npos) destroyed = true;
        const char* wanted = trigger;
        if (wanted != nullptr && line.find(wanted) != std::string::npos) delete_once();
    }

    static void on_event(Event* event) {
        host::EventPtr owned(event);
        std::int32_t type = -1;
        Event_get_type(event, &type);
        // A report of the connection made before the delete may still be in its callback.
        if (deleted && type != QV_EVENT_CONNECTION_CHANGED) ++late_events;
        // The login's own event, since the connection's report may come before the login is asked.
        if (trigger == nullptr && type == QV_EVENT_LOGIN) delete_once();
    }
};

TEST(Delete, FromOneOfTheConsumersOwnThreadsLeavesNoThreadOnFreedMemory) {
    struct Case {
        const char* name;
        const char* trigger;
        std::function<void(Host&)> run;
    };
    const auto connected = [](Host& host) {
        ASSERT_TRUE(host.authenticate().ok());
        ASSERT_TRUE(host.connect().ok());
    };
    const Case cases[] = {
        {"command thread, as it logs the login", "Login successful",
         [&](Host& host) {
             connected(host);
             ASSERT_TRUE(QVConsumer_log_in_async(host.consumer()));
         }},
        {"event thread, in the event callback", nullptr,
         [&](Host& host) {
             connected(host);
             ASSERT_TRUE(QVConsumer_log_in_async(host.consumer()));
         }},
        {"heartbeat thread", "Created heartbeat with id",
         [](Host& host) {
             ASSERT_TRUE(QVConsumer_set_heartbeat_interval_sec(host.consumer(), 1));
             host.open_session();
         }},
        {"timer thread, as an asynchronous call times out", "Timed out in SUBSCRIBE",
         [](Host& host) {
             ASSERT_TRUE(QVConsumer_set_timeout_sec(host.consumer(), 1));
             host.open_session();
             host.feed().ignore(feedsim::Step::subscribe_permission);
             const StringRef topic = string_ref(abc);
             ASSERT_TRUE(QVConsumer_subscribe_async(host.consumer(), &topic, 0, 0));
         }},
        {"control channel's thread, as it connects", "Control channel connected to",
         [](Host& host) {
             ASSERT_TRUE(host.authenticate().ok());
             ASSERT_TRUE(QVConsumer_connect_async(host.consumer()));
         }},
        {"monitor thread, as a subscription's starts", "Starting monitor on address",
         [](Host& host) {
             host.open_session();
             const StringRef topic = string_ref(abc);
             ASSERT_TRUE(QVConsumer_subscribe_async(host.consumer(), &topic, 0, 0));
         }},
    };
    // Each case's consumer may still be going on the library's thread as the next case's feed
    // starts. The first ZeroMQ context of a process sets up OpenPGM and the last tears it down,
    // which race when they meet, so a context of this host's stays throughout.
    const Host bystander;
    QVConsumer_enable_verbose_logging();
    QVConsumer_set_logging_callback(Doomed::on_log);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        ASSERT_TRUE(QVConsumer_event_cb(host.consumer(), Doomed::on_event));
        Doomed::arm(host.release_consumer(), c.trigger);
        c.run(host);
        ASSERT_TRUE(support::eventually([] { return Doomed::deleted.load(); }));
        ASSERT_TRUE(support::eventually([] { return Doomed::destroyed.load(); }));
        EXPECT_EQ(Doomed::late_events.load(), 0);
    }
    QVConsumer_set_logging_callback(nullptr);
    QVConsumer_disable_verbose_logging();
}

TEST(Delete, EndsTheCallsThatWaitOnTheConsumerAndWaitsForThemToLeave) {
    host::Logs logs;
    QVConsumer_enable_verbose_logging();
    Host host;
    host.open_session();
    // No limit: only the delete can end the call.
    ASSERT_TRUE(QVConsumer_set_timeout_sec(host.consumer(), 0));
    host.feed().ignore(feedsim::Step::subscribe_permission);

    QVConsumer* consumer = host.release_consumer();
    std::atomic<bool> subscribe_returned{false};
    host::Outcome outcome;
    std::thread subscriber([&] {
        const StringRef topic = string_ref(abc);
        Error* error = nullptr;
        EXPECT_TRUE(QVConsumer_subscribe(consumer, &topic, 0, 0, &error));
        ErrorPtr owned(error);
        outcome = host::outcome(error);
        subscribe_returned = true;
    });
    std::atomic<bool> poll_returned{false};
    std::thread poller([&] {
        std::uint64_t ready[8] = {};
        std::uint64_t count = 0;
        const auto limit_ms =
            static_cast<std::int32_t>(std::chrono::milliseconds(support::patience).count());
        QVConsumer_poll_data_queues(consumer, limit_ms, ready, &count);
        poll_returned = true;
    });
    ASSERT_TRUE(logs.wait_for("Processing command of type SUBSCRIBE"));
    QVConsumer_delete(consumer);
    EXPECT_TRUE(subscribe_returned);
    EXPECT_TRUE(poll_returned);
    subscriber.join();
    poller.join();
    QVConsumer_disable_verbose_logging();
    EXPECT_EQ(outcome.code, 7);
}

/// The process's threads, but for the reaper of consumers deleted from callbacks, which stays
/// once started.
std::size_t thread_count() {
    std::size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* task = readdir(tasks)) {
        const std::string name = task->d_name;
        if (name == "." || name == "..") continue;
        if (support::read_file("/proc/self/task/" + name + "/comm") != "qv-reaper\n") ++count;
    }
    closedir(tasks);
    return count;
}

/// Consumers of a ring that delete one another from their event callbacks, each its successor,
/// all at once: each callback waits for every other to have started before it deletes.
struct Ring {
    static constexpr std::size_t largest = 3;
    static inline std::size_t size = 0;
    static inline std::array<QVConsumer*, largest> members{};
    static inline std::array<std::atomic<bool>, largest> acted{};
    static inline std::atomic<std::size_t> inside{0};
    static inline std::atomic<std::size_t> deleted{0};

    template <std::size_t index>
    static void on_event(Event* event) {
        Event_delete(event);
        if (acted[index].exchange(true)) return;
        ++inside;
        (void)support::eventually([] { return inside == size; });
        QVConsumer_delete(members[(index + 1) % size]);
        ++deleted;
    }

    static constexpr EventCallback callbacks[largest] = {on_event<0>, on_event<1>, on_event<2>};
};

TEST(Delete, ConsumersThatDeleteEachOtherFromTheirEventCallbacksAllEnd) {
    // The first ZeroMQ context of a process sets up OpenPGM and the last tears it down, on
    // threads that nothing orders, so a context stays throughout.
    const host::ConsumerPtr bystander(QVConsumer_new(nullptr, 1));
    for (const std::size_t size : {2, 3}) {
        SCOPED_TRACE(std::to_string(size) + " consumers");
        const std::size_t before = thread_count();
        Ring::size = size;
        Ring::inside = 0;
        Ring::deleted = 0;
        for (std::size_t i = 0; i < size; ++i) {
            Ring::acted[i] = false;
            Ring::members[i] = QVConsumer_new(nullptr, 1);
            ASSERT_NE(Ring::members[i], nullptr);
            ASSERT_TRUE(QVConsumer_event_cb(Ring::members[i], Ring::callbacks[i]));
        }
        // Without a session the request fails, and its event comes at once.
        const StringRef file = string_ref("field_map.txt");
        for (std::size_t i = 0; i < size; ++i) {
            ASSERT_TRUE(QVConsumer_request_file_async(Ring::members[i], &file));
        }
        if (!support::eventually([] { return Ring::deleted == Ring::size; })) {
            ADD_FAILURE() << Ring::deleted << " of " << size << " deletes returned";
            continue;
        }
        EXPECT_TRUE(support::eventually([&] { return thread_count() <= before; }))
            << thread_count() << " threads, " << before << " before";
    }
}

/// A logging callback that deletes a consumer as it meets a record that the consumer's event
/// callback logs, which then replaces the logging callback and so waits for the batch in flight.
struct DeletedFromTheLog {
    static inline std::atomic<QVConsumer*> doomed{nullptr};
    static inline std::atomic<bool> deleting{false};
    static inline std::atomic<bool> deleted{false};
    static inline std::atomic<bool> replaced{false};

    static void on_log(LogMessage* message) {
        host::LogMessagePtr owned(message);
        StringRef view{};
        LogMessage_get_text(message, &view);
        if (text(view) != "delete the consumer") return;
        QVConsumer* target = doomed.exchange(nullptr);
        if (target == nullptr) return;
        deleting = true;
        QVConsumer_delete(target);
        deleted = true;
    }

    static void on_event(Event* event) {
        Event_delete(event);
        if (replaced) return;
        QVConsumer_log("delete the consumer", QV_LOG_ERROR);
        (void)support::eventually([] { return deleting.load(); });
        QVConsumer_set_logging_callback(on_log);
        replaced = true;
    }
};

TEST(Delete, FromTheLoggingCallbackWaitsForNoThreadThatWaitsForTheLog) {
    support::WorkingFolder folder;
    ASSERT_TRUE(host::open_log("deleting.log").ok());
    QVConsumer_set_logging_callback(DeletedFromTheLog::on_log);
    QVConsumer* consumer = QVConsumer_new(nullptr, 1);
    ASSERT_NE(consumer, nullptr);
    DeletedFromTheLog::doomed = consumer;
    ASSERT_TRUE(QVConsumer_event_cb(consumer, DeletedFromTheLog::on_event));
    const StringRef file = string_ref("field_map.txt");
    ASSERT_TRUE(QVConsumer_request_file_async(consumer, &file));
    EXPECT_TRUE(support::eventually([] { return DeletedFromTheLog::deleted.load(); }));
    EXPECT_TRUE(support::eventually([] { return DeletedFromTheLog::replaced.load(); }));
    QVConsumer_set_logging_callback(nullptr);
    QVConsumer_log_close();
}

/// Deletes a consumer without a session from its own event callback. True once its threads
/// have ended within `limit`.
bool deleted_from_its_own_callback(std::chrono::milliseconds limit) {
    static std::atomic<QVConsumer*> doomed{nullptr};
    const std::size_t before = thread_count();
    QVConsumer* consumer = QVConsumer_new(nullptr, 1);
    if (consumer == nullptr) return false;
    doomed = consumer;
    QVConsumer_event_cb(consumer, [](Event* event) {
        Event_delete(event);
        QVConsumer_delete(doomed.exchange(nullptr));
    });
    const StringRef file = string_ref("field_map.txt");
    QVConsumer_request_file_async(consumer, &file);
    return support::eventually([&] { return thread_count() <= before; }, limit);
}

TEST(Delete, FromACallbackInAForkedChildFreesTheConsumer) {
    if (!QV_TEST_THREADS_IN_A_FORKED_CHILD)
        GTEST_SKIP() << "a forked child cannot start threads here";
    // Alone, so that no thread of an earlier test's consumer goes on into the child.
    if (!support::in_a_process_of_its_own()) return;
    // The parent's delete starts the process's reaper, whose thread stays in the parent.
    ASSERT_TRUE(deleted_from_its_own_callback(support::patience));
    // A child makes and deletes a consumer of its own, as a host that forks its workers does.
    const auto exit_code = support::exit_code_in_a_forked_child(
        [] { return deleted_from_its_own_callback(std::chrono::seconds(10)) ? 0 : 1; });
    EXPECT_EQ(exit_code, 0);
}

}  // namespace
