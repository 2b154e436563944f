/*
 * Checks over inproc sockets which callbacks a poll runs, how long it waits and what ends the
 * wait. The fixture hands out PULL sockets that already have a message and wraps sockets in
 * entries whose callback notes a name. A test gives such entries to `set`, runs `poll`, and
 * compares the returned count and the noted names with what was queued. Polls without entries test
 * the timeout and the wake alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kpo/zmqpoll.h"
#include "kpo/zmqsocket.h"

namespace kpo {
namespace {

using namespace std::chrono_literals;

/// A socket of a kind that the poll cannot watch; nothing else can make one.
class ForeignSocket final : public ISocket {
public:
    void setsockopt(int, const void*, std::size_t) override {}
    void getsockopt(int, void*, std::size_t*) override {}
    using ISocket::send;
    bool send(zmq::message_t&, int) override { return false; }
    std::size_t send(const void*, std::size_t, int) override { return 0; }
    bool recv(zmq::multipart_t&, int) override { return false; }
    bool recv(zmq::message_t&, int) override { return false; }
    std::size_t recv(void*, std::size_t, int) override { return 0; }
    void close() override {}
    void bind(const std::string&) override {}
    void unbind(const std::string&) override {}
    void connect(const std::string&) override {}
    void disconnect(const std::string&) override {}
    bool connected() const override { return true; }
};

class PollTest : public ::testing::Test {
protected:
    /// A bound PULL socket with a message waiting, under the given address.
    std::shared_ptr<ISocket> readable_socket(const std::string& address) {
        auto pull = sockets.create(ZMQ_PULL);
        pull->bind(address);
        auto push = sockets.create(ZMQ_PUSH);
        push->connect(address);
        push->send("x", 1, 0);
        senders.push_back(push);
        return pull;
    }

    // The callback captures the fixture, so a poll holding the entry must go before the fixture
    // does, as the polls local to the tests do.
    PollEntry recording_entry(std::shared_ptr<ISocket> socket, const std::string& name) {
        return {std::move(socket),
                [this, name](const std::shared_ptr<ISocket>&) { called.push_back(name); }};
    }

    ZmqSocketAdapterFactory sockets;
    ZmqPollFactory polls;
    // Keeps the PUSH ends open while a test polls. Declared after the factory, they are released
    // before it.
    std::vector<std::shared_ptr<ISocket>> senders;
    std::vector<std::string> called;
};

TEST_F(PollTest, CallsTheReadableSocketsInEntryOrder) {
    auto poll = polls.create();
    auto quiet = sockets.create(ZMQ_PULL);
    // "b" stands before "a", so the expected order can come only from the entries and not from
    // sorting by name.
    ASSERT_TRUE(poll->set({recording_entry(readable_socket("inproc://b"), "b"),
                           recording_entry(quiet, "quiet"),
                           recording_entry(readable_socket("inproc://a"), "a")}));

    EXPECT_EQ(poll->poll(1000), 2);
    EXPECT_EQ(called, (std::vector<std::string>{"b", "a"}));
}

TEST_F(PollTest, WithoutEntriesItWaitsTheWholeTimeout) {
    auto poll = polls.create();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(poll->poll(50), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 50ms);
}

TEST_F(PollTest, AWakeFromAnotherThreadEndsAWaitWithoutLimit) {
    auto poll = polls.create();
    // The test passes whichever thread comes first, because a wake sent before the wait begins
    // ends that wait too.
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        poll->wake();
    });
    EXPECT_EQ(poll->poll(-1), 0);
    waker.join();

    // A wake that comes first ends the next wait, once.
    poll->wake();
    poll->wake();
    EXPECT_EQ(poll->poll(-1), 0);
    EXPECT_EQ(poll->poll(0), 0);
}

TEST_F(PollTest, StopsAtASocketOfAnotherKindButPollsThoseBeforeIt) {
    auto poll = polls.create();
    // The last socket is readable as well, so the count of 1 below shows that the entries after
    // the foreign one are left out too.
    EXPECT_FALSE(poll->set({recording_entry(readable_socket("inproc://first"), "first"),
                            recording_entry(std::make_shared<ForeignSocket>(), "foreign"),
                            recording_entry(readable_socket("inproc://last"), "last")}));

    EXPECT_EQ(poll->poll(1000), 1);
    EXPECT_EQ(called, (std::vector<std::string>{"first"}));
}

}  // namespace
}  // namespace kpo
