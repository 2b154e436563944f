#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brio/brio_system.h"
#include "delivery/notifyqueue.h"
#include "delivery_fixtures.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace Corvane::Ravimore {

struct NotifyQueueTimer {
    static Timer& of(NotifyQueue& queue) { return *queue.m_timer; }
};

namespace {

using namespace std::chrono_literals;
using fixtures::make_message;
using fixtures::readable;
using fixtures::ScopedLimits;

constexpr std::int32_t an_hour_ms = 3'600'000;

/// The bytes waiting on the socket once it is readable, left in place.
std::int64_t waiting_bytes(std::uint64_t socket) {
    if (!readable(socket, support::patience)) return 0;
    char bytes[16];
    return ::recv(static_cast<int>(socket), bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
}

std::vector<std::string> topics(const ToolkitMessageDeque& batch) {
    std::vector<std::string> result;
    for (const auto& message : batch) result.push_back(message->topic);
    return result;
}

std::size_t timer_errors(const support::LogCapture& log) {
    std::size_t count = 0;
    for (const brio::LogRecord& record : log.records()) {
        count += record.text.starts_with("Timer error") ? 1 : 0;
    }
    return count;
}

/// The threads of this process with the name.
int threads_named(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

TEST(NotifyQueue, AFullBatchSendsOneByteAndSwapTakesItAll) {
    const ScopedLimits limits(3, an_hour_ms);
    NotifyQueue queue;
    ASSERT_TRUE(queue.open());

    EXPECT_TRUE(queue.push(make_message("A|")));
    EXPECT_TRUE(queue.push(make_message("B|")));
    EXPECT_FALSE(readable(queue.get_socket(), 0ms));
    EXPECT_TRUE(queue.push(make_message("C|")));
    EXPECT_TRUE(queue.push(make_message("D|")));
    EXPECT_TRUE(queue.push(make_message("E|")));
    EXPECT_EQ(waiting_bytes(queue.get_socket()), 1);

    ToolkitMessageDeque batch;
    batch.push_back(make_message("OLD|"));
    EXPECT_TRUE(queue.swap(batch));
    EXPECT_THAT(topics(batch), ::testing::ElementsAre("A|", "B|", "C|", "D|", "E|"));
    EXPECT_FALSE(readable(queue.get_socket(), 0ms));

    // The next batch starts afresh.
    for (const char* topic : {"F|", "G|", "H|"}) EXPECT_TRUE(queue.push(make_message(topic)));
    EXPECT_EQ(waiting_bytes(queue.get_socket()), 1);
    EXPECT_TRUE(queue.swap(batch));
    EXPECT_THAT(topics(batch), ::testing::ElementsAre("F|", "G|", "H|"));
}

TEST(NotifyQueue, ABatchThatStaysSmallIsAnnouncedOnceOldEnough) {
    constexpr auto time_limit = 200ms;
    const ScopedLimits limits(100, time_limit.count());
    NotifyQueue queue;
    ASSERT_TRUE(queue.open());

    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(queue.push(make_message("A|")));
        EXPECT_TRUE(queue.push(make_message("B|")));
        ASSERT_TRUE(readable(queue.get_socket(), support::patience));
        EXPECT_GE(std::chrono::steady_clock::now() - start, time_limit);
        EXPECT_EQ(waiting_bytes(queue.get_socket()), 1);

        ToolkitMessageDeque batch;
        EXPECT_TRUE(queue.swap(batch));
        EXPECT_EQ(batch.size(), 2U);
    }
}

TEST(NotifyQueue, LimitsOfZeroAnnounceEveryBatchAtOnce) {
    for (const std::uint64_t message_limit : {0U, 1U}) {
        const ScopedLimits limits(message_limit, an_hour_ms);
        NotifyQueue queue;
        ASSERT_TRUE(queue.open());
        for (int round = 0; round < 2; ++round) {
            EXPECT_TRUE(queue.push(make_message("A|")));
            EXPECT_EQ(waiting_bytes(queue.get_socket()), 1) << message_limit;
            ToolkitMessageDeque batch;
            EXPECT_TRUE(queue.swap(batch));
        }
    }

    const ScopedLimits limits(100, 0);
    NotifyQueue queue;
    ASSERT_TRUE(queue.open());
    EXPECT_TRUE(queue.push(make_message("A|")));
    EXPECT_TRUE(readable(queue.get_socket(), support::patience));
}

TEST(NotifyQueue, SwapWithoutAWakeUpHandsOverTheMessagesQuietly) {
    const ScopedLimits limits(100, an_hour_ms);
    NotifyQueue queue;
    ASSERT_TRUE(queue.open());
    EXPECT_TRUE(queue.push(make_message("A|")));

    const support::LogCapture log;
    ToolkitMessageDeque batch;
    EXPECT_FALSE(queue.swap(batch));
    EXPECT_EQ(batch.size(), 1U);
    EXPECT_FALSE(log.contains("Unable to drain ")) << log.text();

    ASSERT_EQ(::shutdown(static_cast<int>(queue.get_socket()), SHUT_RD), 0);
    EXPECT_TRUE(queue.push(make_message("B|")));
    EXPECT_FALSE(queue.swap(batch));
    EXPECT_EQ(topics(batch), std::vector<std::string>{"B|"});
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR,
                             "Unable to drain " + std::to_string(queue.get_socket()) + ": error " +
                                 std::to_string(brio::sys_not_connected)));
}

TEST(NotifyQueue, AFailedTimerIsLoggedAndTheNextBatchStillAnnounced) {
    // Long enough that the failure, posted at once, always comes before the batch's own time.
    constexpr auto time_limit = 3s;
    const ScopedLimits limits(100, std::chrono::milliseconds(time_limit).count());
    const auto failure = std::make_error_code(std::errc::io_error);
    const auto cancellation = std::make_error_code(std::errc::operation_canceled);
    const std::string line = "Timer error: " + failure.message();
    NotifyQueue queue;
    ASSERT_TRUE(queue.open());
    const support::LogCapture log;

    EXPECT_TRUE(queue.push(make_message("A|")));
    NotifyQueueTimer::of(queue).end_wait(cancellation);
    NotifyQueueTimer::of(queue).end_wait(failure);
    ASSERT_TRUE(support::eventually([&] { return log.contains(brio::BRIO_LOG_ERROR, line); }))
        << log.text();
    // Cancellation, which came first, said nothing and left the wait to fail.
    EXPECT_EQ(timer_errors(log), 1U) << log.text();

    ToolkitMessageDeque batch;
    queue.swap(batch);
    EXPECT_EQ(topics(batch), std::vector<std::string>{"A|"});
    EXPECT_TRUE(queue.push(make_message("B|")));
    EXPECT_TRUE(readable(queue.get_socket(), support::patience));
}

TEST(NotifyQueue, AQueueThatIsNotOpenRefusesQuietly) {
    NotifyQueue queue;
    EXPECT_EQ(queue.get_socket(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(queue.push(make_message("A|")));
    ToolkitMessageDeque batch;
    EXPECT_FALSE(queue.swap(batch));
    EXPECT_TRUE(batch.empty());
}

TEST(NotifyQueue, TheTimerThreadRunsWhileAnyQueueIsOpen) {
    // A thread takes its name once it runs, and loses it once it has ended.
    const auto none_left = [] { return threads_named("qv-notify") == 0; };
    const auto one = [] { return threads_named("qv-notify") == 1; };
    ASSERT_TRUE(support::eventually(none_left));
    {
        NotifyQueue unopened;
        EXPECT_EQ(threads_named("qv-notify"), 0);
        auto first = std::make_unique<NotifyQueue>();
        ASSERT_TRUE(first->open());
        NotifyQueue second;
        ASSERT_TRUE(second.open());
        EXPECT_TRUE(support::eventually(one));
        first.reset();
        EXPECT_EQ(threads_named("qv-notify"), 1);
    }
    EXPECT_TRUE(support::eventually(none_left));

    NotifyQueue again;
    ASSERT_TRUE(again.open());
    EXPECT_TRUE(support::eventually(one));
    const ScopedLimits limits(100, 0);
    EXPECT_TRUE(again.push(make_message("A|")));
    EXPECT_TRUE(readable(again.get_socket(), support::patience));
}

// One producer and one reader that waits on the socket: nothing may be lost, doubled or reordered,
// and no wake-up may go missing, whichever way the batches are cut.
TEST(NotifyQueue, EveryMessageArrivesOnceAndInOrder) {
    constexpr int total = 20'000;
    for (const std::uint64_t message_limit : {1U, 7U, 100U}) {
        const ScopedLimits limits(message_limit, 1);
        NotifyQueue queue;
        ASSERT_TRUE(queue.open());

        std::thread producer([&] {
            for (int i = 0; i < total; ++i) queue.push(make_message(std::to_string(i)));
        });
        int expected = 0;
        bool in_order = true;
        ToolkitMessageDeque batch;
        while (in_order && expected < total && readable(queue.get_socket(), support::patience)) {
            queue.swap(batch);
            for (const auto& message : batch) {
                in_order = in_order && message->topic == std::to_string(expected);
                ++expected;
            }
        }
        producer.join();
        EXPECT_TRUE(in_order) << message_limit;
        EXPECT_EQ(expected, total) << message_limit;
    }
}

TEST(NotifyQueue, QueuesCanBeDestroyedWhileTheirTimersFire) {
    const ScopedLimits limits(1'000, 0);
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                NotifyQueue queue;
                ASSERT_TRUE(queue.open());
                for (int m = 0; m < i % 5; ++m) queue.push(make_message("A|"));
                if (i % 3 == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace Corvane::Ravimore
