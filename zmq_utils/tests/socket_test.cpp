/*
 * Tests the socket adapter by itself: whole messages, single frames and raw buffers, then
 * blocking, closing, errors and the limits of the factory. Most tests connect a DEALER to a bound
 * ROUTER, or a PUSH to a PULL, within one factory, since inproc addresses are known only inside
 * one context. Throughout, a call that would block reports false or 0 and leaves the data to be
 * sent untouched, while a real failure throws `zmq::error_t`.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kpo/zmqpoll.h"
#include "kpo/zmqsocket.h"

namespace kpo {
namespace {

class SocketTest : public ::testing::Test {
protected:
    std::shared_ptr<ISocket> bound_router(const std::string& address) {
        auto router = factory.create(ZMQ_ROUTER);
        router->bind(address);
        return router;
    }

    ZmqSocketAdapterFactory factory;
};

TEST_F(SocketTest, CarriesWholeMessagesAndReportsAnEmptyQueueAsFalse) {
    auto router = bound_router("inproc://frames");
    auto dealer = factory.create(ZMQ_DEALER);
    dealer->connect("inproc://frames");

    zmq::multipart_t received;
    // Old content shows that a receive which finds nothing still empties the target, so a caller
    // cannot take the previous message for a new one.
    received.addstr("stale");
    EXPECT_FALSE(router->recv(received, ZMQ_DONTWAIT));
    EXPECT_TRUE(received.empty());

    zmq::multipart_t frames;
    frames.addstr("one");
    frames.addstr("");
    frames.addstr("three");
    ASSERT_TRUE(send_frames(*dealer, frames, 0));
    // A successful send consumes the frames; the test of a blocked send expects them to be kept.
    EXPECT_TRUE(frames.empty());

    ASSERT_TRUE(router->recv(received, 0));
    ASSERT_EQ(received.size(), 4u);  // the routing id first
    EXPECT_EQ(received[1].to_string(), "one");
    // An empty frame still counts as a frame and must not be dropped.
    EXPECT_EQ(received[2].size(), 0u);
    EXPECT_EQ(received[3].to_string(), "three");
}

// Frames are received into those of the message before, which a handler may have taken away.
TEST_F(SocketTest, EachMessageReplacesEveryFrameOfTheOneBefore) {
    auto router = bound_router("inproc://reused");
    auto dealer = factory.create(ZMQ_DEALER);
    dealer->connect("inproc://reused");
    const auto send = [&](std::vector<std::string> texts) {
        zmq::multipart_t frames;
        for (const std::string& text : texts) frames.addstr(text);
        // Within a lambda, `ASSERT_TRUE` leaves only the lambda, so the test goes on after a
        // failure here.
        ASSERT_TRUE(send_frames(*dealer, frames, 0));
    };
    const auto texts_after_id = [](const zmq::multipart_t& message) {
        std::vector<std::string> texts;
        // Starts at 1 because the ROUTER puts the routing id in front.
        for (std::size_t i = 1; i < message.size(); ++i) texts.push_back(message[i].to_string());
        return texts;
    };

    // The messages have 3, 1 and 4 frames, so the reused target must first shrink and then grow.
    // Each is one frame longer on arrival because of the routing id.
    send({"a long first frame of more than thirty-three bytes", "two", "three"});
    send({"one"});
    send({"", "second", "third", "fourth"});

    zmq::multipart_t received;
    ASSERT_TRUE(router->recv(received, 0));
    EXPECT_EQ(texts_after_id(received),
              (std::vector<std::string>{"a long first frame of more than thirty-three bytes", "two",
                                        "three"}));
    // Takes the last frame out of the target, as a handler might. The check at the end shows that
    // later receives did not write into it.
    const zmq::message_t taken = received.remove();

    ASSERT_TRUE(router->recv(received, 0));
    EXPECT_EQ(texts_after_id(received), std::vector<std::string>{"one"});

    ASSERT_TRUE(router->recv(received, 0));
    EXPECT_EQ(texts_after_id(received),
              (std::vector<std::string>{"", "second", "third", "fourth"}));
    EXPECT_EQ(taken.to_string(), "three");
}

TEST_F(SocketTest, ReceivingIntoABufferCutsTheFrameButTellsItsSize) {
    auto pull = factory.create(ZMQ_PULL);
    pull->bind("inproc://buffer");
    auto push = factory.create(ZMQ_PUSH);
    push->connect("inproc://buffer");
    ASSERT_EQ(push->send("0123456789", 10, 0), 10u);

    char buffer[4] = {};
    // The return value is the size of the whole frame, 10, though only 4 bytes fit. A result
    // larger than the buffer thus tells the caller that the frame was cut.
    EXPECT_EQ(pull->recv(buffer, sizeof buffer, 0), 10u);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "0123");
    // The six bytes that did not fit are gone; they do not come back as another frame.
    EXPECT_EQ(pull->recv(buffer, sizeof buffer, ZMQ_DONTWAIT), 0u);
}

TEST_F(SocketTest, ASendThatWouldBlockIsNoError) {
    auto dealer = factory.create(ZMQ_DEALER);
    zmq::message_t message(std::string("kept"));
    // A DEALER without a peer has nowhere to queue a message, so the send would block. The message
    // stays intact for another try.
    EXPECT_FALSE(dealer->send(message, ZMQ_DONTWAIT));
    EXPECT_EQ(message.to_string(), "kept");
    EXPECT_EQ(dealer->send("x", 1, ZMQ_DONTWAIT), 0u);

    zmq::multipart_t frames;
    frames.addstr("a");
    frames.addstr("b");
    EXPECT_FALSE(send_frames(*dealer, frames, ZMQ_DONTWAIT));
    EXPECT_EQ(frames.size(), 2u);
}

TEST_F(SocketTest, AClosedSocketFailsEveryCallWithAnErrorAndClosesOnce) {
    auto socket = factory.create(ZMQ_DEALER);
    EXPECT_TRUE(socket->connected());
    socket->close();
    socket->close();
    EXPECT_FALSE(socket->connected());

    zmq::message_t frame;
    // Each call throws even with `ZMQ_DONTWAIT`, so a closed socket cannot be mistaken for one
    // that would merely block.
    EXPECT_THROW(socket->connect("inproc://nowhere"), zmq::error_t);
    EXPECT_THROW(socket->send(frame, ZMQ_DONTWAIT), zmq::error_t);
    EXPECT_THROW(socket->recv(frame, ZMQ_DONTWAIT), zmq::error_t);
    EXPECT_THROW(get_int_option(*socket, ZMQ_TYPE), zmq::error_t);
}

TEST_F(SocketTest, FailingCallsThrowTheirErrorNumber) {
    auto first = bound_router("inproc://taken");
    auto second = factory.create(ZMQ_ROUTER);
    try {
        second->bind("inproc://taken");
        FAIL() << "bound twice";
    } catch (const zmq::error_t& error) {
        EXPECT_EQ(error.num(), EADDRINUSE);
    }
    EXPECT_THROW(second->connect("no-such-transport://x"), zmq::error_t);
    EXPECT_THROW(second->disconnect("inproc://never-connected"), zmq::error_t);
}

TEST_F(SocketTest, AFactoryHoldsAtMostItsNumberOfSockets) {
    // Holds every socket open, since closing one would make room for another.
    std::vector<std::unique_ptr<ISocket>> sockets;
    sockets.reserve(ZmqSocketAdapterFactory::max_sockets);
    for (int i = 0; i < ZmqSocketAdapterFactory::max_sockets; ++i) {
        sockets.push_back(factory.create_unique(ZMQ_DEALER));
    }
    EXPECT_THROW(factory.create(ZMQ_DEALER), zmq::error_t);
}

TEST_F(SocketTest, SocketsMayOutliveTheirFactory) {
    auto own_factory = std::make_unique<ZmqSocketAdapterFactory>();
    auto socket = own_factory->create(ZMQ_PAIR);
    // A ZeroMQ socket works only while its context does, so the socket has to keep alive what it
    // needs from the factory.
    own_factory.reset();
    socket->bind("inproc://orphan");
    EXPECT_TRUE(socket->connected());
}

}  // namespace
}  // namespace kpo
