#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "kpo/zmqsocket.h"

namespace kpo {

using SocketCallback = std::function<void(std::shared_ptr<ISocket>)>;

struct PollEntry {
    std::shared_ptr<ISocket> socket;
    SocketCallback callback;
};

/// Waits for any of a set of sockets to turn readable. One thread calls `set` and `poll`; the poll
/// holds the sockets and callbacks of the last `set`.
class IPoll {
public:
    virtual ~IPoll() = default;

    /// Keeps the entries alive until the next call. False at the first socket of a kind it cannot
    /// poll; those before it are polled all the same.
    virtual bool set(const std::vector<PollEntry>& entries) = 0;

    /// Calls the callback of each readable socket, in entry order, and returns their number.
    /// A negative time waits without limit; a signal does not shorten the wait. A callback may not
    /// call `set`. Throws `zmq::error_t`.
    virtual int poll(int timeout_ms) = 0;

    /// Ends the wait of the current `poll`, or else of the next one. Any thread may call it.
    virtual void wake() = 0;
};

class IPollFactory {
public:
    virtual ~IPollFactory() = default;

    virtual std::shared_ptr<IPoll> create() = 0;
};

class ZmqPollFactory final : public IPollFactory {
public:
    /// Throws `zmq::error_t` when the process is out of descriptors.
    std::shared_ptr<IPoll> create() override;
};

}  // namespace kpo
