#pragma once

#include <functional>
#include <memory>

#include "kpo/zmqsocket.h"

namespace kpo {

/// Reports the connections of one socket coming up (true) and going down (false).
///
/// The thread that uses the socket sets the handler and attaches the monitor before it connects
/// the socket; another thread then runs `start` until `stop`. The monitor is destroyed once `start`
/// has returned, before the socket's context ends; it detaches from the socket if that is still
/// open, so its user destroys it either on its own thread or after it is done with the socket.
class ISocketMonitor {
public:
    virtual ~ISocketMonitor() = default;

    /// Called with each report, on the thread that runs `start`. What it throws is logged.
    virtual void set_handler(std::function<void(bool)> handler) = 0;

    /// From here on no event is missed: they wait for `start`. A socket of a kind that cannot be
    /// monitored is logged and refused; any other failure throws `zmq::error_t`. Called once.
    virtual void attach(std::shared_ptr<ISocket> socket) = 0;

    /// Calls the handler on the calling thread until stopped. Returns at once when not attached,
    /// and after logging a failure of the socket that it watches for events.
    virtual void start() = 0;

    /// Makes `start` return at once, also when it has yet to begin. Any thread may call it.
    virtual void stop() = 0;
};

class ISocketMonitorFactory {
public:
    virtual ~ISocketMonitorFactory() = default;

    /// Each monitor gets an in-process address of its own. Any thread may call it. Throws
    /// `zmq::error_t` when the process has no descriptors left.
    virtual std::shared_ptr<ISocketMonitor> create() = 0;
};

class ZmqMonitorFactory final : public ISocketMonitorFactory {
public:
    std::shared_ptr<ISocketMonitor> create() override;
};

}  // namespace kpo
