// Splits the input into a frame set of one of the three channels and decodes it as a server
// message, then prints it. A message that decodes must match its channel, print the same every
// time, and keep the fields of a grant empty when it was refused.
//
// Input: one byte whose remainder by 3 is the channel, then frames, each a length and its bytes.
// A length byte below 0xF0 is the length itself; from 0xF0 up its low four bits and the next byte
// make a length of up to 4095, so that frames too long to print are reached as well.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <zmq_addon.hpp>

#include "brio/brio_logger.h"
#include "wire/frames.h"
#include "wire/messagemetadata.h"
#include "wire/servermessages.h"

namespace {

using namespace Corvane::Ravimore;

constexpr std::uint8_t long_length = 0xF0;

void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The error lines are built as usual, but go nowhere: a fuzzer that prints each one runs slowly.
void discard(const brio::LogRecord* /*records*/, std::size_t /*count*/) {}

zmq::multipart_t split(const std::uint8_t* data, std::size_t size) {
    zmq::multipart_t frames;
    std::size_t at = 0;
    while (at < size) {
        std::size_t length = data[at++];
        if (length >= long_length && at < size) length = (length & 0x0F) << 8 | data[at++];
        if (length > size - at) length = size - at;
        frames.addmem(data + at, length);
        at += length;
    }
    return frames;
}

std::string printed(const ServerMessages::ServerMessage& message) {
    std::ostringstream out;
    out << message;
    return out.str();
}

void check_grants(const ServerMessagePtr& message) {
    using namespace ServerMessages;
    if (const auto* subscribe = dynamic_cast<const SubscribePermissionResponse*>(message.get())) {
        if (subscribe->get_response_code() != RESPONSE_OK &&
            (subscribe->m_port != 0 || !subscribe->m_iv.empty() ||
             !subscribe->m_one_time_topic.empty())) {
            fail("A refused subscription carries a grant");
        }
        if (!subscribe->get_extra_text().empty()) fail("The extra text is not empty");
    }
    if (const auto* recovery = dynamic_cast<const RecoveryPermissionResponse*>(message.get())) {
        if (recovery->get_response_code() != RESPONSE_OK &&
            (!recovery->m_iv.empty() || !recovery->m_one_time_topic.empty())) {
            fail("A refused recovery carries a grant");
        }
    }
    if (const auto* configuration = dynamic_cast<const ConfigurationResponse*>(message.get())) {
        if (configuration->get_response_code() != RESPONSE_OK &&
            !configuration->get_text().empty()) {
            fail("A refused configuration carries a text");
        }
    }
}

// The readers on their own, at every index and one past the end.
void read_each_frame(const zmq::multipart_t& frames) {
    for (std::size_t index = 0; index <= frames.size(); ++index) {
        std::string text;
        Bytes bytes;
        Uuid id;
        std::uint32_t count = 0;
        std::uint16_t port = 0;
        const bool present = check_frame_index(frames, index);
        if (read_string_frame(frames, index, text) != present) fail("Text read disagrees");
        if (read_bytes_frame(frames, index, bytes) != present) fail("Bytes read disagrees");
        if (present && (text.size() != frames[index].size() || bytes.size() != text.size())) {
            fail("A text or bytes field is not its whole frame");
        }
        const bool is_long_enough = present && frames[index].size() >= Uuid::size;
        if (read_uuid_frame(frames, index, id) != is_long_enough) fail("UUID read disagrees");
        (void)read_uint32_frame(frames, index, count);
        (void)read_uint16_frame(frames, index, port);

        MessageMetadata header;
        if (present && read_header(header, frames[index])) {
            for (const auto channel :
                 {ServerMessages::STREAMING, ServerMessages::CONTROL, ServerMessages::RECOVERY}) {
                if (message_type_name(header.type, channel).empty()) fail("Empty type name");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    brio::Logger::m_sink = discard;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto channel = static_cast<ServerMessages::Channel>(data[0] % 3);
    const zmq::multipart_t frames = split(data + 1, size - 1);

    (void)dump_frames(frames);
    read_each_frame(frames);

    const ServerMessagePtr message = create_server_message(frames, channel);
    if (message == nullptr) return 0;
    if (message->m_channel != channel) fail("A message of another channel");

    const std::string text = printed(*message);
    const ServerMessagePtr again = create_server_message(frames, channel);
    if (again == nullptr || printed(*again) != text) fail("Decoding the same frames twice differs");
    check_grants(message);
    return 0;
}
