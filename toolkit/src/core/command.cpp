/*
 * Decides whether a command type counts as pending and fills in a command before use.
 * Command::init stores what the caller passes, makes a new request id, a timer and a latch with a
 * count of one, and refuses a synchronous command on a registered internal thread. The pending
 * flag comes from a bit mask indexed by the type's number.
 */
#include "core/command.h"

#include <utility>

#include "core/internalthreads.h"

namespace Corvane::Ravimore {

namespace {

// A bit per command type.
constexpr std::uint32_t pending_types = (1U << static_cast<int>(CommandType::CONNECT)) |
                                        (1U << static_cast<int>(CommandType::LOGIN)) |
                                        (1U << static_cast<int>(CommandType::SUBSCRIBE)) |
                                        (1U << static_cast<int>(CommandType::UNSUBSCRIBE)) |
                                        (1U << static_cast<int>(CommandType::REQUEST_FILE)) |
                                        (1U << static_cast<int>(CommandType::RECOVER)) |
                                        (1U << static_cast<int>(CommandType::HEARTBEAT));

}  // namespace

bool is_pending_type(CommandType type, bool async) {
    const auto number = static_cast<std::int32_t>(type);
    // The range check keeps the shift below defined, since a negative or too large shift count is
    // undefined behaviour.
    if (number < 0 || number > static_cast<std::int32_t>(CommandType::HEARTBEAT)) return false;
    if (type == CommandType::CONNECT && async) return false;
    return (pending_types >> number & 1U) != 0;
}

Error Command::init(CommandType type, Arguments arguments, bool async, TimerManager& timers,
                    std::int32_t timeout_sec, EventHandler handler) {
    m_async = async;
    m_type = type;
    m_args = std::move(arguments);
    m_done = std::make_shared<SimpleLatch>(1);
    m_timer = timers.create_timer();
    m_id = new_request_id();
    m_timeout_sec = timeout_sec;
    m_handler = handler;

    // The fields above are already filled here, so a refusal leaves only m_pending as it was.
    if (!async && is_internal_thread()) {
        return {errc::bad_state,
                "Can not call synchronous QVConsumer methods from callback threads"};
    }
    m_pending = is_pending_type(type, async);
    return Error::NoError;
}

}  // namespace Corvane::Ravimore
