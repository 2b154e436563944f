#include "engine/qvconsumer.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "brio/brio_logger.h"
#include "brio/brio_secret.h"
#include "channels/componentfactories.h"
#include "engine/connectionrecoverer.h"
#include "engine/qvconsumerimpl.h"
#include "session/connectioninfo.h"

namespace Corvane::Ravimore {

namespace {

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

// ---- QVConsumer: a shell that forwards every call.

QVConsumer::QVConsumer(std::int32_t num_workers, std::int32_t hwm)
    : m_impl(std::make_unique<QVConsumerImpl>(hwm)) {
    m_impl->init(num_workers, ComponentFactories::create());
    m_impl->start_heartbeats();
    BRIO_INFO("Created new QVConsumer with API version " << api_version);
}

QVConsumer::~QVConsumer() {
    BRIO_DEBUG(DEB_TRACE, "~QVConsumer");
}

Error QVConsumer::authenticate(const std::string& host, const std::string& user,
                               const std::string& serial, const std::string& key_id,
                               const std::string& key, const std::string& counter,
                               const std::string& path, bool force_input, bool async,
                               EventHandler handler) {
    return m_impl->authenticate(host, user, serial, key_id, key, counter, path, force_input, async,
                                handler);
}

Error QVConsumer::authenticate(const std::string& host, const std::string& user,
                               const std::string& serial, const std::string& key_id,
                               const std::string& key, const std::string& counter,
                               const std::string& path, bool force_input, bool async) {
    return m_impl->authenticate(host, user, serial, key_id, key, counter, path, force_input, async);
}

Error QVConsumer::connect(bool async, EventHandler handler) {
    return m_impl->connect(async, handler);
}

Error QVConsumer::connect(bool async) {
    return m_impl->connect(async);
}

Error QVConsumer::disconnect(bool async, EventHandler handler) {
    return m_impl->disconnect(async, handler);
}

Error QVConsumer::disconnect(bool async) {
    return m_impl->disconnect(async);
}

Error QVConsumer::log_in(bool request_files, bool async, EventHandler handler) {
    return m_impl->log_in(request_files, async, handler);
}

Error QVConsumer::log_in(bool request_files, bool async) {
    return m_impl->log_in(request_files, async);
}

Error QVConsumer::subscribe(const std::string& topic, SnapshotMode snapshot_mode,
                            DataMode data_mode, bool async, EventHandler handler) {
    return m_impl->subscribe(topic, snapshot_mode, data_mode, async, handler);
}

Error QVConsumer::subscribe(const std::string& topic, SnapshotMode snapshot_mode,
                            DataMode data_mode, bool async) {
    return m_impl->subscribe(topic, snapshot_mode, data_mode, async);
}

Error QVConsumer::unsubscribe(const std::string& topic, bool async, EventHandler handler) {
    return m_impl->unsubscribe(topic, async, handler);
}

Error QVConsumer::unsubscribe(const std::string& topic, bool async) {
    return m_impl->unsubscribe(topic, async);
}

Error QVConsumer::request_file(const std::string& file_name, std::string& contents, bool async,
                               EventHandler handler) {
    return m_impl->request_file(file_name, contents, async, handler);
}

Error QVConsumer::request_file(const std::string& file_name, std::string& contents, bool async) {
    return m_impl->request_file(file_name, contents, async);
}

Error QVConsumer::recover(const std::string& topic, std::int64_t start_epoch,
                          std::int64_t end_epoch, DataMode data_mode, bool async,
                          EventHandler handler) {
    return m_impl->recover(topic, start_epoch, end_epoch, data_mode, async, handler);
}

Error QVConsumer::recover(const std::string& topic, std::int64_t start_epoch,
                          std::int64_t end_epoch, DataMode data_mode, bool async) {
    return m_impl->recover(topic, start_epoch, end_epoch, data_mode, async);
}

void QVConsumer::set_event_handler(EventHandler::Callback callback, void* closure) {
    m_impl->set_event_handler(callback, closure);
}

bool QVConsumer::timeout_sec(std::uint32_t value) {
    return m_impl->timeout_sec(value);
}

std::int32_t QVConsumer::timeout_sec() const {
    return m_impl->timeout_sec();
}

bool QVConsumer::heartbeat_timeout_sec(std::uint32_t value) {
    return m_impl->heartbeat_timeout_sec(value);
}

std::int32_t QVConsumer::heartbeat_timeout_sec() const {
    return m_impl->heartbeat_timeout_sec();
}

bool QVConsumer::heartbeat_interval_sec(std::uint32_t value) {
    return m_impl->heartbeat_interval_sec(value);
}

std::int32_t QVConsumer::heartbeat_interval_sec() const {
    return m_impl->heartbeat_interval_sec();
}

bool QVConsumer::max_snapshot_queue_size(std::uint32_t value) {
    return m_impl->max_snapshot_queue_size(value);
}

std::int32_t QVConsumer::max_snapshot_queue_size() const {
    return m_impl->max_snapshot_queue_size();
}

void QVConsumer::snapshot_timeout_sec(std::uint32_t value) {
    m_impl->snapshot_timeout_sec(value);
}

std::uint32_t QVConsumer::snapshot_timeout_sec() const {
    return m_impl->snapshot_timeout_sec();
}

void QVConsumer::enable_latency_tracking(std::uint32_t report_interval_sec) {
    m_impl->enable_latency_tracking(report_interval_sec);
}

void QVConsumer::disable_latency_tracking() {
    m_impl->disable_latency_tracking();
}

Error QVConsumer::register_callback(const std::string& prefix, Collector::TopicCallback callback,
                                    void* closure, std::int32_t source, std::uint64_t& descriptor) {
    return m_impl->register_callback(prefix, callback, closure, source, descriptor);
}

Error QVConsumer::unregister_callback(const std::string& prefix, std::int32_t source) {
    return m_impl->unregister_callback(prefix, source);
}

Error QVConsumer::unregister_callback(std::uint64_t descriptor) {
    return m_impl->unregister_callback(descriptor);
}

}  // namespace Corvane::Ravimore
