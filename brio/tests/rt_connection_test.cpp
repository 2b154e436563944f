/*
 * Tests the layer between the consumer and the server's socket, mostly against a TestServer in the
 * same process, along with the request printing and the node pool beneath it. Requests go out
 * through a ConsumerConnection in the order they were made, while arriving messages collect in a
 * queue that the consumer is woken for and empties with take_messages(). Input that cannot be
 * parsed ends the connection, which then queues a DISCONNECTED message of its own. A connection
 * has to be opened before it is started or posted to.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "brio_consumerconnection.h"
#include "brio_rt_pool.h"
#include "brio_rt_wire.h"
#include "rt_test_server.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using namespace brio;
using rt_test::make_message;
using rt_test::printed;
using rt_test::TestServer;

RT_Request make_request(std::int32_t type, std::int32_t tag, std::string key) {
    RT_Request request;
    request.type = type;
    request.tag = tag;
    request.service.push_back('S');  // assigning a literal trips a false warning of g++ 12 at -O3
    request.key = std::move(key);
    return request;
}

// Takes messages until `count` have come.
RT_MessageList take(ConsumerConnection& connection, std::size_t count) {
    // The same list is handed over on each try, so messages may come in several batches. It can
    // end up with more than `count`, or with fewer after a timeout, so callers check the size
    // themselves.
    RT_MessageList messages;
    EXPECT_TRUE(support::eventually([&] {
        connection.take_messages(messages);
        return messages.size() >= count;
    }));
    return messages;
}

TEST(RtConnection, WakesTheConsumerOncePerBatch) {
    ConsumerConnection connection;
    ASSERT_EQ(connection.open(), 0);
    int calls = 0;
    // The callback is a plain function pointer, so the lambda captures nothing and finds the
    // counter through its closure.
    connection.set_messages_available([](void* closure) { ++*static_cast<int*>(closure); }, &calls);

    // The connection is open but not started; post_one() queues straight into it. Just the first
    // post finds the queue empty and signals, so three messages make one wakeup and one call.
    for (int tag = 1; tag <= 3; ++tag) connection.post_one(make_message(tag, 0, "K"));
    const RT_Drained first = rt_drain(connection.consumer_wakeup());
    EXPECT_EQ(first.count, 1u);
    EXPECT_EQ(first.sum, 1u);
    EXPECT_EQ(calls, 1);

    RT_MessageList messages;
    // Emptying the queue ends the batch. The next post therefore signals again and brings the
    // calls from 1 to 2.
    connection.take_messages(messages);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]->tag, 1);
    EXPECT_EQ(messages[2]->tag, 3);

    connection.post_one(make_message(4, 0, "K"));
    EXPECT_EQ(rt_drain(connection.consumer_wakeup()).count, 1u);
    EXPECT_EQ(calls, 2);
}

TEST(RtConnection, DrainingAnEmptySocketIsQuiet) {
    ConsumerConnection connection;
    ASSERT_EQ(connection.open(), 0);
    support::LogCapture log;
    // Nothing was posted, so the drain must return at once with zeros and must not log the empty
    // socket as an error.
    const RT_Drained drained = rt_drain(connection.consumer_wakeup());
    EXPECT_EQ(drained.count, 0u);
    EXPECT_EQ(drained.sum, 0u);
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(connection.stop(false), 0) << "a connection that never started stops at once";
}

TEST(RtConnection, SendsRequestsInOrderAndDeliversMessages) {
    TestServer server;
    ConsumerConnection connection;
    ASSERT_EQ(connection.open(), 0);
    ASSERT_EQ(connection.start(server.port()), 0);

    connection.send_request(make_request(RT_REQUEST, 1, "IBM"));
    connection.send_request(make_request(RT_REQUEST_SNAPSHOT, 2, "MSFT"));
    connection.send_cancel(7);
    auto first = server.next_request();
    auto second = server.next_request();
    auto cancel = server.next_request();
    ASSERT_TRUE(first && second && cancel);
    EXPECT_EQ(printed(*first), "REQ(T:1 K:IBM S:S snap:0)");
    EXPECT_EQ(printed(*second), "REQ(T:2 K:MSFT S:S snap:1)");
    EXPECT_EQ(cancel->type, RT_CANCEL);
    EXPECT_EQ(cancel->tag, 7);
    // A cancel carries its type and tag and nothing else; the server has to know the stream by its
    // tag.
    EXPECT_TRUE(cancel->service.empty() && cancel->key.empty() && cancel->attributes.empty());

    server.send(*make_message(1, RT_FLAG_CMP, "IBM", {{4, "100"}, {22, "x"}}));
    server.send(*make_message(1, 0, "IBM", {{4, "101"}}));
    RT_MessageList messages = take(connection, 2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]->key(), "IBM");
    EXPECT_TRUE(messages[0]->has(RT_FLAG_CMP));
    // value() takes a position in the body, not a field number, so position(22) looks it up first.
    // The second message has a single field, which is at position 0.
    EXPECT_EQ(messages[0]->body->value(messages[0]->body->position(22)), "x");
    EXPECT_EQ(messages[1]->body->value(0), "101");

    EXPECT_EQ(connection.stop(false), 0);
    EXPECT_TRUE(server.wait_for_no_client());
}

std::string frame_of(const std::string& payload) {
    std::string frame;
    // The length is sent as four bytes, high byte first, and does not count itself: an 18-byte
    // payload starts with 00 00 00 12.
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>(length >> shift));
    frame.append(payload);
    return frame;
}

// A valid message payload: tag 1, err 0, flags 0, key "K", three empty texts, then the fields.
std::string message_payload(std::string_view fields) {
    // The size is given because the literal contains zero bytes. It adds up as 4 for the tag, 4
    // for err, 1 for flags, 2 + 1 for the key and 3 * 2 for the empty texts, which is 18. The
    // first byte of `fields` is the number of fields.
    std::string payload("\0\0\0\1\0\0\0\0\0\0\1K\0\0\0\0\0\0", 18);
    payload.append(fields);
    return payload;
}

TEST(RtConnection, ABadFrameClosesTheConnection) {
    struct Case {
        const char* name;
        std::string bytes;
        bool compress = true;
    };
    // Each case breaks one rule. The oversized length is 0x00200001, one more than 2 MiB. Ten
    // bytes of payload end inside the key's length. 0xFF announces 255 fields and none follow. The
    // value claims 5 bytes and has 2. A count of zero is followed by four bytes too many. The last
    // is a valid message that is sent without compression.
    const Case cases[] = {
        {"oversized", std::string("\0\x20\0\x01", 4)},
        {"empty", std::string("\0\0\0\0", 4)},
        {"truncated", frame_of(message_payload("").substr(0, 10))},
        {"too many fields", frame_of(message_payload(std::string("\xFF", 1)))},
        {"value past the end", frame_of(message_payload(std::string("\1\0\4\5ab", 6)))},
        {"trailing bytes", frame_of(message_payload(std::string("\0junk", 5)))},
        {"not compressed", frame_of(message_payload(std::string(1, '\0'))), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::LogCapture log;
        TestServer server;
        ConsumerConnection connection;
        ASSERT_EQ(connection.open(), 0);
        ASSERT_EQ(connection.start(server.port()), 0);
        // A good message first proves that the connection works, so what follows is due to the bad
        // bytes alone.
        server.send(*make_message(1, RT_FLAG_CMP, "GOOD"));
        ASSERT_EQ(take(connection, 1).size(), 1u);
        server.send_bytes(c.bytes, c.compress);

        RT_MessageList messages = take(connection, 1);
        // Exactly one message: nothing of the bad frame is delivered, just the notice that the
        // connection queues itself.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0]->key(), "DISCONNECTED");
        EXPECT_TRUE(messages[0]->has(RT_FLAG_FIN) && messages[0]->has(RT_FLAG_ERR));
        EXPECT_TRUE(server.wait_for_no_client());
        EXPECT_TRUE(log.contains(BRIO_LOG_ERROR, "RT: closing the server connection"));
        EXPECT_EQ(connection.stop(false), 0);
    }
}

TEST(RtConnection, DisconnectedMessagePrintsItsReason) {
    EXPECT_EQ(printed(*make_disconnected_message()),
              "  T:0 K:DISCONNECTED E:-63 Flags:ERR:FIN:AGB\n"
              "  error desc-> disconnect() called\n  NumFids = 0 Size = 46\n");
}

TEST(RtRequest, PrintsEachTypeAndNeverTheLoginSecret) {
    RT_Request request = make_request(RT_REQUEST, 3, "IBM");
    request.options = "o1";
    request.attributes = "a1";
    EXPECT_EQ(printed(request), "REQ(T:3 K:IBM S:S snap:0 o:o1 a:a1)");
    EXPECT_EQ(printed(make_request(RT_CANCEL, 3, "")), "CXL(3)");

    RT_Request login = make_request(RT_LOGIN, -1, "user");
    login.attributes = "s3cr3t-token";
    login.options = "opt";
    // The login text shows the size of the secret, 12 characters for "s3cr3t-token", in place of
    // its content. With no attributes, as in the logout below, nothing is printed between the
    // commas.
    EXPECT_EQ(printed(login), "LOGIN(S,user,AUTH:{OPAQUE sz=12},opt)");

    RT_Request logout = make_request(RT_LOGOUT, -1, "user");
    EXPECT_EQ(printed(logout), "LOGOUT(S,user,,)");
    EXPECT_EQ(printed(make_request(9, -1, "k")), "UNKNOWN(S,k,,)");
}

// The least that the tests need of a pool node: reset() to clear it for its next use and pool_next
// for the pool's link. The destructor counts, so the test can see when a node is freed.
struct CountedNode {
    static inline std::atomic<int> destroyed{0};
    ~CountedNode() { ++destroyed; }
    void reset() { value = 0; }
    int value = 0;
    CountedNode* pool_next = nullptr;
};

TEST(RtPool, ReusesNodesUntilClosedThenFreesThem) {
    RT_Pool<CountedNode> pool;
    CountedNode* node = pool.get();
    node->value = 5;
    pool.put(node);
    CountedNode* again = pool.get();
    EXPECT_TRUE(again == node);
    EXPECT_EQ(again->value, 0) << "a reused node is reset";
    pool.put(again);

    // The counter is static and shared by all nodes, so it is set to zero before the part that is
    // measured. The one idle node goes when the pool closes, which gives 1.
    CountedNode::destroyed = 0;
    pool.close();
    EXPECT_EQ(CountedNode::destroyed, 1);
    // put() takes ownership even on a closed pool. The node has nowhere to wait any more and is
    // deleted, which gives 2.
    pool.put(new CountedNode());
    EXPECT_EQ(CountedNode::destroyed, 2) << "a node given back after closing is freed at once";
}

}  // namespace
