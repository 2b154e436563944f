#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broadcast_fixtures.h"
#include "channels/subscriptionregistry.h"
#include "core/event.h"
#include "delivery/dataqueue.h"
#include "engine/qvconsumer.h"
#include "engine/qvconsumerimpl.h"
#include "event_recorder.h"
#include "feedsim/feed.h"
#include "session/connectioninfo.h"
#include "support/environment.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace Corvane::Ravimore::testing {

/// A consumer with several workers next to a feed of its own, in a working folder of its own. It
/// records every event that reaches the stored handler, and reads its records from the workers'
/// data queues itself.
class ConsumerFixture : public ::testing::Test, public EventRecorder {
protected:
    static constexpr std::int32_t worker_count = 4;

    /// One record as the host read it.
    struct Received {
        std::string topic;
        std::int64_t sequence = -1;
    };

    ConsumerFixture() {
        use_feed_dictionary();
        consumer->impl().remove_collector();
        record_events_of(*consumer);
    }

    /// Authenticated, connected and, unless told otherwise, logged in, each synchronously.
    void open_session(bool log_in = true) {
        ASSERT_EQ(consumer->authenticate(feed.address(), account.user, account.serial,
                                         account.key_id, account.key, account.counter,
                                         folder.path().string(), true, false),
                  Error::NoError);
        ASSERT_EQ(consumer->connect(false), Error::NoError);
        if (log_in) {
            ASSERT_EQ(consumer->log_in(false, false), Error::NoError);
        }
    }

    /// The session's connection id, as the feed knows it.
    std::string connection_id() const {
        return consumer->impl().connection_info().get_connection_id().to_string();
    }

    /// Every record delivered so far, in the order of each worker's queue.
    const std::vector<Received>& records() {
        for (auto& queue : m_queues) {
            ToolkitMessageDeque batch;
            queue.swap(batch);
            for (const auto& message : batch) {
                Received received{message->topic};
                if (message->data) message->data->get(feedsim::field::sequence, received.sequence);
                m_records.push_back(std::move(received));
            }
        }
        return m_records;
    }

    /// The records of the topic delivered so far.
    std::vector<std::int64_t> sequences(const std::string& topic) {
        std::vector<std::int64_t> found;
        for (const Received& received : records()) {
            if (received.topic == topic) found.push_back(received.sequence);
        }
        return found;
    }

    /// Publishes updates of the topic until one of them reaches the host.
    [[nodiscard]] bool delivers(const std::string& topic) {
        // Any of them counts, whenever it lands: one look right after each publish would see only
        // those quicker than the look, and a loaded machine may have none for a long while.
        const std::int64_t first = m_sequence + 1;
        return support::eventually([&] {
            feed.publish(topic, {{feedsim::field::sequence, ++m_sequence}});
            return std::ranges::any_of(sequences(topic),
                                       [&](std::int64_t sequence) { return sequence >= first; });
        });
    }

    /// Whether the feed streams the topic to any session.
    bool feed_streams(const std::string& topic) const {
        for (const auto& subscription : feed.subscriptions()) {
            if (subscription.topic == topic) return true;
        }
        return false;
    }

    std::shared_ptr<Subscription> registered(const std::string& topic) {
        return consumer->impl().registry().find_by_topic(topic);
    }

    feedsim::Feed feed;
    support::WorkingFolder folder;
    support::ScopedVariable trust{"SSL_CERT_FILE", feed.certificate_file().string()};
    feedsim::Account account = feed.add_account("alice");
    support::LogCapture log{brio::DEB_TRACE};

private:
    std::vector<Received> m_records;
    /// Above every sequence that a test publishes itself.
    std::int64_t m_sequence = 1'000'000;

protected:
    // Last but one, so that its threads end before anything that they call.
    std::unique_ptr<QVConsumer> consumer = std::make_unique<QVConsumer>(worker_count, 0);

private:
    std::vector<SourcedDataQueue> m_queues = consumer->impl().get_data_queues();
};

}  // namespace Corvane::Ravimore::testing
