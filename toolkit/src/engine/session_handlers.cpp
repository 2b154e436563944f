// The handlers that move a session through authenticated, connected and logged in, and the
// teardown that takes it back.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "brio/brio_logger.h"
#include "brio/brio_secret.h"
#include "brio/utils/string.h"
#include "channels/controlchannel.h"
#include "channels/recoverychannel.h"
#include "channels/subscriber.h"
#include "engine/connectionrecoverer.h"
#include "engine/qvconsumerimpl.h"
#include "session/connectioninfo.h"
#include "wire/jsonmessages.h"

namespace Corvane::Ravimore {

namespace {

std::string flag_text(bool flag) {
    return flag ? "1" : "0";
}

/// How many closes are remembered for the answers to what they asked of the server.
constexpr std::size_t remembered_closes = 8;

}  // namespace

void QVConsumerImpl::handle_authenticate(const CommandPtr& command) {
    constexpr const char* name = "handle_authenticate";
    std::string host, user, serial, key_id, key, counter, path;
    bool force_input = false;
    if (!argument(command, 0, name, host) || !argument(command, 1, name, user) ||
        !argument(command, 2, name, serial) || !argument(command, 3, name, key_id) ||
        !argument(command, 4, name, key) || !argument(command, 5, name, counter) ||
        !argument(command, 6, name, path) || !argument(command, 7, name, force_input)) {
        return;
    }

    // Written before any check, so that a refusal shows what was asked.
    Results& results = command->m_results;
    results_entry(results, "Host") = host;
    results_entry(results, "User") = user;
    results_entry(results, "Serial") = serial;
    results_entry(results, "KeyId") = key_id;
    results_entry(results, "Key") = std::string(brio::SECRET_MASK);
    results_entry(results, "Counter") = counter;
    results_entry(results, "Path") = path;
    results_entry(results, "ForceInput") = flag_text(force_input);
    show_results_so_far(command);

    if (m_connection->is_connected()) {
        return fail(command, errc::bad_state, "Cannot authenticate while already connected");
    }
    // A rebuild's ends with the rebuild, which the host may have ended while it was queued.
    const brio::Cancellation& cancellation =
        command->m_cancellation ? *command->m_cancellation : m_stopping;
    if (cancellation.cancelled())
        return fail(command, errc::failed, "Authentication was cancelled");

    command->m_error = m_connection->get_endpoints(host, m_inhouse, &cancellation);
    if (command->m_error.failed()) return;

    const OtpConfig config{user, serial, key_id, key, counter, path, true};
    command->m_error = m_connection->authenticate_otp(
        config, force_input, [this](const std::string& reason) { on_otp_renewal_failure(reason); },
        &cancellation);
    if (command->m_error.failed()) return;

    command->m_error = m_connection->authenticate(host, &cancellation);
    if (command->m_error.failed()) return;
    m_rebuilt_session = command->m_cancellation;
}

void QVConsumerImpl::handle_connect(const CommandPtr& command) {
    const std::string host = m_connection->get_broadcast_host();
    const std::string control = m_connection->get_broadcast_control();
    const std::string recovery = m_connection->get_broadcast_recovery();
    const Uuid connection_id = m_connection->get_connection_id();
    if (host.empty() || control.empty() || connection_id.is_nil() ||
        !m_connection->is_authenticated()) {
        return fail(command, errc::bad_state, "Must authenticate before trying to connect");
    }
    if (m_connection->is_connected()) {
        return fail(command, errc::bad_state, "Must call disconnect before connecting again");
    }

    command->m_error = m_control_channel->connect(m_request_socket, control, connection_id);
    if (command->m_error.failed()) return;

    command->m_error = m_recovery_channel->connect(m_request_socket, recovery, connection_id);
    if (command->m_error.failed()) {
        (void)m_control_channel->disconnect(m_request_socket, control);
        return;
    }

    // A failure leaves nothing connected: the subscribers first, then the two channels.
    std::vector<std::shared_ptr<Subscriber>> connected;
    for (const auto& subscriber : m_registry.get_subscribers()) {
        command->m_error = subscriber->connect(m_request_socket, host, Uuid{});
        if (command->m_error.failed()) {
            for (const auto& done : connected) (void)done->disconnect(m_request_socket, host);
            (void)m_control_channel->disconnect(m_request_socket, control);
            (void)m_recovery_channel->disconnect(m_request_socket, recovery);
            return;
        }
        connected.push_back(subscriber);
    }

    m_connection->set_connected(true);
    // The sockets are up, but a synchronous caller waits until every component reports so.
    if (!command->m_async) m_waiting_connects.insert(command->m_id);
}

void QVConsumerImpl::handle_disconnect(const CommandPtr& command) {
    // Also a recovery that began after the host asked, or that has closed the connection itself.
    m_connection_recoverer->end_by_host();
    if (!m_connection->is_connected()) {
        // A rebuild that the host has ended may have authenticated before it ended: the host
        // wants no session.
        if (m_rebuilt_session && m_rebuilt_session->cancelled()) close_connection();
        return fail(command, errc::bad_state, "Already disconnected");
    }
    close_connection();
}

void QVConsumerImpl::handle_log_in(const CommandPtr& command) {
    bool request_files = false;
    if (!argument(command, 0, "handle_log_in", request_files)) return;
    if (m_connection->is_logged_in()) return fail(command, errc::bad_state, "Already logged in");
    if (!m_connection->is_connected()) {
        return fail(command, errc::bad_state, "Must be connected before logging in");
    }

    results_entry(command->m_results, "RequestFiles") = flag_text(request_files);
    // Stays pending until the server's answer, which carries this command's id.
    command->m_error = m_control_channel->send_encrypted(m_request_socket, command->m_id,
                                                         JsonMessages::LoginRequest(),
                                                         m_connection->session_cipher());
}

void QVConsumerImpl::handle_connection_changed(const CommandPtr& command) {
    bool connected = false;
    if (!argument(command, 0, "handle_connection_changed", connected)) return;
    results_entry(command->m_results, "Connected") = flag_text(connected);

    if (!connected) {
        BRIO_INFO("Disconnected from "
                  << brio::escape_controls(m_connection->get_broadcast_host()));
        return;
    }
    BRIO_INFO("Connected to " << brio::escape_controls(m_connection->get_broadcast_host()));
    // A CONNECT whose caller stopped waiting is no longer pending, and is passed over.
    for (const Uuid& id : m_waiting_connects) (void)complete_pending_command(id, command);
    m_waiting_connects.clear();
}

void QVConsumerImpl::on_component_connected(std::int32_t component_id, bool connected) {
    const std::lock_guard lock(m_connection_state_mutex);
    BRIO_INFO("Component " << component_id << " connected = " << flag_text(connected));
    const bool before = m_connection->all_components_connected();
    m_connection->set_component_state(component_id, connected);
    const bool after = m_connection->all_components_connected();
    if (after != before) queue_internal(CommandType::CONNECTION_CHANGED, {after});
}

void QVConsumerImpl::drop_subscriptions() {
    // The server forgets them with the session, so nothing is asked of it; it may still confirm
    // the subscribers' unsubscriptions, which nobody awaits.
    for (const auto& subscription : m_registry.get_subscriptions()) {
        if (subscription->subscriber) {
            (void)subscription->subscriber->unsubscribe(
                m_request_socket, subscription->one_time_topic, subscription->port);
            m_farewells.add_topic(subscription->one_time_topic);
        }
        unset_pending_snapshots(subscription->one_time_topic);
        // Also ends its snapshot's time limit, which would otherwise report a lost topic.
        (void)m_registry.remove_subscription(subscription->topic);
    }
    m_registry.clear_subscriptions();
}

void QVConsumerImpl::close_connection() {
    const bool active = m_connection->is_logged_in() || m_connection->is_connected() ||
                        m_connection->is_authenticated();

    if (active) {
        m_farewells.begin_close();
        drop_subscriptions();
        end_recoveries();
    }

    if (m_connection->is_logged_in()) {
        const Uuid request_id = new_request_id();
        m_farewells.add_logout(request_id);
        BRIO_INFO("Logging out due to closed connection, request id: " << request_id);
        const Error sent = m_control_channel->send_encrypted(m_request_socket, request_id,
                                                             JsonMessages::LogoutRequest(),
                                                             m_connection->session_cipher());
        if (sent.failed()) {
            BRIO_ERROR("Error sending logout message: " << sent.error_code() << ": "
                                                        << sent.description());
        }
        m_connection->set_logged_in(false);
    }

    if (m_connection->is_connected()) {
        const std::string host = m_connection->get_broadcast_host();
        for (const auto& subscriber : m_registry.get_subscribers()) {
            (void)subscriber->disconnect(m_request_socket, host);
        }
        (void)m_control_channel->disconnect(m_request_socket,
                                            m_connection->get_broadcast_control());
        (void)m_recovery_channel->disconnect(m_request_socket,
                                             m_connection->get_broadcast_recovery());
        m_connection->set_connected(false);
    }

    if (m_connection->is_authenticated()) {
        m_connection->otp_authenticator().clearSession();
        m_connection->set_authenticated(false);
    }
    m_rebuilt_session = nullptr;

    // Nothing of the session answers them any more.
    complete_waiting_commands(Closing::session);
    if (active) BRIO_INFO("Connection closed");
}

// ---- What closes asked of the server.

void QVConsumerImpl::Farewells::begin_close() {
    m_closes.emplace_front();
    // The server answers within moments of a close; those of closes this old are not coming.
    if (m_closes.size() > remembered_closes) m_closes.pop_back();
}

bool QVConsumerImpl::Farewells::expects_topic(const std::string& one_time_topic) const {
    return std::ranges::any_of(m_closes, [&](const Close& close) {
        return close.one_time_topics.contains(one_time_topic);
    });
}

bool QVConsumerImpl::Farewells::take_topic(const std::string& one_time_topic) {
    for (Close& close : m_closes) {
        if (close.one_time_topics.erase(one_time_topic) > 0) return true;
    }
    return false;
}

bool QVConsumerImpl::Farewells::take_logout(const Uuid& id) {
    if (id.is_nil()) return false;
    for (Close& close : m_closes) {
        if (close.logout_id != id) continue;
        close.logout_id = Uuid{};
        return true;
    }
    return false;
}

}  // namespace Corvane::Ravimore
