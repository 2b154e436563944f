/*
 * Runs the HTTP client against local HTTPS servers that live in the test process and record what
 * reaches them. Trust, proxies and tracing are steered through environment variables, set for the
 * length of a scope, so the order in which servers and variables are made decides what a client
 * sees. Tests of things that a process does once, such as global cleanup, tracing and exit, run in
 * a child process and report through its exit status and standard error.
 */
#include "brio/brio_httpclient2.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>
#include <gmock/gmock.h>

#include "broken_pipe.h"
#include "feedsim/https_server.h"
#include "support/environment.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace brio {
namespace {

using feedsim::http_reply;
using feedsim::HttpsServer;
using feedsim::Reply;
using support::ScopedVariable;
using testing::AllOf;
using testing::ElementsAre;
using testing::ExitedWithCode;
using testing::HasSubstr;
using testing::Not;
using testing::Pair;

HttpRequest request_to(const std::string& address) {
    HttpRequest request;
    request.url.scheme = "https";
    request.url.host = address;
    request.url.set_path("path");
    return request;
}

int send_once(const HttpRequest& request) {
    HttpResponse response;
    return HttpClient().send(response, request);
}

/// A trusted server that gives every request the same reply.
class Server {
public:
    // The handler runs while the server lives and uses the mutex and the list, so both are
    // declared before the server and outlive it. The trust variable comes last because it needs
    // the server's certificate.
    explicit Server(Reply reply = http_reply("200 OK"), const std::string& name = "127.0.0.1")
        : m_server(
              [this, reply = std::move(reply)](const feedsim::HttpRequest& request) {
                  const std::lock_guard lock(m_mutex);
                  m_received.push_back(request);
                  return reply;
              },
              name) {}

    const HttpsServer* operator->() const { return &m_server; }
    HttpRequest request() const { return request_to(m_server.address()); }

    // Returns a copy made under the lock, as the server may add a request at any moment.
    std::vector<feedsim::HttpRequest> received() const {
        const std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<feedsim::HttpRequest> m_received;
    HttpsServer m_server;
    ScopedVariable m_trust{"SSL_CERT_FILE", m_server.certificate_file()};
};

TEST(HttpClient, ReturnsTheFinalAnswerWhateverItsStatus) {
    // The interim answer must leave no trace in the result, its header included. The final one has
    // no Content-Length, so its body ends with the connection.
    const Server server(Reply::raw(
        "HTTP/1.1 100 Continue\r\nInterim: 1\r\n\r\n"
        "HTTP/1.0 404 Not Found Here \r\nSet-Cookie:  a=1\r\nEmpty:\r\nset-cookie:b=2:3\r\n\r\n" +
        std::string(100000, '\0')));
    // Nothing useful listens at this proxy, and the exception does not cover the server, so a
    // client that heeded these variables would fail.
    const ScopedVariable proxy("https_proxy", "http://127.0.0.1:1");
    const ScopedVariable no_exception("no_proxy", "none.test");

    HttpResponse response;
    ASSERT_EQ(HttpClient().send(response, server.request()), 0);
    EXPECT_EQ(response.version, HttpVersion::HTTP_1_0);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.reason, "Not Found Here");
    // Names are matched without regard to case: the second cookie joins the first after a comma,
    // under the first spelling. Only the first colon splits a line, so the value b=2:3 stays
    // whole.
    EXPECT_THAT(response.headers.list(),
                ElementsAre(Pair("Set-Cookie", "a=1,b=2:3"), Pair("Empty", "")));
    EXPECT_EQ(response.body.bytes(), std::string(100000, '\0'));
}

TEST(HttpClient, OneClientSendsEachMethodWithNothingLeftOfTheLast) {
    // Methods with and without a body alternate, so that anything kept from the previous request
    // would show in the next. A DELETE or GET is given a body too, which must not be sent. The
    // first body holds a zero byte, so cutting it there would be noticed.
    const struct {
        HttpMethod method;
        HttpVersion version;
        std::string body;
        bool sends_body;
    } cases[] = {
        {HttpMethod::POST, HttpVersion::HTTP_1_1, std::string(200000, 'p') + '\0' + "end", true},
        {HttpMethod::HEAD, HttpVersion::HTTP_1_1, "", false},
        {HttpMethod::PUT, HttpVersion::HTTP_1_0, "put", true},
        {HttpMethod::DELETE, HttpVersion::HTTP_1_1, "ignored", false},
        {HttpMethod::POST, HttpVersion::HTTP_1_1, "", true},
        {HttpMethod::GET, HttpVersion::HTTP_1_0, "ignored", false},
    };
    const Server server(http_reply("200 OK", "answer"));
    HttpClient client;
    // Shared by all the cases: after HEAD its body must be empty, though the POST before it left
    // "answer" there.
    HttpResponse response;

    for (const auto& [method, version, body, sends_body] : cases) {
        SCOPED_TRACE(name_of(method));
        HttpRequest request = server.request();
        request.method = method;
        request.version = version;
        request.headers.add("X-Method", name_of(method));
        request.body.append(body.data(), body.size());
        ASSERT_EQ(client.send(response, request), 0);

        const feedsim::HttpRequest seen = server.received().back();
        EXPECT_EQ(seen.method, name_of(method));
        EXPECT_EQ(seen.version, name_of(version));
        EXPECT_EQ(seen.target, "/path");
        EXPECT_EQ(seen.header("X-Method"), name_of(method));
        EXPECT_EQ(seen.body, sends_body ? body : "");
        EXPECT_EQ(response.body.bytes(), method == HttpMethod::HEAD ? "" : "answer");
    }
}

TEST(HttpClient, ClientsOnSeveralThreadsTransferAtOnce) {
    constexpr int thread_count = 4;
    constexpr int transfers_each = 5;
    const Server server(http_reply("200 OK", "answer"));
    std::atomic<int> answered = 0;
    {
        // Leaving this block joins the threads, so the count below is final: 4 threads with 5
        // transfers each make 20.
        std::vector<std::jthread> threads;
        threads.reserve(thread_count);
        for (int i = 0; i < thread_count; ++i) {
            threads.emplace_back([&server, &answered] {
                HttpClient client;
                for (int j = 0; j < transfers_each; ++j) {
                    HttpResponse response;
                    if (client.send(response, server.request()) == 0 &&
                        response.body.bytes() == "answer") {
                        ++answered;
                    }
                }
            });
        }
    }
    EXPECT_EQ(answered, thread_count * transfers_each);
}

TEST(HttpClient, SendsNothingToAServerThatIsUntrustedOrHasAnotherName) {
    const Server misnamed(http_reply("200 OK"), "other.test");
    EXPECT_EQ(send_once(misnamed.request()), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(misnamed.received().empty());

    const Server server;
    HttpClient client;
    HttpResponse response;
    const support::LogCapture log(DEB_APP);
    // First no certificate file is named at all, then the one of the other server. Neither vouches
    // for this server.
    for (const auto& store : {std::optional<std::string>(), {misnamed->certificate_file()}}) {
        const ScopedVariable trust("SSL_CERT_FILE", store);
        EXPECT_EQ(client.send(response, server.request()), CURLE_PEER_FAILED_VERIFICATION);
    }
    EXPECT_TRUE(server.received().empty());
    EXPECT_THAT(log.text(), HasSubstr("Error during HTTP transfer: SSL certificate problem"));

    // The loop's variable is gone and the server's own certificate is named again. The same client
    // now succeeds, so it must look at the variable for each transfer and not keep the earlier
    // failure.
    EXPECT_EQ(client.send(response, server.request()), 0);
}

TEST(HttpClient, TrustsAFolderOfCertificates) {
    const Server server;
    const support::WorkingFolder folder;
    // The server has named its certificate file, which would be enough for trust without the
    // folder.
    const ScopedVariable no_file("SSL_CERT_FILE", std::nullopt);
    const ScopedVariable trust("SSL_CERT_DIR", folder.path());
    EXPECT_EQ(send_once(server.request()), CURLE_PEER_FAILED_VERIFICATION);

    std::filesystem::copy_file(server->certificate_file(), "server.pem");
    // OpenSSL finds certificates in a folder by names made from a hash of their subject, so the
    // copied file is of no use until these links exist.
    ASSERT_EQ(std::system("openssl rehash ."), 0);
    EXPECT_EQ(send_once(server.request()), 0);
}

TEST(HttpClient, RefusesOtherMethodsVersionsAndProtocols) {
    const Server server;
    const support::LogCapture log;

    // The method and version are refused with -1 by the client itself, while the protocol gets a
    // libcurl error.
    HttpRequest request = server.request();
    request.method = HttpMethod::TRACE;
    EXPECT_EQ(send_once(request), -1);

    request = server.request();
    request.version = HttpVersion::UNKNOWN;
    EXPECT_EQ(send_once(request), -1);

    request = request_to("localhost");
    request.url.scheme = "file";
    // Names a file that exists, so the failure is due to the protocol and not to a missing file.
    request.url.set_path(server->certificate_file().native());
    EXPECT_EQ(send_once(request), CURLE_UNSUPPORTED_PROTOCOL);

    // The whole log is compared, so the refused protocol must add no line of its own.
    EXPECT_EQ(log.text(),
              "HTTP request method not supported: TRACE\nHTTP request version has not been set\n");
    EXPECT_TRUE(server.received().empty());
}

// The reason phrase may be empty, and then even the blank in front of it is often left out.
TEST(HttpClient, TakesAStatusLineWithoutAReason) {
    const std::pair<const char*, std::int32_t> cases[] = {
        {"HTTP/1.1 204 \r\n\r\n", 204},
        {"HTTP/1.1 200\r\nA: 1\r\nContent-Length: 2\r\n\r\nok", 200},
    };
    for (const auto& [answer, status] : cases) {
        const Server server(Reply::raw(answer));
        const support::LogCapture log;
        HttpResponse response;
        EXPECT_EQ(HttpClient().send(response, server.request()), 0) << answer;
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.reason, "");
        EXPECT_EQ(response.version, HttpVersion::HTTP_1_1);
        EXPECT_EQ(log.text(), "");
    }
}

TEST(HttpClient, ReportsAMalformedAnswer) {
    // A folded line is refused and quoted in the log. The last case continues a Set-Cookie header,
    // so its text is masked, as the cookie's value may run on into it.
    const std::pair<const char*, const char*> cases[] = {
        {"HTTP/2 200 OK\r\n\r\n", "HTTP version not recognized in response: HTTP/2\n"},
        {"HTTP/1.1 200 OK\r\nA: 1\r\n folded\r\n\r\n", "Bad HTTP header in response:  folded\n"},
        {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1;\r\n id=secret\r\n\r\n",
         "Bad HTTP header in response:  ********\n"},
    };
    for (const auto& [answer, complaint] : cases) {
        const Server server(Reply::raw(answer));
        const support::LogCapture log;
        EXPECT_EQ(send_once(server.request()), -1) << answer;
        EXPECT_EQ(log.text(), complaint);
    }
}

TEST(HttpClient, GivesUpAtItsTimeLimitUnlessCancelledFirst) {
    // Promises 9 bytes and sends 4, so the transfer can end only by the time limit or a
    // cancellation.
    const Server server(Reply::stall("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf"));
    const Cancellation unsent;
    // A cancellation that is never sent must behave like none at all. These two rounds account for
    // the first two requests the server receives.
    for (const Cancellation* cancellation : {static_cast<const Cancellation*>(nullptr), &unsent}) {
        HttpResponse response;
        EXPECT_EQ(HttpClient(std::chrono::milliseconds(200), cancellation)
                      .send(response, server.request()),
                  CURLE_OPERATION_TIMEDOUT);
    }

    Cancellation sent;
    // The third request is the one below, so the cancellation arrives while its transfer is under
    // way.
    std::thread canceller([&] {
        (void)support::eventually([&] { return server.received().size() == 3; });
        sent.cancel();
    });
    HttpResponse response;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpClient(std::chrono::seconds(30), &sent).send(response, server.request()),
              CURLE_ABORTED_BY_CALLBACK);
    // Far below the limit of 30 seconds, which shows that the cancellation ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    canceller.join();
}

/// The descriptor flags of this process's connection to the port.
std::optional<int> flags_of_connection_to(std::uint16_t port) {
    // The server shares this process, but the peer of its accepted socket is the client's port,
    // and a listening socket has no peer. So only the client's end matches; descriptors that are
    // not sockets fail in getpeername.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int descriptor = std::stoi(entry.path().filename());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
            return fcntl(descriptor, F_GETFD);
        }
    }
    return std::nullopt;
}

TEST(HttpClient, KeepsItsConnectionFromChildProcessesAndLeavesSignalsAlone) {
    std::atomic<bool> close_on_exec = false;
    std::atomic<bool> signal_untouched = false;
    // The handler looks while the client waits for its answer, when the connection is open and any
    // change to the signal would be in force. The port follows the colon in the Host header. If no
    // connection is found, the empty optional compares unequal and the check fails.
    const HttpsServer server([&](const feedsim::HttpRequest& request) {
        const std::string host = request.header("Host").value_or("");
        close_on_exec =
            flags_of_connection_to(std::stoi(host.substr(host.find(':') + 1))) == FD_CLOEXEC;
        struct sigaction action {};
        signal_untouched =
            sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_DFL;
        return http_reply("200 OK");
    });
    // A bare HttpsServer, unlike Server, does not name its certificate, so this is done by hand.
    const ScopedVariable trust("SSL_CERT_FILE", server.certificate_file());
    // Fixes the starting point, so that the handler can tell a changed action from one set
    // earlier.
    std::signal(SIGPIPE, SIG_DFL);

    ASSERT_EQ(send_once(request_to(server.address())), 0);
    EXPECT_TRUE(close_on_exec);
    EXPECT_TRUE(signal_untouched);
}

/// For what a process decides or does only once.
class HttpClientInANewProcess : public testing::Test {
protected:
    // The child runs the test binary afresh, so nothing decided by earlier tests carries over.
    HttpClientInANewProcess() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

int traced_exchange() {
    const ScopedVariable verbose("CURLOPT_VERBOSE", "");
    // Each credential contains the word "secret", so one search of the trace covers them all. The
    // folded cookie line ends in a colon and could pass for a header of its own, yet it must be
    // masked too.
    const Server server(http_reply("200 OK", "secret",
                                   {{"x-tov-auth-token", "secret"},
                                    {"Set-Cookie", "a=secret;\r\n\tb=secret:"},
                                    {"Age", "3"}}));
    HttpRequest request = server.request();
    request.method = HttpMethod::POST;
    request.body.append("secret", 6);
    // Longer than libcurl sends, and so traces, in one piece.
    request.headers.add("Cookie", std::string(100000, 'c') + "secret");
    for (const char* name : {"X-Tov-Auth-Token", "X-Tov-TovSessionId", "X-NuboSig-Key"}) {
        request.headers.add(name, "secret");
    }
    return send_once(request);
}

TEST_F(HttpClientInANewProcess, TracesWithoutCredentials) {
    // The child exits with the result of the exchange, so the trace counts only if the transfer
    // itself worked.
    EXPECT_EXIT(std::exit(traced_exchange()), ExitedWithCode(0),
                AllOf(HasSubstr("* Connected to"), HasSubstr("> POST /path HTTP/1.1\n"),
                      HasSubstr("> Cookie: ********\n"), HasSubstr("< Set-Cookie: ********\n"),
                      HasSubstr("< Age: 3\n"), Not(HasSubstr("secret"))));
}

/// Traces to standard error, made a pipe whose reader has gone. 0 when no SIGPIPE stayed pending.
int trace_to_broken_pipe() {
    // Each step has its own exit status. A SIGPIPE that gets through ends the child by a signal,
    // which is no exit status at all; one that was blocked and then left pending gives 3.
    if (!test::break_standard_error()) return 1;
    if (traced_exchange() != 0) return 2;
    return test::sigpipe_pending() ? 3 : 0;
}

TEST_F(HttpClientInANewProcess, TracesToAStandardErrorThatNobodyReads) {
    EXPECT_EXIT(std::_Exit(trace_to_broken_pipe()), ExitedWithCode(0), "");
}

int send_around_global_cleanup() {
    const Server server;
    {
        HttpClient client;
        HttpResponse response;
        if (client.send(response, server.request()) != 0) return 1;
        // Called while a client is alive, this must not disturb the library: another client can
        // still send. Once the block has ended that client's life, the second call takes effect
        // and a new client gets -1.
        HttpClient::global_cleanup();
        if (send_once(server.request()) != 0) return 2;
    }
    HttpClient::global_cleanup();
    return send_once(server.request()) == -1 ? 0 : 3;
}

TEST_F(HttpClientInANewProcess, GlobalCleanupSparesLiveClientsAndShutsOutLaterOnes) {
    EXPECT_EXIT(std::exit(send_around_global_cleanup()), ExitedWithCode(0),
                "Error initializing CURL handle");
}

std::atomic<int> transfers_done{0};

bool transfers_go_on() {
    // Counts from the present total, so three transfers must finish after the call; earlier ones
    // prove nothing.
    const int wanted = transfers_done + 3;
    return support::eventually([wanted] { return transfers_done >= wanted; });
}

[[noreturn]] void exit_amid_transfers(const HttpRequest& request) {
    // Handlers run in reverse, so this one follows any that the transfers register.
    std::atexit([] {
        // Leaves at once with _Exit, since calling exit again from within a handler is undefined.
        if (!transfers_go_on()) std::_Exit(2);
    });
    // The thread keeps its own copy of the request and is detached, so nothing stops it: it goes
    // on sending while the exit handlers run.
    std::thread([request] {
        for (HttpClient client;;) {
            HttpResponse response;
            if (client.send(response, request) == 0) ++transfers_done;
        }
    }).detach();
    // Waits until transfers are under way. Status 1 means they never got going, 2 that they
    // stopped during exit.
    std::exit(transfers_go_on() ? 0 : 1);
}

TEST_F(HttpClientInANewProcess, TheHostMayExitDuringATransfer) {
    // The new process runs this test from the top too, and is to use its parent's server.
    std::optional<Server> server;
    std::optional<ScopedVariable> address;
    // The parent finds the variable unset, starts the server and sets it; the child inherits it,
    // together with the variable that names the certificate, and so skips this block.
    if (std::getenv("PARENT_SERVER") == nullptr) {
        server.emplace();
        address.emplace("PARENT_SERVER", (*server)->address());
    }
    EXPECT_EXIT(exit_amid_transfers(request_to(std::getenv("PARENT_SERVER"))), ExitedWithCode(0),
                "");
}

}  // namespace
}  // namespace brio
