/*
 * Checks the socket layer against real sockets on this machine: connected pairs, accepting and
 * connecting, polling, datagrams, multicast and the printing of addresses. The calls under test
 * return a status and hand sockets, counts and events back through their parameters, so the checks
 * look at both. Sockets of a pair do not block, so a test first waits for data and then reads it.
 * Listeners and receivers have their ports read back after opening, and waits expected to succeed
 * are limited to 30 seconds, so that a fault shows as a failed check and not as a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>

#include "brio/brio_networking.h"

namespace brio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two connected ends. ASSERT cannot be used in a constructor, so a failed opening is recorded by
// EXPECT and the test body still runs.
struct Pipe {
    Pipe() { EXPECT_EQ(sys_tcp_pipe_open(first.out(), second.out()), 0); }
    Socket first;
    Socket second;
};

// Succeeds when the call reports no error and the one byte was really taken.
bool send_byte(const Socket& socket, char byte = 'x') {
    std::int32_t sent = 0;
    return sys_send(socket.get(), &byte, 1, sent) == 0 && sent == 1;
}

bool is_non_blocking(const Socket& socket) {
    return (::fcntl(static_cast<int>(socket.get()), F_GETFL) & O_NONBLOCK) != 0;
}

// Close-on-exec belongs to the descriptor and is read with F_GETFD, whereas O_NONBLOCK above is a
// status flag read with F_GETFL.
bool is_close_on_exec(const Socket& socket) {
    return (::fcntl(static_cast<int>(socket.get()), F_GETFD) & FD_CLOEXEC) != 0;
}

// Returns the reported events, so that a caller can demand exactly poll_readable and notice any
// further bit.
std::int32_t wait_for(const Socket& socket) {
    std::int32_t revents = 0;
    EXPECT_EQ(sys_wait_readable(socket.get(), poll_readable, revents, 30000), 0);
    return revents;
}

TEST(TcpPipe, CarriesBytesBothWaysWithoutBlocking) {
    Pipe pipe;
    ASSERT_TRUE(pipe.first && pipe.second);
    for (const auto* socket : {&pipe.first, &pipe.second}) {
        EXPECT_TRUE(is_non_blocking(*socket));
        EXPECT_TRUE(is_close_on_exec(*socket));
    }

    char byte = 0;
    std::int32_t received = 0;
    // Nothing has been sent yet, so the read must come back at once with its own status, distinct
    // from the 0 that also marks the end of a stream.
    EXPECT_EQ(sys_recv(pipe.second.get(), &byte, 1, received), sys_would_block);

    ASSERT_TRUE(send_byte(pipe.first, 'a'));
    ASSERT_EQ(wait_for(pipe.second), poll_readable);
    ASSERT_EQ(sys_recv(pipe.second.get(), &byte, 1, received), 0);
    EXPECT_EQ(byte, 'a');

    ASSERT_TRUE(send_byte(pipe.second, 'b'));
    ASSERT_EQ(wait_for(pipe.first), poll_readable);
    ASSERT_EQ(sys_recv(pipe.first.get(), &byte, 1, received), 0);
    EXPECT_EQ(byte, 'b');
}

TEST(TcpPipe, LeavesNoListenerBehind) {
    Pipe pipe;
    SockAddr second_end;
    ASSERT_EQ(sys_getsockname(pipe.second.get(), second_end), 0);
    Socket late;
    // An established pair takes no new connections, so this attempt could succeed only if
    // something still listened on that port.
    EXPECT_NE(sys_tcp_connect(late.out(), second_end.port), 0);
    EXPECT_FALSE(late);
}

TEST(TcpPipe, WriteToClosedPeerFailsWithoutSignal) {
    Pipe pipe;
    pipe.second.reset();
    // The first send may still be taken; a later one meets the reset, which must not raise SIGPIPE.
    bool failed = false;
    // Up to 100 tries with 1 ms between them give the reset time to arrive. A SIGPIPE would end
    // the whole test program here.
    for (int i = 0; i < 100 && !failed; ++i) {
        failed = !send_byte(pipe.first);
        if (!failed) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(failed);
}

TEST(TcpAccept, TakesOnlyTheAwaitedPeerAndClosesTheOthers) {
    Socket listener;
    ASSERT_EQ(sys_tcp_server_open(listener.out()), 0);
    ASSERT_EQ(sys_so_set_blocking(listener.get(), false), 0);
    SockAddr listening;
    ASSERT_EQ(sys_getsockname(listener.get(), listening), 0);
    EXPECT_EQ(listening.address, loopback_address);

    Socket intruder, own;
    // The intruder connects first and so stands ahead in the queue; the accept has to get past it
    // to reach the awaited peer.
    ASSERT_EQ(sys_tcp_connect(intruder.out(), listening.port), 0);
    ASSERT_EQ(sys_tcp_connect(own.out(), listening.port), 0);
    SockAddr own_end;
    // The local end of this socket is the peer address that the listener sees. It can be asked for
    // after the connect, which is what assigns the port.
    ASSERT_EQ(sys_getsockname(own.get(), own_end), 0);

    Socket accepted;
    ASSERT_EQ(sys_tcp_accept_from(listener.get(), accepted.out(), own_end, 30000), 0);
    // A byte sent through the awaited socket and read from the accepted one proves that the right
    // connection was handed over.
    ASSERT_TRUE(send_byte(own, 'o'));
    ASSERT_EQ(wait_for(accepted), poll_readable);
    char byte = 0;
    std::int32_t received = 0;
    ASSERT_EQ(sys_recv(accepted.get(), &byte, 1, received), 0);
    EXPECT_EQ(byte, 'o');

    // The intruder was accepted on the way and closed: it reads the end of the stream.
    ASSERT_EQ(wait_for(intruder), poll_readable);
    EXPECT_EQ(sys_recv(intruder.get(), &byte, 1, received), 0);
    EXPECT_EQ(received, 0);
}

TEST(TcpAccept, GivesUpWhenTheAwaitedPeerDoesNotCome) {
    Socket listener;
    ASSERT_EQ(sys_tcp_server_open(listener.out()), 0);
    ASSERT_EQ(sys_so_set_blocking(listener.get(), false), 0);
    Socket accepted;
    // Nobody connects at all, so the 50 ms run out. This is reported as sys_would_block, and the
    // output socket stays empty.
    EXPECT_EQ(sys_tcp_accept_from(listener.get(), accepted.out(), {loopback_address, 1}, 50),
              sys_would_block);
    EXPECT_FALSE(accepted);
}

TEST(TcpConnect, FailsCleanlyWhereNobodyListens) {
    Socket listener;
    ASSERT_EQ(sys_tcp_server_open(listener.out()), 0);
    SockAddr listening;
    ASSERT_EQ(sys_getsockname(listener.get(), listening), 0);
    // The listener served to obtain a port; once it is closed, nobody listens there and a connect
    // is refused.
    listener.reset();

    // Starts from a value that is not invalid_socket, to show that a failed connect overwrites it
    // and leaves the caller no stray number to close.
    sys_socket socket = 12345;
    EXPECT_EQ(sys_tcp_connect(socket, listening.port), ECONNREFUSED);
    EXPECT_EQ(socket, invalid_socket);
}

TEST(Poll, WithNothingToWatchAndNoLimitReportsWouldBlockAtOnce) {
    // One item has no socket and the other asks for no event, so nothing could ever end a wait
    // without limit. The nonzero starting values show that revents and ready are cleared.
    PollItem items[2] = {{invalid_socket, poll_readable, 7}, {3, 0, 7}};
    std::int32_t ready = 9;
    EXPECT_EQ(sys_poll(items, 2, ready, -1), sys_would_block);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(items[0].revents, 0);
    EXPECT_EQ(items[1].revents, 0);
    EXPECT_EQ(sys_poll(nullptr, 0, ready, -1), sys_would_block);
}

TEST(Poll, ClearsWhatIsNotReadyAndReportsWhatIs) {
    Pipe idle, busy;
    ASSERT_TRUE(send_byte(busy.first));
    // The poll below has a limit of 0 and does not wait, so the byte must have arrived beforehand.
    ASSERT_EQ(wait_for(busy.second), poll_readable);

    PollItem items[] = {{idle.second.get(), poll_readable, 5},
                        {busy.second.get(), poll_readable | poll_writable, 5},
                        {idle.first.get(), poll_writable, 5}};
    std::int32_t ready = 0;
    ASSERT_EQ(sys_poll(items, 3, ready, 0), 0);
    EXPECT_EQ(items[0].revents, 0);
    EXPECT_EQ(items[1].revents, poll_readable | poll_writable);
    EXPECT_EQ(items[2].revents, poll_writable);
    // Counts events, not items: 0 for the first, 2 for the one both readable and writable, and 1
    // for the last make 3.
    EXPECT_EQ(ready, 3);
}

TEST(Poll, TimesOutWithNothingReady) {
    Pipe pipe;
    PollItem item{pipe.second.get(), poll_readable, 3};
    std::int32_t ready = 9;
    // Running out of time is a success with ready at 0, unlike the case of nothing to watch, which
    // has a status of its own.
    ASSERT_EQ(sys_poll(&item, 1, ready, 10), 0);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(item.revents, 0);
}

TEST(Poll, ExceptionalConditionReturnsEveryRequestedEvent) {
    // Urgent data is the exceptional condition of a TCP socket.
    Pipe pipe;
    const char urgent = 'u';
    ASSERT_EQ(::send(static_cast<int>(pipe.first.get()), &urgent, 1, MSG_OOB), 1);

    // Both requests must come back whole: asked for readable and error, the item reports both;
    // asked for error alone, it reports just that.
    for (const std::int16_t requested : {std::int16_t{poll_readable | poll_error}, poll_error}) {
        PollItem item{pipe.second.get(), requested, 0};
        std::int32_t ready = 0;
        ASSERT_EQ(sys_poll(&item, 1, ready, 30000), 0);
        EXPECT_EQ(item.revents, requested);
        EXPECT_GE(ready, 1);
    }
}

TEST(Poll, WatchesMoreThanSixtyFourSockets) {
    std::vector<Pipe> pipes(100);
    // Just the last of the 100 pairs gets a byte, so a poll that stopped after 64 items would miss
    // it.
    ASSERT_TRUE(send_byte(pipes.back().first));

    std::vector<PollItem> items;
    items.reserve(pipes.size());
    for (const auto& pipe : pipes) items.push_back({pipe.second.get(), poll_readable, 0});
    std::int32_t ready = 0;
    ASSERT_EQ(sys_poll(items.data(), static_cast<std::int32_t>(items.size()), ready, 30000), 0);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(items.back().revents, poll_readable);
}

TEST(Poll, ClosedSocketFailsThePoll) {
    Pipe pipe;
    // Takes the number out of its owner before closing it. Otherwise the owner would close it a
    // second time, when it might already belong to another socket.
    const sys_socket closed = pipe.second.release();
    sys_close(closed);
    PollItem item{closed, poll_readable, 0};
    std::int32_t ready = 9;
    EXPECT_NE(sys_poll(&item, 1, ready, 0), 0);
    // Even a failed poll resets the count, here from 9.
    EXPECT_EQ(ready, 0);
}

TEST(Poll, SignalDoesNotCutTheWaitShort) {
    struct sigaction action {};
    // The empty handler is needed because the default action of SIGUSR1 would end the process.
    action.sa_handler = [](int) {};  // No SA_RESTART: the wait itself sees the interruption.
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    Pipe pipe;
    std::atomic<bool> waiting{false};
    int status = -2;
    Clock::duration waited{};
    std::thread poller([&] {
        PollItem item{pipe.second.get(), poll_readable, 0};
        std::int32_t ready = 0;
        // Raised just before the poll, so that the signals are not sent until the thread is about
        // to wait.
        waiting = true;
        const auto start = Clock::now();
        status = sys_poll(&item, 1, ready, 300);
        waited = Clock::now() - start;
    });
    while (!waiting) std::this_thread::yield();
    // Five signals 20 ms apart take about 100 ms and so fall within the wait of 300 ms. A poll
    // that gave up on the first would return after some 20 ms.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(20ms);
        pthread_kill(poller.native_handle(), SIGUSR1);
    }
    // The join must come before status and waited are read, as they are plain variables written by
    // the other thread.
    poller.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(status, 0);
    EXPECT_GE(waited, 300ms);
}

TEST(Udp, ReportsTheWholeLengthOfADatagramTooLongForTheBuffer) {
    Socket receiver, sender;
    ASSERT_EQ(sys_udp_open(receiver.out(), 0), 0);
    ASSERT_EQ(sys_udp_open(sender.out(), 0), 0);
    SockAddr local;
    ASSERT_EQ(sys_getsockname(receiver.get(), local), 0);

    const std::string datagram(6000, 'd');
    std::int32_t sent = 0;
    ASSERT_EQ(sys_udp_sendto(sender.get(), datagram.data(), datagram.size(), sent, loopback_address,
                             local.port),
              0);
    EXPECT_EQ(sent, 6000);

    ASSERT_EQ(wait_for(receiver), poll_readable);
    char buffer[100];
    std::int32_t received = 0;
    SockAddr from;
    ASSERT_EQ(sys_udp_recvfrom(receiver.get(), buffer, sizeof buffer, received, from), 0);
    // The length reported is that of the datagram, not of the 100 bytes the buffer can hold;
    // comparing the two tells a caller that the datagram was cut.
    EXPECT_EQ(received, 6000);
    EXPECT_EQ(from.address, loopback_address);
}

TEST(Udp, MulticastOnLoopbackReachesEveryMember) {
    Socket first, second;
    ASSERT_EQ(sys_udp_open(first.out(), 0), 0);
    SockAddr local;
    ASSERT_EQ(sys_getsockname(first.get(), local), 0);
    ASSERT_EQ(sys_udp_open(second.out(), local.port), 0);  // Shares the port.
    for (const auto* socket : {&first, &second}) {
        ASSERT_EQ(sys_mcast_join(socket->get()), 0);
        // A time to live of 0 keeps the datagrams on this host.
        ASSERT_EQ(sys_mcast_set_ttl(socket->get(), 0), 0);
        ASSERT_EQ(sys_mcast_set_interface(socket->get(), loopback_address), 0);
    }

    std::int32_t sent = 0;
    ASSERT_EQ(sys_udp_sendto(first.get(), "hi", 2, sent, bus_group_address, local.port), 0);
    // The sender is itself a member of the group, so it must receive its own datagram just as the
    // other socket does.
    for (const auto* socket : {&first, &second}) {
        ASSERT_EQ(wait_for(*socket), poll_readable);
        char buffer[8];
        std::int32_t received = 0;
        SockAddr from;
        ASSERT_EQ(sys_udp_recvfrom(socket->get(), buffer, sizeof buffer, received, from), 0);
        EXPECT_EQ(std::string(buffer, received), "hi");
    }
}

TEST(SockAddr, PrintsDottedAddressAndPortWhenThereIsOne) {
    // Port 0 leaves out both the colon and the number. The largest address and port show that each
    // part is printed as an unsigned value.
    const struct {
        SockAddr address;
        const char* text;
    } cases[] = {
        {{loopback_address, 30256}, "127.0.0.1:30256"},
        {{bus_group_address, 0}, "224.0.76.30"},
        {{0xFFFFFFFF, 65535}, "255.255.255.255:65535"},
    };
    for (const auto& c : cases) {
        std::ostringstream text;
        text << c.address;
        EXPECT_EQ(text.str(), c.text);
    }
}

}  // namespace
}  // namespace brio
