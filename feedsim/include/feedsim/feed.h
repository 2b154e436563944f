#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feedsim/frames.h"
#include "feedsim/record.h"
#include "feedsim/reply.h"
#include "feedsim/types.h"

namespace feedsim {

/// All of the feed's servers, on loopback ports that the system picks: the authentication server,
/// the one-time-password and token services, and the control, broadcast and recovery servers. They
/// run from construction, which throws when they cannot, and they check passwords, tokens and
/// ciphertexts for real.
///
/// The control server answers a session's requests once it has logged in (a login first), and
/// anything from a connection id that it does not know, or no longer knows, with
/// "REQUEST_FAIL_NO_CONNECTION". A subscription is granted a one-time topic on a broadcast port;
/// once the client subscribes there with it, the server confirms on the control channel, sends
/// the snapshot when one was asked for, and then the instrument's live updates. A recovery is
/// granted a one-time topic too; once the client subscribes to it on the recovery port, the
/// server confirms, sends the updates of the range and the end marker. The broadcast ports cannot
/// tell their connections apart, so a client that loses its connection loses its subscriptions,
/// and one that has been disconnected by force still receives what it had subscribed to until it
/// leaves.
///
/// Any thread may call any member. No call waits for a client, and nothing is dropped for a slow
/// one.
class Feed {
public:
    Feed();
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    /// The authentication server: the host of a client's authenticate call.
    std::string address() const;

    /// What a client must trust, through SSL_CERT_FILE.
    const std::filesystem::path& certificate_file() const;

    const Endpoints& endpoints() const;

    /// The text with which the authentication server hands out `endpoints`.
    std::string endpoints_response() const;

    /// The feed's three broadcast ports. Grants name the first, unless `route` says otherwise.
    std::vector<std::uint16_t> broadcast_ports() const;

    /// A new user with a key of its own. A password is good once, and retires those before it, so
    /// consumers that run side by side need an account each.
    Account add_account(const std::string& user);

    /// Lets a client use the channels without authenticating first. Throws `std::invalid_argument`
    /// unless the connection id is a UUID and the key has 32 bytes.
    void add_session(const Session& session);

    /// "field_map.txt" starts as `default_field_map`. An unknown file is refused as "NOT_FOUND".
    void set_file(const std::string& name, const std::string& contents);

    /// Grants for topics that begin with `prefix` name `port`, one of `broadcast_ports`; the
    /// longest prefix counts. Throws `std::invalid_argument` for another port.
    void route(const std::string& prefix, std::uint16_t port);

    /// Grants that name `port`, one of `broadcast_ports`, tell the client `told` instead: the port
    /// of a sender of one's own, which passes the client's subscriptions on to `port` for the
    /// feed to confirm them. Throws `std::invalid_argument` for another port.
    void tell_port(std::uint16_t port, std::uint16_t told);

    /// Sends an update of an instrument ("5|X|US|ABC|") to its subscribers, merges it into the
    /// image that snapshots give, and adds it to the history that recoveries search (the latest
    /// 100,000 updates; a range is in nanoseconds and includes both ends). Images and recovered
    /// updates carry their time as MSG_GENESIS. Returns the time: by default now, and never the
    /// same twice. Throws when a value is too long for the encoding.
    std::uint64_t publish(const std::string& topic, const Record& record,
                          Encoding encoding = Encoding::iter_map,
                          std::optional<std::uint64_t> time = std::nullopt);

    /// Every request of that step so far, answered or not, oldest first.
    std::vector<Request> requests(Step step) const;

    /// Every subscription frame that the broadcast and recovery ports have received, oldest first.
    std::vector<SubscriptionChange> subscription_changes() const;

    /// Those that have authenticated or been added, and have not been disconnected by force or
    /// forgotten since.
    std::vector<Session> sessions() const;

    /// Those to which `publish` sends at this moment.
    std::vector<Subscription> subscriptions() const;

    /// Every key, password, token and session id that has been in use, as text.
    std::vector<std::string> secrets() const;

    /// Refuses in the step's own way. `code` is
    /// - the "error" member of the authentication server's answer;
    /// - the status of an HTTPS answer, as in "401 Unauthorized";
    /// - the text of the SNAPSHOT_ERROR that ends a snapshot;
    /// - otherwise the response code. A heartbeat, and a control request whose code begins with
    ///   "REQUEST_FAIL", get it in a REQUEST_RESPONSE.
    /// Refused `recovery_updates` are counted but not sent; a refused `recovery_end` never comes.
    /// Of several faults for one request, the one added last counts.
    void refuse(Step step, const std::string& code, const Scope& scope = {});

    /// Neither acts nor answers.
    void ignore(Step step, const Scope& scope = {});

    /// For the steps of the three channels: keeps the answers on the control channel back until
    /// `release`. A held `subscribe` or `recovery` holds back only that answer, so the data and its
    /// end marker overtake it. Throws `std::invalid_argument` for a step of authentication.
    void hold(Step step, const Scope& scope = {});

    /// Ends the step's holds, and sends the held answers in the order of their requests.
    void release(Step step);

    /// For the six steps of authentication: answers with `reply` and nothing else.
    void reply(Step step, const Reply& reply, const Scope& scope = {});

    /// Ignores every step of the three channels.
    void fall_silent();

    /// Ends every fault, and sends what was held.
    void clear_faults();

    /// Sends FORCE_DISCONNECT to one session, or to all, and ends it with its subscriptions.
    void force_disconnect(const std::string& reason, const std::string& connection_id = {});

    /// Ends every session without a word: its next request gets "REQUEST_FAIL_NO_CONNECTION".
    void forget_sessions();

    /// Takes the authentication server and the channels down, and forgets every session. The ports
    /// stay reserved and refuse connections; accounts, files, images and faults stay too.
    void stop();

    /// Brings them up again on the same ports.
    void start();

    /// Each sends the frames as they are, whatever the client has subscribed to. `send_control`
    /// returns to how many connections: all the server knows, or the one of the connection id
    /// given; the others return on how many ports: all of the channel's, or the port given.
    std::size_t send_control(const Frames& frames, const std::string& connection_id = {});
    std::size_t send_broadcast(const Frames& frames, std::optional<std::uint16_t> port = {});
    std::size_t send_recovery(const Frames& frames);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace feedsim
