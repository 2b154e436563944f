#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broadcast_fixtures.h"
#include "channels/worker.h"

namespace Corvane::Ravimore::testing {

inline constexpr const char* feed_address = "inproc://worker-test-feed";
inline constexpr std::int64_t receive_time = 123'456'789;
inline const std::string probe_topic = "0|PROBE|XX|P|";

/// A worker fed by a publisher of the test's own, in the subscribers' place.
class WorkerFixture : public ::testing::Test, protected ComponentEnvironment {
protected:
    void SetUp() override {
        feed = factories.socket_factory->create(ZMQ_PUB);
        feed->bind(feed_address);
        worker = make_worker(0);
        ASSERT_FALSE(worker->start().failed());
        expect_ok(worker->connect(requests, feed_address, Uuid{}));
        ASSERT_TRUE(wait_until_connected(*worker, 0));
    }

    std::shared_ptr<Worker> make_worker(std::int32_t id) {
        return std::make_shared<Worker>(reports.message_callback(), reports.completion_callback(),
                                        id, 0, factories, latency);
    }

    /// As a subscriber sends it: [index][the broadcast frames][receive time].
    void send(const feedsim::Frames& frames, std::uint64_t index = 0) {
        zmq::multipart_t message = to_multipart(frames);
        message.pushtyp(index);
        message.addtyp(receive_time);
        ASSERT_TRUE(kpo::send_frames(*feed, message, 0));
    }

    /// A subscription takes a moment to reach the publisher, so probes go out until one arrives.
    [[nodiscard]] bool wait_until_connected(Worker& target, std::uint64_t index) {
        Delivered delivered(target);
        return support::eventually([&] {
            send(feedsim::live_update(probe_topic, body_with_sequence(0)), index);
            return delivered.take() > 0;
        });
    }

    /// Sends a live update of the probe topic after `frames`, and returns what came before it.
    ToolkitMessageDeque deliver(const std::vector<feedsim::Frames>& frame_sets) {
        for (const auto& frames : frame_sets) send(frames);
        const std::int64_t marker = --m_last_marker;
        send(feedsim::live_update(probe_topic, body_with_sequence(marker)));
        Delivered delivered(*worker);
        EXPECT_TRUE(support::eventually([&] {
            delivered.take();
            const auto& messages = delivered.messages();
            return !messages.empty() &&
                   int64_field(*messages.back(), feedsim::field::sequence) == marker;
        }));
        // Probes sent while the subscription was on its way may still trail in.
        auto messages = std::move(delivered.messages());
        std::erase_if(messages, [](const auto& message) { return message->topic == probe_topic; });
        return messages;
    }

    Reports reports;
    std::shared_ptr<kpo::ISocket> feed;
    std::shared_ptr<Worker> worker;

private:
    std::int64_t m_last_marker = 0;
};

}  // namespace Corvane::Ravimore::testing
