/*
 * Keeps the subscribers by port, and the subscriptions under two keys, topic and one-time topic,
 * that lead to the same shared record. A subscription is first added, then confirmed, which makes
 * it active or starts a timer that waits for its snapshot; removal takes out both entries and
 * cancels the timer. One mutex guards the maps, the timeout and the list of started timers, and it
 * is released before a timer is started or cancelled and before the callback runs. A timer that
 * runs out sends a SnapshotError to the callback, and the destructor waits for such handlers
 * because they use the registry.
 */
#include "channels/subscriptionregistry.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "wire/servermessages.h"

namespace Corvane::Ravimore {

SubscriptionRegistry::SubscriptionRegistry(std::shared_ptr<TimerManager> timer_manager,
                                           ServerMessageCallback callback)
    : m_timer_manager(std::move(timer_manager)), m_callback(std::move(callback)) {}

SubscriptionRegistry::~SubscriptionRegistry() {
    std::vector<std::weak_ptr<Timer>> timers;
    {
        // The list is taken out under the lock but worked through without it: a handler takes the
        // same lock, so waiting for one while holding it would never end.
        const brio::LockGuard lock(m_mutex);
        timers.swap(m_started_timers);
    }
    // A handler that is due will not begin, and one that has begun has returned: the lock is free.
    for (const auto& weak : timers) {
        if (auto timer = weak.lock()) timer->cancel_and_wait();
    }
    // A timer that has gone ran its handler to the end, whose last step took the lock.
    const brio::LockGuard lock(m_mutex);
}

void SubscriptionRegistry::add_subscriber(std::shared_ptr<Subscriber> subscriber,
                                          std::uint16_t port) {
    const brio::LockGuard lock(m_mutex);
    // A second subscriber for a port replaces the first in the map, while whoever still shares the
    // first keeps it alive.
    m_subscribers[port] = std::move(subscriber);
}

std::shared_ptr<Subscriber> SubscriptionRegistry::find_subscriber(std::uint16_t port) const {
    const brio::LockGuard lock(m_mutex);
    const auto entry = m_subscribers.find(port);
    return entry == m_subscribers.end() ? nullptr : entry->second;
}

std::vector<std::shared_ptr<Subscriber>> SubscriptionRegistry::get_subscribers() const {
    const brio::LockGuard lock(m_mutex);
    // A copy, so that the caller can go through it without the lock; it does not follow later
    // changes.
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    subscribers.reserve(m_subscribers.size());
    for (const auto& [port, subscriber] : m_subscribers) subscribers.push_back(subscriber);
    return subscribers;
}

bool SubscriptionRegistry::add_subscription(std::shared_ptr<Subscriber> subscriber,
                                            const std::string& topic,
                                            const std::string& one_time_topic, std::uint16_t port,
                                            bool snapshot_required, std::int32_t data_mode,
                                            const Uuid& request_id) {
    // Made outside the lock, which the timer manager's own must not nest with.
    auto subscription = std::make_shared<Subscription>();
    subscription->topic = topic;
    subscription->one_time_topic = one_time_topic;
    subscription->port = port;
    subscription->snapshot_required = snapshot_required;
    subscription->request_id = request_id;
    subscription->subscriber = std::move(subscriber);
    // Made even where no snapshot is wanted, since removal cancels the timer without asking
    // whether there is one.
    subscription->snapshot_timer = m_timer_manager->create_timer();
    subscription->data_mode = data_mode;

    const brio::LockGuard lock(m_mutex);
    // Both keys are tested before either map changes, so the maps stay in step: a new topic with a
    // known one-time topic is refused and leaves no trace.
    if (m_subscriptions.contains(topic) || m_one_time_topics.contains(one_time_topic)) {
        return false;
    }
    m_subscriptions.emplace(topic, subscription);
    m_one_time_topics.emplace(one_time_topic, std::move(subscription));
    return true;
}

bool SubscriptionRegistry::confirm_subscription(const std::string& topic) {
    std::shared_ptr<Subscription> subscription;
    std::int64_t timeout = 0;
    {
        const brio::LockGuard lock(m_mutex);
        const auto entry = m_subscriptions.find(topic);
        if (entry == m_subscriptions.end()) return false;
        subscription = entry->second;
        subscription->request_id = Uuid{};
        // Without a snapshot the subscription is active at once and its timer is never started
        // here.
        if (!subscription->snapshot_required) {
            subscription->state = SubscriptionState::ACTIVE;
            return true;
        }
        subscription->state = SubscriptionState::WAITING_ON_SNAPSHOTS;
        timeout = m_snapshot_timeout;
        // Remembered before the timer starts, so that the destructor can find each timer whose
        // handler refers to this registry.
        remember_started(subscription->snapshot_timer);
    }
    // The handler keeps the record, so that a subscription cleared meanwhile still times out.
    // The cycle through its own timer ends when the handler runs or is cancelled.
    subscription->snapshot_timer->start(std::chrono::seconds(timeout), [this, subscription] {
        on_snapshot_timeout(*subscription);
    });
    return true;
}

bool SubscriptionRegistry::remove_subscription(const std::string& topic) {
    std::shared_ptr<Subscription> subscription;
    {
        const brio::LockGuard lock(m_mutex);
        const auto entry = m_subscriptions.find(topic);
        if (entry == m_subscriptions.end()) return false;
        subscription = entry->second;
        // The local pointer keeps the record alive past both erases, for the key read here and the
        // timer cancelled below.
        m_one_time_topics.erase(subscription->one_time_topic);
        m_subscriptions.erase(entry);
    }
    // Outside the lock, which a handler under way needs in order to finish.
    subscription->snapshot_timer->cancel();
    return true;
}

void SubscriptionRegistry::clear_subscriptions() {
    const brio::LockGuard lock(m_mutex);
    // Started timers are left running: each is kept by the record in its own handler and still
    // reports, though the record can no longer be found here.
    m_subscriptions.clear();
    m_one_time_topics.clear();
}

std::shared_ptr<Subscription> SubscriptionRegistry::find_by_topic(const std::string& topic) const {
    const brio::LockGuard lock(m_mutex);
    const auto entry = m_subscriptions.find(topic);
    return entry == m_subscriptions.end() ? nullptr : entry->second;
}

std::shared_ptr<Subscription> SubscriptionRegistry::find_by_one_time_topic(
    const std::string& one_time_topic) const {
    const brio::LockGuard lock(m_mutex);
    const auto entry = m_one_time_topics.find(one_time_topic);
    return entry == m_one_time_topics.end() ? nullptr : entry->second;
}

bool SubscriptionRegistry::is_subscribed(const std::string& topic) const {
    const brio::LockGuard lock(m_mutex);
    return m_subscriptions.contains(topic);
}

std::vector<std::shared_ptr<Subscription>> SubscriptionRegistry::get_subscriptions() const {
    const brio::LockGuard lock(m_mutex);
    std::vector<std::shared_ptr<Subscription>> subscriptions;
    subscriptions.reserve(m_subscriptions.size());
    for (const auto& [topic, subscription] : m_subscriptions) subscriptions.push_back(subscription);
    return subscriptions;
}

SubscriptionRegistry::Overlap SubscriptionRegistry::find_overlapping_subscription(
    const std::string& topic) const {
    const brio::LockGuard lock(m_mutex);
    for (const auto& [entered, subscription] : m_subscriptions) {
        // Compared by character and both ways round: "a/b" overlaps "a/b/c", and also "a/bc".
        // Equal topics overlap, and an empty one overlaps whatever is entered.
        if (entered.starts_with(topic) || topic.starts_with(entered)) return {true, entered};
    }
    return {};
}

std::int32_t SubscriptionRegistry::snapshot_timeout_sec() const {
    const brio::LockGuard lock(m_mutex);
    // Goes through 32 unsigned bits, so a setting above 2147483647 comes back negative: 4294967295
    // is returned as -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(m_snapshot_timeout));
}

void SubscriptionRegistry::set_snapshot_timeout_sec(std::uint32_t seconds) {
    const brio::LockGuard lock(m_mutex);
    m_snapshot_timeout = seconds;
}

// The caller holds the lock. The list has weak pointers, so it keeps no timer alive, and expired
// ones are dropped at each call, so it does not grow with every subscription ever confirmed. A
// topic confirmed twice has its timer listed once.
void SubscriptionRegistry::remember_started(const std::shared_ptr<Timer>& timer) {
    std::erase_if(m_started_timers, [](const auto& started) { return started.expired(); });
    const bool known = std::ranges::any_of(
        m_started_timers, [&](const auto& started) { return started.lock() == timer; });
    if (!known) m_started_timers.push_back(timer);
}

// The timer thread. The one-time topic never changes once the record is entered.
void SubscriptionRegistry::on_snapshot_timeout(const Subscription& subscription) {
    std::int64_t timeout = 0;
    {
        const brio::LockGuard lock(m_mutex);
        timeout = m_snapshot_timeout;
    }
    // Taking the lock once the report is over, however it ends, lets the destructor know that this
    // handler is done with the registry also after its timer has gone.
    struct Done {
        brio::Mutex& mutex;
        ~Done() { const brio::LockGuard lock(mutex); }
    } const done{m_mutex};

    auto message = std::make_shared<ServerMessages::SnapshotError>(
        new_request_id(), subscription.one_time_topic,
        "Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE after " +
            std::to_string(timeout) + " seconds");
    // Called with the lock free, so the callback may look up or change subscriptions.
    if (m_callback) m_callback(message);
}

}  // namespace Corvane::Ravimore
