// A host program: logs in to a feed, subscribes to a few instruments with a snapshot first,
// prints their quotes for a while, rides out a lost connection, recovers the last seconds of one
// instrument and leaves.
//
//   qvconsumer_quotes ACCOUNT_FILE [--seconds N] [--folder DIR] [TOPIC...]
//
// ACCOUNT_FILE holds one "name=value" a line: host (name:port), user, serial, key_id, key (in
// hexadecimal) and counter. The one-time-password counter is kept in DIR (default: the working
// folder), and the field dictionary that it fetches goes to "etc/" in the working folder. It uses
// only the installed interface of the library.

#include <qvconsumer_c.h>

#include <md/md_fieldmap.h>
#include <md/md_message.h>
#include <md/md_typemap.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::system_clock;

// Wall-clock time, because it bounds the period handed to QVConsumer_recover. Waits in this
// program use steady_clock instead, so a clock adjustment cannot stretch or cut them.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Borrows the characters without copying, so the string must outlive the reference and must not
// change meanwhile. The length field has 16 bits, which limits the text to 65535 bytes.
StringRef string_ref(const std::string& text) {
    return StringRef{text.data(), static_cast<std::uint16_t>(text.size())};
}

// Copies the bytes, so the result stays valid after the handle that lent the view is released.
std::string text(const StringRef& view) {
    return std::string(view.data, view.length);
}

/// Owns a handle of the interface, released with its delete function.
template <typename Handle, void (*Delete)(Handle*)>
struct Owned {
    // The delete function is part of the type, so the deleter holds no state. unique_ptr does not
    // call it for a null handle.
    struct Deleter {
        void operator()(Handle* handle) const { Delete(handle); }
    };
    using type = std::unique_ptr<Handle, Deleter>;
};
using ErrorPtr = Owned<Error, Error_delete>::type;
using EventPtr = Owned<Event, Event_delete>::type;
using ConsumerPtr = Owned<QVConsumer, QVConsumer_delete>::type;

std::string describe(Error* error) {
    // Both locals start out as success, so anything the two calls leave unfilled reads as "OK". A
    // zero code with a description still counts as an error and prints as "error 0: ...".
    std::int32_t code = 0;
    StringRef description{};
    Error_error_code(error, &code);
    Error_description(error, &description);
    if (code == 0 && description.length == 0) return "OK";
    return "error " + std::to_string(code) + ": " + text(description);
}

/// Prints the outcome of a synchronous call; false when it failed.
bool report(const char* what, bool called, Error* raw) {
    // Taken over before any return, so the error is released on the refused path too.
    ErrorPtr error(raw);
    // There are two ways to fail: the call itself returns false, or it returns true and the error
    // object carries the outcome.
    if (!called) {
        std::cerr << what << ": the call was refused\n";
        return false;
    }
    const std::string outcome = describe(error.get());
    std::cout << what << ": " << outcome << std::endl;
    return outcome == "OK";
}

// ---- What the event thread tells the main thread ------------------------------------------------

struct SessionState {
    // Guards the fields below, which on_event writes and the main thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    int snapshots_complete = 0;
    int recoveries = 0;
    // Set on a disconnect and never cleared, so a loss remains visible after the library has
    // reconnected.
    bool connection_lost = false;
    // Empty until the recovery's end event arrives, which keeps "not finished" apart from
    // "finished with 0 updates".
    std::optional<std::int64_t> recovery_count;
};

// Global because the event callback receives nothing but the event, with no pointer through which
// to pass a context.
SessionState state;

std::string value(Event* event, const char* key) {
    // The reference made below points into this copy, which therefore has to live until the lookup
    // has returned.
    const std::string name = key;
    StringRef key_ref = string_ref(name);
    StringRef result{};
    Event_get_value(event, &key_ref, &result);
    return text(result);
}

void on_event(Event* raw) {
    // The callback owns the event it is given. The error fetched from it is a separate handle with
    // an owner of its own.
    EventPtr event(raw);
    std::int32_t type = 0;
    Event_get_type(event.get(), &type);
    Error* raw_error = nullptr;
    Event_get_error(event.get(), &raw_error);
    ErrorPtr error(raw_error);
    const std::string outcome = describe(error.get());

    // Taken after the outcome text is built, then held for the printing and the state change
    // together, so the main thread never sees a half-recorded event.
    std::lock_guard lock(state.mutex);
    switch (type) {
        case QV_EVENT_CONNECTION_CHANGED:
            if (value(event.get(), "Connected") == "1") {
                std::cout << "event: connected" << std::endl;
            } else {
                std::cout << "event: disconnected" << std::endl;
                state.connection_lost = true;
            }
            break;
        case QV_EVENT_CONNECTION_RECOVERY:
            std::cout << "event: connection recovered (" << outcome << ")" << std::endl;
            ++state.recoveries;
            break;
        case QV_EVENT_SNAPSHOT_COMPLETE:
            std::cout << "event: snapshot of " << value(event.get(), "Topic") << " complete with "
                      << value(event.get(), "SnapshotCount") << " images (" << outcome << ")"
                      << std::endl;
            ++state.snapshots_complete;
            break;
        case QV_EVENT_RECOVERY_COMPLETE:
            std::cout << "event: recovery of " << value(event.get(), "Topic") << " complete with "
                      << value(event.get(), "MessageCount") << " updates (" << outcome << ")"
                      << std::endl;
            // Ends the wait in recover_recent. Text that is not a number gives 0 but still fills
            // the optional, so the wait ends either way.
            state.recovery_count = std::atoll(value(event.get(), "MessageCount").c_str());
            break;
        default: std::cout << "event " << type << ": " << outcome << std::endl; break;
    }
    state.changed.notify_all();
}

/// The library's warnings and errors go to standard error; the rest stays quiet.
void on_log(LogMessage* raw) {
    // The message is owned from here on, so the early return for quiet levels releases it as well.
    std::unique_ptr<LogMessage, void (*)(LogMessage*)> message(raw, LogMessage_delete);
    std::int32_t level = 0;
    LogMessage_get_level(message.get(), &level);
    if (level < QV_LOG_WARN) return;
    StringRef line{};
    LogMessage_get_text(message.get(), &line);
    std::cerr << "log: " << text(line) << std::endl;
}

// ---- Reading quotes
// -------------------------------------------------------------------------------

/// Prints the quote fields that the message has, by their names in the field dictionary.
void print_quote(const std::string& topic, const MD::MD_Message& message, bool recovered) {
    // Fixes the order of the output, whatever order the fields have in the message.
    static const std::vector<std::string> names = {"BID", "ASK", "LAST", "VOLUME"};
    const MD::MD_FieldMap& dictionary = MD::MD_FieldMap::instance();
    std::ostringstream line;
    line << (recovered ? "recovered " : "quote     ") << std::left << std::setw(14) << topic;
    bool any = false;
    for (const auto& name : names) {
        // Ids and types come from the loaded dictionary, so a name it lacks is passed over without
        // being looked for in the message.
        const auto field = dictionary.findByName(name);
        if (field == dictionary.end()) continue;
        // Each value is read as the type that the dictionary gives its field.
        double price = 0;
        std::int64_t whole = 0;
        int small = 0;
        // The type alone is not enough: get must also find the field. A DOUBLE field missing from
        // the message fails here, matches no later branch and reaches the continue, so it prints
        // nothing.
        if ((field->type == MD::DOUBLE || field->type == MD::FLOAT) &&
            message.get(field->id, price)) {
            line << ' ' << name << ' ' << std::fixed << std::setprecision(2) << price;
        } else if (field->type == MD::INT64 && message.get(field->id, whole)) {
            line << ' ' << name << ' ' << whole;
        } else if (field->type == MD::INT && message.get(field->id, small)) {
            line << ' ' << name << ' ' << small;
        } else {
            continue;
        }
        any = true;
    }
    // Without a single known field the line gives the message's size, so the message still leaves
    // a trace.
    if (!any) line << ' ' << message.size() << " bytes";
    // The line is assembled first and written in one piece, since the event thread prints to the
    // same stream.
    std::cout << line.str() << std::endl;
}

/// Takes every message waiting in the ready queues and prints it. Returns how many there were.
std::size_t drain(QVConsumer* consumer, std::int32_t timeout_ms, std::uint64_t queue_count) {
    // The poll is given no capacity, so the buffer must have room for every queue to be ready at
    // once.
    std::vector<std::uint64_t> ready(queue_count);
    std::uint64_t ready_count = 0;
    if (!QVConsumer_poll_data_queues(consumer, timeout_ms, ready.data(), &ready_count)) return 0;
    std::size_t total = 0;
    for (std::uint64_t i = 0; i < ready_count; ++i) {
        std::int32_t source = 0;
        QVConsumer_get_source_for_queue(consumer, ready[i], &source);
        ToolkitMessage** messages = nullptr;
        std::uint64_t count = 0;
        // A queue that cannot be swapped is skipped; the other ready queues are still emptied.
        if (!QVConsumer_swap_data_queue(consumer, ready[i], &messages, &count)) continue;
        for (std::uint64_t m = 0; m < count; ++m) {
            StringRef topic{};
            ToolkitMessage_get_topic(messages[m], &topic);
            void** cell = nullptr;
            ToolkitMessage_get_data(messages[m], &cell);
            // The cell is a std::unique_ptr<MD::MD_Message>; taking it over releases both.
            std::unique_ptr<std::unique_ptr<MD::MD_Message>> payload(
                reinterpret_cast<std::unique_ptr<MD::MD_Message>*>(cell));
            // Both levels are checked: the cell itself may be null, or it may hold an empty
            // pointer.
            if (payload && *payload) {
                print_quote(text(topic), **payload, source == QV_SOURCE_RECOVERY);
            }
            // The topic is only a view obtained from the message, so the message is deleted after
            // printing. The messages go one by one, and the array that held them afterwards.
            ToolkitMessage_delete(messages[m]);
        }
        QVConsumer_delete_toolkit_message_array(messages);
        // Counts messages without a payload too, so the result says how much was taken from the
        // queues, not how much was printed.
        total += count;
    }
    return total;
}

// ---- The session
// ---------------------------------------------------------------------------------

struct Options {
    std::map<std::string, std::string> account;
    std::string folder = ".";
    int seconds = 6;
    std::vector<std::string> topics;
};

// The first argument that is not a recognised option names the account file and later ones are
// topics, so options may stand anywhere. An option without a value after it is treated as such a
// plain argument.
std::optional<Options> parse(int argc, char** argv) {
    Options options;
    std::string account_file;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--seconds" && i + 1 < argc) {
            // The increment consumes the value so that it is not read again as a topic. Text that
            // is not a number gives 0, and watch then ends at once.
            options.seconds = std::atoi(argv[++i]);
        } else if (argument == "--folder" && i + 1 < argc) {
            options.folder = argv[++i];
        } else if (account_file.empty()) {
            account_file = argument;
        } else {
            options.topics.push_back(argument);
        }
    }
    if (account_file.empty()) return std::nullopt;
    std::ifstream in(account_file);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first equals sign, so "key=ab=cd" gives the name "key" and the value
        // "ab=cd". Lines without one are ignored, spaces are kept, and a repeated name takes its
        // last value.
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            options.account[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    // The serial is not required and is sent empty when absent. A file that cannot be opened
    // yields no entries and is reported here as having no host.
    for (const char* name : {"host", "user", "key_id", "key", "counter"}) {
        if (options.account.count(name) == 0) {
            std::cerr << account_file << " has no " << name << "\n";
            return std::nullopt;
        }
    }
    if (options.topics.empty()) options.topics = {"5|X|US|ABC", "5|X|US|XYZ"};
    return options;
}

/// Fetches the field dictionary and loads it, before any record arrives that needs it. It is kept
/// in "etc/", where the library looks for it.
bool load_dictionary(QVConsumer* consumer) {
    const std::string name = "field_map.txt";
    const StringRef name_ref = string_ref(name);
    void* data = nullptr;
    std::uint64_t length = 0;
    Error* error = nullptr;
    const bool called = QVConsumer_request_file(consumer, &name_ref, &data, &length, &error);
    if (!report("fetch the field dictionary", called, error)) {
        QVConsumer_delete_string(data);
        return false;
    }
    // Copied by length, because the data need not end in a zero byte, and then the library's
    // buffer is released.
    const std::string contents(static_cast<const char*>(data), length);
    QVConsumer_delete_string(data);
    std::filesystem::create_directories("etc");
    // The stream is a temporary that closes at the end of this statement. The contents are
    // therefore flushed to disk before reload_text reads the file on the next line.
    std::ofstream("etc/" + name, std::ios::trunc) << contents;
    MD::MD_FieldMap::reload_text("etc/" + name);
    std::cout << "field dictionary: " << MD::MD_FieldMap::instance().size() << " fields"
              << std::endl;
    return true;
}

bool open_session(QVConsumer* consumer, Options& options) {
    auto& account = options.account;
    // The references point into the map's own strings. Looking up a missing name inserts an empty
    // entry, which is why the options are not const, but inserting into a std::map does not move
    // the existing entries.
    const StringRef host = string_ref(account["host"]), user = string_ref(account["user"]),
                    serial = string_ref(account["serial"]), key_id = string_ref(account["key_id"]),
                    key = string_ref(account["key"]), counter = string_ref(account["counter"]),
                    folder = string_ref(options.folder);
    Error* error = nullptr;
    bool called = QVConsumer_authenticate(consumer, &host, &user, &serial, &key_id, &key, &counter,
                                          &folder, false, &error);
    if (!report("authenticate", called, error)) return false;
    called = QVConsumer_connect(consumer, &error);
    if (!report("connect", called, error)) return false;
    called = QVConsumer_log_in_request_file(consumer, false, &error);
    if (!report("log in", called, error)) return false;
    // Needs the login above and must precede the subscriptions, whose quotes print_quote can name
    // only through the dictionary.
    if (!load_dictionary(consumer)) return false;
    for (const auto& topic : options.topics) {
        const StringRef topic_ref = string_ref(topic);
        called = QVConsumer_subscribe(consumer, &topic_ref, 1, 0, &error);
        // The joined text is a temporary that lives until the end of the full expression, so the
        // pointer is valid throughout report.
        if (!report(("subscribe " + topic).c_str(), called, error)) return false;
    }
    return true;
}

/// Prints quotes until the time is up; a lost connection is the library's to recover.
void watch(QVConsumer* consumer, std::uint64_t queue_count, std::chrono::seconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    bool reported_loss = false;
    while (std::chrono::steady_clock::now() < end) {
        // Waits up to 200 ms without holding the state's lock; holding it would stall on_event for
        // that long. The watch may run over its time by about one such wait.
        drain(consumer, 200, queue_count);
        std::lock_guard lock(state.mutex);
        // The local flag limits the notice to one, since connection_lost stays set; further losses
        // are not announced here.
        if (state.connection_lost && !reported_loss) {
            std::cout << "the connection was lost; the library is recovering it" << std::endl;
            reported_loss = true;
        }
    }
}

/// Asks for the last few seconds of the first topic again and prints them.
bool recover_recent(QVConsumer* consumer, const std::string& topic, std::uint64_t queue_count) {
    const std::int64_t end = now_ns();
    // Two seconds in nanoseconds, so the request covers the period from two seconds ago until now.
    const std::int64_t start = end - std::int64_t{2'000'000'000};
    const StringRef topic_ref = string_ref(topic);
    Error* error = nullptr;
    const bool called = QVConsumer_recover(consumer, &topic_ref, start, end, 0, &error);
    if (!report(("recover " + topic).c_str(), called, error)) return false;

    // Bounds the wait for the end event at about ten seconds. Draining goes on meanwhile, so
    // recovered quotes are printed as they arrive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        drain(consumer, 100, queue_count);
        std::lock_guard lock(state.mutex);
        if (state.recovery_count) break;
    }
    // What arrived before the end marker may still wait in the recovery queue.
    while (drain(consumer, 0, queue_count) > 0) {
    }
    std::lock_guard lock(state.mutex);
    // False when the deadline passed without the end event, even if some recovered quotes were
    // printed.
    return state.recovery_count.has_value();
}

int run(Options& options) {
    // Installed before the consumer exists, so that warnings from its creation are printed too.
    QVConsumer_set_logging_callback(on_log);
    ConsumerPtr consumer(QVConsumer_new(nullptr, 2));
    if (!consumer) {
        std::cerr << "cannot create a consumer\n";
        return 1;
    }
    // Registered before the session opens, so the first connection and snapshot events already
    // find their handler.
    QVConsumer_event_cb(consumer.get(), on_event);
    std::uint64_t queue_count = 0;
    // Counts the queues by asking for index 0, 1, 2 and so on until one is refused. If index 3 is
    // the first refusal, the count is 3, the size that drain needs for its buffer.
    for (std::int32_t source = 0;
         QVConsumer_get_source_for_queue(consumer.get(), queue_count, &source);) {
        ++queue_count;
    }

    if (!open_session(consumer.get(), options)) return 1;
    watch(consumer.get(), queue_count, std::chrono::seconds(options.seconds));

    bool logged_in = false;
    QVConsumer_logged_in(consumer.get(), &logged_in);
    // Checked only after the watch: a connection lost on the way is acceptable as long as the
    // session is logged in again by now.
    if (!logged_in) {
        std::cerr << "the session did not recover in time\n";
        return 1;
    }
    // The result is kept for the exit code instead of returning at once, so a failed recovery
    // still goes through the disconnect below.
    const bool recovered = recover_recent(consumer.get(), options.topics.front(), queue_count);

    Error* error = nullptr;
    const bool called = QVConsumer_disconnect(consumer.get(), &error);
    const bool disconnected = report("disconnect", called, error);
    // Released while the log callback is still installed, so that warnings from the shutdown are
    // printed, and before the state's lock is taken, because on_event needs that lock.
    consumer.reset();
    QVConsumer_set_logging_callback(nullptr);

    std::lock_guard lock(state.mutex);
    std::cout << "done: " << state.snapshots_complete << " snapshots, " << state.recoveries
              << " connection recoveries" << std::endl;
    return recovered && disconnected ? 0 : 1;
}

}  // namespace

// Exit code 2 means unusable arguments or account file, 1 a session that failed at some step, and
// 0 that recovery and disconnect both succeeded.
int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: qvconsumer_quotes ACCOUNT_FILE [--seconds N] [--folder DIR] "
                     "[TOPIC...]\n";
        return 2;
    }
    return run(*options);
}
