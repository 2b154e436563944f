#include "channels.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "cipher.h"
#include "feedsim/broadcast_server.h"
#include "feedsim/control_server.h"
#include "feedsim/recovery_server.h"
#include "net.h"

namespace feedsim {
namespace {

// The answers that tell a client why its request was not served.
constexpr const char* no_connection = "REQUEST_FAIL_NO_CONNECTION";
constexpr const char* not_logged_in = "REQUEST_FAIL_NOT_LOGGED_IN";
constexpr const char* bad_request = "REQUEST_FAIL_BAD_REQUEST";
constexpr const char* unknown_request = "REQUEST_FAIL_UNKNOWN_REQUEST";
constexpr const char* request_fail = "REQUEST_FAIL";
constexpr const char* not_found = "NOT_FOUND";
constexpr const char* refusal_key = "Refused by the feed";

constexpr std::size_t history_capacity = 100'000;
constexpr std::size_t session_key_size = 32;

constexpr std::size_t always = std::numeric_limits<std::size_t>::max();

constexpr Step channel_steps[] = {
    Step::login,
    Step::heartbeat,
    Step::file,
    Step::subscribe_permission,
    Step::subscribe,
    Step::snapshot,
    Step::snapshot_end,
    Step::unsubscribe,
    Step::recovery_permission,
    Step::recovery,
    Step::recovery_updates,
    Step::recovery_end,
    Step::logout,
};

std::optional<Step> step_of(const std::string& type) {
    static const std::map<std::string, Step> steps{
        {"login_request", Step::login},
        {"logout_request", Step::logout},
        {"heartbeat", Step::heartbeat},
        {"configuration_request", Step::file},
        {"subscribe_request", Step::subscribe_permission},
        {"time_recovery_request", Step::recovery_permission},
    };
    const auto found = steps.find(type);
    if (found == steps.end()) return std::nullopt;
    return found->second;
}

struct Fault {
    enum class Kind { refuse, ignore, hold };

    Kind kind;
    std::string code;
    std::string topic;
    std::size_t times;
};

struct ChannelSession {
    std::string key;
    bool logged_in = false;
};

struct SubscriptionGrant {
    Subscription subscription;
    std::string request_id;
};

struct RecoveryGrantOf {
    std::string connection_id;
    std::string request_id;
    std::string topic;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct HeldAnswer {
    Step step;
    std::string connection_id;
    Frames frames;
};

Outcome refusal(const std::string& code) {
    return {code, refusal_key};
}

}  // namespace

struct Channels::Impl {
    Impl(Ports given, Authenticated authenticated)
        : ports(std::move(given)), authenticated(std::move(authenticated)) {
        open();
        thread = std::jthread([this] { loop(); });
    }

    ~Impl() {
        stopping = true;
        wakeup.signal();
        thread.join();
    }

    /// Runs `work` on the channel thread and hands back its result or its exception.
    template <typename Work>
    auto run(Work work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        {
            const std::lock_guard lock(tasks_mutex);
            tasks.emplace_back([&task] { task(); });
        }
        wakeup.signal();
        return result.get();
    }

    void loop();
    void run_tasks();
    void poll_sockets();
    void open();
    void close();

    // The control channel.
    void serve_control();
    void serve_request(const Envelope& envelope);
    Frames answer(Step step, const Envelope& envelope, const ControlRequest& request,
                  ChannelSession& session, Request& record);
    Frames refuse_request(Step step, const Envelope& envelope, const ControlRequest& request,
                          const std::string& code) const;
    void send_answer(Step step, const std::string& connection_id, const Frames& frames,
                     const std::optional<Fault>& fault);
    ChannelSession* session_of(const std::string& connection_id);

    // The broadcast and recovery channels.
    void serve_broadcast(SubscriptionPort& port);
    void subscribe(SubscriptionPort& port, const std::string& one_time_topic);
    void unsubscribe(SubscriptionPort& port, const std::string& one_time_topic);
    void send_snapshot(SubscriptionPort& port, const SubscriptionGrant& grant);
    void serve_recovery();
    void recover(const std::string& one_time_topic);

    std::optional<Fault> take_fault(Step step, const std::string& topic);
    void add_fault(Step step, Fault fault);
    void release_held(const std::function<bool(Step)>& which);
    std::set<std::string> known_connections() const;
    void end_session(const std::string& connection_id);
    std::uint16_t route_of(const std::string& topic) const;

    const Ports ports;
    const Authenticated authenticated;

    std::mutex tasks_mutex;
    std::deque<std::function<void()>> tasks;
    Wakeup wakeup;
    std::atomic<bool> stopping = false;

    // Everything below belongs to the channel thread.
    std::optional<zmq::context_t> context;
    std::optional<ControlServer> control;
    std::optional<BroadcastServer> broadcast;
    std::optional<RecoveryServer> recovery;

    std::map<std::string, ChannelSession> sessions;
    std::map<std::string, Session> added_sessions;
    std::set<std::string> ended;
    std::map<std::string, SubscriptionGrant> subscription_grants;
    std::map<std::string, SubscriptionGrant> subscriptions;
    std::map<std::string, RecoveryGrantOf> recovery_grants;
    std::map<std::string, std::uint16_t> routes;
    std::map<std::uint16_t, std::uint16_t> told_ports;
    std::map<std::string, std::string> files{{"field_map.txt", default_field_map()}};
    Images images;
    History history{history_capacity};
    std::uint64_t last_time = 0;

    std::vector<Request> requests;
    std::vector<SubscriptionChange> changes;
    std::map<Step, std::vector<Fault>> faults;
    std::vector<HeldAnswer> held;

    // Last, so that it starts once everything above is there.
    std::jthread thread;
};

void Channels::Impl::loop() {
    while (!stopping) {
        try {
            poll_sockets();
            run_tasks();
        } catch (const std::exception& error) {
            // A test's feed must outlive any one bad message; the client is what is under test.
            std::cerr << "feedsim: channel thread: " << error.what() << '\n';
        }
    }
    close();
}

void Channels::Impl::run_tasks() {
    wakeup.clear();
    std::deque<std::function<void()>> ready;
    {
        const std::lock_guard lock(tasks_mutex);
        ready.swap(tasks);
    }
    for (auto& task : ready) task();
}

void Channels::Impl::poll_sockets() {
    std::vector<zmq::pollitem_t> items{{nullptr, wakeup.descriptor(), ZMQ_POLLIN, 0}};
    std::vector<std::function<void()>> handlers{[] {}};
    if (control) {
        items.push_back({control->socket().handle(), 0, ZMQ_POLLIN, 0});
        handlers.emplace_back([this] { serve_control(); });
    }
    if (broadcast) {
        for (const auto& port : broadcast->ports()) {
            items.push_back({port->socket().handle(), 0, ZMQ_POLLIN, 0});
            handlers.emplace_back([this, port = port.get()] { serve_broadcast(*port); });
        }
    }
    if (recovery) {
        items.push_back({recovery->port().socket().handle(), 0, ZMQ_POLLIN, 0});
        handlers.emplace_back([this] { serve_recovery(); });
    }
    try {
        zmq::poll(items, std::chrono::milliseconds(-1));
    } catch (const zmq::error_t& error) {
        if (error.num() == EINTR) return;
        throw;
    }
    for (std::size_t index = 1; index < items.size(); ++index) {
        if ((items[index].revents & ZMQ_POLLIN) != 0) handlers[index]();
    }
}

void Channels::Impl::open() {
    if (context) return;
    context.emplace(1);
    control.emplace(*context, ports.control);
    broadcast.emplace(*context, ports.broadcast);
    recovery.emplace(*context, ports.recovery);
}

void Channels::Impl::close() {
    recovery.reset();
    broadcast.reset();
    control.reset();
    // Ending the context waits until its listeners are closed, so that the ports can be bound
    // again.
    context.reset();
}

void Channels::Impl::serve_control() {
    while (std::optional<Envelope> envelope = control->receive()) serve_request(*envelope);
}

ChannelSession* Channels::Impl::session_of(const std::string& connection_id) {
    if (ended.contains(connection_id)) return nullptr;
    const auto known = sessions.find(connection_id);
    if (known != sessions.end()) return &known->second;
    for (const Session& session : authenticated()) {
        if (session.connection_id == connection_id) {
            return &sessions.emplace(connection_id, ChannelSession{session.key}).first->second;
        }
    }
    return nullptr;
}

void Channels::Impl::serve_request(const Envelope& envelope) {
    ChannelSession* session = session_of(envelope.connection_id);
    if (!session) {
        control->send(envelope.connection_id,
                      request_response(envelope.request_id, refusal(no_connection)));
        return;
    }
    const std::optional<ControlRequest> request = open_request(envelope, session->key);
    if (!request) {
        control->send(envelope.connection_id,
                      request_response(envelope.request_id, refusal(bad_request)));
        return;
    }
    const std::optional<Step> step = step_of(request->type);
    if (!step) {
        control->send(envelope.connection_id,
                      request_response(envelope.request_id, refusal(unknown_request)));
        return;
    }
    const std::string& topic = *step == Step::file ? request->file : request->topic;
    requests.push_back({.step = *step,
                        .text = request->text,
                        .connection_id = envelope.connection_id,
                        .id = envelope.request_id,
                        .topic = topic});
    Request& record = requests.back();

    const std::optional<Fault> fault = take_fault(*step, topic);
    if (fault && fault->kind == Fault::Kind::ignore) return;
    if (fault && fault->kind == Fault::Kind::refuse) {
        control->send(envelope.connection_id,
                      refuse_request(*step, envelope, *request, fault->code));
        return;
    }
    if (!session->logged_in && *step != Step::login) {
        control->send(envelope.connection_id,
                      request_response(envelope.request_id, refusal(not_logged_in)));
        return;
    }
    send_answer(*step, envelope.connection_id, answer(*step, envelope, *request, *session, record),
                fault);
}

Frames Channels::Impl::answer(Step step, const Envelope& envelope, const ControlRequest& request,
                              ChannelSession& session, Request& record) {
    const std::string& id = envelope.request_id;
    switch (step) {
        case Step::login: session.logged_in = true; return login_response(id);
        case Step::logout: session.logged_in = false; return logout_response(id);
        case Step::heartbeat: return heartbeat(id);
        case Step::file: {
            const auto file = files.find(request.file);
            if (file == files.end()) {
                return configuration_response(id, request.file, Outcome{not_found, "No such file"});
            }
            return configuration_response(id, request.file, file->second);
        }
        case Step::subscribe_permission: {
            const std::string one_time_topic = new_uuid();
            record.one_time_topic = one_time_topic;
            const std::uint16_t port = route_of(request.topic);
            subscription_grants[one_time_topic] = {
                {envelope.connection_id, request.topic, one_time_topic, port, request.snapshot,
                 request.data_mode},
                id};
            Sealed sealed = seal(session.key, one_time_topic);
            const auto told = told_ports.find(port);
            return subscribe_permission_response(
                id, request.topic,
                SubscribeGrant{told == told_ports.end() ? port : told->second, std::move(sealed.iv),
                               std::move(sealed.ciphertext)});
        }
        case Step::recovery_permission: {
            const std::string one_time_topic = new_uuid();
            record.one_time_topic = one_time_topic;
            recovery_grants[one_time_topic] = {envelope.connection_id, id, request.topic,
                                               request.start, request.end};
            Sealed sealed = seal(session.key, one_time_topic);
            return recovery_permission_response(
                id, request.topic,
                RecoveryGrant{std::move(sealed.iv), std::move(sealed.ciphertext)});
        }
        default: return request_response(id, refusal(unknown_request));
    }
}

Frames Channels::Impl::refuse_request(Step step, const Envelope& envelope,
                                      const ControlRequest& request,
                                      const std::string& code) const {
    const std::string& id = envelope.request_id;
    if (code.starts_with(request_fail) || step == Step::heartbeat) {
        return request_response(id, refusal(code));
    }
    switch (step) {
        case Step::login: return login_response(id, refusal(code));
        case Step::logout: return logout_response(id, refusal(code));
        case Step::file: return configuration_response(id, request.file, refusal(code));
        case Step::subscribe_permission:
            return subscribe_permission_response(id, request.topic, refusal(code));
        case Step::recovery_permission:
            return recovery_permission_response(id, request.topic, refusal(code));
        default: return request_response(id, refusal(code));
    }
}

void Channels::Impl::send_answer(Step step, const std::string& connection_id, const Frames& frames,
                                 const std::optional<Fault>& fault) {
    if (fault && fault->kind == Fault::Kind::hold) {
        held.push_back({step, connection_id, frames});
        return;
    }
    if (control) control->send(connection_id, frames);
}

void Channels::Impl::serve_broadcast(SubscriptionPort& port) {
    while (std::optional<SubscriptionPort::Change> change = port.receive()) {
        changes.push_back({port.number(), change->subscribe, change->topic});
        if (change->subscribe) {
            subscribe(port, change->topic);
        } else {
            unsubscribe(port, change->topic);
        }
    }
}

void Channels::Impl::subscribe(SubscriptionPort& port, const std::string& one_time_topic) {
    const auto found = subscription_grants.find(one_time_topic);
    if (found == subscription_grants.end() || found->second.subscription.port != port.number()) {
        return;
    }
    const SubscriptionGrant grant = found->second;
    subscription_grants.erase(found);
    const Subscription& subscription = grant.subscription;
    requests.push_back({.step = Step::subscribe,
                        .connection_id = subscription.connection_id,
                        .id = grant.request_id,
                        .topic = subscription.topic,
                        .one_time_topic = one_time_topic});

    const std::optional<Fault> fault = take_fault(Step::subscribe, subscription.topic);
    if (fault && fault->kind == Fault::Kind::ignore) return;
    if (fault && fault->kind == Fault::Kind::refuse) {
        send_answer(Step::subscribe, subscription.connection_id,
                    subscribe_response(one_time_topic, subscription.topic, refusal(fault->code)),
                    std::nullopt);
        return;
    }
    // The one-time topic carries the subscription's own messages, the topic its live updates.
    port.deliver(one_time_topic);
    port.deliver(subscription.topic);
    subscriptions[one_time_topic] = grant;
    send_answer(Step::subscribe, subscription.connection_id,
                subscribe_response(one_time_topic, subscription.topic), fault);
    if (subscription.snapshot) send_snapshot(port, grant);
}

void Channels::Impl::send_snapshot(SubscriptionPort& port, const SubscriptionGrant& grant) {
    const Subscription& subscription = grant.subscription;
    const std::string& one_time_topic = subscription.one_time_topic;
    const std::optional<Fault> fault = take_fault(Step::snapshot, subscription.topic);
    if (fault && fault->kind == Fault::Kind::ignore) return;
    if (fault && fault->kind == Fault::Kind::refuse) {
        port.send(snapshot_error(grant.request_id, one_time_topic, fault->code));
        return;
    }
    std::uint32_t count = 0;
    for (const auto& [topic, image] : images.matching(subscription.topic)) {
        port.send(snapshot_update(grant.request_id, one_time_topic, topic, Images::body(*image),
                                  image->time));
        ++count;
    }
    const std::optional<Fault> end = take_fault(Step::snapshot_end, subscription.topic);
    if (end && end->kind == Fault::Kind::ignore) return;
    if (end && end->kind == Fault::Kind::refuse) {
        port.send(snapshot_error(grant.request_id, one_time_topic, end->code));
        return;
    }
    port.send(snapshot_complete(grant.request_id, one_time_topic, count));
}

void Channels::Impl::unsubscribe(SubscriptionPort& port, const std::string& one_time_topic) {
    const auto found = subscriptions.find(one_time_topic);
    if (found == subscriptions.end() || found->second.subscription.port != port.number()) return;
    const SubscriptionGrant grant = found->second;
    const Subscription& subscription = grant.subscription;
    requests.push_back({.step = Step::unsubscribe,
                        .connection_id = subscription.connection_id,
                        .id = grant.request_id,
                        .topic = subscription.topic,
                        .one_time_topic = one_time_topic});

    const std::optional<Fault> fault = take_fault(Step::unsubscribe, subscription.topic);
    if (fault && fault->kind == Fault::Kind::ignore) return;
    if (fault && fault->kind == Fault::Kind::refuse) {
        send_answer(Step::unsubscribe, subscription.connection_id,
                    unsubscribe_response(one_time_topic, subscription.topic, refusal(fault->code)),
                    std::nullopt);
        return;
    }
    port.withhold(one_time_topic);
    port.withhold(subscription.topic);
    subscriptions.erase(found);
    send_answer(Step::unsubscribe, subscription.connection_id,
                unsubscribe_response(one_time_topic, subscription.topic), fault);
}

void Channels::Impl::serve_recovery() {
    while (std::optional<SubscriptionPort::Change> change = recovery->port().receive()) {
        changes.push_back({recovery->port().number(), change->subscribe, change->topic});
        if (change->subscribe) recover(change->topic);
    }
}

void Channels::Impl::recover(const std::string& one_time_topic) {
    const auto found = recovery_grants.find(one_time_topic);
    if (found == recovery_grants.end()) return;
    const RecoveryGrantOf grant = found->second;
    recovery_grants.erase(found);
    requests.push_back({.step = Step::recovery,
                        .connection_id = grant.connection_id,
                        .id = grant.request_id,
                        .topic = grant.topic,
                        .one_time_topic = one_time_topic});

    const std::optional<Fault> fault = take_fault(Step::recovery, grant.topic);
    if (fault && fault->kind == Fault::Kind::ignore) return;
    if (fault && fault->kind == Fault::Kind::refuse) {
        send_answer(Step::recovery, grant.connection_id,
                    recovery_response(grant.request_id, one_time_topic, refusal(fault->code)),
                    std::nullopt);
        return;
    }
    SubscriptionPort& port = recovery->port();
    port.deliver(one_time_topic);
    // The client matches a refused recovery by its one-time topic, so the answer names that.
    send_answer(Step::recovery, grant.connection_id,
                recovery_response(grant.request_id, one_time_topic), fault);
    const std::uint32_t count = recovery->send_updates(
        one_time_topic, history.range(grant.topic, grant.start, grant.end), [&] {
            const std::optional<Fault> update = take_fault(Step::recovery_updates, grant.topic);
            return update && update->kind != Fault::Kind::hold;
        });
    const std::optional<Fault> end = take_fault(Step::recovery_end, grant.topic);
    if (end && end->kind != Fault::Kind::hold) return;
    port.send(recovery_complete(one_time_topic, count));
}

std::optional<Fault> Channels::Impl::take_fault(Step step, const std::string& topic) {
    auto& listed = faults[step];
    for (auto fault = listed.rbegin(); fault != listed.rend(); ++fault) {
        if (fault->times == 0 || (!fault->topic.empty() && fault->topic != topic)) continue;
        if (fault->times != always) --fault->times;
        return *fault;
    }
    return std::nullopt;
}

void Channels::Impl::add_fault(Step step, Fault fault) {
    if (!serves(step)) throw std::invalid_argument("feedsim: the channels have no such step");
    faults[step].push_back(std::move(fault));
}

void Channels::Impl::release_held(const std::function<bool(Step)>& which) {
    std::vector<HeldAnswer> keep;
    for (HeldAnswer& answer : held) {
        if (!which(answer.step)) {
            keep.push_back(std::move(answer));
        } else if (control) {
            control->send(answer.connection_id, answer.frames);
        }
    }
    held = std::move(keep);
}

std::set<std::string> Channels::Impl::known_connections() const {
    std::set<std::string> known;
    for (const auto& [id, session] : sessions) known.insert(id);
    for (const auto& [id, session] : added_sessions) known.insert(id);
    for (const Session& session : authenticated()) known.insert(session.connection_id);
    return known;
}

void Channels::Impl::end_session(const std::string& connection_id) {
    ended.insert(connection_id);
    sessions.erase(connection_id);
    std::erase_if(subscriptions, [&](const auto& entry) {
        return entry.second.subscription.connection_id == connection_id;
    });
    std::erase_if(subscription_grants, [&](const auto& entry) {
        return entry.second.subscription.connection_id == connection_id;
    });
    std::erase_if(recovery_grants,
                  [&](const auto& entry) { return entry.second.connection_id == connection_id; });
}

std::uint16_t Channels::Impl::route_of(const std::string& topic) const {
    std::uint16_t port = ports.broadcast.front();
    std::size_t longest = 0;
    for (const auto& [prefix, routed] : routes) {
        if (topic.starts_with(prefix) && prefix.size() >= longest) {
            longest = prefix.size();
            port = routed;
        }
    }
    return port;
}

Channels::Channels(Ports ports, Authenticated authenticated) {
    if (ports.broadcast.empty()) throw std::invalid_argument("feedsim: no broadcast port");
    m_impl = std::make_unique<Impl>(std::move(ports), std::move(authenticated));
}

Channels::~Channels() = default;

void Channels::stop() {
    m_impl->run([impl = m_impl.get()] {
        impl->close();
        impl->held.clear();
        impl->subscription_grants.clear();
        impl->recovery_grants.clear();
        impl->subscriptions.clear();
        for (const std::string& id : impl->known_connections()) impl->end_session(id);
    });
}

void Channels::start() {
    m_impl->run([impl = m_impl.get()] { impl->open(); });
}

void Channels::add_session(const Session& session) {
    feedsim::uuid_bytes(session.connection_id);
    if (session.key.size() != session_key_size) {
        throw std::invalid_argument("feedsim: a session key has 32 bytes");
    }
    m_impl->run([impl = m_impl.get(), &session] {
        impl->ended.erase(session.connection_id);
        impl->added_sessions[session.connection_id] = session;
        impl->sessions[session.connection_id] = {session.key, session.logged_in};
    });
}

void Channels::set_file(const std::string& name, const std::string& contents) {
    m_impl->run([impl = m_impl.get(), &name, &contents] { impl->files[name] = contents; });
}

void Channels::route(const std::string& prefix, std::uint16_t port) {
    const auto& ports = m_impl->ports.broadcast;
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
        throw std::invalid_argument("feedsim: not a broadcast port of the feed");
    }
    m_impl->run([impl = m_impl.get(), &prefix, port] { impl->routes[prefix] = port; });
}

void Channels::tell_port(std::uint16_t port, std::uint16_t told) {
    const auto& ports = m_impl->ports.broadcast;
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
        throw std::invalid_argument("feedsim: not a broadcast port of the feed");
    }
    m_impl->run([impl = m_impl.get(), port, told] { impl->told_ports[port] = told; });
}

std::uint64_t Channels::publish(const std::string& topic, const Record& record, Encoding encoding,
                                std::optional<std::uint64_t> time) {
    // Encoding first, on the caller's thread, so that a value too long throws to the caller.
    const std::string body = encode(record, encoding);
    return m_impl->run([impl = m_impl.get(), &topic, &record, &body, encoding, time] {
        std::uint64_t when = time.value_or(now());
        if (!time && when <= impl->last_time) when = impl->last_time + 1;
        impl->last_time = std::max(impl->last_time, when);
        impl->images.merge(topic, record, encoding, when);
        impl->history.add({topic, when, record, encoding});
        if (impl->broadcast) impl->broadcast->send(live_update(topic, body, when));
        return when;
    });
}

std::vector<Request> Channels::requests(Step step) const {
    return m_impl->run([impl = m_impl.get(), step] {
        std::vector<Request> found;
        for (const Request& request : impl->requests) {
            if (request.step == step) found.push_back(request);
        }
        return found;
    });
}

std::vector<SubscriptionChange> Channels::subscription_changes() const {
    return m_impl->run([impl = m_impl.get()] { return impl->changes; });
}

std::vector<Session> Channels::sessions() const {
    return m_impl->run([impl = m_impl.get()] {
        std::vector<Session> all = impl->authenticated();
        for (const auto& [id, session] : impl->added_sessions) all.push_back(session);
        std::erase_if(all, [&](const Session& session) {
            return impl->ended.contains(session.connection_id);
        });
        for (Session& session : all) {
            const auto known = impl->sessions.find(session.connection_id);
            session.logged_in = known != impl->sessions.end() && known->second.logged_in;
        }
        return all;
    });
}

std::vector<Subscription> Channels::subscriptions() const {
    return m_impl->run([impl = m_impl.get()] {
        std::vector<Subscription> all;
        for (const auto& [one_time_topic, grant] : impl->subscriptions) {
            all.push_back(grant.subscription);
        }
        return all;
    });
}

void Channels::refuse(Step step, const std::string& code, const Scope& scope) {
    m_impl->run([impl = m_impl.get(), step, &code, &scope] {
        impl->add_fault(step, {Fault::Kind::refuse, code, scope.topic, scope.times});
    });
}

void Channels::ignore(Step step, const Scope& scope) {
    m_impl->run([impl = m_impl.get(), step, &scope] {
        impl->add_fault(step, {Fault::Kind::ignore, {}, scope.topic, scope.times});
    });
}

void Channels::hold(Step step, const Scope& scope) {
    m_impl->run([impl = m_impl.get(), step, &scope] {
        impl->add_fault(step, {Fault::Kind::hold, {}, scope.topic, scope.times});
    });
}

void Channels::release(Step step) {
    m_impl->run([impl = m_impl.get(), step] {
        std::erase_if(impl->faults[step],
                      [](const Fault& fault) { return fault.kind == Fault::Kind::hold; });
        impl->release_held([step](Step held) { return held == step; });
    });
}

void Channels::fall_silent() {
    m_impl->run([impl = m_impl.get()] {
        for (const Step step : channel_steps) {
            impl->add_fault(step, {Fault::Kind::ignore, {}, {}, always});
        }
    });
}

void Channels::clear_faults() {
    m_impl->run([impl = m_impl.get()] {
        impl->faults.clear();
        impl->release_held([](Step) { return true; });
    });
}

void Channels::force_disconnect(const std::string& reason, const std::string& connection_id) {
    m_impl->run([impl = m_impl.get(), &reason, &connection_id] {
        const std::set<std::string> targets =
            connection_id.empty() ? impl->known_connections() : std::set{connection_id};
        for (const std::string& target : targets) {
            if (impl->ended.contains(target)) continue;
            if (impl->control) impl->control->send(target, feedsim::force_disconnect(reason));
            impl->end_session(target);
        }
    });
}

void Channels::forget_sessions() {
    m_impl->run([impl = m_impl.get()] {
        for (const std::string& id : impl->known_connections()) impl->end_session(id);
    });
}

std::size_t Channels::send_control(const Frames& frames, const std::string& connection_id) {
    return m_impl->run([impl = m_impl.get(), &frames, &connection_id] {
        if (!impl->control) return std::size_t{0};
        const std::set<std::string> targets =
            connection_id.empty() ? impl->known_connections() : std::set{connection_id};
        std::size_t sent = 0;
        for (const std::string& target : targets) {
            if (impl->control->send(target, frames)) ++sent;
        }
        return sent;
    });
}

std::size_t Channels::send_broadcast(const Frames& frames, std::optional<std::uint16_t> port) {
    return m_impl->run([impl = m_impl.get(), &frames, port] {
        if (!impl->broadcast) return std::size_t{0};
        if (!port) {
            impl->broadcast->send(frames);
            return impl->broadcast->ports().size();
        }
        SubscriptionPort* one = impl->broadcast->port(*port);
        if (!one) return std::size_t{0};
        one->send(frames);
        return std::size_t{1};
    });
}

std::size_t Channels::send_recovery(const Frames& frames) {
    return m_impl->run([impl = m_impl.get(), &frames] {
        if (!impl->recovery) return std::size_t{0};
        impl->recovery->port().send(frames);
        return std::size_t{1};
    });
}

bool Channels::serves(Step step) {
    return std::find(std::begin(channel_steps), std::end(channel_steps), step) !=
           std::end(channel_steps);
}

}  // namespace feedsim
