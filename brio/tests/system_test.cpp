/*
 * Exercises the library's system layer: locks and monitors, threads, the clock, one-time set-up,
 * subject matching, number parsing and small text helpers. The lock tests share one helper that
 * makes eight threads fight over a plain counter, so a lock that fails to exclude shows up as a
 * wrong total. The thread tests pass results out through exit codes or atomics and read them after
 * a join or a polled flag. The text tests run tables of input and expected output through one
 * function each, with the edge cases as rows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brio/brio_system.h"
#include "brio/brio_thread.h"
#include "brio/utils/string.h"
#include "support/wait.h"

namespace brio {
namespace {

// Several threads add to one counter under the lock; any overlap loses increments.
std::int64_t count_under(sys_mutex& mutex) {
    // Eight threads of 20000 rounds should reach 160000. The counter is a plain integer, so the
    // mutex alone keeps the increments from being lost.
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    std::int64_t counter = 0;
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                // The guard lives for one round, so the lock is taken and released 160000 times in
                // all and the threads really compete for it.
                const sys_mutex_guard lock(mutex);
                ++counter;
            }
        });
    for (auto& worker : workers) worker.join();
    // A wrong total comes back negated: 159990 returns -159990, which cannot equal the expected
    // 160000 yet still shows in the failure text how many increments survived.
    return counter == std::int64_t{threads} * rounds ? counter : -counter;
}

TEST(SysMutex, ZeroFilledLockSetsItselfUpAndExcludes) {
    static sys_mutex mutex;  // Zero-filled, as a static is before anything runs.
    EXPECT_EQ(mutex.mode, sys_mutex::plain);
    // The first lock calls come from eight threads at once, so this also covers the race to set
    // the mutex up.
    EXPECT_EQ(count_under(mutex), 8 * 20000);
    EXPECT_EQ(mutex.mode, sys_mutex::plain_ready);
}

TEST(SysMutex, RecursiveLockIsTakenTwiceByItsHolderAndThenReleased) {
    sys_mutex mutex{sys_mutex::recursive};
    ASSERT_EQ(sys_mutex_lock(mutex), 0);
    // A lock that was not recursive would block here or return an error. Each successful lock
    // needs its own unlock, hence the two below.
    ASSERT_EQ(sys_mutex_lock(mutex), 0);
    sys_mutex_unlock(mutex);
    sys_mutex_unlock(mutex);

    // Fully released: another thread gets it.
    std::thread([&] {
        // Had one level of the lock remained held, this call would block and the join would never
        // return.
        EXPECT_EQ(sys_mutex_lock(mutex), 0);
        sys_mutex_unlock(mutex);
    }).join();
    EXPECT_EQ(mutex.mode, sys_mutex::recursive_ready);
}

TEST(SysMutex, PlainLockIsNotReentrant) {
    sys_mutex mutex{};
    ASSERT_EQ(sys_mutex_lock(mutex), 0);
    // Asks the underlying pthread mutex directly, because trylock reports EBUSY at once where a
    // second sys_mutex_lock could hang the test. The lock above has already set the storage up.
    EXPECT_EQ(pthread_mutex_trylock(&mutex.storage), EBUSY);
    sys_mutex_unlock(mutex);
}

TEST(SysMutex, DestroyedLockKeepsItsKindAndWorksAgain) {
    sys_mutex recursive{sys_mutex::recursive};
    sys_mutex plain{};
    // One lock is set up explicitly and the other by its first use, so that destroying is tried
    // after both routes.
    ASSERT_EQ(sys_mutex_init(plain, false), 0);
    sys_mutex_lock(recursive);
    sys_mutex_unlock(recursive);

    sys_mutex_destroy(recursive);
    sys_mutex_destroy(plain);
    // Destroying moves the mode back from its ready value to the matching unready one. Keeping the
    // kind is what lets the next lock set up the same sort of mutex again.
    EXPECT_EQ(recursive.mode, sys_mutex::recursive);
    EXPECT_EQ(plain.mode, sys_mutex::plain);

    sys_mutex_destroy(plain);  // Already undone: left alone.
    EXPECT_EQ(count_under(plain), 8 * 20000);
    ASSERT_EQ(sys_mutex_lock(recursive), 0);
    // The second lock by the same thread proves that the new mutex is recursive again, not merely
    // usable.
    ASSERT_EQ(sys_mutex_lock(recursive), 0);
    sys_mutex_unlock(recursive);
    sys_mutex_unlock(recursive);
}

TEST(SysMonitor, WaiterWakesOncePromisedStateIsSet) {
    sys_monitor monitor{};
    ASSERT_EQ(monitor.init(), 0);
    bool ready = false;
    int seen = 0;

    std::thread waiter([&] {
        // The flag is tested under the lock before each wait. If the main thread signals first,
        // the waiter sees ready already set and never sleeps, so no wake-up can be lost.
        sys_monitor_guard lock(monitor);
        while (!ready) ASSERT_EQ(sys_cond_wait(monitor.condition, monitor.mutex), 0);
        seen = 1;
    });
    {
        const sys_monitor_guard lock(monitor);
        ready = true;
        sys_cond_signal(monitor.condition);
    }
    waiter.join();
    EXPECT_EQ(seen, 1);
    // The monitor is undone only after the join, when no thread can still be waiting on it.
    monitor.destroy();
}

TEST(SysMonitor, ZeroFilledMonitorWorksWithoutInit) {
    sys_monitor monitor{};
    int waiting = 0;
    bool go = false;
    std::vector<std::thread> waiters;
    waiters.reserve(3);
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            sys_monitor_guard lock(monitor);
            ++waiting;
            while (!go) sys_cond_wait(monitor.condition, monitor.mutex);
        });
    // A waiter raises the count while holding the monitor and gives the monitor up only inside the
    // wait. Reading 3 under the lock therefore means that all three are waiting, not just about
    // to.
    ASSERT_TRUE(support::eventually([&] {
        const sys_monitor_guard lock(monitor);
        return waiting == 3;
    }));
    {
        const sys_monitor_guard lock(monitor);
        go = true;
        // All three must wake. A single signal could leave two of them asleep and the joins below
        // would hang.
        sys_cond_broadcast(monitor.condition);
    }
    for (auto& waiter : waiters) waiter.join();
}

TEST(SysThread, JoinGivesTheFunctionsResult) {
    sys_thread thread{};
    // The thread gets a pointer to this local, which stays valid because the join comes before the
    // end of the test. The value 41 goes in and 42 comes out as the exit code.
    int argument = 41;
    ASSERT_EQ(start_thread(
                  thread, [](void* value) { return *static_cast<int*>(value) + 1; }, &argument),
              0);
    std::int32_t exit_code = 0;
    ASSERT_EQ(join_thread(thread, &exit_code), 0);
    EXPECT_EQ(exit_code, 42);
}

TEST(SysThread, ThrowingFunctionEndsOnlyItsThread) {
    sys_thread thread{};
    ASSERT_EQ(start_thread(
                  thread, [](void*) -> int { throw std::runtime_error("escaped"); }, nullptr),
              0);
    std::int32_t exit_code = 0;
    ASSERT_EQ(join_thread(thread, &exit_code), 0);
    // The join itself succeeds; the escaped exception appears only as exit code -1.
    EXPECT_EQ(exit_code, -1);
}

TEST(Thread, RunsMoveOnlyBodyAndSurvivesItsException) {
    auto value = std::make_unique<int>(5);
    std::atomic<int> seen{0};
    // Capturing a unique_ptr makes the lambda impossible to copy, so this compiles only if Thread
    // accepts bodies that can merely be moved.
    Thread thread("brio-test", [&seen, value = std::move(value)] { seen = *value; });
    thread.join();
    EXPECT_EQ(seen, 5);
    EXPECT_FALSE(thread.joinable());

    Thread failing("brio-test", [] { throw std::runtime_error("escaped"); });
    // Reaching the end is the check: an exception leaving a thread uncaught would terminate the
    // whole process.
    failing.join();
}

TEST(Thread, KnowsItsOwnThreadAndMayLetGoOfItselfFromWithin) {
    std::atomic<bool> done{false};
    std::atomic<bool> was_current{false};
    auto owner = std::make_unique<Thread>();
    std::atomic<Thread*> self{nullptr};
    *owner = Thread("brio-test", [&] {
        while (self.load() == nullptr) std::this_thread::yield();
        was_current = self.load()->is_current();
        self.load()->join();  // Would wait for itself; lets the thread run on instead.
        done = true;
    });
    EXPECT_FALSE(owner->is_current());
    // Published only after the move assignment to *owner is complete. The body spins until then,
    // so it never touches a Thread object that is still being assigned.
    self = owner.get();
    ASSERT_TRUE(support::eventually([&] { return done.load(); }));
    EXPECT_TRUE(was_current);
    EXPECT_FALSE(owner->joinable());
}

TEST(Thread, BelongsToTheGroupOfTheThreadThatStartedIt) {
    const int owner = 0;
    std::atomic<const void*> child{nullptr};
    std::atomic<const void*> grandchild{nullptr};
    // Starts as the owner's address, so the null expected at the end can only come from the
    // innermost thread having stored it.
    std::atomic<const void*> unnamed{&owner};
    {
        const ThreadGroup group(&owner);
        EXPECT_EQ(Thread::current_group(), &owner);
        Thread thread("brio-test", [&] {
            child = Thread::current_group();
            Thread inner("brio-test", [&] { grandchild = Thread::current_group(); });
            inner.join();
            // A thread started under a group of null belongs to none, wherever it came from.
            const ThreadGroup none(nullptr);
            Thread outside("brio-test", [&] { unnamed = Thread::current_group(); });
        });
        thread.join();
    }
    EXPECT_EQ(child.load(), &owner);
    EXPECT_EQ(grandchild.load(), &owner);
    EXPECT_EQ(unnamed.load(), nullptr);
    EXPECT_EQ(Thread::current_group(), nullptr);
}

TEST(SysTime, FollowsTheSystemClock) {
    using namespace std::chrono;
    // Both bounds are cut to whole microseconds, the precision of the call under test. Otherwise a
    // reading within the same microsecond could seem earlier than this one.
    const auto before = duration_cast<microseconds>(system_clock::now().time_since_epoch());
    std::uint64_t seconds = 0;
    // Starts out of range, so a call that leaves it unwritten fails the check against zero.
    std::int32_t microseconds_part = -1;
    EXPECT_EQ(sys_time_now(seconds, microseconds_part), 0);
    const auto after = duration_cast<microseconds>(system_clock::now().time_since_epoch());

    const auto now = std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds_part);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    EXPECT_GE(microseconds_part, 0);
    EXPECT_LT(microseconds_part, 1000000);
}

TEST(SysInit, SucceedsOnceAndThenAtOnce) {
    EXPECT_EQ(sys_init_once(), 0);
    EXPECT_EQ(sys_init_once(), 0);
}

struct SubjectCase {
    const char* subject;
    const char* pattern;
    bool matches;
};

// In this table * stands for exactly one dot-separated element, a closing + for none or more, and
// a closing > for at least one: "A" matches "A.+" but not "A.>". Elements compare whole and case
// counts.
TEST(SysSubjectMatch, FollowsTheWildcardRules) {
    const SubjectCase cases[] = {
        {"A.B", "A.*", true},    {"A", "A.+", true},       {"A.B.C", "A.>", true},
        {"A", "*", true},        {"", "", true},           {"LOGGER.SEVERITY", "LOGGER.*", true},
        {"A.B.C", "A.+", true},  {"A.B.C", "*.B.*", true}, {"A.B", "A.B", true},
        {"A", ">", true},        {"A", "*.+", true},       {"A", "A.>", false},
        {"A.B", "*", false},     {"A.B", "A", false},      {"A", "a", false},
        {"A.B.C", "A.*", false}, {"A.B", "A.C", false},    {"AB.C", "A.C", false},
        {"A", "", false},        {"", "A", false},         {"%REPLY.ACK.X", "%REPLY.>", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sys_subject_match(c.subject, c.pattern), c.matches)
            << '"' << c.subject << "\" against \"" << c.pattern << '"';
}

// Leading zeros do not use up the digit limit, so forty of them before "12" still give 12. One
// past the 32-bit maximum saturates instead of wrapping to 0, and reading stops at the first
// character that is not a digit.
TEST(SysParseUint, ReadsDecimalAfterBlanksAndZeros) {
    const struct {
        std::string text;
        std::uint32_t value;
    } cases[] = {
        {"  007", 7},
        {"0", 0},
        {"", 0},
        {" \t\n0 0", 0},
        {"123456789", 123456789},
        {"1234567890", 1234567890},
        {"4294967295", 4294967295U},
        {"4294967296", std::numeric_limits<std::uint32_t>::max()},
        {std::string(40, '0') + "12", 12},
        {"1234567890abc", 1234567890},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sys_parse_uint(c.text.data(), c.text.size()), c.value) << '"' << c.text << '"';
}

TEST(SysParseUint, LongInputIsReadOnlyAsFarAsItsBuffer) {
    // A number from the wire may be any length; its end must not be read past 31 characters.
    const std::string digits(4096, '9');
    EXPECT_EQ(sys_parse_uint(digits.data(), digits.size()),
              std::numeric_limits<std::uint32_t>::max());
}

// The apostrophe is escaped although its neighbours !, ( and ) are not, and the hex digits are
// upper case. The row with a NUL passes its length, since a plain literal would end there.
TEST(SysUrlEscape, EscapesAllButTheUnreservedBytes) {
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"Az09-_.~!()*`", "Az09-_.~!()*`"},
        {"a b/c", "a%20b%2Fc"},
        {"'", "%27"},
        {std::string("\0\xFF", 2), "%00%FF"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        sys_url_escape(text);
        EXPECT_EQ(text, c.escaped);
    }
}

// Control bytes become \x and two lower-case hex digits. Backslashes stay as they are, so the
// result is for reading and cannot be turned back unambiguously.
TEST(EscapeControls, KeepsOneTextOnOneLine) {
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"plain text, \\ and \"quotes\"", "plain text, \\ and \"quotes\""},
        {"a\nERROR[forged]", "a\\x0aERROR[forged]"},
        {"\r\t\x1b\x7f", "\\x0d\\x09\\x1b\\x7f"},
        {std::string("\0z", 2), "\\x00z"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes of other scripts are not control characters
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.text), c.escaped) << c.text;
}

TEST(SplitWords, AppendsTrimmedPiecesThatAreNotEmpty) {
    std::vector<std::string> words{"kept"};
    // The result counts the pieces appended by this call, 2 here, not the size of the vector,
    // which is 3 with the earlier entry.
    EXPECT_EQ(split_words(" sec |  | usec ", words), 2U);
    EXPECT_THAT(words, testing::ElementsAre("kept", "sec", "usec"));
    EXPECT_EQ(split_words("", words), 0U);
    EXPECT_EQ(split_words("|||", words), 0U);
}

TEST(TextUtilities, ConvertCaseNumbersAndSeparators) {
    std::string text = "Logger.Severity";
    to_upper(text);
    EXPECT_EQ(text, "LOGGER.SEVERITY");
    to_lower(text);
    EXPECT_EQ(text, "logger.severity");
    EXPECT_EQ(to_text(std::uint32_t{4294967295U}), "4294967295");
    EXPECT_EQ(to_text(std::int32_t{-12}), "-12");

    std::string_view rest = "1234:name:with:colons";
    // Only the first separator splits, and it is dropped from both parts. Without a separator the
    // whole text is taken and the rest becomes empty, as the next case shows.
    EXPECT_EQ(take_until(rest, ':'), "1234");
    EXPECT_EQ(rest, "name:with:colons");
    rest = "none";
    EXPECT_EQ(take_until(rest, ':'), "none");
    EXPECT_EQ(rest, "");
    EXPECT_EQ(trimmed(" \t x y \n"), "x y");
}

}  // namespace
}  // namespace brio
