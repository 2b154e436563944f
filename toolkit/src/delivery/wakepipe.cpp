#include "delivery/wakepipe.h"

#include <array>

#include "brio/brio_logger.h"

namespace Corvane::Ravimore {
namespace {

/// More than a reader ever finds, since a writer keeps at most one byte outstanding.
constexpr std::size_t drain_capacity = 256;

}  // namespace

int WakePipe::open() {
    brio::sys_socket notify = brio::invalid_socket;
    brio::sys_socket drain = brio::invalid_socket;
    if (const int error = brio::sys_tcp_pipe_open(notify, drain); error != 0) {
        BRIO_ERROR("Unable to open tcp pipe: error " << error);
        return error;
    }
    m_notify.reset(notify);
    m_drain.reset(drain);
    return 0;
}

int WakePipe::notify(std::uint64_t socket) {
    constexpr char wake_up = 0;
    std::int32_t sent = 0;
    if (const int error = brio::sys_send(static_cast<brio::sys_socket>(socket), &wake_up, 1, sent);
        error != 0)
        return error;
    return sent > 0 ? 0 : brio::sys_not_connected;
}

int WakePipe::drain(std::uint64_t socket) {
    std::array<char, drain_capacity> bytes;
    std::int32_t received = 0;
    if (const int error = brio::sys_recv(static_cast<brio::sys_socket>(socket), bytes.data(),
                                         bytes.size(), received);
        error != 0) {
        return error;
    }
    return received > 0 ? 0 : brio::sys_not_connected;
}

}  // namespace Corvane::Ravimore
