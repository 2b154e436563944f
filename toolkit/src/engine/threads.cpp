// The consumer's command, event and heartbeat threads, and what its command engine asks of it:
// which handler runs a command, and where the outcome goes.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "brio/brio_logger.h"
#include "core/internalthreads.h"
#include "engine/connectionrecoverer.h"
#include "engine/qvconsumerimpl.h"
#include "kpo/zmqsocket.h"
#include "session/connectioninfo.h"

namespace Corvane::Ravimore {

namespace {

// The longest that the command and event threads wait before they look at the running flag
// again. Stopping also wakes them at once.
constexpr std::int64_t pop_limit_ms = 1000;

}  // namespace

// ---- Threads.

void QVConsumerImpl::process_commands() {
    const InternalThread internal;
    try {
        m_request_socket = m_factories.socket_factory->create(ZMQ_DEALER);
    } catch (const std::exception& exception) {
        BRIO_PANIC("Unable to create the command socket: " << exception.what());
    }
    m_ready.count_down();
    if (!m_request_socket) return;

    while (m_running) {
        const CommandPtr command = m_engine.next(pop_limit_ms);
        // Commands still queued when the consumer goes are neither run nor completed.
        if (!command || !m_running) continue;
        try {
            run_command(command);
        } catch (const std::exception& exception) {
            // Only a failure to allocate gets here; the command is given up, the thread goes on.
            (void)m_engine.release_from_hand();
            BRIO_ERROR("Unable to run " << command_type_name(command->m_type) << ": "
                                        << exception.what());
        }
    }
    m_request_socket->close();
}

void QVConsumerImpl::process_events() {
    while (m_running) {
        std::shared_ptr<Event> event;
        if (m_events.pop(pop_limit_ms, event) != EventQueue::popped) continue;
        if (!event || !m_running) continue;
        BRIO_DEBUG(DEB_TRACE, "Sending event of type " << event_type_name(event->get_type())
                                                       << ", queue size: " << m_events.size());
        const EventHandler handler = event->get_handler();
        if (!handler.callback) continue;
        try {
            handler.callback(*event, handler.closure);
        } catch (const std::exception& exception) {
            BRIO_ERROR("Exception in event callback: " << exception.what());
        } catch (...) {
            BRIO_ERROR("Exception in event callback");
        }
    }
}

void QVConsumerImpl::heartbeat_loop() {
    while (m_running) {
        // Read before the flag: a session that ends after this read has a higher count, so a
        // heartbeat made for it is recognised as stale.
        const std::uint64_t session = m_engine.heartbeat_session();
        if (m_connection->is_logged_in()) send_heartbeat(session);

        // Without a pause, an interval of 0 would flood the server while logged in.
        const auto interval =
            std::max<std::uint32_t>(1, static_cast<std::uint32_t>(heartbeat_interval_sec()));
        std::unique_lock lock(m_heartbeat_mutex);
        m_heartbeat_wakeup.wait_for(lock, std::chrono::seconds(interval),
                                    [this] { return !m_running; });
    }
}

void QVConsumerImpl::send_heartbeat(std::uint64_t session) {
    try {
        auto command = std::make_shared<Command>();
        EventHandler handler;
        std::int32_t limit = 0;
        {
            const brio::LockGuard lock(m_settings_mutex);
            handler = m_event_handler;
            limit = m_heartbeat_timeout_sec;
        }
        // An asynchronous command is never refused.
        (void)command->init(CommandType::HEARTBEAT, {false, session}, true, *m_timer_manager, limit,
                            handler);
        BRIO_DEBUG(DEB_TRACE, "Created heartbeat with id " << command->m_id);
        m_engine.queue(command);
        (void)m_engine.send_command(command);
    } catch (const std::exception& exception) {
        // Only a failure to allocate gets here; the next interval tries again.
        BRIO_ERROR("Unable to send a heartbeat: " << exception.what());
    }
}

// ---- Running one command.

QVConsumerImpl::Handler QVConsumerImpl::handler_for(CommandType type) {
    switch (type) {
        case CommandType::AUTHENTICATE: return &QVConsumerImpl::handle_authenticate;
        case CommandType::CONNECTION_CHANGED: return &QVConsumerImpl::handle_connection_changed;
        case CommandType::CONNECT: return &QVConsumerImpl::handle_connect;
        case CommandType::DISCONNECT: return &QVConsumerImpl::handle_disconnect;
        case CommandType::LOGIN: return &QVConsumerImpl::handle_log_in;
        case CommandType::SUBSCRIBE: return &QVConsumerImpl::handle_subscribe;
        case CommandType::UNSUBSCRIBE: return &QVConsumerImpl::handle_unsubscribe;
        case CommandType::REQUEST_FILE: return &QVConsumerImpl::handle_request_file;
        case CommandType::RECOVER: return &QVConsumerImpl::handle_recover;
        case CommandType::SERVER_MESSAGE: return &QVConsumerImpl::handle_control_message;
        case CommandType::HEARTBEAT: return &QVConsumerImpl::handle_heartbeat;
        case CommandType::SNAPSHOT_COMPLETE_ACK:
            return &QVConsumerImpl::handle_snapshot_complete_ack;
        case CommandType::RECOVER_TIMEOUT: return &QVConsumerImpl::handle_recover_timeout;
        default: return nullptr;
    }
}

void QVConsumerImpl::run_command(const CommandPtr& command) {
    if (!m_engine.run(command)) return;
    check_session_invariants();
    const bool logged_in = m_connection->is_logged_in();
    if (m_was_logged_in && !logged_in) m_engine.end_heartbeat_session();
    m_was_logged_in = logged_in;
}

void QVConsumerImpl::check_session_invariants() const {
    m_connection->check_invariants();
}

// STOP has no handler and needs none: it only completes.
bool QVConsumerImpl::handles(CommandType type) const {
    return type == CommandType::STOP || handler_for(type) != nullptr;
}

void QVConsumerImpl::execute(const CommandPtr& command) {
    if (const Handler handler = handler_for(command->m_type)) (this->*handler)(command);
    if (command->m_type == CommandType::HEARTBEAT && command->m_error.failed()) {
        check_heartbeat_failure(command);
    }
}

void QVConsumerImpl::command_completed(const CommandPtr& command) {
    m_connection_recoverer->on_command_complete(command);
}

void QVConsumerImpl::command_timed_out(const Command& command) {
    // The recovery channel may hold the recovery's one-time topic by now.
    if (command.m_type == CommandType::RECOVER) {
        queue_internal(CommandType::RECOVER_TIMEOUT, {command.m_id});
    }
}

void QVConsumerImpl::deliver(std::shared_ptr<Event> event) {
    m_events.push(std::move(event));
}

void QVConsumerImpl::fail(const CommandPtr& command, std::int32_t code, std::string description) {
    command->m_error = Error(code, std::move(description));
}

}  // namespace Corvane::Ravimore
