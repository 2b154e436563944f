#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "brio/brio_logger.h"
#include "brio/utils/string.h"
#include "channels/recoverychannel.h"
#include "channels/subscriber.h"
#include "channels/subscriptionregistry.h"
#include "engine/connectionrecoverer.h"
#include "engine/qvconsumerimpl.h"
#include "session/connectioninfo.h"
#include "wire/servermessages.h"

namespace Corvane::Ravimore {

using namespace ServerMessages;

namespace {

/// The answer of a server that has lost the session, to any request.
constexpr std::string_view no_connection_code = "REQUEST_FAIL_NO_CONNECTION";

bool is_ok(const ErrorableResponse& response) {
    return response.get_response_code() == RESPONSE_OK;
}

/// How a refusal reads in an error: its code and key.
std::string refusal(const ErrorableResponse& response) {
    return response.get_response_code() + ": " + response.get_response_key();
}

/// The value recorded under `key`, or empty, leaving the results as they are.
std::string result_value(const Command& command, std::string_view key) {
    Results copy = command.m_results;
    return results_entry(copy, key);
}

/// Argument `index` of a command that its handler has read already; null when it is not a `T`.
template <typename T>
const T* argument_of(const Command& command, std::size_t index) {
    return index < command.m_args.size() ? std::any_cast<T>(&command.m_args[index]) : nullptr;
}

/// Runs `handler` when the message is of the class that its type names. The factory guarantees
/// it for what the channels decode; anything else is refused rather than misread.
template <typename Message>
void dispatch(QVConsumerImpl& consumer,
              void (QVConsumerImpl::*handler)(const CommandPtr&, const Message&),
              const CommandPtr& command, const ServerMessage& message) {
    if (const auto* typed = dynamic_cast<const Message*>(&message)) {
        return (consumer.*handler)(command, *typed);
    }
    command->m_dropped = true;
    command->m_error =
        Error(errc::bad_argument, "Bad argument to handle_control_message: message of type " +
                                      std::to_string(message.m_type) + " has the wrong class");
}

}  // namespace

void QVConsumerImpl::on_server_message(const ServerMessagePtr& message) {
    if (!message) return;
    BRIO_DEBUG(DEB_TRACE, "on_server_message(" << *message << ")");
    queue_internal(CommandType::SERVER_MESSAGE, {message});
}

void QVConsumerImpl::on_otp_renewal_failure(const std::string& reason) {
    // Handled as the server's own notice would be: the session is closed and rebuilt.
    on_server_message(std::make_shared<ServerMessages::ForceDisconnect>(
        "Failed to renew otp authentication: " + reason));
}

void QVConsumerImpl::handle_control_message(const CommandPtr& command) {
    // Dropped until the message is in hand, so that a command without one is not completed.
    command->m_dropped = true;
    ServerMessagePtr message;
    if (!argument(command, 0, "handle_control_message", message)) return;
    if (!message) {
        return fail(command, errc::bad_argument,
                    "Bad argument to handle_control_message: no message");
    }
    command->m_dropped = false;
    switch (message->m_channel) {
        case STREAMING: return handle_streaming_message(command, *message);
        case CONTROL: return handle_control_response(command, *message);
        case RECOVERY: return handle_recovery_message(command, *message);
    }
}

void QVConsumerImpl::handle_streaming_message(const CommandPtr& command,
                                              const ServerMessage& message) {
    switch (StreamingMessageType{message.m_type}) {
        case StreamingMessageType::SNAPSHOT_COMPLETE:
            return dispatch(*this, &QVConsumerImpl::on_snapshot_complete_marker, command, message);
        case StreamingMessageType::SNAPSHOT_ERROR:
            return dispatch(*this, &QVConsumerImpl::on_snapshot_error, command, message);
        default:
            command->m_dropped = true;
            BRIO_WARN("Unknown streaming message " << int{message.m_type} << " sent to consumer");
    }
}

void QVConsumerImpl::handle_control_response(const CommandPtr& command,
                                             const ServerMessage& message) {
    using enum ControlMessageType;
    switch (ControlMessageType{message.m_type}) {
        case LOGIN_RESPONSE:
            return dispatch(*this, &QVConsumerImpl::on_login_response, command, message);
        case LOGOUT_RESPONSE:
            return dispatch(*this, &QVConsumerImpl::on_logout_response, command, message);
        case SUBSCRIBE_PERMISSION_RESPONSE:
            return dispatch(*this, &QVConsumerImpl::on_subscribe_permission_response, command,
                            message);
        case REQUEST_RESPONSE:
            return dispatch(*this, &QVConsumerImpl::on_request_response, command, message);
        case FORCE_DISCONNECT:
            return dispatch(*this, &QVConsumerImpl::on_force_disconnect, command, message);
        case SUBSCRIBE_RESPONSE:
            return dispatch(*this, &QVConsumerImpl::on_subscribe_response, command, message);
        case UNSUBSCRIBE_RESPONSE:
            return dispatch(*this, &QVConsumerImpl::on_unsubscribe_response, command, message);
        case RECOVERY_PERMISSION_RESPONSE:
            return dispatch(*this, &QVConsumerImpl::on_recovery_permission_response, command,
                            message);
        case RECOVERY_RESPONSE:
            return dispatch(*this, &QVConsumerImpl::on_recovery_response, command, message);
        case CONFIGURATION_RESPONSE:
            return dispatch(*this, &QVConsumerImpl::on_configuration_response, command, message);
        case HEARTBEAT:
            return dispatch(*this, &QVConsumerImpl::on_heartbeat_response, command, message);
        default:
            command->m_dropped = true;
            BRIO_WARN("Unknown control message " << int{message.m_type} << " sent to consumer");
    }
}

void QVConsumerImpl::handle_recovery_message(const CommandPtr& command,
                                             const ServerMessage& message) {
    if (RecoveryMessageType{message.m_type} == RecoveryMessageType::RECOVERY_COMPLETE) {
        return dispatch(*this, &QVConsumerImpl::on_recovery_complete, command, message);
    }
    command->m_dropped = true;
    BRIO_WARN("Unknown recovery message " << int{message.m_type} << " sent to consumer");
}

CommandPtr QVConsumerImpl::pending_request(const Uuid& id, CommandType kind) const {
    CommandPtr pending = find_pending_command(id);
    if (pending && pending->m_type != kind) return nullptr;
    return pending;
}

void QVConsumerImpl::drop_unmatched(const CommandPtr& command, const ServerMessage& message,
                                    const Uuid& id) {
    command->m_dropped = true;
    // The server answers that logout, or refuses it when it had ended the session already.
    if (m_farewells.take_logout(id)) return;
    BRIO_ERROR("Received " << int{message.m_type} << " for id " << id
                           << ", but no request with that id exists");
}

void QVConsumerImpl::report_unexpected(const CommandPtr& command, CommandType kind,
                                       const Error& error, const std::string& topic,
                                       const Subscription* subscription) {
    command->m_type = kind;
    command->m_error = error;
    results_entry(command->m_results, "Topic") = topic;
    if (subscription) {
        results_entry(command->m_results, "SnapshotMode") =
            std::to_string(int{subscription->snapshot_required});
        results_entry(command->m_results, "DataMode") = std::to_string(subscription->data_mode);
    }
}

// ---- Control messages.

void QVConsumerImpl::on_login_response(const CommandPtr& command, const LoginResponse& response) {
    const CommandPtr login = pending_request(response.m_request_id, CommandType::LOGIN);
    if (!login) return drop_unmatched(command, response, response.m_request_id);
    if (!is_ok(response)) {
        fail(command, errc::failed, "Unable to log in," + refusal(response));
    } else if (!m_connection->is_connected()) {
        // The session that sent it was closed while the answer waited in the queue; logging in
        // now would leave a consumer logged in without a connection.
        fail(command, errc::failed, "Unable to log in, the connection was closed");
    } else {
        // Taken first, so that its time-out cannot tell the host of a failure once the
        // consumer is logged in; an answer after the time-out is one that nothing awaits.
        const CommandPtr taken = take_pending_command(login->m_id);
        if (!taken) return drop_unmatched(command, response, response.m_request_id);
        BRIO_INFO("Login successful");
        m_connection_recoverer->on_login_succeeded();
        m_connection->set_logged_in(true);
        if (result_value(*login, "RequestFiles") == "1") {
            // Queued before the login completes, so the dictionary is asked for first.
            std::string unused;
            (void)request_file("field_map.txt", unused, true,
                               EventHandler{&QVConsumerImpl::on_requested_file, nullptr});
        }
        return finish_pending_command(taken, command);
    }
    complete_pending_command(login->m_id, command);
}

void QVConsumerImpl::on_logout_response(const CommandPtr& command, const LogoutResponse& response) {
    // The logout that closing a session sends is answered this way; nothing waits for it.
    if (response.m_request_id.is_nil()) {
        command->m_dropped = true;
        return;
    }
    const CommandPtr disconnect = pending_request(response.m_request_id, CommandType::DISCONNECT);
    if (!disconnect) return drop_unmatched(command, response, response.m_request_id);
    if (!is_ok(response)) {
        fail(command, errc::refused, refusal(response));
    } else {
        BRIO_INFO("Logout successful");
        m_connection->set_logged_in(false);
        close_connection();
    }
    complete_pending_command(disconnect->m_id, command);
}

void QVConsumerImpl::on_subscribe_permission_response(const CommandPtr& command,
                                                      const SubscribePermissionResponse& response) {
    const CommandPtr subscribe = pending_request(response.m_request_id, CommandType::SUBSCRIBE);
    if (!subscribe) return drop_unmatched(command, response, response.m_request_id);
    const std::string topic = response.get_subscribed_topic();
    const auto finish = [&] { complete_pending_command(subscribe->m_id, command); };

    if (!is_ok(response)) {
        fail(command, errc::refused, "Unable to subscribe to " + topic + ", " + refusal(response));
        return finish();
    }
    if (!m_connection->is_logged_in()) {
        // The session that asked was closed while the grant waited in the queue; its one-time
        // topic died with it, and a subscription to it would stand in the way of the next one.
        fail(command, errc::failed,
             "Unable to subscribe to " + topic + ", the connection was closed");
        return finish();
    }
    std::string one_time_topic;
    std::string cipher_error;
    if (const int result = m_connection->session_cipher().decrypt(
            response.m_one_time_topic, response.m_iv, one_time_topic, cipher_error)) {
        fail(command, errc::failed,
             "Error " + std::to_string(result) + " decrypting one time topic for " + topic + ": " +
                 cipher_error);
        return finish();
    }
    // The handler of the SUBSCRIBE checked both when it ran.
    const auto* snapshot_mode = argument_of<SnapshotMode>(*subscribe, 1);
    const auto* data_mode = argument_of<DataMode>(*subscribe, 2);
    const bool snapshot_required = snapshot_mode && *snapshot_mode == SnapshotMode::SNAPSHOT;
    const auto mode = static_cast<std::int32_t>(data_mode ? *data_mode : DataMode::REAL_TIME);

    std::shared_ptr<Subscriber> subscriber = m_registry.find_subscriber(response.m_port);
    if (!subscriber) subscriber = create_subscriber(response.m_port);
    if (!subscriber) {
        fail(command, errc::not_found,
             "No subscriber exists for port " + std::to_string(response.m_port));
        return finish();
    }
    if (!m_registry.add_subscription(subscriber, topic, one_time_topic, response.m_port,
                                     snapshot_required, mode, response.m_request_id)) {
        fail(command, errc::already_exists,
             "Pending or active subscription for " + topic + " already exists");
        return finish();
    }
    set_pending_snapshots(one_time_topic, topic, snapshot_required);
    command->m_error = subscriber->subscribe(m_request_socket, one_time_topic, response.m_port,
                                             response.get_extra_text());
    if (!command->m_error.failed()) {
        // The server confirms once the subscriber's request reaches it.
        command->m_dropped = true;
        return;
    }
    unset_pending_snapshots(one_time_topic);
    m_registry.remove_subscription(topic);
    finish();
}

void QVConsumerImpl::on_request_response(const CommandPtr& command,
                                         const RequestResponse& response) {
    // The server refuses any kind of request this way.
    const CommandPtr request = find_pending_command(response.m_request_id);
    if (!request) return drop_unmatched(command, response, response.m_request_id);
    fail(command, errc::bad_argument, refusal(response));
    complete_pending_command(request->m_id, command);
    // After the refusal has answered its request, which the close would otherwise answer.
    if (response.get_response_code() == no_connection_code) recover_connection();
}

void QVConsumerImpl::on_force_disconnect(const CommandPtr& command,
                                         const ForceDisconnect& message) {
    BRIO_DEBUG(DEB_TRACE, "Received FORCE_DISCONNECT: " << message);
    fail(command, errc::transport,
         "Server closed connection (id: " + m_connection->get_connection_id().to_string() +
             "), reason: " + message.get_reason());
    BRIO_ERROR(brio::escape_controls(command->m_error.description()));
    // A notice that waited behind the host's own disconnect: the host closed that session, and it
    // stays closed.
    if (!m_connection->is_connected()) return;
    recover_connection();
}

void QVConsumerImpl::on_subscribe_response(const CommandPtr& command,
                                           const SubscribeResponse& response) {
    // Closing the session dropped the subscription before the server confirmed it; the host
    // hears of the subscribe by its time-out. The unsubscription's answer is still to come.
    if (m_farewells.expects_topic(response.get_one_time_topic())) {
        command->m_dropped = true;
        return;
    }
    const std::shared_ptr<Subscription> subscription =
        answered_subscription(command, "subscribe_response", response.get_topic(),
                              response.get_one_time_topic(), SubscriptionState::PENDING);
    if (command->m_dropped) return;
    const std::string topic = subscription ? subscription->topic : response.get_topic();
    if (!subscription || subscription->state != SubscriptionState::PENDING) {
        return report_unexpected(command, CommandType::SUBSCRIBE,
                                 Error(errc::unexpected_subscribe_response,
                                       "Received subscribe_response for " + topic +
                                           ", but there is no pending request for that topic"),
                                 topic, subscription.get());
    }
    const CommandPtr subscribe = pending_request(subscription->request_id, CommandType::SUBSCRIBE);
    if (!subscribe) {
        drop_unmatched(command, response, subscription->request_id);
        return withdraw_subscription(*subscription);
    }
    if (!is_ok(response)) {
        fail(command, errc::refused, refusal(response));
        BRIO_ERROR("Could not subscribe to "
                   << topic << " (" << brio::escape_controls(subscription->one_time_topic) << ") - "
                   << brio::escape_controls(command->m_error.description()));
        unset_pending_snapshots(subscription->one_time_topic);
        (void)unsubscribe_upstream(*subscription);
        m_registry.remove_subscription(topic);
        complete_pending_command(subscribe->m_id, command);
        return;
    }
    m_registry.confirm_subscription(topic);
    BRIO_INFO("Subscribed to '" << topic << "'");
    // Its time-out can still come first, on the timer thread.
    if (!complete_pending_command(subscribe->m_id, command)) {
        return withdraw_subscription(*subscription);
    }
    apply_early_snapshot_markers(command, *subscription);
}

std::shared_ptr<Subscription> QVConsumerImpl::answered_subscription(const CommandPtr& command,
                                                                    std::string_view kind,
                                                                    const std::string& topic,
                                                                    const std::string& named,
                                                                    SubscriptionState waiting) {
    std::shared_ptr<Subscription> subscription = m_registry.find_by_topic(topic);
    // A server that leaves the field empty answers by topic alone.
    if (!subscription || subscription->state != waiting || named.empty() ||
        named == subscription->one_time_topic) {
        return subscription;
    }
    // An answer to an earlier subscription of the topic, late or repeated: it would tell the
    // host of the request that waits now what the server said of another.
    BRIO_WARN("Received " << kind << " for " << brio::escape_controls(topic)
                          << " with one time topic " << brio::escape_controls(named)
                          << ", but the subscription to that topic waits with one time topic "
                          << brio::escape_controls(subscription->one_time_topic));
    subscription = m_registry.find_by_one_time_topic(named);
    // The subscription that it names has ended, and nothing waits for the answer.
    if (!subscription) command->m_dropped = true;
    return subscription;
}

// The host has been told that the subscription timed out, and the recoverer does not know the
// topic, so nothing would ever end it: the workers would hold its updates for good.
void QVConsumerImpl::withdraw_subscription(Subscription& subscription) {
    unset_pending_snapshots(subscription.one_time_topic);
    if (!unsubscribe_upstream(subscription)) {
        m_registry.remove_subscription(subscription.topic);
        return;
    }
    // Kept until the server confirms, as for the host's own unsubscriptions; the nil request id
    // says that no command awaits the answer.
    subscription.state = SubscriptionState::WAITING_ON_UNSUBSCRIBE;
    subscription.request_id = Uuid{};
}

bool QVConsumerImpl::unsubscribe_upstream(const Subscription& subscription) {
    const Error left = subscription.subscriber->unsubscribe(
        m_request_socket, subscription.one_time_topic, subscription.port);
    if (!left.failed()) return true;
    BRIO_ERROR("Could not unsubscribe from " << subscription.topic << " ("
                                             << brio::escape_controls(subscription.one_time_topic)
                                             << "): " << brio::escape_controls(left.description()));
    return false;
}

void QVConsumerImpl::on_unsubscribe_response(const CommandPtr& command,
                                             const UnsubscribeResponse& response) {
    // Closing the session unsubscribed from it, and nothing awaits the answer.
    if (m_farewells.take_topic(response.get_one_time_topic())) {
        command->m_dropped = true;
        return;
    }
    const std::shared_ptr<Subscription> subscription = answered_subscription(
        command, "unsubscribe_response", response.get_topic(), response.get_one_time_topic(),
        SubscriptionState::WAITING_ON_UNSUBSCRIBE);
    if (command->m_dropped) return;
    const std::string topic = subscription ? subscription->topic : response.get_topic();
    if (!subscription || subscription->state != SubscriptionState::WAITING_ON_UNSUBSCRIBE) {
        return report_unexpected(command, CommandType::UNSUBSCRIBE,
                                 Error(errc::unexpected_unsubscribe_response,
                                       "Received unsubscribe_response for " + topic +
                                           ", but there is no pending request for that topic"),
                                 topic, subscription.get());
    }
    const std::string& one_time_topic = subscription->one_time_topic;
    if (subscription->request_id.is_nil()) {
        // A subscription that the consumer withdrew by itself: forgotten, whatever the answer.
        command->m_dropped = true;
        if (!is_ok(response)) {
            BRIO_ERROR("Could not unsubscribe to "
                       << topic << " (" << brio::escape_controls(one_time_topic) << ") - "
                       << brio::escape_controls(refusal(response)));
        }
        unset_pending_snapshots(one_time_topic);
        m_registry.remove_subscription(topic);
        return;
    }
    // The answer is that of every unsubscribe of the topic that waits: a host may have asked
    // again before the server answered. One left waiting would be answered by the next close,
    // after the host had subscribed again, and the rebuild would then leave the topic out.
    const std::vector<CommandPtr> unsubscribes = take_pending_commands([&](const Command& pending) {
        return pending.m_type == CommandType::UNSUBSCRIBE &&
               result_value(pending, "Topic") == topic;
    });
    // Their time-outs came first. The host has been told, but the answer still says whether the
    // server streams the topic, and a subscription left waiting would block the topic for good.
    const bool late = unsubscribes.empty();
    if (late) drop_unmatched(command, response, subscription->request_id);
    if (!is_ok(response)) {
        const std::string reason = refusal(response);
        if (!late) fail(command, errc::refused, reason);
        BRIO_ERROR("Could not unsubscribe to " << topic << " ("
                                               << brio::escape_controls(one_time_topic) << ") - "
                                               << brio::escape_controls(reason));
    } else {
        unset_pending_snapshots(one_time_topic);
        m_registry.remove_subscription(topic);
        if (late) m_connection_recoverer->on_late_unsubscribe(topic);
        BRIO_INFO("Unsubscribed from '" << topic << "'");
    }
    for (const CommandPtr& unsubscribe : unsubscribes) finish_pending_command(unsubscribe, command);
}

void QVConsumerImpl::on_recovery_permission_response(const CommandPtr& command,
                                                     const RecoveryPermissionResponse& response) {
    const CommandPtr recover = pending_request(response.m_request_id, CommandType::RECOVER);
    if (!recover) return drop_unmatched(command, response, response.m_request_id);
    const std::string topic = response.get_topic();
    const auto finish = [&] { complete_pending_command(recover->m_id, command); };

    if (!is_ok(response)) {
        fail(command, errc::refused, refusal(response));
        BRIO_ERROR("Unable to complete recovery for topic "
                   << brio::escape_controls(topic) << " - "
                   << brio::escape_controls(command->m_error.description()));
        return finish();
    }
    if (!m_connection->is_logged_in()) {
        // As for a subscription: the one-time topic died with the session that asked.
        fail(command, errc::failed, "Unable to recover " + topic + ", the connection was closed");
        return finish();
    }
    std::string one_time_topic;
    std::string cipher_error;
    if (const int result = m_connection->session_cipher().decrypt(
            response.m_one_time_topic, response.m_iv, one_time_topic, cipher_error)) {
        fail(command, errc::failed,
             "Error " + std::to_string(result) + " decrypting one time topic for recovery of " +
                 topic + ": " + cipher_error);
        return finish();
    }
    const auto entry =
        m_recovery_topics.emplace(one_time_topic, Recovery{topic, response.m_request_id}).first;
    command->m_error = m_recovery_channel->subscribe(m_request_socket, one_time_topic);
    if (!command->m_error.failed()) {
        // The server answers once the recovery channel's request reaches it.
        command->m_dropped = true;
        return;
    }
    m_recovery_topics.erase(entry);
    finish();
}

void QVConsumerImpl::on_recovery_response(const CommandPtr& command,
                                          const RecoveryResponse& response) {
    const std::string topic = response.get_topic();
    const CommandPtr recover = pending_request(response.m_request_id, CommandType::RECOVER);
    if (!recover) {
        // The host has been told that the recovery timed out, so nothing awaits what follows.
        drop_unmatched(command, response, response.m_request_id);
        return end_recovery(topic);
    }
    if (!is_ok(response)) {
        fail(command, errc::refused, refusal(response));
        end_recovery(topic);
        BRIO_ERROR("Unable to complete recovery for topic "
                   << brio::escape_controls(topic) << ": "
                   << brio::escape_controls(command->m_error.description()));
    } else {
        BRIO_INFO("Subscribed to " << brio::escape_controls(topic) << " for recovery");
    }
    complete_pending_command(recover->m_id, command);
}

void QVConsumerImpl::on_configuration_response(const CommandPtr& command,
                                               const ConfigurationResponse& response) {
    const CommandPtr request = pending_request(response.m_request_id, CommandType::REQUEST_FILE);
    if (!request) return drop_unmatched(command, response, response.m_request_id);
    if (is_ok(response)) {
        results_entry(command->m_results, "Contents") = response.get_text();
    } else {
        fail(command, errc::not_found,
             "Unable to request " + result_value(*request, "Filename") + ", " + refusal(response));
    }
    complete_pending_command(request->m_id, command);
}

void QVConsumerImpl::on_heartbeat_response(const CommandPtr& command, const Heartbeat& response) {
    // A heartbeat answered after its time-out has been counted as missed already; no word.
    if (const CommandPtr heartbeat =
            pending_request(response.m_request_id, CommandType::HEARTBEAT)) {
        complete_pending_command(heartbeat->m_id, command);
    }
}

// ---- Snapshot markers, from the workers and from the snapshot's time limit.

void QVConsumerImpl::on_snapshot_complete_marker(const CommandPtr& command,
                                                 const SnapshotComplete& marker) {
    command->m_dropped = true;
    const std::shared_ptr<Subscription> subscription =
        m_registry.find_by_one_time_topic(marker.m_one_time_topic);
    if (!subscription) {
        BRIO_ERROR("Received SNAPSHOT_COMPLETE for topic "
                   << brio::escape_controls(marker.m_one_time_topic)
                   << ", but no subscription exists for that topic");
        return;
    }
    // The marker comes on the broadcast, which can overtake the confirmation on the control
    // channel; it is counted now and acted on once the subscription is confirmed.
    const bool confirmed = subscription->state == SubscriptionState::WAITING_ON_SNAPSHOTS;
    if (!confirmed && subscription->state != SubscriptionState::PENDING) {
        BRIO_WARN("Received SNAPSHOT_COMPLETE for topic "
                  << brio::escape_controls(marker.m_one_time_topic)
                  << ", but that subscription is not waiting on snapshots (perhaps due to a "
                     "timeout)");
        return;
    }
    ++subscription->snapshot_markers;
    subscription->expected_snapshot_count = marker.m_message_count;
    // Each worker passes on one marker, so this happens once, on the last of them.
    if (confirmed && subscription->snapshot_markers >= m_workers.size()) {
        complete_snapshots(subscription->one_time_topic);
    }
}

void QVConsumerImpl::on_snapshot_error(const CommandPtr& command, const SnapshotError& marker) {
    const std::shared_ptr<Subscription> subscription =
        m_registry.find_by_one_time_topic(marker.m_one_time_topic);
    if (!subscription) {
        command->m_dropped = true;
        BRIO_ERROR("Received SNAPSHOT_ERROR for topic "
                   << brio::escape_controls(marker.m_one_time_topic)
                   << ", but no subscription exists for that topic");
        return;
    }
    if (subscription->state == SubscriptionState::PENDING) {
        // Overtook the confirmation, like the end marker; kept until then.
        command->m_dropped = true;
        subscription->snapshot_errors.emplace_back(errc::failed, marker.m_error_message);
        return;
    }
    if (subscription->state != SubscriptionState::WAITING_ON_SNAPSHOTS) {
        command->m_dropped = true;
        return;
    }
    fail_snapshot(command, *subscription, marker.m_error_message);
}

void QVConsumerImpl::fail_snapshot(const CommandPtr& command, Subscription& subscription,
                                   const std::string& reason) {
    subscription.state = SubscriptionState::ACTIVE;
    // Live updates flow again, rather than wait for a snapshot that will not come.
    complete_snapshots(subscription.one_time_topic);
    command->m_type = CommandType::SNAPSHOT_COMPLETE;
    fail(command, errc::failed,
         "Failed to receive snapshots for " + subscription.topic + ": " + reason);
    command->m_results.clear();
    results_entry(command->m_results, "Topic") = subscription.topic;
    results_entry(command->m_results, "SnapshotCount") = std::to_string(0);
}

void QVConsumerImpl::apply_early_snapshot_markers(const CommandPtr& command,
                                                  Subscription& subscription) {
    // Without a snapshot there is nothing to end.
    if (subscription.state != SubscriptionState::WAITING_ON_SNAPSHOTS) return;
    if (!subscription.snapshot_errors.empty()) {
        const std::string reason = subscription.snapshot_errors.front().description();
        subscription.snapshot_errors.clear();
        return fail_snapshot(command, subscription, reason);
    }
    if (subscription.snapshot_markers >= m_workers.size()) {
        complete_snapshots(subscription.one_time_topic);
    }
}

// ---- Recovery markers.

void QVConsumerImpl::on_recovery_complete(const CommandPtr& command,
                                          const RecoveryComplete& marker) {
    const std::string& one_time_topic = marker.m_topic;
    const auto entry = m_recovery_topics.find(one_time_topic);
    if (entry == m_recovery_topics.end()) {
        command->m_dropped = true;
        BRIO_ERROR("Received recovery_complete for topic " << one_time_topic
                                                           << ", but that topic is not known");
        return;
    }
    const std::string topic = entry->second.topic;
    end_recovery(one_time_topic);
    command->m_type = CommandType::RECOVERY_COMPLETE;
    const std::string counted = std::to_string(marker.m_actual_message_count);
    results_entry(command->m_results, "Topic") = topic;
    results_entry(command->m_results, "MessageCount") = counted;
    if (marker.m_expected_message_count == marker.m_actual_message_count) {
        BRIO_INFO("Received all " << counted << " recovery messages for "
                                  << brio::escape_controls(topic) << " (" << one_time_topic << ")");
    } else {
        fail(command, errc::failed,
             "Received " + counted + " recovery messages for " + topic + " (" + one_time_topic +
                 "), but was expecting " + std::to_string(marker.m_expected_message_count));
    }
}

}  // namespace Corvane::Ravimore
