// A host that leaves while the library is busy neither crashes nor hangs: each case runs as a
// program of its own, which must say it got as far as leaving and then exit with status 0.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/environment.h"
#include "support/wait.h"

namespace {

struct Ending {
    bool finished = false;  ///< False when it was still running at the deadline.
    int status = 0;
};

/// Runs the program with its output in "output.txt" and waits for it up to the tests' patience.
Ending run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "output.txt",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << argv[0];
    if (spawned != 0) return Ending{true, -1};
    Ending ending;
    ending.finished =
        support::eventually([&] { return waitpid(child, &ending.status, WNOHANG) == child; });
    if (!ending.finished) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return ending;
}

void expect_clean_exit(const std::vector<std::string>& arguments) {
    const Ending ending = run(arguments);
    ASSERT_TRUE(ending.finished) << "still running at the deadline";
    EXPECT_FALSE(WIFSIGNALED(ending.status)) << "killed by signal " << WTERMSIG(ending.status);
    ASSERT_TRUE(WIFEXITED(ending.status));
    EXPECT_EQ(WEXITSTATUS(ending.status), 0);
    EXPECT_EQ(support::read_file("output.txt"), "ready\n");
    EXPECT_TRUE(std::filesystem::exists("host.log"));
}

class HostExit : public testing::TestWithParam<const char*> {
protected:
    support::WorkingFolder folder;
};

TEST_P(HostExit, OfALinkedHostIsClean) {
    std::optional<support::ScopedVariable> no_leak_report;
    if (std::string(GetParam()) == "exit-with-consumer-in-session") {
        // Leaving a consumer to the exit is what this host does on purpose.
        no_leak_report.emplace("LSAN_OPTIONS", "detect_leaks=0");
    }
    expect_clean_exit({QV_EXIT_HOST, GetParam(), "host.log"});
}

INSTANTIATE_TEST_SUITE_P(Cases, HostExit,
                         testing::Values("exit-with-log-open", "exit-with-consumer-in-session"));

TEST(HostExit, OfAHostThatLoadedTheLibraryIsCleanWithOrWithoutUnloadingIt) {
    for (const char* leaving : {"exit-with-log-open", "unload-with-log-open"}) {
        SCOPED_TRACE(leaving);
        support::WorkingFolder folder;
        expect_clean_exit({QV_UNLOAD_HOST, leaving, QV_LIBRARY, "host.log"});
    }
}

}  // namespace
