// A host that loads the library at run time, opens the log and then leaves while the logging
// thread is busy: by exiting, or by unloading the library first. It prints "ready" just before it
// leaves, so that whoever runs it can tell a host that got there from one that failed on the way.
//
//     unload_host CASE LIBRARY LOG
//
// CASE is "exit-with-log-open" or "unload-with-log-open"; LIBRARY is the shared library to load;
// LOG is the log file to open.

#include <dlfcn.h>

#include <qvconsumer_c.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

/// Opens the log through the library's own functions and fills it.
bool open_log(void* library, const std::string& path) {
    const auto open =
        reinterpret_cast<decltype(&QVConsumer_log_open)>(dlsym(library, "QVConsumer_log_open"));
    const auto write =
        reinterpret_cast<decltype(&QVConsumer_log)>(dlsym(library, "QVConsumer_log"));
    const auto code_of =
        reinterpret_cast<decltype(&Error_error_code)>(dlsym(library, "Error_error_code"));
    const auto release = reinterpret_cast<decltype(&Error_delete)>(dlsym(library, "Error_delete"));
    if (open == nullptr || write == nullptr || code_of == nullptr || release == nullptr) {
        return false;
    }
    const StringRef path_ref{path.data(), static_cast<std::uint16_t>(path.size())};
    Error* error = nullptr;
    std::int32_t code = -1;
    const bool opened = open(&path_ref, false, &error) && code_of(error, &code) && code == 0;
    release(error);
    // Enough lines that some are still waiting for the logging thread when the host leaves.
    for (int i = 0; opened && i < 1000; ++i) write("host line", QV_LOG_INFO);
    return opened;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string_view leaving = argv[1];
    if (leaving != "exit-with-log-open" && leaving != "unload-with-log-open") return 2;
    void* library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    if (!open_log(library, argv[3])) return 1;
    if (leaving == "unload-with-log-open" && dlclose(library) != 0) return 1;
    std::puts("ready");
    std::fflush(stdout);
    return 0;
}
