#include "channels/recoverychannel.h"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "md/md_message.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "wire/servermessages.h"

namespace Corvane::Ravimore {
namespace {

using testing::issue;
using testing::Reports;
using testing::TestServer;

const std::string recovery_a = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string recovery_b = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string recovery_c = "cccccccc-0000-4000-8000-000000000003";

/// The body of an update that holds a record, one without fields.
std::string record_body() {
    const auto record = MD::MD_Message::createFromPB(84);
    return {reinterpret_cast<const char*>(record->data()), record->size()};
}

class RecoveryChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(channel.start(), Error::NoError);
        ASSERT_EQ(channel.connect(requester, server.address, Uuid{}), Error::NoError);
        ASSERT_TRUE(support::eventually([&] { return reports.states() == std::vector{true}; }));
    }

    /// Subscribes upstream, and waits until the server knows of it.
    void subscribe(const std::string& one_time_topic) {
        ASSERT_EQ(channel.subscribe(requester, one_time_topic), Error::NoError);
        EXPECT_EQ(server.receive().str(), frames_of({"\x01" + one_time_topic}).str());
    }

    /// The end markers that have come so far, by one-time topic.
    std::map<std::string, std::shared_ptr<ServerMessages::RecoveryComplete>> markers() const {
        std::map<std::string, std::shared_ptr<ServerMessages::RecoveryComplete>> found;
        for (const auto& message : reports.messages()) {
            auto marker = std::dynamic_pointer_cast<ServerMessages::RecoveryComplete>(message);
            if (marker) found[marker->m_topic] = marker;
        }
        return found;
    }

    ToolkitMessageDeque take_all() {
        ToolkitMessageDeque all;
        ToolkitMessageDeque batch;
        channel.swap(batch);
        for (auto& message : batch) all.push_back(std::move(message));
        return all;
    }

    static zmq::multipart_t frames_of(const std::vector<std::string>& texts) {
        return testing::frames_of(texts);
    }

    TestServer server{zmq::socket_type::xpub};
    Reports reports;
    ComponentFactories factories = ComponentFactories::create();
    RecoveryChannel channel{reports.message_callback(), reports.state_callback(), 1, factories};
    ZmqComponent::RequestSocket requester = factories.socket_factory->create(ZMQ_DEALER);
};

TEST_F(RecoveryChannelTest, CountsRecoveriesApartAndQueuesEachUpdateBeforeItsMarker) {
    subscribe(recovery_a);
    subscribe(recovery_b);
    subscribe(recovery_c);
    const std::string body = record_body();
    server.send(feedsim::recovery_update(recovery_a, "5|X|US|A|", body));
    server.send(feedsim::recovery_update(recovery_b, "5|X|US|B|", body));
    // A body in no known encoding is counted and queued all the same, without a record.
    server.send(feedsim::recovery_update(recovery_a, "5|X|US|A|", "\x02garbage"));
    server.send(feedsim::recovery_complete(recovery_a, 2));
    server.send(feedsim::recovery_complete(recovery_c, 0));
    server.send(feedsim::recovery_update(recovery_b, "5|X|US|B|", body));
    server.send(feedsim::recovery_complete(recovery_b, 3));

    ASSERT_TRUE(support::eventually([&] { return markers().size() == 3; }));
    const auto found = markers();
    EXPECT_EQ(found.at(recovery_a)->m_actual_message_count, 2U);
    EXPECT_EQ(found.at(recovery_a)->m_expected_message_count, 2U);
    EXPECT_EQ(found.at(recovery_b)->m_actual_message_count, 2U);
    EXPECT_EQ(found.at(recovery_b)->m_expected_message_count, 3U);
    EXPECT_EQ(found.at(recovery_c)->m_actual_message_count, 0U);

    // Each update was queued before the marker that follows it was handed on.
    const ToolkitMessageDeque updates = take_all();
    ASSERT_EQ(updates.size(), 4U);
    const std::vector<std::string> topics = {"5|X|US|A|", "5|X|US|B|", "5|X|US|A|", "5|X|US|B|"};
    for (std::size_t i = 0; i < updates.size(); ++i) {
        EXPECT_EQ(updates[i]->topic, topics[i]);
        EXPECT_EQ(updates[i]->server_time_ns, 0);
        EXPECT_EQ(updates[i]->receive_time_ns, 0);
        EXPECT_EQ(updates[i]->data == nullptr, i == 2);
    }

    // A marker completes its own count only: a recovery under the same topic starts afresh.
    server.send(feedsim::recovery_update(recovery_a, "5|X|US|A|", body));
    server.send(feedsim::recovery_complete(recovery_a, 1));
    ASSERT_TRUE(support::eventually([&] { return reports.messages().size() == 4; }));
    const auto again =
        std::dynamic_pointer_cast<ServerMessages::RecoveryComplete>(reports.messages().back());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->m_actual_message_count, 1U);

    ASSERT_EQ(channel.unsubscribe(requester, recovery_a, -1), Error::NoError);
    EXPECT_EQ(server.receive().str(), frames_of({std::string(1, '\0') + recovery_a}).str());
}

TEST_F(RecoveryChannelTest, DropsFrameSetsThatHoldNoUpdateAndDeliversTheNextOne) {
    support::LogCapture log(brio::DEB_TRACE);
    subscribe(recovery_a);
    subscribe(recovery_b);
    const std::string update = feedsim::header(feedsim::RecoveryType::recovery_update);
    const std::string marker = feedsim::header(feedsim::RecoveryType::recovery_complete);
    const std::vector<feedsim::Frames> bad = {
        {recovery_a + "|5|X|US|A|"},
        {recovery_a + "|5|X|US|A|", update},
        {recovery_a + "|5|X|US|A|", "", record_body()},
        {recovery_a, update, record_body()},
        {recovery_a + "|5|X|US|A|", feedsim::header(7), record_body()},
        {recovery_a, marker, std::string("\x01\x00", 2)},
        {recovery_a, marker},
    };
    for (const auto& frames : bad) server.send(frames);
    // Nor does a marker that the consumer fails to take keep the next frame set from it.
    reports.refuse_messages(1);
    server.send(feedsim::recovery_complete(recovery_b, 0));
    // Only the separator follows the one-time topic: an update without an instrument topic.
    server.send({recovery_a + "|", update.substr(0, 1), record_body()});
    // What follows the header and the count is ignored.
    server.send({recovery_a, marker + "surplus", feedsim::uint32_frame(1) + "surplus", "more"});

    ASSERT_TRUE(support::eventually([&] { return !reports.messages().empty(); }));
    ASSERT_EQ(reports.messages().size(), 1U);
    const auto done =
        std::dynamic_pointer_cast<ServerMessages::RecoveryComplete>(reports.messages().front());
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->m_actual_message_count, 1U);
    const ToolkitMessageDeque updates = take_all();
    ASSERT_EQ(updates.size(), 1U);
    EXPECT_EQ(updates.front()->topic, "");
    EXPECT_NE(updates.front()->data, nullptr);

    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR, "Received message with too few frames: "));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR, "Received message with bad metadata"));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR,
                             "contained subscribed topic with too few characters: expected at "
                             "least 36, actual: 36"));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_DEBUG, "Bad message from server: "));
}

TEST_F(RecoveryChannelTest, AnswersRequestsItCannotCarryOutWithTheReason) {
    struct Case {
        ComponentRequest request;
        std::vector<std::string> arguments;
        Error expected;
    };
    const std::vector<Case> cases = {
        {ComponentRequest::CONNECT, {}, {errc::bad_argument, "Wrong number of args to 0: 1"}},
        {ComponentRequest::SUBSCRIBE, {}, {errc::bad_argument, "Wrong number of args to 2: 1"}},
        {ComponentRequest::UNSUBSCRIBE, {}, {errc::bad_argument, "Wrong number of args to 3: 1"}},
        {ComponentRequest::SEND_ENCRYPTED,
         {"a", "b", "c"},
         {errc::bad_component_message, "Unknown command: 4"}},
        {ComponentRequest::SET_PENDING_SNAPSHOTS,
         {recovery_a, "T|", "1"},
         {errc::bad_component_message, "Unknown command: 6"}},
        {ComponentRequest::UNSET_PENDING_SNAPSHOTS,
         {recovery_a},
         {errc::bad_component_message, "Unknown command: 7"}},
        {ComponentRequest::CONNECT, {"nowhere"}, {errc::transport, "Can not connect to nowhere"}},
        {ComponentRequest::DISCONNECT,
         {"tcp://127.0.0.1:1"},
         {errc::transport, "Can not disconnect to tcp://127.0.0.1:1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(issue(channel, requester, c.request, c.arguments), c.expected)
            << c.expected.description();
    }
    EXPECT_EQ(reports.states(), std::vector{true});
}

TEST_F(RecoveryChannelTest, ConnectsToTheAddressBeforeAZeroByteAndReportsADisconnection) {
    TestServer other(zmq::socket_type::xpub);
    ASSERT_EQ(issue(channel, requester, ComponentRequest::CONNECT,
                    {other.address + std::string(1, '\0') + "tcp://ignored:1", "id"}),
              Error::NoError);
    ASSERT_TRUE(support::eventually([&] { return reports.states().size() == 2; }));
    EXPECT_TRUE(reports.states()[1]);

    ASSERT_EQ(channel.disconnect(requester, other.address), Error::NoError);
    const std::vector<bool> states = reports.states();
    ASSERT_GE(states.size(), 3U);
    EXPECT_FALSE(states[2]);
}

TEST(RecoveryChannel, CanBeDestroyedWhileUpdatesArriveAndLeavesItsQueueReadable) {
    TestServer server(zmq::socket_type::xpub);
    Reports reports;
    auto factories = ComponentFactories::create();
    auto channel = std::make_shared<RecoveryChannel>(reports.message_callback(),
                                                     reports.state_callback(), 1, factories);
    ASSERT_EQ(channel->start(), Error::NoError);
    auto requester = factories.socket_factory->create(ZMQ_DEALER);
    ASSERT_EQ(channel->connect(requester, server.address, Uuid{}), Error::NoError);
    ASSERT_EQ(channel->subscribe(requester, recovery_a), Error::NoError);
    ASSERT_TRUE(server.receive().size() == 1);

    std::atomic<bool> sending = true;
    std::thread sender([&] {
        const std::string body = record_body();
        while (sending) {
            server.send(feedsim::recovery_update(recovery_a, "5|X|US|A|", body));
            server.send(feedsim::recovery_complete(recovery_a, 1));
        }
    });
    EXPECT_TRUE(support::eventually([&] { return reports.messages().size() >= 100; }));
    // What was sent is still arriving when the channel goes. The sender stops first: libzmq 4.3.4
    // aborts a process whose socket is part way through writing a message when its peer leaves.
    sending = false;
    sender.join();
    // The host may still hold the queue when the consumer lets go of the channel.
    std::shared_ptr<IDataQueue> queue = channel;
    channel->stop();
    channel.reset();
    reports.close();
    ToolkitMessageDeque batch;
    queue->swap(batch);
    EXPECT_FALSE(batch.empty());
    queue.reset();
    EXPECT_EQ(reports.late_calls(), 0);
}

}  // namespace
}  // namespace Corvane::Ravimore
