#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brio/brio_logger.h"
#include "brio/brio_system.h"
#include "logger/categories.h"

namespace brio {

/// The records on their way to the logging thread. There is one for the whole process, and it is
/// never destroyed, so a statement that found it just before the log was closed still finds it
/// whole; once the thread has stopped it refuses the record, which the statement then writes
/// itself.
class AsyncLogQueue {
public:
    static constexpr std::size_t limit = 1024;

    /// Takes the record unless the logging thread has stopped; a full queue counts it as dropped.
    bool push(LogRecord& record) noexcept;

    sys_monitor monitor;  // guards the members below; its condition wakes the logging thread
    bool running = false;
    bool alive = false;  // the thread has not yet decided to end; its end is signalled
    bool waiting = false;
    std::uint32_t owner = 0;  // the system id of the logging thread
    std::uint64_t dropped = 0;
    std::vector<LogRecord> records;
    sys_thread thread{};
};

AsyncLogQueue& async_queue();

/// The body of the logging thread, which writes whole batches to the sink.
int logging_thread(void* queue);

namespace timestamp {
inline constexpr std::uint32_t seconds = 1;
inline constexpr std::uint32_t milliseconds = 2;
inline constexpr std::uint32_t microseconds = 4;
inline constexpr std::uint32_t utc = 8;
inline constexpr std::uint32_t any = seconds | milliseconds | microseconds;
}  // namespace timestamp

/// The logger's state beyond its four public words. All of it is guarded by `mutex`.
struct LoggerState {
    sys_mutex mutex{sys_mutex::recursive};

    bool asynchronous = true;
    std::uint32_t timestamps = timestamp::milliseconds;
    bool line_numbers = true;
    bool thread_ids = false;

    int file = standard_error;  // a descriptor; the standard streams are never closed
    std::string name;           // empty while a standard stream is the log
    std::string old_name;
    bool append = false;
    // The folder of the file that the host itself opened as its log: a log named from outside
    // the process stays there. -1 while the host's log is a standard stream.
    int folder = -1;
    // The log was named from outside, so its names are looked up in `folder` and never through
    // a symbolic link.
    bool outside_name = false;
    std::uint32_t limit = 40'000'000;
    bool rolling_disabled = false;

    std::array<std::optional<std::string>, category_bit_count> filters;
    std::int32_t subscription = Logger::no_subscription;

    std::string batch;  // the text of one batch, kept to reuse its buffer

    static constexpr int standard_output = 1;
    static constexpr int standard_error = 2;
    bool is_standard_stream() const { return file == standard_output || file == standard_error; }
};

LoggerState& logger_state();

/// The time as the log writes it: "%02d/%02d %02d:%02d:%02d" with ".%06d" or ".%03d" by the
/// options.
std::string time_text(std::uint32_t options, std::uint64_t seconds, std::int32_t microseconds);

}  // namespace brio
