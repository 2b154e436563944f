/*
 * Holds back live updates of a topic while its snapshots are arriving, then releases those that
 * are newer than the snapshots. A topic becomes pending together with a one-time topic as its
 * alias: snapshots are found through the alias, live updates through the instrument's own topic.
 * Each snapshot records the genesis of its instrument, and completing the topic compares the held
 * updates with these values, oldest first. The two maps of the gate are linked by the topic, so
 * adding and removing have to keep them in step.
 */
#include "channels/snapshotgate.h"

#include <utility>

#include "brio/brio_logger.h"
#include "channels/records.h"

namespace Corvane::Ravimore {

namespace {

// Stands for an instrument without a snapshot. It lies below every genesis from 0 up, so such
// updates pass the comparison.
constexpr std::int64_t no_snapshot_genesis = -1;

void make_instrument_key(std::string& key, MD::MD_Message::String vendor_symbol,
                         MD::MD_Message::String iso_code) {
    // Joins both parts with a dash, "ABC" and "US" giving "ABC-US". Assigning into the caller's
    // string lets its storage be used again from record to record.
    key.assign(vendor_symbol.data, vendor_symbol.length);
    key += '-';
    key.append(iso_code.data, iso_code.length);
}

}  // namespace

// A capacity of 0 becomes 1, because push would otherwise call pop_front on an empty queue.
HeldUpdates::HeldUpdates(std::string topic, std::uint32_t capacity)
    : m_topic(std::move(topic)), m_capacity(capacity == 0 ? 1 : capacity) {}

// Only the newest updates are worth holding: each one of an instrument supersedes the one before.
void HeldUpdates::push(std::unique_ptr<ToolkitMessage> update) {
    // Makes room before adding, so the size never exceeds the capacity: with a capacity of 2,
    // pushing A, B and C leaves B and C.
    if (m_held.size() >= m_capacity) m_held.pop_front();
    m_held.push_back(std::move(update));
}

std::unique_ptr<ToolkitMessage> HeldUpdates::pop() {
    if (m_held.empty()) return nullptr;
    auto oldest = std::move(m_held.front());
    m_held.pop_front();
    return oldest;
}

bool HeldUpdates::accept_snapshot(const MD::MD_Message& record) {
    // Counted before the checks, so a snapshot that is refused below still adds to the
    // snapshot_count given out at completion.
    ++m_snapshot_count;
    std::int64_t genesis = 0;
    if (!record.get(field_id::MSG_GENESIS, genesis)) {
        BRIO_WARN("Snapshot message for " << m_topic << " missing MSG_GENESIS");
        return false;
    }
    MD::MD_Message::String vendor_symbol{};
    if (!record.get(field_id::VENDOR_SYMBOL, vendor_symbol) || vendor_symbol.length == 0) {
        BRIO_WARN("Snapshot message for " << m_topic << " missing VENDOR_SYMBOL");
        return false;
    }
    MD::MD_Message::String iso_code{};
    if (!record.get(field_id::ISO_CODE, iso_code) || iso_code.length == 0) {
        BRIO_WARN("Snapshot message for " << m_topic << " missing ISO_CODE");
        return false;
    }
    make_instrument_key(m_key, vendor_symbol, iso_code);
    if (auto known = m_snapshot_genesis.find(m_key); known != m_snapshot_genesis.end()) {
        // The latest snapshot of an instrument replaces the earlier value, even if its genesis is
        // lower.
        known->second = genesis;
    } else {
        m_snapshot_genesis.emplace(m_key, genesis);
    }
    return true;
}

bool HeldUpdates::is_newer_than_snapshot(const ToolkitMessage& update) {
    if (!update.data) return false;
    const MD::MD_Message& record = *update.data;

    std::int64_t genesis = no_snapshot_genesis;
    MD::MD_Message::String vendor_symbol{};
    MD::MD_Message::String iso_code{};
    // Gathers the result instead of returning at the first gap, so that the log names each missing
    // field of the update.
    bool complete = true;
    if (!record.get(field_id::MSG_GENESIS, genesis)) {
        BRIO_WARN("Queued message for " << m_topic << " missing MSG_GENESIS");
        complete = false;
    }
    if (!record.get(field_id::VENDOR_SYMBOL, vendor_symbol)) {
        BRIO_WARN("Queued message for " << m_topic << " missing VENDOR_SYMBOL");
        complete = false;
    }
    if (!record.get(field_id::ISO_CODE, iso_code)) {
        BRIO_WARN("Queued message for " << m_topic << " missing ISO_CODE");
        complete = false;
    }
    if (!complete) return false;

    make_instrument_key(m_key, vendor_symbol, iso_code);
    const auto snapshot = m_snapshot_genesis.find(m_key);
    const std::int64_t snapshot_genesis =
        snapshot == m_snapshot_genesis.end() ? no_snapshot_genesis : snapshot->second;
    // Strictly greater, as an update with the same genesis is covered by the snapshot. With a
    // snapshot at 500, held updates at 499 and 500 are dropped and 501 is released.
    return genesis > snapshot_genesis;
}

Error SnapshotGate::set_pending(const std::string& one_time_topic, const std::string& topic,
                                std::uint32_t queue_limit) {
    const auto [pending, inserted] = m_pending_snapshots.try_emplace(topic, topic, queue_limit);
    if (!inserted) {
        return {errc::already_exists, "Worker is already pending snapshots for topic " + topic};
    }
    const auto [alias, aliased] = m_topic_aliases.try_emplace(one_time_topic, topic);
    if (!aliased) {
        // Takes back the entry made above, so that a refused call leaves no topic pending without
        // an alias.
        m_pending_snapshots.erase(pending);
        return {errc::already_exists, "One time topic " + one_time_topic +
                                          " already exists as alias for " + alias->second +
                                          " and cannot be used for " + topic};
    }
    return Error::NoError;
}

// Ends the wait for a topic and returns what may now be delivered, in the order it was held.
// Updates that are not newer are destroyed here. An unknown alias, or a topic no longer pending,
// gives errc::bad_state and no updates.
SnapshotGate::Completion SnapshotGate::complete(const std::string& one_time_topic) {
    Completion completion;
    const auto alias = m_topic_aliases.find(one_time_topic);
    if (alias == m_topic_aliases.end()) {
        completion.result = {errc::bad_state,
                             "One time topic " + one_time_topic + " not found in map"};
        return completion;
    }
    completion.topic = alias->second;
    const auto pending = m_pending_snapshots.find(completion.topic);
    if (pending == m_pending_snapshots.end()) {
        completion.result = {errc::bad_state,
                             "Topic " + completion.topic + " was not waiting on snapshots"};
        return completion;
    }
    HeldUpdates& held = pending->second;
    // Read while the entry exists; held refers into the map and is invalid after the erase below.
    completion.snapshot_count = held.snapshot_count();
    while (auto update = held.pop()) {
        if (held.is_newer_than_snapshot(*update)) completion.released.push_back(std::move(update));
    }
    m_pending_snapshots.erase(pending);
    return completion;
}

void SnapshotGate::unset_pending(const std::string& one_time_topic) {
    const auto alias = m_topic_aliases.find(one_time_topic);
    if (alias == m_topic_aliases.end()) return;
    // The alias is erased second, because its value is the key for this erase. A topic that is no
    // longer pending is simply not found.
    m_pending_snapshots.erase(alias->second);
    m_topic_aliases.erase(alias);
}

// The longest pending topic wins: a subscription to 5|X|US| is more particular than one to 5|X|.
HeldUpdates* SnapshotGate::find_for_instrument(std::string_view instrument_topic) {
    // The topic itself, then each shorter prefix of it that ends with "|".
    std::string_view candidate = instrument_topic;
    // For "5|X|US|ABC" this tries the whole topic, then "5|X|US|", "5|X|" and "5|", and ends at
    // "5", which has no separator left.
    while (!candidate.empty()) {
        if (HeldUpdates* held = find(candidate)) return held;
        // Removes the last character first; otherwise a candidate ending in "|" would find that
        // same separator again and the loop would not end.
        candidate.remove_suffix(1);
        const std::size_t separator = candidate.rfind('|');
        if (separator == std::string_view::npos) break;
        candidate = candidate.substr(0, separator + 1);
    }
    return nullptr;
}

HeldUpdates* SnapshotGate::find_for_one_time_topic(std::string_view one_time_topic) {
    const auto alias = m_topic_aliases.find(one_time_topic);
    if (alias == m_topic_aliases.end()) return nullptr;
    return find(alias->second);
}

// The pointer leads into the map, so it must not be used after complete or unset_pending has
// removed the topic.
HeldUpdates* SnapshotGate::find(std::string_view topic) {
    const auto pending = m_pending_snapshots.find(topic);
    return pending == m_pending_snapshots.end() ? nullptr : &pending->second;
}

}  // namespace Corvane::Ravimore
