#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broadcast_fixtures.h"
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

inline const std::string live_topic = "5|X|US|ABC|";

/// A consumer next to a feed of its own, in a working folder of its own. It records every event
/// that reaches the stored handler, and reads its records from the data queues itself.
class SessionFixture : public ::testing::Test, public EventRecorder {
protected:
    SessionFixture() {
        use_feed_dictionary();
        consumer->impl().remove_collector();
        record_events_of(*consumer);
    }

    ConnectionInfo& session() { return consumer->impl().connection_info(); }

    Error authenticate(bool force_input = false, bool async = false) {
        return consumer->authenticate(feed.address(), account.user, account.serial, account.key_id,
                                      account.key, account.counter, folder.path().string(),
                                      force_input, async);
    }

    /// Authenticated, connected and logged in, each synchronously.
    void open_session(bool request_files = false) {
        ASSERT_EQ(authenticate(true), Error::NoError);
        ASSERT_EQ(consumer->connect(false), Error::NoError);
        ASSERT_EQ(consumer->log_in(request_files, false), Error::NoError);
    }

    /// Publishes updates of the topic until one of them reaches a worker's data queue.
    [[nodiscard]] bool delivers(const std::string& topic) {
        std::vector<SourcedDataQueue> queues = consumer->impl().get_data_queues();
        std::int64_t sequence = 0;
        return support::eventually([&] {
            feed.publish(topic, {{feedsim::field::sequence, ++sequence}});
            bool delivered = false;
            for (auto& queue : queues) {
                ToolkitMessageDeque batch;
                queue.swap(batch);
                for (const auto& message : batch) delivered = delivered || message->topic == topic;
            }
            return delivered;
        });
    }

    /// Whether any session of the feed has subscribed to the topic.
    bool feed_streams(const std::string& topic) const {
        for (const auto& subscription : feed.subscriptions()) {
            if (subscription.topic == topic) return true;
        }
        return false;
    }

    feedsim::Feed feed;
    support::WorkingFolder folder;
    support::ScopedVariable trust{"SSL_CERT_FILE", feed.certificate_file().string()};
    feedsim::Account account = feed.add_account("alice");
    support::LogCapture log{brio::DEB_NONE};

    // Last, so that its threads end before anything that they call.
    std::unique_ptr<QVConsumer> consumer = std::make_unique<QVConsumer>(1, 0);
};

}  // namespace Corvane::Ravimore::testing
