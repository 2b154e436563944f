#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "brio/brio_cancellation.h"
#include "core/error.h"

namespace Corvane::Ravimore {

/// A TCP client for one thread, in which every call has a deadline. A deadline that passes closes
/// the socket; the client can connect again after any failure.
class BlockingTcpClient {
public:
    using Timeout = std::chrono::microseconds;

    static constexpr std::size_t max_message_size = 1024 * 1024;

    /// Once `cancellation` comes, the call under way and every later one fail at once, as if
    /// their deadline had passed; nothing cancels them when it is null. It outlives the client.
    explicit BlockingTcpClient(const brio::Cancellation* cancellation = nullptr);
    ~BlockingTcpClient();

    /// Connects to the first address of "name:port" that accepts. One `timeout` covers all of the
    /// addresses, but not the look-up of the name.
    Error connect(const std::string& host, Timeout timeout);

    /// Waits until the bytes received hold one whole JSON object, and hands out all of them, which
    /// may be more than that object. Fails, and closes the socket, when `max_message_size` bytes
    /// hold none.
    Error read_message(Timeout timeout, std::string& out);

    /// Sends exactly `text`.
    Error write_message(const std::string& text, Timeout timeout);

private:
    class Impl;
    const brio::Cancellation* m_cancellation;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace Corvane::Ravimore
