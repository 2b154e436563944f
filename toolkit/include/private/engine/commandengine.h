#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "brio/brio_mutex.h"
#include "brio/brio_thread_safety.h"
#include "core/blockingqueue.h"
#include "core/command.h"
#include "core/error.h"
#include "core/event.h"
#include "core/uuid.h"

namespace Corvane::Ravimore {

/// What the command engine needs of the consumer that owns it: the running of a command and
/// the delivery of its outcome. The engine never calls it under its own lock.
class CommandExecutor {
public:
    /// Whether `execute` runs commands of that type; the engine drops those of any other.
    virtual bool handles(CommandType type) const = 0;
    /// Runs the handler of the command's type, on the command thread, leaving the outcome in
    /// the command. A handler that throws fails its command.
    virtual void execute(const CommandPtr& command) = 0;
    /// Told of every command that completes, before its caller is woken or its event delivered,
    /// on the thread that completes it; not of one whose time-out came while its handler ran,
    /// which fails and whose handler may still be writing it.
    virtual void command_completed(const CommandPtr& command) = 0;
    /// Told of every command but a heartbeat that its time-out ends, on the thread of the
    /// time-out: the timer thread, or the synchronous caller's. Its handler may still be writing
    /// it, so only its type, id and arguments may be read.
    virtual void command_timed_out(const Command& command) = 0;
    /// Takes the event of an asynchronous command for the host, on any thread.
    virtual void deliver(std::shared_ptr<Event> event) = 0;

protected:
    ~CommandExecutor() = default;
};

/// The commands of one consumer on their way through its one command thread: the queue, the
/// command in hand, the commands that wait for an answer, the synchronous callers that wait for
/// their commands, and the time-outs. However a command ends, by its handler, an answer, its
/// time-out or a close, it goes through one claim, so that it completes once.
///
/// A heartbeat's arguments are [missed (bool), its session (uint64)]. A missed heartbeat is
/// handled once, and is neither entered as pending nor completed; a heartbeat of a session that
/// has ended is not run.
///
/// Any thread may call any member, except where it names its thread. None waits while holding
/// the pending-commands lock.
class CommandEngine {
public:
    /// `executor` outlives the engine.
    explicit CommandEngine(CommandExecutor& executor) : m_executor(executor) {}
    CommandEngine(const CommandEngine&) = delete;
    CommandEngine& operator=(const CommandEngine&) = delete;

    // ---- The queue.

    /// Queues a command that `Command::init` accepted. Call `send_command` right after it.
    void queue(const CommandPtr& command) { m_commands.push(command); }
    /// The next command, waiting for it at most `limit_ms`; null when none came in that time or
    /// a wake-up came instead. On the command thread only.
    CommandPtr next(std::int64_t limit_ms);
    /// Ends the command thread's wait for the next command at once.
    void wake() { m_commands.push(nullptr); }

    // ---- Running one command, on the command thread only.

    /// Takes the command in hand, enters it among the pending commands when the server answers
    /// it, has the executor run it and completes it unless an answer is to complete it later.
    /// False when it did not run: its time-out completed it while it was queued, it is a
    /// heartbeat of an ended session, or its type has no handler ("No handler for command").
    bool run(const CommandPtr& command) EXCLUDES(m_pending_mutex);
    /// Lets go of the command in hand, for a command thread whose `run` threw. True when its
    /// time-out came while it was in hand.
    bool release_from_hand() EXCLUDES(m_pending_mutex);
    /// Makes the results written so far part of the event of a time-out that comes while the
    /// handler still runs. For a handler that waits long after writing them.
    void show_results_so_far(const CommandPtr& command) EXCLUDES(m_pending_mutex);

    // ---- Sending and completing.

    /// Synchronous: waits for the outcome, or returns `Error` 14 after the command's time limit;
    /// once the consumer has closed, returns `Error` 7 at once. Asynchronous: arms the command's
    /// time-out and returns success.
    Error send_command(const CommandPtr& command) EXCLUDES(m_pending_mutex);
    /// Finishes a command, once: a second completion, or one after its time-out, does nothing.
    /// Tells the executor, then wakes the caller or delivers the event.
    void complete_command(const CommandPtr& command) EXCLUDES(m_pending_mutex);
    /// The time-out of an asynchronous command, on the timer thread. A heartbeat is queued again
    /// marked as missed; any other command completes with `Error` 14, or, while its handler still
    /// runs, is reported so and left to it.
    void on_command_timeout(const CommandPtr& command) EXCLUDES(m_pending_mutex);

    /// What closing answers: the commands that wait for an answer of the session, or, for a
    /// consumer being deleted, also every synchronous caller.
    enum class Closing { session, consumer };
    /// Completes at once every command that waits on what closes, each once, with `Error` 7;
    /// an UNSUBSCRIBE of a closing session succeeds, since the close ends the subscription. The
    /// commands of a consumer make no event, and a synchronous caller that comes later returns
    /// at once. For a session on the command thread; for the consumer once, as it goes.
    void complete_waiting_commands(Closing closing) EXCLUDES(m_pending_mutex);

    // ---- The pending commands.

    /// False when that id is entered already.
    bool add_pending_command(const CommandPtr& command) EXCLUDES(m_pending_mutex);
    /// Null when none is pending under that id.
    CommandPtr find_pending_command(const Uuid& id) const EXCLUDES(m_pending_mutex);
    /// False when the command was not entered.
    bool remove_pending_command(const CommandPtr& command) EXCLUDES(m_pending_mutex);
    /// Completes the pending command of that id with the response's error and results. False,
    /// doing nothing, when none is pending under it any more (its time-out came first).
    bool complete_pending_command(const Uuid& id, const CommandPtr& response)
        EXCLUDES(m_pending_mutex);
    /// The first half of `complete_pending_command`, for an answer whose effects must wait until
    /// the command is sure to be answered by it: takes the command out, so that its time-out can
    /// no longer complete it. Null when none is pending under that id.
    CommandPtr take_pending_command(const Uuid& id) EXCLUDES(m_pending_mutex);
    /// Takes out every pending command that `which` picks, as `take_pending_command` does one.
    /// `which` runs under the pending-commands lock, and must neither block nor call the engine.
    std::vector<CommandPtr> take_pending_commands(const std::function<bool(const Command&)>& which)
        EXCLUDES(m_pending_mutex);
    /// The second half: completes a taken command with the response's error and results.
    void finish_pending_command(const CommandPtr& pending, const CommandPtr& response);

    // ---- Heartbeat sessions.

    /// The logged-in session that a heartbeat made now belongs to.
    std::uint64_t heartbeat_session() const { return m_heartbeat_session.load(); }
    /// Retires the heartbeats of a session that has just ended, so that none of them counts as
    /// missed later. On the command thread only.
    void end_heartbeat_session() EXCLUDES(m_pending_mutex);

private:
    /// Whether the command still needs running: not completed by its time-out while it was
    /// queued, and not a heartbeat of a session that has ended since.
    bool take_in_hand(const CommandPtr& command) EXCLUDES(m_pending_mutex);
    /// Has the executor run the command and logs its failure.
    void execute(const CommandPtr& command);
    /// Marks the command done; false when it was already. The one decision that a completion may
    /// go ahead.
    bool claim_completion(const Command& command) REQUIRES(m_pending_mutex);
    /// The steps of a completion that follow its claim.
    void finish_command(const CommandPtr& command);

    CommandExecutor& m_executor;
    BlockingQueue<CommandPtr> m_commands;
    /// Counts the logged-in sessions; a heartbeat carries the count of the session it belongs to.
    /// Changed under the pending-commands lock.
    std::atomic<std::uint64_t> m_heartbeat_session{0};

    /// Guards the pending commands and which command is in hand. Held for one lookup or change
    /// at a time, never while logging or calling out.
    mutable brio::Mutex m_pending_mutex;
    /// Commands awaiting a response, by the request id that the server echoes.
    std::map<Uuid, CommandPtr> m_pending_commands GUARDED_BY(m_pending_mutex);
    /// The command that the command thread is running, which nothing else may write.
    const Command* m_in_hand GUARDED_BY(m_pending_mutex) = nullptr;
    /// Its time-out came while it ran: the command thread leaves it alone afterwards, and
    /// handles a heartbeat as missed.
    bool m_in_hand_timed_out GUARDED_BY(m_pending_mutex) = false;
    /// The results of the command in hand that its handler has shown, for the event of a
    /// time-out that comes meanwhile.
    Results m_in_hand_results GUARDED_BY(m_pending_mutex);

    /// A synchronous caller that waits on its command.
    struct Waiter {
        /// A completion has begun, and wakes the caller soon.
        bool claimed = false;
        /// Set when the consumer is deleted: the caller returns it, since the command may be
        /// in hand and is not written.
        std::optional<Error> closed;
    };
    /// The synchronous callers that wait, by their command.
    std::map<const Command*, Waiter> m_waiters GUARDED_BY(m_pending_mutex);
    /// Set once as the consumer goes: a synchronous caller that comes later returns at once.
    bool m_consumer_closed GUARDED_BY(m_pending_mutex) = false;
};

}  // namespace Corvane::Ravimore
