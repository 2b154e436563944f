#include "engine/connectionrecoverer.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <sstream>
#include <utility>

#include "brio/brio_logger.h"
#include "brio/utils/string.h"
#include "core/topic.h"
#include "engine/qvconsumerimpl.h"
#include "session/connectioninfo.h"

namespace Corvane::Ravimore {

namespace {

// The positions of the arguments that the recoverer reads or changes.
constexpr std::size_t topic_argument = 0;
constexpr std::size_t force_input_argument = 7;

constexpr const char* host_disconnected =
    "Connection recovery was cancelled by the host's disconnect";

/// The normalised topic of a SUBSCRIBE or UNSUBSCRIBE; empty when it names none.
std::string topic_of(const Command& command) {
    if (command.m_args.size() <= topic_argument) return {};
    try {
        std::string topic = std::any_cast<std::string>(command.m_args[topic_argument]);
        normalize_topic(topic);
        return topic;
    } catch (const std::bad_any_cast& error) {
        BRIO_ERROR("Unable to parse topic: " << error.what());
        return {};
    }
}

ConnectionRecoverer& recoverer_of(void* closure) {
    return *static_cast<ConnectionRecoverer*>(closure);
}

}  // namespace

ConnectionRecoverer::ConnectionRecoverer() : m_login_args{std::any(false)} {}

ConnectionRecoverer::~ConnectionRecoverer() {
    stop();
}

std::int64_t ConnectionRecoverer::now_ticks() {
    const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count() / 100;
}

void ConnectionRecoverer::on_command_complete(const CommandPtr& command) {
    if (command->m_error != Error::NoError) return;
    switch (command->m_type) {
        case CommandType::AUTHENTICATE: {
            Command::Arguments arguments = command->m_args;
            // A replay goes on from the counter file. The host's own input would rewind it to
            // passwords that the service has retired already.
            if (arguments.size() > force_input_argument) arguments[force_input_argument] = false;
            const std::lock_guard lock(m_mutex);
            m_authenticate_args = std::move(arguments);
            break;
        }
        case CommandType::SUBSCRIBE: {
            std::string topic = topic_of(*command);
            if (topic.empty()) break;
            Command::Arguments arguments = command->m_args;
            arguments[topic_argument] = topic;
            const std::lock_guard lock(m_mutex);
            m_subscriptions.insert_or_assign(std::move(topic), std::move(arguments));
            break;
        }
        case CommandType::UNSUBSCRIBE: {
            const std::string topic = topic_of(*command);
            if (topic.empty()) break;
            const std::lock_guard lock(m_mutex);
            m_subscriptions.erase(topic);
            break;
        }
        case CommandType::DISCONNECT: {
            const std::lock_guard lock(m_mutex);
            m_subscriptions.clear();
            break;
        }
        case CommandType::HEARTBEAT: m_last_heartbeat.store(now_ticks()); break;
        default: break;
    }
}

void ConnectionRecoverer::on_late_unsubscribe(const std::string& topic) {
    const std::lock_guard lock(m_mutex);
    m_subscriptions.erase(topic);
}

void ConnectionRecoverer::on_host_login(Command::Arguments arguments) {
    const std::lock_guard lock(m_mutex);
    m_login_args = std::move(arguments);
}

void ConnectionRecoverer::recover(QVConsumerImpl& consumer, const Uuid& connection_id) {
    m_recovery_requested.store(true);
    if (m_in_progress.exchange(true)) {
        BRIO_INFO("Attempted recovery, but there is already an ongoing attempt for connection id "
                  << connection_id);
        return;
    }
    BRIO_INFO("Attempting to recover connection (id " << connection_id << ")");
    join_retry_thread();
    std::uint64_t attempt = 0;
    {
        const std::lock_guard lock(m_mutex);
        m_failures.clear();
        m_retry_delay_sec = first_retry_delay_sec;
        m_expected_resubscriptions = 0;
        m_completed_resubscriptions = 0;
        m_consumer = &consumer;
        m_connection_id = connection_id;
        m_steps.clear();
        attempt = ++m_attempt;
        m_attempt_open = true;
        m_cancellation = std::make_shared<brio::Cancellation>();
    }
    resume(attempt);
}

void ConnectionRecoverer::on_login_succeeded() {
    m_recovery_requested.store(false);
}

void ConnectionRecoverer::end_by_host() {
    // The host wants the session closed, whoever asked for a recovery before.
    m_recovery_requested.store(false);
    std::shared_ptr<brio::Cancellation> cancellation;
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopped || !m_attempt_open) return;
        (void)end_attempt(m_attempt);
        cancellation = m_cancellation;
    }
    // Its authentication would otherwise go on, and hold up the host's disconnect behind it.
    cancellation->cancel();
    m_retry_wakeup.notify_all();
    send_report(Error(errc::failed, host_disconnected), host_disconnected);
    m_in_progress.store(false);
}

void ConnectionRecoverer::stop() {
    std::shared_ptr<brio::Cancellation> cancellation;
    {
        const std::lock_guard lock(m_mutex);
        m_stopped = true;
        cancellation = m_cancellation;
    }
    if (cancellation) cancellation->cancel();
    m_retry_wakeup.notify_all();
    join_retry_thread();
}

void ConnectionRecoverer::join_retry_thread() {
    brio::Thread retry;
    {
        const std::lock_guard lock(m_thread_mutex);
        // A recovery that replays itself runs on that thread, which cannot wait for itself.
        if (m_retry_thread.is_current()) return;
        retry = std::move(m_retry_thread);
    }
    // Outside the lock, which that thread takes when it replays a recovery.
    retry.join();
}

void ConnectionRecoverer::resume(std::uint64_t attempt) {
    if (m_consumer->connection_info().is_authenticated()) return step_connect(attempt);
    step_authenticate(attempt);
}

void ConnectionRecoverer::step_authenticate(std::uint64_t attempt) {
    Command::Arguments arguments;
    {
        const std::lock_guard lock(m_mutex);
        arguments = m_authenticate_args;
    }
    issue(CommandType::AUTHENTICATE, std::move(arguments), &ConnectionRecoverer::on_authenticated,
          attempt);
}

void ConnectionRecoverer::step_connect(std::uint64_t attempt) {
    if (m_consumer->connection_info().is_connected()) return step_login(attempt);
    issue(CommandType::CONNECT, {}, &ConnectionRecoverer::on_connected, attempt);
}

void ConnectionRecoverer::step_login(std::uint64_t attempt) {
    if (m_consumer->connection_info().is_logged_in()) return step_resubscribe(attempt);
    Command::Arguments arguments;
    {
        const std::lock_guard lock(m_mutex);
        arguments = m_login_args;
    }
    issue(CommandType::LOGIN, std::move(arguments), &ConnectionRecoverer::on_logged_in, attempt);
}

void ConnectionRecoverer::step_resubscribe(std::uint64_t attempt) {
    std::map<std::string, Command::Arguments> subscriptions;
    {
        const std::lock_guard lock(m_mutex);
        if (attempt != m_attempt) return;
        subscriptions = m_subscriptions;
        m_expected_resubscriptions = subscriptions.size();
        m_completed_resubscriptions = 0;
    }
    if (subscriptions.empty()) return report(attempt);

    BRIO_INFO("Attempting to recover " << subscriptions.size() << " subscription(s)");
    for (auto& [topic, arguments] : subscriptions) {
        BRIO_INFO("Send subscribe request for " << topic);
        issue(CommandType::SUBSCRIBE, std::move(arguments), &ConnectionRecoverer::on_resubscribed,
              attempt);
    }
}

void ConnectionRecoverer::issue(CommandType type, Command::Arguments arguments,
                                EventHandler::Callback callback, std::uint64_t attempt) {
    QVConsumerImpl& consumer = *m_consumer;
    auto command = std::make_shared<Command>();
    // Asynchronous, so neither call can fail: the outcome arrives as the step's event.
    (void)command->init(type, std::move(arguments), true, consumer.timer_manager(),
                        consumer.timeout_sec(), {callback, this});
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopped || attempt != m_attempt) return;
        command->m_cancellation = m_cancellation;
        m_steps.insert(command->m_id.to_string());
        consumer.queue_command(command);
    }
    (void)consumer.send_command(command);
}

bool ConnectionRecoverer::take_step(const Event& event, std::uint64_t& attempt) {
    if (m_stopped || m_steps.erase(event.get_id()) == 0) return false;
    attempt = m_attempt;
    return true;
}

bool ConnectionRecoverer::end_attempt(std::uint64_t attempt) {
    if (!m_attempt_open || attempt != m_attempt) return false;
    m_attempt_open = false;
    ++m_attempt;
    m_steps.clear();
    return true;
}

void ConnectionRecoverer::on_authenticated(const Event& event, void* closure) {
    ConnectionRecoverer& recoverer = recoverer_of(closure);
    std::uint64_t attempt = 0;
    {
        const std::lock_guard lock(recoverer.m_mutex);
        if (!recoverer.take_step(event, attempt)) return;
    }
    if (event.get_error() != Error::NoError) return recoverer.schedule_retry(event, attempt);
    recoverer.step_connect(attempt);
}

void ConnectionRecoverer::on_connected(const Event& event, void* closure) {
    ConnectionRecoverer& recoverer = recoverer_of(closure);
    std::uint64_t attempt = 0;
    {
        const std::lock_guard lock(recoverer.m_mutex);
        if (!recoverer.take_step(event, attempt)) return;
    }
    if (event.get_error() != Error::NoError) return recoverer.schedule_retry(event, attempt);
    recoverer.step_login(attempt);
}

void ConnectionRecoverer::on_logged_in(const Event& event, void* closure) {
    ConnectionRecoverer& recoverer = recoverer_of(closure);
    std::uint64_t attempt = 0;
    {
        const std::lock_guard lock(recoverer.m_mutex);
        if (!recoverer.take_step(event, attempt)) return;
    }
    if (event.get_error() != Error::NoError) return recoverer.schedule_retry(event, attempt);
    recoverer.step_resubscribe(attempt);
}

void ConnectionRecoverer::on_resubscribed(const Event& event, void* closure) {
    ConnectionRecoverer& recoverer = recoverer_of(closure);
    const bool failed = event.get_error() != Error::NoError;
    std::uint64_t attempt = 0;
    bool complete = false;
    {
        const std::lock_guard lock(recoverer.m_mutex);
        // What the host's disconnect left of an attempt is neither counted nor shown.
        if (!recoverer.take_step(event, attempt)) return;
        ++recoverer.m_completed_resubscriptions;
        if (failed) recoverer.m_failures.push_back(event);
        complete = recoverer.m_completed_resubscriptions == recoverer.m_expected_resubscriptions;
    }
    if (failed) {
        // The host learns which of its subscriptions did not come back.
        const EventHandler handler = recoverer.m_consumer->event_handler();
        if (handler.callback != nullptr) handler.callback(event, handler.closure);
    }
    if (complete) recoverer.report(attempt);
}

void ConnectionRecoverer::schedule_retry(const Event& event, std::uint64_t attempt) {
    std::int32_t delay = 0;
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopped || attempt != m_attempt) return;
        delay = m_retry_delay_sec;
    }
    BRIO_INFO("Connection recovery failed at "
              << event_type_name(event.get_type()) << " with error "
              << event.get_error().error_code() << ": "
              << brio::escape_controls(event.get_error().description()) << ". Will retry after "
              << delay << " seconds.");
    join_retry_thread();
    const std::lock_guard lock(m_thread_mutex);
    m_retry_thread = brio::Thread("qv-recovery", [this, attempt] { run_retry(attempt); });
}

void ConnectionRecoverer::run_retry(std::uint64_t attempt) {
    {
        std::unique_lock lock(m_mutex);
        const auto delay = std::chrono::seconds(std::max(m_retry_delay_sec, 0));
        const auto ended = [this, attempt] { return m_stopped || attempt != m_attempt; };
        if (m_retry_wakeup.wait_for(lock, delay, ended)) return;
        m_retry_delay_sec = std::min(m_retry_delay_sec * 2, max_retry_delay_sec);
    }
    resume(attempt);
}

void ConnectionRecoverer::report(std::uint64_t attempt) {
    std::ostringstream text;
    Error error;
    Uuid connection_id;
    {
        const std::lock_guard lock(m_mutex);
        // The host's disconnect may have ended the attempt, and reported it, already.
        if (m_stopped || !end_attempt(attempt)) return;
        connection_id = m_connection_id;
        if (m_failures.empty()) {
            text << "Connection recovered successfully";
        } else {
            text << "Connection recovery was only partially successful. The following "
                    "subscription operations failed:";
            for (const Event& failure : m_failures) {
                text << " (Error " << failure.get_error().error_code() << ") "
                     << failure.get_error().description();
            }
            error = Error(errc::failed, text.str());
        }
    }

    send_report(error, text.str());

    m_in_progress.store(false);
    if (m_recovery_requested.load()) {
        BRIO_INFO("Connection " << connection_id
                                << " disrupted during resubscribe, attempting recovery again");
        recover(*m_consumer, connection_id);
    }
}

void ConnectionRecoverer::send_report(const Error& error, const std::string& text) {
    auto command = std::make_shared<Command>();
    (void)command->init(CommandType::CONNECTION_RECOVERY, {}, true, m_consumer->timer_manager(), 0,
                        m_consumer->event_handler());
    command->m_error = error;
    results_entry(command->m_results, "LastHeartbeat") = std::to_string(m_last_heartbeat.load());
    BRIO_INFO(brio::escape_controls(text));
    m_consumer->complete_command(command);
}

}  // namespace Corvane::Ravimore
