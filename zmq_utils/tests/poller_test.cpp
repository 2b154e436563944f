/*
 * Drives a `Poller` through single cycles over inproc sockets and checks how much it reads, what a
 * handler's failure costs, and how sockets are registered, renamed, removed and closed. Messages
 * are queued before a cycle in most tests, so one call of `poll` has a known result: the number of
 * sockets served, not of messages read. One test runs the cycles on a second thread instead and
 * adds a socket from outside, with atomics carrying the state between the threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kpo/poller.h"
#include "kpo/zmqsocket.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace kpo {
namespace {

// Largest number of messages taken from one socket in a cycle; the counts in the first test depend
// on it.
constexpr std::uint64_t read_limit = 1000;

class PollerTest : public ::testing::Test {
protected:
    /// A DEALER bound at the address, with a connected peer that has sent it `count` messages.
    std::shared_ptr<ISocket> dealer_with_messages(const std::string& address, int count) {
        auto receiver = sockets.create(ZMQ_DEALER);
        receiver->bind(address);
        send_to(address, ZMQ_DEALER, count);
        return receiver;
    }

    // The texts are "0", "1" and so on, which lets a test check the order of arrival. For a REQ
    // sender `count` must not exceed 1, as REQ has to receive a reply before it sends again.
    void send_to(const std::string& address, int type, int count) {
        auto sender = sockets.create(type);
        sender->connect(address);
        for (int i = 0; i < count; ++i) {
            const std::string text = std::to_string(i);
            sender->send(text.data(), text.size(), 0);
        }
        senders.push_back(sender);
    }

    // The handler keeps a reference, so the counter must live until the last cycle that can call
    // it.
    MessageHandler counting(std::atomic<int>& count) {
        return [&count](zmq::multipart_t&) { ++count; };
    }

    ZmqSocketAdapterFactory sockets;
    // Has to be declared before `poller`, whose initializer uses it.
    ZmqPollFactory polls;
    Poller poller{polls, read_limit};
    std::vector<std::shared_ptr<ISocket>> senders;
};

TEST_F(PollerTest, ReadsAtMostTheLimitFromOneSocketInOneCycle) {
    std::atomic<int> busy = 0;
    std::atomic<int> other = 0;
    poller.add_socket("Busy", dealer_with_messages("inproc://busy", 1500), counting(busy));
    poller.add_socket("Other", dealer_with_messages("inproc://other", 1), counting(other));

    // The first cycle takes 1000 of the 1500 messages and still gets to the other socket. The
    // second takes the remaining 500, and only one socket is served.
    EXPECT_EQ(poller.poll(), 2);
    EXPECT_EQ(busy, 1000);
    EXPECT_EQ(other, 1);
    EXPECT_EQ(poller.poll(), 1);
    EXPECT_EQ(busy, 1500);
}

TEST_F(PollerTest, ReadsOneRequestPerCycleFromAReplySocket) {
    auto rep = sockets.create(ZMQ_REP);
    rep->bind("inproc://rep");
    // A REQ socket sends only one request at a time, so two of them queue two.
    send_to("inproc://rep", ZMQ_REQ, 1);
    send_to("inproc://rep", ZMQ_REQ, 1);
    std::atomic<int> requests = 0;
    // REP must answer a request before it can receive the next one. Since the handler answers at
    // once, the second request could be read in the same cycle, yet it is expected to wait for the
    // next.
    poller.add_socket("Rep", rep, [&](zmq::multipart_t&) {
        ++requests;
        rep->send("ok", 2, 0);
    });

    EXPECT_EQ(poller.poll(), 1);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(poller.poll(), 1);
    EXPECT_EQ(requests, 2);
}

TEST_F(PollerTest, AFailingHandlerLosesOnlyItsOwnMessage) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        // Part of the expected log line. It ends at the colon where the rest is the library's
        // error text, or where the thrown value is no exception object.
        const char* logged;
    };
    const Case cases[] = {
        {"ZeroMQ", [] { throw zmq::error_t(EFAULT); }, "Error in handler for ZeroMQ: "},
        {"Other", [] { throw std::runtime_error("dictionary unreadable"); },
         "Error in handler for Other: dictionary unreadable"},
        {"Unknown", [] { throw 42; }, "Error in handler for Unknown: "},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        support::LogCapture log;
        std::vector<std::string> handled;
        // Sockets from earlier rounds stay registered, and their handlers refer to locals that are
        // gone. They are not called again because each round empties its queue, which is also why
        // `poll` returns 1 every time.
        poller.add_socket(test.name, dealer_with_messages(std::string("inproc://") + test.name, 3),
                          [&](zmq::multipart_t& message) {
                              handled.push_back(message.popstr());
                              // Throws after noting the message and only for the first one, so "1"
                              // and "2" must still arrive in the same cycle.
                              if (handled.size() == 1) test.fail();
                          });
        EXPECT_EQ(poller.poll(), 1);
        EXPECT_EQ(handled, (std::vector<std::string>{"0", "1", "2"}));
        EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR, test.logged));
    }
}

TEST_F(PollerTest, KeepsOneNamePerSocketAndRemovesOnlyWhatItHas) {
    support::LogCapture log;
    auto first = sockets.create(ZMQ_DEALER);
    auto second = sockets.create(ZMQ_DEALER);
    std::atomic<int> count = 0;
    EXPECT_EQ(poller.socket_names(), "");

    poller.add_socket("Refused", first, nullptr);
    EXPECT_TRUE(
        log.contains(brio::BRIO_LOG_ERROR, "Cannot add socket to poller with null MessageHandler"));
    EXPECT_EQ(poller.socket_names(), "");

    poller.add_socket("A", first, counting(count));
    poller.add_socket("B", second, counting(count));
    const std::string names = poller.socket_names();
    // The order of the names is not part of the contract, so both are accepted.
    EXPECT_TRUE(names == "A, B" || names == "B, A") << names;

    // Adding a registered socket again replaces its name instead of making a second entry. The
    // search for a capital 'A' works because neither "Renamed" nor "B" contains one.
    poller.add_socket("Renamed", first, counting(count));
    EXPECT_NE(poller.socket_names().find("Renamed"), std::string::npos);
    EXPECT_EQ(poller.socket_names().find('A'), std::string::npos);

    EXPECT_FALSE(poller.remove_socket(sockets.create(ZMQ_DEALER)));
    EXPECT_TRUE(poller.remove_socket(second));
    EXPECT_FALSE(poller.remove_socket(second));
    EXPECT_EQ(poller.socket_names(), "Renamed");
}

TEST_F(PollerTest, ASocketAddedFromAnotherThreadIsPolledWithoutWaitingOutTheCycle) {
    std::atomic<bool> running = true;
    std::atomic<bool> started = false;
    std::thread loop([&] {
        started = true;
        while (running) poller.poll();
    });
    ASSERT_TRUE(support::eventually([&] { return started.load(); }));

    std::atomic<int> count = 0;
    poller.add_socket("Late", dealer_with_messages("inproc://late", 5), counting(count));
    EXPECT_TRUE(support::eventually([&] { return count == 5; }));

    // The flag must be cleared before the wake; the other way round, the loop could see it still
    // set and start another wait.
    running = false;
    poller.wake();
    loop.join();
}

TEST_F(PollerTest, ASocketClosedWhileRegisteredIsPassedOver) {
    auto closed = dealer_with_messages("inproc://closed", 1);
    std::atomic<int> from_closed = 0;
    std::atomic<int> from_open = 0;
    poller.add_socket("Closed", closed, counting(from_closed));
    poller.add_socket("Open", dealer_with_messages("inproc://open", 1), counting(from_open));
    closed->close();

    // The closed socket had a message queued too, so a count of 1 shows that it was skipped and
    // did not stop the cycle for the open one.
    EXPECT_EQ(poller.poll(), 1);
    EXPECT_EQ(from_closed, 0);
    EXPECT_EQ(from_open, 1);
}

}  // namespace
}  // namespace kpo
