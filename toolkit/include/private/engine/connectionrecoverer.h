#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brio/brio_thread.h"
#include "core/command.h"
#include "core/event.h"
#include "core/uuid.h"

namespace Corvane::Ravimore {

class QVConsumerImpl;

/// Rebuilds a consumer's session after the engine has closed a broken connection: it authenticates,
/// connects and logs in again with the arguments of the last of each that succeeded, resubscribes
/// every topic that is still subscribed, and then reports to the host with a CONNECTION_RECOVERY
/// event. A failed step is tried again after a delay that doubles from 1 up to 30 seconds, without
/// limit; a failed resubscription is reported, not retried.
///
/// It learns from every completed command. Each step is an asynchronous command whose event, on
/// the consumer's event thread, starts the next step; a retry starts on a thread of its own. A
/// recovery asked for while one is under way is not lost: it follows once that one has reported,
/// unless a login succeeded in the meantime.
///
/// Any thread may call any member. Its lock is never held while it issues a command, calls back
/// or joins its thread.
class ConnectionRecoverer {
public:
    static constexpr std::int32_t first_retry_delay_sec = 1;
    static constexpr std::int32_t max_retry_delay_sec = 30;

    /// Until the host asks to log in, a recovery logs in without asking for files.
    ConnectionRecoverer();
    /// As `stop`.
    ~ConnectionRecoverer();
    ConnectionRecoverer(const ConnectionRecoverer&) = delete;
    ConnectionRecoverer& operator=(const ConnectionRecoverer&) = delete;

    /// Learns from a command that completed without error: the arguments of AUTHENTICATE, the
    /// topics of SUBSCRIBE and UNSUBSCRIBE, the time of an answered HEARTBEAT. A DISCONNECT
    /// forgets every topic, since the host ended the session itself. Never blocks.
    void on_command_complete(const CommandPtr& command);

    /// The host asked to log in with these arguments, which a recovery's login uses from now on,
    /// whether or not the server grants this one. Never blocks.
    void on_host_login(Command::Arguments arguments);

    /// Starts a recovery of `consumer`, whose connection the engine has just closed, or notes the
    /// request when one is under way. `connection_id` names the connection in the log.
    void recover(QVConsumerImpl& consumer, const Uuid& connection_id);

    /// The server accepted a login, which covers every recovery asked for before it.
    void on_login_succeeded();

    /// When a heartbeat was last answered, in `now_ticks` units; 0 until one is.
    std::int64_t last_heartbeat() const { return m_last_heartbeat.load(); }

    /// Ends a retry at once and joins its thread; afterwards nothing is issued or reported. The
    /// consumer calls it before it takes down what a recovery uses. Not for the retry thread.
    void stop();

    /// 100-nanosecond ticks since 1970, the clock of `last_heartbeat`.
    static std::int64_t now_ticks();

private:
    void step_authenticate();
    void step_connect();
    void step_login();
    void step_resubscribe();
    void schedule_retry(const Event& event);
    void run_retry();
    void report();
    /// Tries a step again from the first that the session still needs.
    void resume();
    /// Unless the caller runs on it.
    void join_retry_thread();
    bool stopped() const;
    /// Issues nothing once stopped.
    void issue(CommandType type, Command::Arguments arguments, EventHandler::Callback callback);

    static void on_authenticated(const Event& event, void* closure);
    static void on_connected(const Event& event, void* closure);
    static void on_logged_in(const Event& event, void* closure);
    static void on_resubscribed(const Event& event, void* closure);

    mutable std::mutex m_mutex;
    Command::Arguments m_login_args;
    Command::Arguments m_authenticate_args;
    /// By normalised topic.
    std::map<std::string, Command::Arguments> m_subscriptions;
    QVConsumerImpl* m_consumer = nullptr;
    Uuid m_connection_id;
    std::int32_t m_retry_delay_sec = first_retry_delay_sec;
    std::uint64_t m_expected_resubscriptions = 0;
    std::uint64_t m_completed_resubscriptions = 0;
    std::vector<Event> m_failures;
    bool m_stopped = false;
    /// Wakes a retry's wait when the recoverer stops.
    std::condition_variable m_stopping;

    std::atomic<std::int64_t> m_last_heartbeat{0};
    std::atomic<bool> m_in_progress{false};
    std::atomic<bool> m_recovery_requested{false};

    /// Guards the handle only; nobody holds it while joining.
    std::mutex m_thread_mutex;
    brio::Thread m_retry_thread;
};

}  // namespace Corvane::Ravimore
