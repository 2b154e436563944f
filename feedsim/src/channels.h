#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feedsim/frames.h"
#include "feedsim/record.h"
#include "feedsim/types.h"

namespace feedsim {

/// The control, broadcast and recovery servers with what they share: the sessions, the grants and
/// subscriptions, the images, the history, the files and the faults. One thread of its own uses
/// the sockets and the state; every member hands its work to that thread and waits for it, so any
/// thread may call any member.
class Channels {
public:
    struct Ports {
        std::uint16_t control;
        std::uint16_t recovery;
        std::vector<std::uint16_t> broadcast;
    };

    /// The sessions that the authentication server has agreed so far.
    using Authenticated = std::function<std::vector<Session>()>;

    /// Listens at once; throws when a port cannot be bound.
    Channels(Ports ports, Authenticated authenticated);
    ~Channels();
    Channels(const Channels&) = delete;
    Channels& operator=(const Channels&) = delete;

    /// Closes every socket and forgets every session; `start` listens again on the same ports.
    void stop();
    void start();

    void add_session(const Session& session);
    void set_file(const std::string& name, const std::string& contents);
    void route(const std::string& prefix, std::uint16_t port);
    void tell_port(std::uint16_t port, std::uint16_t told);
    std::uint64_t publish(const std::string& topic, const Record& record, Encoding encoding,
                          std::optional<std::uint64_t> time);

    std::vector<Request> requests(Step step) const;
    std::vector<SubscriptionChange> subscription_changes() const;
    std::vector<Session> sessions() const;
    std::vector<Subscription> subscriptions() const;

    void refuse(Step step, const std::string& code, const Scope& scope);
    void ignore(Step step, const Scope& scope);
    void hold(Step step, const Scope& scope);
    void release(Step step);
    void fall_silent();
    void clear_faults();

    void force_disconnect(const std::string& reason, const std::string& connection_id);
    void forget_sessions();

    std::size_t send_control(const Frames& frames, const std::string& connection_id);
    std::size_t send_broadcast(const Frames& frames, std::optional<std::uint16_t> port);
    std::size_t send_recovery(const Frames& frames);

    /// Whether the step is one of these servers'.
    static bool serves(Step step);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace feedsim
