/*
 * Runs a component as one thread that creates, polls and closes its sockets and serves requests
 * arriving on an inproc control socket. `start` returns once setup has succeeded or failed, and
 * `stop` lets requests already admitted be served before the thread ends. On the caller's thread,
 * `issue_request` connects the caller's socket, sends the request and waits for the answer unless
 * none is wanted. A count of requests under way ties the two sides together: callers raise it, and
 * the thread does not end until it is back at zero. One mutex guards that count and the running
 * and serving flags. The typed requests only put their arguments into frames and take the same
 * path.
 */
#include "channels/zmqcomponent.h"

#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "brio/brio_logger.h"
#include "brio/utils/string.h"
#include "core/internalthreads.h"
#include "session/sessioncipher.h"
#include "wire/framelayouts.h"
#include "wire/frames.h"
#include "wire/jsonmessages.h"

namespace Corvane::Ravimore {

namespace {

// This byte leads each request and tells the thread whether the caller waits for an answer.
constexpr std::uint8_t answered_flag = 0;
constexpr std::uint8_t unanswered_flag = 1;
// Sent as the port when the caller gives none, so that the short forms have the same frames as the
// full ones.
constexpr std::int32_t short_form_port = -1;

std::string number_text(ComponentRequest request) {
    return std::to_string(static_cast<std::int32_t>(request));
}

Error issue_failure(ComponentRequest request, std::string_view reason) {
    return Error(errc::failed,
                 "Unable to issue " + number_text(request) + " request: " + std::string(reason));
}

// Texts travel without a terminator, numbers as 4 bytes, ids and byte strings as they are.
void add_frame(zmq::multipart_t& frames, const std::string& text) {
    frames.addmem(text.data(), text.size());
}

void add_frame(zmq::multipart_t& frames, std::int32_t value) {
    frames.addtyp(value);
}

void add_frame(zmq::multipart_t& frames, const Uuid& id) {
    frames.addmem(id.bytes.data(), id.bytes.size());
}

void add_frame(zmq::multipart_t& frames, const Bytes& bytes) {
    frames.addmem(bytes.data(), bytes.size());
}

// The fold adds frames from left to right, so the order of the arguments is the order in which the
// serving side finds them. The type picks the form: a topic "abc" makes a frame of 3 bytes, a port
// one of 4.
template <typename... Values>
zmq::multipart_t frames_of(const Values&... values) {
    zmq::multipart_t frames;
    (add_frame(frames, values), ...);
    return frames;
}

// The typed requests leave their reply frames unread.
Error issue(ZmqComponent& component, const ZmqComponent::RequestSocket& socket,
            ComponentRequest request, zmq::multipart_t arguments, bool no_reply = false) {
    zmq::multipart_t reply;
    return component.issue_request(socket, request, arguments, reply, no_reply);
}

}  // namespace

ZmqComponent::ZmqComponent(const std::string& kind, std::int32_t id,
                           const ComponentFactories& factories)
    : m_name(kind + std::to_string(id)),
      m_id(id),
      m_factories(factories),
      m_poller(*m_factories.poll_factory, read_limit),
      m_control_address("inproc://" + m_name + "ControlAddress") {}

ZmqComponent::~ZmqComponent() {
    // By now the derived part is gone, and the thread calls its virtual methods; a derived class
    // therefore has to stop in its own destructor as well.
    stop();
}

Error ZmqComponent::start() {
    {
        // Under the thread's lock, so that a `stop` on another thread either comes first and is
        // seen here, or finds the thread to join.
        const std::lock_guard thread_lock(m_thread_mutex);
        {
            const brio::LockGuard lock(m_state_mutex);
            if (m_start_called) return Error(errc::bad_state, m_name + " was started before");
            // Set before the running flag is looked at, so a component gets one try: after a stop
            // that came first, or a thread that could not be made, a second `start` is refused.
            m_start_called = true;
            if (!m_running) {
                return Error(errc::bad_state, m_name + " was stopped before it started");
            }
        }
        try {
            m_thread = brio::Thread(m_name, [this] { run(); });
        } catch (const std::exception& error) {
            Error failure(errc::failed, "Unable to start " + m_name + " thread: " + error.what());
            BRIO_ERROR(failure.description());
            // Returns without waiting, as there is no thread that would count down.
            return failure;
        }
    }
    // Waits with the thread's lock released, so that a `stop` from elsewhere can reach its join
    // meanwhile. The thread counts down whether setup succeeded or not.
    m_started.wait();
    return m_start_result;
}

void ZmqComponent::stop() {
    {
        const brio::LockGuard lock(m_state_mutex);
        m_running = false;
    }
    // Wakes the thread after the flag has changed. The other way round, it could look at the old
    // flag and go back to a poll that nothing ends.
    m_poller.wake();
    const std::lock_guard lock(m_thread_mutex);
    m_thread.join();
}

void ZmqComponent::run() {
    std::optional<InternalThread> internal;
    Error opened;
    try {
        // Made inside the try, so that a failure here is reported through `start`; the optional
        // outside keeps it until the sockets are closed.
        internal.emplace();
        opened = open_sockets();
    } catch (const std::exception& error) {
        opened = Error(errc::failed, "Unable to set up " + m_name + ": " + error.what());
    }
    if (opened.failed()) {
        BRIO_ERROR("Unable to start " << m_name << ": " << opened);
    } else {
        const brio::LockGuard lock(m_state_mutex);
        // Set before `start` is let go, so that a request issued as soon as it returns is
        // admitted.
        m_serving = true;
    }
    // Written before the count-down, which is what lets `start` read it from another thread.
    m_start_result = opened;
    m_started.count_down();

    if (!opened.failed()) {
        while (keep_serving()) m_poller.poll();
    }
    // Runs after a failed setup too, since some sockets may be open by then.
    close_sockets();
}

Error ZmqComponent::open_sockets() {
    try {
        m_control_socket = m_factories.socket_factory->create(ZMQ_ROUTER);
        m_control_socket->setsockopt(ZMQ_ROUTING_ID, m_control_address.data(),
                                     m_control_address.size());
        m_control_socket->bind(m_control_address);
        Error set_up = setup();
        if (set_up.failed()) return set_up;
        add_socket(m_name + "ControlSocket", m_control_socket,
                   [this](zmq::multipart_t& request) { serve_request(request); });
        return Error::NoError;
    } catch (const std::exception& error) {
        return Error(errc::failed, "Unable to set up " + m_name + ": " + error.what());
    }
}

void ZmqComponent::close_sockets() {
    try {
        if (m_control_socket) m_control_socket->close();
        teardown();
    } catch (const std::exception& error) {
        BRIO_ERROR("Error closing the sockets of " << m_name << ": " << error.what());
    } catch (...) {
        BRIO_ERROR("Error closing the sockets of " << m_name << ": unknown exception");
    }
}

bool ZmqComponent::keep_serving() {
    const brio::LockGuard lock(m_state_mutex);
    // A stopped component polls on while requests are under way: with two admitted, it ends once
    // both are retired. The serving flag falls under the same lock that admission takes, so no
    // request can slip in between this test and the end.
    if (m_running || m_requests_under_way > 0) return true;
    m_serving = false;
    return false;
}

void ZmqComponent::add_socket(const std::string& name, std::shared_ptr<kpo::ISocket> socket,
                              kpo::MessageHandler handler) {
    m_poller.add_socket(name, std::move(socket), std::move(handler));
}

void ZmqComponent::serve_request(zmq::multipart_t& request) {
    if (request.size() <= control_request_frames::no_reply_flag ||
        request[control_request_frames::no_reply_flag].size() != 1) {
        BRIO_ERROR("Invalid type, size does not match the message size, in control message to "
                   << m_name);
        return;
    }
    // The router puts the sender's identity in front. Once that and the flag are taken off, the
    // request number leads, as `request_number` and the commands expect.
    zmq::message_t identity = request.pop();
    const bool answered = request.poptyp<std::uint8_t>() == answered_flag;
    // Nobody waits for this request, so the thread retires it. Doing so before the work keeps the
    // order all the same: a request admitted from now on is read by this same thread after this
    // one is done. An answered request is retired by its caller.
    if (!answered) retire_request();

    zmq::multipart_t reply;
    const Error result = request.empty()
                             ? Error(errc::failed, "Empty control message sent to " + m_name)
                             : execute(request, reply);
    if (result.failed()) {
        BRIO_ERROR("Error " << result.error_code() << " for " << m_name
                            << " trying to process control message: "
                            << brio::escape_controls(result.description())
                            << ", request contents:" << dump_frames(request));
    }
    if (!answered) return;

    // Built from back to front: identity, code, description, then the frames the command added.
    // The router uses up the identity to find the caller, who sees the code first.
    reply.pushstr(result.description());
    reply.pushtyp(result.error_code());
    reply.push(std::move(identity));
    kpo::send_frames(*m_control_socket, reply, 0);
}

Error ZmqComponent::execute(zmq::multipart_t& request, zmq::multipart_t& reply) {
    // Read before the command runs, as the command may take frames out of the request and then
    // throw.
    const std::string number = number_text(request_number(request));
    try {
        // Whatever is thrown becomes an error, so the thread keeps serving and a waiting caller
        // gets an answer.
        return process_command(request, reply);
    } catch (const std::exception& error) {
        return Error(errc::failed, "Unable to process " + number + " request: " + error.what());
    } catch (...) {
        return Error(errc::failed, "Unable to process " + number + " request: unknown exception");
    }
}

Error ZmqComponent::process_command(zmq::multipart_t&, zmq::multipart_t&) {
    return Error::NoError;
}

ComponentRequest ZmqComponent::request_number(const zmq::multipart_t& request) {
    // Stays -1 if the frame is missing or is not 4 bytes long. The number is copied out because
    // frame data need not be aligned for it.
    std::int32_t number = -1;
    if (request.size() > request_frames::number &&
        request[request_frames::number].size() == sizeof number) {
        std::memcpy(&number, request[request_frames::number].data(), sizeof number);
    }
    return static_cast<ComponentRequest>(number);
}

Error ZmqComponent::wrong_number_of_args(const zmq::multipart_t& request) {
    return Error(errc::bad_argument, "Wrong number of args to " +
                                         number_text(request_number(request)) + ": " +
                                         std::to_string(request.size()));
}

Error ZmqComponent::unknown_request(const zmq::multipart_t& request, std::string_view kind,
                                    std::string_view noun) {
    const std::string number = number_text(request_number(request));
    BRIO_ERROR("Unknown " << noun << " '" << number << "' sent to " << kind);
    return Error(errc::bad_component_message, "Unknown " + std::string(noun) + ": " + number);
}

// The request client, on the caller's thread.

Error ZmqComponent::issue_request(const RequestSocket& socket, ComponentRequest request,
                                  zmq::multipart_t& arguments, zmq::multipart_t& reply,
                                  bool no_reply) {
    if (!socket) return issue_failure(request, "no socket to issue it on");
    if (!admit_request(no_reply)) return issue_failure(request, m_name + " is not running");

    // Handed on by reference, so that after an exception it is still known whether the request
    // went out.
    bool sent = false;
    Error result;
    try {
        result = exchange(*socket, request, arguments, reply, no_reply, sent);
    } catch (const std::exception& error) {
        result = issue_failure(request, error.what());
    }
    // The thread retires an unanswered request once it has taken it.
    if (!sent || !no_reply) retire_request();
    return result;
}

Error ZmqComponent::exchange(kpo::ISocket& socket, ComponentRequest request,
                             zmq::multipart_t& arguments, zmq::multipart_t& reply, bool no_reply,
                             bool& sent) {
    // Comes before the guard is made: if connecting throws, there is nothing to disconnect.
    socket.connect(m_control_address);
    // Connected to one component at most between requests, so that a send reaches the right one.
    struct Disconnect {
        ~Disconnect() {
            try {
                socket.disconnect(address);
            } catch (const zmq::error_t&) {
                // The socket was made unusable by the failure being reported.
            }
        }
        kpo::ISocket& socket;
        const std::string& address;
    } disconnect{socket, m_control_address};

    zmq::multipart_t message;
    // The flag goes first, then the number, then the arguments, taken from the front so that they
    // keep their order. The caller's `arguments` are empty afterwards.
    message.addtyp(no_reply ? unanswered_flag : answered_flag);
    add_frame(message, static_cast<std::int32_t>(request));
    while (!arguments.empty()) message.add(arguments.pop());
    if (!kpo::send_frames(socket, message, 0)) {
        return Error(errc::failed, "Unable to send " + number_text(request) + " request");
    }
    sent = true;
    if (no_reply) return Error::NoError;
    return receive_answer(socket, reply);
}

Error ZmqComponent::receive_answer(kpo::ISocket& socket, zmq::multipart_t& reply) const {
    zmq::multipart_t answer;
    // Waits for the component's thread, so an answered request must not be issued from that
    // thread, which would be waiting for itself.
    socket.recv(answer, 0);
    if (answer.size() <= answer_frames::description) {
        return Error(errc::bad_component_message, "Too few frames returned by " + m_name);
    }
    std::int32_t code = 0;
    // The size has to match before the code is copied; a malformed answer leaves the caller's
    // `reply` as it was.
    if (answer[answer_frames::code].size() != sizeof code) {
        return Error(errc::bad_component_message, "Malformed answer returned by " + m_name);
    }
    std::memcpy(&code, answer[answer_frames::code].data(), sizeof code);
    std::string description = answer[answer_frames::description].to_string();
    // Frames left from an earlier call are dropped first. Of an answer with code, description and
    // two more frames, the two are moved into `reply`.
    reply.clear();
    for (std::size_t i = answer_frames::first_reply; i < answer.size(); ++i) {
        reply.add(std::move(answer[i]));
    }
    return Error(code, std::move(description));
}

// An answered request waits until nothing is under way, so it also waits for other answered ones;
// an unanswered one goes in at once. With two unanswered requests out, an answered one is admitted
// after both are retired. The wait is a loop because another caller may get in first after a
// wake-up.
bool ZmqComponent::admit_request(bool no_reply) {
    brio::UniqueLock lock(m_state_mutex);
    // An answered request is served after those issued before it, even by another connection.
    if (!no_reply) {
        while (m_requests_under_way > 0 && m_serving) lock.wait(m_request_retired);
    }
    // After a `stop`, new requests are refused although the thread may still be serving earlier
    // ones.
    if (!m_running || !m_serving) return false;
    ++m_requests_under_way;
    return true;
}

void ZmqComponent::retire_request() {
    bool last_before_ending = false;
    {
        const brio::LockGuard lock(m_state_mutex);
        // The test keeps the count from falling below zero if a message reaches the thread without
        // having been admitted.
        if (m_requests_under_way > 0) --m_requests_under_way;
        last_before_ending = !m_running && m_requests_under_way == 0;
    }
    // Several callers may be waiting, and each looks at the count again for itself.
    m_request_retired.notify_all();
    // The thread may be sitting in a poll with no more messages to come; without this it would not
    // notice that the last request is done.
    if (last_before_ending) m_poller.wake();
}

// The typed requests of every kind.

Error ZmqComponent::connect(const RequestSocket& socket, const std::string& address,
                            const Uuid& connection_id) {
    return issue(*this, socket, ComponentRequest::CONNECT, frames_of(address, connection_id));
}

Error ZmqComponent::disconnect(const RequestSocket& socket, const std::string& address) {
    return issue(*this, socket, ComponentRequest::DISCONNECT, frames_of(address));
}

// The typed requests of some kinds.

Error SubscriptionRequests::subscribe(const RequestSocket& socket, const std::string& topic) {
    return subscribe(socket, topic, short_form_port, std::string());
}

Error SubscriptionRequests::subscribe(const RequestSocket& socket, const std::string& topic,
                                      std::int32_t port, const std::string& text) {
    return issue(component(), socket, ComponentRequest::SUBSCRIBE, frames_of(topic, port, text));
}

Error SubscriptionRequests::unsubscribe(const RequestSocket& socket, const std::string& topic,
                                        std::int32_t port) {
    return issue(component(), socket, ComponentRequest::UNSUBSCRIBE, frames_of(topic, port));
}

Error SubscriptionRequests::unsubscribe(const RequestSocket& socket, const std::string& topic) {
    return unsubscribe(socket, topic, short_form_port);
}

Error EncryptedRequests::send_encrypted(const RequestSocket& socket, const Uuid& request_id,
                                        const JsonMessages::JsonMessage& message,
                                        const SessionCipher& cipher) {
    // The text is made and encrypted before the socket is touched, so a failure in either sends
    // nothing.
    std::string json;
    try {
        message.to_string(json);
    } catch (const std::exception& error) {
        return issue_failure(ComponentRequest::SEND_ENCRYPTED, error.what());
    }
    BRIO_DEBUG(DEB_TRACE, "Sending message to server: " << json);
    Bytes ciphertext;
    Bytes iv;
    std::string error;
    const int status = cipher.encrypt(json, ciphertext, iv, error);
    if (status != 0) {
        // Shown as unsigned, so a status of -1 reads 4294967295 in the text.
        return Error(errc::failed, "Error " + std::to_string(static_cast<unsigned>(status)) +
                                       " encrypting request: " + error);
    }
    // The iv travels beside the ciphertext, which cannot be decrypted without it.
    return issue(component(), socket, ComponentRequest::SEND_ENCRYPTED,
                 frames_of(request_id, iv, ciphertext));
}

Error SnapshotRequests::snapshot_complete(const RequestSocket& socket,
                                          const std::string& one_time_topic) {
    // Sent unanswered: NoError means only that the request went out, and the worker's callback
    // brings the outcome.
    return issue(component(), socket, ComponentRequest::SNAPSHOT_COMPLETE,
                 frames_of(one_time_topic), true);
}

Error SnapshotRequests::set_pending_snapshots(const RequestSocket& socket,
                                              const std::string& one_time_topic,
                                              const std::string& topic, std::int32_t queue_limit) {
    // Answered, so on return without error the worker's gate has taken both topics and the limit.
    // The limit goes as 4 bytes, the size the worker insists on.
    return issue(component(), socket, ComponentRequest::SET_PENDING_SNAPSHOTS,
                 frames_of(one_time_topic, topic, queue_limit));
}

Error SnapshotRequests::unset_pending_snapshots(const RequestSocket& socket,
                                                const std::string& one_time_topic) {
    return issue(component(), socket, ComponentRequest::UNSET_PENDING_SNAPSHOTS,
                 frames_of(one_time_topic));
}

}  // namespace Corvane::Ravimore
