/*
 * Names event and command types and holds an event's values under upper-case keys. The Event
 * constructor rebuilds the values it is given through results_entry, then renders them and the id
 * as text once. Lookups upper-case their key in the same way, so a caller may use either case.
 */
#include "core/event.h"

#include <array>
#include <ostream>
#include <span>
#include <utility>

#include "brio/utils/string.h"

namespace Corvane::Ravimore {

namespace {

// In the order of the enumerators' numbers. An event and its command share the first thirteen.
constexpr std::array<const char*, 17> CommandTypeNames{
    "STOP",
    "AUTHENTICATE",
    "CONNECTION_CHANGED",
    "CONNECTION_RECOVERY",
    "CONNECT",
    "DISCONNECT",
    "LOGIN",
    "SUBSCRIBE",
    "UNSUBSCRIBE",
    "REQUEST_FILE",
    "SNAPSHOT_COMPLETE",
    "RECOVER",
    "RECOVERY_COMPLETE",
    "SERVER_MESSAGE",
    "HEARTBEAT",
    "SNAPSHOT_COMPLETE_ACK",
    "RECOVER_TIMEOUT",
};

// Event number 13 lies past this span and prints as "13", while command number 13 prints as
// SERVER_MESSAGE.
constexpr std::span<const char* const> EventTypeNames =
    std::span(CommandTypeNames).first(static_cast<std::size_t>(EventType::RECOVERY_COMPLETE) + 1);

std::string type_name(std::span<const char* const> names, std::int32_t type) {
    if (type >= 0 && static_cast<std::size_t>(type) < names.size()) return names[type];
    return std::to_string(type);
}

// Keys are kept in upper case, whoever built the map.
Results upper_cased_keys(Results values) {
    // Keys that differ only in case fall into one entry, and the last one visited wins.
    Results stored;
    for (auto& entry : values) results_entry(stored, entry.first) = std::move(entry.second);
    return stored;
}

std::string join(const Results& values) {
    std::string text;
    for (const auto& [key, value] : values) {
        if (!text.empty()) text += ", ";
        text.append(key).append(": ").append(value);
    }
    return text;
}

}  // namespace

std::string event_type_name(EventType type) {
    return type_name(EventTypeNames, static_cast<std::int32_t>(type));
}

std::string command_type_name(CommandType type) {
    return type_name(CommandTypeNames, static_cast<std::int32_t>(type));
}

std::string& results_entry(Results& results, std::string_view key) {
    return results[brio::upper_cased(key)];
}

std::ostream& operator<<(std::ostream& out, const EventHandler& handler) {
    // Without the cast the stream would turn the function pointer into a bool and print that.
    return out << "{ callback [" << reinterpret_cast<const void*>(handler.callback) << "] closure ["
               << handler.closure << "] }";
}

// The text is joined from the member, not from the moved-from parameter, so m_values must be
// declared before m_values_text.
Event::Event(EventType type, const Uuid& id, Error error, Results values, EventHandler handler)
    : m_type(type),
      m_error(std::move(error)),
      m_values(upper_cased_keys(std::move(values))),
      m_values_text(join(m_values)),
      m_id_text(id.to_string()),
      m_handler(handler) {}

bool Event::has_value(std::string_view key) const {
    return m_values.contains(brio::upper_cased(key));
}

// The view points into the event's own map and must not outlive the event. A missing key and an
// empty value both give "", and has_value tells them apart.
std::string_view Event::get_value(std::string_view key) const {
    const auto entry = m_values.find(brio::upper_cased(key));
    if (entry == m_values.end()) return "";
    return entry->second;
}

}  // namespace Corvane::Ravimore
