// The handles and their accessors, and the consumer functions that need no session.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "host.h"
#include "support/process.h"
#include "support/wait.h"

namespace {

using host::ConsumerPtr;
using host::ErrorPtr;
using host::EventPtr;
using host::string_ref;
using host::text;

ErrorPtr make_error(std::int32_t code, std::string_view description) {
    const StringRef ref_ = string_ref(description);
    return ErrorPtr(Error_new(code, &ref_));
}

TEST(Handles, ErrorsCompareByCodeAndExactDescription) {
    struct Case {
        std::int32_t code_a;
        const char* text_a;
        std::int32_t code_b;
        const char* text_b;
        bool equal;
    };
    for (const Case& c :
         {Case{8, "Bad state", 8, "Bad state", true}, Case{8, "Bad state", 8, "bad state", false},
          Case{8, "Bad state", 9, "Bad state", false}, Case{0, "", 0, "", true}}) {
        auto a = make_error(c.code_a, c.text_a);
        auto b = make_error(c.code_b, c.text_b);
        bool equal = !c.equal;
        ASSERT_TRUE(Error_equals(a.get(), b.get(), &equal));
        EXPECT_EQ(equal, c.equal) << c.text_a << " / " << c.text_b;
    }
}

TEST(Handles, ErrorCopiesAreDeepAndSelfCopyKeepsTheError) {
    auto a = make_error(7, "Failed");
    ErrorPtr copy(Error_new_copy(a.get()));
    auto b = make_error(0, "");
    ASSERT_TRUE(Error_copy(b.get(), a.get()));
    a.reset();
    EXPECT_EQ(host::outcome(copy.get()).description, "Failed");
    EXPECT_EQ(host::outcome(b.get()).code, 7);

    ASSERT_TRUE(Error_copy(b.get(), b.get()));
    EXPECT_EQ(host::outcome(b.get()).description, "Failed");
    bool equal = false;
    ASSERT_TRUE(Error_equals(b.get(), b.get(), &equal));
    EXPECT_TRUE(equal);
}

TEST(Handles, DescriptionMayHoldNulBytes) {
    const std::string description("a\0b", 3);
    auto error = make_error(3, description);
    StringRef view{};
    ASSERT_TRUE(Error_description(error.get(), &view));
    EXPECT_EQ(text(view), description);
}

TEST(Handles, ADefaultEventIsAnEmptySuccess) {
    EventPtr event(Event_new());
    std::int32_t type = -1;
    ASSERT_TRUE(Event_get_type(event.get(), &type));
    EXPECT_EQ(type, QV_EVENT_STOP);
    Error* error = nullptr;
    ASSERT_TRUE(Event_get_error(event.get(), &error));
    ErrorPtr owned(error);
    EXPECT_TRUE(host::outcome(error).ok());
    const StringRef key = string_ref("Topic");
    bool present = true;
    StringRef value{"x", 1};
    ASSERT_TRUE(Event_has_value(event.get(), &key, &present));
    ASSERT_TRUE(Event_get_value(event.get(), &key, &value));
    EXPECT_FALSE(present);
    EXPECT_EQ(value.length, 0);
}

TEST(Handles, NullHandlesAndOutPointersAreRefusedAndDeletesAcceptNull) {
    auto error = make_error(1, "x");
    EventPtr event(Event_new());
    std::int32_t number = 0;
    std::uint64_t wide = 0;
    bool flag = false;
    StringRef view{};
    const StringRef key = string_ref("K");
    void** cell = nullptr;

    EXPECT_EQ(Error_new(1, nullptr), nullptr);
    EXPECT_EQ(Error_new_copy(nullptr), nullptr);
    EXPECT_EQ(Event_new_copy(nullptr), nullptr);
    EXPECT_EQ(LogMessage_new_copy(nullptr), nullptr);
    EXPECT_FALSE(Error_error_code(nullptr, &number));
    EXPECT_FALSE(Error_error_code(error.get(), nullptr));
    EXPECT_FALSE(Error_description(nullptr, &view));
    EXPECT_FALSE(Error_copy(error.get(), nullptr));
    EXPECT_FALSE(Error_equals(error.get(), nullptr, &flag));
    EXPECT_FALSE(Error_equals(error.get(), error.get(), nullptr));
    EXPECT_FALSE(Event_copy(nullptr, event.get()));
    EXPECT_FALSE(Event_get_type(nullptr, &number));
    EXPECT_FALSE(Event_get_error(event.get(), nullptr));
    EXPECT_FALSE(Event_get_id(nullptr, &view));
    EXPECT_FALSE(Event_has_value(event.get(), nullptr, &flag));
    EXPECT_FALSE(Event_get_value(event.get(), &key, nullptr));
    EXPECT_FALSE(Event_get_all_values(nullptr, &view));
    EXPECT_FALSE(LogMessage_get_text(nullptr, &view));
    EXPECT_FALSE(LogMessage_get_thread_id(nullptr, &wide));
    EXPECT_FALSE(ToolkitMessage_get_topic(nullptr, &view));
    EXPECT_FALSE(ToolkitMessage_get_data(nullptr, &cell));
    EXPECT_FALSE(QVConsumer_log(nullptr, QV_LOG_ERROR));

    Error_delete(nullptr);
    Event_delete(nullptr);
    LogMessage_delete(nullptr);
    ToolkitMessage_delete(nullptr);
    QVConsumer_delete(nullptr);
    QVConsumer_delete_toolkit_message_array(nullptr);
    QVConsumer_delete_string(nullptr);
}

TEST(Handles, HostLogLinesReachTheCallbackWithTheirLevel) {
    host::Logs logs;
    ASSERT_TRUE(QVConsumer_log("written by the host", QV_LOG_ERROR));
    ASSERT_TRUE(logs.wait_for("written by the host"));
    const auto line = logs.find("written by the host");
    EXPECT_EQ(line->level, QV_LOG_ERROR);
    EXPECT_EQ(line->file, "qvconsumer_c.cpp");
    EXPECT_EQ(line->line, 698);
    EXPECT_EQ(line->text, "written by the host");
}

/// Opens the standard error log with the threshold of the given name, and leaves it closed.
void open_log_with_threshold(const char* name) {
    const support::ScopedVariable severity("LOGGER_SEVERITY", name);
    (void)host::open_log("stderr", true);
    QVConsumer_log_close();
}

TEST(Handles, LevelsBelowTheThresholdAreNotWrittenButHugeOnesAre) {
    // The threshold is the process's: the later tests' traces need the default one back.
    struct DefaultThreshold {
        ~DefaultThreshold() { open_log_with_threshold("ALL"); }
    } const restore;
    host::Logs logs;
    // The threshold moves with "LOGGER.SEVERITY"; the environment sets it here.
    support::ScopedVariable severity("LOGGER_SEVERITY", "INFO");
    ASSERT_TRUE(host::open_log("stderr", true).ok());

    ASSERT_TRUE(QVConsumer_log("below the threshold", QV_LOG_DEBUG));
    ASSERT_TRUE(QVConsumer_log("a level a host meant as negative", UINT32_MAX));
    ASSERT_TRUE(logs.wait_for("a level a host meant as negative"));
    QVConsumer_log_close();
    EXPECT_FALSE(logs.find("below the threshold"));
}

TEST(Handles, RemovingTheLoggingCallbackPutsTheLogBack) {
    support::WorkingFolder folder;
    ASSERT_TRUE(host::open_log("host.log").ok());
    QVConsumer_set_logging_callback([](LogMessage* message) { LogMessage_delete(message); });
    {
        // A second installation must not take the first one's converter for the log.
        host::Logs logs;
        ASSERT_TRUE(QVConsumer_log("to the callback", QV_LOG_ERROR));
        ASSERT_TRUE(logs.wait_for("to the callback"));
    }
    ASSERT_TRUE(QVConsumer_log("to the file again", QV_LOG_ERROR));
    QVConsumer_log_close();
    const std::string log = support::read_file("host.log");
    EXPECT_NE(log.find("to the file again"), std::string::npos) << log;
    EXPECT_EQ(log.find("to the callback"), std::string::npos) << log;
}

/// A logging callback that holds the batch it is in at a record with a given text, until let go.
struct HeldCallback {
    static void callback(LogMessage* message) {
        StringRef text{};
        LogMessage_get_text(message, &text);
        const std::string line(text.data, text.length);
        LogMessage_delete(message);
        std::unique_lock lock(mutex);
        ++calls;
        if (line != hold_at) return;
        held = true;
        changed.notify_all();
        changed.wait(lock, [] { return !held; });
    }

    /// Becomes the logging callback and has the logging thread held at a record of `text`,
    /// which it logs. False when the thread was not held within the tests' patience.
    static bool install_and_hold_at(const std::string& text) {
        QVConsumer_set_logging_callback(callback);
        hold_at = text;
        return QVConsumer_log(text.c_str(), QV_LOG_ERROR) && wait_until_held();
    }

    static bool wait_until_held() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, support::patience, [] { return held; });
    }

    static void let_go() {
        const std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }

    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline std::string hold_at;
    static inline bool held = false;
    static inline int calls = 0;
};

TEST(Handles, AReplacedLoggingCallbackIsNeverCalledOnceTheReplacementReturns) {
    support::WorkingFolder folder;
    ASSERT_TRUE(host::open_log("callback.log").ok());
    // The first hold keeps the logging thread busy while the next batch fills up behind it, so
    // that the second hold comes with records after it in its own batch.
    ASSERT_TRUE(HeldCallback::install_and_hold_at("first hold"));
    ASSERT_TRUE(QVConsumer_log("second hold", QV_LOG_ERROR));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(QVConsumer_log("behind the hold", QV_LOG_ERROR));
    {
        const std::lock_guard lock(HeldCallback::mutex);
        HeldCallback::hold_at = "second hold";
    }
    HeldCallback::let_go();
    ASSERT_TRUE(HeldCallback::wait_until_held());

    int calls_on_return = -1;
    std::thread replacing([&] {
        QVConsumer_set_logging_callback(nullptr);
        const std::lock_guard lock(HeldCallback::mutex);
        calls_on_return = HeldCallback::calls;
    });
    HeldCallback::let_go();
    replacing.join();
    ASSERT_TRUE(QVConsumer_log("to the file", QV_LOG_ERROR));
    QVConsumer_log_close();
    const std::lock_guard lock(HeldCallback::mutex);
    EXPECT_EQ(HeldCallback::calls, calls_on_return);
}

/// What a forked child logs through a callback of its own.
std::atomic<bool> child_callback_called{false};

/// In a child forked while the parent's logging thread was inside the callback: replaces the
/// callback, logs through the new one, removes it and logs into the file. 0 when all went well.
int replace_the_logging_callback_and_log() {
    QVConsumer_set_logging_callback([](LogMessage* message) {
        LogMessage_delete(message);
        child_callback_called = true;
    });
    QVConsumer_log("to the child's callback", QV_LOG_ERROR);
    if (!child_callback_called) return 1;
    QVConsumer_set_logging_callback(nullptr);
    QVConsumer_log("from the child into the file", QV_LOG_ERROR);
    return 0;
}

TEST(Handles, AChildForkedDuringABatchCanReplaceTheLoggingCallbackAndLog) {
    support::WorkingFolder folder;
    ASSERT_TRUE(host::open_log("forked.log").ok());
    ASSERT_TRUE(HeldCallback::install_and_hold_at("held at the fork"));

    const auto exit_code =
        support::exit_code_in_a_forked_child(replace_the_logging_callback_and_log);
    HeldCallback::let_go();
    QVConsumer_set_logging_callback(nullptr);
    QVConsumer_log_close();
    EXPECT_EQ(exit_code, 0);
    const std::string log = support::read_file("forked.log");
    EXPECT_NE(log.find("from the child into the file"), std::string::npos) << log;
}

TEST(Handles, ALoggingCallbackThatThrowsStillGetsTheRestOfItsBatch) {
    support::WorkingFolder folder;
    ASSERT_TRUE(host::open_log("throwing.log").ok());
    static std::atomic<int> calls{0};
    calls = 0;
    QVConsumer_set_logging_callback([](LogMessage* message) {
        LogMessage_delete(message);
        ++calls;
        throw std::runtime_error("the host's own failure");
    });
    constexpr int records = 110;
    for (int i = 0; i < records; ++i) ASSERT_TRUE(QVConsumer_log("thrown at", QV_LOG_ERROR));
    // Closing writes what was queued; what the logger says of its own closing comes on top.
    QVConsumer_log_close();
    QVConsumer_set_logging_callback(nullptr);
    EXPECT_GE(calls.load(), records);
}

TEST(Handles, ALogThatCannotBeOpenedIsRefusedByTheServer) {
    const auto result = host::open_log("no/such/folder/at/all/log.txt");
    EXPECT_EQ(result.code, 13);
    EXPECT_TRUE(result.description.ends_with("no/such/folder/at/all/log.txt"));
    Error* error = nullptr;
    EXPECT_FALSE(QVConsumer_log_open(nullptr, false, &error));
    QVConsumer_log_close();
}

TEST(Consumer, HasOneLiveQueuePerWorkerAndOneRecoveryQueue) {
    struct Case {
        std::int32_t workers;
        std::vector<std::int32_t> sources;
    };
    for (const Case& c : {Case{0, {0, 1}}, Case{1, {0, 1}}, Case{4, {0, 0, 0, 0, 1}}}) {
        ConsumerPtr consumer(QVConsumer_new(nullptr, c.workers));
        ASSERT_TRUE(consumer);
        std::vector<std::int32_t> sources;
        std::int32_t source = -1;
        while (QVConsumer_get_source_for_queue(consumer.get(), sources.size(), &source)) {
            sources.push_back(source);
        }
        EXPECT_EQ(sources, c.sources) << c.workers << " workers";

        ToolkitMessage** messages = nullptr;
        std::uint64_t count = 7;
        EXPECT_FALSE(QVConsumer_swap_data_queue(consumer.get(), sources.size(), &messages, &count));
        EXPECT_EQ(count, 7u);
    }
}

TEST(Consumer, AnEmptyQueuePollsAsNotReadyAndSwapsAsAnEmptyArray) {
    ConsumerPtr consumer(QVConsumer_new(nullptr, 1));
    std::uint64_t indices[2] = {};
    std::uint64_t count = 9;
    ASSERT_TRUE(QVConsumer_poll_data_queues(consumer.get(), 0, indices, &count));
    EXPECT_EQ(count, 0u);

    ToolkitMessage** messages = nullptr;
    ASSERT_TRUE(QVConsumer_swap_data_queue(consumer.get(), 0, &messages, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_NE(messages, nullptr);
    QVConsumer_delete_toolkit_message_array(messages);
}

TEST(Consumer, StartsWithTheDefaultSettingsAndSharesTheBatchLimits) {
    ConsumerPtr a(QVConsumer_new(nullptr, 1));
    ConsumerPtr b(QVConsumer_new(nullptr, 1));
    std::int32_t timeout = 0, snapshot = 0, heartbeat_timeout = 0, interval = 0, queue = 0,
                 time_limit = 0;
    std::uint64_t message_limit = 0;
    ASSERT_TRUE(QVConsumer_get_timeout_sec(a.get(), &timeout));
    ASSERT_TRUE(QVConsumer_get_snapshot_timeout_sec(a.get(), &snapshot));
    ASSERT_TRUE(QVConsumer_get_heartbeat_timeout_sec(a.get(), &heartbeat_timeout));
    ASSERT_TRUE(QVConsumer_get_heartbeat_interval_sec(a.get(), &interval));
    ASSERT_TRUE(QVConsumer_get_max_snapshot_queue_size(a.get(), &queue));
    ASSERT_TRUE(QVConsumer_get_notify_queue_message_limit(a.get(), &message_limit));
    ASSERT_TRUE(QVConsumer_get_notify_queue_time_limit_ms(a.get(), &time_limit));
    EXPECT_EQ(timeout, 30);
    EXPECT_EQ(snapshot, 180);
    EXPECT_EQ(heartbeat_timeout, 2);
    EXPECT_EQ(interval, 5);
    EXPECT_EQ(queue, 100000);
    EXPECT_EQ(message_limit, 100u);
    EXPECT_EQ(time_limit, 10);

    ASSERT_TRUE(QVConsumer_set_timeout_sec(a.get(), 7));
    ASSERT_TRUE(QVConsumer_set_notify_queue_message_limit(a.get(), 5));
    ASSERT_TRUE(QVConsumer_get_timeout_sec(b.get(), &timeout));
    ASSERT_TRUE(QVConsumer_get_notify_queue_message_limit(b.get(), &message_limit));
    EXPECT_EQ(timeout, 30);
    EXPECT_EQ(message_limit, 5u);
    ASSERT_TRUE(QVConsumer_set_notify_queue_message_limit(b.get(), 100));
}

TEST(Consumer, RefusesASettingLargerThanItHoldsAndTakesTheLargestItHolds) {
    host::Logs logs;
    ConsumerPtr consumer(QVConsumer_new(nullptr, 1));
    struct Setting {
        const char* name;
        bool (*set)(QVConsumer*, std::uint32_t);
        bool (*get)(QVConsumer*, std::int32_t*);
    };
    const Setting settings[] = {
        {"timeout_sec", QVConsumer_set_timeout_sec, QVConsumer_get_timeout_sec},
        {"heartbeat_timeout_sec", QVConsumer_set_heartbeat_timeout_sec,
         QVConsumer_get_heartbeat_timeout_sec},
        {"heartbeat_interval_sec", QVConsumer_set_heartbeat_interval_sec,
         QVConsumer_get_heartbeat_interval_sec},
        {"max_snapshot_queue_size", QVConsumer_set_max_snapshot_queue_size,
         QVConsumer_get_max_snapshot_queue_size},
    };
    constexpr std::uint32_t largest = INT32_MAX;
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        std::int32_t before = 0;
        ASSERT_TRUE(setting.get(consumer.get(), &before));
        for (const std::uint32_t too_large : {largest + 1, UINT32_MAX}) {
            EXPECT_FALSE(setting.set(consumer.get(), too_large)) << too_large;
            std::int32_t value = 0;
            ASSERT_TRUE(setting.get(consumer.get(), &value));
            EXPECT_EQ(value, before) << too_large;
        }
        const std::string refusal = std::string(setting.name) + " of 4294967295 refused";
        ASSERT_TRUE(logs.wait_for(refusal));
        const auto warning = logs.find(refusal);
        EXPECT_EQ(warning->level, QV_LOG_WARN);
        EXPECT_NE(warning->text.find("2147483647"), std::string::npos) << warning->text;

        EXPECT_TRUE(setting.set(consumer.get(), largest));
        std::int32_t value = 0;
        ASSERT_TRUE(setting.get(consumer.get(), &value));
        EXPECT_EQ(value, INT32_MAX);
    }
    // The snapshot timeout is held in 64 bits, so it takes every value; its getter gives the low
    // 32 bits.
    EXPECT_TRUE(QVConsumer_set_snapshot_timeout_sec(consumer.get(), UINT32_MAX));
    std::int32_t snapshot = 0;
    ASSERT_TRUE(QVConsumer_get_snapshot_timeout_sec(consumer.get(), &snapshot));
    EXPECT_EQ(snapshot, -1);
}

// A name cut short at a NUL byte would reach the server, the subscriptions or the file system as
// another name than the host's.
TEST(Consumer, RefusesANameThatHoldsANulByte) {
    support::WorkingFolder folder;
    ConsumerPtr consumer(QVConsumer_new(nullptr, 1));
    QVConsumer* const c = consumer.get();
    const std::string with_nul("5|X|US|ABC|\0JUNK|", 17);
    const StringRef bad = string_ref(with_nul);
    // A literal's NUL lies past the given length, where nothing is read.
    const StringRef good = string_ref("a");

    // Code 8 from a function that hands an outcome back, false from one that cannot.
    const auto expect_refused = [](auto&& call) {
        Error* error = nullptr;
        const bool called = call(&error);
        ErrorPtr owned(error);
        ASSERT_TRUE(called);
        ASSERT_NE(error, nullptr);
        const auto result = host::outcome(error);
        EXPECT_EQ(result.code, 8);
        EXPECT_NE(result.description.find("NUL"), std::string::npos) << result.description;
    };

    // host, user, serial, key id, key, counter, path; the counter is a number, checked as one.
    enum { host_at, user_at, serial_at, key_id_at, key_at, counter_at, path_at };
    for (const int at : {host_at, user_at, serial_at, key_id_at, key_at, path_at}) {
        SCOPED_TRACE(at);
        std::array<const StringRef*, 7> t;
        t.fill(&good);
        t[at] = &bad;
        expect_refused([&](Error** e) {
            return QVConsumer_authenticate(c, t[0], t[1], t[2], t[3], t[4], t[5], t[6], false, e);
        });
        EXPECT_FALSE(
            QVConsumer_authenticate_async(c, t[0], t[1], t[2], t[3], t[4], t[5], t[6], false));
        if (at == serial_at) continue;
        expect_refused([&](Error** e) {
            return QVConsumer_authenticate_no_serial(c, t[0], t[1], t[3], t[4], t[5], t[6], false,
                                                     e);
        });
        EXPECT_FALSE(
            QVConsumer_authenticate_no_serial_async(c, t[0], t[1], t[3], t[4], t[5], t[6], false));
    }

    struct WithOutcome {
        const char* name;
        std::function<bool(Error**)> call;
    };
    void* data = nullptr;
    std::uint64_t length = 7;
    const WithOutcome with_outcome[] = {
        {"subscribe", [&](Error** e) { return QVConsumer_subscribe(c, &bad, 0, 0, e); }},
        {"unsubscribe", [&](Error** e) { return QVConsumer_unsubscribe(c, &bad, e); }},
        {"recover", [&](Error** e) { return QVConsumer_recover(c, &bad, 0, 1, 0, e); }},
        {"request_file",
         [&](Error** e) { return QVConsumer_request_file(c, &bad, &data, &length, e); }},
        {"log_open", [&](Error** e) { return QVConsumer_log_open(&bad, false, e); }},
    };
    for (const WithOutcome& function : with_outcome) {
        SCOPED_TRACE(function.name);
        expect_refused(function.call);
    }
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 7u);
    EXPECT_FALSE(std::filesystem::exists("5|X|US|ABC|"));

    bool subscribed = true;
    EXPECT_FALSE(QVConsumer_subscribe_async(c, &bad, 0, 0));
    EXPECT_FALSE(QVConsumer_unsubscribe_async(c, &bad));
    EXPECT_FALSE(QVConsumer_recover_async(c, &bad, 0, 1, 0));
    EXPECT_FALSE(QVConsumer_request_file_async(c, &bad));
    EXPECT_FALSE(QVConsumer_is_subscribed(c, &bad, &subscribed));
    EXPECT_TRUE(subscribed);
    EXPECT_TRUE(QVConsumer_is_subscribed(c, &good, &subscribed));
    EXPECT_FALSE(subscribed);
}

TEST(Consumer, TheCallbackFunctionsFailWithoutBlocking) {
    ConsumerPtr consumer(QVConsumer_new(nullptr, 1));
    const StringRef prefix = string_ref("5|");
    std::uint64_t descriptor = 0;
    std::uint64_t* socket = &descriptor;
    Error* error = nullptr;
    const auto expect_refused = [&](bool called) {
        ErrorPtr owned(error);
        ASSERT_TRUE(called);
        EXPECT_EQ(host::outcome(error).code, 8);
    };
    expect_refused(QVConsumer_register_callback(consumer.get(), &prefix, &socket, &error));
    EXPECT_EQ(socket, nullptr);
    socket = &descriptor;
    expect_refused(QVConsumer_get_notify_socket(consumer.get(), &prefix, &socket, &error));
    EXPECT_EQ(socket, nullptr);
    expect_refused(QVConsumer_unregister_callback(consumer.get(), &prefix, &error));
    expect_refused(QVConsumer_unregister_callback_fd(consumer.get(), &descriptor, &error));
    expect_refused(QVConsumer_dispatch(consumer.get(), -1, &error));
    expect_refused(QVConsumer_dispatch_fd(consumer.get(), &descriptor, &error));
    EXPECT_TRUE(QVConsumer_register_initial_callback(consumer.get(), nullptr));
    EXPECT_FALSE(QVConsumer_dispatch(nullptr, 0, &error));
}

TEST(Consumer, TracesNameTheCallAndItsArguments) {
    host::Logs logs;
    QVConsumer_enable_verbose_logging();
    EXPECT_FALSE(QVConsumer_connect_async(nullptr));
    EXPECT_FALSE(QVConsumer_set_timeout_sec(nullptr, 4294967295u));
    QVConsumer_delete(nullptr);
    QVConsumer_disable_verbose_logging();
    QVConsumer_delete(nullptr);

    const auto lines = logs.lines();
    const auto count = [&](std::string_view part) {
        return std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.text.find(part) != std::string::npos;
        });
    };
    const auto connect = logs.find("QVConsumer_connect_async()");
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->line, 548);
    EXPECT_EQ(connect->level, QV_LOG_DEBUG);
    EXPECT_EQ(count("QVConsumer_set_timeout_sec(4294967295)"), 1);
    // The second delete came after verbose logging was switched off.
    EXPECT_EQ(count("QVConsumer_delete()"), 1);
}

}  // namespace
