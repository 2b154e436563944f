#include "feedsim/broadcast_server.h"

#include <iterator>

#include <utility>
#include <zmq_addon.hpp>

namespace feedsim {
namespace {

constexpr char unsubscribe_byte = 0;
constexpr char subscribe_byte = 1;

}  // namespace

SubscriptionPort::SubscriptionPort(zmq::context_t& context, std::uint16_t port)
    : m_number(port), m_socket(context, zmq::socket_type::xpub) {
    m_socket.set(zmq::sockopt::linger, 0);
    m_socket.set(zmq::sockopt::sndhwm, 0);
    m_socket.set(zmq::sockopt::rcvhwm, 0);
    m_socket.set(zmq::sockopt::xpub_manual, 1);
    m_socket.bind("tcp://127.0.0.1:" + std::to_string(port));
}

std::optional<SubscriptionPort::Change> SubscriptionPort::receive() {
    for (;;) {
        std::vector<zmq::message_t> frames;
        if (!zmq::recv_multipart(m_socket, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
            return std::nullopt;
        }
        if (frames.size() != 1 || frames[0].empty()) continue;
        const auto* bytes = frames[0].data<char>();
        if (bytes[0] != subscribe_byte && bytes[0] != unsubscribe_byte) continue;
        return Change{bytes[0] == subscribe_byte, std::string(bytes + 1, frames[0].size() - 1)};
    }
}

void SubscriptionPort::deliver(const std::string& prefix) {
    m_socket.set(zmq::sockopt::subscribe, prefix);
}

void SubscriptionPort::withhold(const std::string& prefix) {
    m_socket.set(zmq::sockopt::unsubscribe, prefix);
}

void SubscriptionPort::send(const Frames& frames) {
    for (std::size_t index = 0; index < frames.size(); ++index) {
        const bool last = index + 1 == frames.size();
        // A PUB-like socket never blocks: without a high-water mark it queues for every reader.
        (void)m_socket.send(zmq::buffer(frames[index]),
                            last ? zmq::send_flags::none : zmq::send_flags::sndmore);
    }
}

void Images::merge(const std::string& topic, const Record& record, Encoding encoding,
                   std::uint64_t time) {
    Image& image = m_images[topic];
    for (const auto& [id, value] : record) image.record[id] = value;
    image.encoding = encoding;
    image.time = time;
}

std::vector<std::pair<std::string, const Image*>> Images::matching(
    const std::string& prefix) const {
    std::vector<std::pair<std::string, const Image*>> found;
    for (auto image = m_images.lower_bound(prefix);
         image != m_images.end() && image->first.starts_with(prefix); ++image) {
        found.emplace_back(image->first, &image->second);
    }
    return found;
}

std::string Images::body(const Image& image) {
    Record record = image.record;
    record[field::msg_genesis] = static_cast<std::int64_t>(image.time);
    return encode(record, image.encoding);
}

BroadcastServer::BroadcastServer(zmq::context_t& context, const std::vector<std::uint16_t>& ports) {
    for (const std::uint16_t number : ports) {
        m_ports.push_back(std::make_unique<SubscriptionPort>(context, number));
    }
}

SubscriptionPort* BroadcastServer::port(std::uint16_t number) const {
    for (const auto& port : m_ports) {
        if (port->number() == number) return port.get();
    }
    return nullptr;
}

void BroadcastServer::send(const Frames& frames) const {
    for (const auto& port : m_ports) port->send(frames);
}

}  // namespace feedsim
