#pragma once

#include <optional>
#include <string>

// The library's few calls into the operating system.
namespace MD::platform {

/// The value of an environment variable; nothing when it is not set.
std::optional<std::string> environment(const char* name);

/// True when there is a directory entry of any kind at the path.
bool exists(const char* path);

/// The path of the running program; empty when it cannot be found out.
std::string executable_path();

}  // namespace MD::platform
