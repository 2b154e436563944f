#pragma once

#include <optional>

namespace support {

/// For a test that needs the process as it was when it started, before earlier tests decided what
/// a process decides only once (whether transfers are traced, for one). Starts this program anew to
/// run the current test alone, and fails the test when that run fails; then returns false, and the
/// caller returns at once. In that new process it returns true, and the caller goes on:
///
///     if (!support::in_a_process_of_its_own()) return;
[[nodiscard]] bool in_a_process_of_its_own();

/// Forks this process and runs `body` in the child, which then ends at once with the code that
/// `body` returns; the child of a process with threads holds only the calling one, so `body`
/// should do little and end soon. Waits for the child up to the tests' patience and kills it
/// then. Its exit code; none, after a failure of the test, when it did not end by itself.
[[nodiscard]] std::optional<int> exit_code_in_a_forked_child(int (*body)());

}  // namespace support
