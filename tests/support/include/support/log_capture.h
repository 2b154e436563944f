#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brio/brio_logger.h"

namespace support {

/// Collects what any thread logs while this object lives, in place of the logger's sink. When
/// destroyed it restores the sink and switches off the categories that it switched on; what the
/// test changed meanwhile (the threshold, other categories) stays as the test left it.
class LogCapture {
public:
    /// Switches the given debug categories on as well: `LogCapture log(brio::DEB_ALL)`.
    explicit LogCapture(brio::DebugCategory categories = brio::DEB_NONE);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<brio::LogRecord> records() const;

    /// The text of every record so far, each followed by a newline.
    std::string text() const;

    bool contains(std::string_view text) const;
    bool contains(brio::LogSeverity level, std::string_view text) const;

    /// False when the text has not been logged within `patience`.
    [[nodiscard]] bool wait_for(std::string_view text) const;

    void clear();

private:
    static void collect(const brio::LogRecord* records, std::size_t count);

    std::vector<brio::LogRecord> m_records;
    LogCapture* m_previous_capture = nullptr;
    brio::LogSink m_previous_sink = nullptr;
    std::uint32_t m_added_categories = 0;
};

}  // namespace support
