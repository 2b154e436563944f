#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "feedsim/frames.h"
#include "feedsim/record.h"

namespace feedsim {

/// A loopback port on which clients subscribe with an XSUB: an XPUB in manual mode, so that what a
/// connection receives is the server's choice, not the topic it subscribed with. Construction
/// throws when the port cannot be bound. Nothing is dropped for a slow connection.
///
/// One thread at a time may use it.
class SubscriptionPort {
public:
    /// A subscription frame of a client: byte 1 and the topic, or byte 0 and the topic. A client
    /// that leaves unsubscribes from what it had subscribed to.
    struct Change {
        bool subscribe;
        std::string topic;
    };

    SubscriptionPort(zmq::context_t& context, std::uint16_t port);

    std::uint16_t number() const { return m_number; }
    zmq::socket_t& socket() { return m_socket; }

    /// The next change waiting; other messages of clients are read and dropped.
    std::optional<Change> receive();

    /// The connection that sent the change last received gets every message whose first frame
    /// begins with `prefix`, until `withhold`. Both must come before the next `receive`.
    void deliver(const std::string& prefix);
    void withhold(const std::string& prefix);

    /// To every connection that gets messages of the first frame.
    void send(const Frames& frames);

private:
    std::uint16_t m_number;
    zmq::socket_t m_socket;
};

/// The latest values of one instrument, as a snapshot gives them.
struct Image {
    Record record;
    Encoding encoding = Encoding::iter_map;
    std::uint64_t time = 0;  ///< Of the latest update, and the image's MSG_GENESIS.
};

/// The image of every instrument published.
class Images {
public:
    /// Merges an update of the instrument into its image.
    void merge(const std::string& topic, const Record& record, Encoding encoding,
               std::uint64_t time);

    /// The images of the instruments whose topics begin with `prefix`, by topic.
    std::vector<std::pair<std::string, const Image*>> matching(const std::string& prefix) const;

    /// An image's body, with its time as MSG_GENESIS.
    static std::string body(const Image& image);

private:
    std::map<std::string, Image> m_images;
};

/// The broadcast server: several subscription ports, on each of which live updates go out under
/// their instrument topic, and the messages of a subscription under its one-time topic.
///
/// One thread at a time may use it.
class BroadcastServer {
public:
    /// Binds one port for each number; throws when one cannot be bound.
    BroadcastServer(zmq::context_t& context, const std::vector<std::uint16_t>& ports);

    const std::vector<std::unique_ptr<SubscriptionPort>>& ports() const { return m_ports; }

    /// Nothing when the feed has no such port.
    SubscriptionPort* port(std::uint16_t number) const;

    /// On every port.
    void send(const Frames& frames) const;

private:
    std::vector<std::unique_ptr<SubscriptionPort>> m_ports;
};

}  // namespace feedsim
