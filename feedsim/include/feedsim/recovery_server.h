#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "feedsim/broadcast_server.h"
#include "feedsim/record.h"

namespace feedsim {

/// One update as it was published.
struct RecordedUpdate {
    std::string topic;
    std::uint64_t time = 0;
    Record record;
    Encoding encoding = Encoding::iter_map;
};

/// The latest updates published, which recoveries search.
class History {
public:
    explicit History(std::size_t capacity) : m_capacity(capacity) {}

    /// Forgets the oldest update once full.
    void add(RecordedUpdate update);

    /// The updates of the instruments whose topics begin with `prefix`, compared without regard
    /// to case, from `start` to `end` inclusive, oldest first.
    std::vector<const RecordedUpdate*> range(const std::string& prefix, std::uint64_t start,
                                             std::uint64_t end) const;

    /// An update's body, with its time as MSG_GENESIS.
    static std::string body(const RecordedUpdate& update);

private:
    std::size_t m_capacity;
    std::deque<RecordedUpdate> m_updates;
};

/// The recovery server: one subscription port on which a recovery's updates and its end marker
/// go out under the one-time topic that the client subscribed with.
///
/// One thread at a time may use it.
class RecoveryServer {
public:
    /// Throws when the port cannot be bound.
    RecoveryServer(zmq::context_t& context, std::uint16_t port) : m_port(context, port) {}

    SubscriptionPort& port() { return m_port; }

    /// Sends the updates under the one-time topic, except those for which `withheld` says so,
    /// and returns how many there were in all, withheld ones included.
    std::uint32_t send_updates(const std::string& one_time_topic,
                               const std::vector<const RecordedUpdate*>& updates,
                               const std::function<bool()>& withheld);

private:
    SubscriptionPort m_port;
};

}  // namespace feedsim
