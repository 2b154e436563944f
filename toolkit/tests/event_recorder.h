#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "core/event.h"
#include "engine/qvconsumer.h"
#include "support/wait.h"

namespace Corvane::Ravimore::testing {

/// Keeps every event that reaches a consumer's stored handler. A fixture derives from it, so that
/// it outlives the consumer whose event thread calls it.
class EventRecorder {
public:
    /// Makes this the consumer's event handler.
    void record_events_of(QVConsumer& consumer) { consumer.set_event_handler(&record, this); }

    /// The events of that type so far, oldest first.
    std::vector<Event> events(EventType type) const {
        const std::lock_guard lock(m_mutex);
        std::vector<Event> found;
        for (const Event& event : m_events) {
            if (event.get_type() == type) found.push_back(event);
        }
        return found;
    }

    /// The event of that type after the first `skip` of them, once it has come.
    std::optional<Event> wait_for_event(EventType type, std::size_t skip = 0) const {
        std::optional<Event> found;
        (void)support::eventually([&] {
            const std::vector<Event> all = events(type);
            if (all.size() > skip) found = all[skip];
            return found.has_value();
        });
        return found;
    }

private:
    static void record(const Event& event, void* closure) {
        auto& recorder = *static_cast<EventRecorder*>(closure);
        const std::lock_guard lock(recorder.m_mutex);
        recorder.m_events.push_back(event);
    }

    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

}  // namespace Corvane::Ravimore::testing
