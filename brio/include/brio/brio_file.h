#pragma once

#include <filesystem>
#include <string_view>

namespace brio {

/// Creates or replaces the file at `path` so that a reader, or a crash, finds either all of the old
/// contents or all of the new. The new file has `permissions`, less the umask, from its creation.
/// The folder must exist and be writable. A symbolic link at `path` is replaced, not followed.
///
/// Returns 0, or `errno` with the old file untouched and nothing left beside it. `opened`, when
/// given, tells whether the new file could be created at all.
[[nodiscard]] int replace_file(const std::filesystem::path& path, std::string_view contents,
                               std::filesystem::perms permissions, bool* opened = nullptr);

/// Writes all of `text` to the descriptor, resuming after interruptions; errors are not reported.
/// A reader that has gone ends the write without raising SIGPIPE in the process.
void write_all(int file, std::string_view text) noexcept;

}  // namespace brio
