#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/timermanager.h"

namespace Corvane::Ravimore {

/// The points on a record's way at which its age is taken.
enum class LatencyStage : std::int32_t {
    SUBSCRIBER = 0,
    WORKER = 1,
    CALLBACK_QUEUE = 2,
    DISPATCH = 3,
    CALLBACK_TIME = 4,
};

/// While enabled, logs once per interval the greatest age that a record had at each stage.
/// Any thread may call any member.
class LatencyTracker {
public:
    explicit LatencyTracker(const std::shared_ptr<TimerManager>& timers);
    ~LatencyTracker();
    LatencyTracker(const LatencyTracker&) = delete;
    LatencyTracker& operator=(const LatencyTracker&) = delete;

    /// Starts a new period, without a report of the one in progress. An interval of zero counts as
    /// one second, since reports would otherwise follow one another without pause.
    void enable(std::chrono::seconds report_interval);
    /// Ends tracking without a report. The maxima stay as they are until the next `enable`.
    void disable();

    /// Both times are nanoseconds since 1970. Takes no lock; while disabled it only tests a flag.
    void update(LatencyStage stage, std::uint64_t server_time, std::uint64_t receive_time) {
        if (m_enabled.load(std::memory_order_relaxed)) record(stage, server_time, receive_time);
    }

    static constexpr std::size_t stage_count = 5;

    /// The line that the end of the period will log, with the greatest ages so far.
    std::string report() const;

private:
    static constexpr std::size_t cache_line_size = 64;

    /// In milliseconds. Different threads feed different stages, hence a cache line for each.
    struct alignas(cache_line_size) Maxima {
        std::atomic<std::uint64_t> by_server_time{0};
        std::atomic<std::uint64_t> by_receive_time{0};
    };

    void record(LatencyStage stage, std::uint64_t server_time, std::uint64_t receive_time);
    void reset_and_arm();
    void on_report_timer(std::uint64_t period);

    std::array<Maxima, stage_count> m_maxima;
    std::atomic<bool> m_enabled{false};

    std::mutex m_mutex;
    std::shared_ptr<Timer> m_report_timer;
    std::chrono::seconds m_report_interval{1};
    /// Lets an expiry tell that the period it was to end has been cut short since.
    std::uint64_t m_period = 0;
};

}  // namespace Corvane::Ravimore
