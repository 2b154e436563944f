#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>

namespace brio {

enum LogSeverity : std::int32_t {
    BRIO_LOG_ALL,
    BRIO_LOG_DEBUG,
    BRIO_LOG_INFO,
    BRIO_LOG_WARN,
    BRIO_LOG_ERROR,
    BRIO_LOG_PANIC,
    BRIO_LOG_NONE,
};

enum DebugCategory : std::uint32_t {
    DEB_NONE = 0x0,
    DEB_INIT = 0x1,
    DEB_TRACE = 0x2,
    DEB_INPUT = 0x4,
    DEB_SOCKET_IN = 0x8,
    DEB_QUEUE_IN = 0x10,
    DEB_OUTPUT = 0x20,
    DEB_SOCKET_OUT = 0x40,
    DEB_QUEUE_OUT = 0x80,
    DEB_MAIN = 0x100,
    DEB_MSG_INQ = 0x200,
    DEB_MSG_RESP = 0x400,
    DEB_MSG_UPD = 0x800,
    DEB_MSG_IN = 0x1000,
    DEB_MSG_OUT = 0x2000,
    DEB_TIMER = 0x4000,
    DEB_TIMER_Q = 0x8000,
    DEB_DB_LOOKUP = 0x10000,
    DEB_DB_UPDATE = 0x20000,
    DEB_DB_DELETE = 0x40000,
    DEB_DB_INSERT = 0x80000,
    DEB_JOB1 = 0x100000,
    DEB_JOB2 = 0x200000,
    DEB_RESV0 = 0x400000,
    DEB_RESV1 = 0x800000,
    DEB_RESV2 = 0x1000000,
    DEB_RESV3 = 0x2000000,
    DEB_RESV4 = 0x4000000,
    DEB_RESV5 = 0x8000000,
    DEB_RESV6 = 0x10000000,
    DEB_RESV7 = 0x20000000,
    DEB_APP = 0x40000000,
    DEB_OPEN = 0x80000000,
    DEB_DB_ALL = 0xF0000,
    DEB_ALL = 0xFFFFFFFF,
};

struct LogRecord {
    /// Keeps the base name of `path`, and stamps the calling thread and the current time.
    LogRecord(std::string text, std::int32_t level, std::string_view path, std::int32_t line);

    std::string file;
    std::string text;
    std::uint64_t thread_id = 0;
    std::uint64_t seconds = 0;
    std::int32_t level = BRIO_LOG_ALL;  ///< Any value; level 0 is raw text.
    std::int32_t line = 0;
    std::int32_t microseconds = 0;
};

/// Where records go. It may be called on several threads at once, with a count of 0, and once more
/// after it was replaced, so a replaced sink must stay callable. The logging thread calls it with
/// no lock held; while no logging thread runs it is called on the thread that logs, which may hold
/// the logger's lock. It must not throw.
using LogSink = void (*)(const LogRecord* records, std::size_t count);

class AsyncLogQueue;

/// The process-wide log. Any thread may call any member, also while the process starts or exits.
class Logger {
public:
    Logger() = delete;

    /// The id for `handle_command` that asks for no reply.
    static constexpr std::int32_t no_subscription = -1;

    static bool admits(std::uint32_t level) {
        return m_severity.load(std::memory_order_relaxed) <= level;
    }
    static bool admits_debug(std::uint32_t category) {
        return (m_debug_mask.load(std::memory_order_relaxed) & category) != 0 &&
               admits(BRIO_LOG_DEBUG);
    }
    static bool admits_debug(std::uint32_t category, std::string_view subject) {
        return admits_debug(category) && filter_match(category, subject);
    }

    /// Queues the record while the logging thread runs, else hands it to the sink.
    static void write(LogRecord record) noexcept;

    /// Queues the record, or counts it as dropped when the queue is full. False, with the record
    /// untouched, when the logging thread does not run.
    static bool enqueue(LogRecord& record);

    /// Hands records to the sink on the calling thread, past the queue.
    static void write_to_sink(const LogRecord* records, std::size_t count) noexcept;

    /// The default sink: the log file, or standard error while none is open.
    static void file_sink(const LogRecord* records, std::size_t count);

    /// Opens a file, "stdout" or "stderr" as the log, starts the logging thread and joins the
    /// control bus. Without `append` an existing regular file is first moved to its name plus
    /// ".old" (one that cannot be moved is written on, not emptied), and where there is no such
    /// file an ".old" file left from before is deleted; a failed opening moves back what it moved.
    /// Returns 0 or the system's status; after a failure the log is standard error.
    static int open(const std::string& name, bool append);

    /// Writes what is queued, ends the logging thread, closes the file, leaves the bus and clears
    /// the categories. Called from a sink, it does not wait for the logging thread.
    static void close();

    /// Starts the file afresh when it has grown past its limit.
    static void roll();

    /// Returns the previous threshold. A level above `BRIO_LOG_NONE` changes nothing.
    static std::uint32_t set_severity(std::uint32_t level);

    static void set_debug(std::uint32_t categories);

    /// `filter` holds "|"-separated subject patterns.
    static void set_debug(std::uint32_t categories, std::string_view filter);

    /// True when the category is on and has a filter that matches the subject.
    static bool filter_match(std::uint32_t category, std::string_view subject);

    /// The bits that go by this name, given without "DEB_"; 0, logged, when there are none.
    static std::uint32_t find_category(std::string_view name);

    /// "cat:NAME ", followed by "flt:SUBJECT " when there is a subject.
    static std::string category_prefix(std::uint32_t category, std::string_view subject);

    /// Runs one "LOGGER." command and posts the reply to `sender`; a `BusHandler`.
    static void handle_command(std::int32_t id, const std::string& sender,
                               const std::string& subject, const std::string& argument,
                               void* user_data);

    /// Applies the "LOGGER_" variables. Runs when the library is loaded and at every `open`.
    static void read_environment();

    static std::atomic<std::uint32_t> m_severity;
    static std::atomic<std::uint32_t> m_debug_mask;
    static std::atomic<LogSink> m_sink;
    static std::atomic<AsyncLogQueue*> m_async;
};

/// Collects the text of one admitted log statement.
class LogStatement {
public:
    /// The text begins with the category's prefix, unless the category is `DEB_NONE`.
    LogStatement(std::uint32_t category, std::string_view subject);
    ~LogStatement();

    std::ostream& stream() { return m_stream; }
    void write(LogSeverity level, const char* path, std::int32_t line);

private:
    std::ostringstream m_stream;
};

/// Streams as rows of sixteen bytes, in hexadecimal and as text.
struct HexDump {
    const void* data = nullptr;
    std::size_t length = 0;
    std::size_t first_offset = 0;  ///< The label of the first row.
    std::size_t limit = std::numeric_limits<std::size_t>::max();
};

std::ostream& operator<<(std::ostream& stream, const HexDump& dump);

}  // namespace brio

// Log statements: BRIO_INFO("Read " << count << " fields"). The streamed text is evaluated only
// when the statement is admitted, and a statement never throws.

#define BRIO_INFO(...) BRIO_LOG_AT(BRIO_LOG_INFO, __LINE__, __VA_ARGS__)
#define BRIO_WARN(...) BRIO_LOG_AT(BRIO_LOG_WARN, __LINE__, __VA_ARGS__)
#define BRIO_ERROR(...) BRIO_LOG_AT(BRIO_LOG_ERROR, __LINE__, __VA_ARGS__)
#define BRIO_PANIC(...) BRIO_LOG_AT(BRIO_LOG_PANIC, __LINE__, __VA_ARGS__)
#define BRIO_DEBUG(category, ...) BRIO_DEBUG_AT(category, __LINE__, __VA_ARGS__)

/// Names its own line: BRIO_LOG_AT(BRIO_LOG_ERROR, 12, "text").
#define BRIO_LOG_AT(level, line, ...) \
    BRIO_STATEMENT(::brio::Logger::admits(::brio::level), level, DEB_NONE, "", line, __VA_ARGS__)

/// Names its own line: BRIO_DEBUG_AT(DEB_TRACE, 12, "text").
#define BRIO_DEBUG_AT(category, line, ...)                                                       \
    BRIO_STATEMENT(::brio::Logger::admits_debug(::brio::category), BRIO_LOG_DEBUG, category, "", \
                   line, __VA_ARGS__)

/// Admitted only when the category has a filter that matches the subject.
#define BRIO_DEBUG_FILTERED(category, subject, ...)                                         \
    BRIO_STATEMENT(::brio::Logger::admits_debug(::brio::category, subject), BRIO_LOG_DEBUG, \
                   category, subject, __LINE__, __VA_ARGS__)

#define BRIO_STATEMENT(admitted, level, category, subject, line, ...)           \
    do {                                                                        \
        try {                                                                   \
            if (admitted) {                                                     \
                ::brio::LogStatement brio_statement(::brio::category, subject); \
                brio_statement.stream() << __VA_ARGS__;                         \
                brio_statement.write(::brio::level, __FILE__, line);            \
            }                                                                   \
        } catch (...) {                                                         \
        }                                                                       \
    } while (false)
