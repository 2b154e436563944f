#include "delivery/latencytracker.h"

#include <iomanip>
#include <locale>
#include <sstream>
#include <string_view>

#include "brio/brio_logger.h"
#include "core/clock.h"

namespace Corvane::Ravimore {
namespace {

constexpr std::array<std::string_view, LatencyTracker::stage_count> LatencyStageNames = {
    "Subscriber", "Worker", "Callback Queue", "Dispatch", "Callback Time"};

constexpr std::uint64_t ns_per_ms = 1'000'000;
constexpr int server_age_width = 4;
constexpr int receive_age_width = 3;

/// The server's clock may be ahead of ours.
std::uint64_t age_ms(std::uint64_t time, std::uint64_t now) {
    return now > time ? (now - time) / ns_per_ms : 0;
}

void raise_to(std::atomic<std::uint64_t>& maximum, std::uint64_t value) {
    std::uint64_t seen = maximum.load(std::memory_order_relaxed);
    while (value > seen && !maximum.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

LatencyTracker::LatencyTracker(const std::shared_ptr<TimerManager>& timers)
    : m_report_timer(timers->create_timer()) {}

LatencyTracker::~LatencyTracker() {
    m_report_timer->cancel_and_wait();
}

void LatencyTracker::enable(std::chrono::seconds report_interval) {
    using namespace std::chrono_literals;

    const std::lock_guard lock(m_mutex);
    m_report_interval = report_interval > 0s ? report_interval : 1s;
    reset_and_arm();
    m_enabled = true;
}

void LatencyTracker::disable() {
    const std::lock_guard lock(m_mutex);
    m_enabled = false;
    ++m_period;
    m_report_timer->cancel();
}

void LatencyTracker::record(LatencyStage stage, std::uint64_t server_time,
                            std::uint64_t receive_time) {
    const std::uint64_t now = now_ns();
    Maxima& maxima = m_maxima[static_cast<std::size_t>(stage)];
    raise_to(maxima.by_server_time, age_ms(server_time, now));
    raise_to(maxima.by_receive_time, age_ms(receive_time, now));
}

void LatencyTracker::reset_and_arm() {
    for (Maxima& maxima : m_maxima) {
        maxima.by_server_time = 0;
        maxima.by_receive_time = 0;
    }
    m_report_timer->start(m_report_interval,
                          [this, period = ++m_period] { on_report_timer(period); });
}

void LatencyTracker::on_report_timer(std::uint64_t period) {
    std::unique_lock lock(m_mutex);
    if (period != m_period) return;

    const std::string text = report();
    reset_and_arm();
    // The log may end in a host's callback, which is free to switch tracking off.
    lock.unlock();
    BRIO_INFO(text);
}

std::string LatencyTracker::report() const {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << "Latencies (ms):";
    for (std::size_t stage = 0; stage < stage_count; ++stage) {
        const Maxima& maxima = m_maxima[stage];
        text << ' ' << LatencyStageNames[stage] << " [" << std::setw(server_age_width)
             << maxima.by_server_time.load();
        if (static_cast<LatencyStage>(stage) != LatencyStage::CALLBACK_TIME) {
            text << " (" << std::setw(receive_age_width) << maxima.by_receive_time.load() << ')';
        }
        text << ']';
    }
    return text.str();
}

}  // namespace Corvane::Ravimore
