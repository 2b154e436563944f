/*
 * Thin wrappers over getenv, stat and readlink that report a failure as an absent or empty result.
 */
#include "md_system.h"

#include <climits>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace MD::platform {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool exists(const char* path) {
    struct stat status;
    return ::stat(path, &status) == 0;
}

std::string executable_path() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    // readlink adds no NUL and does not report truncation, so a result that fills the buffer
    // counts as a failure.
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof path) return {};
    return std::string(path, static_cast<std::size_t>(length));
}

}  // namespace MD::platform
