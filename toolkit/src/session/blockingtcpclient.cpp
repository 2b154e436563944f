#include "session/blockingtcpclient.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace Corvane::Ravimore {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

/// Follows received text, a piece at a time, as far as the end of the first whole JSON object.
/// Braces inside strings do not count. A '}' that closes no object also ends it, so that text
/// which is no object fails in the parser at once rather than at the deadline.
class ObjectEnd {
public:
    /// True once `bytes`, after those given before, hold that end.
    bool found_in(std::string_view bytes) {
        for (const char byte : bytes) {
            if (m_in_string) {
                if (m_escaped) {
                    m_escaped = false;
                } else if (byte == '\\') {
                    m_escaped = true;
                } else if (byte == '"') {
                    m_in_string = false;
                }
            } else if (byte == '{') {
                ++m_depth;
            } else if (byte == '}') {
                if (m_depth <= 1) return true;
                --m_depth;
            } else if (byte == '"' && m_depth > 0) {
                m_in_string = true;
            }
        }
        return false;
    }

private:
    std::size_t m_depth = 0;
    bool m_in_string = false;
    bool m_escaped = false;
};

}  // namespace

class BlockingTcpClient::Impl {
public:
    explicit Impl(const brio::Cancellation* cancellation) : m_cancellation(cancellation) {
        if (cancellation == nullptr) return;
        // Closing the socket ends the operation under way, but only on the thread that runs it.
        m_watch.emplace(*cancellation, [this] { asio::post(m_context, [this] { close(); }); });
    }

    /// Throws when the name cannot be resolved.
    error_code connect(std::string_view name, std::string_view port, Timeout timeout) {
        if (cancelled()) return asio::error::operation_aborted;
        const auto addresses =
            tcp::resolver(m_context).resolve(name, port, tcp::resolver::address_configured);
        m_deadline = Clock::now() + timeout;
        error_code result = asio::error::host_not_found;
        for (const auto& address : addresses) {
            result = connect_to(address.endpoint());
            if (!result) return result;
            close();
            if (Clock::now() >= m_deadline || cancelled()) break;
        }
        return result;
    }

    error_code read(Timeout timeout, std::string& out) {
        if (cancelled()) return asio::error::operation_aborted;
        m_deadline = Clock::now() + timeout;
        std::string chunk(receive_size, '\0');
        while (m_input.size() < max_message_size) {
            const auto room = asio::buffer(chunk, max_message_size - m_input.size());
            std::size_t count = 0;
            m_socket.async_read_some(room, [&](const error_code& result, std::size_t received) {
                m_result = result;
                count = received;
            });
            if (const error_code result = finish_operation()) return result;

            const std::string_view received(chunk.data(), count);
            m_input += received;
            if (!m_object_end.found_in(received)) continue;
            m_object_end = {};
            out = std::exchange(m_input, {});
            return {};
        }
        m_input.clear();
        m_object_end = {};
        close();
        return asio::error::message_size;
    }

    error_code write(const std::string& text, Timeout timeout) {
        if (cancelled()) return asio::error::operation_aborted;
        m_deadline = Clock::now() + timeout;
        asio::async_write(m_socket, asio::buffer(text),
                          [this](const error_code& result, std::size_t) { m_result = result; });
        return finish_operation();
    }

private:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t receive_size = 64 * 1024;

    bool cancelled() const { return m_cancellation != nullptr && m_cancellation->cancelled(); }

    error_code connect_to(const tcp::endpoint& address) {
        if (const error_code result = open(address.protocol())) return result;
        m_socket.async_connect(address, [this](const error_code& result) { m_result = result; });
        return finish_operation();
    }

    // A socket that Asio opens itself is inherited by every program that the host starts.
    error_code open(const tcp& protocol) {
        close();
        const int descriptor =
            ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
        if (descriptor < 0) return {errno, boost::system::system_category()};
        error_code result;
        m_socket.assign(protocol, descriptor, result);
        if (result) ::close(descriptor);
        return result;
    }

    void close() {
        error_code ignored;
        m_socket.close(ignored);
    }

    /// Runs the operation just started until its handler has set `m_result`.
    error_code finish_operation() {
        m_context.restart();
        m_context.run_until(m_deadline);
        check_deadline();
        return *std::exchange(m_result, std::nullopt);
    }

    void check_deadline() {
        if (m_result) return;
        // Closing cancels the operation. Its handler refers to our caller's variables, so it has
        // to run before we return.
        close();
        m_context.run();
        m_result = asio::error::timed_out;
    }

    asio::io_context m_context;
    tcp::socket m_socket{m_context};
    Clock::time_point m_deadline;
    std::optional<error_code> m_result;
    std::string m_input;
    ObjectEnd m_object_end;
    const brio::Cancellation* const m_cancellation;
    /// Last, so that it ends before what its function uses.
    std::optional<brio::Cancellation::Watch> m_watch;
};

BlockingTcpClient::BlockingTcpClient(const brio::Cancellation* cancellation)
    : m_cancellation(cancellation) {}

BlockingTcpClient::~BlockingTcpClient() = default;

Error BlockingTcpClient::connect(const std::string& host, Timeout timeout) {
    const std::size_t colon = host.find(':');
    if (colon == std::string::npos) return {errc::bad_argument, "No port found in host " + host};
    const std::string name = host.substr(0, colon);
    std::string port = host.substr(colon + 1);
    port.resize(std::min(port.find(':'), port.size()));

    const auto failure = [&host](const std::string& reason) {
        return Error(errc::transport, "Unable to connect to " + host + ": " + reason);
    };
    try {
        // Made here, since it takes descriptors and a lack of them is a failure to connect.
        if (!m_impl) m_impl = std::make_unique<Impl>(m_cancellation);
        const error_code result = m_impl->connect(name, port, timeout);
        return result ? failure(result.message()) : Error::NoError;
    } catch (const std::exception& exception) {
        return failure(exception.what());
    }
}

Error BlockingTcpClient::read_message(Timeout timeout, std::string& out) {
    out.clear();
    const error_code result = m_impl ? m_impl->read(timeout, out) : asio::error::bad_descriptor;
    if (result) return {errc::transport, "Unable to read from socket: " + result.message()};
    return Error::NoError;
}

Error BlockingTcpClient::write_message(const std::string& text, Timeout timeout) {
    const error_code result = m_impl ? m_impl->write(text, timeout) : asio::error::bad_descriptor;
    if (result) return {errc::transport, "Unable to write to socket: " + result.message()};
    return Error::NoError;
}

}  // namespace Corvane::Ravimore
