#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <vector>

#include "brio/brio_cancellation.h"
#include "core/error.h"
#include "core/event.h"
#include "core/simplelatch.h"
#include "core/timermanager.h"
#include "core/uuid.h"

namespace Corvane::Ravimore {

/// One session operation, or one event from the channels, on its way through the command thread.
/// Always shared. After `init` only the command thread writes it, except that a time-out may
/// write the outcome from the timer thread; the engine keeps the two apart.
class Command {
public:
    /// Read back by position and type by the handler of each command type.
    using Arguments = std::vector<std::any>;

    /// Prepares the command for the queue. Fails when a synchronous command is made on an internal
    /// thread, which would wait for itself; the caller then drops it.
    Error init(CommandType type, Arguments arguments, bool async, TimerManager& timers,
               std::int32_t timeout_sec, EventHandler handler);

    /// Identifies it on the wire and in the pending-command map.
    Uuid m_id;
    /// The outcome goes to `m_handler` as an `Event`; otherwise a caller waits on `m_done`.
    bool m_async = false;
    CommandType m_type = CommandType::STOP;
    Error m_error;
    Arguments m_args;
    std::shared_ptr<SimpleLatch> m_done;
    EventHandler m_handler;
    /// Times out an asynchronous command.
    std::shared_ptr<Timer> m_timer;
    /// Keys are upper-cased by `results_entry`.
    Results m_results;
    /// Completes on a server response or a connection report, not right after its handler.
    bool m_pending = false;
    /// Set by its handler when nothing is to come of it: the command thread neither completes
    /// nor reports it. For a server message that answers nothing, or whose request stays pending.
    bool m_dropped = false;
    /// 0 means without limit.
    std::int32_t m_timeout_sec = 0;
    /// Ends its handler's waits for a server early once cancelled. Null for a command that only
    /// the consumer's deletion ends so.
    std::shared_ptr<const brio::Cancellation> m_cancellation;
};

using CommandPtr = std::shared_ptr<Command>;

/// Whether a command of this type completes later, on a response: the types that the server
/// answers, and a synchronous CONNECT, which waits for its connection report.
bool is_pending_type(CommandType type, bool async);

}  // namespace Corvane::Ravimore
