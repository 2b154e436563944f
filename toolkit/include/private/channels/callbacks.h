#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace Corvane::Ravimore {

namespace ServerMessages {
class ServerMessage;
}

// The components call these on their own threads, possibly while the command thread waits for the
// answer to a request. A callback therefore returns quickly, and takes no lock that is held across
// a request.

using ServerMessageCallback =
    std::function<void(const std::shared_ptr<ServerMessages::ServerMessage>&)>;

using ConnectionStateCallback = std::function<void(bool connected)>;

/// `count` is the number of snapshot updates that this one worker saw.
using SnapshotCompleteCallback =
    std::function<void(const std::string& topic, std::uint32_t count, const Error& error)>;

}  // namespace Corvane::Ravimore
