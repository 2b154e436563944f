#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "brio/brio_cancellation.h"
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
/// unless a login succeeded in the meantime. The host's own disconnect ends a recovery at whatever
/// step it has reached, and cuts short its authentication, which a server may hold up.
///
/// Any thread may call any member. Its lock is held to queue a step, never while it arms a
/// command's time-out, calls back or joins its thread.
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

    /// The server confirmed the unsubscription of `topic` after its command had ended, so a
    /// recovery no longer resubscribes it. Never blocks.
    void on_late_unsubscribe(const std::string& topic);

    /// The host asked to log in with these arguments, which a recovery's login uses from now on,
    /// whether or not the server grants this one. Never blocks.
    void on_host_login(Command::Arguments arguments);

    /// The host is closing the session itself: the recovery under way, whatever step it has
    /// reached, issues nothing more, its retry wait ends, its commands' cancellation comes, and
    /// the host receives its CONNECTION_RECOVERY event with `Error` 7. Nothing when none is under
    /// way. Covers every recovery asked for before it. Any thread may call it; it never blocks or
    /// joins.
    void end_by_host();

    /// Starts a recovery of `consumer`, whose connection the engine has just closed, or notes the
    /// request when one is under way. `connection_id` names the connection in the log.
    void recover(QVConsumerImpl& consumer, const Uuid& connection_id);

    /// The server accepted a login, which covers every recovery asked for before it.
    void on_login_succeeded();

    /// When a heartbeat was last answered, in `now_ticks` units; 0 until one is.
    std::int64_t last_heartbeat() const { return m_last_heartbeat.load(); }

    /// Ends a retry at once and joins its thread, and cancels the attempt's commands; afterwards
    /// nothing is issued or reported. The consumer calls it before it takes down what a recovery
    /// uses. Not for the retry thread.
    void stop();

    /// 100-nanosecond ticks since 1970, the clock of `last_heartbeat`.
    static std::int64_t now_ticks();

private:
    // Each step belongs to one attempt, and does nothing once that attempt has ended.
    void step_authenticate(std::uint64_t attempt);
    void step_connect(std::uint64_t attempt);
    void step_login(std::uint64_t attempt);
    void step_resubscribe(std::uint64_t attempt);
    void schedule_retry(const Event& event, std::uint64_t attempt);
    void run_retry(std::uint64_t attempt);
    void report(std::uint64_t attempt);
    /// Completes the CONNECTION_RECOVERY command that tells the host how an attempt ended.
    void send_report(const Error& error, const std::string& text);
    /// Tries a step again from the first that the session still needs.
    void resume(std::uint64_t attempt);
    /// Unless the caller runs on it.
    void join_retry_thread();
    /// Issues nothing once stopped or once the attempt has ended. Queues the command under the
    /// lock, so that a step is queued either before the host's disconnect or not at all.
    void issue(CommandType type, Command::Arguments arguments, EventHandler::Callback callback,
               std::uint64_t attempt);
    /// Takes the event's step off the outstanding ones and gives its attempt. False when the
    /// event is of no outstanding step, as after its attempt has ended. Needs `m_mutex`.
    bool take_step(const Event& event, std::uint64_t& attempt);
    /// Ends the attempt, so that nothing more of it happens; false when it has ended already.
    /// Needs `m_mutex`.
    bool end_attempt(std::uint64_t attempt);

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
    /// Numbers the attempts; ending one moves it on, so that what is left of it starts nothing.
    std::uint64_t m_attempt = 0;
    /// Whether attempt `m_attempt` is under way.
    bool m_attempt_open = false;
    /// Request ids of the attempt's commands whose events have not come yet.
    std::set<std::string> m_steps;
    /// The attempt's, which each of its commands carries; the host's disconnect and `stop` send
    /// it.
    std::shared_ptr<brio::Cancellation> m_cancellation;
    /// Wakes a retry's wait when the recoverer stops or the attempt ends.
    std::condition_variable m_retry_wakeup;

    std::atomic<std::int64_t> m_last_heartbeat{0};
    std::atomic<bool> m_in_progress{false};
    std::atomic<bool> m_recovery_requested{false};

    /// Guards the handle only; nobody holds it while joining.
    std::mutex m_thread_mutex;
    brio::Thread m_retry_thread;
};

}  // namespace Corvane::Ravimore
