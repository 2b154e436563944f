/*
 * Turns log records into lines of text and brings them to a sink, on the thread that logs or
 * through a queue that a logging thread empties. Logger::write offers a record to the queue and
 * calls write_to_sink itself when no running queue takes it; the logging thread passes its batches
 * to the same function. The initial sink, file_sink, rolls the log when due, then lays out and
 * writes the records under the state's lock. The queue's fields are shared under its monitor,
 * which is released before the sink runs.
 */
#include "brio/brio_logger.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <limits>
#include <ostream>
#include <utility>

#include "brio/brio_file.h"
#include "brio/brio_immortal.h"
#include "brio/brio_system.h"
#include "logger/logger_state.h"

namespace brio {

// Constant initialisation sets these before any dynamic initialiser runs, so what environment_read
// stores while the library loads is not overwritten afterwards.
constinit std::atomic<std::uint32_t> Logger::m_severity{BRIO_LOG_ALL};
constinit std::atomic<std::uint32_t> Logger::m_debug_mask{0};
constinit std::atomic<LogSink> Logger::m_sink{Logger::file_sink};
constinit std::atomic<AsyncLogQueue*> Logger::m_async{nullptr};

// Built on first use, so it is ready even for a call made while other statics are still being
// initialised, as environment_read can make.
LoggerState& logger_state() {
    static const Immortal<LoggerState> state;
    return *state;
}

AsyncLogQueue& async_queue() {
    static const Immortal<AsyncLogQueue> queue;
    return *queue;
}

namespace {

// The variables are applied once while the library loads; every open applies them again.
const bool environment_read = (Logger::read_environment(), true);

// Cuts leading dots, then everything up to the last separator: "../src/a.cpp" becomes "/src/a.cpp"
// and then "a.cpp". A path without a separator keeps all but its leading dots.
std::string_view base_name(std::string_view path) {
    while (!path.empty() && path.front() == '.') path.remove_prefix(1);
    const auto last = path.find_last_of("/:\\");
    return last == std::string_view::npos ? path : path.substr(last + 1);
}

const char* level_label(std::int32_t level) {
    static constexpr const char* labels[] = {"DEBUG", "INFO ", "WARN ", "ERROR", "PANIC"};
    // The index relies on BRIO_LOG_DEBUG being 1 and the levels up to BRIO_LOG_PANIC being
    // consecutive.
    return level >= BRIO_LOG_DEBUG && level <= BRIO_LOG_PANIC ? labels[level - 1] : "?????";
}

/// How a record is laid out on its line.
struct LineForm {
    std::uint32_t timestamps = timestamp::milliseconds;
    bool line_numbers = true;
    bool thread_ids = false;
};

LineForm line_form(const LoggerState& state) {
    return {state.timestamps, state.line_numbers, state.thread_ids};
}

void append_line(std::string& out, const LogRecord& record, const LineForm& form) {
    // Such a record goes out bare, with no label, time or added line end, so its text must bring
    // its own.
    if (record.level == BRIO_LOG_ALL) {
        out += record.text;
        return;
    }
    out += level_label(record.level);
    // Levels above INFO carry a time even when timestamps are turned off; an INFO record then gets
    // just a blank after its label.
    const bool stamped = static_cast<std::uint32_t>(record.level) > BRIO_LOG_INFO ||
                         (form.timestamps & timestamp::any) != 0;
    // The label is five characters wide, so the bracket follows it directly.
    if (stamped) {
        out += '[';
        out += time_text(form.timestamps, record.seconds, record.microseconds);
        out += "] ";
    } else {
        out += ' ';
    }
    char buffer[64];
    if (form.line_numbers) {
        out += record.file;
        std::snprintf(buffer, sizeof buffer, ":%i ", static_cast<int>(record.line));
        out += buffer;
    }
    if (form.thread_ids) {
        std::snprintf(buffer, sizeof buffer, "t:0x%llx ",
                      static_cast<unsigned long long>(record.thread_id));
        out += buffer;
    }
    out += record.text;
    out += '\n';
}

// Set while this thread runs the sink.
BRIO_THREAD_LOCAL bool inside_sink = false;

// In the default form and apart from the logger's state: the thread may hold a lock of the
// sink's, such as the host's callback's, which a thread that holds the state's lock waits for.
void write_to_standard_error(const LogRecord* records, std::size_t count) noexcept {
    // The function is noexcept, so an exception leaving it, such as a failed allocation, would end
    // the process; the records are given up instead.
    try {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) append_line(out, records[i], LineForm{});
        write_all(LoggerState::standard_error, out);
    } catch (...) {
    }
}

// Written straight to the sink, past the queue, by the logging thread itself.
void write_thread_notice(const char* text) {
    if (!Logger::admits(BRIO_LOG_INFO)) return;
    try {
        const LogRecord record(text, BRIO_LOG_INFO, __FILE__, __LINE__);
        Logger::write_to_sink(&record, 1);
    } catch (...) {
    }
}

}  // namespace

// Thread and time are taken here, on the thread that logs, so a record that waits in the queue
// still shows who logged it and when.
LogRecord::LogRecord(std::string text, std::int32_t level, std::string_view path, std::int32_t line)
    : file(base_name(path)),
      text(std::move(text)),
      thread_id(sys_thread_id()),
      level(level),
      line(line) {
    sys_time_now(seconds, microseconds);
}

std::string time_text(std::uint32_t options, std::uint64_t seconds, std::int32_t microseconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (options & timestamp::utc) {
        gmtime_r(&time, &parts);
    } else {
        localtime_r(&time, &parts);
    }
    char text[64];
    const int length =
        std::snprintf(text, sizeof text, "%02d/%02d %02d:%02d:%02d", parts.tm_mon + 1,
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    std::string result(text, static_cast<std::size_t>(length));
    // Microseconds win when both fractions are asked for. A value of 1234 gives ".001234" here and
    // ".001" as milliseconds, which are cut off, not rounded.
    if (options & timestamp::microseconds) {
        std::snprintf(text, sizeof text, ".%06d", static_cast<int>(microseconds));
        result += text;
    } else if (options & timestamp::milliseconds) {
        std::snprintf(text, sizeof text, ".%03d", static_cast<int>(microseconds / 1000));
        result += text;
    }
    return result;
}

std::string Logger::category_prefix(std::uint32_t category, std::string_view subject) {
    std::string prefix = "cat:";
    prefix += category_name(category);
    prefix += ' ';
    if (!subject.empty()) {
        prefix += "flt:";
        prefix += subject;
        prefix += ' ';
    }
    return prefix;
}

void Logger::write(LogRecord record) noexcept {
    // A refused record must come back unmoved, since it is written here; push returns false before
    // it touches the record.
    if (!enqueue(record)) write_to_sink(&record, 1);
}

bool Logger::enqueue(LogRecord& record) {
    // Pairs with the release store in start_logging_thread, so a thread that sees the pointer also
    // sees the queue as it was set up.
    AsyncLogQueue* const queue = m_async.load(std::memory_order_acquire);
    return queue != nullptr && queue->push(record);
}

void Logger::write_to_sink(const LogRecord* records, std::size_t count) noexcept {
    // What a sink logs itself, or what it calls, would enter the sink again on the same stack and
    // again from there; it goes to standard error instead.
    if (inside_sink) return write_to_standard_error(records, count);
    inside_sink = true;
    // Swallowing what the sink throws also makes sure that inside_sink is cleared; left set, it
    // would send all this thread's later records to standard error.
    try {
        m_sink.load(std::memory_order_acquire)(records, count);
    } catch (...) {
    }
    inside_sink = false;
}

void Logger::file_sink(const LogRecord* records, std::size_t count) {
    auto& state = logger_state();
    const sys_mutex_guard guard(state.mutex);
    // Takes the state's lock again, so that mutex must be recursive. The size is checked once per
    // batch, so the file can pass its limit by a whole batch.
    roll();
    const LineForm form = line_form(state);
    auto& out = state.batch;
    // An exception in an earlier call may have left text in this shared buffer.
    out.clear();
    for (std::size_t i = 0; i < count; ++i) {
        append_line(out, records[i], form);
        // A long batch goes out in pieces rather than keeping a large buffer for good.
        if (out.size() >= 64 * 1024) {
            write_all(state.file, out);
            out.clear();
        }
    }
    write_all(state.file, out);
    out.clear();
    if (out.capacity() > 64 * 1024) out.shrink_to_fit();
}

// False means only that the queue is not running. A record dropped because the queue is full still
// returns true, so the logging thread neither waits for room nor writes it itself.
bool AsyncLogQueue::push(LogRecord& record) noexcept {
    const sys_monitor_guard guard(monitor);
    if (!running) return false;
    if (records.size() >= limit) {
        if (dropped != std::numeric_limits<std::uint64_t>::max()) ++dropped;
    } else {
        try {
            records.push_back(std::move(record));
        } catch (...) {
            if (dropped != std::numeric_limits<std::uint64_t>::max()) ++dropped;
        }
    }
    if (waiting) sys_cond_signal(monitor.condition);
    return true;
}

int logging_thread(void* argument) {
    auto& queue = *static_cast<AsyncLogQueue*>(argument);
    sys_set_thread_name("brio logger");
    {
        const sys_monitor_guard guard(queue.monitor);
        // Lets stop_logging_thread see that it was called from this very thread, which cannot join
        // itself.
        queue.owner = sys_thread_id();
    }
    write_thread_notice("Starting logging thread.\n");
    std::vector<LogRecord> batch;
    batch.reserve(AsyncLogQueue::limit + 1);
    bool running = true;
    while (running) {
        std::uint64_t dropped = 0;
        {
            sys_monitor_guard guard(queue.monitor);
            // One wait without a loop is enough: a wake that brings no records makes an empty pass
            // and comes back here.
            if (queue.running && queue.records.empty()) {
                queue.waiting = true;
                sys_cond_wait(queue.monitor.condition, queue.monitor.mutex);
                queue.waiting = false;
            }
            dropped = std::exchange(queue.dropped, 0);
            // Only storage changes hands under the monitor, so threads that log never wait here
            // for the sink.
            batch.swap(queue.records);
            // Read in the same hold as the swap. Since push refuses records once running is false,
            // a pass that sees false has taken the last of them.
            running = queue.running;
        }
        // The count was reset above, so if errors are not admitted now it is not reported later.
        // Three records pushed at a full queue end the batch with "count=3".
        if (dropped != 0 && Logger::admits(BRIO_LOG_ERROR)) {
            try {
                batch.emplace_back(
                    "Log messages have been dropped. count=" + std::to_string(dropped) + "\n",
                    BRIO_LOG_ERROR, __FILE__, __LINE__);
            } catch (...) {
            }
        }
        // The count may be zero, after an empty wake or a stop with nothing queued, so a sink must
        // accept that.
        Logger::write_to_sink(batch.data(), batch.size());
        batch.clear();
        if (!running) {
            // A sink that closed the log and opened it again wants this thread to go on.
            const sys_monitor_guard guard(queue.monitor);
            running = queue.running;
            // The second look at running and the clearing of alive share one hold of the monitor.
            // A start that comes earlier keeps this thread going; one that comes later finds alive
            // false and creates a new thread.
            if (!running) {
                queue.alive = false;
                queue.owner = 0;
                sys_cond_broadcast(queue.monitor.condition);
            }
        }
    }
    write_thread_notice("Exiting logging thread.\n");
    return 0;
}

std::ostream& operator<<(std::ostream& stream, const HexDump& dump) {
    // Base and fill stay set on a stream, so without restoring them the caller's next numbers
    // would come out in hexadecimal.
    const auto flags = stream.flags();
    const auto fill = stream.fill();
    const auto width = stream.width();
    stream << std::hex << std::setfill('0') << std::nouppercase;

    constexpr std::size_t row_length = 16;
    const auto* bytes = static_cast<const unsigned char*>(dump.data);
    // Null data counts as empty whatever its length, and the limit caps how many bytes are shown.
    const std::size_t length = bytes == nullptr ? 0 : std::min(dump.length, dump.limit);
    std::size_t offset = dump.first_offset;
    if (offset == 0) stream << '\n';

    // The extra last element stays zero and ends the text of each row.
    char text[row_length + 1] = {};
    std::size_t in_row = 0;
    for (std::size_t i = 0; i < length; ++i, ++offset) {
        if (in_row == 0) stream << std::setw(4) << offset << "    ";
        const unsigned char byte = bytes[i];
        stream << std::setw(2) << static_cast<unsigned>(byte) << ' ';
        text[in_row] = std::isprint(byte) ? static_cast<char>(byte) : '.';
        if (++in_row == 8) stream << ' ';
        if (in_row == row_length) {
            stream << "  |" << text << "|\n";
            in_row = 0;
        }
    }
    if (in_row != 0) {
        if (in_row <= 8) stream << ' ';
        for (std::size_t i = in_row; i < row_length; ++i) {
            stream << "   ";
            // The text still holds the row before: with 20 bytes, the second row fills places 0 to
            // 3, and the rest would repeat characters of the first.
            text[i] = ' ';
        }
        stream << "  |" << text << "|\n";
    }

    stream.flags(flags);
    stream.fill(fill);
    stream.width(width);
    return stream.flush();
}

LogStatement::LogStatement(std::uint32_t category, std::string_view subject) {
    if (category != DEB_NONE) m_stream << Logger::category_prefix(category, subject);
}

LogStatement::~LogStatement() = default;

void LogStatement::write(LogSeverity level, const char* path, std::int32_t line) {
    // The text is moved out of the stream, so a statement is meant to be written once.
    Logger::write(LogRecord(std::move(m_stream).str(), level, path, line));
}

}  // namespace brio
