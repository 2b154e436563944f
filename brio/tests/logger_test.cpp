/*
 * Exercises the logger through its macros, commands and sinks, and checks what reaches a capture,
 * a swapped sink or a log file in the working folder. Replaced allocation operators count per
 * thread, so that a test can compare the count on both sides of one statement. The logger's
 * settings are process-wide, so the fixture saves them before a test body and restores them after
 * it. Tests that let the logging thread write close the log before they read its output, since
 * closing drains the queue and ends that thread's work.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brio/brio_logger.h"
#include "brio/brio_system.h"
#include "broken_pipe.h"
#include "logger_state_keeper.h"
#include "support/environment.h"
#include "support/log_capture.h"
#include "support/wait.h"

// Every allocation on a thread is counted, to show that a rejected statement makes none. The
// thread sanitizer's runtime brings its own allocation functions, which cannot be replaced.
#if defined(__SANITIZE_THREAD__)
#define BRIO_TEST_SANITIZES_THREADS
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRIO_TEST_SANITIZES_THREADS
#endif
#endif

namespace {
// Being per thread, the count taken around a statement is not disturbed by what the logging thread
// allocates meanwhile, and it needs no atomic.
thread_local std::size_t allocations = 0;
// Lets a test skip its count checks under the thread sanitizer: the replacements are left out
// there, the count stays 0, and the check that an admitted statement allocates would fail.
constexpr bool allocations_counted =
#ifdef BRIO_TEST_SANITIZES_THREADS
    false;
#else
    true;
#endif
}  // namespace

// The static analyzer follows memory from the replacements into GoogleTest's smart pointers, loses
// it there and reports leaks that are none; it reads the test without them.
#if !defined(BRIO_TEST_SANITIZES_THREADS) && !defined(__clang_analyzer__)
// Each form is replaced, so that none is left to the address sanitizer's runtime.
namespace {

// Does the work of all the forms below. The default alignment is the zero value of align_val_t,
// which takes the malloc branch, as does any alignment up to that of max_align_t.
void* counted(std::size_t size, std::align_val_t alignment = std::align_val_t{}) {
    ++allocations;
    const auto align = static_cast<std::size_t>(alignment);
    // malloc(0) may return null, which would pass for exhaustion below, so that branch asks for 1
    // byte instead. aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes
    // at 64 become (100 + 63) / 64 * 64 = 128.
    void* memory = align <= alignof(std::max_align_t)
                       ? std::malloc(size == 0 ? 1 : size)
                       : std::aligned_alloc(align, (size + align - 1) / align * align);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

// The nothrow forms must report exhaustion by a null pointer. The exception of the throwing
// overload is caught here, since one that left a noexcept function would end the process.
void* counted(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return counted(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t size) {
    return counted(size);
}
void* operator new[](std::size_t size) {
    return counted(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return counted(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return counted(size, alignment);
}
// The zero alignment is passed along just to select the overload that takes the tag; it leads to
// plain malloc.
void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
    return counted(size, std::align_val_t{}, tag);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return counted(size, std::align_val_t{}, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t& tag) noexcept {
    return counted(size, alignment, tag);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t& tag) noexcept {
    return counted(size, alignment, tag);
}
// Memory comes from malloc or aligned_alloc, and free takes both, so the delete forms can ignore
// the size and the alignment they are given. Replacing new without delete would hand this memory
// to a deallocator that did not make it.
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(memory);
}
#endif

namespace brio {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

/// Runs one logger command as the environment would, without a reply.
void command(const std::string& subject, const std::string& argument) {
    Logger::handle_command(Logger::no_subscription, "test", subject, argument, nullptr);
}

// Overwrites the time and thread that the record took on when made, so that a formatted line can
// be compared character for character.
LogRecord record(std::int32_t level, std::string text) {
    LogRecord result(std::move(text), level, "src/m.cpp", 42);
    result.seconds = 1'000'000'000;  // 09/09 01:46:40 UTC
    // The digits tell cutting from rounding: with milliseconds the line must show .678, where
    // rounding would give .679.
    result.microseconds = 678'901;
    result.thread_id = 0xab;
    return result;
}

// The snapshot is taken before the test body runs and put back by a destructor, so a test may
// change the threshold, mask, sink and options freely, even where a failed ASSERT leaves it early.
class LoggerTest : public ::testing::Test {
protected:
    support::WorkingFolder m_folder;
    // Destroyed before the working folder, so that the log is closed before its folder goes.
    test::LoggerStateKeeper m_kept;
};

// Each case sets the threshold and the mask, then runs one statement that one of the two must turn
// away before its operands are evaluated.
TEST_F(LoggerTest, RejectedStatementFormatsAndAllocatesNothing) {
    struct Case {
        LogSeverity threshold;
        std::uint32_t mask;
        bool debug;
    };
    const Case cases[] = {
        {BRIO_LOG_WARN, 0, false},         // an INFO statement under a WARN threshold
        {BRIO_LOG_NONE, DEB_ALL, false},   // nothing passes NONE
        {BRIO_LOG_ALL, DEB_APP, true},     // a TRACE statement whose category is off
        {BRIO_LOG_INFO, DEB_TRACE, true},  // the category is on but the threshold is INFO
    };
    // Made ahead of the loop, so that its own set-up stays outside the counted spans.
    const support::LogCapture log;
    for (const auto& [threshold, mask, debug] : cases) {
        Logger::set_severity(threshold);
        Logger::m_debug_mask = mask;
        int evaluated = 0;
        // Works as a probe inside the statement: a call raises the counter, and a string of 100
        // characters is too long for the small-string buffer, so it would show in the allocation
        // count as well.
        const auto text = [&] {
            ++evaluated;
            return std::string(100, 'x');
        };
        // Taken directly before the statement, so that the difference covers nothing but the
        // statement itself.
        const auto before = allocations;
        if (debug) {
            BRIO_DEBUG(DEB_TRACE, "trace " << text());
        } else {
            BRIO_INFO("info " << text() << 12345);
        }
        if (allocations_counted) {
            EXPECT_EQ(allocations - before, 0U) << threshold << " " << mask;
        }
        EXPECT_EQ(evaluated, 0) << threshold << " " << mask;
    }
    EXPECT_TRUE(log.records().empty());

    // The counting itself works: an admitted statement allocates.
    Logger::set_severity(BRIO_LOG_INFO);
    // Without this counterpart the zeros above would prove little, as a counter that never moved
    // would pass them too.
    const auto before = allocations;
    BRIO_INFO("info " << 12345);
    if (allocations_counted) {
        EXPECT_GT(allocations - before, 0U);
    }
    EXPECT_EQ(log.records().size(), 1U);
}

// A debug statement has two gates: the threshold must let DEBUG through and its category must be
// in the mask. The TRACE statement fails the first under WARN, and the APP statement fails the
// second under DEBUG. A level equal to the threshold passes.
TEST_F(LoggerTest, AdmitsByThresholdAndCategory) {
    const support::LogCapture log;
    Logger::m_debug_mask = DEB_TRACE;
    Logger::set_severity(BRIO_LOG_WARN);
    BRIO_INFO("info under warn");
    BRIO_WARN("warn under warn");
    BRIO_DEBUG(DEB_TRACE, "trace under warn");
    Logger::set_severity(BRIO_LOG_DEBUG);
    BRIO_DEBUG(DEB_TRACE, "trace under debug");
    BRIO_DEBUG(DEB_APP, "app under debug");
    BRIO_PANIC("panic under debug");

    // The category prefix is part of the recorded text, so the debug statement comes back with
    // cat:TRACE in front while the others come back as written.
    std::vector<std::string> texts;
    for (const auto& written : log.records()) texts.push_back(written.text);
    EXPECT_THAT(texts,
                ElementsAre("warn under warn", "cat:TRACE trace under debug", "panic under debug"));
    EXPECT_EQ(log.records()[1].level, BRIO_LOG_DEBUG);
}

// Slash, backslash and the colon of a drive all end the folder part. Leading dots go as well,
// which is why ..hidden.cpp becomes hidden.cpp.
TEST_F(LoggerTest, RecordKeepsTheBaseNameOfItsSource) {
    const std::pair<const char*, const char*> cases[] = {
        {"brio/src/brio_logger.cpp", "brio_logger.cpp"},
        {"./m.cpp", "m.cpp"},
        {"..hidden.cpp", "hidden.cpp"},
        {"c:\\work\\m.cpp", "m.cpp"},
        {"drive:m.cpp", "m.cpp"},
        {"m.cpp", "m.cpp"},
    };
    for (const auto& [path, name] : cases) {
        EXPECT_EQ(LogRecord("", BRIO_LOG_INFO, path, 1).file, name) << path;
    }
    // A record stamps itself with the calling thread and the current time. The bound of
    // 1,600,000,000 seconds lies in September 2020, so a field left at zero or counted from
    // another start would fail.
    const LogRecord stamped("text", BRIO_LOG_INFO, "m.cpp", 7);
    EXPECT_EQ(stamped.thread_id, sys_thread_id());
    EXPECT_GT(stamped.seconds, 1'600'000'000U);
    EXPECT_LT(stamped.microseconds, 1'000'000);
}

// Hands finished records straight to the file sink instead of making statements, so that level,
// time and thread are known in advance.
TEST_F(LoggerTest, FileSinkWritesTheLineFormat) {
    // Set before the log is opened, so that no logging thread writes to the file while the test
    // calls the sink itself.
    const support::ScopedVariable synchronous("LOGGER_ASYNC", "no");
    ASSERT_EQ(Logger::open("format.log", false), 0);
    // Opening the log writes lines of its own; their length is kept so that the comparison can
    // start behind them.
    const auto opening = support::read_file("format.log").size();
    struct Case {
        std::vector<std::pair<std::string, std::string>> commands;  // run first
        LogRecord written;
        const char* line;
    };
    // The order of the cases matters, as each setting lasts until a later command changes it.
    // Where usec and msec are both given, usec wins. A level without a name prints as question
    // marks, and ALL writes the bare text with neither prefix nor newline.
    const Case cases[] = {
        {{{"LOGGER.TSTAMP", "msec|utc"}},
         record(BRIO_LOG_INFO, "text"),
         "INFO [09/09 01:46:40.678] m.cpp:42 text\n"},
        {{{"LOGGER.TSTAMP", "usec|msec"}},
         record(BRIO_LOG_ERROR, "text"),
         "ERROR[09/09 01:46:40.678901] m.cpp:42 text\n"},
        {{{"LOGGER.TSTAMP", "sec"}},
         record(BRIO_LOG_DEBUG, "text"),
         "DEBUG[09/09 01:46:40] m.cpp:42 text\n"},
        // With the options off only WARN and above carry a timestamp; UTC stays as it was.
        {{{"LOGGER.TSTAMP", "none"}}, record(BRIO_LOG_INFO, "text"), "INFO  m.cpp:42 text\n"},
        {{}, record(BRIO_LOG_WARN, "text"), "WARN [09/09 01:46:40] m.cpp:42 text\n"},
        {{}, record(7, "text"), "?????[09/09 01:46:40] m.cpp:42 text\n"},
        {{}, record(BRIO_LOG_ALL, "raw"), "raw"},
        {{{"LOGGER.THREAD_ID", "yes"}, {"LOGGER.LINE_NUM", "no"}},
         record(BRIO_LOG_INFO, "text"),
         "INFO  t:0xab text\n"},
    };
    std::string expected;
    for (const auto& [commands, written, line] : cases) {
        {
            const support::LogCapture quiet;  // the commands' own lines
            for (const auto& [subject, argument] : commands) command(subject, argument);
        }
        Logger::file_sink(&written, 1);
        expected += line;
    }
    // Comparing the whole rest of the file at once also catches stray bytes between the lines,
    // which a search for each line would miss.
    EXPECT_EQ(support::read_file("format.log").substr(opening), expected);
}

// A mask may hold several categories, but one name is printed: DEB_DB_ALL gives DB_LOOKUP. The
// flt: part appears when the second argument is not empty, and the prefix ends in a space so that
// the text can follow directly.
TEST_F(LoggerTest, CategoryPrefixNamesTheLowestCategory) {
    EXPECT_EQ(Logger::category_prefix(DEB_OUTPUT, "POSTOFFICE"), "cat:OUTPUT flt:POSTOFFICE ");
    EXPECT_EQ(Logger::category_prefix(DEB_OUTPUT, ""), "cat:OUTPUT ");
    EXPECT_EQ(Logger::category_prefix(DEB_DB_ALL, ""), "cat:DB_LOOKUP ");
    EXPECT_EQ(Logger::category_prefix(DEB_OPEN, ""), "cat:OPEN ");
}

TEST_F(LoggerTest, HexDumpWritesRowsOfSixteenBytes) {
    // Writes the number 10 on both sides of the dump. If the dump left the stream in hexadecimal,
    // the closing 10 would come out as "a".
    const auto dump = [](std::string_view bytes, std::size_t first_offset,
                         std::size_t limit = std::string::npos) {
        std::ostringstream stream;
        stream << std::dec << 10 << HexDump{bytes.data(), bytes.size(), first_offset, limit} << 10;
        return stream.str();
    };
    using namespace std::string_literals;
    // Three bytes leave 13 of the 16 columns empty, each three characters wide, so 39 spaces keep
    // the text column in line. The zero byte is shown as a dot.
    EXPECT_EQ(dump("A\0B"s, 0), "10\n0000    41 00 42  " + std::string(13 * 3, ' ') + "  |A.B" +
                                    std::string(13, ' ') + "|\n10");
    // Offsets are printed in hexadecimal and count on from the first one: 18 bytes from 0x20 give
    // a full row at 0020 and two bytes at 0030. A dump that starts past zero has no newline in
    // front, so the 10 runs into 0020.
    EXPECT_EQ(dump("0123456789abcdefXY", 0x20),
              "100020    30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66   |0123456789abcdef|\n"
              "0030    58 59  " +
                  std::string(14 * 3, ' ') + "  |XY" + std::string(14, ' ') + "|\n10");
    // With a limit of 0 nothing at all is written, not even a newline, and the two numbers touch.
    EXPECT_EQ(dump("0123456789", 1, 0), "1010");
}

/// A sink that holds the logging thread inside the batch that carries "block" until released.
class GatedSink {
public:
    // Runs on the logging thread while the test thread looks at the same members, hence the lock.
    // The state is static because a plain function serves as the sink and gets no object.
    static void sink(const LogRecord* records, std::size_t count) {
        std::unique_lock lock(mutex);
        std::vector<std::string> batch;
        for (std::size_t i = 0; i < count; ++i) {
            // The bus is the host's: another process's datagram may be logged meanwhile, and
            // takes a place in the queue.
            if (records[i].file == "brio_postoffice.cpp") {
                ++from_outside;
                continue;
            }
            batch.push_back(records[i].text);
        }
        // The batch is stored before the second loop may wait, so a test that sees blocked set
        // also sees this batch complete and can clear it away.
        if (!batch.empty()) batches.push_back(std::move(batch));
        for (std::size_t i = 0; i < count; ++i) {
            if (records[i].text != "block") continue;
            blocked = true;
            changed.notify_all();
            // Waiting lets go of the mutex, which the test needs in order to read batches and to
            // set released. The predicate keeps a stray wake-up from letting the thread go early.
            changed.wait(lock, [] { return released; });
        }
    }

    // Guards the members below while the logging thread runs. The test touches them without it
    // just before the log is opened and after it is closed.
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool blocked = false;
    static inline bool released = false;
    static inline std::vector<std::vector<std::string>> batches;
    static inline std::size_t from_outside = 0;
};

// The steps depend on their order: hold the logging thread, overfill the queue, release, wait for
// the backlog, then log once more. The drop notice is expected behind the records that were kept.
TEST_F(LoggerTest, FullQueueDropsAndTheNextBatchSaysHowMany) {
    // Static state outlives a run, so a repeated test has to start from cleared values.
    GatedSink::blocked = GatedSink::released = false;
    GatedSink::batches.clear();
    GatedSink::from_outside = 0;
    ASSERT_EQ(Logger::open("queue.log", false), 0);
    // The logging thread already runs, so lines from the opening may still arrive at the new sink;
    // the clear below removes them.
    const LogSink previous = Logger::m_sink.exchange(GatedSink::sink);
    BRIO_INFO("block");
    {
        std::unique_lock lock(GatedSink::mutex);
        ASSERT_TRUE(GatedSink::changed.wait_for(lock, support::patience,
                                                [] { return GatedSink::blocked; }));
        // The queue keeps its order, so whatever was logged before "block" has been delivered by
        // now and the next text stored is the first numbered record.
        GatedSink::batches.clear();
    }
    // Nothing empties the queue while the sink is held, so 1,025 records overrun its 1,024 places
    // by one.
    for (int i = 0; i < 1025; ++i) BRIO_INFO("record " << i);
    {
        const std::lock_guard lock(GatedSink::mutex);
        GatedSink::released = true;
        GatedSink::changed.notify_all();
    }
    // Waits until the backlog has left the queue, so that "after" finds a place; in a queue still
    // full it would be dropped too.
    ASSERT_TRUE(support::eventually([] {
        const std::lock_guard lock(GatedSink::mutex);
        return !GatedSink::batches.empty() && GatedSink::batches.back().size() > 1;
    }));
    BRIO_INFO("after");
    // Closed while the gated sink is still installed, so the last batches reach it; from then on
    // they can be read without the lock.
    Logger::close();
    Logger::m_sink = previous;

    std::vector<std::string> texts;
    for (const auto& batch : GatedSink::batches)
        texts.insert(texts.end(), batch.begin(), batch.end());
    ASSERT_GE(texts.size(), 2U);
    EXPECT_EQ(texts[0], "record 0");
    const auto notice = std::find_if(texts.begin(), texts.end(), [](const std::string& text) {
        return text.starts_with("Log messages have been dropped. count=");
    });
    ASSERT_NE(notice, texts.end());
    if (GatedSink::from_outside == 0) {
        // The queue held the first 1,024 records and dropped the last.
        ASSERT_EQ(notice - texts.begin(), 1024);
        EXPECT_EQ(texts[1023], "record 1023");
        EXPECT_EQ(*notice, "Log messages have been dropped. count=1\n");
    } else {
        // Another process's datagrams took places in the queue: the test's records that it held
        // still come first and in order.
        for (auto text = texts.begin(); text != notice; ++text) {
            EXPECT_EQ(*text, "record " + std::to_string(text - texts.begin()));
        }
    }
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "record 1024"), 0);
    // The count starts again: the later batches report no drop.
    EXPECT_EQ(
        std::count_if(texts.begin(), texts.end(),
                      [](const std::string& text) { return text.starts_with("Log messages"); }),
        1);
    // Searching from the notice onwards also proves that this text came after it.
    EXPECT_NE(std::find(notice, texts.end(), "after"), texts.end());
}

// 500 records stay below the queue's 1,024 places, so none may be lost even if the logging thread
// has not written a single one when the log is closed.
TEST_F(LoggerTest, CloseWritesEverythingQueuedBeforeIt) {
    ASSERT_EQ(Logger::open("close.log", false), 0);
    ASSERT_NE(Logger::m_async.load(), nullptr);
    for (int i = 0; i < 500; ++i) BRIO_INFO("record " << i);
    Logger::close();
    EXPECT_EQ(Logger::m_async.load(), nullptr);

    std::istringstream lines(support::read_file("close.log"));
    std::vector<std::string> records;
    for (std::string line; std::getline(lines, line);) {
        // Cuts off the level, time and position in front of the text, and passes over the logger's
        // own lines.
        if (const auto at = line.find("record "); at != std::string::npos)
            records.push_back(line.substr(at));
    }
    ASSERT_EQ(records.size(), 500U);
    for (int i = 0; i < 500; ++i)
        EXPECT_EQ(records[static_cast<std::size_t>(i)], "record " + std::to_string(i));
    const auto text = support::read_file("close.log");
    EXPECT_THAT(text, HasSubstr("Starting logging thread.\n"));
    EXPECT_THAT(text, HasSubstr("Exiting logging thread.\n"));
    // As the closing line must be the very end of the file, nothing may be written after it, the
    // logging thread's farewell included.
    EXPECT_THAT(text,
                EndsWith("close.log[" + std::to_string(sys_process_id()) + "] Closing Log\n"));
}

TEST_F(LoggerTest, SinkMayCloseAndReopenTheLog) {
    // Static, so that the lambda can use them without a capture and still convert to a LogSink.
    // Atomic, because the logging thread raises them while the test thread waits on them.
    static std::atomic<int> closed{0};
    static std::atomic<int> reopened{0};
    // Running on the logging thread, it must neither wait for itself nor lose what follows.
    const LogSink closing = [](const LogRecord* records, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            // The comma operator runs the close first and then yields 1, so the counter rises
            // after the close has returned.
            if (records[i].text == "close") closed += (Logger::close(), 1);
            if (records[i].text == "close and open") {
                Logger::close();
                // A reopening that fails adds 0, and the wait for it below then runs out and fails
                // the test.
                reopened += Logger::open("sink.log", true) == 0 ? 1 : 0;
            }
        }
        Logger::file_sink(records, count);
    };
    closed = 0;
    reopened = 0;
    ASSERT_EQ(Logger::open("sink.log", false), 0);
    const LogSink previous = Logger::m_sink.exchange(closing);
    BRIO_INFO("close");
    ASSERT_TRUE(support::eventually([] { return closed == 1; }));
    // A close made from within the sink also detaches the logging thread, as one from outside
    // does.
    EXPECT_EQ(Logger::m_async.load(), nullptr);

    // The swapped sink has to survive both the close and this opening, or the next text would not
    // be acted on.
    ASSERT_EQ(Logger::open("sink.log", true), 0);
    BRIO_INFO("close and open");
    ASSERT_TRUE(support::eventually([] { return reopened == 1; }));
    BRIO_INFO("after");
    Logger::close();
    Logger::m_sink = previous;
    EXPECT_THAT(support::read_file("sink.log"), HasSubstr("after\n"));
}

// Reads the file with neither a wait nor a close in between: the line must be there when the
// statement returns.
TEST_F(LoggerTest, SynchronousModeWritesOnTheCallingThread) {
    const support::ScopedVariable synchronous("LOGGER_ASYNC", "no");
    ASSERT_EQ(Logger::open("sync.log", false), 0);
    EXPECT_EQ(Logger::m_async.load(), nullptr);
    BRIO_INFO("written at once");
    EXPECT_THAT(support::read_file("sync.log"), HasSubstr("written at once\n"));
}

// The one outer statement must give one call. If the logger let the inner ones in, the depth would
// run 1, 2, 3, 4 and the count would be 4.
TEST_F(LoggerTest, StatementMadeInsideTheSinkDoesNotEnterItAgain) {
    static int calls = 0;
    static int depth = 0;
    // Logs from inside itself, as a host's callback that calls a setter with tracing on does; the
    // depth stops it where the logger would not.
    const LogSink logging = [](const LogRecord*, std::size_t) {
        ++calls;
        if (++depth < 4) BRIO_INFO("from inside the sink");
        --depth;
    };
    calls = 0;
    // With no logging thread the sink runs on the calling thread, which is why plain integers are
    // enough here.
    ASSERT_EQ(Logger::m_async.load(), nullptr);
    Logger::m_sink = logging;
    BRIO_INFO("outside");
    EXPECT_EQ(calls, 1);
}

// A fork copies just the calling thread, so the child inherits an open log but nobody to empty its
// queue. Its line must reach the file all the same, and the parent's logging must go on
// undisturbed.
TEST_F(LoggerTest, ForkedChildWritesItsOwnLines) {
    ASSERT_EQ(Logger::open("fork.log", false), 0);
    ASSERT_NE(Logger::m_async.load(), nullptr);
    BRIO_INFO("before the fork");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BRIO_INFO("from the child");
        Logger::close();  // waits for no logging thread, having none
        // Leaves without running destructors or exit handlers. The child shares the parent's
        // folder and must not run the fixture's clean-up or GoogleTest's report.
        std::_Exit(0);
    }
    int status = -1;
    // WNOHANG makes waitpid return 0 while the child still runs, so a child that hangs uses up the
    // patience instead of blocking the test.
    const bool ended =
        support::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    // A child that did not end is killed and then collected, so that it does not outlive the
    // failed test.
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    BRIO_INFO("after the fork");
    Logger::close();
    const auto text = support::read_file("fork.log");
    EXPECT_THAT(text, HasSubstr("from the child\n"));
    EXPECT_THAT(text, HasSubstr("after the fork\n"));
}

/// Logs to standard error, made a pipe whose reader has gone. 0 when no SIGPIPE stayed pending.
int log_to_broken_pipe() {
    // Each way to fail has its own exit code, so the result tells a pipe that could not be set up
    // (1) from a signal left pending (2).
    if (!test::break_standard_error()) return 1;
    BRIO_ERROR("nobody reads this");
    return test::sigpipe_pending() ? 2 : 0;
}

TEST_F(LoggerTest, LogThatNobodyReadsDoesNotEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process, whose log is standard error
    // A SIGPIPE that struck would end the process by a signal instead of an exit with code 0, so
    // that case fails here as well.
    EXPECT_EXIT(std::_Exit(log_to_broken_pipe()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brio
