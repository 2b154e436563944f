#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "delivery/toolkitmessage.h"

namespace Corvane::Ravimore {

/// What one topic whose snapshot is outstanding holds back: the live updates that wait for the
/// snapshot, and how recent the snapshot of each instrument is.
class HeldUpdates {
public:
    /// A capacity of 0 counts as 1. `topic` names the subscription in warnings.
    HeldUpdates(std::string topic, std::uint32_t capacity);

    /// Holds a live update. When all places are taken, the oldest update held gives way.
    void push(std::unique_ptr<ToolkitMessage> update);

    /// The oldest update held, or null.
    std::unique_ptr<ToolkitMessage> pop();

    /// Counts a snapshot update and remembers its instrument's time. False, after a warning, when
    /// it lacks its time or its instrument, which leaves it out of the snapshot.
    bool accept_snapshot(const MD::MD_Message& record);

    /// Whether a held update is to be delivered: only when it is newer than its instrument's
    /// snapshot. A warning names each of the fields that it lacks.
    bool is_newer_than_snapshot(const ToolkitMessage& update);

    std::uint32_t snapshot_count() const { return m_snapshot_count; }

private:
    const std::string m_topic;
    const std::uint32_t m_capacity;
    ToolkitMessageDeque m_held;
    /// By vendor symbol, "-" and ISO code.
    std::map<std::string, std::int64_t, std::less<>> m_snapshot_genesis;
    std::uint32_t m_snapshot_count = 0;
    /// Reused for each key that is looked up.
    std::string m_key;
};

/// Lets the host see each instrument's snapshot before its live updates, and no live update that
/// the snapshot contains already. It belongs to one worker's thread.
class SnapshotGate {
public:
    struct Completion {
        Error result;
        /// Empty when the one-time topic was unknown.
        std::string topic;
        std::uint32_t snapshot_count = 0;
        /// Oldest first.
        ToolkitMessageDeque released;
    };

    /// Holds the live updates of `topic` and of the topics it begins, from now until `complete` or
    /// `unset_pending`. A queue limit of 0 counts as 1.
    Error set_pending(const std::string& one_time_topic, const std::string& topic,
                      std::uint32_t queue_limit);

    /// Ends the wait, releasing the held updates that the snapshot has not overtaken. The one-time
    /// topic stays taken until `unset_pending`.
    Completion complete(const std::string& one_time_topic);

    /// Forgets the one-time topic, with whatever is still held for it.
    void unset_pending(const std::string& one_time_topic);

    /// No topic is pending: live updates go straight through.
    bool empty() const { return m_pending_snapshots.empty(); }

    /// Where a live update has to wait: with the longest pending topic that covers it, if any.
    HeldUpdates* find_for_instrument(std::string_view instrument_topic);

    /// Null unless the snapshot is still outstanding.
    HeldUpdates* find_for_one_time_topic(std::string_view one_time_topic);

private:
    HeldUpdates* find(std::string_view topic);

    std::map<std::string, HeldUpdates, std::less<>> m_pending_snapshots;
    std::map<std::string, std::string, std::less<>> m_topic_aliases;
};

}  // namespace Corvane::Ravimore
