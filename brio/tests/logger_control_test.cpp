/*
 * Tests the logger's process-wide state through its command handler, its environment variables,
 * its open and close calls, and a second process that talks to it over the bus. A command's answer
 * shows up as a log record, so the fixture captures the log and cuts the answer out of it. Records
 * may be written by a logging thread, so a test waits for a text, closes the log, or sets
 * LOGGER_ASYNC to "no" before opening when it needs the file's content at once. The tests then
 * compare the logger's masks, severity and return codes, and the files left in the working folder.
 */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brio/brio_logger.h"
#include "brio/brio_system.h"
#include "brio/utils/string.h"
#include "logger_state_keeper.h"
#include "support/environment.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace brio {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The tests name their files relatively, such as app.log, and count on the working folder to hold
// them. The logger's state is static, so each test also counts on the state keeper for its
// starting values.
class LoggerControlTest : public ::testing::Test {
protected:
    /// The reply to one command, as its INFO line gives it.
    std::string reply(const std::string& subject, const std::string& argument = "") {
        // The capture has to exist before the command runs, since the reply is found only among
        // the records it collects.
        const support::LogCapture log;
        Logger::handle_command(Logger::no_subscription, "1:peer", subject, argument, nullptr);
        const std::string marker = " <1:peer> reply ==>\n";
        (void)log.wait_for(marker);  // the logging thread may still be on its way
        // The first record with the marker wins, and the reply is whatever follows the marker's
        // line break, which may itself be several lines.
        for (const auto& record : log.records()) {
            if (const auto at = record.text.find(marker); at != std::string::npos) {
                return record.text.substr(at + marker.size());
            }
        }
        // A missing reply comes back as a text of its own, so the caller's comparison fails with a
        // readable message.
        return "(no reply logged)";
    }

    support::WorkingFolder m_folder;
    // Destroyed before the working folder, so that the log is closed before its folder goes.
    test::LoggerStateKeeper m_kept;
};

TEST_F(LoggerControlTest, DebugCommandsSetAndClearCategories) {
    struct Case {
        const char* subject;
        const char* argument;
        const char* reply;
        // The whole mask expected afterwards, not just the bits that were added.
        std::uint32_t mask;
    };
    // The rows also fix how an argument is read: a leading word "debug" and extra blanks are
    // skipped, category and filter are upper-cased, and an empty argument means DEB_APP. "none" is
    // refused, so the mask stays at 0.
    const Case cases[] = {
        {"LOGGER.DEBUG", "trace", "Debug set for DEB_TRACE", DEB_TRACE},
        {"LOGGER.DEBUG", "trace a.b|c.>", "Debug set for DEB_TRACE filter: A.B|C.>", DEB_TRACE},
        {"LOGGER.DEBUG", "debug  msg_in", "Debug set for DEB_MSG_IN", DEB_MSG_IN},
        {"LOGGER.DEBUG", "", "Debug set for non-category debug information", DEB_APP},
        {"LOGGER.DEBUG", "none", "Invalid debug category: DEB_NONE", 0},
        {"LOGGER.DEBUG", "db_all", "Debug set for DEB_DB_ALL", DEB_DB_ALL},
        {"LOGGER.DEBUG_ALL", "", "Debug set for DEB_ALL", DEB_ALL},
    };
    for (const auto& [subject, argument, expected, mask] : cases) {
        // Categories add up from one command to the next, so without this reset the DEB_TRACE of
        // the first row would still be in the mask compared in the third.
        Logger::m_debug_mask = 0;
        EXPECT_EQ(reply(subject, argument), expected) << argument;
        EXPECT_EQ(Logger::m_debug_mask.load(), mask) << argument;
    }
    // The word is accepted in either case, and the mask is set again each round so that there is
    // something to clear.
    for (const char* clear : {"clear", "CLEAR"}) {
        Logger::m_debug_mask = DEB_TRACE;
        EXPECT_EQ(reply("LOGGER.DEBUG", clear), "Debug's cleared");
        EXPECT_EQ(Logger::m_debug_mask.load(), 0U);
    }
    Logger::m_debug_mask = DEB_TRACE;
    EXPECT_EQ(reply("LOGGER.CLEAR"), "Debug's cleared");
    EXPECT_EQ(Logger::m_debug_mask.load(), 0U);
}

TEST_F(LoggerControlTest, PrintListsTheCategoriesThatAreOn) {
    Logger::set_debug(DEB_INIT);
    Logger::set_debug(DEB_OUTPUT, "postoffice");
    // Both categories are listed although they were switched on by separate calls. The one without
    // a filter shows {None}, and the other shows its filter upper-cased.
    EXPECT_EQ(reply("LOGGER.PRINT"),
              "The following filter descriptions are defined\n"
              "---------------------------------------------\n"
              "\nThe following DEBUGS are set for this process\n"
              "---------------------------------------------\n"
              "  Debug Cat: INIT[1]  Filt: [{None}]\n"
              "  Debug Cat: OUTPUT[6]  Filt: [POSTOFFICE]\n");
}

TEST_F(LoggerControlTest, FilterMatchesTheUpperCasedSubject) {
    Logger::set_debug(DEB_INPUT);
    EXPECT_FALSE(Logger::filter_match(DEB_INPUT, "POSTOFFICE"));  // on, but without a filter
    // One call gives both categories the same filter, whose parts are alternatives: "a.b" matches
    // on its own, "a.c" matches neither part.
    Logger::set_debug(DEB_INPUT | DEB_OUTPUT, "a.b|postoffice");
    EXPECT_TRUE(Logger::filter_match(DEB_INPUT, "PostOffice"));
    EXPECT_TRUE(Logger::filter_match(DEB_OUTPUT, "a.b"));
    EXPECT_FALSE(Logger::filter_match(DEB_OUTPUT, "a.c"));
    EXPECT_FALSE(Logger::filter_match(DEB_TRACE, "a.b"));  // off

    const support::LogCapture log;
    BRIO_DEBUG_FILTERED(DEB_INPUT, "POSTOFFICE", "datagram");
    BRIO_DEBUG_FILTERED(DEB_INPUT, "OTHER", "not this one");
    // Only the statement whose filter text matches leaves a record, although the category is on
    // for both.
    ASSERT_EQ(log.records().size(), 1U);
    EXPECT_EQ(log.records()[0].text, "cat:INPUT flt:POSTOFFICE datagram");

    Logger::set_debug(DEB_INPUT);  // switching a category on again drops its filter
    EXPECT_FALSE(Logger::filter_match(DEB_INPUT, "POSTOFFICE"));
}

TEST_F(LoggerControlTest, SeverityCommandSetsTheThreshold) {
    EXPECT_EQ(reply("LOGGER.SEVERITY", "info"), "Log Severity changed to BRIO_LOG_INFO");
    EXPECT_EQ(Logger::m_severity.load(), BRIO_LOG_INFO);
    EXPECT_EQ(reply("LOGGER.SEVERITY", "loud"), "ERROR: Invalid severity: loud");
    EXPECT_EQ(Logger::m_severity.load(), BRIO_LOG_INFO);
    // The call returns the threshold in force before it. 7 is refused: the next call still returns
    // BRIO_LOG_INFO, so 7 was never stored.
    EXPECT_EQ(Logger::set_severity(7), BRIO_LOG_INFO);
    EXPECT_EQ(Logger::set_severity(BRIO_LOG_NONE), BRIO_LOG_INFO);
    EXPECT_EQ(Logger::m_severity.load(), BRIO_LOG_NONE);
}

TEST_F(LoggerControlTest, LimitCommandTakesWholeMegabytesThatFitInThirtyTwoBits) {
    // The rows depend on their order, because each success names the limit left by the last one:
    // 40000000, then 5000000, then 4294000000. The number is multiplied by 1000000 and must stay
    // below 2^32 = 4294967296, so 4294 fits and 4295 does not. Text without a number counts as 0
    // and is refused, and a refused value leaves the limit alone, as the row after "-1" shows.
    // Blanks around the number and the MB suffix are accepted.
    const std::pair<const char*, const char*> cases[] = {
        {"5", "Changed limit from 40000000 to 5000000"},
        {" 4294MB", "Changed limit from 5000000 to 4294000000"},
        {"0", "ERROR: Invalid logger limit: 0"},
        {"none", "ERROR: Invalid logger limit: 0"},
        {"4295", "ERROR: Invalid logger limit: 4295000000"},
        {"99999999999999999999", "ERROR: Invalid logger limit: 99999999999999999999000000"},
        {"-1", "ERROR: Invalid logger limit: -1000000"},
        {"1", "Changed limit from 4294000000 to 1000000"},
        {"\t2\n", "Changed limit from 1000000 to 2000000"},
    };
    for (const auto& [argument, expected] : cases) {
        EXPECT_EQ(reply("LOGGER.LIMIT", argument), expected) << argument;
    }
}

TEST_F(LoggerControlTest, OptionCommandsAnswerWhatTheyDid) {
    // Switches take words in any case as well as numbers: "2" counts as on, an empty argument as
    // off. LOGGER.OPEN is refused here because the log is still on a standard stream, so there is
    // no file to open again.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"LOGGER.TSTAMP", "usec|utc", "Start logging timestamps"},
        {"LOGGER.TSTAMP", "none", "Stop logging timestamps"},
        {"LOGGER.TSTAMP", " SEC | local ", "Start logging timestamps"},
        {"LOGGER.THREAD_ID", "yes", "Start logging thread-id"},
        {"LOGGER.THREAD_ID", "YES", "Start logging thread-id"},
        {"LOGGER.THREAD_ID", "true", "Start logging thread-id"},
        {"LOGGER.THREAD_ID", "1", "Start logging thread-id"},
        {"LOGGER.THREAD_ID", "", "Stop logging thread-id"},
        {"LOGGER.THREAD_ID", "No", "Stop logging thread-id"},
        {"LOGGER.LINE_NUM", "false", "Stop logging file/line information"},
        {"LOGGER.LINE_NUM", "2", "Start logging file/line information"},
        {"LOGGER.LOUDER", "", "Invalid Logger Subject: LOGGER.LOUDER"},
        {"LOGGER.OPEN", "", "ERROR: Logfile is opened as stdout and or stderr"},
    };
    for (const auto& [subject, argument, expected] : cases) {
        EXPECT_EQ(reply(subject, argument), expected) << subject << " " << argument;
    }

    // A log named by a command goes beside the host's own.
    ASSERT_EQ(Logger::open("host.log", false), 0);
    // A folder under the requested name makes that opening fail.
    fs::create_directory("folder.log");
    // The order matters, since an empty argument opens the current log again. After the failure on
    // folder.log it must still name cmd.log.
    const std::pair<const char*, const char*> openings[] = {
        {"cmd.log", "Opened logfile: cmd.log"},
        {"", "Opened logfile: cmd.log"},
        {"folder.log", "ERROR: opening logfile: folder.log"},
        {"", "Opened logfile: cmd.log"},  // what could not be opened changed nothing
    };
    for (const auto& [argument, expected] : openings) {
        EXPECT_EQ(reply("LOGGER.OPEN", argument), expected) << argument;
    }
}

TEST_F(LoggerControlTest, EnvironmentRunsItsCommands) {
    // The variables are put in place before read_environment runs, and each one stays set until
    // the end of the test.
    const support::ScopedVariable severity("LOGGER_SEVERITY", "debug");
    const support::ScopedVariable debug("LOGGER_DEBUG", "msg_in");
    const support::ScopedVariable filtered("LOGGER_DEBUG_OUTPUT", "postoffice");
    const support::ScopedVariable timestamps("LOGGER_TSTAMP", "USEC");
    const support::ScopedVariable lines("LOGGER_LINE_NUM", "no");
    {
        // Takes in whatever the commands log while they run, so that it stays out of the test's
        // output.
        const support::LogCapture quiet;
        Logger::read_environment();
    }
    EXPECT_EQ(Logger::m_severity.load(), BRIO_LOG_DEBUG);
    // The two variables add up: LOGGER_DEBUG gives one bit, and LOGGER_DEBUG_OUTPUT gives the
    // other together with its filter.
    EXPECT_EQ(Logger::m_debug_mask.load(), DEB_MSG_IN | DEB_OUTPUT);
    EXPECT_TRUE(Logger::filter_match(DEB_OUTPUT, "postoffice"));

    // Set only now and still in time, because it takes effect at the opening. Without a logging
    // thread the warning below is in the file as soon as its statement is done.
    const support::ScopedVariable synchronous("LOGGER_ASYNC", "no");
    ASSERT_EQ(Logger::open("env.log", false), 0);
    EXPECT_EQ(Logger::m_async.load(), nullptr);
    BRIO_WARN("stamped");
    // Microseconds, and no file and line.
    EXPECT_THAT(support::read_file("env.log"),
                testing::ContainsRegex(R"(WARN \[[0-9/]{5} [0-9:]{8}\.[0-9]{6}\] stamped)"));
}

TEST_F(LoggerControlTest, OpenMovesAnExistingLogAside) {
    support::write_file("app.log", "previous\n");
    // Both files exist beforehand, so the move has to replace the older ".old" file rather than
    // stop at it.
    support::write_file("app.log.old", "older\n");
    ASSERT_EQ(Logger::open("app.log", false), 0);
    BRIO_INFO("fresh");
    Logger::close();
    EXPECT_EQ(support::read_file("app.log.old"), "previous\n");
    const auto log = support::read_file("app.log");
    EXPECT_THAT(log, HasSubstr("app.log[" + std::to_string(sys_process_id()) + "], Opened fresh"));
    EXPECT_THAT(log, HasSubstr("@(#) release brio library version 1.1.1 Build 1 built "));
    EXPECT_THAT(log, HasSubstr("fresh\n"));

    ASSERT_EQ(Logger::open("app.log", true), 0);
    BRIO_INFO("appended");
    Logger::close();
    // The file still begins with the first 20 characters of the earlier run, so the second opening
    // added to it instead of starting over.
    EXPECT_THAT(support::read_file("app.log"), StartsWith(log.substr(0, 20)));
    EXPECT_THAT(support::read_file("app.log"), HasSubstr("appended\n"));
    EXPECT_EQ(support::read_file("app.log.old"), "previous\n");

    // With no log to move, the ".old" file of an earlier one does not stay to pass for this one's.
    std::filesystem::remove("app.log");
    ASSERT_EQ(Logger::open("app.log", false), 0);
    Logger::close();
    EXPECT_FALSE(std::filesystem::exists("app.log.old"));

    // A log that cannot be moved aside is kept and written on.
    support::write_file("app.log", "kept\n");
    // A file can't be renamed onto a folder, which makes the move fail.
    std::filesystem::create_directory("app.log.old");
    ASSERT_EQ(Logger::open("app.log", false), 0);
    BRIO_INFO("after");
    Logger::close();
    EXPECT_THAT(support::read_file("app.log"), AllOf(StartsWith("kept\n"), HasSubstr("after\n")));
}

/// Leaves no descriptor free while it lives, so that opening a file fails.
class NoFreeDescriptor {
public:
    NoFreeDescriptor() {
        getrlimit(RLIMIT_NOFILE, &m_previous);
        // dup returns the lowest unused number, so every descriptor below it is taken. It is
        // closed again at once, because only the number is wanted.
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit lowered = m_previous;
        // The limit is one more than the highest number allowed. With 0 to 6 in use, lowest_free
        // is 7, and a limit of 7 leaves no number for a new descriptor. Those already open keep
        // working, but closing one of the lower ones would make room again.
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    // Only the soft limit was lowered, and a process may raise that back up to its hard limit
    // without special rights.
    ~NoFreeDescriptor() { setrlimit(RLIMIT_NOFILE, &m_previous); }

private:
    rlimit m_previous{};
};

TEST_F(LoggerControlTest, FailedOpenPutsBackOnlyWhatItMoved) {
    // When appending, the ".old" file must come through untouched. Otherwise app.log is first
    // moved over it, which destroys "older", and is then moved back after the failure, so no
    // ".old" file remains.
    struct Case {
        bool append;
        const char* old_afterwards;  // nullptr: no such file
    };
    // Appending moves nothing, so nothing may be moved back over the log.
    for (const auto& [append, old_afterwards] : {Case{true, "older\n"}, Case{false, nullptr}}) {
        // Declared outside the block so that it can be checked once the capture is gone and
        // descriptors are available again.
        int status = 0;
        {
            const support::LogCapture log;
            ASSERT_EQ(Logger::open("stderr", false), 0);  // no file of its own to close and free
            // A new thread may still hold a descriptor while it sets itself up, which would free
            // one below the limit once it is done, so the test waits until the thread has logged.
            ASSERT_TRUE(log.wait_for("Starting logging thread."));
            support::write_file("app.log", "current\n");
            support::write_file("app.log.old", "older\n");
            // A sanitizer needs descriptors of its own the first time it checks a statement's
            // types, so one statement runs while some are left.
            BRIO_INFO("Opening app.log, round " << append);
            {
                // Kept to the one call it is meant for: the wait and the file reads after it may
                // need descriptors themselves, so the limit has to be back by then.
                const NoFreeDescriptor exhausted;
                status = Logger::open("app.log", append);
            }
            EXPECT_TRUE(log.wait_for("Logger::open Unable to open app.log err:24"));
        }
        // EMFILE is 24 on Linux, the same number the log line above gives.
        EXPECT_EQ(status, EMFILE);
        EXPECT_EQ(support::read_file("app.log"), "current\n") << append;
        EXPECT_EQ(fs::exists("app.log.old"), old_afterwards != nullptr) << append;
        if (old_afterwards) {
            EXPECT_EQ(support::read_file("app.log.old"), old_afterwards);
        }
        Logger::close();
        // Each round has to start without leftovers. Removing a file that isn't there is no error.
        fs::remove("app.log.old");
    }
}

TEST_F(LoggerControlTest, OnlyRegularFilesAreMovedAside) {
    fs::create_directory("folder.log");
    // A link to a device is neither a regular file nor a folder: opening it works, but neither
    // opening nor rolling may rename it.
    fs::create_symlink("/dev/null", "null.log");
    {
        const support::LogCapture log;
        EXPECT_EQ(Logger::open("folder.log", false), EISDIR);
    }
    EXPECT_TRUE(fs::is_directory("folder.log"));
    EXPECT_FALSE(fs::exists("folder.log.old"));

    ASSERT_EQ(Logger::open("null.log", false), 0);
    {
        const support::LogCapture quiet;
        Logger::handle_command(Logger::no_subscription, "test", "LOGGER.LIMIT", "1", nullptr);
    }
    // Twice the limit of 1000000 just set, so a regular file would be rolled here or at the next
    // record.
    BRIO_INFO(std::string(2'000'000, 'x'));
    BRIO_INFO("more");
    Logger::close();
    EXPECT_TRUE(fs::is_symlink("null.log"));
    // symlink_status looks at the name itself instead of following it, so a link that had been
    // moved would be found wherever it leads.
    EXPECT_FALSE(fs::exists(fs::symlink_status("null.log.old")));
}

TEST_F(LoggerControlTest, PipeWithoutReaderIsRefusedAtOnce) {
    ASSERT_EQ(::mkfifo("pipe.log", 0600), 0);
    const support::LogCapture log;
    // Opening a pipe for writing normally blocks until a reader arrives. ENXIO is what a
    // non-blocking open returns instead, so a pipe nobody reads can't hang the host.
    EXPECT_EQ(Logger::open("pipe.log", false), ENXIO);
    EXPECT_TRUE(log.wait_for("Logger::open Unable to open pipe.log err:"));
}

TEST_F(LoggerControlTest, LogRollsPastItsLimit) {
    struct Case {
        bool old_is_folder;  // a folder in the way makes the move fail
        const char* first_line;
    };
    const Case cases[] = {
        {false, " Log file rolled\n"},
        {true, " Unable to roll log, rolling disabled\n"},
    };
    // Has to be set before the opening inside the loop. Written by the calling thread, the records
    // and the roll follow one another in a fixed order.
    const support::ScopedVariable synchronous("LOGGER_ASYNC", "no");
    for (const auto& [old_is_folder, first_line] : cases) {
        // The file inside keeps the folder from being empty, so it can't simply be replaced.
        if (old_is_folder) support::write_file("roll.log.old/keep", "");
        ASSERT_EQ(Logger::open("roll.log", false), 0);
        {
            const support::LogCapture quiet;
            Logger::handle_command(Logger::no_subscription, "test", "LOGGER.LIMIT", "1", nullptr);
        }
        // The text alone fills the limit of 1000000, and the start of its line takes the file past
        // it.
        BRIO_INFO(std::string(1'000'000, 'x'));
        Logger::file_sink(nullptr, 0);  // an empty batch rolls too
        BRIO_INFO("after the roll");
        Logger::close();

        // Both announcements carry this process's id right before their text, so the checks below
        // include it.
        const std::string pid = "[pid:" + std::to_string(sys_process_id()) + "]";
        const auto log = support::read_file("roll.log");
        if (old_is_folder) {
            // The roll was announced but the file stayed in place, so the next record follows
            // directly in the same file.
            EXPECT_THAT(log, HasSubstr(pid + " Rolling Log\n"
                                             "INFO ["))
                << log.substr(0, 200);
            EXPECT_THAT(log, HasSubstr(pid + first_line));
            // Rolling stays off: the file keeps growing.
            EXPECT_THAT(log, HasSubstr("after the roll\n"));
        } else {
            const auto old = support::read_file("roll.log.old");
            EXPECT_THAT(old, HasSubstr(std::string(1'000'000, 'x')));
            EXPECT_THAT(old, EndsWith(pid + " Rolling Log\n"));
            EXPECT_THAT(log, StartsWith("INFO ["));
            // Cuts out the first line with its line break: the new file must open with the notice
            // of the roll, before any later record.
            EXPECT_THAT(log.substr(0, log.find('\n') + 1), EndsWith(pid + first_line));
            EXPECT_THAT(log, HasSubstr("after the roll\n"));
        }
        // remove_all, because ".old" is a folder with a file in it in the second case.
        fs::remove_all("roll.log");
        fs::remove_all("roll.log.old");
    }
}

/// Runs a program and returns its standard output and exit status.
std::pair<std::string, int> run(const std::vector<std::string>& arguments) {
    int pipe_ends[2];
    // Close-on-exec keeps both original ends out of the child. The copy made on its standard
    // output does not inherit the flag, so that one stays open there.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {"", -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    // posix_spawn wants pointers to non-const characters. They point into the caller's strings,
    // which outlive the call.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    // The first argument is used as a path as it stands; PATH is not searched.
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    // This process's own write end is closed next, before the reading starts. While it stayed
    // open, read would never report the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    std::string output;
    char buffer[4096];
    // The output is read to its end before the child is waited for. The other way round, a child
    // that fills the pipe would block while this process waits for it.
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    // -1 doesn't decode as a normal exit, so a program that could not be started is reported as
    // -1, the same as one ended by a signal.
    int status = -1;
    if (spawned == 0) ::waitpid(child, &status, 0);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(LoggerControlTest, AnotherProcessChangesTheSeverityOverTheBus) {
    ASSERT_EQ(Logger::open("bus.log", false), 0);
    // The peer reaches this process by its process id followed by a colon.
    const std::string address = std::to_string(sys_process_id()) + ":";
    const auto [output, status] = run({BUS_PEER, address, "logger.severity", "warn"});
    EXPECT_EQ(status, 0);
    // The subject was sent in lower case and is answered in upper case, so subjects match in any
    // case.
    EXPECT_EQ(output, "%REPLY.ACK.LOGGER.SEVERITY\nLog Severity changed to BRIO_LOG_WARN");
    EXPECT_EQ(Logger::m_severity.load(), BRIO_LOG_WARN);

    const auto [debug, debug_status] = run({BUS_PEER, address, "LOGGER.DEBUG", "trace x.y"});
    EXPECT_EQ(debug_status, 0);
    EXPECT_EQ(debug, "%REPLY.ACK.LOGGER.DEBUG\nDebug set for DEB_TRACE filter: X.Y");
    EXPECT_TRUE(Logger::filter_match(DEB_TRACE, "x.y"));

    const auto [help, help_status] = run({BUS_PEER, address, "_HELP"});
    EXPECT_EQ(help_status, 0);
    EXPECT_THAT(help, HasSubstr("LOGGER.*             <reply: true mt: true>\n"
                                "LOGGER.DEBUG         [category] [filter]\n"
                                "LOGGER.DEBUG_ALL     Turn on all the categories\n"));
    EXPECT_THAT(help,
                HasSubstr("\nLOGGER.LINE_NUM      {true|false to log file/line information}\n"));

    // Closing leaves the bus, so nobody answers any more.
    Logger::close();
    const auto [late, late_status] = run({BUS_PEER, address, "LOGGER.SEVERITY", "info"});
    EXPECT_EQ(late_status, 0);
    // The peer still ends with status 0 when nobody answers; the failure shows only in the NAK it
    // prints.
    EXPECT_THAT(late, HasSubstr("%REPLY.NAK.LOGGER.SEVERITY"));
    EXPECT_EQ(Logger::m_severity.load(), BRIO_LOG_WARN);
}

TEST_F(LoggerControlTest, LogNamedFromOutsideStaysInTheFolderOfTheHostsLog) {
    fs::create_directories("logs/sub");
    ASSERT_EQ(Logger::open("logs/app.log", false), 0);
    // The last name needs its length of 16, which is 11 characters, a zero byte and 4 more. Built
    // without it, the string would end at the zero and be the ordinary name escaped.log.
    const std::pair<std::string, std::string> refused[] = {
        {"../escaped.log", "it has a folder part"},
        {"sub/nested.log", "it has a folder part"},
        {(fs::current_path() / "absolute.log").string(), "it has a folder part"},
        {"..", "it is not a file name"},
        {std::string("escaped.log\0.txt", 16), "it is not a file name"},
    };
    for (const auto& [name, why] : refused) {
        const support::LogCapture log;
        Logger::handle_command(Logger::no_subscription, "1:peer", "LOGGER.OPEN", name, nullptr);
        // The reply is the last thing logged for the command, so once it is there the warning can
        // be looked for as well.
        ASSERT_TRUE(log.wait_for(" reply ==>\n")) << name;
        // The log shows names with control characters escaped, so the zero byte has to be compared
        // in that form.
        const std::string shown = escape_controls(name);
        EXPECT_TRUE(log.contains(BRIO_LOG_WARN, "Refused to open the log " + shown + ": " + why))
            << log.text();
        EXPECT_TRUE(log.contains(" reply ==>\nERROR: opening logfile: " + shown + ": " + why))
            << log.text();
    }
    // Seen from logs, "../escaped.log" lies in the working folder, so that is where it is looked
    // for.
    EXPECT_FALSE(fs::exists("escaped.log"));
    EXPECT_FALSE(fs::exists("absolute.log"));
    EXPECT_FALSE(fs::exists("logs/sub/nested.log"));

    EXPECT_EQ(reply("LOGGER.OPEN", "other.log"), "Opened logfile: other.log");
    EXPECT_TRUE(fs::exists("logs/other.log"));
    EXPECT_FALSE(fs::exists("other.log"));
    // Reopened by its plain name, it is still the file in the host's folder.
    EXPECT_EQ(reply("LOGGER.OPEN"), "Opened logfile: other.log");
    // Opening again without appending moves the existing file aside, so this ".old" file shows
    // that both openings reached the same place.
    EXPECT_TRUE(fs::exists("logs/other.log.old"));

    // With the host's log on a standard stream there is no folder to put one in.
    ASSERT_EQ(Logger::open("stderr", false), 0);
    EXPECT_EQ(reply("LOGGER.OPEN", "loose.log"),
              "ERROR: opening logfile: loose.log: the host has opened no log file whose folder it "
              "could go in");
    EXPECT_FALSE(fs::exists("loose.log"));
}

TEST_F(LoggerControlTest, LogNamedFromOutsideIsNeverReachedThroughALink) {
    fs::create_directory("logs");
    // Runs both ways because an existing file is treated differently: it is moved aside in one
    // mode and written on in the other. The link must be refused before either happens.
    for (const bool append : {false, true}) {
        support::write_file("victim", "kept\n");
        // A relative link is resolved from its own folder, so from logs it leads to the victim in
        // the working folder.
        fs::create_symlink("../victim", "logs/link.log");
        ASSERT_EQ(Logger::open("logs/app.log", append), 0);
        EXPECT_EQ(reply("LOGGER.OPEN", "link.log"), "ERROR: opening logfile: link.log") << append;
        Logger::close();
        EXPECT_EQ(support::read_file("victim"), "kept\n") << append;
        EXPECT_TRUE(fs::is_symlink("logs/link.log")) << append;
        EXPECT_FALSE(fs::exists(fs::symlink_status("logs/link.log.old"))) << append;
        fs::remove("logs/link.log");
    }
}

TEST_F(LoggerControlTest, LogThatCannotBeOpenedLeavesTheHostsLogAsItWas) {
    fs::create_directories("logs/folder.log");
    // The target doesn't exist. An opening that followed the link would create logs/missing.log,
    // which is checked for after the loop.
    fs::create_symlink("missing.log", "logs/dangling.log");
    // Written by the thread that logs, so that a line is in its file once its statement is done.
    const support::ScopedVariable synchronous("LOGGER_ASYNC", "no");
    ASSERT_EQ(Logger::open("logs/app.log", false), 0);
    struct Case {
        std::string name;
        int error;
    };
    // On Linux a single name may have at most 255 bytes, which 300 exceeds, and a whole path at
    // most 4096 with its final zero, which the last one exceeds by itself.
    const Case cases[] = {
        {"dangling.log", ELOOP},  // a link is never followed from outside
        {"folder.log", EISDIR},
        {std::string(300, 'n'), ENAMETOOLONG},
        {std::string(4096, 'n'), ENAMETOOLONG},
    };
    // The log is searched rather than matched, since a failure would print the long names whole.
    const auto in_log = [](const std::string& text) {
        return support::read_file("logs/app.log").find(text) != std::string::npos;
    };
    const std::string address = std::to_string(sys_process_id()) + ":";
    for (const auto& [name, error] : cases) {
        // Messages show the first 20 characters and the length, so the long names appear as 20
        // letters and "(300)" or "(4096)".
        const std::string shown = name.substr(0, 20) + " (" + std::to_string(name.size()) + ")";
        const auto [output, status] = run({BUS_PEER, address, "LOGGER.OPEN", name});
        EXPECT_EQ(status, 0) << shown;
        // The answer is an ACK although the opening failed: it says that the command was handled,
        // and the error is in its text. A plain comparison keeps the long names out of a failure
        // message.
        EXPECT_TRUE(output == "%REPLY.ACK.LOGGER.OPEN\nERROR: opening logfile: " + name) << shown;
        BRIO_INFO("host's line after " << shown);
        // The report of the failure has to land in the host's own log, so that log must still be
        // open by then.
        EXPECT_TRUE(in_log("Logger::open Unable to open " + name + " err:" + std::to_string(error)))
            << shown;
        EXPECT_TRUE(in_log("host's line after " + shown)) << shown;
    }
    EXPECT_TRUE(fs::is_symlink("logs/dangling.log"));
    EXPECT_FALSE(fs::exists("logs/missing.log"));

    // The host's own opening keeps its log as well when the new one cannot be opened.
    EXPECT_EQ(Logger::open("logs/no/such/folder/app.log", false), ENOENT);
    BRIO_INFO("host's line after its own failed opening");
    EXPECT_TRUE(in_log("host's line after its own failed opening"));
    EXPECT_EQ(reply("LOGGER.OPEN"), "Opened logfile: logs/app.log");
}

TEST_F(LoggerControlTest, TextsFromOutsideCannotForgeLogLines) {
    ASSERT_EQ(Logger::open("forged.log", false), 0);
    // Starts with a line break, so that written as it is, the rest would begin a line of its own
    // and look like a genuine record.
    const std::string forged = "\nERROR[01/01 00:00:00.000] forged.cpp:1 forged";
    Logger::handle_command(Logger::no_subscription, "1:peer" + forged, "LOGGER.SEVERITY" + forged,
                           "loud" + forged, nullptr);
    // The call before puts the text into sender, subject and argument at once and thereby spoils
    // the subject. Here the subject is valid, so the argument gets as far as the command that
    // reads it.
    Logger::handle_command(Logger::no_subscription, "1:peer", "LOGGER.SEVERITY", "loud" + forged,
                           nullptr);
    Logger::handle_command(Logger::no_subscription, "1:peer", "LOGGER.DEBUG", "trace" + forged,
                           nullptr);
    Logger::handle_command(Logger::no_subscription, "1:peer", "LOGGER.PRINT", "", nullptr);
    Logger::handle_command(Logger::no_subscription, "1:peer", "LOGGER.OPEN", "x" + forged, nullptr);
    Logger::close();
    const std::string log = support::read_file("forged.log");
    // The line break appears as the four characters \x0a, which keeps the text inside the line of
    // its record.
    EXPECT_THAT(log, HasSubstr("\\x0aERROR[01/01 00:00:00.000] forged.cpp:1 forged"));
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        EXPECT_THAT(line, Not(StartsWith("ERROR[01/01 00:00:00.000] forged"))) << log;
}

TEST_F(LoggerControlTest, ManyThreadsLogWhileTheLogIsOpenedAndClosed) {
    // Whatever is written while no file is open goes to standard error, kept here to be counted.
    const int saved_error = ::dup(STDERR_FILENO);
    // The file lies in the working folder, so the scan at the end counts it along with the logs.
    const int captured = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(captured, STDERR_FILENO);

    constexpr int writers = 4;
    constexpr int per_writer = 3000;
    // Holds the threads back until all of them exist, so that they log at the same time and not
    // one after another.
    std::atomic<bool> go{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    threads.reserve(writers);
    for (int writer = 0; writer < writers; ++writer) {
        threads.emplace_back([&, writer] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < per_writer; ++i) {
                BRIO_INFO("writer " << writer << " record " << i);
                BRIO_DEBUG(DEB_TRACE, "writer " << writer << " trace " << i);
            }
            ++finished;
        });
    }
    std::thread commands([&] {
        while (!go) std::this_thread::yield();
        // Even rounds clear the mask and odd ones set DEB_TRACE, so the writers' trace statements
        // are switched on and off while they run.
        for (int i = 0; i < 50; ++i) {
            Logger::handle_command(Logger::no_subscription, "test", "LOGGER.DEBUG",
                                   i % 2 ? "trace" : "clear", nullptr);
        }
    });
    go = true;
    // Appending moves no file aside, so no file written here is replaced.
    for (int round = 0; finished < writers; ++round) {
        // The two names take turns, so each file is closed and opened again many times while
        // records keep coming.
        Logger::open(round % 2 ? "odd.log" : "even.log", true);
        Logger::close();
    }
    for (auto& thread : threads) thread.join();
    // Every thread is joined before descriptor 2 is put back, so none of their records can go to
    // the real standard error and miss the count.
    commands.join();
    ::dup2(saved_error, STDERR_FILENO);
    ::close(saved_error);
    ::close(captured);

    // Every record is written once, to a file or to standard error, or counted as dropped. The
    // count of dropped records takes in the trace statements too, so it may exceed what is
    // missing of the others, but it can never fall short of it.
    std::set<std::pair<int, int>> written;
    std::size_t duplicates = 0;
    unsigned long long dropped = 0;
    for (const auto& entry : fs::directory_iterator(".")) {
        std::istringstream lines(support::read_file(entry.path()));
        for (std::string line; std::getline(lines, line);) {
            int writer = 0;
            int index = 0;
            unsigned long long count = 0;
            if (const auto at = line.find("writer ");
                at != std::string::npos &&
                std::sscanf(line.c_str() + at, "writer %d record %d", &writer, &index) == 2) {
                // emplace reports false when the pair is already in the set, which means the same
                // record was written twice.
                if (!written.emplace(writer, index).second) ++duplicates;
            } else if (const auto at = line.find("dropped. count=");
                       at != std::string::npos &&
                       std::sscanf(line.c_str() + at, "dropped. count=%llu", &count) == 1) {
                dropped += count;
            }
        }
    }
    constexpr std::size_t expected = std::size_t{writers} * per_writer;
    EXPECT_EQ(duplicates, 0U);
    EXPECT_LE(written.size(), expected);
    // With 4 writers of 3000 records each, 12000 are expected. If 11990 were found, the drop
    // notices would have to add up to at least 10.
    EXPECT_GE(written.size() + dropped, expected);
}

/// Leaves the process by `exit` while the log is open, the bus runs and a thread still logs.
void exit_while_logging() {
    Logger::open("exit.log", false);
    // The loop has no end and the thread is detached, so it is still logging when the process
    // exits.
    std::thread([] {
        for (int i = 0;; ++i) BRIO_INFO("still logging " << i);
    }).detach();
    // Waits until a record is really in the file. Otherwise the process might exit before the
    // logging thread had done anything, and the test would prove nothing.
    const bool logged = support::eventually(
        [] { return support::read_file("exit.log").find("still logging") != std::string::npos; });
    // exit does not destroy the objects of the running test, so its working folder is removed here
    // by hand.
    fs::remove_all(fs::current_path());  // this process's own working folder
    std::exit(logged ? 0 : 1);
}

TEST_F(LoggerControlTest, ProcessExitsWithTheLogOpenAndTheBusRunning) {
    // In this style the child runs the test program afresh up to this statement instead of
    // continuing from a fork, so it has its own fixture and doesn't inherit a process with threads
    // in mid-work.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_while_logging(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brio
