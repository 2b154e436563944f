/*
 * Runs a TCP server for one client at a time on its own thread, and builds the messages that tests
 * send. The thread polls a wake-up pipe, the listener and the client, and puts decoded requests in
 * a queue that tests read through waiting calls. Tests send from their own thread, while closing a
 * live client is left to the server's thread. m_mutex guards the client socket, its deflate stream
 * and the queue, and m_changed signals each change to them.
 */
#include "rt_test_server.h"

#include <chrono>
#include <stdexcept>

#include "brio_rt_wire.h"
#include "support/wait.h"

namespace rt_test {

using namespace brio;

// Throws when a field is refused, so a test cannot go on with a message that lacks one of its
// fields.
std::unique_ptr<RT_Message> make_message(std::int32_t tag, std::uint8_t flags, std::string_view key,
                                         std::initializer_list<Field> fields) {
    auto message = std::make_unique<RT_Message>();
    message->tag = tag;
    message->flags = flags;
    message->set_key(key);
    for (const auto& [fid, value] : fields) {
        if (!message->body->add_field(fid, value)) throw std::length_error("field does not fit");
    }
    return message;
}

// The type travels as the message key with tag 0 and no flags. Each service becomes another field
// with the same id 9000, so their order in the body is the order given.
std::unique_ptr<RT_Message> make_control(std::string_view type,
                                         std::initializer_list<std::string> services) {
    auto message = make_message(0, 0, type);
    for (const std::string& service : services) message->body->add_field(9000, service);
    return message;
}

TestServer::TestServer() {
    if (sys_tcp_server_open(m_listener.out()) != 0) throw std::runtime_error("no listener");
    SockAddr local;
    sys_getsockname(m_listener.get(), local);
    m_port = local.port;
    sys_tcp_pipe_open(m_stop_write.out(), m_stop_read.out());
    // The thread starts last because run() polls the listener and the pipe at once.
    m_thread = std::thread([this] { run(); });
}

TestServer::~TestServer() {
    // The flag must be set before the wake-up, since the thread looks at it only after poll
    // returns. Without the wake-up the poll, which has no timeout, could block forever and join
    // with it. The client is closed after the join, when no other thread uses it.
    m_stopping = true;
    wake();
    m_thread.join();
    close_client();
}

void TestServer::wake() {
    std::int32_t sent = 0;
    const char byte = 0;
    sys_send(m_stop_write.get(), &byte, 1, sent);
}

// Runs on the server's thread, or once it has ended.
void TestServer::close_client() {
    // Takes the mutex itself, so callers must not hold it; accept_client calls this before it
    // locks.
    std::lock_guard lock(m_mutex);
    if (m_client != invalid_socket) sys_close(m_client);
    m_client = invalid_socket;
    // deflateEnd may run only on a stream that was initialised and not yet ended, which
    // m_deflating records.
    if (m_deflating) deflateEnd(&m_deflate);
    m_deflating = false;
    m_drop = false;
    m_changed.notify_all();
}

void TestServer::run() {
    while (!m_stopping) {
        PollItem items[3] = {{m_stop_read.get(), poll_readable, 0},
                             {m_listener.get(), poll_readable, 0},
                             {invalid_socket, 0, 0}};
        {
            // Held only to copy the socket. Keeping it during the endless poll would block senders
            // and every waiting call.
            std::lock_guard lock(m_mutex);
            items[2] = {m_client, m_client == invalid_socket ? std::int16_t(0) : poll_readable, 0};
        }
        std::int32_t ready = 0;
        // Without a client only the first two items are polled, and the third keeps its zero
        // revents, so read_client is not called.
        if (sys_poll(items, items[2].socket == invalid_socket ? 2 : 3, ready, -1) != 0) return;
        if ((items[0].revents & poll_readable) != 0) {
            char drained[64];
            std::int32_t received = 0;
            // Empties the pipe, as a byte left in it would make the next poll return at once.
            // Several wake-ups may merge into one round, which is enough because the flags carry
            // the meaning.
            while (sys_recv(m_stop_read.get(), drained, sizeof drained, received) == 0 &&
                   received > 0) {
            }
            if (m_stopping) return;
            if (m_drop) {
                close_client();
                // items still holds the socket just closed, so the poll set has to be built again.
                continue;
            }
        }
        if ((items[1].revents & poll_readable) != 0) accept_client();
        if ((items[2].revents & poll_readable) != 0) read_client();
    }
}

void TestServer::accept_client() {
    sys_socket client = invalid_socket;
    if (sys_tcp_accept(m_listener.get(), client) != 0) return;
    // A new connection replaces the previous one. It gets a fresh deflate stream and an empty
    // receive buffer, because neither compression state nor half a frame may carry over between
    // connections.
    close_client();
    std::lock_guard lock(m_mutex);
    m_client = client;
    deflateInit(&m_deflate, Z_DEFAULT_COMPRESSION);
    m_deflating = true;
    m_received.clear();
    m_changed.notify_all();
}

void TestServer::read_client() {
    std::lock_guard lock(m_mutex);
    char buffer[4096];
    std::int32_t received = 0;
    if (sys_recv(m_client, buffer, sizeof buffer, received) != 0 || received == 0) {
        sys_close(m_client);
        m_client = invalid_socket;
        if (m_deflating) deflateEnd(&m_deflate);
        m_deflating = false;
        m_changed.notify_all();
        return;
    }
    m_received.append(buffer, static_cast<std::size_t>(received));
    // A new reader parses the buffered bytes from their start on each call. Complete frames are
    // counted in consumed and cut off afterwards; the start of an unfinished frame stays for the
    // next read. A frame that does not decode as a request is skipped but still consumed.
    RT_FrameReader frames;
    frames.append(m_received);
    std::string_view payload;
    std::size_t consumed = 0;
    while (frames.next(payload) == RT_FrameReader::Result::frame) {
        RT_Request request;
        if (rt_decode_request(payload, request)) m_requests.push_back(request);
        consumed += rt_frame_header + payload.size();
    }
    m_received.erase(0, consumed);
    m_changed.notify_all();
}

// Returns the oldest request, or nothing once support::patience has passed. The wait gives up the
// mutex, so the server's thread can add requests meanwhile.
std::optional<RT_Request> TestServer::next_request() {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, support::patience, [this] { return !m_requests.empty(); })) {
        return std::nullopt;
    }
    RT_Request request = m_requests.front();
    m_requests.pop_front();
    return request;
}

// A request already queued gives false at once, so earlier ones have to be taken or forgotten
// first. True takes the full 100 ms.
bool TestServer::quiet() {
    std::unique_lock lock(m_mutex);
    return !m_changed.wait_for(lock, std::chrono::milliseconds(100),
                               [this] { return !m_requests.empty(); });
}

void TestServer::forget_requests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

bool TestServer::wait_for_client() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, support::patience,
                              [this] { return m_client != invalid_socket; });
}

bool TestServer::wait_for_no_client() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, support::patience,
                              [this] { return m_client == invalid_socket; });
}

void TestServer::send(const RT_Message& message) {
    std::string frame;
    rt_encode_message(message, frame);
    send_bytes(frame);
}

void TestServer::send_bytes(std::string_view bytes, bool compress) {
    if (!wait_for_client()) throw std::runtime_error("no client");
    std::lock_guard lock(m_mutex);
    std::string out;
    if (compress) {
        m_deflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        m_deflate.avail_in = static_cast<uInt>(bytes.size());
        char chunk[16384];
        do {
            m_deflate.next_out = reinterpret_cast<Bytef*>(chunk);
            m_deflate.avail_out = sizeof chunk;
            // Z_SYNC_FLUSH writes out all input so far, so the client can decode this message
            // without waiting for more, and keeps the stream open for the next one. A completely
            // filled chunk may mean that output is still pending, hence the loop.
            deflate(&m_deflate, Z_SYNC_FLUSH);
            out.append(chunk, sizeof chunk - m_deflate.avail_out);
        } while (m_deflate.avail_out == 0);
    } else {
        out.assign(bytes);
    }
    std::size_t done = 0;
    // sys_send may take only part of the bytes, so done advances by what was sent. A full socket
    // buffer leads to a wait for writability and another try.
    while (done < out.size()) {
        std::int32_t sent = 0;
        const int status = sys_send(m_client, out.data() + done, out.size() - done, sent);
        if (status == sys_would_block) {
            std::int32_t revents = 0;
            sys_wait_readable(m_client, poll_writable, revents, 1000);
            continue;
        }
        if (status != 0) return;
        done += static_cast<std::size_t>(sent);
    }
}

void TestServer::drop() {
    {
        std::lock_guard lock(m_mutex);
        if (m_client == invalid_socket) return;
        // Only a request to close: the server's thread does it after the wake-up, so the socket is
        // not closed while being polled. The lock ends with this block because both close_client
        // and the wait below need the mutex.
        m_drop = true;
    }
    wake();
    wait_for_no_client();
}

}  // namespace rt_test
