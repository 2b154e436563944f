/*
 * Carries out the consumer's subscribe and unsubscribe commands and turns the workers' snapshot
 * reports into one result. The handlers are picked by handler_for and leave their outcome in the
 * command itself, in m_error and m_results. The registry is the state they share: a subscribe is
 * checked against it for overlaps, an unsubscribe marks its entry there, and snapshot counts
 * gather on the entry until the last worker has reported. Workers report on their own threads, so
 * on_snapshot_complete only queues an internal command, and the tally is made when that command
 * runs.
 */
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "brio/brio_logger.h"
#include "brio/utils/string.h"
#include "channels/controlchannel.h"
#include "channels/subscriber.h"
#include "channels/subscriptionregistry.h"
#include "channels/worker.h"
#include "core/topic.h"
#include "engine/qvconsumerimpl.h"
#include "session/connectioninfo.h"
#include "wire/jsonmessages.h"

namespace Corvane::Ravimore {

namespace {

// Gives the mode's number as decimal text, so an enumerator with the value 2 becomes "2". The auto
// parameter lets one function serve both mode enumerations.
std::string mode_text(auto mode) {
    return std::to_string(static_cast<std::int32_t>(mode));
}

}  // namespace

void QVConsumerImpl::handle_subscribe(const CommandPtr& command) {
    std::string topic;
    SnapshotMode snapshot_mode{};
    DataMode data_mode{};
    // The first argument that cannot be had ends the command, before any result is recorded or
    // anything is sent.
    if (!argument(command, 0, "handle_subscribe", topic) ||
        !argument(command, 1, "handle_subscribe", snapshot_mode) ||
        !argument(command, 2, "handle_subscribe", data_mode)) {
        return;
    }
    normalize_topic(topic);
    // The results are filled in ahead of the checks, so that a refused subscribe also carries the
    // normalized topic and both modes.
    results_entry(command->m_results, "Topic") = topic;
    results_entry(command->m_results, "SnapshotMode") = mode_text(snapshot_mode);
    results_entry(command->m_results, "DataMode") = mode_text(data_mode);

    // This has to come before the overlap check, which would otherwise refuse the topic because of
    // a subscription that nobody waits for any more.
    let_go_of_unanswered(topic);
    // The overlap is the answer even before a login: it does not depend on the session.
    if (const auto overlap = m_registry.find_overlapping_subscription(topic); overlap.found) {
        return fail(command, errc::bad_state,
                    "Unable to have overlapping subscriptions, unsubscribe from " + overlap.topic +
                        " before subscribing to " + topic);
    }
    if (!m_connection->is_logged_in()) {
        return fail(command, errc::bad_state, "Must be logged in before subscribing");
    }
    // The topic enters the registry only once the server grants it a one-time topic.
    const JsonMessages::SubscribeRequest request(topic, snapshot_mode, data_mode);
    // The request goes out under the command's own id. The error set here tells only how the
    // sending went, not what the server decides.
    command->m_error = m_control_channel->send_encrypted(m_request_socket, command->m_id, request,
                                                         m_connection->session_cipher());
}

// The host was told that the subscribe or unsubscribe of such a subscription timed out, or the
// consumer withdrew it by itself; the server may never answer, not having the subscription at
// all, and the topic would stay blocked for the rest of the session.
void QVConsumerImpl::let_go_of_unanswered(const std::string& topic) {
    // One topic can overlap several subscriptions, and each turn removes one. With two unanswered
    // ones, the first two turns remove them and the third finds none and returns. An overlap that
    // is active or still awaited ends the loop at once and stays for handle_subscribe to report.
    for (;;) {
        const auto overlap = m_registry.find_overlapping_subscription(topic);
        if (!overlap.found) return;
        // Holding the shared_ptr keeps the object alive until the end of the turn, even when the
        // registry drops its own reference. The topic given to remove_subscription is a member of
        // that object.
        const std::shared_ptr<Subscription> subscription = m_registry.find_by_topic(overlap.topic);
        if (!subscription || !is_unanswered(*subscription)) return;
        BRIO_INFO("Letting go of the unanswered subscription to " << subscription->topic);
        // A subscription in WAITING_ON_UNSUBSCRIBE has had its unsubscribe sent by then, so only a
        // pending one still needs it. The outcome is ignored, because the entry is removed either
        // way.
        if (subscription->state == SubscriptionState::PENDING) {
            (void)unsubscribe_upstream(*subscription);
        }
        // Whatever the server answers for it later is taken quietly.
        m_farewells.add_topic(subscription->one_time_topic);
        unset_pending_snapshots(subscription->one_time_topic);
        m_registry.remove_subscription(subscription->topic);
    }
}

// True when the state expects an answer from the server but no command is waiting for it. After an
// unsubscribe, for example, this is false while that command is pending and true once it has gone;
// for an ACTIVE subscription it is false.
bool QVConsumerImpl::is_unanswered(const Subscription& subscription) const {
    const bool awaits_server = subscription.state == SubscriptionState::PENDING ||
                               subscription.state == SubscriptionState::WAITING_ON_UNSUBSCRIBE;
    return awaits_server &&
           (subscription.request_id.is_nil() || !find_pending_command(subscription.request_id));
}

void QVConsumerImpl::handle_unsubscribe(const CommandPtr& command) {
    std::string topic;
    if (!argument(command, 0, "handle_unsubscribe", topic)) return;
    normalize_topic(topic);
    results_entry(command->m_results, "Topic") = topic;

    const std::shared_ptr<Subscription> subscription = m_registry.find_by_topic(topic);
    if (!subscription) {
        return fail(command, errc::bad_state,
                    "Cannot unsubscribe from " + topic + ": topic is not subscribed");
    }
    // The server learns of it from the subscriber and answers on the control channel.
    command->m_error = subscription->subscriber->unsubscribe(
        m_request_socket, subscription->one_time_topic, subscription->port);
    // When the unsubscribe could not be sent, the subscription keeps its state and request id, as
    // if nothing had been asked.
    if (command->m_error.failed()) return;
    // The topic is looked up again after the call, so the mark goes on the entry that the registry
    // holds now, and nothing is marked if there is none.
    if (const auto current = m_registry.find_by_topic(topic)) {
        current->state = SubscriptionState::WAITING_ON_UNSUBSCRIBE;
        // is_unanswered uses this id to find out whether the unsubscribe is still being waited
        // for.
        current->request_id = command->m_id;
    }
}

// Returns null on failure, and the registry gets the subscriber only after all the steps have
// succeeded.
std::shared_ptr<Subscriber> QVConsumerImpl::create_subscriber(std::uint16_t port) {
    const std::int32_t id = m_next_component_id;
    std::shared_ptr<Subscriber> subscriber;
    Error started;
    try {
        subscriber = std::make_shared<Subscriber>(
            [this, id](bool connected) { on_component_connected(id, connected); }, id, port,
            m_workers.size(), m_hwm, m_factories, m_latency_tracker);
        // The id is used up only once construction has succeeded. If the constructor throws with
        // id 7, the next attempt takes 7 again; if start() fails, the next one takes 8.
        ++m_next_component_id;
        started = subscriber->start();
    } catch (const std::exception& error) {
        started = Error(errc::failed, error.what());
    }
    if (started.failed()) {
        BRIO_ERROR("Unable to start new subscriber for port " << port << ": "
                                                              << started.description());
        return nullptr;
    }

    // Each worker connects before the subscriber does, so that none misses an update.
    for (const auto& worker : m_workers) {
        (void)worker->connect(m_request_socket, subscriber->pub_address(), Uuid{});
    }
    // Otherwise the next connect takes it along with the other subscribers.
    if (m_connection->is_connected()) {
        const Error connected =
            subscriber->connect(m_request_socket, m_connection->get_broadcast_host(), Uuid{});
        if (connected.failed()) {
            BRIO_ERROR("Unable to connect new subscriber for port "
                       << port << ": " << brio::escape_controls(connected.description()));
            return nullptr;
        }
    }
    // The subscriber's thread registered itself as internal when it started.
    m_registry.add_subscriber(subscriber, port);
    BRIO_INFO("Created new subscriber on port " << port);
    return subscriber;
}

void QVConsumerImpl::set_pending_snapshots(const std::string& one_time_topic,
                                           const std::string& topic, bool snapshot_required) {
    if (!snapshot_required) return;
    std::int32_t queue_limit = 0;
    {
        // The limit is copied so that the settings mutex is free again before the workers are
        // called.
        const brio::LockGuard lock(m_settings_mutex);
        queue_limit = m_max_snapshot_queue_size;
    }
    for (std::size_t index = 0; index < m_workers.size(); ++index) {
        const Error held = m_workers[index]->set_pending_snapshots(m_request_socket, one_time_topic,
                                                                   topic, queue_limit);
        // A worker that fails is logged and the remaining ones are still asked; the caller is not
        // told.
        if (held.failed()) {
            BRIO_ERROR("Could not set pending snapshots for topic "
                       << brio::escape_controls(one_time_topic) << " (" << topic << ") on worker "
                       << index << ": " << brio::escape_controls(held.description()));
        }
    }
}

void QVConsumerImpl::unset_pending_snapshots(const std::string& one_time_topic) {
    for (std::size_t index = 0; index < m_workers.size(); ++index) {
        const Error released =
            m_workers[index]->unset_pending_snapshots(m_request_socket, one_time_topic);
        if (released.failed()) {
            BRIO_ERROR("Could not unset pending snapshots for topic "
                       << brio::escape_controls(one_time_topic) << " on worker " << index << ": "
                       << brio::escape_controls(released.description()));
        }
    }
}

void QVConsumerImpl::complete_snapshots(const std::string& one_time_topic) {
    // A worker that cannot be asked reports nothing, and the snapshot's time limit ends it.
    for (const auto& worker : m_workers) {
        (void)worker->snapshot_complete(m_request_socket, one_time_topic);
    }
}

// A worker's thread.
void QVConsumerImpl::on_snapshot_complete(const std::string& topic, std::uint32_t count,
                                          const Error& error) {
    // The order topic, count, error must match the argument positions 0, 1 and 2 that
    // handle_snapshot_complete_ack reads.
    queue_internal(CommandType::SNAPSHOT_COMPLETE_ACK, {topic, count, Error(error)});
}

// Runs once for each worker's report, and only the last one produces a result. With three workers
// reporting 10, 0 and 5, the first two calls return early and the third compares a total of 15
// with the expected count.
void QVConsumerImpl::handle_snapshot_complete_ack(const CommandPtr& command) {
    std::string topic;
    std::uint32_t count = 0;
    Error error;
    if (!argument(command, 0, "handle_snapshot_complete_ack", topic) ||
        !argument(command, 1, "handle_snapshot_complete_ack", count) ||
        !argument(command, 2, "handle_snapshot_complete_ack", error)) {
        return;
    }
    const std::shared_ptr<Subscription> subscription = m_registry.find_by_topic(topic);
    if (!subscription) {
        return fail(command, errc::bad_state,
                    "Recevied snapshot complete ack for topic " + topic +
                        ", but no subscription exists for that topic");
    }
    // A report that carries an error counts as an answer too, so a failing worker does not hold up
    // the completion.
    ++subscription->snapshot_acks;
    subscription->snapshot_count += count;
    if (error.failed()) subscription->snapshot_errors.push_back(error);
    if (subscription->snapshot_acks < m_workers.size()) return;

    subscription->snapshot_timer->cancel();
    // The snapshot failed or timed out meanwhile, and the host has heard of it already.
    if (subscription->state != SubscriptionState::WAITING_ON_SNAPSHOTS) {
        command->m_dropped = true;
        return;
    }
    subscription->state = SubscriptionState::ACTIVE;
    // The last acknowledgement itself becomes the completion. The handler was chosen before this
    // change, so the new type matters only to what happens to the command afterwards.
    command->m_type = CommandType::SNAPSHOT_COMPLETE;

    const std::string total = std::to_string(subscription->snapshot_count);
    const std::string names = topic + " (" + subscription->one_time_topic + ")";
    // A wrong total is one more error beside those of the workers: with 15 expected and 12
    // received, the description names both numbers.
    if (subscription->snapshot_count != subscription->expected_snapshot_count) {
        subscription->snapshot_errors.emplace_back(
            errc::failed, "Received " + total + " snapshots for " + names + ", but was expecting " +
                              std::to_string(subscription->expected_snapshot_count));
    }
    if (subscription->snapshot_errors.empty()) {
        BRIO_INFO("Received all " << total << " snapshots for " << brio::escape_controls(names));
    } else {
        std::string description;
        for (const Error& each : subscription->snapshot_errors) {
            if (!description.empty()) description += "; ";
            description += each.description();
        }
        // The code comes from the first error gathered. The count mismatch is appended last, so a
        // worker's error takes precedence over it.
        fail(command, subscription->snapshot_errors.front().error_code(), std::move(description));
    }
    results_entry(command->m_results, "Topic") = topic;
    results_entry(command->m_results, "SnapshotCount") = total;
}

}  // namespace Corvane::Ravimore
