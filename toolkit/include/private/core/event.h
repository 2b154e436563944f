#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/uuid.h"

namespace Corvane::Ravimore {

enum class EventType : std::int32_t {
    STOP = 0,
    AUTHENTICATE = 1,
    CONNECTION_CHANGED = 2,
    CONNECTION_RECOVERY = 3,
    CONNECT = 4,
    DISCONNECT = 5,
    LOGIN = 6,
    SUBSCRIBE = 7,
    UNSUBSCRIBE = 8,
    REQUEST_FILE = 9,
    SNAPSHOT_COMPLETE = 10,
    RECOVER = 11,
    RECOVERY_COMPLETE = 12,
};

/// What the command thread runs. The first thirteen complete into the event of the same number;
/// the others are the engine's own and never reach the host.
enum class CommandType : std::int32_t {
    STOP = 0,
    AUTHENTICATE = 1,
    CONNECTION_CHANGED = 2,
    CONNECTION_RECOVERY = 3,
    CONNECT = 4,
    DISCONNECT = 5,
    LOGIN = 6,
    SUBSCRIBE = 7,
    UNSUBSCRIBE = 8,
    REQUEST_FILE = 9,
    SNAPSHOT_COMPLETE = 10,
    RECOVER = 11,
    RECOVERY_COMPLETE = 12,
    SERVER_MESSAGE = 13,
    HEARTBEAT = 14,
    SNAPSHOT_COMPLETE_ACK = 15,
    RECOVER_TIMEOUT = 16,
};

/// The enumerator's name, or the number in decimal when it has none.
std::string event_type_name(EventType type);
std::string command_type_name(CommandType type);

/// The values that a command gathers for its event. Keys are stored in upper case.
using Results = std::map<std::string, std::string>;

/// The value under `key`, in whatever case; created empty when there is none.
std::string& results_entry(Results& results, std::string_view key);

class Event;

/// Receives the outcomes of asynchronous operations, on the event thread.
struct EventHandler {
    using Callback = void (*)(const Event& event, void* closure);

    Callback callback = nullptr;
    void* closure = nullptr;
};

std::ostream& operator<<(std::ostream& out, const EventHandler& handler);

/// The outcome of an asynchronous operation. References that it returns live as long as it does.
class Event {
public:
    Event() = default;
    Event(EventType type, const Uuid& id, Error error, Results values, EventHandler handler);

    EventType get_type() const { return m_type; }
    const Error& get_error() const { return m_error; }
    const std::string& get_id() const { return m_id_text; }
    EventHandler get_handler() const { return m_handler; }

    /// Keys are compared without regard to case. A missing value reads as empty.
    bool has_value(std::string_view key) const;
    std::string_view get_value(std::string_view key) const;

    /// Every value, in the form "KEY: value, KEY: value".
    const std::string& get_all_values() const { return m_values_text; }

private:
    EventType m_type = EventType::STOP;
    Error m_error;
    Results m_values;
    std::string m_values_text;
    std::string m_id_text;
    EventHandler m_handler;
};

}  // namespace Corvane::Ravimore
