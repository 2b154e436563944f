#pragma once

#include <string>
#include <utility>

namespace feedsim {

/// What a server on a TCP or TLS connection does in answer to a request.
struct Reply {
    /// Sends the bytes as they are, then closes the connection.
    static Reply raw(std::string bytes) { return {std::move(bytes), false}; }

    /// Closes the connection without a word.
    static Reply close() { return raw({}); }

    /// Sends the bytes, then says nothing more until the client leaves or the server stops.
    static Reply stall(std::string bytes = {}) { return {std::move(bytes), true}; }

    std::string bytes;
    bool stalls = false;
};

}  // namespace feedsim
