#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include <zlib.h>

#include "brio/brio_networking.h"
#include "brio/brio_system.h"
#include "brio/brio_thread.h"
#include "brio_rt_fidcache.h"
#include "brio_rt_wire.h"

// The connection of a record consumer: the requests going out and the messages coming in, each a
// queue under its own lock, and the network worker between them and the server. Each side wakes the
// other with one byte on a loopback socket pair, only when its queue turns from empty to not empty.

namespace brio {

inline constexpr std::int32_t RT_E_SHUTDOWN = -63;

enum RT_RequestType : std::int32_t {
    RT_REQUEST = 1,
    RT_REQUEST_SNAPSHOT = 2,
    RT_CANCEL = 3,
    RT_LOGIN = 4,
    RT_LOGOUT = 5,
};

/// One request to the server, recycled through a process-wide pool.
struct RT_Request {
    void reset();

    std::int32_t tag = -1;
    std::int32_t type = RT_REQUEST;
    std::int32_t word = 0;
    std::string service;
    std::string key;
    std::string options;
    std::string attributes;  ///< For a login, the authentication data, which is never printed.
    RT_Request* pool_next = nullptr;
};

/// "REQ(T:7 K:key S:service snap:1)", "CXL(7)", "LOGIN(service,user,AUTH:{OPAQUE sz=12},)", ...
std::ostream& operator<<(std::ostream& stream, const RT_Request& request);

RT_Request* rt_request_get();
void rt_request_put(RT_Request* request) noexcept;

struct RT_RequestReturn {
    void operator()(RT_Request* request) const noexcept { rt_request_put(request); }
};
using RT_RequestPtr = std::unique_ptr<RT_Request, RT_RequestReturn>;

using RT_MessageList = std::deque<std::unique_ptr<RT_Message>>;

/// The closing message of a connection: tag 0, key "DISCONNECTED", FIN and ERR, err
/// `RT_E_SHUTDOWN` and the reason as its error text.
std::unique_ptr<RT_Message> make_disconnected_message(
    std::string_view reason = "disconnect() called");

/// Writes one byte; logs a failure.
void rt_notify(sys_socket socket, std::uint8_t byte);

struct RT_Drained {
    std::uint32_t sum = 0;
    std::uint32_t count = 0;
};

/// Reads and discards what is waiting on a non-blocking socket.
RT_Drained rt_drain(sys_socket socket);

/// Frees the pools' free nodes; bodies and requests given back later are freed at once. Runs by
/// itself when the library is unloaded.
void rt_close_pools() noexcept;

/// Called on the worker's thread after each wake-up of the consumer.
using RT_MessagesAvailable = void (*)(void* closure);

/// Any thread may queue and take; `open`, `start` and `stop` are the owner's, under its lock.
class ConsumerConnection {
public:
    ConsumerConnection() = default;
    ~ConsumerConnection();
    ConsumerConnection(const ConsumerConnection&) = delete;
    ConsumerConnection& operator=(const ConsumerConnection&) = delete;

    /// Opens the two wake-up pairs. 0 or the socket status.
    int open();

    /// Connects to the server at `port` on this host and starts the worker. 0 or the status.
    int start(std::uint16_t port);

    /// Queues a copy; wakes the worker when the queue was empty.
    void send_request(const RT_Request& request);
    void send_cancel(std::int32_t tag);

    /// Moves the messages to the end of the queue; wakes the consumer on the first post after a
    /// take.
    void post(RT_MessageList messages);
    void post_one(std::unique_ptr<RT_Message> message);
    /// Moves every queued message to the end of `list`.
    void take_messages(RT_MessageList& list);

    /// Stops and joins the worker, closes and empties everything. Nothing when it does not run.
    int stop(bool wake_consumer);
    /// Closes the server socket, empties the buffers and ends the inflate stream.
    void close();
    void clear_requests();
    void clear_messages();

    void set_messages_available(RT_MessagesAvailable callback, void* closure);

    /// Readable while the consumer has not drained a wake-up.
    sys_socket consumer_wakeup() const { return m_consumer_receive.get(); }

private:
    void run();
    bool serve();
    bool send_pending();
    bool receive();
    void fail(std::string_view reason);
    void wait_for_stop();

    sys_monitor m_lock;

    // Network side: bytes received, bytes inflated and cut into frames, bytes still to send.
    std::string m_received;
    RT_FrameReader m_frames;
    std::string m_outgoing;

    sys_mutex m_request_mutex;
    std::deque<RT_RequestPtr> m_requests;

    sys_mutex m_message_mutex;
    RT_MessageList m_messages;
    std::uint64_t m_posts = 0;
    RT_MessagesAvailable m_messages_available = nullptr;
    void* m_messages_available_closure = nullptr;

    Socket m_worker_wakeup;   // written by the connection
    Socket m_worker_receive;  // read by the worker
    Socket m_consumer_wakeup;
    Socket m_consumer_receive;
    sys_socket m_server = invalid_socket;

    bool m_running = false;
    Thread m_worker;
    std::atomic<bool> m_stopping{false};

    z_stream m_inflate{};
    bool m_inflating = false;
};

}  // namespace brio
