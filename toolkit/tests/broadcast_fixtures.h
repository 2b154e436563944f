/*
 * Shared helpers for tests of the broadcast components. They build record bodies and frames,
 * supply the factories and sockets a component needs, and collect what comes out: Reports records
 * what the callbacks are given, and Delivered gathers the messages of a data queue. Callbacks may
 * run on other threads, so Reports guards its lists with a mutex, while Delivered has no lock and
 * belongs to the test's thread.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <zmq_addon.hpp>

#include "channels/callbacks.h"
#include "channels/componentfactories.h"
#include "channels/records.h"
#include "channels/zmqcomponent.h"
#include "core/timermanager.h"
#include "delivery/latencytracker.h"
#include "delivery/toolkitmessage.h"
#include "feedsim/frames.h"
#include "feedsim/record.h"
#include "md/md_fieldmap.h"
#include "support/environment.h"
#include "support/wait.h"

namespace Corvane::Ravimore::testing {

/// Makes the feed's dictionary the process's, once.
inline void use_feed_dictionary() {
    // The initialiser of a local static runs once even when several threads get here together, so
    // later calls cost next to nothing.
    static const bool loaded = [] {
        // Must stay in scope until the dictionary has been read from the file inside it.
        const support::WorkingFolder folder;
        support::write_file(folder.path() / "field_map.txt", feedsim::default_field_map());
        MD::MD_FieldMap::reload_text((folder.path() / "field_map.txt").string());
        return true;
    }();
    (void)loaded;
}

/// A record body whose sequence number tells the updates of one instrument apart.
inline std::string body_with_sequence(std::int64_t sequence) {
    return feedsim::encode({{feedsim::field::sequence, sequence}, {feedsim::field::bid, 1.5}},
                           feedsim::Encoding::iter_map);
}

inline std::int64_t int64_field(const ToolkitMessage& message, std::uint16_t id) {
    // A message without data gives -1, so tests should not use -1 as an expected value.
    std::int64_t value = -1;
    if (message.data) message.data->get(id, value);
    return value;
}

inline std::string string_field(const ToolkitMessage& message, std::uint16_t id) {
    MD::MD_Message::String value{};
    // Tells a missing field or missing data apart from a field that is present but empty.
    if (!message.data || !message.data->get(id, value)) return "(none)";
    // Copies by length, so the result does not depend on a terminating NUL and outlives the
    // message.
    return {value.data, value.length};
}

inline zmq::multipart_t to_multipart(const feedsim::Frames& frames) {
    zmq::multipart_t message;
    // Each frame becomes a part of its own in the same order, which matters because messages are
    // read by frame index.
    for (const auto& frame : frames) message.addstr(frame);
    return message;
}

/// What the components hand to their callbacks, from whichever thread.
class Reports {
public:
    struct Completion {
        std::string topic;
        std::uint32_t count;
        Error error;
    };

    ConnectionStateCallback state_callback() {
        // Captures this, as the other callbacks do, so the Reports object must outlive every
        // component that holds one.
        return [this](bool connected) {
            const std::lock_guard lock(m_mutex);
            m_states.push_back(connected);
        };
    }
    ServerMessageCallback message_callback() {
        return [this](const std::shared_ptr<ServerMessages::ServerMessage>& message) {
            const std::lock_guard lock(m_mutex);
            m_messages.push_back(message);
        };
    }
    SnapshotCompleteCallback completion_callback() {
        return [this](const std::string& topic, std::uint32_t count, const Error& error) {
            const std::lock_guard lock(m_mutex);
            m_completions.push_back({topic, count, error});
        };
    }

    std::vector<bool> states() const {
        // The lock covers the copy that is returned, so a test can look through its list while
        // callbacks keep adding to the original.
        const std::lock_guard lock(m_mutex);
        return m_states;
    }
    std::vector<std::shared_ptr<ServerMessages::ServerMessage>> messages() const {
        const std::lock_guard lock(m_mutex);
        return m_messages;
    }
    std::vector<Completion> completions() const {
        const std::lock_guard lock(m_mutex);
        return m_completions;
    }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex m_mutex;
    std::vector<bool> m_states;
    std::vector<std::shared_ptr<ServerMessages::ServerMessage>> m_messages;
    std::vector<Completion> m_completions;
};

/// The factories, a request socket and a latency tracker, as a consumer has them.
struct ComponentEnvironment {
    // The members below are initialised before this body runs, so the dictionary is loaded after
    // the factories and the socket have been made.
    ComponentEnvironment() { use_feed_dictionary(); }

    /// Fails the test when the request does.
    static void expect_ok(const Error& result) { EXPECT_FALSE(result.failed()) << result; }

    // Declaration order matters here: the request socket is made by these factories, and the
    // latency tracker takes the timers.
    ComponentFactories factories = ComponentFactories::create();
    ZmqComponent::RequestSocket requests = factories.socket_factory->create(ZMQ_DEALER);
    std::shared_ptr<TimerManager> timers = std::make_shared<TimerManager>();
    std::shared_ptr<LatencyTracker> latency = std::make_shared<LatencyTracker>(timers);
};

/// Collects what a data queue delivers.
template <typename Queue>
class Delivered {
public:
    // Keeps a reference, so the queue must outlive this object.
    explicit Delivered(Queue& queue) : m_queue(queue) {}

    /// Waits until at least `count` messages have come.
    [[nodiscard]] bool wait_for(std::size_t count) {
        // The count is the total so far, not the number of new arrivals: with 2 messages already
        // held, waiting for 3 needs one more.
        return support::eventually([&] { return take() >= count; });
    }

    /// Swaps only once the queue says a batch is ready, as a host does.
    std::size_t take() {
        pollfd ready{static_cast<int>(m_queue.get_socket()), POLLIN, 0};
        // The zero timeout makes this a look without waiting. Not ready and a failed poll both
        // leave the total as it was.
        if (::poll(&ready, 1, 0) != 1) return m_messages.size();
        ToolkitMessageDeque batch;
        // The batch starts empty and its messages are moved on to the end of the collected ones,
        // so earlier deliveries stay.
        m_queue.swap(batch);
        for (auto& message : batch) m_messages.push_back(std::move(message));
        return m_messages.size();
    }

    // Gives access for changes as well; removing messages lowers the total that wait_for compares.
    ToolkitMessageDeque& messages() { return m_messages; }

private:
    Queue& m_queue;
    ToolkitMessageDeque m_messages;
};

}  // namespace Corvane::Ravimore::testing
