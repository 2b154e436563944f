#pragma once

#include <cstdint>

#include "brio/brio_logger.h"
#include "logger/logger_state.h"

namespace brio::test {

/// Puts back, when destroyed, the process-wide settings of the logger as they were when it was
/// made, so that a test that changes them leaves none of its changes to the tests after it. The
/// log itself is closed first, since closing clears the categories.
class LoggerStateKeeper {
public:
    LoggerStateKeeper() {
        const auto& state = logger_state();
        m_asynchronous = state.asynchronous;
        m_timestamps = state.timestamps;
        m_line_numbers = state.line_numbers;
        m_thread_ids = state.thread_ids;
        m_limit = state.limit;
        m_rolling_disabled = state.rolling_disabled;
    }

    ~LoggerStateKeeper() {
        Logger::close();
        Logger::set_severity(m_severity);
        Logger::m_debug_mask.store(m_debug_mask);
        Logger::m_sink.store(m_sink);
        auto& state = logger_state();
        const sys_mutex_guard guard(state.mutex);
        state.asynchronous = m_asynchronous;
        state.timestamps = m_timestamps;
        state.line_numbers = m_line_numbers;
        state.thread_ids = m_thread_ids;
        state.limit = m_limit;
        state.rolling_disabled = m_rolling_disabled;
    }

    LoggerStateKeeper(const LoggerStateKeeper&) = delete;
    LoggerStateKeeper& operator=(const LoggerStateKeeper&) = delete;

private:
    std::uint32_t m_severity = Logger::m_severity.load();
    std::uint32_t m_debug_mask = Logger::m_debug_mask.load();
    LogSink m_sink = Logger::m_sink.load();
    bool m_asynchronous = true;
    std::uint32_t m_timestamps = 0;
    bool m_line_numbers = true;
    bool m_thread_ids = false;
    std::uint32_t m_limit = 0;
    bool m_rolling_disabled = false;
};

}  // namespace brio::test
