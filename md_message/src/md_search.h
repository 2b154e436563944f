#pragma once

#include <string>

namespace MD {

/// Finds one of the library's own configuration files along `CONFIG_PATH` and then in the host
/// executable's folders; empty when there is none. These searches name no product, so the
/// program-data folder, which holds what hosts install for their products, is not looked in.
std::string find_library_file(const char* file);

}  // namespace MD
