/*
 * Runs an RT_Consumer against a test server in the same process and follows requests, updates,
 * service changes and disconnects through to the callbacks. Nothing reaches a callback unless the
 * test's thread dispatches, so the helpers send a message and then dispatch until an expected
 * effect shows. The callbacks copy what they see into the fixture, where the tests examine it. A
 * request is known by its index and a stream at the server by its tag; much of the code checks how
 * the two are bound, shared and parted. The fixture's tests run once with the record cache and
 * once without.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brio_rt_consumer.h"
#include "rt_test_server.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using namespace brio;
using rt_test::make_control;
using rt_test::make_message;
using rt_test::TestServer;

constexpr std::uint16_t price_fid = 4;

/// What one request callback saw.
struct Seen {
    std::uint32_t index;
    std::int32_t tag;
    std::uint8_t flags;
    std::string key;
    std::string stale_reason;
    // Empty when the handle has no record or the record lacks the price field, which is different
    // from an empty price.
    std::optional<std::string> record_price;  ///< From the record, when the handle shows one.
    std::optional<std::string> record_status;
};

// The parameter turns the record cache on or off. SetUp() leaves a consumer that is logged in,
// with services A and B connected and no request waiting unread at the server.
// CallbacksMayCancelDisconnectOrDestroy calls it again for a new consumer.
class RtConsumer : public ::testing::TestWithParam<bool> {
public:
    using Action = void (*)(RtConsumer& test, std::uint32_t index, RT_Message& message);

    void SetUp() override {
        consumer = RT_Consumer::create(record_cache());
        ASSERT_TRUE(consumer);
        // Set before connecting so that no control message can arrive without a callback.
        consumer->set_control_callback(on_control, this);
        ASSERT_EQ(consumer->connect(server.port()), 0);
        ASSERT_EQ(consumer->login("", "user", "secret"), 0);
        const auto login = server.next_request();
        ASSERT_TRUE(login);
        EXPECT_EQ(login->type, RT_LOGIN);
        EXPECT_EQ(login->attributes, "secret");
        // Logging in does not make the consumer connected; this message does, and it also names
        // the services that can take requests.
        control(make_control("CONNECTED", {"A", "B"}));
        ASSERT_TRUE(consumer->connected());
    }

    bool record_cache() const { return GetParam(); }

    /// Sends a control message and dispatches until its callback has run.
    void control(std::unique_ptr<RT_Message> message) {
        // Counted before sending. The callbacks run inside pump(), so the increase can come from
        // nothing earlier.
        const std::size_t before = controls.size();
        server.send(*message);
        ASSERT_TRUE(pump([&] { return controls.size() > before; }));
    }

    template <typename Condition>
    bool pump(Condition condition) {
        return support::eventually([&] {
            // Dispatches at least once, and stops after the dispatch that met the condition, so
            // last_result belongs to that one. The reference itself is passed because dispatch()
            // can clear it when a callback asked for destruction.
            last_result = RT_Consumer::dispatch(consumer);
            return condition();
        });
    }

    /// Sends a message and dispatches until `count` more callbacks have run.
    void deliver(std::unique_ptr<RT_Message> message, std::size_t count = 1) {
        const std::size_t before = seen.size();
        server.send(*message);
        ASSERT_TRUE(pump([&] { return seen.size() >= before + count; }));
    }

    /// Adds a request and returns its index; its stream's tag is in `tags`.
    std::uint32_t request(std::string_view key, std::string_view service = "A") {
        // The fixture goes along as the closure, through which on_message() finds its way back.
        std::uint32_t index = 0;
        EXPECT_EQ(consumer->request({service, key, false, on_message, this}, index), 0);
        return index;
    }

    /// The request that the server receives next.
    RT_Request received() {
        auto request = server.next_request();
        EXPECT_TRUE(request);
        // When nothing came, a default request keeps the test running with the failure recorded,
        // where reading the empty optional would be undefined.
        return request.value_or(RT_Request{});
    }

    /// A request whose stream the server has opened with a complete image.
    std::uint32_t open_stream(std::string_view key, std::string price = "100") {
        // Takes the request off the server's queue as well, so the next received() gives what the
        // test causes afterwards. The image adds one entry to `seen`.
        const std::uint32_t index = request(key);
        const RT_Request sent = received();
        EXPECT_EQ(sent.key, key);
        deliver(make_message(sent.tag, RT_FLAG_CMP, key, {{price_fid, std::move(price)}}));
        EXPECT_EQ(consumer->tag_state(sent.tag), RT_TAG_OPEN);
        return index;
    }

    static void on_message(std::uint32_t index, RT_Message& message, RT_RecordHandle& handle,
                           void* closure) {
        auto& test = *static_cast<RtConsumer*>(closure);
        // Everything is copied into strings, because the tests look at it after the callback has
        // returned.
        Seen seen{index,
                  message.tag,
                  message.flags,
                  std::string(message.key()),
                  message.body->stale_reason,
                  std::nullopt,
                  std::nullopt};
        // There is no record when the cache is off, nor for a final message. A negative position
        // means that the record has no such field.
        if (const RT_FidRecord* record = handle.record()) {
            const std::int32_t at = record->schema().position(price_fid);
            if (at >= 0) seen.record_price = std::string(record->value(at));
            if (record->status_text()) seen.record_status = *record->status_text();
        }
        // Recorded before the action runs, since the action may disconnect or destroy the
        // consumer, and pump() waits for this entry. Neither message nor record is touched by this
        // function after the action.
        test.seen.push_back(seen);
        if (test.action) test.action(test, index, message);
    }

    static void on_control(std::uint8_t connected, RT_Message& message, void* closure) {
        auto& test = *static_cast<RtConsumer*>(closure);
        test.controls.emplace_back(std::string(message.key()), connected);
        if (test.control_action) test.control_action(test);
    }

    // Declared before the consumer and so destroyed after it: the server is still there while the
    // consumer goes away.
    TestServer server;
    RT_ConsumerRef consumer;
    std::vector<Seen> seen;
    std::vector<std::pair<std::string, std::uint8_t>> controls;
    // A plain function pointer, so the actions capture nothing and are given the fixture instead.
    // Null means that the callback just records.
    Action action = nullptr;
    void (*control_action)(RtConsumer& test) = nullptr;
    std::int32_t last_result = 0;
};

INSTANTIATE_TEST_SUITE_P(RecordCache, RtConsumer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST_P(RtConsumer, ARequestGetsItsImageAndUpdates) {
    const std::uint32_t index = request("IBM");
    const RT_Request sent = received();
    EXPECT_EQ(sent.type, RT_REQUEST);
    EXPECT_EQ(sent.service, "A");

    // Without the CMP flag the image is not complete. The callback still sees it, but the stream
    // stays in the requested state until the flag comes.
    deliver(make_message(sent.tag, 0, "IBM", {{price_fid, "99"}}));
    EXPECT_EQ(consumer->tag_state(sent.tag), RT_TAG_REQUESTED) << "a partial image";
    deliver(make_message(sent.tag, RT_FLAG_CMP, "IBM", {{price_fid, "100"}, {22, "x"}}));
    EXPECT_EQ(consumer->tag_state(sent.tag), RT_TAG_OPEN);
    deliver(make_message(sent.tag, 0, "", {{price_fid, "101"}}));

    ASSERT_EQ(seen.size(), 3u);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.index, index);
        // The server's tag is replaced by the request's index before the callback runs, so shared
        // streams look separate to their requests.
        EXPECT_EQ(s.tag, static_cast<std::int32_t>(index)) << "callbacks see the request index";
    }
    EXPECT_EQ(seen[2].key, "IBM") << "an update without a key takes the stream's";
    if (record_cache()) {
        EXPECT_EQ(seen[1].record_price, "100");
        EXPECT_EQ(seen[2].record_price, "101");
    } else {
        EXPECT_FALSE(seen[2].record_price);
    }
    EXPECT_EQ(last_result, 0);
    EXPECT_EQ(consumer->messages_dispatched(), 4u) << "CONNECTED and the three of the stream";
}

TEST_P(RtConsumer, DuplicateRequestsMergeIntoOneStream) {
    const std::uint32_t first = open_stream("IBM");
    const std::int32_t stream = consumer->tag_of(first);
    const std::uint32_t second = request("IBM");
    const RT_Request duplicate = received();
    // The second request first has a tag of its own. When its complete image shows the same key,
    // the request is moved to the existing stream and the duplicate is cancelled at the server.
    deliver(make_message(duplicate.tag, RT_FLAG_CMP, "IBM", {{price_fid, "100"}}));
    EXPECT_EQ(consumer->tag_of(second), stream);
    const RT_Request cancel = received();
    EXPECT_EQ(cancel.type, RT_CANCEL);
    EXPECT_EQ(cancel.tag, duplicate.tag);

    seen.clear();
    // One message from the server, two callbacks: the stream calls each request that is bound to
    // it.
    deliver(make_message(stream, 0, "IBM", {{price_fid, "102"}}), 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].index, second) << "the later-bound request is called first";
    EXPECT_EQ(seen[1].index, first);

    // The server's final message for the cancelled duplicate frees its tag for the next request.
    server.send(*make_message(duplicate.tag, RT_FLAG_FIN, "IBM"));
    ASSERT_TRUE(pump([&] { return consumer->tag_state(duplicate.tag) == RT_TAG_FREE; }));
    // The freed tag is used again before a new one is made. Had it been given out before the
    // server's final message, late messages of the old stream would reach the new one.
    request("MSFT");
    EXPECT_EQ(received().tag, duplicate.tag);
}

TEST_P(RtConsumer, ACancelCompletesWithTheServersFinalMessage) {
    const std::uint32_t index = open_stream("IBM");
    const std::int32_t tag = consumer->tag_of(index);
    ASSERT_EQ(consumer->cancel(index), 0);
    // The tag stays taken until the server confirms, and a second cancel in that time is refused.
    EXPECT_EQ(consumer->tag_state(tag), RT_TAG_CANCELLING);
    EXPECT_EQ(consumer->cancel(index), RT_E_NOT_ALLOWED);
    const RT_Request cancel = received();
    EXPECT_EQ(cancel.type, RT_CANCEL);
    EXPECT_EQ(cancel.tag, tag);

    seen.clear();
    // An update that was already on its way when the cancel went out. It must be dropped without a
    // callback.
    server.send(*make_message(tag, 0, "IBM", {{price_fid, "1"}}));
    server.send(*make_message(tag, RT_FLAG_FIN, "IBM"));
    ASSERT_TRUE(pump([&] { return consumer->tag_state(tag) == RT_TAG_FREE; }));
    EXPECT_TRUE(seen.empty()) << "a cancelled request hears nothing more";
}

TEST_P(RtConsumer, AServiceThatGoesAwayAndComesBackIsRequestedAgain) {
    const std::uint32_t index = open_stream("IBM");
    const std::int32_t tag = consumer->tag_of(index);

    // Service B has no requests here, so losing it must leave the stream on A alone.
    control(make_control("SERVICE_DISABLE", {"B"}));
    EXPECT_FALSE(consumer->connected_services().contains("B"));

    seen.clear();
    // Waits for the stream's callback rather than the control callback, as the stream is what this
    // part is about.
    server.send(*make_control("SERVICE_DISCONNECT", {"A"}));
    ASSERT_TRUE(pump([&] { return !seen.empty(); }));
    EXPECT_EQ(consumer->tag_state(tag), RT_TAG_RECOVERING);
    EXPECT_EQ(seen[0].key, "IBM");
    // With a cache the news comes as a status on the record, which keeps its last price. Without
    // one the message itself is flagged stale and carries the reason.
    if (record_cache()) {
        EXPECT_EQ(seen[0].record_status, "Server Closed Connection");
        EXPECT_EQ(seen[0].record_price, "100") << "the record keeps its last image";
    } else {
        EXPECT_TRUE(seen[0].flags & RT_FLAG_STL);
        EXPECT_EQ(seen[0].stale_reason, "Service Closed Connection");
    }

    support::LogCapture log;
    control(make_control("SERVICE_ENABLE", {"A"}));
    const RT_Request again = received();
    // The stream is requested again under its old tag, so the request's index and binding stay as
    // they were. It counts as open again after a new complete image.
    EXPECT_EQ(again.tag, tag);
    EXPECT_EQ(again.key, "IBM");
    EXPECT_EQ(consumer->tag_state(tag), RT_TAG_REQUESTED);
    EXPECT_TRUE(log.contains("DEBUG: server reconnect: A, recovered: 1"));

    deliver(make_message(tag, RT_FLAG_CMP, "IBM", {{price_fid, "200"}}));
    EXPECT_EQ(consumer->tag_state(tag), RT_TAG_OPEN);
    if (record_cache()) {
        EXPECT_EQ(seen.back().record_price, "200");
    }
}

// A final message closes the stream; the request's own cancel then releases it.
TEST_P(RtConsumer, AStreamClosedByTheServerIsReleasedByItsCancel) {
    const std::uint32_t index = open_stream("IBM");
    const std::int32_t tag = consumer->tag_of(index);
    // Losing the service and getting it back puts the stream through a second request, so that the
    // refusal below meets a stream that was valid before.
    control(make_control("SERVICE_DISCONNECT", {"A"}));
    control(make_control("SERVICE_ENABLE", {"A"}));
    EXPECT_EQ(received().tag, tag);

    support::LogCapture log;
    auto refusal = make_message(tag, RT_FLAG_FIN | RT_FLAG_ERR, "IBM");
    refusal->err = 5;
    refusal->body->error_text = "not entitled";
    deliver(std::move(refusal));
    EXPECT_EQ(consumer->tag_state(tag), RT_TAG_CLOSED);
    EXPECT_TRUE(seen.back().flags & RT_FLAG_FIN);
    EXPECT_FALSE(seen.back().record_price) << "the handle shows the final message, not the record";
    // The warning depends on a record that was once valid, so it appears just with the cache on.
    EXPECT_EQ(log.contains(BRIO_LOG_WARN, "Closing stream for a once valid record: IBM"),
              record_cache());

    // The server has already ended this stream, so no confirmation is awaited: the tag goes from
    // closed to free at once.
    ASSERT_EQ(consumer->cancel(index), 0);
    EXPECT_EQ(consumer->tag_state(tag), RT_TAG_FREE);
    EXPECT_TRUE(server.quiet()) << "a closed stream needs no cancel at the server";
}

TEST_P(RtConsumer, AHeldRequestIsSentWhenItsServiceComes) {
    const std::uint32_t index = request("IBM", "C");
    // Service C was not among those connected in SetUp(), so the request is kept back and nothing
    // is sent.
    EXPECT_EQ(consumer->tag_state(consumer->tag_of(index)), RT_TAG_HELD);
    EXPECT_TRUE(server.quiet());
    support::LogCapture log;
    control(make_control("CONN", {"C"}));  // a prefix of a type names it
    EXPECT_EQ(received().key, "IBM");
    EXPECT_TRUE(log.contains("DEBUG: send held request S:C K: Req:REQ("));
    EXPECT_TRUE(log.contains(BRIO_LOG_INFO, "Service: C connected and ready"));
}

// A stream shared by three requests recovers as three streams; the two new ones copy its record.
TEST_P(RtConsumer, ARecoveringSharedStreamSplitsPerRequest) {
    const std::uint32_t first = open_stream("IBM");
    const std::int32_t stream = consumer->tag_of(first);
    // Each round adds one request that merges into the first stream, and the final message frees
    // the duplicate's tag. After two rounds three requests share `stream`.
    for (int i = 0; i < 2; ++i) {
        request("IBM");
        const RT_Request duplicate = received();
        deliver(make_message(duplicate.tag, RT_FLAG_CMP, "IBM", {{price_fid, "100"}}));
        EXPECT_EQ(received().type, RT_CANCEL);
        server.send(*make_message(duplicate.tag, RT_FLAG_FIN, "IBM"));
    }
    control(make_control("SERVICE_DISCONNECT", {"A"}));
    control(make_control("SERVICE_ENABLE", {"A"}));
    // A braced list is evaluated from left to right, so the tags stand in the order in which the
    // server received the requests. The oldest request is sent first under a new tag, and the
    // shared tag comes last.
    const std::int32_t tags[] = {received().tag, received().tag, received().tag};
    EXPECT_EQ(tags[0], consumer->tag_of(first));
    EXPECT_EQ(tags[2], stream) << "the last request keeps the stream";
    EXPECT_NE(tags[0], tags[1]);
    EXPECT_NE(tags[1], tags[2]);

    support::LogCapture log;
    // The server answers with another key than the one requested. The change is noticed by
    // comparing with the record that was copied from the shared stream, hence the warning with the
    // cache on alone.
    deliver(make_message(tags[0], RT_FLAG_CMP, "IBM.N", {{price_fid, "1"}}));
    EXPECT_EQ(log.contains(BRIO_LOG_WARN, "Key changed on re-request from IBM to IBM.N"),
              record_cache());
}

// A disconnect queues its DISCONNECTED message for the next dispatch, which delivers it to the
// streams though the consumer is closed; only after that does dispatch refuse the consumer.
TEST_P(RtConsumer, ADisconnectReachesEveryStreamOnce) {
    const std::uint32_t index = open_stream("IBM");
    const std::int32_t tag = consumer->tag_of(index);
    seen.clear();
    ASSERT_EQ(RT_Consumer::disconnect(consumer), 0);
    EXPECT_TRUE(server.wait_for_no_client());

    // This dispatch delivers the queued message and still reports the lost connection. The next
    // one finds nothing left to deliver and reports the shutdown, without calling the stream
    // again.
    EXPECT_EQ(RT_Consumer::dispatch(consumer), RT_E_NOT_CONNECTED);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(controls.back(), std::make_pair(std::string("DISCONNECTED"), std::uint8_t{0}));
    EXPECT_EQ(consumer->tag_state(tag), RT_TAG_RECOVERING);
    if (record_cache()) {
        EXPECT_EQ(seen[0].record_status, "Server Closed Connection");
    } else {
        EXPECT_EQ(seen[0].stale_reason, "Server Closed Connection");
    }
    EXPECT_EQ(RT_Consumer::dispatch(consumer), RT_E_SHUTDOWN);
    EXPECT_EQ(seen.size(), 1u);

    ASSERT_EQ(RT_Consumer::disconnect(consumer), 0);
    // The stream's tag and its request are gone after the second disconnect; before it they were
    // kept so that a new connection could ask for the stream again.
    EXPECT_EQ(consumer->tag_count(), 1u) << "a second disconnect leaves only the placeholders";
    EXPECT_EQ(consumer->request_count(), 1u);
}

// The server going away is a disconnection too; a new connection requests the streams again.
TEST_P(RtConsumer, AReconnectedConsumerRequestsItsStreamsAgain) {
    const std::uint32_t index = open_stream("IBM");
    const std::int32_t tag = consumer->tag_of(index);
    server.drop();
    // The dispatch that delivers the disconnection is the last one that pump() makes, so its
    // result can be checked next.
    ASSERT_TRUE(pump([&] { return consumer->tag_state(tag) == RT_TAG_RECOVERING; }));
    EXPECT_EQ(last_result, RT_E_NOT_CONNECTED);

    // One disconnect, not two: a second would drop the streams that the new connection is to
    // request. The dispatch delivers what the disconnect may have queued.
    RT_Consumer::disconnect(consumer);
    RT_Consumer::dispatch(consumer);
    ASSERT_EQ(consumer->connect(server.port()), 0);
    ASSERT_EQ(consumer->login("", "user", "secret"), 0);
    // The login is taken off the queue first. The stream follows after CONNECTED names its
    // service, under the same tag.
    EXPECT_EQ(received().type, RT_LOGIN);
    control(make_control("CONNECTED", {"A"}));
    const RT_Request again = received();
    EXPECT_EQ(again.tag, tag);
    EXPECT_EQ(again.key, "IBM");
}

TEST_P(RtConsumer, CallbacksMayCancelDisconnectOrDestroy) {
    struct Case {
        const char* name;
        Action action;
        std::int32_t result;
    };
    // The result is what the dispatch returns that ran the action: 0 if the consumer goes on,
    // RT_E_NOT_CONNECTED after a disconnect, RT_E_SHUTDOWN after destruction. A nested dispatch is
    // refused inside the callback and leaves the outer one unharmed.
    const Case cases[] = {
        {"cancel", [](RtConsumer& t, std::uint32_t i, RT_Message&) { t.consumer->cancel(i); }, 0},
        {"disconnect",
         [](RtConsumer& t, std::uint32_t, RT_Message&) { RT_Consumer::disconnect(t.consumer); },
         RT_E_NOT_CONNECTED},
        {"disconnect twice",
         [](RtConsumer& t, std::uint32_t, RT_Message&) {
             RT_Consumer::disconnect(t.consumer);
             RT_Consumer::disconnect(t.consumer);
         },
         RT_E_NOT_CONNECTED},
        {"destroy",
         [](RtConsumer& t, std::uint32_t, RT_Message&) {
             EXPECT_EQ(t.consumer->request_destruction(), 0);
         },
         RT_E_SHUTDOWN},
        {"dispatch",
         [](RtConsumer& t, std::uint32_t, RT_Message&) {
             EXPECT_EQ(RT_Consumer::dispatch(t.consumer), RT_E_NOT_ALLOWED);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first round uses the consumer that the framework's SetUp() made; later rounds find
        // none and build another.
        if (!consumer) {
            // Whatever the last consumer sent has been read once it has gone.
            ASSERT_TRUE(server.wait_for_no_client());
            // Cancels and other requests of the last consumer may still be queued, and SetUp()
            // would take one of them for the login.
            server.forget_requests();
            SetUp();
        }
        const std::uint32_t index = open_stream("IBM");
        const std::int32_t tag = consumer->tag_of(index);
        action = c.action;
        server.send(*make_message(tag, 0, "IBM", {{price_fid, "1"}}));
        // A second update behind the first, so that there is still something to handle after the
        // callback has cancelled, disconnected or destroyed.
        server.send(*make_message(tag, 0, "IBM", {{price_fid, "2"}}));
        const std::size_t before = seen.size();
        ASSERT_TRUE(pump([&] { return seen.size() > before; }));
        // Cleared before the cleanup below, whose dispatch calls the streams again and would
        // otherwise repeat the action.
        action = nullptr;
        EXPECT_EQ(last_result, c.result);
        if (c.result == RT_E_SHUTDOWN) {
            // The dispatch cleared the reference after the callback had asked for destruction, so
            // there is nothing to clean up in this case.
            EXPECT_FALSE(consumer);
            EXPECT_EQ(RT_Consumer::dispatch(consumer), RT_E_SHUTDOWN);
            continue;
        }
        // Lets the streams hear of the disconnect, drops them with the second call and then
        // releases the consumer. The empty reference makes the next round set up anew.
        RT_Consumer::disconnect(consumer);
        RT_Consumer::dispatch(consumer);
        RT_Consumer::disconnect(consumer);
        consumer.reset();
    }
}

TEST_P(RtConsumer, AnUnansweredTerminateShutsTheConsumerDown) {
    support::LogCapture log;
    auto terminate = make_control("TERMINATE");
    terminate->err = 7;
    terminate->flags = RT_FLAG_ERR;
    terminate->body->error_text = "maintenance";
    server.send(*terminate);
    // No control action is set, so the callback just records the message. Since it does not
    // disconnect, dispatch() does so itself and returns RT_E_SHUTDOWN.
    ASSERT_TRUE(pump([&] { return last_result == RT_E_SHUTDOWN; }));
    EXPECT_TRUE(log.contains(BRIO_LOG_ERROR, "TERMINATE reason: maintenance; err: 7"));
    EXPECT_TRUE(log.contains(BRIO_LOG_ERROR,
                             "Client didn't handle TERMINATE control message.  Disconnecting and "
                             "returning RT_E_SHUTDOWN from dispatch()"));
    EXPECT_TRUE(consumer) << "the consumer is closed, not destroyed";
}

TEST_P(RtConsumer, AnAnsweredTerminateReturnsNormally) {
    // Disconnecting inside the callback is the answer that dispatch() looks for. The consumer then
    // ends through the usual DISCONNECTED message and RT_E_NOT_CONNECTED.
    control_action = [](RtConsumer& t) {
        if (t.controls.back().first == "TERMINATE") RT_Consumer::disconnect(t.consumer);
    };
    support::LogCapture log;
    server.send(*make_control("TERMINATE"));
    ASSERT_TRUE(pump([&] { return controls.back().first == "DISCONNECTED"; }));
    EXPECT_EQ(last_result, RT_E_NOT_CONNECTED);
    EXPECT_FALSE(log.contains("Client didn't handle TERMINATE"));
}

TEST_P(RtConsumer, ControlTypesMatchByPrefix) {
    support::LogCapture log;
    // The received text must be a prefix of a known type, not the other way round: CONNECTEDX is
    // longer than CONNECTED and names nothing, while SERVICE_EN stands for SERVICE_ENABLE.
    control(make_control("CONNECTEDX", {"X"}));
    EXPECT_FALSE(consumer->connected_services().contains("X")) << "no type begins so";
    control(make_control("SERVICE_EN", {"Y"}));
    EXPECT_TRUE(consumer->connected_services().contains("Y"));

    // An empty text would be a prefix of any type, so it is dropped before matching. OTHER follows
    // it, and its callback shows that the empty one has been passed over.
    server.send(*make_control(""));
    control(make_control("OTHER"));
    // CONNECTED from SetUp(), then CONNECTEDX, SERVICE_EN and OTHER. An unknown type still reaches
    // the callback.
    EXPECT_EQ(controls.size(), 4u) << "a control message without a type is dropped";
    std::size_t assertions = 0;
    for (const auto& record : log.records())
        assertions += record.text.starts_with("Assertion Failed: ");
    EXPECT_EQ(assertions, 2u);
}

TEST_P(RtConsumer, MessagesForUnknownStreamsAreCancelledUnlessFinal) {
    support::LogCapture log;
    // Tag 99 is final, so there is nothing to cancel at the server and it is just logged. It is
    // sent first, so it has been handled by the time the log mentions 98.
    server.send(*make_message(99, RT_FLAG_FIN, "X"));
    server.send(*make_message(98, 0, "X"));
    ASSERT_TRUE(pump([&] { return log.contains("Sending a cancel for invalid tag: 98"); }));
    const RT_Request cancel = received();
    EXPECT_EQ(cancel.type, RT_CANCEL);
    EXPECT_EQ(cancel.tag, 98);
    EXPECT_TRUE(log.contains(BRIO_LOG_ERROR, "NOT_POSSIBLE, investigate bad tag ASAP M:  T:99"));
    // The cancel for 98 has been taken, so a quiet server means that none was sent for 99.
    EXPECT_TRUE(server.quiet());
}

TEST_P(RtConsumer, TheDispatchWindowDispatchesItsConsumer) {
    const std::uint32_t index = open_stream("IBM");
    server.send(*make_message(consumer->tag_of(index), 0, "IBM", {{price_fid, "7"}}));
    // The window refers to the caller's reference and does not hold one itself. The other window
    // has a null pointer, for which the procedure must return without dispatching.
    RT_DispatchWindow window{&consumer};
    RT_DispatchWindow empty{};
    const std::size_t before = seen.size();
    ASSERT_TRUE(support::eventually([&] {
        EXPECT_EQ(rt_disp_wnd_proc(&empty, RT_WM_DISPATCH, 0, 0), 0);
        EXPECT_EQ(rt_disp_wnd_proc(&window, RT_WM_DISPATCH + 1, 0, 0), 0);
        // Checked on each try, before the real dispatch, so that an update that has already
        // arrived would show up if either of the two calls above had dispatched it.
        EXPECT_EQ(seen.size(), before) << "only the dispatch message dispatches";
        rt_disp_wnd_proc(&window, RT_WM_DISPATCH, 0, 0);
        return seen.size() > before;
    }));
}

TEST(RtConsumerLife, DispatchRefusesAMissingOrClosedConsumer) {
    RT_ConsumerRef none;
    EXPECT_EQ(RT_Consumer::dispatch(none), RT_E_SHUTDOWN);
    EXPECT_EQ(RT_Consumer::disconnect(none), 0);
    RT_ConsumerRef consumer = RT_Consumer::create(true);
    EXPECT_EQ(RT_Consumer::dispatch(consumer), RT_E_SHUTDOWN) << "never opened";
    // Destruction can be requested from inside a callback, where the same call returns 0; here no
    // dispatch is running and it is refused.
    EXPECT_EQ(consumer->request_destruction(), RT_E_NOT_ALLOWED);
    EXPECT_EQ(consumer->login("", "u", "p"), RT_E_NOT_CONNECTED);
}

}  // namespace
