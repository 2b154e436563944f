#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "feedsim/frames.h"

// The bytes of ZeroMQ's wire protocol, ZMTP 3.0, for whoever plays a server on a plain socket.

namespace feedsim {

/// The flags byte that leads each frame.
namespace zmtp_flag {
inline constexpr std::uint8_t more = 0x01;     ///< Another frame of the message follows.
inline constexpr std::uint8_t long_ = 0x02;    ///< The length takes 8 bytes, not 1.
inline constexpr std::uint8_t command = 0x04;  ///< A command, not a message frame.
}  // namespace zmtp_flag

inline constexpr std::size_t zmtp_greeting_size = 64;

/// The signature, version 3.0, the NULL mechanism, not as server, and the filler.
std::string zmtp_greeting();

/// The READY command of the NULL mechanism, naming the socket type ("XPUB", "ROUTER"). It follows
/// the exchange of greetings.
std::string zmtp_ready(std::string_view socket_type);

/// Each frame with its flags and length, all but the last marked as having more to come.
std::string zmtp_message(const Frames& frames);

}  // namespace feedsim
