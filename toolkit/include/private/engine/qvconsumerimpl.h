#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brio/brio_cancellation.h"
#include "brio/brio_mutex.h"
#include "brio/brio_thread.h"
#include "channels/callbacks.h"
#include "channels/componentfactories.h"
#include "channels/subscriptionregistry.h"
#include "core/blockingqueue.h"
#include "core/command.h"
#include "core/error.h"
#include "core/event.h"
#include "core/modes.h"
#include "core/simplelatch.h"
#include "core/timermanager.h"
#include "core/uuid.h"
#include "delivery/collector.h"
#include "delivery/dataqueue.h"
#include "engine/commandengine.h"
#include "wire/servermessages.h"

namespace kpo {
class ISocket;
}

namespace Corvane::Ravimore {

class ConnectionInfo;
class ConnectionRecoverer;
class ControlChannel;
class LatencyTracker;
class RecoveryChannel;
class Subscriber;
class Worker;

namespace ServerMessages {
class ServerMessage;
}

/// Everything of one consumer: its settings, its command engine with the command, event and
/// heartbeat threads that serve it, its session state, its channel components and its delivery.
///
/// Every session operation becomes a `Command` that the one command thread runs; the handlers
/// (`handle_*`) and everything they call run on that thread only, so they never race with each
/// other and never wait for a command. The public operations may be called from any thread.
class QVConsumerImpl final : private CommandExecutor {
public:
    using EventQueue = BlockingQueue<std::shared_ptr<Event>>;

    // ---- Lifetime, session operations and the data queues (qvconsumerimpl.cpp).

    /// Reads "./etc/tovqv.cfg" for the inhouse flag. Threads start in `init`.
    explicit QVConsumerImpl(std::int32_t hwm);
    /// Stops every thread that calls into the consumer before any member goes, then releases
    /// them. Every synchronous caller still waiting, on a command queued or pending, returns at
    /// once with `Error` 7. Asynchronous commands still queued or pending get no event, since no
    /// callback of the consumer may start once it is gone. Neither logs out nor disconnects.
    ~QVConsumerImpl();
    /// The destructor's first part: stops and joins every thread of the consumer, so that
    /// whoever owns it can let the callers it woke leave before the members go. Calling it again
    /// does nothing more. Not on one of those threads, which cannot wait for themselves.
    void stop();
    QVConsumerImpl(const QVConsumerImpl&) = delete;
    QVConsumerImpl& operator=(const QVConsumerImpl&) = delete;

    /// Starts the components, the collector, the command thread and the event thread. Throws
    /// when one cannot start; what already runs is then stopped by the destructor.
    void init(std::int32_t num_workers, const ComponentFactories& factories);
    /// Called once, right after `init`.
    void start_heartbeats();

    // Session operations. Synchronous: wait for the outcome, at most timeout_sec seconds.
    // Asynchronous: return success at once; the outcome reaches `handler` as an `Event`.
    // The overloads without a handler use the stored one.

    Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                       const std::string& key_id, const std::string& key,
                       const std::string& counter, const std::string& path, bool force_input,
                       bool async, EventHandler handler);
    Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                       const std::string& key_id, const std::string& key,
                       const std::string& counter, const std::string& path, bool force_input,
                       bool async);
    /// A synchronous connect that times out while the sockets are up disconnects them again.
    Error connect(bool async, EventHandler handler);
    Error connect(bool async);
    Error disconnect(bool async, EventHandler handler);
    Error disconnect(bool async);
    Error log_in(bool request_files, bool async, EventHandler handler);
    Error log_in(bool request_files, bool async);
    Error subscribe(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode,
                    bool async, EventHandler handler);
    Error subscribe(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode,
                    bool async);
    Error unsubscribe(const std::string& topic, bool async, EventHandler handler);
    Error unsubscribe(const std::string& topic, bool async);
    /// `contents` is written only by a synchronous call that succeeds.
    Error request_file(const std::string& file_name, std::string& contents, bool async,
                       EventHandler handler);
    Error request_file(const std::string& file_name, std::string& contents, bool async);
    Error recover(const std::string& topic, std::int64_t start_epoch, std::int64_t end_epoch,
                  DataMode data_mode, bool async, EventHandler handler);
    Error recover(const std::string& topic, std::int64_t start_epoch, std::int64_t end_epoch,
                  DataMode data_mode, bool async);

    /// Every worker's queue (source 0), in worker order, then the recovery channel's (source 1).
    /// Each entry shares ownership of its component.
    std::vector<SourcedDataQueue> get_data_queues() const;
    /// Stops and destroys the collector, for a host that reads the data queues itself. Call it
    /// from the thread that owns the consumer.
    void remove_collector();

    // ---- Settings, the stored event handler, latency tracking and delivery by callback
    // (settings.cpp).

    /// Applies to commands made afterwards; those made before keep the handler they copied.
    void set_event_handler(EventHandler::Callback callback, void* closure);
    EventHandler event_handler() const;

    // Settings. A new value applies to what reads it next. The setters that return bool
    // refuse, with a warning and false, a value beyond what their signed 32-bit setting holds.

    bool timeout_sec(std::uint32_t value);
    std::int32_t timeout_sec() const;
    bool heartbeat_timeout_sec(std::uint32_t value);
    std::int32_t heartbeat_timeout_sec() const;
    /// An interval of 0 is kept, and heartbeats then go out once a second.
    bool heartbeat_interval_sec(std::uint32_t value);
    std::int32_t heartbeat_interval_sec() const;
    bool max_snapshot_queue_size(std::uint32_t value);
    std::int32_t max_snapshot_queue_size() const;
    void snapshot_timeout_sec(std::uint32_t value);
    std::uint32_t snapshot_timeout_sec() const;
    bool inhouse() const { return m_inhouse; }

    void enable_latency_tracking(std::uint32_t report_interval_sec);
    void disable_latency_tracking();

    // Delivery by callback, through the collector. Each fails with `Error` 8 once the
    // collector has been removed.

    Error register_callback(const std::string& prefix, Collector::TopicCallback callback,
                            void* closure, std::int32_t source, std::uint64_t& descriptor);
    Error unregister_callback(const std::string& prefix, std::int32_t source);
    Error unregister_callback(std::uint64_t descriptor);

    // ---- Session state, for any thread (defined here).

    ConnectionInfo& connection_info() { return *m_connection; }
    const ConnectionInfo& connection_info() const { return *m_connection; }
    SubscriptionRegistry& registry() { return m_registry; }
    const SubscriptionRegistry& registry() const { return m_registry; }
    TimerManager& timer_manager() { return *m_timer_manager; }
    ConnectionRecoverer& connection_recoverer() { return *m_connection_recoverer; }

    // ---- The command engine (`CommandEngine`, commandengine.cpp), for every producer of
    // commands and every handler that completes one. Each member hands on to the engine's of
    // its name (`queue_command` to `queue`).

    void queue_command(const CommandPtr& command) { m_engine.queue(command); }
    Error send_command(const CommandPtr& command) { return m_engine.send_command(command); }
    void complete_command(const CommandPtr& command) { m_engine.complete_command(command); }
    bool add_pending_command(const CommandPtr& command) {
        return m_engine.add_pending_command(command);
    }
    CommandPtr find_pending_command(const Uuid& id) const {
        return m_engine.find_pending_command(id);
    }
    bool remove_pending_command(const CommandPtr& command) {
        return m_engine.remove_pending_command(command);
    }
    bool complete_pending_command(const Uuid& id, const CommandPtr& response) {
        return m_engine.complete_pending_command(id, response);
    }
    CommandPtr take_pending_command(const Uuid& id) { return m_engine.take_pending_command(id); }
    std::vector<CommandPtr> take_pending_commands(
        const std::function<bool(const Command&)>& which) {
        return m_engine.take_pending_commands(which);
    }
    void finish_pending_command(const CommandPtr& pending, const CommandPtr& response) {
        m_engine.finish_pending_command(pending, response);
    }

private:
    // The same, for the handlers and the teardown.
    void on_command_timeout(const CommandPtr& command) { m_engine.on_command_timeout(command); }
    using Closing = CommandEngine::Closing;
    void complete_waiting_commands(Closing closing) { m_engine.complete_waiting_commands(closing); }
    void show_results_so_far(const CommandPtr& command) { m_engine.show_results_so_far(command); }

    /// Makes, initialises and queues one command, then sends it (qvconsumerimpl.cpp).
    Error issue(CommandType type, Command::Arguments arguments, bool async, EventHandler handler,
                CommandPtr* made = nullptr);
    /// Makes and queues an internal asynchronous command, whose time-out is never armed.
    void queue_internal(CommandType type, Command::Arguments arguments);

    // ---- The command, event and heartbeat threads, and what the engine asks of the consumer
    // (threads.cpp).

    using Handler = void (QVConsumerImpl::*)(const CommandPtr& command);

    void process_commands();
    void process_events();
    void heartbeat_loop();
    void send_heartbeat(std::uint64_t session);
    /// Runs one command taken off the queue, then checks the session.
    void run_command(const CommandPtr& command);
    /// Null for the types that have none.
    static Handler handler_for(CommandType type);
    void check_session_invariants() const;

    bool handles(CommandType type) const override;
    void execute(const CommandPtr& command) override;
    /// Tells the connection recoverer.
    void command_completed(const CommandPtr& command) override;
    /// Has the command thread end a recovery that timed out.
    void command_timed_out(const Command& command) override;
    /// Queues the event for the event thread.
    void deliver(std::shared_ptr<Event> event) override;

    /// Sets the command's error. For `return fail(command, errc::bad_state, "...")`.
    static void fail(const CommandPtr& command, std::int32_t code, std::string description);

    // ---- Session handlers (session_handlers.cpp).

public:
    /// A component's report that its connection is up or down, on the component's monitor
    /// thread. Records it, and queues a command when the whole connection changes with it.
    void on_component_connected(std::int32_t component_id, bool connected);

private:
    void handle_authenticate(const CommandPtr& command);
    void handle_connect(const CommandPtr& command);
    void handle_disconnect(const CommandPtr& command);
    void handle_log_in(const CommandPtr& command);
    void handle_connection_changed(const CommandPtr& command);
    /// Takes the session back to closed: unsubscribes, logs out, disconnects, forgets the
    /// one-time-password session. Keeps the endpoints and the connection id.
    void close_connection();
    /// Unsubscribes every subscriber from its topics and empties the registry's subscriptions,
    /// keeping the subscribers.
    void drop_subscriptions();

    // ---- Subscription handlers (subscription_handlers.cpp).

public:
    /// A worker's outcome of releasing what it held for a snapshot, on the worker's thread.
    /// Only makes and queues a command.
    void on_snapshot_complete(const std::string& topic, std::uint32_t count, const Error& error);

private:
    void handle_subscribe(const CommandPtr& command);
    void handle_unsubscribe(const CommandPtr& command);
    /// Removes each subscription overlapping `topic` that awaits an answer of the server which
    /// no command waits on any more, so that the host can subscribe to the topic again.
    void let_go_of_unanswered(const std::string& topic);
    /// Whether the subscription awaits the server's answer, and no command waits on it.
    bool is_unanswered(const Subscription& subscription) const;
    void handle_snapshot_complete_ack(const CommandPtr& command);
    /// Empty on failure, which is logged.
    std::shared_ptr<Subscriber> create_subscriber(std::uint16_t port);
    void set_pending_snapshots(const std::string& one_time_topic, const std::string& topic,
                               bool snapshot_required);
    void unset_pending_snapshots(const std::string& one_time_topic);
    /// Has every worker release what it held back for the snapshot; the outcomes come back as
    /// SNAPSHOT_COMPLETE_ACK commands.
    void complete_snapshots(const std::string& one_time_topic);

    // ---- Heartbeats, time-range recovery, file requests and recovery triggers (requests.cpp).

    void handle_heartbeat(const CommandPtr& command);
    void handle_recover(const CommandPtr& command);
    /// Ends the recovery of a RECOVER that timed out, whose one-time topic the recovery channel
    /// holds once its permission has come: the host has been told, and nothing else would end it
    /// before the session closes. Nothing when no permission has come; a later one is unmatched.
    void handle_recover_timeout(const CommandPtr& command);
    void handle_request_file(const CommandPtr& command);
    /// For a heartbeat that could not be sent.
    void check_heartbeat_failure(const CommandPtr& command);
    /// Closes the session and has the connection recoverer rebuild it.
    void recover_connection();
    /// Forgets an ended recovery and unsubscribes the recovery channel from its one-time topic,
    /// which the channel would otherwise send again on every new connection. Nothing when the
    /// topic is not a recovery's; a failure is logged.
    void end_recovery(const std::string& one_time_topic);
    /// Ends every recovery: the one-time topics die with the session that was granted them.
    void end_recoveries();
    /// Stores a requested file under "etc/"; the handler of the REQUEST_FILE that a login
    /// issues. Runs on the event thread.
    static void on_requested_file(const Event& event, void* closure);

    // ---- Server messages (server_messages.cpp).

public:
    /// Callbacks of the channels and the session, on their own threads. Each only makes and
    /// queues a command.
    void on_server_message(const std::shared_ptr<ServerMessages::ServerMessage>& message);
    void on_otp_renewal_failure(const std::string& reason);

private:
    void handle_control_message(const CommandPtr& command);
    /// By channel. Each hands the message to the function of its type.
    void handle_streaming_message(const CommandPtr& command,
                                  const ServerMessages::ServerMessage& message);
    void handle_control_response(const CommandPtr& command,
                                 const ServerMessages::ServerMessage& message);
    void handle_recovery_message(const CommandPtr& command,
                                 const ServerMessages::ServerMessage& message);
    // One for each kind of message. Each leaves its outcome in the handled command, and drops
    // the command where nothing is to come of the message now.
    void on_login_response(const CommandPtr& command,
                           const ServerMessages::LoginResponse& response);
    void on_logout_response(const CommandPtr& command,
                            const ServerMessages::LogoutResponse& response);
    void on_subscribe_permission_response(
        const CommandPtr& command, const ServerMessages::SubscribePermissionResponse& response);
    void on_request_response(const CommandPtr& command,
                             const ServerMessages::RequestResponse& response);
    void on_force_disconnect(const CommandPtr& command,
                             const ServerMessages::ForceDisconnect& message);
    void on_subscribe_response(const CommandPtr& command,
                               const ServerMessages::SubscribeResponse& response);
    void on_unsubscribe_response(const CommandPtr& command,
                                 const ServerMessages::UnsubscribeResponse& response);
    void on_recovery_permission_response(
        const CommandPtr& command, const ServerMessages::RecoveryPermissionResponse& response);
    void on_recovery_response(const CommandPtr& command,
                              const ServerMessages::RecoveryResponse& response);
    void on_configuration_response(const CommandPtr& command,
                                   const ServerMessages::ConfigurationResponse& response);
    void on_heartbeat_response(const CommandPtr& command,
                               const ServerMessages::Heartbeat& response);
    void on_snapshot_complete_marker(const CommandPtr& command,
                                     const ServerMessages::SnapshotComplete& marker);
    void on_snapshot_error(const CommandPtr& command, const ServerMessages::SnapshotError& marker);
    void on_recovery_complete(const CommandPtr& command,
                              const ServerMessages::RecoveryComplete& marker);
    /// The pending command that sent request `id`, when it is of `kind`; null otherwise, since
    /// an answer is never applied to a request of another kind.
    CommandPtr pending_request(const Uuid& id, CommandType kind) const;
    /// Drops an answer that no pending request awaits, after the log line; without it for the
    /// answer to the logout that closing a session sent.
    void drop_unmatched(const CommandPtr& command, const ServerMessages::ServerMessage& message,
                        const Uuid& id);
    /// Makes the handled command the host's answer to a confirmation that nothing awaited.
    static void report_unexpected(const CommandPtr& command, CommandType kind, const Error& error,
                                  const std::string& topic, const Subscription* subscription);
    /// The subscription that a SUBSCRIBE_RESPONSE or UNSUBSCRIBE_RESPONSE (`kind`) of `topic`
    /// answers: the topic's, unless that one is in the state `waiting` for the answer and the
    /// answer names the one-time topic of another. Then, after a WARN line, the one that has the
    /// one-time topic named; null, with the command dropped, when none has it any more. Null
    /// also when the topic has no subscription.
    std::shared_ptr<Subscription> answered_subscription(const CommandPtr& command,
                                                        std::string_view kind,
                                                        const std::string& topic,
                                                        const std::string& one_time_topic,
                                                        SubscriptionState waiting);
    /// The server confirmed a subscription whose request had timed out: takes it back.
    void withdraw_subscription(Subscription& subscription);
    /// Unsubscribes the subscription's subscriber from its one-time topic, which the subscriber
    /// would otherwise send again on every new connection. False, after the log line, when it
    /// cannot.
    bool unsubscribe_upstream(const Subscription& subscription);
    /// Ends a snapshot that failed; the host receives a failed SNAPSHOT_COMPLETE.
    void fail_snapshot(const CommandPtr& command, Subscription& subscription,
                       const std::string& reason);
    /// Acts on the snapshot's end or failure that came before the confirmation.
    void apply_early_snapshot_markers(const CommandPtr& command, Subscription& subscription);

    // ---- Helpers for handlers (defined below).

    /// Reads argument `index` as a `T`. False, after failing the command with `Error` 8
    /// "Bad argument to " `handler` ": " and the reason, when it is missing or of another type.
    template <typename T>
    static bool argument(const CommandPtr& command, std::size_t index, const char* handler, T& out);

    // ---- Members, in the order of construction.

    ComponentFactories m_factories;
    /// Guards the four tunables and the stored event handler.
    mutable brio::Mutex m_settings_mutex;
    /// Serialises the components' connection reports.
    std::mutex m_connection_state_mutex;
    /// The command thread's own: every request to a component goes out through it.
    std::shared_ptr<kpo::ISocket> m_request_socket;
    brio::Thread m_command_thread;
    brio::Thread m_heartbeat_thread;
    brio::Thread m_event_thread;
    std::mutex m_heartbeat_mutex;
    std::condition_variable m_heartbeat_wakeup;
    /// Opens once the command thread has its request socket.
    SimpleLatch m_ready{1};
    CommandEngine m_engine{*this};
    EventQueue m_events;
    std::shared_ptr<TimerManager> m_timer_manager;
    std::shared_ptr<LatencyTracker> m_latency_tracker;
    /// A time-range recovery that the recovery channel holds the one-time topic of.
    struct Recovery {
        /// As the host gave it.
        std::string topic;
        /// The RECOVER's. It times out only while the server has not granted the recovery.
        Uuid request_id;
    };
    /// Each time-range recovery by its one-time topic; the command thread's.
    std::map<std::string, Recovery> m_recovery_topics;
    /// What the recent closings of a session asked of the server with no command awaiting the
    /// answer: the one-time topics they unsubscribed from and their logouts' request ids. Their
    /// answers are routine, may come after a later close, and are dropped without a word. The
    /// command thread's.
    class Farewells {
    public:
        /// Starts the record of a close, forgetting those so old that no answer is due.
        void begin_close();
        void add_logout(const Uuid& id) { m_closes.front().logout_id = id; }
        /// Also for a subscription let go of outside a close, before any close.
        void add_topic(const std::string& one_time_topic) {
            if (m_closes.empty()) m_closes.emplace_front();
            m_closes.front().one_time_topics.insert(one_time_topic);
        }
        bool expects_topic(const std::string& one_time_topic) const;
        /// Each answer is expected once: true, and forgotten, when it was.
        bool take_topic(const std::string& one_time_topic);
        bool take_logout(const Uuid& id);

    private:
        struct Close {
            Uuid logout_id;
            std::set<std::string> one_time_topics;
        };
        /// The latest first.
        std::deque<Close> m_closes;
    };
    Farewells m_farewells;
    ServerMessageCallback m_server_message_callback;
    EventHandler m_event_handler GUARDED_BY(m_settings_mutex);
    std::int32_t m_next_component_id = 0;
    std::unique_ptr<ConnectionInfo> m_connection;
    std::unique_ptr<ControlChannel> m_control_channel;
    std::shared_ptr<RecoveryChannel> m_recovery_channel;
    /// Null once removed for a host that reads the data queues itself.
    std::unique_ptr<Collector> m_collector;
    std::vector<std::shared_ptr<Worker>> m_workers;
    SubscriptionRegistry m_registry;
    /// Cleared once, by the destructor; every thread loop tests it once per pass.
    std::atomic<bool> m_running{true};
    /// Cancelled with it: ends an authentication's exchanges, which servers may hold for long.
    brio::Cancellation m_stopping;
    const std::int32_t m_hwm;
    std::int32_t m_timeout_sec GUARDED_BY(m_settings_mutex) = 30;
    std::int32_t m_heartbeat_timeout_sec GUARDED_BY(m_settings_mutex) = 2;
    std::int32_t m_heartbeat_interval_sec GUARDED_BY(m_settings_mutex) = 5;
    std::int32_t m_max_snapshot_queue_size GUARDED_BY(m_settings_mutex) = 100000;
    bool m_inhouse = false;

    /// Synchronous CONNECT commands that wait for every component to report connected. The
    /// command thread's.
    std::set<Uuid> m_waiting_connects;

    /// Whether the session was logged in after the last command. The command thread's.
    bool m_was_logged_in = false;

    /// The cancellation of the rebuild that authenticated the session, until the session closes;
    /// null when the host authenticated it. The command thread's.
    std::shared_ptr<const brio::Cancellation> m_rebuilt_session;

    /// Last, so that it goes first: its retry thread issues commands and reads the session.
    std::unique_ptr<ConnectionRecoverer> m_connection_recoverer;
};

template <typename T>
bool QVConsumerImpl::argument(const CommandPtr& command, std::size_t index, const char* handler,
                              T& out) {
    const char* reason = "missing argument";
    if (index < command->m_args.size()) {
        if (const T* value = std::any_cast<T>(&command->m_args[index])) {
            out = *value;
            return true;
        }
        reason = "bad any_cast";
    }
    fail(command, errc::bad_argument, std::string("Bad argument to ") + handler + ": " + reason);
    return false;
}

}  // namespace Corvane::Ravimore
