/*
 * Runs real monitors on DEALER sockets that connect to a ROUTER over loopback TCP. The fixture
 * attaches each monitor before its socket connects, a helper thread runs `start`, and the reports
 * are gathered under a lock for the test thread to wait on. The tests cover queued events,
 * reconnection, separate addresses, stopping early or late, and monitors whose socket was refused
 * or has closed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kpo/zmqmonitor.h"
#include "kpo/zmqsocket.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace kpo {
namespace {

using ::testing::ElementsAre;

/// What one monitor reported, from its own thread.
class Reports {
public:
    // The handler keeps a bare `this`, so the object must outlive the monitor's thread; the tests
    // declare it before the thread.
    std::function<void(bool)> handler() {
        return [this](bool connected) {
            const std::lock_guard lock(m_mutex);
            m_reports.push_back(connected);
        };
    }

    // Returns a copy, so that a matcher works on a list the monitor's thread cannot change
    // meanwhile.
    std::vector<bool> get() const {
        const std::lock_guard lock(m_mutex);
        return m_reports;
    }

    [[nodiscard]] bool wait_for_count(std::size_t count) const {
        // At least `count`, so a surplus report does not look like a timeout; tests that care
        // about the exact list compare it afterwards.
        return support::eventually([&] { return get().size() >= count; });
    }

private:
    mutable std::mutex m_mutex;
    std::vector<bool> m_reports;
};

/// Runs a monitor's `start` on a thread of its own and stops it at the end.
class MonitorThread {
public:
    explicit MonitorThread(std::shared_ptr<ISocketMonitor> monitor)
        : m_monitor(std::move(monitor)),
          m_done(std::async(std::launch::async, [monitor = m_monitor] { monitor->start(); })) {}

    // The future comes from `std::async`, so its destructor blocks until `start` returns. Without
    // the stop here, a test that fails early would hang.
    ~MonitorThread() { (void)stop(); }

    /// False when `start` did not return in time.
    [[nodiscard]] bool stop() {
        m_monitor->stop();
        // Waiting does not use up the future, so a test may call this and the destructor may call
        // it again.
        return m_done.wait_for(support::patience) == std::future_status::ready;
    }

private:
    std::shared_ptr<ISocketMonitor> m_monitor;
    std::future<void> m_done;
};

class MonitorTest : public ::testing::Test {
protected:
    /// A ROUTER on loopback, at the port given or else one that the system picks.
    std::shared_ptr<ISocket> listening_router(const std::string& endpoint = "tcp://127.0.0.1:*") {
        auto router = sockets.create(ZMQ_ROUTER);
        // Unsent messages are dropped on close; otherwise they could hold up the end of the
        // context.
        set_int_option(*router, ZMQ_LINGER, 0);
        router->bind(endpoint);
        char bound[256] = {};
        std::size_t length = sizeof bound;
        // With a wildcard port the real one is known only after the bind, so clients connect to
        // what the socket says it is bound to.
        router->getsockopt(ZMQ_LAST_ENDPOINT, bound, &length);
        // Assigned after the bind because the parameter may refer to this very member, as when a
        // test listens again on the same endpoint.
        this->endpoint = bound;
        return router;
    }

    std::shared_ptr<ISocket> dealer() {
        auto socket = sockets.create(ZMQ_DEALER);
        set_int_option(*socket, ZMQ_LINGER, 0);
        return socket;
    }

    std::shared_ptr<ISocketMonitor> attached_monitor(const std::shared_ptr<ISocket>& socket,
                                                     Reports& reports) {
        auto monitor = monitors.create();
        monitor->set_handler(reports.handler());
        monitor->attach(socket);
        return monitor;
    }

    /// Returns once a message from the dealer has reached the router, so the link is up.
    static void exchange(ISocket& dealer, ISocket& router) {
        // Both calls block, so a link that never comes up hangs the test instead of failing it. A
        // ROUTER puts the sender's identity before the payload, hence the multipart.
        dealer.send("ping", 4, 0);
        zmq::multipart_t received;
        router.recv(received, 0);
    }

    ZmqSocketAdapterFactory sockets;
    ZmqMonitorFactory monitors;
    std::string endpoint;
};

// The exchange proves that the link was up before the monitor's thread existed, so the one report
// must come from an event that had queued since the attach.
TEST_F(MonitorTest, ReportsAConnectionMadeBeforeItStarted) {
    auto router = listening_router();
    auto client = dealer();
    Reports reports;
    auto monitor = attached_monitor(client, reports);
    client->connect(endpoint);
    exchange(*client, *router);

    MonitorThread thread(monitor);
    ASSERT_TRUE(reports.wait_for_count(1));
    EXPECT_THAT(reports.get(), ElementsAre(true));
}

TEST_F(MonitorTest, ReportsALostPeerAndTheReconnection) {
    auto router = listening_router();
    auto client = dealer();
    // Retries after 10 ms instead of libzmq's default of 100 ms, to keep the test short.
    set_int_option(*client, ZMQ_RECONNECT_IVL, 10);
    Reports reports;
    auto monitor = attached_monitor(client, reports);
    MonitorThread thread(monitor);
    client->connect(endpoint);
    ASSERT_TRUE(reports.wait_for_count(1));

    router->close();
    // The loss must be seen before the router returns, which fixes the order of the reports.
    // Retries that fail in between add none, as their events are not among those asked for.
    ASSERT_TRUE(reports.wait_for_count(2));
    router = listening_router(endpoint);
    ASSERT_TRUE(reports.wait_for_count(3));
    EXPECT_THAT(reports.get(), ElementsAre(true, false, true));
}

// Both sockets live in one context, where an address can be bound only once: with a shared one the
// second attach would throw.
TEST_F(MonitorTest, MonitorsOfOneProcessDoNotShareAnAddress) {
    auto router = listening_router();
    auto first = dealer();
    auto second = dealer();
    Reports first_reports;
    Reports second_reports;
    auto first_monitor = attached_monitor(first, first_reports);
    auto second_monitor = attached_monitor(second, second_reports);
    MonitorThread first_thread(first_monitor);
    MonitorThread second_thread(second_monitor);

    first->connect(endpoint);
    second->connect(endpoint);
    ASSERT_TRUE(first_reports.wait_for_count(1));
    ASSERT_TRUE(second_reports.wait_for_count(1));
}

TEST_F(MonitorTest, StopEndsStartAtOnceAndIsRememberedWhenItComesFirst) {
    auto client = dealer();
    Reports reports;
    auto running = attached_monitor(client, reports);
    MonitorThread thread(running);
    // The client never connects, so no event can end the wait; only the wake signal can.
    EXPECT_TRUE(thread.stop());

    // The monitor holds the only lasting share of this dealer.
    auto early = attached_monitor(dealer(), reports);
    early->stop();
    auto done = std::async(std::launch::async, [&] { early->start(); });
    EXPECT_EQ(done.wait_for(support::patience), std::future_status::ready);
}

TEST_F(MonitorTest, AnUnattachedMonitorReturnsAtOnce) {
    support::LogCapture log;
    // A socket that is not a `ZmqSocketAdapter`. The stubs do nothing because `attach` refuses it
    // by its type before it calls any of them.
    class NotZmq final : public ISocket {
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
    auto monitor = monitors.create();
    monitor->attach(std::make_shared<NotZmq>());
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR,
                             "Cannot start ZmqMonitor with socket of the given type"));
    // Runs on the test's own thread, so a `start` that waited would hang here. The refused monitor
    // and the one never attached take the same early return.
    monitor->start();

    monitors.create()->start();
}

TEST_F(MonitorTest, OutlivesTheSocketThatItWatched) {
    auto router = listening_router();
    Reports reports;
    std::shared_ptr<ISocketMonitor> monitor;
    {
        auto client = dealer();
        monitor = attached_monitor(client, reports);
        client->connect(endpoint);
        exchange(*client, *router);
        // The monitor still shares the closed adapter, whose handle is now null. The queued event
        // must still be delivered, and the destructor must skip the detach.
        client->close();
    }
    MonitorThread thread(monitor);
    ASSERT_TRUE(reports.wait_for_count(1));
    // With the watched socket gone, the wake signal must still end the loop.
    EXPECT_TRUE(thread.stop());
}

}  // namespace
}  // namespace kpo
