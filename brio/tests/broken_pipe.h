#pragma once

#include <csignal>

#include <unistd.h>

namespace brio::test {

/// Makes standard error a pipe whose reader has gone, and gives SIGPIPE its default action, which
/// ends the process. False when no pipe could be made.
inline bool break_standard_error() {
    std::signal(SIGPIPE, SIG_DFL);
    int ends[2];
    if (::pipe(ends) != 0) return false;
    ::close(ends[0]);
    return ::dup2(ends[1], STDERR_FILENO) == STDERR_FILENO;
}

/// True when a SIGPIPE was raised and is still held back.
inline bool sigpipe_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace brio::test
