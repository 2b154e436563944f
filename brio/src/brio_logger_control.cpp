#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brio/brio_file.h"
#include "brio/brio_logger.h"
#include "brio/brio_postoffice.h"
#include "brio/utils/string.h"
#include "logger/logger_state.h"

namespace brio {

namespace {

constexpr std::int32_t no_reply = Logger::no_subscription;
constexpr std::uint32_t bytes_per_megabyte = 1'000'000;
constexpr std::uint32_t smallest_limit = 10'000;

constexpr std::string_view severity_names[] = {"ALL",   "DEBUG", "INFO", "WARN",
                                               "ERROR", "PANIC", "NONE"};

// The words that "LOGGER_" variables may follow to run as commands, in the order they run.
constexpr std::string_view environment_commands[] = {"DEBUG",  "LIMIT",     "SEVERITY",
                                                     "TSTAMP", "THREAD_ID", "LINE_NUM"};

std::string help_text() {
    static constexpr std::string_view lines[][2] = {
        {"LOGGER.DEBUG", "[category] [filter]"},
        {"LOGGER.DEBUG_ALL", "Turn on all the categories"},
        {"LOGGER.PRINT", "Prints the current debugs"},
        {"LOGGER.CLEAR", "Clear all the debugs"},
        {"LOGGER.SEVERITY", "[ALL|DEBUG|INFO|WARN|ERROR|PANIC|NONE]"},
        {"LOGGER.LIMIT", "{specify log limit in MB}"},
        {"LOGGER.OPEN", "[filename] re-opens the Logger"},
        {"LOGGER.TSTAMP", "{none|sec|msec|usec|gmt to turn on timestamps}"},
        {"LOGGER.THREAD_ID", "{true|false to log thread id}"},
        {"LOGGER.LINE_NUM", "{true|false to log file/line information}"},
    };
    std::string help;
    for (const auto& [subject, description] : lines) {
        if (!help.empty()) help += '\n';
        help += subject;
        help.append(21 - subject.size(), ' ');
        help += description;
    }
    return help;
}

bool has_logger_variables() {
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        if (std::string_view(*variable).starts_with("LOGGER_")) return true;
    }
    return false;
}

bool parse_boolean(std::string_view text) {
    std::string word(text);
    to_lower(word);
    if (word == "false" || word == "no") return false;
    if (word == "true" || word == "yes") return true;
    return std::strtol(word.c_str(), nullptr, 10) != 0;
}

void drop_leading_blanks(std::string_view& text) {
    const auto first = text.find_first_not_of(' ');
    text.remove_prefix(first == std::string_view::npos ? text.size() : first);
}

std::string_view first_word(std::string_view& text) {
    const auto end = std::min(text.find(' '), text.size());
    const auto word = text.substr(0, end);
    text.remove_prefix(end);
    drop_leading_blanks(text);
    return word;
}

/// Who named the log: the host may name any path, a command from outside only a file in the
/// folder of the host's log.
enum class Origin { host, outside };

/// What became of the log that a fresh start found.
enum class Previous { absent, none, moved, kept };

/// A log file by its names. One named from outside is looked up in the folder of the host's log
/// and never through a symbolic link.
struct LogPath {
    const std::string& name;
    const std::string& old_name;
    bool outside;
    int folder;

    int base() const { return outside ? folder : AT_FDCWD; }
    int link_flags() const { return outside ? AT_SYMLINK_NOFOLLOW : 0; }
};

LogPath path_of(const LoggerState& state) {
    return {state.name, state.old_name, state.outside_name, state.folder};
}

/// Only a regular file is moved aside: a device or a folder named as the log stays where it is.
/// One that cannot be moved is kept.
Previous move_aside(const LogPath& path) {
    struct stat status {};
    if (::fstatat(path.base(), path.name.c_str(), &status, path.link_flags()) != 0)
        return errno == ENOENT ? Previous::absent : Previous::none;
    if (!S_ISREG(status.st_mode)) return Previous::none;
    return ::renameat(path.base(), path.name.c_str(), path.base(), path.old_name.c_str()) == 0
               ? Previous::moved
               : Previous::kept;
}

/// Opens the log by its name. A pipe that nobody reads is refused rather than waited for, since
/// the wait would hold the logger's lock, and with it every thread that logs, for as long as no
/// reader comes.
int open_file(const LogPath& path, bool append) {
    const int file = ::openat(path.base(), path.name.c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK |
                                  (append ? O_APPEND : O_TRUNC) | (path.outside ? O_NOFOLLOW : 0),
                              0666);
    if (file < 0) return file;
    const int flags = ::fcntl(file, F_GETFL);
    if (flags < 0 || ::fcntl(file, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(file);
        errno = error;
        return -1;
    }
    return file;
}

void close_file(LoggerState& state) {
    if (!state.is_standard_stream()) ::close(state.file);
    state.file = LoggerState::standard_error;
}

void forget_names(LoggerState& state) {
    state.name.clear();
    state.old_name.clear();
    state.outside_name = false;
}

void forget_folder(LoggerState& state) {
    if (state.folder >= 0) ::close(state.folder);
    state.folder = -1;
}

/// Keeps the folder of a file that the host opened as its log, where logs named from outside go.
void keep_folder_of(LoggerState& state, const std::string& name) {
    forget_folder(state);
    const auto slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    state.folder = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

/// A name as the log shows it: one from outside with its control characters escaped.
std::string shown(const std::string& name, bool outside) {
    return outside ? escape_controls(name) : name;
}

/// Why a name from outside may not name a log, or nothing when it may.
std::string_view refusal_of(std::string_view name, const LoggerState& state) {
    if (name.find('/') != std::string_view::npos) return "it has a folder part";
    if (name == "." || name == ".." || name.find('\0') != std::string_view::npos)
        return "it is not a file name";
    if (state.folder < 0) return "the host has opened no log file whose folder it could go in";
    return {};
}

/// A line that the roll writes itself, in the form of the log's own lines.
std::string roll_line(const LoggerState& state, const char* level, int line,
                      std::string_view text) {
    std::uint64_t seconds = 0;
    std::int32_t microseconds = 0;
    sys_time_now(seconds, microseconds);
    return std::string(level) + "[" + time_text(state.timestamps, seconds, microseconds) + "] " +
           "brio_logger_control.cpp:" + std::to_string(line) + " " + std::string(text) + "\n";
}

std::string pid_text() {
    return "[pid:" + std::to_string(sys_process_id()) + "]";
}

void start_logging_thread(LoggerState& state) {
    if (!state.asynchronous || Logger::m_async.load() != nullptr) return;
    auto& queue = async_queue();
    sys_monitor_guard guard(queue.monitor);
    queue.running = true;
    if (!queue.alive) {
        queue.dropped = 0;
        try {
            queue.records.reserve(AsyncLogQueue::limit);
        } catch (const std::bad_alloc&) {
            // The queue then grows as records come.
        }
        if (const int status = start_thread(queue.thread, logging_thread, &queue); status != 0) {
            // The log goes on, written by each thread that logs.
            queue.running = false;
            guard.unlock();
            BRIO_ERROR("Could not create logging thread. e=" << status);
            return;
        }
        queue.alive = true;
    }
    Logger::m_async.store(&queue, std::memory_order_release);
}

void stop_logging_thread(AsyncLogQueue& queue) {
    sys_monitor_guard guard(queue.monitor);
    queue.running = false;
    sys_cond_signal(queue.monitor.condition);
    const bool on_logging_thread = queue.owner == sys_thread_id();
    if (queue.thread != sys_thread{}) {
        guard.unlock();
        // A sink that closes the log runs on the logging thread, which then ends by itself.
        if (on_logging_thread) {
            detach_thread(queue.thread);
        } else {
            join_thread(queue.thread);
        }
        queue.thread = sys_thread{};
        return;
    }
    // A thread that such a sink left running unowned signals its end.
    while (!on_logging_thread && queue.alive) {
        sys_cond_wait(queue.monitor.condition, queue.monitor.mutex);
    }
}

// A child forked while another thread held one of the logger's locks would wait for it for ever,
// and the logging thread stays behind in the parent. So a fork waits until the locks are free,
// and the child takes them up afresh, with its log written by each thread that logs until it
// opens the log again.
void before_fork() {
    PostOffice::mutex().lock();
    logger_state().mutex.lock();
    async_queue().monitor.lock();
}

void after_fork_in_parent() {
    async_queue().monitor.unlock();
    logger_state().mutex.unlock();
    PostOffice::mutex().unlock();
}

void after_fork_in_child() {
    auto& queue = async_queue();
    Logger::m_async.store(nullptr);
    queue.running = queue.alive = queue.waiting = false;
    queue.owner = 0;
    queue.thread = sys_thread{};
    queue.dropped = 0;
    queue.records.clear();  // the parent's logging thread writes them
    // The locks are held by this thread under the id it had in the parent, so they are set up
    // anew rather than unlocked.
    queue.monitor.condition = sys_cond{};
    sys_mutex_init(queue.monitor.mutex, false);
    sys_mutex_init(logger_state().mutex, true);
    sys_mutex_init(PostOffice::mutex(), true);
}

const bool fork_prepared = sys_on_fork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;

std::string debug_command(std::string_view argument) {
    if (argument == "CLEAR") {
        Logger::m_debug_mask.store(0);
        return "Debug's cleared";
    }
    const auto& state = logger_state();
    if (argument == "PRINT") {
        std::string listing =
            "The following filter descriptions are defined\n"
            "---------------------------------------------\n"
            "\nThe following DEBUGS are set for this process\n"
            "---------------------------------------------\n";
        const std::uint32_t mask = Logger::m_debug_mask.load();
        for (int bit = 0; bit < category_bit_count; ++bit) {
            if ((mask & (1U << bit)) == 0) continue;
            const auto& filter = state.filters[static_cast<std::size_t>(bit)];
            listing += "  Debug Cat: " + std::string(named_categories[bit].name) + "[" +
                       std::to_string(bit + 1) + "]  Filt: [" +
                       (filter ? escape_controls(*filter) : "{None}") + "]\n";
        }
        return listing;
    }
    if (argument.size() > 5 && argument.starts_with("DEBUG")) {
        first_word(argument);
    } else {
        drop_leading_blanks(argument);
    }
    if (argument.empty()) {
        Logger::set_debug(DEB_APP);
        return "Debug set for non-category debug information";
    }
    const auto name = first_word(argument);
    const auto& filter = argument;
    const std::uint32_t bits = Logger::find_category(name);
    if (bits == 0) return "Invalid debug category: DEB_" + escape_controls(name);
    if (filter.empty()) {
        Logger::set_debug(bits);
        return "Debug set for DEB_" + std::string(name);
    }
    Logger::set_debug(bits, filter);
    return "Debug set for DEB_" + std::string(name) + " filter: " + escape_controls(filter);
}

std::string severity_command(std::string_view argument) {
    const auto name = upper_cased(argument);
    for (std::uint32_t level = 0; level < std::size(severity_names); ++level) {
        if (name != severity_names[level]) continue;
        Logger::m_severity.store(level);
        return "Log Severity changed to BRIO_LOG_" + name;
    }
    return "ERROR: Invalid severity: " + escape_controls(argument);
}

/// The argument is a whole number of megabytes. A limit that does not fit in 32 bits is refused
/// like one that is too small, rather than wrapped round to some other size.
std::string limit_command(std::string_view argument) {
    auto& state = logger_state();
    argument = trimmed(argument);  // any white space, as a number read from a stream skips it
    bool negative = false;
    if (!argument.empty() && (argument.front() == '+' || argument.front() == '-')) {
        negative = argument.front() == '-';
        argument.remove_prefix(1);
    }
    const auto digits_end = std::min(argument.find_first_not_of("0123456789"), argument.size());
    auto digits = argument.substr(0, digits_end);
    while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);

    constexpr std::size_t most_digits = 4;  // 4294 MB is the largest that fits in 32 bits
    std::uint64_t bytes = 0;
    if (digits.size() <= most_digits) {
        for (const char digit : digits)
            bytes = bytes * 10 + static_cast<std::uint64_t>(digit - '0');
        bytes *= bytes_per_megabyte;
    }
    const bool fits = !negative && digits.size() <= most_digits &&
                      bytes <= std::numeric_limits<std::uint32_t>::max();
    if (!fits || bytes < smallest_limit) {
        std::string reply = "ERROR: Invalid logger limit: ";
        if (digits.empty()) {
            reply += '0';
        } else {
            if (negative) reply += '-';
            reply.append(digits).append("000000");
        }
        return reply;
    }
    const auto previous = std::exchange(state.limit, static_cast<std::uint32_t>(bytes));
    return "Changed limit from " + std::to_string(previous) + " to " + std::to_string(bytes);
}

int open_log(const std::string& name, bool append, Origin origin);

/// Any local process may send this command, so the log it names stays in the folder of the
/// host's log; the log that is open already is reopened as its opener named it.
std::string open_command(std::string_view argument) {
    auto& state = logger_state();
    const std::string name = argument.empty() ? state.name : std::string(argument);
    if (name.empty()) return "ERROR: Logfile is opened as stdout and or stderr";
    const Origin origin = argument.empty() && !state.outside_name ? Origin::host : Origin::outside;
    const bool standard_stream = name == "stderr" || name == "stdout";
    if (const auto refusal = refusal_of(name, state);
        origin == Origin::outside && !standard_stream && !refusal.empty()) {
        BRIO_WARN("Refused to open the log " << escape_controls(name) << ": " << refusal);
        return "ERROR: opening logfile: " + escape_controls(name) + ": " + std::string(refusal);
    }
    if (open_log(name, state.append, origin) != 0)
        return "ERROR: opening logfile: " + escape_controls(name);
    return "Opened logfile: " + escape_controls(name);
}

std::string timestamp_command(std::string_view argument) {
    auto& state = logger_state();
    std::vector<std::string> words;
    split_words(argument, words);
    auto options = state.timestamps & ~timestamp::any;
    for (auto& word : words) {
        to_lower(word);
        if (word == "sec") options |= timestamp::seconds;
        if (word == "msec") options |= timestamp::milliseconds;
        if (word == "usec") options |= timestamp::microseconds;
        if (word == "utc") options |= timestamp::utc;
        if (word == "local") options &= ~timestamp::utc;
    }
    state.timestamps = options;
    return (options & timestamp::any) != 0 ? "Start logging timestamps" : "Stop logging timestamps";
}

std::string run_command(const std::string& subject, const std::string& argument) {
    auto& state = logger_state();
    if (subject == "LOGGER.DEBUG") return debug_command(upper_cased(argument));
    if (subject == "LOGGER.DEBUG_ALL") return debug_command("ALL");
    if (subject == "LOGGER.CLEAR") return debug_command("CLEAR");
    if (subject == "LOGGER.PRINT") return debug_command("PRINT");
    if (subject == "LOGGER.SEVERITY") return severity_command(argument);
    if (subject == "LOGGER.LIMIT") return limit_command(argument);
    if (subject == "LOGGER.OPEN") return open_command(argument);
    if (subject == "LOGGER.TSTAMP") return timestamp_command(argument);
    if (subject == "LOGGER.THREAD_ID") {
        state.thread_ids = parse_boolean(argument);
        return state.thread_ids ? "Start logging thread-id" : "Stop logging thread-id";
    }
    if (subject == "LOGGER.LINE_NUM") {
        state.line_numbers = parse_boolean(argument);
        return state.line_numbers ? "Start logging file/line information"
                                  : "Stop logging file/line information";
    }
    return "Invalid Logger Subject: " + escape_controls(subject);
}

// The bus lock stays held for the whole opening, since the environment's commands take it again
// and the bus's own threads take it before the logger's lock.
int open_log(const std::string& name, bool append, Origin origin) {
    const sys_mutex_guard bus(PostOffice::mutex());
    auto& state = logger_state();
    const sys_mutex_guard guard(state.mutex);
    if (state.subscription == Logger::no_subscription) {
        std::int32_t id = Logger::no_subscription;
        if (PostOffice::instance().subscribe("LOGGER.*", help_text(), Logger::handle_command,
                                             nullptr, true, true, id) == 0) {
            state.subscription = id;
        }
    }
    Logger::read_environment();
    state.append = append;
    start_logging_thread(state);

    const bool outside = origin == Origin::outside;
    if (name == "stderr" || name == "stdout") {
        close_file(state);
        state.file = name == "stdout" ? LoggerState::standard_output : LoggerState::standard_error;
        forget_names(state);
        if (!outside) forget_folder(state);
        return 0;
    }
    // The log that is open stays the log until the new one is open, so that a name that cannot
    // be opened loses nothing.
    std::string new_name;
    std::string old_name;
    try {
        new_name = name;
        old_name = name + ".old";
    } catch (const std::bad_alloc&) {
        BRIO_ERROR("Logger::open malloc err:" << ENOMEM);
        return ENOMEM;
    }
    const LogPath path{new_name, old_name, outside, state.folder};
    const Previous previous = append ? Previous::none : move_aside(path);
    // A log that could not be moved aside is written on rather than emptied.
    const int file = open_file(path, append || previous == Previous::kept);
    if (file < 0) {
        const int error = sys_last_error();
        BRIO_ERROR("Logger::open Unable to open " << shown(name, outside) << " err:" << error);
        // Only what this opening moved is moved back: a log that was being appended to stays as
        // it is.
        if (previous == Previous::moved)
            ::renameat(path.base(), old_name.c_str(), path.base(), new_name.c_str());
        return error;
    }
    // Where there was no log, an ".old" file left from an earlier one goes, so that it is not
    // taken for the log that this opening replaced.
    if (previous == Previous::absent) ::unlinkat(path.base(), old_name.c_str(), 0);
    close_file(state);
    state.file = file;
    state.name = std::move(new_name);
    state.old_name = std::move(old_name);
    state.outside_name = outside;
    if (!outside) keep_folder_of(state, state.name);
    BRIO_INFO(shown(name, outside) << "[" << sys_process_id() << "], Opened fresh");
    BRIO_INFO("@(#) release brio library version 1.1.1 Build 1 built " << __DATE__ << " @ "
                                                                       << __TIME__);
    return 0;
}

}  // namespace

int Logger::open(const std::string& name, bool append) {
    return open_log(name, append, Origin::host);
}

void Logger::close() {
    sys_mutex_guard bus(PostOffice::mutex());
    auto& state = logger_state();
    sys_mutex_guard guard(state.mutex);
    AsyncLogQueue* const queue = m_async.exchange(nullptr);
    // The logging thread's last batch needs the logger's lock.
    guard.unlock();
    if (queue != nullptr) stop_logging_thread(*queue);
    guard.lock();
    if (state.subscription != no_subscription) {
        PostOffice::instance().unsubscribe(state.subscription);
        state.subscription = no_subscription;
    }
    bus.unlock();
    if (!state.is_standard_stream()) {
        BRIO_INFO(shown(state.name, state.outside_name)
                  << "[" << sys_process_id() << "] Closing Log");
        close_file(state);
    }
    forget_names(state);
    forget_folder(state);
    for (auto& filter : state.filters) filter.reset();
    m_debug_mask.store(0);
}

void Logger::roll() {
    auto& state = logger_state();
    const sys_mutex_guard guard(state.mutex);
    if (state.rolling_disabled || state.name.empty() || state.is_standard_stream()) return;
    struct stat status {};
    if (::fstat(state.file, &status) != 0 || !S_ISREG(status.st_mode)) return;
    if (status.st_size <= static_cast<off_t>(state.limit)) return;

    write_all(state.file, roll_line(state, "INFO ", __LINE__, pid_text() + " Rolling Log"));
    close_file(state);
    const bool moved = move_aside(path_of(state)) == Previous::moved;
    if (!moved) state.rolling_disabled = true;
    const int file = open_file(path_of(state), state.append || !moved);
    if (file < 0) {
        const int error = sys_last_error();
        char thread[32];
        std::snprintf(thread, sizeof thread, "t:0x%lx ",
                      static_cast<unsigned long>(sys_thread_id()));
        write_all(LoggerState::standard_error,
                  roll_line(state, "ERROR", __LINE__,
                            thread + ("Unable to re-open e:" + std::to_string(error))));
        forget_names(state);
        return;
    }
    state.file = file;
    write_all(file, roll_line(state, "INFO ", __LINE__,
                              pid_text() + (moved ? " Log file rolled"
                                                  : " Unable to roll log, rolling disabled")));
}

std::uint32_t Logger::set_severity(std::uint32_t level) {
    const sys_mutex_guard guard(logger_state().mutex);
    const std::uint32_t previous = m_severity.load();
    if (level <= BRIO_LOG_NONE) m_severity.store(level);
    return previous;
}

void Logger::set_debug(std::uint32_t categories) {
    auto& state = logger_state();
    const sys_mutex_guard guard(state.mutex);
    for (int bit = 0; bit < category_bit_count; ++bit) {
        const std::uint32_t category = 1U << bit;
        if ((categories & category) == 0) continue;
        state.filters[static_cast<std::size_t>(bit)].reset();
        BRIO_INFO("Debug set for category: " << category_name(category));
    }
    m_debug_mask.fetch_or(categories);
}

void Logger::set_debug(std::uint32_t categories, std::string_view filter) {
    auto& state = logger_state();
    const sys_mutex_guard guard(state.mutex);
    std::uint32_t noted = 0;
    try {
        const std::string upper = upper_cased(filter);
        for (int bit = 0; bit < category_bit_count; ++bit) {
            const std::uint32_t category = 1U << bit;
            if ((categories & category) == 0) continue;
            state.filters[static_cast<std::size_t>(bit)] = upper;
            noted |= category;
            BRIO_INFO("Debug set for cat: " << category_name(category)
                                            << " filt: " << escape_controls(upper));
        }
    } catch (const std::bad_alloc&) {
        BRIO_ERROR("Logger::set_debug malloc err:" << ENOMEM);
    }
    m_debug_mask.fetch_or(noted);
}

bool Logger::filter_match(std::uint32_t category, std::string_view subject) {
    if (category == DEB_NONE || (m_debug_mask.load() & category) == 0) return false;
    auto& state = logger_state();
    const sys_mutex_guard guard(state.mutex);
    const auto& filter = state.filters[static_cast<std::size_t>(std::countr_zero(category))];
    if (!filter) return false;
    const std::string upper = upper_cased(subject);
    std::string_view patterns = *filter;
    while (true) {
        const auto end = patterns.find('|');
        if (sys_subject_match(upper, patterns.substr(0, end))) return true;
        if (end == std::string_view::npos) return false;
        patterns.remove_prefix(end + 1);
    }
}

std::uint32_t Logger::find_category(std::string_view name) {
    for (const auto& category : named_categories) {
        if (category.name == name) return category.bits;
    }
    BRIO_ERROR("Invalid debug category: " << escape_controls(name));
    return 0;
}

void Logger::handle_command(std::int32_t id, const std::string& sender, const std::string& subject,
                            const std::string& argument, void* /*user_data*/) {
    try {
        const sys_mutex_guard bus(PostOffice::mutex());
        const sys_mutex_guard guard(logger_state().mutex);
        const std::string reply = run_command(subject, argument);
        // The command, its sender and the reply's echoes of them come from outside the process.
        BRIO_INFO(escape_controls(subject)
                  << " " << escape_controls(argument) << " <" << escape_controls(sender) << ">"
                  << " reply ==>\n"
                  << reply);
        if (id != no_reply) PostOffice::instance().post(sender, "%REPLY.ACK." + subject, reply);
    } catch (...) {
        // A command runs on a thread of the bus, which no exception may leave.
    }
}

void Logger::read_environment() {
    // Without such variables nothing is locked, so loading the library sets nothing else up.
    if (!has_logger_variables()) return;
    const sys_mutex_guard bus(PostOffice::mutex());
    auto& state = logger_state();
    const sys_mutex_guard guard(state.mutex);
    if (const char* value = std::getenv("LOGGER_ASYNC")) state.asynchronous = parse_boolean(value);
    for (const auto& category : named_categories) {
        const char* value = std::getenv(("LOGGER_DEBUG_" + std::string(category.name)).c_str());
        if (value == nullptr) continue;
        if (*value == '\0') {
            set_debug(category.bits);
        } else {
            set_debug(category.bits, value);
        }
    }
    for (const auto word : environment_commands) {
        const std::string subject = "LOGGER." + std::string(word);
        const char* value = std::getenv(("LOGGER_" + std::string(word)).c_str());
        if (value != nullptr)
            handle_command(no_reply, "ENVIRONMENT", subject, upper_cased(value), {});
    }
}

}  // namespace brio
