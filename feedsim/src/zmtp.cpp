/*
 * Builds, as plain byte strings, what one ZMTP 3.0 peer writes on a connection: first the fixed
 * greeting, then a READY command, then messages. The functions share no state and do no I/O, so
 * the caller must send the pieces in that order.
 */
#include "feedsim/zmtp.h"

#include <cstddef>
#include <cstring>

namespace feedsim {
namespace {

constexpr std::size_t short_frame_limit = 255;

}  // namespace

std::string zmtp_greeting() {
    std::string bytes(zmtp_greeting_size, '\0');
    bytes[0] = '\xff';
    bytes[9] = '\x7f';
    bytes[10] = 3;
    bytes[11] = 0;
    std::memcpy(bytes.data() + 12, "NULL", 4);
    return bytes;
}

std::string zmtp_ready(std::string_view socket_type) {
    std::string body = "\x05READY";
    const std::string_view name = "Socket-Type";
    body += static_cast<char>(name.size());
    body += name;
    // The property's value length, in network order.
    for (int shift = 24; shift >= 0; shift -= 8) {
        body += static_cast<char>((socket_type.size() >> shift) & 0xff);
    }
    body += socket_type;
    std::string frame;
    frame += static_cast<char>(zmtp_flag::command);
    // The short form has a single length byte, so the body must stay within 255: 22 bytes plus the
    // socket type, 26 for XPUB.
    frame += static_cast<char>(body.size());
    return frame + body;
}

std::string zmtp_message(const Frames& frames) {
    std::string bytes;
    for (std::size_t index = 0; index < frames.size(); ++index) {
        const std::string& frame = frames[index];
        const std::uint8_t flags = index + 1 < frames.size() ? zmtp_flag::more : 0;
        if (frame.size() > short_frame_limit) {
            bytes += static_cast<char>(flags | zmtp_flag::long_);
            // Eight length bytes, highest first: 300 ends in 01 2c.
            for (int shift = 56; shift >= 0; shift -= 8) {
                bytes += static_cast<char>((frame.size() >> shift) & 0xff);
            }
        } else {
            bytes += static_cast<char>(flags);
            bytes += static_cast<char>(frame.size());
        }
        bytes += frame;
    }
    return bytes;
}

}  // namespace feedsim
