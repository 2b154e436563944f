#pragma once

#include <memory>

#include "kpo/zmqmonitor.h"
#include "kpo/zmqpoll.h"
#include "kpo/zmqsocket.h"

namespace Corvane::Ravimore {

/// What the components of one consumer share. In-process addresses are private to one bundle.
struct ComponentFactories {
    /// A bundle over a new ZeroMQ context. Throws `zmq::error_t` when there can be none.
    static ComponentFactories create() {
        return {std::make_shared<kpo::ZmqSocketAdapterFactory>(),
                std::make_shared<kpo::ZmqPollFactory>(),
                std::make_shared<kpo::ZmqMonitorFactory>()};
    }

    std::shared_ptr<kpo::ISocketFactory> socket_factory;
    std::shared_ptr<kpo::IPollFactory> poll_factory;
    std::shared_ptr<kpo::ISocketMonitorFactory> monitor_factory;
};

}  // namespace Corvane::Ravimore
