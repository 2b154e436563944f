/*
 * Drives ControlChannel over ZeroMQ sockets between a requester and a test server with a router
 * socket. Requests go from the requester to the channel, which answers each with an Error and
 * passes encrypted ones on to the server. Server messages and connection states come back through
 * callbacks into Reports; they arrive in their own time, so most checks on them poll with
 * eventually(). The channel has to be started before it is connected, and connected before it can
 * send.
 */
#include "channels/controlchannel.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "wire/servermessages.h"

namespace Corvane::Ravimore {
namespace {

using testing::issue;
using testing::Reports;
using testing::TestServer;

// ZeroMQ reserves routing ids that begin with a zero byte.
const Uuid connection_id = *Uuid::parse("6a5f2c1e-0b7d-4e38-9f21-3c4d5e6f7a8b");
// The id as raw bytes, the form that goes into a frame, and not the readable text that to_string()
// gives.
const std::string request_id = feedsim::uuid_bytes("11111111-2222-4333-8444-555555555555");

// Returns the raw bytes of the id in a string, not readable text. The length is passed explicitly,
// so a zero byte inside the id does not cut it short. The server uses the result as the routing id
// of the channel's connection.
std::string id_text(const Uuid& id) {
    return {reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()};
}

// The channel holds callbacks into `reports`, so it is declared after it. Members are destroyed in
// reverse order, which ends the channel while the reports and the server still exist.
class ControlChannelTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp() keeps the test body from running, so no test goes on with a
    // channel that did not start.
    void SetUp() override { ASSERT_EQ(channel.start(), Error::NoError); }

    /// Connects, and sends a request through: the server can only answer a peer that it knows,
    /// which the connection coming up does not yet make it.
    void connect_and_greet() {
        ASSERT_EQ(channel.connect(requester, server.address, connection_id), Error::NoError);
        ASSERT_EQ(issue(channel, requester, ComponentRequest::SEND_ENCRYPTED,
                        {request_id, "0123456789abcdef", "hello"}),
                  Error::NoError);
        // A router socket puts the sender's routing id in front, so three frames sent arrive as
        // four. Receiving them is also what shows that the server now knows the peer.
        ASSERT_EQ(server.receive().size(), 4U);
    }

    TestServer server{zmq::socket_type::router};
    Reports reports;
    ComponentFactories factories = ComponentFactories::create();
    ControlChannel channel{reports.state_callback(), reports.message_callback(), 0, factories};
    ZmqComponent::RequestSocket requester = factories.socket_factory->create(ZMQ_DEALER);
};

TEST_F(ControlChannelTest, CarriesRequestsOutAndControlMessagesInUnderTheConnectionId) {
    // The requester carries the connect request to the channel, and the connection id given here
    // becomes the routing id that the server sees.
    ASSERT_EQ(channel.connect(requester, server.address, connection_id), Error::NoError);
    // Reported although the connection may have come up before anyone waited for it.
    ASSERT_TRUE(support::eventually([&] { return reports.states() == std::vector{true}; }));

    EXPECT_EQ(issue(channel, requester, ComponentRequest::SEND_ENCRYPTED,
                    {request_id, "0123456789abcdef", "ciphertext"}),
              Error::NoError);
    // The routing id, then the request id, the 16-character second argument and the ciphertext,
    // each unchanged and in the order they were issued.
    zmq::multipart_t received = server.receive();
    ASSERT_EQ(received.size(), 4U);
    EXPECT_EQ(received[0].to_string(), id_text(connection_id));
    EXPECT_EQ(received[1].to_string(), request_id);
    EXPECT_EQ(received[2].to_string(), "0123456789abcdef");
    EXPECT_EQ(received[3].to_string(), "ciphertext");

    // Addressed by the connection id. This works because the request received above has made the
    // peer known to the server.
    server.send(feedsim::heartbeat("11111111-2222-4333-8444-555555555555"), id_text(connection_id));
    ASSERT_TRUE(support::eventually([&] { return reports.messages().size() == 1; }));
    const auto heartbeat =
        std::dynamic_pointer_cast<ServerMessages::Heartbeat>(reports.messages().front());
    ASSERT_NE(heartbeat, nullptr);
    EXPECT_EQ(heartbeat->m_request_id.to_string(), "11111111-2222-4333-8444-555555555555");

    ASSERT_EQ(channel.disconnect(requester, server.address), Error::NoError);
    // Read without polling: by the time disconnect() returns, the false state must already have
    // been reported. More than two states are allowed, but the second has to be the disconnection.
    const std::vector<bool> states = reports.states();
    ASSERT_GE(states.size(), 2U);
    EXPECT_FALSE(states[1]);
}

TEST_F(ControlChannelTest, DropsFrameSetsThatHoldNoControlMessageAndDeliversTheNextOne) {
    support::LogCapture log(brio::DEB_TRACE);
    connect_and_greet();

    const std::string heartbeat_header = feedsim::header(feedsim::ControlType::heartbeat);
    // Each heartbeat has an id of its own, so the ids collected below tell which messages got
    // through.
    const std::string oversized_id = "22222222-2222-4333-8444-555555555555";
    const std::string last_id = "33333333-2222-4333-8444-555555555555";
    const std::vector<feedsim::Frames> frame_sets = {
        // A message that the consumer fails to take keeps none of the others from it.
        feedsim::heartbeat("11111111-2222-4333-8444-555555555555"),
        {""},                                         // an empty header
        {heartbeat_header.substr(0, 5), request_id},  // a short header
        {feedsim::header(12), request_id},            // an unknown type
        {heartbeat_header},                           // a missing frame
        {heartbeat_header, request_id.substr(0, 3)},  // a short frame
        // Oversized frames carry a message all the same, since their surplus is ignored.
        {heartbeat_header + std::string(100'000, 'x'),
         feedsim::uuid_bytes(oversized_id) + std::string(100'000, 'x')},
        feedsim::heartbeat(last_id),
    };
    // The consumer turns down the first message, which is the valid heartbeat at the head of the
    // list. Its id is therefore missing from the ids expected below.
    reports.refuse_messages(1);
    for (const auto& frames : frame_sets) server.send(frames, id_text(connection_id));

    std::vector<std::string> ids;
    // Messages on one connection arrive in order, so once the last id is here, those sent before
    // it have been delivered or dropped.
    ASSERT_TRUE(support::eventually([&] {
        // The condition runs repeatedly and gathers the ids anew each time; without this they
        // would pile up.
        ids.clear();
        for (const auto& message : reports.messages()) {
            const auto heartbeat = std::dynamic_pointer_cast<ServerMessages::Heartbeat>(message);
            // A message of another type is given a text that matches no id, so a stray delivery
            // makes the comparison fail instead of going unnoticed.
            ids.push_back(heartbeat ? heartbeat->m_request_id.to_string() : "another message");
        }
        return !ids.empty() && ids.back() == last_id;
    }));
    // Of the eight frame sets, one is refused by the consumer and five are dropped as malformed,
    // which leaves two.
    EXPECT_EQ(ids, (std::vector{oversized_id, last_id}));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_DEBUG, "Bad message from server: "));
}

TEST_F(ControlChannelTest, AnswersRequestsItCannotCarryOutWithTheReason) {
    support::LogCapture log;
    const std::string id = id_text(connection_id);
    // The count in the "Wrong number of args" texts includes the request itself: CONNECT with only
    // an address gives 2, and DISCONNECT with no arguments gives 1.
    struct Case {
        ComponentRequest request;
        std::vector<std::string> arguments;
        Error expected;
    };
    // In this order: the send comes before any connection.
    const std::vector<Case> cases = {
        {ComponentRequest::SEND_ENCRYPTED,
         {request_id, "0123456789abcdef", "ciphertext"},
         {errc::transport, "Cannot send encrypted request: Control socket has no available peers"}},
        {ComponentRequest::CONNECT,
         {server.address},
         {errc::bad_argument, "Wrong number of args to 0: 2"}},
        {ComponentRequest::DISCONNECT, {}, {errc::bad_argument, "Wrong number of args to 1: 1"}},
        {ComponentRequest::SEND_ENCRYPTED,
         {request_id},
         {errc::bad_argument, "Wrong number of args to 4: 2"}},
        {ComponentRequest::SUBSCRIBE,
         {"TOPIC|"},
         {errc::bad_component_message, "Unknown request type: 2"}},
        {ComponentRequest::CONNECT,
         {"nowhere", id},
         {errc::transport, "Can not connect to nowhere"}},
        {ComponentRequest::DISCONNECT,
         {"tcp://127.0.0.1:1"},
         {errc::transport, "Cannot disconnect from tcp://127.0.0.1:1"}},
    };
    // One requester issues all the cases, so each error must also leave the channel able to answer
    // the next request.
    for (const auto& c : cases) {
        EXPECT_EQ(issue(channel, requester, c.request, c.arguments), c.expected)
            << c.expected.description();
    }
    // SUBSCRIBE is a request that this channel does not carry out. It is logged as well as
    // answered.
    EXPECT_TRUE(
        log.contains(brio::BRIO_LOG_ERROR, "Unknown request type '2' sent to ControlChannel"));
    // A disconnection that failed is not reported.
    EXPECT_TRUE(reports.states().empty());
}

/// Stands in for a process that has no descriptors left for a monitor.
class FailingMonitorFactory final : public kpo::ISocketMonitorFactory {
public:
    // The failure reaches the channel as an exception, which start() has to absorb for the test
    // below to pass.
    std::shared_ptr<kpo::ISocketMonitor> create() override { throw zmq::error_t(EMFILE); }
};

TEST(ControlChannel, WorksWithoutConnectionReportsWhenItCannotHaveAMonitor) {
    support::LogCapture log;
    TestServer server(zmq::socket_type::router);
    Reports reports;
    auto factories = ComponentFactories::create();
    // Replaced before the channel is constructed, since the channel is given the factories then.
    // The sockets still come from the ordinary factory.
    factories.monitor_factory = std::make_shared<FailingMonitorFactory>();
    ControlChannel channel(reports.state_callback(), reports.message_callback(), 0, factories);
    ASSERT_EQ(channel.start(), Error::NoError);
    // Losing the monitor is logged but does not make start() fail.
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR, "Failed to start monitor: "));

    auto requester = factories.socket_factory->create(ZMQ_DEALER);
    ASSERT_EQ(channel.connect(requester, server.address, connection_id), Error::NoError);
    EXPECT_EQ(issue(channel, requester, ComponentRequest::SEND_ENCRYPTED,
                    {request_id, "0123456789abcdef", "ciphertext"}),
              Error::NoError);
    EXPECT_EQ(server.receive().size(), 4U);
    // The request got through, so the connection was up, yet no state was reported. Without a
    // monitor a caller cannot wait for the connected state.
    EXPECT_TRUE(reports.states().empty());
}

TEST(ControlChannel, CanBeDestroyedWhileMessagesArrive) {
    TestServer server(zmq::socket_type::router);
    Reports reports;
    auto factories = ComponentFactories::create();
    // Held by pointer so that the test itself decides when the channel is destroyed, ahead of the
    // reports and the server.
    auto channel = std::make_unique<ControlChannel>(reports.state_callback(),
                                                    reports.message_callback(), 0, factories);
    ASSERT_EQ(channel->start(), Error::NoError);
    auto requester = factories.socket_factory->create(ZMQ_DEALER);
    ASSERT_EQ(channel->connect(requester, server.address, connection_id), Error::NoError);
    ASSERT_TRUE(support::eventually([&] { return !reports.states().empty(); }));

    // Atomic because the test thread clears it while the sender thread reads it.
    std::atomic<bool> sending = true;
    std::thread sender([&] {
        while (sending) {
            server.send(feedsim::heartbeat("11111111-2222-4333-8444-555555555555"),
                        id_text(connection_id));
        }
    });
    // EXPECT and not ASSERT: returning from here would destroy a thread that is still joinable,
    // which terminates the process.
    EXPECT_TRUE(support::eventually([&] { return reports.messages().size() >= 100; }));
    // What was sent is still arriving when the channel goes. The sender stops first: libzmq 4.3.4
    // aborts a process whose socket is part way through writing a message when its peer leaves.
    sending = false;
    sender.join();
    channel.reset();
    // Closed only after the channel has gone. From here on any callback counts as late, so zero
    // shows that destroying the channel also ended its deliveries.
    reports.close();
    EXPECT_EQ(reports.late_calls(), 0);
}

}  // namespace
}  // namespace Corvane::Ravimore
