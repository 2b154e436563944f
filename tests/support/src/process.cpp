#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/wait.h"

extern char** environ;

namespace support {

namespace {

/// Set in the new process to the name of the test that it is to run.
constexpr const char* alone_variable = "QV_TEST_ALONE";

std::string current_test_name() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(test->test_suite_name()) + '.' + test->name();
}

}  // namespace

bool in_a_process_of_its_own() {
    const std::string name = current_test_name();
    if (const char* alone = std::getenv(alone_variable); alone != nullptr && name == alone) {
        return true;
    }

    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + name;
    std::vector<char*> argv{program.data(), filter.data(), nullptr};
    std::string marker = std::string(alone_variable) + '=' + name;
    std::vector<char*> environment{marker.data()};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.push_back(*variable);
    }
    environment.push_back(nullptr);

    // Whatever this process has buffered would otherwise come out after the new one's output.
    std::fflush(nullptr);
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environment.data());
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program << ": error " << spawned;
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(passed) << name << " failed in a process of its own; its output is above";
    return false;
}

std::optional<int> exit_code_in_a_forked_child(int (*body)()) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "cannot fork: error " << errno;
        return std::nullopt;
    }
    if (child == 0) std::_Exit(body());
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ADD_FAILURE() << "the forked child did not end within " << patience.count()
                      << " s and was killed";
        return std::nullopt;
    }
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << "the forked child ended abnormally, status " << status;
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

}  // namespace support
