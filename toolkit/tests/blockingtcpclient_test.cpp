/*
 * Tests the client over real loopback connections. A Peer accepts one connection on its own thread
 * and plays a script, while the test's thread drives the client and checks its errors, answers and
 * timing. Each test declares the Peer before the client: destruction runs in reverse, so the
 * client goes first, a script that waits for it to close can end, and the Peer can then join its
 * thread.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "session/blockingtcpclient.h"
#include "support/wait.h"

namespace Corvane::Ravimore {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Long enough for a loopback connect or write, and short enough to wait out where a test wants the
// deadline to pass.
constexpr BlockingTcpClient::Timeout step = 300ms;
// The limit for steps that should succeed, and the slack allowed to a busy machine when elapsed
// time is checked.
constexpr auto generous = 10s;

/// A listening socket on 127.0.0.1, at a port that the system picks.
class Listener {
public:
    explicit Listener(int backlog = SOMAXCONN) : m_socket(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Zeroing the address leaves its port at 0, which asks the system to pick one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The order matters: bind makes the system choose the port, and getsockname then writes it
        // back into the address, where the constructor reads it.
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            ::listen(m_socket, backlog) != 0) {
            // An ASSERT macro returns from the function, which a constructor does not allow, so
            // the failure is only recorded.
            ADD_FAILURE() << "cannot listen";
        }
        m_port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(m_socket); }

    int socket() const { return m_socket; }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_socket;
    std::uint16_t m_port = 0;
};

/// Accepts one connection and plays `script` on it, then closes it.
class Peer {
public:
    using Script = std::function<void(int connection)>;

    explicit Peer(Script script)
        : m_thread([this, script = std::move(script)] {
              const int connection = ::accept(m_listener.socket(), nullptr, nullptr);
              // The destructor's shutdown makes a waiting accept fail, and then the script does
              // not run.
              if (connection < 0) return;
              // A failed ASSERT inside the script returns from the script alone, so the connection
              // is closed in that case too.
              script(connection);
              ::close(connection);
          }) {}

    ~Peer() {
        // Wakes an accept that no client came for.
        ::shutdown(m_listener.socket(), SHUT_RDWR);
        // The thread uses the listening socket, so it must have ended before the members are
        // destroyed and the socket is closed.
        m_thread.join();
    }

    std::string host() const { return m_listener.host(); }

private:
    // Must stay ahead of the thread: members are built in this order, and the thread accepts on
    // the listener as soon as it starts.
    Listener m_listener;
    std::thread m_thread;
};

void send_text(int connection, const std::string& text) {
    // MSG_NOSIGNAL turns a closed connection into a failed send, where SIGPIPE would otherwise end
    // the test program.
    ASSERT_EQ(::send(connection, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

/// Waits until the client closes, and returns everything that it sent.
std::string drain(int connection) {
    std::string received;
    char buffer[4096];
    // Stops at 0, the orderly close, and at -1, an error; what came before either is kept.
    for (ssize_t count; (count = ::recv(connection, buffer, sizeof buffer, 0)) > 0;) {
        received.append(buffer, count);
    }
    return received;
}

TEST(BlockingTcpClient, HostWithoutPortIsRefusedAtOnce) {
    BlockingTcpClient client;
    EXPECT_EQ(client.connect("authhost", step), Error(8, "No port found in host authhost"));
}

TEST(BlockingTcpClient, ReportsWhyItCouldNotConnect) {
    std::string closed_port;
    {
        // Holds a port just long enough to learn its number. At the end of the block nobody
        // listens there, so the connect is refused.
        const Listener gone;
        closed_port = gone.host();
    }
    BlockingTcpClient client;
    EXPECT_EQ(client.connect(closed_port, step),
              Error(10, "Unable to connect to " + closed_port + ": Connection refused"));

    // The port may be a service name, so this one fails while resolving. The system words the rest
    // of the description, hence only its start is compared.
    const Error unresolved = client.connect("127.0.0.1:no-such-service", step);
    EXPECT_EQ(unresolved.error_code(), 10);
    EXPECT_THAT(unresolved.description(),
                StartsWith("Unable to connect to 127.0.0.1:no-such-service: resolve: "));
}

TEST(BlockingTcpClient, ExchangesAfterAConnectThatIgnoresFurtherParts) {
    // Written on the peer's thread and read after the inner block, whose end joins that thread.
    std::string received;
    {
        Peer peer([&](int connection) {
            char buffer[64];
            const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
            // A failed receive gives -1, which must not reach assign as a length.
            received.assign(buffer, count > 0 ? count : 0);
            send_text(connection, R"({"answer":{"inner":1}})");
            // Picks up anything else the client sends before it closes, so the final comparison
            // also notices bytes that should not have been written.
            received += drain(connection);
        });
        BlockingTcpClient client;
        ASSERT_EQ(client.connect(peer.host() + ":extra", step), Error::NoError);
        ASSERT_EQ(client.write_message("", step), Error::NoError);  // Sends nothing.
        ASSERT_EQ(client.write_message(R"({"question":1})", step), Error::NoError);
        // Starts out filled to show that the read replaces the text and does not append to it.
        std::string answer = "old";
        ASSERT_EQ(client.read_message(generous, answer), Error::NoError);
        EXPECT_EQ(answer, R"({"answer":{"inner":1}})");
    }
    EXPECT_EQ(received, R"({"question":1})");
}

/// This process's end of the connection whose other end is `connection`; -1 when there is none.
int near_end_of(int connection) {
    // Both ends live in this process, so the other end is the descriptor with the same two ports
    // mirrored. If the connection is port 5000 talking to 40000, the one wanted is 40000 talking
    // to 5000.
    sockaddr_in far{};
    sockaddr_in near{};
    socklen_t size = sizeof far;
    if (::getsockname(connection, reinterpret_cast<sockaddr*>(&far), &size) != 0 ||
        ::getpeername(connection, reinterpret_cast<sockaddr*>(&near), &size) != 0) {
        return -1;
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int descriptor = std::stoi(entry.path().filename());
        sockaddr_in local{};
        sockaddr_in peer{};
        size = sizeof local;
        // Descriptors that are no connected socket fail one of these calls and are passed over.
        // Ports are compared in network order on both sides, so no conversion is needed.
        if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
            ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            local.sin_port == near.sin_port && peer.sin_port == far.sin_port) {
            return descriptor;
        }
    }
    return -1;
}

/// Waits until the client has received all that was sent on `connection` and read every byte of
/// it, so that what is sent next arrives in a receive of its own.
void wait_until_taken_in(int connection, int client) {
    ASSERT_TRUE(support::eventually([&] {
        int unacknowledged = -1;
        int unread = -1;
        // An empty send queue means the client's system has acknowledged every byte, and only then
        // does an empty receive queue mean that the client read them. Checked the other way round,
        // nothing unread could just mean nothing has arrived yet.
        return ::ioctl(connection, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
               ::ioctl(client, FIONREAD, &unread) == 0 && unread == 0;
    }));
}

// A brace inside a string, or one that closes an inner object, ends no answer, wherever the
// segments of the answer happen to be cut.
TEST(BlockingTcpClient, ReadWaitsForAWholeObjectAndHandsOutAllThatArrived) {
    // Each entry is cut where a simple brace count goes wrong. In "brace in a string" the first
    // segment ends after a brace that belongs to the text. In "escaped quote" the quote does not
    // end the string, so the brace after it is text; in "escaped backslash" the quote does end it,
    // so that brace closes the object.
    const struct {
        const char* name;
        std::vector<std::string> segments;
    } cases[] = {
        {"two objects in one segment", {R"({"a":1}{"b":2})"}},
        {"inner object", {R"({"c":{"d":3})", R"(,"e":4})"}},
        {"brace in a string", {R"({"t":"a}b)", R"(c"})"}},
        {"escaped quote", {R"({"t":"\"})", R"("})"}},
        {"escaped backslash", {R"( {"t":"\\"})"}},
        {"braces in strings", {R"({"a":"{")", R"(,"b":"}}")", R"(,"c":[{}]})"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const std::vector<std::string>& segments = each.segments;
        std::string whole;
        for (const std::string& segment : segments) whole += segment;
        Peer peer([&segments](int connection) {
            const int client = near_end_of(connection);
            ASSERT_GE(client, 0);
            for (std::size_t index = 0; index < segments.size(); ++index) {
                // Without this wait TCP could join the segments, and the cut under test would not
                // reach the client.
                if (index > 0) wait_until_taken_in(connection, client);
                send_text(connection, segments[index]);
            }
            // Keeps the connection open until the client leaves, so an answer cannot be ended by
            // the end of the stream.
            drain(connection);
        });
        BlockingTcpClient client;
        ASSERT_EQ(client.connect(peer.host(), step), Error::NoError);
        std::string answer;
        ASSERT_EQ(client.read_message(generous, answer), Error::NoError);
        EXPECT_EQ(answer, whole);
    }
}

TEST(BlockingTcpClient, PeerThatFallsSilentMidObjectFailsTheReadAtItsDeadlineAndClosesTheSocket) {
    Peer peer([](int connection) {
        // The brace sits inside a string, so the object is still open when the peer goes quiet.
        send_text(connection, R"({"a":"}")");
        drain(connection);
    });
    BlockingTcpClient client;
    ASSERT_EQ(client.connect(peer.host(), step), Error::NoError);

    const auto start = Clock::now();
    std::string answer;
    const Error error = client.read_message(step, answer);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(error.error_code(), 10);
    EXPECT_THAT(error.description(), StartsWith("Unable to read from socket: "));
    EXPECT_GE(elapsed, step);
    // The upper bound is loose on purpose: it catches a read that hangs without failing on a slow
    // machine.
    EXPECT_LT(elapsed, step + generous);

    // The peer is still there and the deadline is long, so this write fails because the timed-out
    // read closed the client's socket.
    const Error after = client.write_message("x", generous);
    EXPECT_EQ(after.error_code(), 10);
    EXPECT_THAT(after.description(), StartsWith("Unable to write to socket: "));
}

TEST(BlockingTcpClient, PeerThatClosesFailsTheReadAndTheWrite) {
    // The empty script makes the peer close as soon as it has accepted.
    Peer peer([](int /*connection*/) {});
    BlockingTcpClient client;
    ASSERT_EQ(client.connect(peer.host(), step), Error::NoError);
    std::string answer;
    EXPECT_EQ(client.read_message(generous, answer),
              Error(10, "Unable to read from socket: End of file"));

    // Writing to a closed connection must fail without a signal, which would end the host.
    const Error error = client.write_message(std::string(1024 * 1024, 'x'), generous);
    EXPECT_EQ(error.error_code(), 10);
    EXPECT_THAT(error.description(), StartsWith("Unable to write to socket: "));
}

TEST(BlockingTcpClient, ReadRefusesMoreThanAMebibyteWithoutAWholeObject) {
    constexpr std::size_t limit = 1024 * 1024;
    // Exactly 1,048,576 bytes with the brace, the most that a read accepts. It also shows that a
    // closing brace without an opening one ends the read.
    const std::string fits = std::string(limit - 1, 'a') + '}';
    Peer peer([&](int connection) {
        send_text(connection, fits);
        char go = 0;
        // Holds back the second part until the first read is done, since otherwise its bytes could
        // be handed out with the first answer.
        ASSERT_EQ(::recv(connection, &go, 1, 0), 1);
        // Sent without a pause, as a peer that means to exhaust the client would; the braces are
        // all inside a string.
        send_text(connection, R"({"a":")");
        const std::string endless(64 * 1024, '}');
        // Ends when a send fails, which happens once the client has closed its socket.
        while (::send(connection, endless.data(), endless.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    BlockingTcpClient client;
    ASSERT_EQ(client.connect(peer.host(), step), Error::NoError);
    std::string answer;
    ASSERT_EQ(client.read_message(generous, answer), Error::NoError);
    EXPECT_EQ(answer, fits);

    // This is the byte that the peer's script waits for before it sends the endless string.
    ASSERT_EQ(client.write_message("1", step), Error::NoError);
    const Error error = client.read_message(generous, answer);
    EXPECT_EQ(error.error_code(), 10);
    EXPECT_THAT(error.description(), StartsWith("Unable to read from socket: "));
    // It held the first answer until now, so a failed read clears the text and leaves nothing
    // partial in it.
    EXPECT_EQ(answer, "");
}

TEST(BlockingTcpClient, ConnectThatStallsEndsAtItsDeadline) {
    // A listener whose queue is full drops new connection requests, so a connect to it hangs.
    const Listener full(0);
    std::vector<int> queued;
    // Several attempts are made so that the queue is full before the client under test tries.
    for (int index = 0; index < 4; ++index) {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(std::stoi(full.host().substr(full.host().find(':') + 1)));
        // Stays in progress: the socket does not block, and the full queue never answers.
        static_cast<void>(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address));
        queued.push_back(socket);
    }

    BlockingTcpClient client;
    const auto start = Clock::now();
    const Error error = client.connect(full.host(), step);
    const auto elapsed = Clock::now() - start;
    // Closed only after the timed connect, because giving them up earlier could make room in the
    // queue.
    for (const int socket : queued) ::close(socket);

    EXPECT_EQ(error.error_code(), 10);
    EXPECT_THAT(error.description(), StartsWith("Unable to connect to " + full.host() + ": "));
    EXPECT_GE(elapsed, step);
    EXPECT_LT(elapsed, step + generous);
}

}  // namespace
}  // namespace Corvane::Ravimore
