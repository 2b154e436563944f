#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brio/brio_mutex.h"
#include "channels/callbacks.h"
#include "core/error.h"
#include "core/timermanager.h"
#include "core/uuid.h"

namespace Corvane::Ravimore {

class Subscriber;

enum class SubscriptionState : std::int32_t {
    /// Permission granted and the upstream subscription sent; the server has yet to confirm it.
    PENDING = 0,
    /// Confirmed, and its snapshot is awaited.
    WAITING_ON_SNAPSHOTS = 1,
    /// Confirmed, and its snapshot, if any, has ended.
    ACTIVE = 2,
    /// Unsubscribed upstream; the server has yet to confirm it.
    WAITING_ON_UNSUBSCRIBE = 3,
};

/// One subscribed topic. The registry sets its keys once, and its state and request id when it
/// confirms it; the rest is the command thread's alone.
struct Subscription {
    /// Upper case, ending in "|".
    std::string topic;
    /// The text of a UUID, under which the broadcast carries this subscription's snapshot.
    std::string one_time_topic;
    std::uint16_t port = 0;
    bool snapshot_required = false;
    SubscriptionState state = SubscriptionState::PENDING;
    /// The request that last changed it; nil once confirmed.
    Uuid request_id;
    std::shared_ptr<Subscriber> subscriber;
    /// What the workers reported when they acknowledged the snapshot, other than success.
    std::vector<Error> snapshot_errors;
    /// Cancelling it keeps the snapshot from timing out.
    std::shared_ptr<Timer> snapshot_timer;
    std::uint64_t snapshot_acks = 0;
    std::uint64_t snapshot_markers = 0;
    /// Snapshot updates that the workers counted, and that the server announced.
    std::uint32_t snapshot_count = 0;
    std::uint32_t expected_snapshot_count = 0;
    std::int32_t data_mode = 0;
};

/// A consumer's subscriptions, each known by its topic and by its one-time topic, and the
/// subscribers, known by their broadcast ports. Topics are compared byte for byte, so callers
/// normalise them first.
///
/// Any thread may call any member; none calls back while it holds the registry's lock. A snapshot
/// that does not end in time is reported to the callback, on the timer thread, as the server's
/// SNAPSHOT_ERROR would be. No report comes once the registry is destroyed: destruction waits for
/// one under way, so the destroying thread holds no lock that the callback takes.
class SubscriptionRegistry {
public:
    static constexpr std::int64_t default_snapshot_timeout_sec = 180;

    SubscriptionRegistry(std::shared_ptr<TimerManager> timer_manager,
                         ServerMessageCallback callback);
    ~SubscriptionRegistry();
    SubscriptionRegistry(const SubscriptionRegistry&) = delete;
    SubscriptionRegistry& operator=(const SubscriptionRegistry&) = delete;

    /// Replaces the subscriber of that port, if any. Subscribers stay for the registry's life.
    void add_subscriber(std::shared_ptr<Subscriber> subscriber, std::uint16_t port);
    /// Empty when the port has none.
    std::shared_ptr<Subscriber> find_subscriber(std::uint16_t port) const;
    /// In ascending port order.
    std::vector<std::shared_ptr<Subscriber>> get_subscribers() const;

    /// Enters a PENDING subscription. False, changing nothing, when the topic or the one-time
    /// topic is entered already.
    bool add_subscription(std::shared_ptr<Subscriber> subscriber, const std::string& topic,
                          const std::string& one_time_topic, std::uint16_t port,
                          bool snapshot_required, std::int32_t data_mode, const Uuid& request_id);
    /// Marks it confirmed, and starts the snapshot's time limit when it has one. False when the
    /// topic is not entered.
    bool confirm_subscription(const std::string& topic);
    /// Cancels its time limit and forgets it. False when the topic is not entered.
    bool remove_subscription(const std::string& topic);
    /// Forgets every subscription, without cancelling their time limits.
    void clear_subscriptions();

    std::shared_ptr<Subscription> find_by_topic(const std::string& topic) const;
    std::shared_ptr<Subscription> find_by_one_time_topic(const std::string& one_time_topic) const;
    bool is_subscribed(const std::string& topic) const;
    /// In ascending topic order.
    std::vector<std::shared_ptr<Subscription>> get_subscriptions() const;

    struct Overlap {
        bool found = false;
        std::string topic;
    };
    /// The first entered topic, in ascending order, that begins with `topic` or with which
    /// `topic` begins. With topics ending in "|", A| overlaps A|B| but not AB|.
    Overlap find_overlapping_subscription(const std::string& topic) const;

    /// The low 32 bits of the time limit.
    std::int32_t snapshot_timeout_sec() const;
    /// Applies to time limits started afterwards, and to the text of those that run out.
    void set_snapshot_timeout_sec(std::uint32_t seconds);

private:
    void remember_started(const std::shared_ptr<Timer>& timer) REQUIRES(m_mutex);
    void on_snapshot_timeout(const Subscription& subscription);

    const std::shared_ptr<TimerManager> m_timer_manager;
    const ServerMessageCallback m_callback;

    mutable brio::Mutex m_mutex;
    std::map<std::string, std::shared_ptr<Subscription>> m_subscriptions GUARDED_BY(m_mutex);
    std::map<std::string, std::shared_ptr<Subscription>> m_one_time_topics GUARDED_BY(m_mutex);
    std::map<std::uint16_t, std::shared_ptr<Subscriber>> m_subscribers GUARDED_BY(m_mutex);
    std::int64_t m_snapshot_timeout GUARDED_BY(m_mutex) = default_snapshot_timeout_sec;
    /// Every time limit that was started, so that none runs out on a destroyed registry, also
    /// those of subscriptions that were cleared.
    std::vector<std::weak_ptr<Timer>> m_started_timers GUARDED_BY(m_mutex);
};

}  // namespace Corvane::Ravimore
