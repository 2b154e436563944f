#include "wakesignal.h"

#include <array>
#include <cstdint>

#include <zmq.hpp>

namespace kpo {

WakeSignal::WakeSignal() {
    brio::sys_socket writable = brio::invalid_socket;
    brio::sys_socket readable = brio::invalid_socket;
    const int status = brio::sys_tcp_pipe_open(writable, readable);
    m_writable_end.reset(writable);
    m_readable_end.reset(readable);
    if (status != 0) throw zmq::error_t(status);
}

void WakeSignal::raise() {
    const std::uint8_t byte = 1;
    std::int32_t sent = 0;
    // A full pipe already holds a signal, so a send that would block loses nothing.
    (void)brio::sys_send(m_writable_end.get(), &byte, sizeof byte, sent);
}

void WakeSignal::clear() {
    std::array<std::uint8_t, 64> buffer{};
    std::int32_t received = 0;
    while (brio::sys_recv(m_readable_end.get(), buffer.data(), buffer.size(), received) == 0 &&
           received == static_cast<std::int32_t>(buffer.size())) {
    }
}

}  // namespace kpo
