// Heartbeats, time-range recoveries and file requests, and the triggers that rebuild a broken
// session.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "brio/brio_file.h"
#include "brio/brio_logger.h"
#include "brio/utils/string.h"
#include "channels/controlchannel.h"
#include "channels/recoverychannel.h"
#include "engine/connectionrecoverer.h"
#include "engine/qvconsumerimpl.h"
#include "session/connectioninfo.h"
#include "wire/jsonmessages.h"

namespace Corvane::Ravimore {

namespace {

constexpr std::int64_t ticks_per_second = 10'000'000;

/// Where requested files go, relative to the working folder: the dictionary searches it.
constexpr const char* requested_file_folder = "etc/";

constexpr auto requested_file_permissions =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
    std::filesystem::perms::group_read | std::filesystem::perms::others_read;

}  // namespace

void QVConsumerImpl::handle_heartbeat(const CommandPtr& command) {
    bool missed = false;
    if (!argument(command, 0, "handle_heartbeat", missed)) return;

    if (missed) {
        BRIO_ERROR("[" << m_connection->get_connection_id()
                       << "] Did not receive response for heartbeat with id " << command->m_id
                       << " after " << heartbeat_timeout_sec() << " seconds");
        return recover_connection();
    }

    BRIO_DEBUG(DEB_TRACE, "Sending heartbeat with id " << command->m_id);
    command->m_error = m_control_channel->send_encrypted(
        m_request_socket, command->m_id, JsonMessages::Heartbeat(), m_connection->session_cipher());
}

void QVConsumerImpl::check_heartbeat_failure(const CommandPtr& /*command*/) {
    const std::int64_t last = m_connection_recoverer->last_heartbeat();
    const std::int64_t now = ConnectionRecoverer::now_ticks();
    const std::int32_t limit = heartbeat_timeout_sec();
    if ((now - last) / ticks_per_second < limit) return;

    BRIO_ERROR("[" << m_connection->get_connection_id()
                   << "] Unable to send heartbeats for at least " << limit
                   << " seconds, last heartbeat was received at " << last
                   << " and the current time is " << now);
    recover_connection();
}

void QVConsumerImpl::recover_connection() {
    close_connection();
    // The close keeps the id, which names the connection in the recoverer's log.
    m_connection_recoverer->recover(*this, m_connection->get_connection_id());
}

void QVConsumerImpl::handle_recover(const CommandPtr& command) {
    constexpr const char* name = "handle_recover";
    std::string topic;
    std::int64_t start_epoch = 0;
    std::int64_t end_epoch = 0;
    DataMode data_mode = DataMode::REAL_TIME;
    if (!argument(command, 0, name, topic) || !argument(command, 1, name, start_epoch) ||
        !argument(command, 2, name, end_epoch) || !argument(command, 3, name, data_mode)) {
        return;
    }
    if (!m_connection->is_logged_in()) {
        return fail(command, errc::bad_state, "Must be logged in before issuing recover request");
    }

    // The topic goes as given, and the epochs bit for bit: their unit is the server's.
    const JsonMessages::TimeRecoveryRequest request(topic, static_cast<std::uint64_t>(start_epoch),
                                                    static_cast<std::uint64_t>(end_epoch),
                                                    data_mode);
    command->m_error = m_control_channel->send_encrypted(m_request_socket, command->m_id, request,
                                                         m_connection->session_cipher());
}

void QVConsumerImpl::handle_recover_timeout(const CommandPtr& command) {
    Uuid request_id;
    if (!argument(command, 0, "handle_recover_timeout", request_id)) return;
    // Not granted, as a grant answers the RECOVER; its grant and data are taken as those of any
    // ended recovery.
    const auto entry = std::ranges::find_if(m_recovery_topics, [&](const auto& recovery) {
        return recovery.second.request_id == request_id;
    });
    if (entry != m_recovery_topics.end()) end_recovery(entry->first);
}

void QVConsumerImpl::end_recovery(const std::string& one_time_topic) {
    const auto entry = m_recovery_topics.find(one_time_topic);
    if (entry == m_recovery_topics.end()) return;
    const Error left = m_recovery_channel->unsubscribe(m_request_socket, one_time_topic);
    if (left.failed()) {
        BRIO_ERROR("Could not unsubscribe from recovery topic "
                   << brio::escape_controls(one_time_topic) << ": "
                   << brio::escape_controls(left.description()));
    }
    // Last, as the topic may be the entry's own key.
    m_recovery_topics.erase(entry);
}

void QVConsumerImpl::end_recoveries() {
    while (!m_recovery_topics.empty()) end_recovery(m_recovery_topics.begin()->first);
}

void QVConsumerImpl::handle_request_file(const CommandPtr& command) {
    std::string file_name;
    if (!argument(command, 0, "handle_request_file", file_name)) return;
    results_entry(command->m_results, "Filename") = file_name;
    if (!m_connection->is_logged_in()) {
        return fail(command, errc::bad_state, "Must be logged in before requesting a file");
    }

    command->m_error = m_control_channel->send_encrypted(
        m_request_socket, command->m_id, JsonMessages::ConfigurationRequest(file_name),
        m_connection->session_cipher());
}

void QVConsumerImpl::on_requested_file(const Event& event, void* /*closure*/) {
    const std::string file_name(event.get_value("Filename"));
    const Error& error = event.get_error();
    if (error.failed()) {
        BRIO_ERROR("Error " << error.error_code() << " requesting " << file_name << ": "
                            << brio::escape_controls(error.description()));
        return;
    }

    // Written beside the old file and renamed over it, so that a worker loading the dictionary
    // meanwhile finds the old file or the new one, never half of either.
    const std::string path = requested_file_folder + file_name;
    bool opened = false;
    const int failure =
        brio::replace_file(path, event.get_value("Contents"), requested_file_permissions, &opened);
    if (!opened) {
        BRIO_ERROR("Unable to open " << path);
        return;
    }
    if (failure != 0) {
        BRIO_ERROR("Unable to write " << path << ": " << std::generic_category().message(failure));
        return;
    }
    BRIO_INFO("Updated " << path);
}

}  // namespace Corvane::Ravimore
