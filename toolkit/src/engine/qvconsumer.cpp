#include "engine/qvconsumer.h"

#include <memory>
#include <string>

#include "brio/brio_logger.h"
#include "channels/componentfactories.h"
#include "engine/qvconsumerimpl.h"

namespace Corvane::Ravimore {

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
