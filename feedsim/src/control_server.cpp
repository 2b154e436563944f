#include "feedsim/control_server.h"

#include <charconv>
#include <iterator>

#include <vector>
#include <zmq_addon.hpp>

#include <rapidjson/document.h>

#include "cipher.h"

namespace feedsim {
namespace {

constexpr std::size_t uuid_size = 16;

// [routing id][request id][IV][ciphertext]
constexpr std::size_t request_frames = 4;

std::string text_of(const zmq::message_t& frame) {
    return {frame.data<char>(), frame.size()};
}

std::string string_member(const rapidjson::Document& document, const char* name) {
    const auto found = document.FindMember(name);
    if (found == document.MemberEnd() || !found->value.IsString()) return {};
    return {found->value.GetString(), found->value.GetStringLength()};
}

std::uint64_t number_member(const rapidjson::Document& document, const char* name) {
    const std::string text = string_member(document, name);
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

ControlServer::ControlServer(zmq::context_t& context, std::uint16_t port)
    : m_socket(context, zmq::socket_type::router) {
    m_socket.set(zmq::sockopt::linger, 0);
    m_socket.set(zmq::sockopt::sndhwm, 0);
    m_socket.set(zmq::sockopt::rcvhwm, 0);
    m_socket.set(zmq::sockopt::router_mandatory, 1);
    m_socket.bind("tcp://127.0.0.1:" + std::to_string(port));
}

std::optional<Envelope> ControlServer::receive() {
    for (;;) {
        std::vector<zmq::message_t> frames;
        if (!zmq::recv_multipart(m_socket, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
            return std::nullopt;
        }
        if (frames.size() != request_frames || frames[0].size() != uuid_size ||
            frames[1].size() != uuid_size) {
            continue;
        }
        return Envelope{uuid_text(text_of(frames[0])), uuid_text(text_of(frames[1])),
                        text_of(frames[2]), text_of(frames[3])};
    }
}

bool ControlServer::send(const std::string& connection_id, const Frames& frames) {
    constexpr auto more = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
    try {
        // With mandatory routing an unknown peer fails the first frame, and nothing is sent.
        if (!m_socket.send(zmq::buffer(uuid_bytes(connection_id)), more)) return false;
        for (std::size_t index = 0; index < frames.size(); ++index) {
            const bool last = index + 1 == frames.size();
            if (!m_socket.send(zmq::buffer(frames[index]),
                               last ? zmq::send_flags::dontwait : more)) {
                return false;
            }
        }
        return true;
    } catch (const zmq::error_t&) {
        return false;
    }
}

std::optional<ControlRequest> open_request(const Envelope& envelope, const std::string& key) {
    std::optional<std::string> text = unseal(key, envelope.iv, envelope.ciphertext);
    if (!text) return std::nullopt;
    const std::string& json = *text;
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    if (document.HasParseError() || !document.IsObject()) return std::nullopt;

    ControlRequest request;
    request.type = string_member(document, "message_type");
    if (request.type.empty()) return std::nullopt;
    request.text = std::move(*text);
    request.topic = string_member(document, "topic");
    request.snapshot = string_member(document, "snapshot_required") == "Y";
    request.data_mode = string_member(document, "data_mode");
    request.start = number_member(document, "start_epoch");
    request.end = number_member(document, "end_epoch");
    request.file = string_member(document, "key");
    return request;
}

}  // namespace feedsim
