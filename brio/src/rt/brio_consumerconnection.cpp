#include "brio_consumerconnection.h"

#include <ostream>

#include "brio/brio_logger.h"
#include "brio_rt_pool.h"

namespace brio {

namespace {

constinit RT_Pool<RT_MessageBody> body_pool;
constinit RT_Pool<RT_Request> request_pool;

// Runs when the library is unloaded.
struct PoolTeardown {
    ~PoolTeardown() { rt_close_pools(); }
} pool_teardown;

constexpr std::size_t receive_chunk = 64 * 1024;

std::string_view text(std::string_view bytes) {
    return bytes.substr(0, bytes.find('\0'));
}

}  // namespace

RT_MessageBody* rt_body_get() {
    return body_pool.get();
}
void rt_body_put(RT_MessageBody* body) noexcept {
    body_pool.put(body);
}
RT_Request* rt_request_get() {
    return request_pool.get();
}
void rt_request_put(RT_Request* request) noexcept {
    request_pool.put(request);
}

void rt_close_pools() noexcept {
    body_pool.close();
    request_pool.close();
}

void RT_Request::reset() {
    tag = -1;
    type = RT_REQUEST;
    word = 0;
    service.clear();
    key.clear();
    options.clear();
    attributes.clear();
}

std::ostream& operator<<(std::ostream& stream, const RT_Request& request) {
    switch (request.type) {
        case RT_REQUEST:
        case RT_REQUEST_SNAPSHOT:
            stream << "REQ(T:" << request.tag << " K:" << text(request.key)
                   << " S:" << text(request.service)
                   << " snap:" << (request.type == RT_REQUEST_SNAPSHOT ? 1 : 0);
            if (!request.options.empty()) stream << " o:" << text(request.options);
            if (!request.attributes.empty()) stream << " a:" << text(request.attributes);
            return stream << ")";
        case RT_CANCEL: return stream << "CXL(" << request.tag << ")";
        case RT_LOGIN:
            // The attributes of a login hold the authentication data: only their size is shown.
            return stream << "LOGIN(" << text(request.service) << "," << text(request.key) << ","
                          << "AUTH:{OPAQUE sz=" << request.attributes.size() << "},"
                          << text(request.options) << ")";
        case RT_LOGOUT:
            return stream << "LOGOUT(" << text(request.service) << "," << text(request.key) << ","
                          << text(request.attributes) << "," << text(request.options) << ")";
        default:
            return stream << "UNKNOWN(" << text(request.service) << "," << text(request.key) << ","
                          << text(request.attributes) << "," << text(request.options) << ")";
    }
}

std::unique_ptr<RT_Message> make_disconnected_message(std::string_view reason) {
    auto message = std::make_unique<RT_Message>();
    message->tag = 0;
    message->set_key("DISCONNECTED");
    message->flags |= RT_FLAG_FIN;
    message->err = RT_E_SHUTDOWN;
    message->body->error_text.assign(reason);
    if (message->err != 0) message->flags |= RT_FLAG_ERR;
    return message;
}

void rt_notify(sys_socket socket, std::uint8_t byte) {
    std::int32_t sent = 0;
    int status = sys_send(socket, &byte, 1, sent);
    if (status == 0 && sent != 1) status = sys_not_connected;
    if (status != 0) BRIO_ERROR("Could not send notify e:" << status);
}

RT_Drained rt_drain(sys_socket socket) {
    RT_Drained drained;
    unsigned char buffer[256];
    for (;;) {
        std::int32_t received = 0;
        int status = sys_recv(socket, buffer, sizeof buffer, received);
        if (status == sys_would_block) return drained;
        if (status == 0 && received == 0) status = sys_not_connected;
        if (status != 0) {
            BRIO_ERROR("RT: something strange is happening e:" << status << " nb:" << 0);
            return drained;
        }
        for (std::int32_t i = 0; i < received; ++i) drained.sum += buffer[i];
        drained.count += static_cast<std::uint32_t>(received);
    }
}

// --- Queues -------------------------------------------------------------------------------------

ConsumerConnection::~ConsumerConnection() {
    stop(false);
    close();
    clear_requests();
    clear_messages();
}

int ConsumerConnection::open() {
    if (int status = sys_tcp_pipe_open(m_worker_wakeup.out(), m_worker_receive.out())) {
        return status;
    }
    return sys_tcp_pipe_open(m_consumer_wakeup.out(), m_consumer_receive.out());
}

void ConsumerConnection::send_request(const RT_Request& request) {
    RT_RequestPtr copy(rt_request_get());
    copy->tag = request.tag;
    copy->type = request.type;
    copy->word = request.word;
    copy->service = request.service;
    copy->key = request.key;
    copy->options = request.options;
    copy->attributes = request.attributes;
    sys_mutex_guard lock(m_request_mutex);
    m_requests.push_back(std::move(copy));
    if (m_requests.size() == 1) rt_notify(m_worker_wakeup.get(), 0);
}

void ConsumerConnection::send_cancel(std::int32_t tag) {
    RT_RequestPtr cancel(rt_request_get());
    cancel->tag = tag;
    cancel->type = RT_CANCEL;
    send_request(*cancel);
}

void ConsumerConnection::post(RT_MessageList messages) {
    if (messages.empty()) return;
    std::uint64_t posts = 0;
    RT_MessagesAvailable callback = nullptr;
    void* closure = nullptr;
    {
        sys_mutex_guard lock(m_message_mutex);
        for (auto& message : messages) m_messages.push_back(std::move(message));
        posts = m_posts++;
        callback = m_messages_available;
        closure = m_messages_available_closure;
    }
    if (posts != 0) return;
    rt_notify(m_consumer_wakeup.get(), 1);
    if (callback != nullptr) callback(closure);
}

void ConsumerConnection::post_one(std::unique_ptr<RT_Message> message) {
    RT_MessageList list;
    list.push_back(std::move(message));
    post(std::move(list));
}

void ConsumerConnection::take_messages(RT_MessageList& list) {
    sys_mutex_guard lock(m_message_mutex);
    for (auto& message : m_messages) list.push_back(std::move(message));
    m_messages.clear();
    m_posts = 0;
}

void ConsumerConnection::clear_requests() {
    std::deque<RT_RequestPtr> requests;
    sys_mutex_guard lock(m_request_mutex);
    requests.swap(m_requests);
}

void ConsumerConnection::clear_messages() {
    RT_MessageList messages;
    sys_mutex_guard lock(m_message_mutex);
    messages.swap(m_messages);
    m_posts = 0;
}

void ConsumerConnection::set_messages_available(RT_MessagesAvailable callback, void* closure) {
    sys_mutex_guard lock(m_message_mutex);
    m_messages_available = callback;
    m_messages_available_closure = closure;
}

// --- Start and stop -----------------------------------------------------------------------------

int ConsumerConnection::start(std::uint16_t port) {
    sys_monitor_guard lock(m_lock);
    if (m_running) return sys_invalid_argument;
    Socket server;
    if (int status = sys_tcp_connect(server.out(), port)) return status;
    if (int status = sys_so_set_blocking(server.get(), false)) return status;
    if (inflateInit(&m_inflate) != Z_OK) return sys_invalid_argument;
    m_inflating = true;
    m_server = server.release();
    m_stopping = false;
    try {
        m_worker = Thread("rt-worker", [this] { run(); });
    } catch (...) {
        close();
        return sys_invalid_argument;
    }
    m_running = true;
    return 0;
}

int ConsumerConnection::stop(bool wake_consumer) {
    sys_monitor_guard lock(m_lock);
    if (!m_running) return 0;
    m_stopping = true;
    rt_notify(m_worker_wakeup.get(), 0);
    if (wake_consumer) rt_notify(m_consumer_wakeup.get(), 0);

    lock.unlock();
    m_worker.join();
    lock.lock();

    close();
    clear_messages();
    clear_requests();
    m_running = false;
    m_stopping = false;
    m_received.clear();
    m_received.shrink_to_fit();
    rt_drain(m_consumer_receive.get());
    rt_drain(m_worker_receive.get());
    return 0;
}

void ConsumerConnection::close() {
    if (m_server != invalid_socket) {
        sys_close(m_server);
        m_server = invalid_socket;
    }
    m_received.clear();
    m_frames.clear();
    m_outgoing.clear();
    if (!m_inflating) return;
    m_inflating = false;
    const int status = inflateEnd(&m_inflate);
    if (status != Z_OK && !m_stopping) BRIO_ERROR("inflateEnd failed; e: " << status);
}

// --- The worker ---------------------------------------------------------------------------------

void ConsumerConnection::run() {
    if (serve()) return;
    wait_for_stop();
}

// Serves the connection until it is stopped (true) or fails (false).
bool ConsumerConnection::serve() {
    for (;;) {
        PollItem items[2];
        items[0] = {m_worker_receive.get(), poll_readable, 0};
        const std::int16_t server_events =
            m_outgoing.empty() ? poll_readable : std::int16_t(poll_readable | poll_writable);
        items[1] = {m_server, server_events, 0};
        std::int32_t ready = 0;
        if (int status = sys_poll(items, 2, ready, -1)) {
            fail("poll failed, e:" + std::to_string(status));
            return false;
        }
        if ((items[0].revents & poll_readable) != 0) {
            rt_drain(m_worker_receive.get());
            if (m_stopping) return true;
            std::deque<RT_RequestPtr> requests;
            {
                sys_mutex_guard lock(m_request_mutex);
                requests.swap(m_requests);
            }
            for (const auto& request : requests) rt_encode_request(*request, m_outgoing);
        }
        if ((items[1].revents & poll_readable) != 0 && !receive()) return false;
        if (!m_outgoing.empty() && !send_pending()) return false;
    }
}

bool ConsumerConnection::send_pending() {
    while (!m_outgoing.empty()) {
        std::int32_t sent = 0;
        const int status = sys_send(m_server, m_outgoing.data(), m_outgoing.size(), sent);
        if (status == sys_would_block) return true;
        if (status != 0) {
            fail("send failed, e:" + std::to_string(status));
            return false;
        }
        m_outgoing.erase(0, static_cast<std::size_t>(sent));
    }
    return true;
}

bool ConsumerConnection::receive() {
    m_received.resize(receive_chunk);
    std::int32_t received = 0;
    const int status = sys_recv(m_server, m_received.data(), m_received.size(), received);
    if (status == sys_would_block) return true;
    if (status != 0) {
        fail("receive failed, e:" + std::to_string(status));
        return false;
    }
    if (received == 0) {
        fail("the server closed the connection");
        return false;
    }

    m_inflate.next_in = reinterpret_cast<Bytef*>(m_received.data());
    m_inflate.avail_in = static_cast<uInt>(received);
    RT_MessageList decoded;
    char inflated[receive_chunk];
    while (m_inflate.avail_in != 0) {
        m_inflate.next_out = reinterpret_cast<Bytef*>(inflated);
        m_inflate.avail_out = sizeof inflated;
        const int result = inflate(&m_inflate, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_BUF_ERROR) {
            post(std::move(decoded));
            fail("inflate failed, e:" + std::to_string(result));
            return false;
        }
        const std::size_t produced = sizeof inflated - m_inflate.avail_out;
        if (result == Z_BUF_ERROR && produced == 0) break;
        m_frames.append({inflated, produced});
        std::string_view payload;
        for (;;) {
            const RT_FrameReader::Result next = m_frames.next(payload);
            if (next == RT_FrameReader::Result::need_more) break;
            if (next == RT_FrameReader::Result::invalid) {
                post(std::move(decoded));
                fail("empty or oversized frame");
                return false;
            }
            auto message = std::make_unique<RT_Message>();
            if (!rt_decode_message(payload, *message)) {
                post(std::move(decoded));
                fail("malformed frame of " + std::to_string(payload.size()) + " bytes");
                return false;
            }
            decoded.push_back(std::move(message));
        }
    }
    post(std::move(decoded));
    return true;
}

void ConsumerConnection::fail(std::string_view reason) {
    BRIO_ERROR("RT: closing the server connection: " << reason);
    sys_close(m_server);
    m_server = invalid_socket;
    post_one(make_disconnected_message(reason));
}

void ConsumerConnection::wait_for_stop() {
    while (!m_stopping) {
        std::int32_t revents = 0;
        if (sys_wait_readable(m_worker_receive.get(), poll_readable, revents, -1) != 0) return;
        rt_drain(m_worker_receive.get());
    }
}

}  // namespace brio
