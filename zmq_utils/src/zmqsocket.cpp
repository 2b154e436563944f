#include "kpo/zmqsocket.h"

#include <cerrno>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define KPO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KPO_THREAD_SANITIZER 1
#endif
#endif

#ifdef KPO_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace kpo {

namespace {

// libzmq is not instrumented, so the thread sanitizer cannot see that a message was written before
// it was sent and read after it was received. An edge for every hand-over shows it.
#ifdef KPO_THREAD_SANITIZER
char handover;
void before_send() {
    __tsan_release(&handover);
}
void after_receive() {
    __tsan_acquire(&handover);
}
#else
void before_send() {}
void after_receive() {}
#endif

/// Runs a libzmq call that returns -1 on failure until no signal interrupts it. False when it
/// would block; throws on any other failure.
template <typename Call>
bool call_resumed(Call call, int& result) {
    for (;;) {
        result = call();
        if (result >= 0) return true;
        const int error = zmq_errno();
        if (error == EINTR) continue;
        if (error == EAGAIN) return false;
        throw zmq::error_t(error);
    }
}

template <typename Call>
void call_checked(Call call) {
    int result = 0;
    if (!call_resumed(call, result)) throw zmq::error_t(EAGAIN);
}

}  // namespace

void set_int_option(ISocket& socket, int option, int value) {
    socket.setsockopt(option, &value, sizeof value);
}

int get_int_option(ISocket& socket, int option) {
    int value = 0;
    std::size_t length = sizeof value;
    socket.getsockopt(option, &value, &length);
    return value;
}

bool send_frames(ISocket& socket, zmq::multipart_t& frames, int flags) {
    flags &= ~ZMQ_SNDMORE;
    while (!frames.empty()) {
        const int more = frames.size() > 1 ? ZMQ_SNDMORE : 0;
        if (!socket.send(*frames.begin(), flags | more)) return false;
        frames.pop();
    }
    return true;
}

ZmqSocketAdapter::ZmqSocketAdapter(std::shared_ptr<zmq::context_t> context, int type)
    : m_context(std::move(context)), m_socket(*m_context, type) {}

void ZmqSocketAdapter::setsockopt(int option, const void* value, std::size_t length) {
    call_checked([&] { return zmq_setsockopt(handle(), option, value, length); });
}

void ZmqSocketAdapter::getsockopt(int option, void* value, std::size_t* length) {
    call_checked([&] { return zmq_getsockopt(handle(), option, value, length); });
}

bool ZmqSocketAdapter::send(zmq::message_t& message, int flags) {
    before_send();
    int sent = 0;
    return call_resumed([&] { return zmq_msg_send(message.handle(), handle(), flags); }, sent);
}

std::size_t ZmqSocketAdapter::send(const void* buffer, std::size_t length, int flags) {
    before_send();
    int sent = 0;
    if (!call_resumed([&] { return zmq_send(handle(), buffer, length, flags); }, sent)) return 0;
    return static_cast<std::size_t>(sent);
}

bool ZmqSocketAdapter::recv(zmq::multipart_t& message, int flags) {
    // Each frame is received into one that the last message left, so that a steady stream makes
    // and closes no frames of its own: libzmq replaces a frame's content in place.
    std::size_t count = 0;
    for (bool more = true; more; ++count) {
        if (count == message.size()) message.add(zmq::message_t());
        zmq::message_t& frame = message[count];
        const bool received = recv(frame, flags);
        if (!received && count == 0) {
            message.clear();
            return false;
        }
        if (!received) frame.rebuild();
        more = frame.more();
        // A message arrives whole, so the rest of it is there already and waiting cannot block.
        flags &= ~ZMQ_DONTWAIT;
    }
    while (message.size() > count) message.remove();
    return true;
}

bool ZmqSocketAdapter::recv(zmq::message_t& message, int flags) {
    int received = 0;
    if (!call_resumed([&] { return zmq_msg_recv(message.handle(), handle(), flags); }, received)) {
        return false;
    }
    after_receive();
    return true;
}

std::size_t ZmqSocketAdapter::recv(void* buffer, std::size_t length, int flags) {
    int received = 0;
    if (!call_resumed([&] { return zmq_recv(handle(), buffer, length, flags); }, received)) {
        return 0;
    }
    after_receive();
    return static_cast<std::size_t>(received);
}

void ZmqSocketAdapter::close() {
    m_socket.close();
}

void ZmqSocketAdapter::bind(const std::string& address) {
    call_checked([&] { return zmq_bind(handle(), address.c_str()); });
}

void ZmqSocketAdapter::unbind(const std::string& address) {
    call_checked([&] { return zmq_unbind(handle(), address.c_str()); });
}

void ZmqSocketAdapter::connect(const std::string& address) {
    call_checked([&] { return zmq_connect(handle(), address.c_str()); });
}

void ZmqSocketAdapter::disconnect(const std::string& address) {
    call_checked([&] { return zmq_disconnect(handle(), address.c_str()); });
}

bool ZmqSocketAdapter::connected() const {
    return m_socket.handle() != nullptr;
}

ZmqSocketAdapterFactory::ZmqSocketAdapterFactory() : m_context(std::make_shared<zmq::context_t>()) {
    if (zmq_ctx_set(m_context->handle(), ZMQ_IO_THREADS, 1) != 0) throw zmq::error_t();
    if (zmq_ctx_set(m_context->handle(), ZMQ_MAX_SOCKETS, max_sockets) != 0) throw zmq::error_t();
}

std::unique_ptr<ISocket> ZmqSocketAdapterFactory::create_unique(int type) {
    return std::make_unique<ZmqSocketAdapter>(m_context, type);
}

std::shared_ptr<ISocket> ZmqSocketAdapterFactory::create(int type) {
    return std::make_shared<ZmqSocketAdapter>(m_context, type);
}

}  // namespace kpo
