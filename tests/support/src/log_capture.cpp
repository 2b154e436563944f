#include "support/log_capture.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "support/wait.h"

namespace support {

using brio::Logger;

namespace {

// A replaced sink may still be called, so it finds its capture under a lock that outlives them all.
constinit std::mutex capture_mutex;
constinit LogCapture* current_capture = nullptr;

}  // namespace

LogCapture::LogCapture(brio::DebugCategory categories) {
    const std::lock_guard lock(capture_mutex);
    m_previous_capture = std::exchange(current_capture, this);
    m_previous_sink = Logger::m_sink.exchange(collect);
    m_added_categories = categories & ~Logger::m_debug_mask.fetch_or(categories);
}

LogCapture::~LogCapture() {
    const std::lock_guard lock(capture_mutex);
    Logger::m_debug_mask &= ~m_added_categories;
    Logger::m_sink = m_previous_sink;
    current_capture = m_previous_capture;
}

std::vector<brio::LogRecord> LogCapture::records() const {
    const std::lock_guard lock(capture_mutex);
    return m_records;
}

std::string LogCapture::text() const {
    const std::lock_guard lock(capture_mutex);
    std::string text;
    for (const auto& record : m_records) text.append(record.text).push_back('\n');
    return text;
}

bool LogCapture::contains(std::string_view text) const {
    return this->text().find(text) != std::string::npos;
}

bool LogCapture::contains(brio::LogSeverity level, std::string_view text) const {
    const std::lock_guard lock(capture_mutex);
    return std::any_of(m_records.begin(), m_records.end(), [&](const brio::LogRecord& record) {
        return record.level == level && record.text.find(text) != std::string::npos;
    });
}

bool LogCapture::wait_for(std::string_view text) const {
    return eventually([&] { return contains(text); });
}

void LogCapture::clear() {
    const std::lock_guard lock(capture_mutex);
    m_records.clear();
}

void LogCapture::collect(const brio::LogRecord* records, std::size_t count) {
    const std::lock_guard lock(capture_mutex);
    if (!current_capture) return;
    auto& collected = current_capture->m_records;
    collected.insert(collected.end(), records, records + count);
}

}  // namespace support
