#include "engine/qvconsumerimpl.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/program_options.hpp>

#include "brio/brio_logger.h"
#include "brio/brio_secret.h"
#include "channels/controlchannel.h"
#include "channels/recoverychannel.h"
#include "channels/subscriber.h"
#include "channels/worker.h"
#include "delivery/latencytracker.h"
#include "engine/connectionrecoverer.h"
#include "kpo/zmqsocket.h"
#include "session/connectioninfo.h"

namespace Corvane::Ravimore {

namespace {

constexpr const char* configuration_file = "./etc/tovqv.cfg";

/// The inhouse flag of the configuration file; false without one.
bool read_inhouse_flag() {
    namespace po = boost::program_options;
    std::ifstream file(configuration_file);
    if (!file) return false;

    bool inhouse = false;
    try {
        po::options_description options("ConsumerConfig");
        options.add_options()("QVConsumer.inhouse", po::value<bool>()->default_value(false),
                              "Sets the inhouse flag");
        po::variables_map values;
        po::store(po::parse_config_file(file, options, true), values);
        po::notify(values);
        inhouse = values["QVConsumer.inhouse"].as<bool>();
    } catch (const std::exception& exception) {
        BRIO_INFO("Can't parse config file [" << exception.what() << "]");
    }
    BRIO_INFO("Inhouse flag is set to : " << (inhouse ? "true" : "false"));
    return inhouse;
}

void start_component(ZmqComponent& component) {
    if (const Error started = component.start(); started.failed()) {
        throw std::runtime_error("Unable to start " + component.name() + ": " +
                                 started.description());
    }
}

/// A text argument of a trace, in double quotes.
struct Quoted {
    std::string_view text;
};

std::ostream& operator<<(std::ostream& out, const Quoted& quoted) {
    return out << '"' << quoted.text << '"';
}

std::ostream& operator<<(std::ostream& out, SnapshotMode mode) {
    return out << static_cast<std::int32_t>(mode);
}

std::ostream& operator<<(std::ostream& out, DataMode mode) {
    return out << static_cast<std::int32_t>(mode);
}

bool same_key(std::string_view left, std::string_view right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) ==
               std::toupper(static_cast<unsigned char>(b));
    });
}

const std::string* find_result(const Results& results, std::string_view key) {
    for (const auto& [name, value] : results) {
        if (same_key(name, key)) return &value;
    }
    return nullptr;
}

}  // namespace

QVConsumerImpl::QVConsumerImpl(std::int32_t hwm)
    : m_timer_manager(std::make_shared<TimerManager>()),
      m_latency_tracker(std::make_shared<LatencyTracker>(m_timer_manager)),
      m_server_message_callback(
          [this](const std::shared_ptr<ServerMessages::ServerMessage>& message) {
              on_server_message(message);
          }),
      m_connection(std::make_unique<ConnectionInfo>()),
      m_registry(m_timer_manager,
                 [this](const std::shared_ptr<ServerMessages::ServerMessage>& message) {
                     on_server_message(message);
                 }),
      m_hwm(hwm),
      m_connection_recoverer(std::make_unique<ConnectionRecoverer>()) {
    m_inhouse = read_inhouse_flag();
}

void QVConsumerImpl::init(std::int32_t num_workers, const ComponentFactories& factories) {
    m_factories = factories;

    const std::int32_t control_id = m_next_component_id++;
    m_control_channel = std::make_unique<ControlChannel>(
        [this, control_id](bool connected) { on_component_connected(control_id, connected); },
        m_server_message_callback, control_id, m_factories);
    m_connection->add_component(control_id, false);
    start_component(*m_control_channel);

    const std::int32_t recovery_id = m_next_component_id++;
    m_recovery_channel = std::make_shared<RecoveryChannel>(
        m_server_message_callback,
        [this, recovery_id](bool connected) { on_component_connected(recovery_id, connected); },
        recovery_id, m_factories);
    m_connection->add_component(recovery_id, false);
    start_component(*m_recovery_channel);

    // Workers are numbered apart from the other components: a subscriber addresses each by its
    // index.
    const std::int32_t worker_count = std::max(1, num_workers);
    for (std::int32_t index = 0; index < worker_count; ++index) {
        auto worker = std::make_shared<Worker>(
            m_server_message_callback,
            [this](const std::string& topic, std::uint32_t count, const Error& error) {
                on_snapshot_complete(topic, count, error);
            },
            index, m_hwm, m_factories, m_latency_tracker);
        m_workers.push_back(worker);
        start_component(*worker);
    }

    m_collector = std::make_unique<Collector>(get_data_queues(), m_latency_tracker);
    if (const Error started = m_collector->start(); started.failed()) {
        throw std::runtime_error("Unable to start the collector: " + started.description());
    }

    m_command_thread = brio::Thread("qv-command", [this] { process_commands(); });
    m_ready.wait();
    if (!m_request_socket) throw std::runtime_error("Unable to create the command socket");

    m_event_thread = brio::Thread("qv-event", [this] { process_events(); });
}

void QVConsumerImpl::start_heartbeats() {
    m_heartbeat_thread = brio::Thread("qv-heartbeat", [this] { heartbeat_loop(); });
}

QVConsumerImpl::~QVConsumerImpl() {
    stop();
}

void QVConsumerImpl::stop() {
    {
        // Under the heartbeat thread's lock, so that its wait cannot miss the change.
        const std::lock_guard lock(m_heartbeat_mutex);
        if (!m_running.exchange(false)) return;
    }
    m_heartbeat_wakeup.notify_all();
    // Wakes the command and event threads at once instead of at the end of their wait.
    m_engine.wake();
    m_events.push(nullptr);
    // Before any thread is joined: the command thread may be held up by a handler for a while.
    complete_waiting_commands(Closing::consumer);
    // Such as one that waits on a server of the authentication.
    m_stopping.cancel();
    // Before the threads end, so that a recovery issues nothing more meanwhile.
    m_connection_recoverer->stop();

    if (m_heartbeat_thread.joinable()) {
        BRIO_DEBUG(DEB_TRACE, "Waiting for heartbeat thread to end");
        m_heartbeat_thread.join();
    }
    BRIO_DEBUG(DEB_TRACE, "Heartbeat thread ended");
    if (m_command_thread.joinable()) {
        BRIO_DEBUG(DEB_TRACE, "Waiting for socket thread to end");
        m_command_thread.join();
    }
    if (m_event_thread.joinable()) {
        BRIO_DEBUG(DEB_TRACE, "Waiting for event thread to end");
        m_event_thread.join();
    }
    BRIO_DEBUG(DEB_TRACE, "Event thread ended");

    // Every other thread that calls into the consumer stops before any member goes: the timer
    // thread completes timed-out commands, and the components' threads report server messages
    // and connection states.
    m_timer_manager->stop();
    for (const auto& subscriber : m_registry.get_subscribers()) subscriber->stop();
    for (const auto& worker : m_workers) worker->stop();
    if (m_recovery_channel) m_recovery_channel->stop();
    if (m_control_channel) m_control_channel->stop();
}

// ---- The session operations. Each writes its trace, packs its arguments in the order that
// its handler reads them, and hands the command to the engine; no session guard runs here.

Error QVConsumerImpl::authenticate(const std::string& host, const std::string& user,
                                   const std::string& serial, const std::string& key_id,
                                   const std::string& key, const std::string& counter,
                                   const std::string& path, bool force_input, bool async,
                                   EventHandler handler) {
    BRIO_DEBUG(DEB_TRACE, "authenticate(" << Quoted{host} << ", " << Quoted{user} << ", "
                                          << Quoted{serial} << ", " << Quoted{key_id} << ", "
                                          << Quoted{brio::SECRET_MASK} << ", " << Quoted{counter}
                                          << ", " << Quoted{path} << ", " << force_input << ", "
                                          << async << ", " << handler << ")");
    return issue(CommandType::AUTHENTICATE,
                 {host, user, serial, key_id, key, counter, path, force_input}, async, handler);
}

Error QVConsumerImpl::connect(bool async, EventHandler handler) {
    BRIO_DEBUG(DEB_TRACE, "connect(" << async << ", " << handler << ")");
    Error result = issue(CommandType::CONNECT, {}, async, handler);
    // The sockets came up but the connection was not confirmed in time: take them down again,
    // so that the session is not left half made.
    if (!async && result.error_code() == errc::timed_out && m_connection->is_connected()) {
        (void)disconnect(false);
    }
    return result;
}

Error QVConsumerImpl::disconnect(bool async, EventHandler handler) {
    BRIO_DEBUG(DEB_TRACE, "disconnect(" << async << ", " << handler << ")");
    // Before the command is queued, so that no step of a recovery can follow it in the queue.
    m_connection_recoverer->end_by_host();
    return issue(CommandType::DISCONNECT, {}, async, handler);
}

Error QVConsumerImpl::log_in(bool request_files, bool async, EventHandler handler) {
    BRIO_DEBUG(DEB_TRACE, "log_in(" << request_files << ", " << async << ", " << handler << ")");
    m_connection_recoverer->on_host_login({request_files});
    return issue(CommandType::LOGIN, {request_files}, async, handler);
}

Error QVConsumerImpl::subscribe(const std::string& topic, SnapshotMode snapshot_mode,
                                DataMode data_mode, bool async, EventHandler handler) {
    BRIO_DEBUG(DEB_TRACE, "subscribe(" << Quoted{topic} << ", " << snapshot_mode << ", "
                                       << data_mode << ", " << async << ", " << handler << ")");
    return issue(CommandType::SUBSCRIBE, {topic, snapshot_mode, data_mode}, async, handler);
}

Error QVConsumerImpl::unsubscribe(const std::string& topic, bool async, EventHandler handler) {
    BRIO_DEBUG(DEB_TRACE,
               "unsubscribe(" << Quoted{topic} << ", " << async << ", " << handler << ")");
    return issue(CommandType::UNSUBSCRIBE, {topic}, async, handler);
}

Error QVConsumerImpl::request_file(const std::string& file_name, std::string& contents, bool async,
                                   EventHandler handler) {
    BRIO_DEBUG(DEB_TRACE, "request_file(" << Quoted{file_name} << ", " << Quoted{contents} << ", "
                                          << async << ", " << handler << ")");
    CommandPtr command;
    Error result = issue(CommandType::REQUEST_FILE, {file_name}, async, handler, &command);
    if (async || result != Error::NoError) return result;
    const std::string* received = find_result(command->m_results, "Contents");
    if (received == nullptr) return {errc::failed, "Contents not found"};
    contents = *received;
    return Error::NoError;
}

Error QVConsumerImpl::recover(const std::string& topic, std::int64_t start_epoch,
                              std::int64_t end_epoch, DataMode data_mode, bool async,
                              EventHandler handler) {
    BRIO_DEBUG(DEB_TRACE, "recover(" << topic << ", " << start_epoch << ", " << end_epoch << ", "
                                     << data_mode << ", " << async << ", " << handler << ")");
    return issue(CommandType::RECOVER, {topic, start_epoch, end_epoch, data_mode}, async, handler);
}

// The stored-handler forms: the handler is copied at the moment of the call.

Error QVConsumerImpl::authenticate(const std::string& host, const std::string& user,
                                   const std::string& serial, const std::string& key_id,
                                   const std::string& key, const std::string& counter,
                                   const std::string& path, bool force_input, bool async) {
    return authenticate(host, user, serial, key_id, key, counter, path, force_input, async,
                        event_handler());
}

Error QVConsumerImpl::connect(bool async) {
    return connect(async, event_handler());
}

Error QVConsumerImpl::disconnect(bool async) {
    return disconnect(async, event_handler());
}

Error QVConsumerImpl::log_in(bool request_files, bool async) {
    return log_in(request_files, async, event_handler());
}

Error QVConsumerImpl::subscribe(const std::string& topic, SnapshotMode snapshot_mode,
                                DataMode data_mode, bool async) {
    return subscribe(topic, snapshot_mode, data_mode, async, event_handler());
}

Error QVConsumerImpl::unsubscribe(const std::string& topic, bool async) {
    return unsubscribe(topic, async, event_handler());
}

Error QVConsumerImpl::request_file(const std::string& file_name, std::string& contents,
                                   bool async) {
    return request_file(file_name, contents, async, event_handler());
}

Error QVConsumerImpl::recover(const std::string& topic, std::int64_t start_epoch,
                              std::int64_t end_epoch, DataMode data_mode, bool async) {
    return recover(topic, start_epoch, end_epoch, data_mode, async, event_handler());
}

// ---- Making commands.

Error QVConsumerImpl::issue(CommandType type, Command::Arguments arguments, bool async,
                            EventHandler handler, CommandPtr* made) {
    auto command = std::make_shared<Command>();
    Error accepted =
        command->init(type, std::move(arguments), async, *m_timer_manager, timeout_sec(), handler);
    if (accepted != Error::NoError) return accepted;
    if (made != nullptr) *made = command;
    // Queued first: the command thread may be running it while its timer is armed.
    m_engine.queue(command);
    return m_engine.send_command(command);
}

void QVConsumerImpl::queue_internal(CommandType type, Command::Arguments arguments) {
    auto command = std::make_shared<Command>();
    // An asynchronous command is never refused.
    (void)command->init(type, std::move(arguments), true, *m_timer_manager, timeout_sec(),
                        event_handler());
    m_engine.queue(command);
}

std::vector<SourcedDataQueue> QVConsumerImpl::get_data_queues() const {
    std::vector<SourcedDataQueue> queues;
    queues.reserve(m_workers.size() + 1);
    for (const auto& worker : m_workers) queues.emplace_back(worker, live_source);
    if (m_recovery_channel) queues.emplace_back(m_recovery_channel, recovery_source);
    return queues;
}

void QVConsumerImpl::remove_collector() {
    m_collector.reset();
}

}  // namespace Corvane::Ravimore
