#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "brio/brio_mutex.h"
#include "brio/brio_thread.h"
#include "channels/componentfactories.h"
#include "core/error.h"
#include "core/simplelatch.h"
#include "core/uuid.h"
#include "kpo/poller.h"

namespace Corvane::Ravimore {

class SessionCipher;

namespace JsonMessages {
class JsonMessage;
}

/// A request travels as [no-reply flag][number][arguments], its answer as [code][description].
enum class ComponentRequest : std::int32_t {
    CONNECT = 0,                  ///< [address][connection id]
    DISCONNECT = 1,               ///< [address]
    SUBSCRIBE = 2,                ///< [topic][port][text]
    UNSUBSCRIBE = 3,              ///< [topic][port]
    SEND_ENCRYPTED = 4,           ///< [request id][IV][ciphertext]
    SNAPSHOT_COMPLETE = 5,        ///< [one-time topic], not answered
    SET_PENDING_SNAPSHOTS = 6,    ///< [one-time topic][topic][queue limit]
    UNSET_PENDING_SNAPSHOTS = 7,  ///< [one-time topic]
};

/// One thread that owns some sockets and is driven by requests to its in-process control socket.
/// The thread counts as internal, the recovery channel's too: a synchronous command made on it (by
/// a host's logging callback, say) is refused rather than left waiting for a command that may need
/// this very thread. A subclass's destructor calls `stop` first.
///
/// A request is issued on a DEALER socket that belongs to the calling thread and comes from the
/// same `ComponentFactories`. It never throws, and fails at once unless the component is running;
/// one that it admits is answered before the component's thread ends.
class ZmqComponent {
public:
    using RequestSocket = std::shared_ptr<kpo::ISocket>;

    /// The most messages that one socket delivers in one cycle of the thread.
    static constexpr std::uint64_t read_limit = 1000;

    virtual ~ZmqComponent();
    ZmqComponent(const ZmqComponent&) = delete;
    ZmqComponent& operator=(const ZmqComponent&) = delete;

    /// Called once. Returns when requests are being served, or with the reason why none will be:
    /// the failure of `setup`, or of the thread or its control socket, which is also logged.
    [[nodiscard]] Error start();

    /// Joins the component's thread: no handler runs afterwards, and a data queue stays usable.
    /// It wakes the thread, which ends once the requests already admitted are answered. Any thread
    /// but that one may call it, any number of times; before `start`, `start` then fails.
    void stop();

    const std::string& name() const { return m_name; }
    std::int32_t id() const { return m_id; }

    // The typed requests that every kind takes. Those that only some take come with the kind,
    // from the request classes below.
    Error connect(const RequestSocket& socket, const std::string& address,
                  const Uuid& connection_id);
    Error disconnect(const RequestSocket& socket, const std::string& address);

    /// Takes the frames of `arguments`. `reply` gets those that follow the answer's description.
    /// A request that is answered is served after all that were issued before it.
    Error issue_request(const RequestSocket& socket, ComponentRequest request,
                        zmq::multipart_t& arguments, zmq::multipart_t& reply, bool no_reply);

protected:
    /// The name is `kind` followed by the id. Throws `zmq::error_t` when the process has no
    /// descriptors left.
    ZmqComponent(const std::string& kind, std::int32_t id, const ComponentFactories& factories);

    /// Makes and registers the subclass's sockets. It may throw instead of returning an error.
    virtual Error setup() = 0;
    /// Closes them. It also follows a `setup` that failed half-way.
    virtual void teardown() = 0;
    /// `request` begins with the request number. An exception is answered as an error.
    virtual Error process_command(zmq::multipart_t& request, zmq::multipart_t& reply);

    void add_socket(const std::string& name, std::shared_ptr<kpo::ISocket> socket,
                    kpo::MessageHandler handler);

    /// The number in the first frame; -1, which no component takes, when it is not 4 bytes long.
    static ComponentRequest request_number(const zmq::multipart_t& request);
    /// `Error` 8, naming the request and its number of frames.
    static Error wrong_number_of_args(const zmq::multipart_t& request);
    /// `Error` 1. Logs it too, as sent to a component of this `kind`, which calls a request by
    /// `noun`.
    static Error unknown_request(const zmq::multipart_t& request, std::string_view kind,
                                 std::string_view noun = "request type");

    const std::string m_name;
    const std::int32_t m_id;
    const ComponentFactories m_factories;
    kpo::Poller m_poller;

private:
    void run();
    Error open_sockets();
    void close_sockets();
    bool keep_serving();
    void serve_request(zmq::multipart_t& request);
    Error execute(zmq::multipart_t& request, zmq::multipart_t& reply);

    Error exchange(kpo::ISocket& socket, ComponentRequest request, zmq::multipart_t& arguments,
                   zmq::multipart_t& reply, bool no_reply, bool& sent);
    Error receive_answer(kpo::ISocket& socket, zmq::multipart_t& reply) const;
    bool admit_request(bool no_reply);
    void retire_request();

    const std::string m_control_address;
    std::shared_ptr<kpo::ISocket> m_control_socket;

    SimpleLatch m_started{1};
    Error m_start_result;

    brio::Mutex m_state_mutex;
    std::condition_variable m_request_retired;
    bool m_start_called GUARDED_BY(m_state_mutex) = false;
    bool m_running GUARDED_BY(m_state_mutex) = true;
    bool m_serving GUARDED_BY(m_state_mutex) = false;
    /// Admitted and not yet done with: an answered request until its answer has arrived, another
    /// until the thread has taken it. The thread outlasts them, so none waits in vain.
    std::size_t m_requests_under_way GUARDED_BY(m_state_mutex) = 0;

    std::mutex m_thread_mutex;
    brio::Thread m_thread;
};

// The typed requests that only some kinds take. A kind derives from `ZmqComponent` first and
// then from the classes of the requests it serves, each made with `this`, so that a
// request sent to a kind that would not take it does not compile. They behave as the component's
// own requests.

/// What each set of requests holds: the component that serves them.
class RequestSet {
public:
    using RequestSocket = ZmqComponent::RequestSocket;

protected:
    explicit RequestSet(ZmqComponent* component) : m_component(*component) {}
    ~RequestSet() = default;
    ZmqComponent& component() const { return m_component; }

private:
    ZmqComponent& m_component;
};

/// Subscribing upstream and unsubscribing.
class SubscriptionRequests : public RequestSet {
public:
    /// Sends the port as -1 and an empty text.
    Error subscribe(const RequestSocket& socket, const std::string& topic);
    Error subscribe(const RequestSocket& socket, const std::string& topic, std::int32_t port,
                    const std::string& text);
    Error unsubscribe(const RequestSocket& socket, const std::string& topic, std::int32_t port);
    /// Sends the port as -1.
    Error unsubscribe(const RequestSocket& socket, const std::string& topic);

protected:
    using RequestSet::RequestSet;
    ~SubscriptionRequests() = default;
};

/// Requests to the control server.
class EncryptedRequests : public RequestSet {
public:
    /// Sends nothing when the message cannot be encrypted.
    Error send_encrypted(const RequestSocket& socket, const Uuid& request_id,
                         const JsonMessages::JsonMessage& message, const SessionCipher& cipher);

protected:
    using RequestSet::RequestSet;
    ~EncryptedRequests() = default;
};

/// Holding a topic's live updates while its snapshot comes.
class SnapshotRequests : public RequestSet {
public:
    /// Releases the held updates. Succeeds once sent; the outcome goes to the worker's callback.
    Error snapshot_complete(const RequestSocket& socket, const std::string& one_time_topic);
    Error set_pending_snapshots(const RequestSocket& socket, const std::string& one_time_topic,
                                const std::string& topic, std::int32_t queue_limit);
    /// Discards the updates that are still held.
    Error unset_pending_snapshots(const RequestSocket& socket, const std::string& one_time_topic);

protected:
    using RequestSet::RequestSet;
    ~SnapshotRequests() = default;
};

}  // namespace Corvane::Ravimore
