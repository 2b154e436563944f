#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "channels/callbacks.h"
#include "channels/serverconnection.h"
#include "channels/zmqcomponent.h"
#include "delivery/dataqueue.h"
#include "delivery/notifyqueue.h"
#include "md/md_message.h"
#include "wire/messagemetadata.h"

namespace Corvane::Ravimore {

/// Receives the updates of recovered time ranges into its data queue. It counts them by one-time
/// topic, and hands each end marker to the server-message callback with the count filled in, after
/// every update that came before it has been queued. Takes `connect`, `disconnect`, `subscribe`
/// and `unsubscribe`.
///
/// `start` fails when the data queue cannot be opened. The callbacks are called as the control
/// channel's are; the queue is the host's to read from any thread, also after `stop`.
class RecoveryChannel final : public ZmqComponent, public SubscriptionRequests, public IDataQueue {
public:
    RecoveryChannel(ServerMessageCallback on_server_message,
                    ConnectionStateCallback on_connection_state, std::int32_t id,
                    const ComponentFactories& factories);
    ~RecoveryChannel() override;

    std::uint64_t get_socket() override { return m_notify_queue.get_socket(); }
    bool swap(ToolkitMessageDeque& batch) override { return m_notify_queue.swap(batch); }

private:
    Error setup() override;
    void teardown() override;
    Error process_command(zmq::multipart_t& request, zmq::multipart_t& reply) override;

    void handle_recovery_message(const zmq::multipart_t& frames);
    void handle_update(const zmq::multipart_t& frames);
    void handle_end_marker(const zmq::multipart_t& frames);

    const ServerMessageCallback m_server_message_callback;
    const MD::MD_Message::Allocator m_allocator;
    const ServerConnection::RequestTexts m_request_texts;
    ServerConnection m_connection;
    NotifyQueue m_notify_queue;

    // The component thread's own.
    /// Updates received for each one-time topic whose end marker has yet to come.
    std::map<std::string, std::uint32_t, std::less<>> m_message_counts;
    /// The header of the frame set being handled.
    MessageMetadata m_metadata;
};

}  // namespace Corvane::Ravimore
