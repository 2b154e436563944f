#include "feedsim/zmtp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "feedsim/socket.h"

namespace feedsim {
namespace {

void send_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(sent, 0);
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// A ZeroMQ subscriber takes a plain socket that writes these bytes for its publisher.
TEST(Zmtp, ASubscriberReadsTheMessagesOfAPlainSocketThatGreetedIt) {
    const Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::uint16_t port = bind_loopback(listener.get(), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);

    zmq::context_t context;
    zmq::socket_t subscriber(context, zmq::socket_type::sub);
    subscriber.set(zmq::sockopt::subscribe, "");
    subscriber.set(zmq::sockopt::rcvtimeo, 30'000);
    subscriber.connect("tcp://127.0.0.1:" + std::to_string(port));
    pollfd connecting{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&connecting, 1, 30'000), 1);
    const Descriptor connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));

    // Past 255 bytes a frame's length takes the long form; an empty frame still counts.
    const Frames sent{"topic", std::string(300, 'b'), ""};
    // READY only once the greetings are exchanged: a subscriber takes no command before.
    send_all(connection.get(), zmtp_greeting());
    std::string theirs(zmtp_greeting_size, '\0');
    ASSERT_EQ(::recv(connection.get(), theirs.data(), theirs.size(), MSG_WAITALL),
              static_cast<ssize_t>(theirs.size()));
    send_all(connection.get(), zmtp_ready("XPUB"));
    send_all(connection.get(), zmtp_message(sent) + zmtp_message({"second"}));

    std::vector<zmq::message_t> frames;
    ASSERT_TRUE(zmq::recv_multipart(subscriber, std::back_inserter(frames)));
    Frames received;
    for (const auto& frame : frames) received.push_back(frame.to_string());
    EXPECT_EQ(received, sent);
    frames.clear();
    ASSERT_TRUE(zmq::recv_multipart(subscriber, std::back_inserter(frames)));
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].to_string(), "second");
}

}  // namespace
}  // namespace feedsim
