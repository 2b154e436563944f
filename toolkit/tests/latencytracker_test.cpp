#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/timermanager.h"
#include "delivery/latencytracker.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace Corvane::Ravimore {
namespace {

using namespace std::chrono_literals;

constexpr const char* idle_report =
    "Latencies (ms): Subscriber [   0 (  0)] Worker [   0 (  0)] Callback Queue [   0 (  0)] "
    "Dispatch [   0 (  0)] Callback Time [   0]";

constexpr std::uint64_t ns_per_ms = 1'000'000;

/// A timestamp that many milliseconds ago.
std::uint64_t ago(std::uint64_t milliseconds) {
    return now_ns() - milliseconds * ns_per_ms;
}

/// The two maxima of a stage, as the report shows them.
std::pair<std::uint64_t, std::uint64_t> maxima(const std::string& report,
                                               const std::string& stage) {
    std::smatch found;
    const std::regex pattern(stage + R"( \[ *(\d+)(?: \( *(\d+)\))?\])");
    if (!std::regex_search(report, found, pattern)) return {~0ULL, ~0ULL};
    return {std::stoull(found[1]), found[2].matched ? std::stoull(found[2]) : 0};
}

class LatencyTrackerTest : public ::testing::Test {
protected:
    std::shared_ptr<TimerManager> m_timers = std::make_shared<TimerManager>();
    LatencyTracker m_tracker{m_timers};
};

TEST_F(LatencyTrackerTest, CountsNothingWhileDisabled) {
    m_tracker.update(LatencyStage::WORKER, ago(5'000), ago(5'000));
    EXPECT_EQ(m_tracker.report(), idle_report);
}

TEST_F(LatencyTrackerTest, KeepsTheGreatestAgeOfEachStage) {
    m_tracker.enable(1h);
    const std::uint64_t future = now_ns() + 60'000 * ns_per_ms;
    m_tracker.update(LatencyStage::WORKER, ago(12'345), future);
    m_tracker.update(LatencyStage::WORKER, ago(100), ago(40));
    m_tracker.update(LatencyStage::CALLBACK_TIME, ago(7), ago(7));

    std::vector<std::thread> raisers;
    for (const std::uint64_t age : {5'000U, 9'000U}) {
        raisers.emplace_back([&, age] {
            for (int i = 0; i < 1'000; ++i) m_tracker.update(LatencyStage::DISPATCH, ago(age), 0);
        });
    }
    for (auto& raiser : raisers) raiser.join();

    const std::string report = m_tracker.report();
    const auto [worker_server, worker_receive] = maxima(report, "Worker");
    EXPECT_GE(worker_server, 12'345U);
    EXPECT_LT(worker_server, 13'345U);
    EXPECT_GE(worker_receive, 40U);
    EXPECT_LT(worker_receive, 1'040U);
    const auto [dispatch_server, dispatch_receive] = maxima(report, "Dispatch");
    EXPECT_GE(dispatch_server, 9'000U);
    EXPECT_LT(dispatch_server, 10'000U);
    EXPECT_GT(dispatch_receive, 1'000'000U);  // a receive time of 0 is more than 50 years ago
    EXPECT_GE(maxima(report, "Callback Time").first, 7U);
    EXPECT_THAT(report, ::testing::HasSubstr("Subscriber [   0 (  0)]"));
    // Of the batch time only one figure is shown.
    EXPECT_THAT(report, ::testing::ContainsRegex("Callback Time \\[ *[0-9]+\\]$"));
}

TEST_F(LatencyTrackerTest, ReportsOncePerIntervalAndStartsAfresh) {
    const support::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    m_tracker.enable(0s);  // counts as one second
    m_tracker.update(LatencyStage::SUBSCRIBER, ago(250), ago(250));

    ASSERT_TRUE(log.wait_for("Latencies (ms):"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    const auto records = log.records();
    const auto report = std::find_if(records.begin(), records.end(), [](const auto& record) {
        return record.text.starts_with("Latencies (ms):");
    });
    ASSERT_NE(report, records.end());
    EXPECT_EQ(report->level, brio::BRIO_LOG_INFO);
    EXPECT_GE(maxima(report->text, "Subscriber").first, 250U);

    // The next period counts only what came after the report.
    ASSERT_TRUE(support::eventually([&] { return m_tracker.report() == idle_report; }));
}

TEST_F(LatencyTrackerTest, EnablingAgainStartsANewPeriodWithTheNewInterval) {
    const support::LogCapture log;
    m_tracker.enable(1s);
    const auto restart = std::chrono::steady_clock::now();
    m_tracker.enable(2s);
    ASSERT_TRUE(log.wait_for("Latencies (ms):"));
    EXPECT_GE(std::chrono::steady_clock::now() - restart, 2s);
}

TEST_F(LatencyTrackerTest, DisablingKeepsTheMaximaUntilTheNextEnable) {
    m_tracker.enable(1h);
    m_tracker.update(LatencyStage::WORKER, ago(3'000), ago(3'000));
    m_tracker.disable();
    m_tracker.update(LatencyStage::WORKER, ago(8'000), ago(8'000));
    EXPECT_LT(maxima(m_tracker.report(), "Worker").first, 8'000U);
    EXPECT_GE(maxima(m_tracker.report(), "Worker").first, 3'000U);

    m_tracker.enable(1h);
    EXPECT_EQ(m_tracker.report(), idle_report);
}

TEST(LatencyTracker, CanBeDestroyedWithItsReportArmed) {
    auto timers = std::make_shared<TimerManager>();
    for (int i = 0; i < 100; ++i) {
        auto tracker = std::make_shared<LatencyTracker>(timers);
        tracker->enable(1s);
        std::thread feeder([tracker] { tracker->update(LatencyStage::WORKER, ago(1), ago(1)); });
        feeder.join();
        if (i % 10 == 0) tracker->disable();
    }
    // One that outlives its timer thread.
    auto tracker = std::make_shared<LatencyTracker>(timers);
    tracker->enable(1s);
    timers.reset();
    tracker->enable(1s);
    tracker->disable();
}

}  // namespace
}  // namespace Corvane::Ravimore
