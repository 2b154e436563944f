#include "host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

namespace host {

namespace {

std::mutex logs_mutex;
Logs* current_logs = nullptr;

}  // namespace

Outcome outcome(Error* error) {
    Outcome result;
    StringRef description{};
    EXPECT_TRUE(Error_error_code(error, &result.code));
    EXPECT_TRUE(Error_description(error, &description));
    result.description = text(description);
    return result;
}

Outcome open_log(std::string_view name, bool append) {
    const StringRef path = string_ref(name);
    Error* error = nullptr;
    EXPECT_TRUE(QVConsumer_log_open(&path, append, &error));
    const ErrorPtr owned(error);
    return error == nullptr ? Outcome{} : outcome(error);
}

std::string Received::value(std::string_view key) const {
    const StringRef key_ref = string_ref(key);
    StringRef result{};
    EXPECT_TRUE(Event_get_value(event.get(), &key_ref, &result));
    return text(result);
}

// ---- Events
// --------------------------------------------------------------------------------------

Events& Events::instance() {
    static Events events;
    return events;
}

void Events::callback(Event* event) {
    auto received = std::make_unique<Received>();
    received->event.reset(event);
    Event_get_type(event, &received->type);
    Error* error = nullptr;
    Event_get_error(event, &error);
    ErrorPtr owned(error);
    received->error = outcome(error);
    Events& events = instance();
    std::lock_guard lock(events.m_mutex);
    events.m_events.push_back(std::move(received));
}

void Events::clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

std::size_t Events::count(std::int32_t type) const {
    std::lock_guard lock(m_mutex);
    return std::count_if(m_events.begin(), m_events.end(),
                         [&](const auto& event) { return event->type == type; });
}

const Received* Events::wait_for(std::int32_t type, std::size_t nth) const {
    const Received* found = nullptr;
    (void)support::eventually([&] {
        std::lock_guard lock(m_mutex);
        std::size_t seen = 0;
        for (const auto& event : m_events) {
            if (event->type != type) continue;
            if (seen++ == nth) {
                found = event.get();
                return true;
            }
        }
        return false;
    });
    return found;
}

// ---- Logs
// ----------------------------------------------------------------------------------------

Logs::Logs() {
    {
        std::lock_guard lock(logs_mutex);
        current_logs = this;
    }
    QVConsumer_set_logging_callback(callback);
}

Logs::~Logs() {
    QVConsumer_set_logging_callback(nullptr);
    std::lock_guard lock(logs_mutex);
    current_logs = nullptr;
}

void Logs::callback(LogMessage* message) {
    LogMessagePtr owned(message);
    Line line;
    StringRef view{};
    LogMessage_get_text(message, &view);
    line.text = text(view);
    LogMessage_get_filename(message, &view);
    line.file = text(view);
    LogMessage_get_level(message, &line.level);
    LogMessage_get_line_number(message, &line.line);
    std::lock_guard lock(logs_mutex);
    if (current_logs == nullptr) return;
    std::lock_guard lines_lock(current_logs->m_mutex);
    current_logs->m_lines.push_back(std::move(line));
}

std::vector<Logs::Line> Logs::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::optional<Logs::Line> Logs::find(std::string_view part) const {
    std::lock_guard lock(m_mutex);
    for (const auto& line : m_lines) {
        if (line.text.find(part) != std::string::npos) return line;
    }
    return std::nullopt;
}

bool Logs::wait_for(std::string_view part) const {
    return support::eventually([&] { return find(part).has_value(); });
}

// ---- Host
// ----------------------------------------------------------------------------------------

Host::Host(std::int32_t workers) : m_feed(std::make_unique<feedsim::Feed>()) {
    // A host deploys the dictionary with its configuration, so that records that arrive before a
    // login has fetched it read as they should.
    support::write_file("field_map.txt", feedsim::default_field_map());
    std::filesystem::create_directory("etc");
    m_certificates.emplace("SSL_CERT_FILE", m_feed->certificate_file().string());
    m_account = m_feed->add_account("user");
    Events::instance().clear();
    m_consumer.reset(QVConsumer_new(nullptr, workers));
    if (!m_consumer) throw std::runtime_error("no consumer");
    QVConsumer_event_cb(m_consumer.get(), Events::callback);
    std::int32_t source = 0;
    while (QVConsumer_get_source_for_queue(m_consumer.get(), m_queue_count, &source)) {
        ++m_queue_count;
    }
}

Host::~Host() {
    m_consumer.reset();
    Events::instance().clear();
}

namespace {

template <typename Call>
Outcome run(Call&& call) {
    Error* error = nullptr;
    EXPECT_TRUE(call(&error));
    ErrorPtr owned(error);
    return error == nullptr ? Outcome{} : outcome(error);
}

}  // namespace

Outcome Host::authenticate() {
    const std::string address = m_feed->address();
    const std::string folder = m_folder.path().string();
    const StringRef host = string_ref(address), user = string_ref(m_account.user),
                    serial = string_ref(m_account.serial), key_id = string_ref(m_account.key_id),
                    key = string_ref(m_account.key), counter = string_ref(m_account.counter),
                    path = string_ref(folder);
    return run([&](Error** error) {
        return QVConsumer_authenticate(consumer(), &host, &user, &serial, &key_id, &key, &counter,
                                       &path, false, error);
    });
}

Outcome Host::connect() {
    return run([&](Error** error) { return QVConsumer_connect(consumer(), error); });
}

Outcome Host::log_in(bool request_files) {
    return run([&](Error** error) {
        return QVConsumer_log_in_request_file(consumer(), request_files, error);
    });
}

void Host::open_session() {
    ASSERT_TRUE(authenticate().ok());
    ASSERT_TRUE(connect().ok());
    ASSERT_TRUE(log_in().ok());
}

Outcome Host::subscribe(std::string_view topic, bool snapshot) {
    const StringRef topic_ref = string_ref(topic);
    return run([&](Error** error) {
        return QVConsumer_subscribe(consumer(), &topic_ref, snapshot ? 1 : 0, 0, error);
    });
}

Outcome Host::unsubscribe(std::string_view topic) {
    const StringRef topic_ref = string_ref(topic);
    return run(
        [&](Error** error) { return QVConsumer_unsubscribe(consumer(), &topic_ref, error); });
}

Outcome Host::disconnect() {
    return run([&](Error** error) { return QVConsumer_disconnect(consumer(), error); });
}

Outcome Host::recover(std::string_view topic, std::int64_t start, std::int64_t end) {
    const StringRef topic_ref = string_ref(topic);
    return run([&](Error** error) {
        return QVConsumer_recover(consumer(), &topic_ref, start, end, 0, error);
    });
}

std::vector<Record> Host::take(std::int32_t timeout_ms) {
    std::vector<Record> taken;
    std::vector<std::uint64_t> ready(m_queue_count);
    std::uint64_t ready_count = 0;
    EXPECT_TRUE(QVConsumer_poll_data_queues(consumer(), timeout_ms, ready.data(), &ready_count));
    for (std::uint64_t i = 0; i < ready_count; ++i) {
        std::int32_t source = -1;
        EXPECT_TRUE(QVConsumer_get_source_for_queue(consumer(), ready[i], &source));
        ToolkitMessage** messages = nullptr;
        std::uint64_t count = 0;
        EXPECT_TRUE(QVConsumer_swap_data_queue(consumer(), ready[i], &messages, &count));
        for (std::uint64_t m = 0; m < count; ++m) {
            Record record;
            StringRef topic{};
            EXPECT_TRUE(ToolkitMessage_get_topic(messages[m], &topic));
            record.topic = text(topic);
            record.source = source;
            void** cell = nullptr;
            EXPECT_TRUE(ToolkitMessage_get_data(messages[m], &cell));
            std::unique_ptr<std::unique_ptr<MD::MD_Message>> owner(
                reinterpret_cast<std::unique_ptr<MD::MD_Message>*>(cell));
            record.payload = std::move(*owner);
            ToolkitMessage_delete(messages[m]);
            taken.push_back(std::move(record));
        }
        QVConsumer_delete_toolkit_message_array(messages);
    }
    return taken;
}

std::vector<Record> Host::take_from(std::string_view topic, std::int32_t source) {
    return take_until([&](const std::vector<Record>& taken) {
        return std::any_of(taken.begin(), taken.end(), [&](const Record& record) {
            return record.topic == topic && record.source == source;
        });
    });
}

}  // namespace host
