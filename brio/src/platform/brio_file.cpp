#include "brio/brio_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace brio {
namespace {

/// Returns the descriptor of a new file beside `path`, or -1 with `errno` set.
int create_temporary(const std::filesystem::path& path, mode_t mode, std::string& name) {
    static constinit std::atomic<unsigned> serial{0};

    // A name is taken when an earlier process with our id died before its rename.
    for (;;) {
        name = path.native() + ".tmp." + std::to_string(getpid()) + '.' + std::to_string(serial++);
        const int file = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (file >= 0 || (errno != EEXIST && errno != EINTR)) return file;
    }
}

int write_to_disk(int file, std::string_view contents) {
    while (!contents.empty()) {
        const ssize_t written = write(file, contents.data(), contents.size());
        if (written < 0 && errno != EINTR) return errno;
        // A file that takes no byte and names no reason would keep this loop spinning.
        if (written == 0) return EIO;
        if (written > 0) contents.remove_prefix(written);
    }
    while (fsync(file) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

/// Makes a rename survive a power cut. Not every file system can, and the file is in place either
/// way, so a failure is not reported.
void flush_folder(const std::filesystem::path& folder) {
    const int file =
        open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (file < 0) return;
    fsync(file);
    close(file);
}

}  // namespace

int replace_file(const std::filesystem::path& path, std::string_view contents,
                 std::filesystem::perms permissions, bool* opened) {
    std::string temporary;
    const int file = create_temporary(path, static_cast<mode_t>(permissions), temporary);
    if (opened != nullptr) *opened = file >= 0;
    if (file < 0) return errno;

    int error = write_to_disk(file, contents);
    if (close(file) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        return error;
    }
    flush_folder(path.parent_path());
    return 0;
}

void write_all(int file, std::string_view text) noexcept {
    // The descriptor may be a pipe whose reader has gone, be it the log or the host's standard
    // error: the write must then fail, not raise SIGPIPE, which ends a host that keeps its default
    // action. The signal is held back while writing, and taken back if the write raised it.
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending;
    const bool pending_before = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

    bool broken = false;
    while (!text.empty()) {
        const auto written = ::write(file, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        broken = written < 0 && errno == EPIPE;
        if (written <= 0) break;
        text.remove_prefix(static_cast<std::size_t>(written));
    }

    if (broken && !pending_before) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace brio
