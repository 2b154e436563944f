#include "feedsim/feed.h"

#include <array>
#include <stdexcept>

#include "channels.h"
#include "feedsim/auth_server.h"
#include "feedsim/otp_service.h"
#include "net.h"

namespace feedsim {
namespace {

constexpr std::size_t broadcast_port_count = 3;

bool is_https_step(Step step) {
    return step == Step::otp_login || step == Step::token;
}

Endpoints feed_endpoints(const OtpService& otp, const ReservedPort& control,
                         const ReservedPort& recovery) {
    const std::string host = "tcp://" + std::string(loopback);
    Endpoints endpoints;
    endpoints.broadcast_host = host;
    endpoints.broadcast_control = host + ':' + std::to_string(control.number());
    endpoints.broadcast_recovery = host + ':' + std::to_string(recovery.number());
    otp.fill(endpoints);
    return endpoints;
}

}  // namespace

struct Feed::Impl {
    Impl()
        : auth(feed_endpoints(otp, control_port, recovery_port),
               [this](std::string_view token) { return otp.issued_to(token); }),
          channels({control_port.number(), recovery_port.number(), broadcast_numbers()},
                   [this] { return auth.sessions(); }) {}

    std::vector<std::uint16_t> broadcast_numbers() const {
        std::vector<std::uint16_t> numbers;
        for (const ReservedPort& port : broadcast) numbers.push_back(port.number());
        return numbers;
    }

    OtpService otp;
    const ReservedPort control_port;
    const ReservedPort recovery_port;
    const std::array<ReservedPort, broadcast_port_count> broadcast;
    AuthServer auth;
    Channels channels;
};

Feed::Feed() : m_impl(std::make_unique<Impl>()) {}

Feed::~Feed() = default;

std::string Feed::address() const {
    return m_impl->auth.address();
}

const std::filesystem::path& Feed::certificate_file() const {
    return m_impl->otp.certificate_file();
}

const Endpoints& Feed::endpoints() const {
    return m_impl->auth.endpoints();
}

std::string Feed::endpoints_response() const {
    return m_impl->auth.endpoints_response();
}

std::vector<std::uint16_t> Feed::broadcast_ports() const {
    return m_impl->broadcast_numbers();
}

Account Feed::add_account(const std::string& user) {
    return m_impl->otp.add_account(user);
}

void Feed::add_session(const Session& session) {
    m_impl->channels.add_session(session);
}

void Feed::set_file(const std::string& name, const std::string& contents) {
    m_impl->channels.set_file(name, contents);
}

void Feed::route(const std::string& prefix, std::uint16_t port) {
    m_impl->channels.route(prefix, port);
}

void Feed::tell_port(std::uint16_t port, std::uint16_t told) {
    m_impl->channels.tell_port(port, told);
}

std::uint64_t Feed::publish(const std::string& topic, const Record& record, Encoding encoding,
                            std::optional<std::uint64_t> time) {
    return m_impl->channels.publish(topic, record, encoding, time);
}

std::vector<Request> Feed::requests(Step step) const {
    if (Channels::serves(step)) return m_impl->channels.requests(step);
    return is_https_step(step) ? m_impl->otp.requests(step) : m_impl->auth.requests(step);
}

std::vector<SubscriptionChange> Feed::subscription_changes() const {
    return m_impl->channels.subscription_changes();
}

std::vector<Session> Feed::sessions() const {
    return m_impl->channels.sessions();
}

std::vector<Subscription> Feed::subscriptions() const {
    return m_impl->channels.subscriptions();
}

std::vector<std::string> Feed::secrets() const {
    std::vector<std::string> all = m_impl->otp.secrets();
    for (std::string& secret : m_impl->auth.secrets()) all.push_back(std::move(secret));
    return all;
}

void Feed::refuse(Step step, const std::string& code, const Scope& scope) {
    if (Channels::serves(step)) return m_impl->channels.refuse(step, code, scope);
    if (is_https_step(step)) return m_impl->otp.refuse(step, code, scope);
    m_impl->auth.refuse(step, code, scope);
}

void Feed::ignore(Step step, const Scope& scope) {
    if (Channels::serves(step)) return m_impl->channels.ignore(step, scope);
    if (is_https_step(step)) return m_impl->otp.ignore(step, scope);
    m_impl->auth.ignore(step, scope);
}

void Feed::hold(Step step, const Scope& scope) {
    if (!Channels::serves(step)) {
        throw std::invalid_argument("feedsim: only the channels' answers can be held");
    }
    m_impl->channels.hold(step, scope);
}

void Feed::release(Step step) {
    if (Channels::serves(step)) m_impl->channels.release(step);
}

void Feed::reply(Step step, const Reply& reply, const Scope& scope) {
    if (is_https_step(step)) return m_impl->otp.reply(step, reply, scope);
    m_impl->auth.reply(step, reply, scope);
}

void Feed::fall_silent() {
    m_impl->channels.fall_silent();
}

void Feed::clear_faults() {
    m_impl->otp.clear_faults();
    m_impl->auth.clear_faults();
    m_impl->channels.clear_faults();
}

void Feed::force_disconnect(const std::string& reason, const std::string& connection_id) {
    m_impl->channels.force_disconnect(reason, connection_id);
}

void Feed::forget_sessions() {
    m_impl->channels.forget_sessions();
}

void Feed::stop() {
    m_impl->auth.stop();
    m_impl->channels.stop();
}

void Feed::start() {
    m_impl->channels.start();
    m_impl->auth.start();
}

std::size_t Feed::send_control(const Frames& frames, const std::string& connection_id) {
    return m_impl->channels.send_control(frames, connection_id);
}

std::size_t Feed::send_broadcast(const Frames& frames, std::optional<std::uint16_t> port) {
    return m_impl->channels.send_broadcast(frames, port);
}

std::size_t Feed::send_recovery(const Frames& frames) {
    return m_impl->channels.send_recovery(frames);
}

}  // namespace feedsim
