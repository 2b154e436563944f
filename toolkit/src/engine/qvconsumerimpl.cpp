#include "engine/qvconsumerimpl.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>

#include <boost/program_options.hpp>

#include "brio/brio_logger.h"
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
    m_commands.push(nullptr);
    m_events.push(nullptr);
    // Before any thread is joined: the command thread may be held up by a handler for a while.
    complete_waiting_commands(Closing::consumer);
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
