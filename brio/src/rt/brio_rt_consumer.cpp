#include "brio_rt_consumer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "brio/brio_logger.h"

namespace brio {

namespace {

constexpr std::uint16_t service_name_fid = 9000;
constexpr std::uint16_t service_info_fid = 9010;

std::vector<std::string> service_names(const RT_Message& message) {
    std::vector<std::string> names;
    const RT_MessageBody& body = *message.body;
    for (std::int32_t i = 0; i < body.field_count; ++i) {
        if (body.fids[i] == service_name_fid) names.emplace_back(body.value(i));
    }
    return names;
}

std::int32_t state_after(const RT_Message& message) {
    if (message.has(RT_FLAG_FIN)) return RT_TAG_CLOSED;
    return message.has(RT_FLAG_STL) ? RT_TAG_STALE : RT_TAG_OPEN;
}

void mark_stale(RT_RecordHandle& handle, const char* reason) {
    if (RT_Message* kept = handle.message()) {
        kept->flags |= RT_FLAG_STL;
        kept->body->stale_reason = reason;
    } else if (RT_FidRecord* record = handle.record()) {
        record->set_status_text(true, reason);
    }
}

}  // namespace

enum class RT_Consumer::Control {
    disconnected,
    connected,
    service_enable,
    service_disconnect,
    service_disable,
    terminate,
    other,
};

// A type matches the first name whose beginning it spells, so a prefix of a name matches it too.
RT_Consumer::Control RT_Consumer::control_type(std::string_view type) {
    static constexpr std::pair<std::string_view, Control> names[] = {
        {"DISCONNECTED", Control::disconnected},
        {"CONNECTED", Control::connected},
        {"SERVICE_ENABLE", Control::service_enable},
        {"SERVICE_DISCONNECT", Control::service_disconnect},
        {"SERVICE_DISABLE", Control::service_disable},
        {"TERMINATE", Control::terminate},
    };
    for (const auto& [name, control] : names) {
        if (name.substr(0, type.size()) == type) return control;
    }
    return Control::other;
}

std::size_t RT_Consumer::StreamHash::operator()(
    const std::pair<std::string, std::string>& key) const noexcept {
    const std::size_t service = std::hash<std::string>()(key.first);
    return service ^ (std::hash<std::string>()(key.second) + 0x9E3779B97F4A7C15ULL +
                      (service << 6) + (service >> 2));
}

// --- Life ---------------------------------------------------------------------------------------

RT_Consumer::RT_Consumer(bool record_cache) : m_record_cache(record_cache) {
    m_lock.init(true);
    reset_tables();
}

RT_Consumer::~RT_Consumer() {
    m_connection.stop(false);
    m_lock.destroy();
}

RT_ConsumerRef RT_Consumer::create(bool record_cache) {
    RT_ConsumerRef consumer(new RT_Consumer(record_cache));
    if (int status = consumer->m_connection.open()) {
        BRIO_ERROR("RT: cannot open the consumer's wake-up sockets, e:" << status);
        return nullptr;
    }
    return consumer;
}

std::int32_t RT_Consumer::connect(std::uint16_t port) {
    sys_monitor_guard lock(m_lock);
    if (m_open) return RT_E_NOT_ALLOWED;
    // Cancels queued for an earlier connection mean nothing to the next one.
    m_connection.clear_requests();
    if (int status = m_connection.start(port)) {
        BRIO_ERROR("RT: cannot connect to port " << port << ", e:" << status);
        return RT_E_NOT_CONNECTED;
    }
    m_open = true;
    return 0;
}

std::int32_t RT_Consumer::login(std::string_view service, std::string_view user,
                                std::string_view auth) {
    sys_monitor_guard lock(m_lock);
    if (!m_open) return RT_E_NOT_CONNECTED;
    RT_RequestPtr login(rt_request_get());
    login->type = RT_LOGIN;
    login->service = service;
    login->key = user;
    login->attributes = auth;
    BRIO_INFO("RT: " << *login);
    m_connection.send_request(*login);
    return 0;
}

std::int32_t RT_Consumer::logout(std::string_view service, std::string_view user) {
    sys_monitor_guard lock(m_lock);
    if (!m_open) return RT_E_NOT_CONNECTED;
    RT_RequestPtr logout(rt_request_get());
    logout->type = RT_LOGOUT;
    logout->service = service;
    logout->key = user;
    m_connection.send_request(*logout);
    return 0;
}

void RT_Consumer::set_control_callback(RT_ControlCallback callback, void* closure) {
    sys_monitor_guard lock(m_lock);
    m_control_callback = callback;
    m_control_closure = closure;
}

void RT_Consumer::set_messages_available(RT_MessagesAvailable callback, void* closure) {
    sys_monitor_guard lock(m_lock);
    m_connection.set_messages_available(callback, closure);
}

std::int32_t RT_Consumer::request_destruction() {
    sys_monitor_guard lock(m_lock);
    if (!m_in_dispatch) return RT_E_NOT_ALLOWED;
    m_in_dispatch = false;
    m_destroy = true;
    return 0;
}

// --- Tables -------------------------------------------------------------------------------------

RT_Consumer::TagEntry& RT_Consumer::allocate_tag() {
    if (!m_free_tags.empty()) {
        const std::int32_t tag = m_free_tags.back();
        m_free_tags.pop_back();
        m_tags[tag]->tag = tag;
        return *m_tags[tag];
    }
    m_tags.push_back(std::make_unique<TagEntry>());
    m_tags.back()->tag = static_cast<std::int32_t>(m_tags.size() - 1);
    return *m_tags.back();
}

void RT_Consumer::release_tag(TagEntry& entry) {
    const std::int32_t tag = entry.tag;
    entry.tag = -1;
    entry.state = RT_TAG_FREE;
    entry.requests.clear();
    entry.service.clear();
    entry.key.clear();
    entry.handle.release();
    if (tag > 0) m_free_tags.push_back(tag);
}

std::uint32_t RT_Consumer::allocate_request() {
    std::uint32_t index = 0;
    if (!m_free_requests.empty()) {
        index = m_free_requests.back();
        m_free_requests.pop_back();
    } else {
        m_requests.push_back(std::make_unique<RequestEntry>());
        index = static_cast<std::uint32_t>(m_requests.size() - 1);
    }
    RequestEntry& entry = *m_requests[index];
    entry.in_use = index;
    entry.request.reset(rt_request_get());
    return index;
}

void RT_Consumer::free_request(std::uint32_t index) {
    RequestEntry& entry = *m_requests[index];
    entry.in_use = entry_free;
    entry.tag = 0;
    entry.request.reset();
    entry.callback = nullptr;
    entry.closure = nullptr;
    m_free_requests.push_back(index);
}

RT_Consumer::RequestEntry* RT_Consumer::request_entry(std::uint32_t index) {
    if (index == 0 || index >= m_requests.size()) return nullptr;
    RequestEntry* entry = m_requests[index].get();
    return entry->in_use == entry_free ? nullptr : entry;
}

RT_TagState RT_Consumer::tag_state(std::int32_t tag) const {
    if (tag < 0 || static_cast<std::size_t>(tag) >= m_tags.size()) return RT_TAG_FREE;
    return static_cast<RT_TagState>(m_tags[tag]->state);
}

std::int32_t RT_Consumer::tag_of(std::uint32_t index) const {
    if (index == 0 || index >= m_requests.size()) return -1;
    const RequestEntry& entry = *m_requests[index];
    return entry.in_use == entry_free ? -1 : entry.tag;
}

void RT_Consumer::reset_tables() {
    m_notify.clear();
    for (auto& entry : m_tags) {
        if (entry && entry->mark != 0) {
            // Its callback still runs; it is freed when that returns.
            entry->mark = 2;
            m_orphans.push_back(std::move(entry));
        }
    }
    m_tags.clear();
    m_free_tags.clear();
    m_streams = StreamMap(8);
    m_requests.clear();
    m_free_requests.clear();
    m_tags.push_back(std::make_unique<TagEntry>());
    m_requests.push_back(std::make_unique<RequestEntry>());
    m_requests.back()->request.reset(rt_request_get());
    m_services.clear();
}

// --- Requests -----------------------------------------------------------------------------------

std::int32_t RT_Consumer::request(const Request& request, std::uint32_t& index) {
    sys_monitor_guard lock(m_lock);
    index = allocate_request();
    RequestEntry& entry = *m_requests[index];
    entry.callback = request.callback;
    entry.closure = request.closure;
    RT_Request& sent = *entry.request;
    sent.type = request.snapshot ? RT_REQUEST_SNAPSHOT : RT_REQUEST;
    sent.service = request.service;
    sent.key = request.key;
    sent.options = request.options;
    sent.attributes = request.attributes;

    TagEntry& stream = allocate_tag();
    stream.service = request.service;
    stream.requests.push_back(index);
    entry.tag = stream.tag;
    sent.tag = stream.tag;
    if (m_connected && m_services.contains(request.service)) {
        stream.state = RT_TAG_REQUESTED;
        m_connection.send_request(sent);
    } else {
        stream.state = RT_TAG_HELD;
    }
    return 0;
}

std::int32_t RT_Consumer::cancel(std::uint32_t index) {
    sys_monitor_guard lock(m_lock);
    RequestEntry* entry = request_entry(index);
    if (entry == nullptr) return RT_E_NOT_ALLOWED;
    const std::int32_t tag = entry->tag;
    free_request(index);
    if (tag <= 0 || static_cast<std::size_t>(tag) >= m_tags.size()) return 0;
    TagEntry& stream = *m_tags[tag];
    std::erase(stream.requests, index);
    if (!stream.requests.empty() || stream.state == RT_TAG_CANCELLING) return 0;
    return cancel_server(tag);
}

std::int32_t RT_Consumer::cancel_server(std::int32_t tag) {
    sys_monitor_guard lock(m_lock);
    if (tag <= 0 || static_cast<std::size_t>(tag) >= m_tags.size()) {
        BRIO_ERROR("cancel_server on empty, or cancelled already tag:" << tag);
        return RT_E_NOT_ALLOWED;
    }
    TagEntry& entry = *m_tags[tag];
    switch (entry.state) {
        case RT_TAG_OPEN:
        case RT_TAG_STALE: m_streams.erase({entry.service, entry.key}); [[fallthrough]];
        case RT_TAG_REQUESTED:
            entry.state = RT_TAG_CANCELLING;
            m_connection.send_cancel(tag);
            return 0;
        case RT_TAG_CLOSED:
            if (entry.mark == 1) {
                entry.mark = 3;
                return 0;
            }
            entry.mark = 0;
            release_tag(entry);
            return 0;
        case RT_TAG_HELD:
        case RT_TAG_RECOVERING: release_tag(entry); return 0;
        case RT_TAG_FREE:
        case RT_TAG_CANCELLING:
            BRIO_ERROR("cancel_server on empty, or cancelled already tag:" << tag);
            return RT_E_NOT_ALLOWED;
        default: BRIO_ERROR("Unknown tag state: " << entry.state << " tag:" << tag); return 0;
    }
}

// --- Dispatch -----------------------------------------------------------------------------------

std::int32_t RT_Consumer::dispatch(RT_ConsumerRef& consumer) {
    BRIO_DEBUG(DEB_TRACE, "RT_Consumer::dispatch(" << 0 << ")");
    if (!consumer) return RT_E_SHUTDOWN;
    RT_Consumer& self = *consumer;
    sys_monitor_guard lock(self.m_lock);
    // A closed consumer still delivers the DISCONNECTED message that its disconnect queued, so
    // that its streams hear of it; after that it is shut down.
    if (!self.m_open && !self.m_disconnect_pending) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return RT_E_SHUTDOWN;
    }
    if (self.m_in_dispatch) {
        BRIO_ERROR("Only a single thread is allowed to call dispatch()"
                   << " at a time, Recursive calls to dispatch from a callback is"
                   << " also not allowed");
        return RT_E_NOT_ALLOWED;
    }
    self.m_in_dispatch = true;
    rt_drain(self.m_connection.consumer_wakeup());
    RT_MessageList messages;
    self.m_connection.take_messages(messages);

    for (;;) {
        if (messages.empty()) self.m_connection.take_messages(messages);
        if (messages.empty()) {
            self.m_in_dispatch = false;
            return self.m_connected ? 0 : RT_E_NOT_CONNECTED;
        }
        std::unique_ptr<RT_Message> message = std::move(messages.front());
        messages.pop_front();
        ++self.m_dispatched;

        std::int32_t result = 0;
        try {
            result = message->tag == 0 ? self.handle_control(*message) : self.handle_data(message);
        } catch (const std::exception& error) {
            BRIO_ERROR("RT: message dropped: " << error.what());
        }
        if (self.m_destroy) {
            lock.unlock();
            consumer.reset();
            return RT_E_SHUTDOWN;
        }
        if (result != 0) {
            self.m_in_dispatch = false;
            return result;
        }
    }
}

std::int32_t RT_Consumer::call(TagEntry& entry, std::uint32_t index, RT_Message& message,
                               RT_RecordHandle& handle) {
    RequestEntry* request = request_entry(index);
    if (request == nullptr || request->callback == nullptr) return 0;
    // The request entry may be freed during the call.
    const RT_RequestCallback callback = request->callback;
    void* const closure = request->closure;
    message.tag = static_cast<std::int32_t>(index);
    entry.mark = 1;
    try {
        callback(index, message, handle, closure);
    } catch (...) {
        BRIO_ERROR("RT: a request callback threw; request " << index);
    }
    if (m_destroy) {
        entry.mark = 0;
        return RT_E_SHUTDOWN;
    }
    switch (entry.mark) {
        case 3: cancel_server(entry.tag); return 0;
        case 2:
            // A disconnect took the entry out of the tables during the call.
            std::erase_if(m_orphans,
                          [&entry](const auto& orphan) { return orphan.get() == &entry; });
            return RT_E_NOT_CONNECTED;
        default: entry.mark = 0; return 0;
    }
}

std::int32_t RT_Consumer::notify(TagEntry& entry, RT_Message& message) {
    const std::int32_t tag = entry.tag;
    while (!m_notify.empty()) {
        const std::uint32_t index = m_notify.back();
        m_notify.pop_back();
        // A callback may have ended a request or released the stream.
        const RequestEntry* request = request_entry(index);
        if (request == nullptr || request->tag != tag || entry.tag != tag) continue;
        if (std::int32_t result = call(entry, index, message, entry.handle)) return result;
    }
    return 0;
}

void RT_Consumer::cancel_invalid(std::int32_t tag, const RT_Message& message) {
    if (message.has(RT_FLAG_FIN)) return;
    BRIO_WARN("Sending a cancel for invalid tag: " << tag);
    m_connection.send_cancel(tag);
}

void RT_Consumer::report_bad_state(const TagEntry& entry, const RT_Message& message) {
    BRIO_ERROR("NOT_POSSIBLE, investigate bad state ASAP M:" << message);
    BRIO_INFO("tag={" << entry.tag << "},in_cb={" << int(entry.mark) << "},state={" << entry.state
                      << "},nctags={" << entry.requests.size() << "},service={" << entry.service
                      << "},key={" << entry.key << "}");
    if (m_record_cache) {
        BRIO_INFO("rec_p=" << static_cast<const void*>(&entry.handle));
    } else {
        BRIO_INFO("rec_p=NULL");
    }
}

std::int32_t RT_Consumer::handle_data(std::unique_ptr<RT_Message>& message) {
    const std::int32_t tag = message->tag;
    if (tag < 0)
        BRIO_ERROR("Assertion Failed: "
                   << "srv_tag >= 0 && \"Negative srv_tag\"");
    if (tag < 0 || static_cast<std::size_t>(tag) >= m_tags.size()) {
        BRIO_ERROR("NOT_POSSIBLE, investigate bad tag ASAP M:" << *message);
        cancel_invalid(tag, *message);
        return 0;
    }
    TagEntry& entry = *m_tags[tag];
    switch (entry.state) {
        case RT_TAG_REQUESTED: return handle_requested(entry, message);
        case RT_TAG_OPEN:
        case RT_TAG_STALE: {
            if (message->key().empty()) message->set_key(entry.key);
            if (m_record_cache) entry.handle.apply(*message);
            entry.state = state_after(*message);
            if (entry.state == RT_TAG_CLOSED) {
                const auto found = m_streams.find({entry.service, entry.key});
                if (found != m_streams.end()) found->second = 0;
            }
            m_notify.insert(m_notify.end(), entry.requests.begin(), entry.requests.end());
            return notify(entry, *message);
        }
        case RT_TAG_CANCELLING:
            if (message->has(RT_FLAG_FIN)) {
                entry.state = RT_TAG_CLOSED;
                cancel_server(tag);
            }
            return 0;
        case RT_TAG_FREE:
        case RT_TAG_HELD:
        case RT_TAG_RECOVERING:
        case RT_TAG_CLOSED:
            report_bad_state(entry, *message);
            cancel_invalid(tag, *message);
            return 0;
        default: return 0;
    }
}

std::int32_t RT_Consumer::handle_requested(TagEntry& entry, std::unique_ptr<RT_Message>& message) {
    const std::int32_t tag = entry.tag;
    const std::uint32_t index = entry.requests.empty() ? 0 : entry.requests.front();
    RequestEntry* request = request_entry(index);
    if (request == nullptr) return 0;

    if (!message->has(RT_FLAG_CMP) && !message->has(RT_FLAG_FIN)) {
        // A partial image goes to the first request only, and is not kept.
        RT_Message& shown = *message;
        RT_RecordHandle partial(std::move(message));
        return call(entry, index, shown, partial);
    }

    entry.state = state_after(*message);
    if (entry.state == RT_TAG_CLOSED) {
        if (m_record_cache && entry.handle.record() != nullptr) {
            const std::string key(entry.handle.key());
            BRIO_WARN("Closing stream for a once valid record: " << key);
            if (key != message->key()) {
                BRIO_WARN("reset msg key: " << message->key());
                message->set_key(key);
            }
            entry.handle.release();
        }
        RT_Message& shown = *message;
        if (m_record_cache) entry.handle.keep(std::move(message));
        return call(entry, index, shown, entry.handle);
    }

    if (request->request->type == RT_REQUEST_SNAPSHOT) {
        BRIO_ERROR("server should send a complete message and close stream");
    }
    entry.key = message->key();
    if (entry.key.empty()) BRIO_ERROR("empty key in message: " << *message);
    if (m_record_cache && entry.handle.record() != nullptr) {
        const std::string_view old_key = entry.handle.key();
        if (old_key != entry.key) {
            BRIO_WARN("Key changed on re-request from " << old_key << " to " << entry.key);
        }
        entry.handle.release();
    }

    TagEntry* target = &entry;
    std::int32_t& mapped = m_streams[{entry.service, entry.key}];
    if (mapped != 0 && mapped != tag) {
        // Another stream carries this record already: the request joins it.
        TagEntry& other = *m_tags[mapped];
        if (entry.state != other.state) {
            BRIO_WARN("TODO: check state: new=" << entry.state << " old=" << other.state);
        }
        request->tag = other.tag;
        request->request->tag = other.tag;
        other.requests.push_back(index);
        entry.requests.clear();
        entry.state = RT_TAG_REQUESTED;
        cancel_server(tag);
        target = &other;
    } else {
        mapped = tag;
    }
    if (m_record_cache) target->handle.apply(*message);
    return call(*target, index, *message, target->handle);
}

// --- Control messages ---------------------------------------------------------------------------

std::int32_t RT_Consumer::handle_control(RT_Message& message) {
    BRIO_INFO("CTRL message: " << message);
    const std::string_view type = message.key();
    if (type.empty())
        BRIO_ERROR("Assertion Failed: "
                   << "ctrl_sz > 0");
    if (type.empty() || type.front() == '\0') {
        BRIO_ERROR("Assertion Failed: "
                   << "ctrl_type != NULL && *ctrl_type && \"Empty control type\"");
    }
    if (type.empty()) return 0;

    const Control control = control_type(type);
    const std::vector<std::string> services = service_names(message);
    note_control(control, message, services);

    const std::uint32_t disconnects = m_disconnect_count;
    if (m_control_callback != nullptr) {
        try {
            m_control_callback(m_connected ? 1 : 0, message, m_control_closure);
        } catch (...) {
            BRIO_ERROR("RT: the control callback threw");
        }
        if (m_destroy) return RT_E_SHUTDOWN;
    }
    return follow_control(control, services, disconnects);
}

// What the consumer records of a control message before its callback sees it.
void RT_Consumer::note_control(Control control, const RT_Message& message,
                               const std::vector<std::string>& services) {
    switch (control) {
        case Control::disconnected:
            m_connected = false;
            m_services.clear();
            m_disconnect_pending = false;
            break;
        case Control::connected: m_connected = true; [[fallthrough]];
        case Control::service_enable: {
            for (const std::string& service : services) {
                BRIO_INFO("Service: " << service << " connected and ready");
                m_services.insert(service);
            }
            const RT_MessageBody& body = *message.body;
            const std::int32_t at = body.position(service_info_fid);
            if (at < body.field_count && !body.value(at).empty()) {
                m_service_info = body.value(at);
            }
            break;
        }
        case Control::service_disconnect:
        case Control::service_disable:
            for (const std::string& service : services) m_services.erase(service);
            break;
        case Control::terminate:
            BRIO_ERROR("Received a TERMINATE message");
            if (message.err != 0) {
                BRIO_ERROR("TERMINATE reason: " << message.error_text()
                                                << "; err: " << message.err);
            }
            break;
        case Control::other: break;
    }
}

// What follows for the streams once the callback has seen the message. `disconnects` is the
// disconnect count from before the callback.
std::int32_t RT_Consumer::follow_control(Control control, const std::vector<std::string>& services,
                                         std::uint32_t disconnects) {
    switch (control) {
        case Control::disconnected: return service_gone({});
        case Control::connected:
        case Control::service_enable:
            for (const std::string& service : services) service_back(service);
            return 0;
        case Control::service_disconnect:
            for (const std::string& service : services) {
                if (std::int32_t result = service_gone(service)) return result;
            }
            return 0;
        case Control::terminate:
            if (m_disconnect_count != disconnects) return 0;
            BRIO_ERROR("Client didn't handle TERMINATE control message.  "
                       << "Disconnecting and returning RT_E_SHUTDOWN from "
                       << "dispatch()");
            disconnect_locked();
            return RT_E_SHUTDOWN;
        default: return 0;
    }
}

void RT_Consumer::service_back(const std::string& service) {
    std::uint32_t recovered = 0;
    for (std::uint32_t index = 1; index < m_requests.size(); ++index) {
        RequestEntry* request = request_entry(index);
        if (request == nullptr || request->tag <= 0 ||
            static_cast<std::size_t>(request->tag) >= m_tags.size()) {
            continue;
        }
        TagEntry* stream = m_tags[request->tag].get();
        if (stream->service != service) continue;
        if (stream->state == RT_TAG_HELD) {
            stream->state = RT_TAG_REQUESTED;
            BRIO_INFO("DEBUG: send held request S:" << service << " K:" << stream->key
                                                    << " Req:" << *request->request);
            m_connection.send_request(*request->request);
            continue;
        }
        if (stream->state != RT_TAG_RECOVERING) continue;

        if (stream->requests.size() > 1) {
            // Each request of a shared stream recovers on a stream of its own.
            TagEntry& own = allocate_tag();
            own.key = stream->key;
            own.service = stream->service;
            if (m_record_cache && stream->handle.record() != nullptr)
                own.handle.set(stream->handle);
            std::erase(stream->requests, index);
            own.requests.push_back(index);
            request->tag = own.tag;
            request->request->tag = own.tag;
            stream = &own;
        }
        stream->state = RT_TAG_REQUESTED;
        BRIO_DEBUG(DEB_APP, "DEBUG: recover S:" << service << " K:" << stream->key
                                                << " Req:" << *request->request);
        ++recovered;
        if (m_record_cache && stream->handle.record() != nullptr) {
            mark_stale(stream->handle, "Reconnecting");
        }
        m_connection.send_request(*request->request);
    }
    BRIO_INFO("DEBUG: server reconnect: " << service << ", recovered: " << recovered);
}

std::int32_t RT_Consumer::service_gone(const std::string& service) {
    const bool whole_server = service.empty();
    if (whole_server) m_streams = StreamMap(8);
    BRIO_ERROR("Service: " << (whole_server ? std::string_view("ALL") : service)
                           << " is disconnected");
    for (std::size_t tag = 1; tag < m_tags.size(); ++tag) {
        TagEntry& entry = *m_tags[tag];
        if (!whole_server && entry.service != service) continue;
        switch (entry.state) {
            case RT_TAG_REQUESTED:
                if (!entry.requests.empty()) m_notify.push_back(entry.requests.front());
                entry.state = RT_TAG_RECOVERING;
                break;
            case RT_TAG_OPEN:
            case RT_TAG_STALE:
                m_notify.insert(m_notify.end(), entry.requests.begin(), entry.requests.end());
                if (m_record_cache) mark_stale(entry.handle, "Server Closed Connection");
                entry.state = RT_TAG_RECOVERING;
                if (!whole_server && !entry.key.empty())
                    m_streams.erase({entry.service, entry.key});
                break;
            case RT_TAG_CANCELLING:
                entry.state = RT_TAG_CLOSED;
                cancel_server(static_cast<std::int32_t>(tag));
                break;
            default: break;
        }
    }

    auto closing = std::make_unique<RT_Message>();
    closing->flags = RT_FLAG_STL;
    closing->body->stale_reason =
        whole_server ? "Server Closed Connection" : "Service Closed Connection";
    RT_Message& shown = *closing;
    while (!m_notify.empty()) {
        const std::uint32_t index = m_notify.back();
        m_notify.pop_back();
        RequestEntry* request = request_entry(index);
        if (request == nullptr || request->tag <= 0 ||
            static_cast<std::size_t>(request->tag) >= m_tags.size()) {
            continue;
        }
        TagEntry& entry = *m_tags[request->tag];
        shown.set_key(!entry.key.empty() ? std::string_view(entry.key)
                                         : std::string_view(request->request->key));
        RT_RecordHandle* handle = &entry.handle;
        RT_RecordHandle image;
        if (m_record_cache && entry.handle.record() == nullptr &&
            entry.handle.message() == nullptr) {
            image.keep(std::move(closing));
            handle = &image;
        }
        const std::int32_t result = call(entry, index, shown, *handle);
        if (image.message() != nullptr) closing = image.take_message();
        if (result != 0) return result;
    }
    return 0;
}

// --- Disconnection ------------------------------------------------------------------------------

std::int32_t RT_Consumer::disconnect(RT_ConsumerRef& consumer) {
    BRIO_DEBUG(DEB_TRACE, "RT_Consumer::disconnect(" << 1 << ")");
    if (!consumer) return 0;
    return consumer->disconnect_locked();
}

std::int32_t RT_Consumer::disconnect_locked() {
    sys_monitor_guard lock(m_lock);
    const bool was_open = m_open;
    m_connection.stop(m_in_dispatch);
    m_connected = false;
    m_open = false;
    ++m_disconnect_count;
    if (was_open) {
        m_connection.post_one(make_disconnected_message());
        m_disconnect_pending = true;
    } else {
        reset_tables();
    }
    return 0;
}

// --- Dispatch window ----------------------------------------------------------------------------

std::intptr_t rt_disp_wnd_proc(RT_DispatchWindow* window, std::uint32_t message,
                               std::uintptr_t /*wparam*/, std::intptr_t /*lparam*/) {
    if (message == RT_WM_DISPATCH && window != nullptr && window->user_data != nullptr) {
        RT_Consumer::dispatch(*static_cast<RT_ConsumerRef*>(window->user_data));
    }
    // Our windows have no default behaviour for any message.
    return 0;
}

}  // namespace brio
