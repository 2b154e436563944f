#pragma once

#include <string>
#include <string_view>

#include "feedsim/frames.h"

// The bytes of ZeroMQ's wire protocol, ZMTP 3.0, for whoever plays a server on a plain socket.

namespace feedsim {

/// All that a server of that socket type ("XPUB", "ROUTER") says to open a connection. Messages may
/// follow once the client has sent its own handshake.
std::string zmtp_handshake(std::string_view socket_type);

std::string zmtp_message(const Frames& frames);

}  // namespace feedsim
