/*
 * Turns libzmq's connection events for one socket into true or false calls of a handler. Attaching
 * makes libzmq publish the events on an in-process address and connects a PAIR socket there, where
 * they queue until a thread runs the loop. That loop waits without limit on the PAIR socket and on
 * a wake signal, so another thread ends it by setting the stop flag and raising the signal.
 */
#include "kpo/zmqmonitor.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "brio/brio_logger.h"
#include "wakesignal.h"

namespace kpo {

namespace {

constexpr int reported_events =
    ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_MONITOR_STOPPED;

// An event's first frame: the 16-bit event number, then a 32-bit value.
constexpr std::size_t event_frame_size = sizeof(std::uint16_t) + sizeof(std::uint32_t);

/// "inproc://" and a new random id, unique across the consumers of the process.
std::string new_address() {
    // The generator has state that concurrent calls would corrupt, and monitors may be created on
    // several threads.
    static std::mutex mutex;
    static boost::uuids::random_generator generator;
    const std::lock_guard lock(mutex);
    return "inproc://" + boost::uuids::to_string(generator());
}

class ZmqMonitor final : public ISocketMonitor {
public:
    explicit ZmqMonitor(std::string address) : m_address(std::move(address)) {}
    ~ZmqMonitor() override;

    void set_handler(std::function<void(bool)> handler) override { m_handler = std::move(handler); }
    void attach(std::shared_ptr<ISocket> socket) override;
    void start() override;
    void stop() override;

private:
    void wait_for_events();
    void read_events();
    void report(bool connected);

    const std::string m_address;
    std::function<void(bool)> m_handler;
    // Never reset, so a stopped monitor cannot be started again.
    std::atomic<bool> m_stopped = false;
    WakeSignal m_wake;

    // Set once libzmq publishes the events; the share keeps the adapter there for the destructor
    // to query.
    std::shared_ptr<ISocket> m_socket;
    /// Receives the events. It lives in the context of the socket it watches.
    std::unique_ptr<ZmqSocketAdapter> m_events;
};

// The null address ends the monitoring. A closed socket has no handle to pass, and an unattached
// monitor has no socket at all, so both skip the call.
ZmqMonitor::~ZmqMonitor() {
    auto* socket = dynamic_cast<ZmqSocketAdapter*>(m_socket.get());
    if (socket != nullptr && socket->connected()) {
        (void)zmq_socket_monitor(socket->handle(), nullptr, 0);
    }
}

void ZmqMonitor::attach(std::shared_ptr<ISocket> socket) {
    auto* adapter = dynamic_cast<ZmqSocketAdapter*>(socket.get());
    if (adapter == nullptr) {
        BRIO_ERROR("Cannot start ZmqMonitor with socket of the given type");
        return;
    }
    if (m_socket) return;
    if (zmq_socket_monitor(adapter->handle(), m_address.c_str(), reported_events) != 0) {
        throw zmq::error_t();
    }
    // Kept at once, so that the destructor detaches even when the rest fails.
    m_socket = std::move(socket);
    // In-process addresses are visible only inside one context, hence the adapter's own. The
    // member is filled after the connect succeeds, so `start` never sees a socket that receives
    // nothing.
    auto events = std::make_unique<ZmqSocketAdapter>(adapter->context(), ZMQ_PAIR);
    events->connect(m_address);
    m_events = std::move(events);
}

void ZmqMonitor::start() {
    if (!m_events) return;
    BRIO_DEBUG(DEB_TRACE, "Starting monitor on address [" << m_address << "]");
    try {
        wait_for_events();
    } catch (const zmq::error_t& error) {
        BRIO_ERROR("Error [" << error.what() << "] monitoring address  [" << m_address << "]");
    }
}

void ZmqMonitor::stop() {
    BRIO_DEBUG(DEB_TRACE, "Stopping monitor on address [" << m_address << "]");
    // The flag goes first: were the signal raised before it, the loop could clear the signal, find
    // the flag still false and wait again without end.
    m_stopped = true;
    m_wake.raise();
}

void ZmqMonitor::wait_for_events() {
    zmq_pollitem_t items[] = {
        {m_events->handle(), 0, ZMQ_POLLIN, 0},
        {nullptr, static_cast<zmq_fd_t>(m_wake.descriptor()), ZMQ_POLLIN, 0},
    };
    // Tested before the first wait too, which is how an earlier `stop` takes effect.
    while (!m_stopped) {
        if (zmq_poll(items, 2, -1) < 0) {
            if (zmq_errno() == EINTR) continue;
            throw zmq::error_t();
        }
        if (items[1].revents & ZMQ_POLLIN) m_wake.clear();
        if (items[0].revents & ZMQ_POLLIN) read_events();
    }
}

void ZmqMonitor::read_events() {
    zmq::multipart_t event;
    // Drains what has queued, but a stop, even from the handler, leaves the rest unread.
    while (!m_stopped && m_events->recv(event, ZMQ_DONTWAIT)) {
        // The second frame names the peer's address, which the handler is not told.
        const zmq::message_t& head = event.front();
        if (head.size() < event_frame_size) continue;
        std::uint16_t number = 0;
        // Copied because the frame's data need not be aligned for a 16-bit read.
        std::memcpy(&number, head.data(), sizeof number);
        if (number == ZMQ_EVENT_CONNECTED) report(true);
        if (number == ZMQ_EVENT_DISCONNECTED) report(false);
    }
}

// Nothing may escape from here: `start` catches only `zmq::error_t`, and a throwing handler should
// cost one report, not the loop.
void ZmqMonitor::report(bool connected) {
    if (!m_handler) return;
    try {
        m_handler(connected);
    } catch (const std::exception& error) {
        BRIO_ERROR("Error in handler of monitor [" << m_address << "]: " << error.what());
    } catch (...) {
        BRIO_ERROR("Error in handler of monitor [" << m_address << "]: unknown exception");
    }
}

}  // namespace

std::shared_ptr<ISocketMonitor> ZmqMonitorFactory::create() {
    return std::make_shared<ZmqMonitor>(new_address());
}

}  // namespace kpo
