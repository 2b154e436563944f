#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <zmq_addon.hpp>

namespace kpo {

/// A message socket, used by one thread at a time. Types, options and flags are ZeroMQ's numbers.
///
/// A send or receive that would block returns false or 0; every other failure throws
/// `zmq::error_t`. A call that a signal interrupts is resumed.
class ISocket {
public:
    virtual ~ISocket() = default;

    virtual void setsockopt(int option, const void* value, std::size_t length) = 0;
    virtual void getsockopt(int option, void* value, std::size_t* length) = 0;

    /// Empties the message once it is queued.
    virtual bool send(zmq::message_t& message, int flags) = 0;
    bool send(zmq::message_t&& message, int flags) { return send(message, flags); }
    virtual std::size_t send(const void* buffer, std::size_t length, int flags) = 0;

    /// Replaces what `message` held by one whole message; leaves it empty when none waits.
    virtual bool recv(zmq::multipart_t& message, int flags) = 0;
    virtual bool recv(zmq::message_t& message, int flags) = 0;
    /// Returns the size of the frame, which is cut when it is longer than the buffer.
    virtual std::size_t recv(void* buffer, std::size_t length, int flags) = 0;

    /// Does nothing when the socket is closed already.
    virtual void close() = 0;
    virtual void bind(const std::string& address) = 0;
    virtual void unbind(const std::string& address) = 0;
    virtual void connect(const std::string& address) = 0;
    virtual void disconnect(const std::string& address) = 0;

    /// Whether the socket is still open. It says nothing about peers.
    virtual bool connected() const = 0;
};

/// Any thread may call it. Throws `zmq::error_t` when no socket can be made.
class ISocketFactory {
public:
    virtual ~ISocketFactory() = default;

    virtual std::unique_ptr<ISocket> create_unique(int type) = 0;
    virtual std::shared_ptr<ISocket> create(int type) = 0;
};

/// A 4-byte integer option.
void set_int_option(ISocket& socket, int option, int value);
int get_int_option(ISocket& socket, int option);

/// Sends the frames as one message, taking each from `frames` as it goes. False when a frame would
/// block; the frames not sent stay in `frames`.
bool send_frames(ISocket& socket, zmq::multipart_t& frames, int flags);

class ZmqSocketAdapter final : public ISocket {
public:
    ZmqSocketAdapter(std::shared_ptr<zmq::context_t> context, int type);

    void setsockopt(int option, const void* value, std::size_t length) override;
    void getsockopt(int option, void* value, std::size_t* length) override;
    using ISocket::send;
    bool send(zmq::message_t& message, int flags) override;
    std::size_t send(const void* buffer, std::size_t length, int flags) override;
    bool recv(zmq::multipart_t& message, int flags) override;
    bool recv(zmq::message_t& message, int flags) override;
    std::size_t recv(void* buffer, std::size_t length, int flags) override;
    void close() override;
    void bind(const std::string& address) override;
    void unbind(const std::string& address) override;
    void connect(const std::string& address) override;
    void disconnect(const std::string& address) override;
    bool connected() const override;

    /// Null once closed.
    void* handle() { return m_socket.handle(); }
    const std::shared_ptr<zmq::context_t>& context() const { return m_context; }

private:
    // Ending a context waits for its sockets to close. Sharing it makes that wait empty, in
    // whichever order the factory and the sockets go.
    std::shared_ptr<zmq::context_t> m_context;
    zmq::socket_t m_socket;
};

/// Makes sockets in a context of its own, with one I/O thread and room for `max_sockets`.
class ZmqSocketAdapterFactory final : public ISocketFactory {
public:
    static constexpr int max_sockets = 1023;

    /// Throws `zmq::error_t` when there can be no context.
    ZmqSocketAdapterFactory();

    std::unique_ptr<ISocket> create_unique(int type) override;
    std::shared_ptr<ISocket> create(int type) override;

private:
    std::shared_ptr<zmq::context_t> m_context;
};

}  // namespace kpo
