#pragma once

namespace support {

/// For a test that needs the process as it was when it started, before earlier tests decided what
/// a process decides only once (whether transfers are traced, for one). Starts this program anew to
/// run the current test alone, and fails the test when that run fails; then returns false, and the
/// caller returns at once. In that new process it returns true, and the caller goes on:
///
///     if (!support::in_a_process_of_its_own()) return;
[[nodiscard]] bool in_a_process_of_its_own();

}  // namespace support
