/*
 * Runs a subscriber against a loopback broadcast port and checks what it forwards to its workers.
 * Frame sets go from the port's XPUB socket to the subscriber, which puts a worker index in front
 * and a receive time behind; the index is a hash of the instrument topic modulo the number of
 * workers. Some tests look at the hash, the subscription frames and the forwarded frames directly,
 * others put four real workers behind the subscriber and read what they deliver. Publishers drop
 * what is sent before a subscription is in place, so the setup waits for it, and marker messages
 * show when earlier traffic has been handled.
 */
#include "channels/subscriber.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zmq_addon.hpp>

#include "broadcast_fixtures.h"
#include "channels/worker.h"
#include "support/log_capture.h"
#include "wire/servermessages.h"

namespace Corvane::Ravimore::testing {
namespace {

using namespace std::string_literals;

constexpr const char* loopback = "tcp://127.0.0.1";

// Pins exact values, since the hash decides which worker gets an instrument. The key of one 0xff
// byte tells signed from unsigned: sign extension would turn 255 into -1 and change the result. An
// empty key hashes to 0 and so falls to worker 0 whatever their number.
TEST(WorkerHash, KeepsItsValuesAndTakesBytesUnsigned) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"5|X|US|ABC|", 0x799b0619c0fd707eULL},
        {"abc", 0x591bb2c715e44a7bULL},
        {"a", 0x3d38188654ef1dbfULL},
        {"\xff", 0x218afd2f8d0539e2ULL},
        {"", 0},
    };
    for (const auto& [key, hash] : cases) EXPECT_EQ(worker_hash(key), hash) << key;
    // The low byte 0x7e is 126, which leaves 2 when divided by 4.
    EXPECT_EQ(worker_hash("5|X|US|ABC|") % 4, 2U);
    EXPECT_EQ(worker_hash("a") % 8, 7U);
}

/// A broadcast port of the test's own: an XPUB on a loopback port that the system picks.
struct BroadcastPort {
    // Options come before the bind, since ZeroMQ applies most of them only to endpoints set up
    // later. A send limit of 0 means no limit, so a burst is queued rather than dropped; a linger
    // of 0 lets the socket close without waiting for unsent messages.
    BroadcastPort() {
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::sndhwm, 0);
        socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(support::patience.count() * 1000));
        socket.bind(std::string(loopback) + ":*");
        // The wildcard has become a real port by now. Its digits stand behind the last colon; the
        // first one belongs to the scheme.
        const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
        number = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    }

    /// The next subscription frame from a client; empty when none came in time.
    std::string receive() {
        zmq::message_t frame;
        // A subscription reaches an XPUB socket as a message: a byte of 1 to subscribe or 0 to
        // unsubscribe, then the topic. A real frame thus has at least one byte and cannot be
        // mistaken for the empty result.
        if (!socket.recv(frame)) return {};
        return frame.to_string();
    }

    void send(const feedsim::Frames& frames) { to_multipart(frames).send(socket); }

    // Must stay ahead of the socket: members are destroyed in reverse order, and ending a context
    // waits until its sockets are closed.
    zmq::context_t context;
    zmq::socket_t socket{context, zmq::socket_type::xpub};
    std::uint16_t number = 0;
};

class SubscriberTest : public ::testing::Test, protected ComponentEnvironment {
protected:
    // The worker count is the divisor for the index, so it must match the number of workers that
    // get connected. A failed start is noted with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::shared_ptr<Subscriber> make_subscriber(std::uint64_t worker_count) {
        auto subscriber =
            std::make_shared<Subscriber>(reports.state_callback(), 2, port.number, worker_count, 0,
                                         subscriber_factories, latency);
        EXPECT_FALSE(subscriber->start().failed());
        return subscriber;
    }

    /// Connected to the port and subscribed to everything on it.
    void open(Subscriber& subscriber) {
        expect_ok(subscriber.connect(requests, loopback, Uuid{}));
        expect_ok(subscriber.subscribe(requests, "", port.number, ""));
        // Waiting for this frame is essential, because the port would drop anything sent before
        // the subscription arrives. The empty topic makes it a lone byte of 1.
        ASSERT_EQ(port.receive(), "\x01");
    }

    Reports reports;
    BroadcastPort port;
    /// Those of the subscriber; the workers and the test's own sockets use `factories`.
    ComponentFactories subscriber_factories = factories;
};

TEST_F(SubscriberTest, ReportsTheConnectionAndSendsSubscriptionFrames) {
    auto subscriber = make_subscriber(1);
    // Connecting at once: the monitor is attached by the time the subscriber has started.
    expect_ok(subscriber->connect(requests, loopback, Uuid{}));
    ASSERT_TRUE(support::eventually([&] { return reports.states() == std::vector<bool>{true}; }));

    expect_ok(subscriber->subscribe(requests, "T1|", port.number, "ignored"));
    EXPECT_EQ(port.receive(), std::string("\x01T1|", 4));
    expect_ok(subscriber->unsubscribe(requests, "T1|", port.number));
    EXPECT_EQ(port.receive(), std::string("\x00T1|", 4));

    expect_ok(subscriber->disconnect(requests, loopback));
    // Read without waiting, so the loss of the connection has to be reported before disconnect
    // returns.
    EXPECT_EQ(reports.states().at(1), false);
}

TEST_F(SubscriberTest, AnswersRequestsItCannotServeWithAnError) {
    auto subscriber = make_subscriber(1);
    zmq::multipart_t none;
    zmq::multipart_t reply;
    // Issued directly, because the connect call would supply the arguments. The error text gives
    // CONNECT as its number, 0.
    EXPECT_EQ(subscriber->issue_request(requests, ComponentRequest::CONNECT, none, reply, false),
              Error(errc::bad_argument, "Wrong number of args to 0: 1"));
    EXPECT_EQ(
        subscriber->issue_request(requests, static_cast<ComponentRequest>(9), none, reply, false),
        Error(errc::bad_component_message, "Unknown request type: 9"));
    EXPECT_EQ(subscriber->connect(requests, "nowhere://at-all", Uuid{}).error_code(),
              errc::transport);
    EXPECT_EQ(subscriber->disconnect(requests, loopback).error_code(), errc::transport);
}

/// A worker frame set, as a socket of the test's own receives it.
struct Routed {
    std::uint64_t index;
    std::vector<std::string> frames;
    std::int64_t receive_time;
};

TEST_F(SubscriberTest, DealsEachFrameSetToTheWorkerOfItsInstrument) {
    auto subscriber = make_subscriber(4);
    auto all_workers = factories.socket_factory->create(ZMQ_SUB);
    all_workers->setsockopt(ZMQ_SUBSCRIBE, "", 0);
    // A short wait, so that a failed attempt below soon leads to another marker.
    kpo::set_int_option(*all_workers, ZMQ_RCVTIMEO, 1000);
    all_workers->connect(subscriber->pub_address());
    open(*subscriber);

    const auto receive = [&] {
        zmq::multipart_t frames;
        EXPECT_TRUE(all_workers->recv(frames, 0));
        Routed routed{};
        std::memcpy(&routed.index, frames.front().data(), sizeof routed.index);
        std::memcpy(&routed.receive_time, frames.back().data(), sizeof routed.receive_time);
        EXPECT_EQ(frames.front().size(), 8U);
        EXPECT_EQ(frames.back().size(), 8U);
        // Takes off the index in front and the time behind, leaving what the port sent.
        frames.pop();
        frames.remove();
        while (!frames.empty()) routed.frames.push_back(frames.popstr());
        return routed;
    };
    // The socket's subscription takes a moment to reach the publisher, so markers go out until one
    // arrives. The last of a sentinel's four copies comes after every one of them.
    ASSERT_TRUE(support::eventually([&] {
        port.send(feedsim::snapshot_complete(feedsim::new_uuid(), feedsim::new_uuid(), 0));
        zmq::multipart_t frames;
        return all_workers->recv(frames, 0);
    }));
    const std::string sentinel = feedsim::new_uuid();
    port.send(feedsim::snapshot_complete(feedsim::new_uuid(), sentinel, 0));
    kpo::set_int_option(*all_workers, ZMQ_RCVTIMEO, 30'000);
    // Discards leftover markers and also the sentinel's copies for workers 0, 1 and 2. After the
    // copy for 3 the stream is empty, so the checks below can go by position.
    for (Routed stale = receive(); stale.frames.at(0) != sentinel || stale.index != 3;) {
        stale = receive();
    }

    support::LogCapture log(brio::DEB_TRACE);
    const std::string one_time_topic = feedsim::new_uuid();
    const std::string body = body_with_sequence(1);
    const feedsim::Frames live = feedsim::live_update("5|X|US|ABC|", body, 77);
    const feedsim::Frames snapshot =
        feedsim::snapshot_update(feedsim::new_uuid(), one_time_topic, "5|X|US|ABC|", body);
    const std::string short_topic(one_time_prefix_length, 'a');
    port.send({"5|X|US|ABC|"});                             // too few frames
    port.send({"5|X|US|ABC|", ""});                         // empty header
    port.send({"5|X|US|ABC|", "\x00\x00\x00\x00"s, body});  // header cut short
    port.send(live);
    port.send(snapshot);
    port.send({short_topic, feedsim::header(feedsim::StreamingType::snapshot_update), body});
    port.send(feedsim::snapshot_complete(feedsim::new_uuid(), one_time_topic, 1));

    // The first two sets are dropped, so this is the third. Its header of four bytes is forwarded
    // all the same; here only an empty one stops a set.
    const Routed cut_short = receive();
    EXPECT_EQ(cut_short.index, 2U);
    const Routed routed_live = receive();
    EXPECT_EQ(routed_live.index, 2U);
    EXPECT_EQ(routed_live.frames, std::vector<std::string>(live.begin(), live.end()));
    EXPECT_GT(routed_live.receive_time, 0);
    const Routed routed_snapshot = receive();
    // The same worker as for the live update, although a random one-time topic stands in front:
    // only the instrument topic behind it is hashed. A snapshot and the live updates of its
    // instrument therefore meet in one worker.
    EXPECT_EQ(routed_snapshot.index, 2U);
    EXPECT_EQ(routed_snapshot.frames, std::vector<std::string>(snapshot.begin(), snapshot.end()));
    // With nothing behind the prefix, the whole topic is hashed. Hashing the empty rest would give
    // 0 and send every such set to worker 0.
    EXPECT_EQ(receive().index, worker_hash(short_topic) % 4);
    // A completion marker is copied to each worker in index order, since any of them may have a
    // share of the snapshot.
    for (std::uint64_t index = 0; index < 4; ++index) EXPECT_EQ(receive().index, index);

    EXPECT_TRUE(log.contains("Received message with too few frames: "));
    EXPECT_TRUE(log.contains("Received message with bad metadata: "));
}

/// A subscriber on the test's port and four workers behind it, as a consumer has them.
class RelayTest : public SubscriberTest {
protected:
    static constexpr std::uint64_t worker_count = 4;

    void SetUp() override {
        subscriber = make_subscriber(worker_count);
        // The id doubles as the position in `workers`, so entry i of what `collect` returns holds
        // the instruments whose hash leaves i.
        for (std::uint64_t id = 0; id < worker_count; ++id) {
            auto worker =
                std::make_shared<Worker>(reports.message_callback(), reports.completion_callback(),
                                         static_cast<std::int32_t>(id), 0, factories, latency);
            ASSERT_FALSE(worker->start().failed());
            expect_ok(worker->connect(requests, subscriber->pub_address(), Uuid{}));
            workers.push_back(std::move(worker));
        }
        // Workers connected before the subscription miss nothing that follows it.
        open(*subscriber);
    }

    /// Returns once every worker has handled what was sent before: a marker goes to each of them,
    /// behind the rest.
    void flush() {
        // Read before the marker goes out. Read afterwards, the count could already include some
        // of the four new reports, and the wait would be for more than will come.
        const std::size_t before = reports.messages().size();
        port.send(feedsim::snapshot_complete(feedsim::new_uuid(), feedsim::new_uuid(), 0));
        ASSERT_TRUE(support::eventually(
            [&] { return reports.messages().size() >= before + worker_count; }));
    }

    /// Everything delivered, worker by worker, once `count` messages have come in all.
    std::vector<ToolkitMessageDeque> collect(std::size_t count) {
        std::deque<Delivered<Worker>> delivered;
        for (auto& worker : workers) delivered.emplace_back(*worker);
        EXPECT_TRUE(support::eventually([&] {
            // The sum starts again from zero on each attempt, so it relies on `take` giving all
            // that a queue has gathered so far, not just what is new.
            std::size_t total = 0;
            for (auto& queue : delivered) total += queue.take();
            return total >= count;
        }));
        std::vector<ToolkitMessageDeque> result;
        result.reserve(delivered.size());
        for (auto& queue : delivered) result.push_back(std::move(queue.messages()));
        return result;
    }

    /// The topics of what `collect` gathers, sorted.
    std::vector<std::string> collected_topics(std::size_t count) {
        std::vector<std::string> topics;
        for (const auto& queue : collect(count)) {
            for (const auto& message : queue) topics.push_back(message->topic);
        }
        // Workers run independently, so there is no fixed order between their queues.
        std::sort(topics.begin(), topics.end());
        return topics;
    }

    std::shared_ptr<Subscriber> subscriber;
    std::vector<std::shared_ptr<Worker>> workers;
};

TEST_F(RelayTest, DeliversEveryUpdateOnceAndInOrderForEachInstrument) {
    constexpr int instruments = 200;
    constexpr int updates_each = 50;
    const auto topic = [](int instrument) { return "5|X|US|I" + std::to_string(instrument) + "|"; };
    // The inner loop runs over the instruments, so two updates of one instrument have 199 others
    // between them. In all, 200 * 50 = 10,000 are sent.
    for (int sequence = 0; sequence < updates_each; ++sequence) {
        for (int instrument = 0; instrument < instruments; ++instrument) {
            port.send(feedsim::live_update(topic(instrument), body_with_sequence(sequence)));
        }
    }

    flush();
    const auto by_worker = collect(instruments * updates_each);
    std::map<std::string, std::vector<std::int64_t>> sequences;
    for (std::size_t index = 0; index < by_worker.size(); ++index) {
        for (const auto& message : by_worker[index]) {
            EXPECT_EQ(worker_hash(message->topic) % worker_count, index) << message->topic;
            sequences[message->topic].push_back(int64_field(*message, feedsim::field::sequence));
        }
    }
    std::vector<std::int64_t> expected(updates_each);
    for (int sequence = 0; sequence < updates_each; ++sequence) expected[sequence] = sequence;
    ASSERT_EQ(sequences.size(), static_cast<std::size_t>(instruments));
    // Exactly 0 to 49 in this order rules out loss, duplicates and swaps at once.
    for (const auto& [name, received] : sequences) EXPECT_EQ(received, expected) << name;
    for (const auto& queue : by_worker) EXPECT_FALSE(queue.empty());
}

TEST_F(RelayTest, DeliversASnapshotBeforeTheLiveUpdatesThatFollowIt) {
    const std::string one_time_topic = feedsim::new_uuid();
    const std::string request_id = feedsim::new_uuid();
    // Every worker must be told, as the instruments under 5|X| are spread over them. The limit of
    // 1000 is out of reach: at most 2 * 40 = 80 updates are held, so none is lost to a full queue.
    for (auto& worker : workers) {
        expect_ok(worker->set_pending_snapshots(requests, one_time_topic, "5|X|", 1000));
    }
    constexpr int instruments = 40;
    const auto topic = [](int instrument) { return "5|X|US|S" + std::to_string(instrument) + "|"; };
    const auto live = [&](int instrument, std::int64_t sequence, std::uint64_t time) {
        port.send(feedsim::live_update(topic(instrument), body_with_sequence(sequence), time));
    };
    // Each instrument: one update that the snapshot holds already, the snapshot, a newer update.
    for (int instrument = 0; instrument < instruments; ++instrument) live(instrument, 1, 1000);
    for (int instrument = 0; instrument < instruments; ++instrument) {
        port.send(feedsim::snapshot_update(
            request_id, one_time_topic, topic(instrument),
            feedsim::encode({{feedsim::field::msg_genesis, std::int64_t{1000}},
                             {feedsim::field::sequence, std::int64_t{0}}},
                            feedsim::Encoding::msg_t)));
    }
    for (int instrument = 0; instrument < instruments; ++instrument) live(instrument, 2, 1001);

    const std::size_t markers_before = reports.messages().size();
    port.send(feedsim::snapshot_complete(request_id, one_time_topic, instruments));
    // As the engine does: once every worker has passed the marker on, the snapshot is complete.
    ASSERT_TRUE(support::eventually(
        [&] { return reports.messages().size() >= markers_before + worker_count; }));
    for (auto& worker : workers) expect_ok(worker->snapshot_complete(requests, one_time_topic));
    ASSERT_TRUE(support::eventually([&] { return reports.completions().size() == worker_count; }));
    // Sent only once all completions are in, so these are not held and must come behind the
    // released ones.
    for (int instrument = 0; instrument < instruments; ++instrument) live(instrument, 3, 1002);
    flush();

    std::uint32_t counted = 0;
    for (const auto& completion : reports.completions()) {
        EXPECT_FALSE(completion.error.failed()) << completion.error;
        EXPECT_EQ(completion.topic, "5|X|");
        // Each worker counts only the snapshot updates it received itself, so the counts have to
        // add up to 40.
        counted += completion.count;
    }
    EXPECT_EQ(counted, static_cast<std::uint32_t>(instruments));

    std::map<std::string, std::vector<std::int64_t>> sequences;
    for (const auto& queue : collect(instruments * 3)) {
        for (const auto& message : queue) {
            sequences[message->topic].push_back(int64_field(*message, feedsim::field::sequence));
        }
    }
    ASSERT_EQ(sequences.size(), static_cast<std::size_t>(instruments));
    for (const auto& [name, received] : sequences) {
        // Update 1 has the snapshot's own time, 1000, and is dropped; 2, at 1001, is released
        // behind the snapshot's 0; 3 came after completion.
        EXPECT_EQ(received, (std::vector<std::int64_t>{0, 2, 3})) << name;
    }
}

TEST_F(RelayTest, DropsBadFrameSetsAndDeliversTheNextGoodOne) {
    const std::string body = body_with_sequence(1);
    const std::string big_body =
        feedsim::encode({{feedsim::field::sequence, std::int64_t{2}},
                         {feedsim::field::description, std::string(60'000, 'd')}},
                        feedsim::Encoding::iter_map);
    std::string long_header = feedsim::header(feedsim::StreamingType::streaming_update, 5);
    // Extra bytes behind a valid header are no error: this set must be delivered.
    long_header += std::string(100, '\x7f');
    // The topics of 70,000 bytes exceed the 65,535 that a sixteen-bit length can express, once in
    // the topic as a whole and once in the symbol part of a well-formed one.
    const std::vector<feedsim::Frames> bad = {
        {},
        {"5|X|US|BAD|"},
        {"5|X|US|BAD|", ""},
        {"5|X|US|BAD|", feedsim::header(feedsim::StreamingType::streaming_update)},
        {"5|X|US|BAD|", feedsim::header(feedsim::StreamingType::streaming_update), ""},
        {"5|X|US|BAD|", feedsim::header(feedsim::StreamingType::streaming_update), "\x02junk"},
        {"5|X|US|BAD|", feedsim::header(9), body},
        {"5|X|US|BAD|", feedsim::header(0, 1, 3), body},
        {std::string(70'000, 'T'), feedsim::header(feedsim::StreamingType::streaming_update), body},
        {"5|X|US|" + std::string(70'000, 'V') + "|",
         feedsim::header(feedsim::StreamingType::streaming_update), body},
    };
    support::LogCapture log;
    for (const auto& frames : bad) {
        if (frames.empty()) {
            // A multipart message without parts would send nothing, so a single empty frame stands
            // for this case.
            port.socket.send(zmq::message_t{}, zmq::send_flags::none);
        } else {
            port.send(frames);
        }
    }
    port.send({"5|X|US|LONG|", long_header, big_body});
    port.send(feedsim::live_update("5|X|US|GOOD|", body));
    flush();

    // The BAD sets went out ahead of the marker in `flush`, so one that got through would be in
    // the queues by now and break this exact match.
    EXPECT_EQ(collected_topics(2), (std::vector<std::string>{"5|X|US|GOOD|", "5|X|US|LONG|"}));
}

/// A publisher whose next message fails once at its second part, when armed. Only a fake can fail
/// a publisher part way through a message and go on working.
class PartFailingPublisher final : public kpo::ISocket {
public:
    explicit PartFailingPublisher(std::shared_ptr<kpo::ISocket> socket)
        : m_socket(std::move(socket)) {}

    void arm() { m_armed = true; }

    void setsockopt(int option, const void* value, std::size_t length) override {
        m_socket->setsockopt(option, value, length);
    }
    void getsockopt(int option, void* value, std::size_t* length) override {
        m_socket->getsockopt(option, value, length);
    }
    bool send(zmq::message_t& message, int flags) override {
        fail_if_due();
        const bool sent = m_socket->send(message, flags);
        // ZMQ_SNDMORE says that another part follows, so the next send is inside a message. When
        // the check above throws, nothing has been handed on and this flag stays as it was, ready
        // for the part to be sent again.
        m_in_message = (flags & ZMQ_SNDMORE) != 0;
        return sent;
    }
    std::size_t send(const void* buffer, std::size_t length, int flags) override {
        fail_if_due();
        const std::size_t sent = m_socket->send(buffer, length, flags);
        m_in_message = (flags & ZMQ_SNDMORE) != 0;
        return sent;
    }
    bool recv(zmq::multipart_t& message, int flags) override {
        return m_socket->recv(message, flags);
    }
    bool recv(zmq::message_t& message, int flags) override {
        return m_socket->recv(message, flags);
    }
    std::size_t recv(void* buffer, std::size_t length, int flags) override {
        return m_socket->recv(buffer, length, flags);
    }
    void close() override { m_socket->close(); }
    void bind(const std::string& address) override { m_socket->bind(address); }
    void unbind(const std::string& address) override { m_socket->unbind(address); }
    void connect(const std::string& address) override { m_socket->connect(address); }
    void disconnect(const std::string& address) override { m_socket->disconnect(address); }
    bool connected() const override { return m_socket->connected(); }

private:
    void fail_if_due() {
        // The order of the two conditions matters: at a first part the exchange is not reached and
        // the arming stays. At the second part it clears the flag as it reads it, so only one send
        // fails and a retry gets through.
        if (m_in_message && m_armed.exchange(false)) throw zmq::error_t(EFAULT);
    }

    std::shared_ptr<kpo::ISocket> m_socket;
    std::atomic<bool> m_armed = false;
    bool m_in_message = false;
};

/// Makes every publisher a `PartFailingPublisher`.
class PartFailingFactory final : public kpo::ISocketFactory {
public:
    explicit PartFailingFactory(std::shared_ptr<kpo::ISocketFactory> factory)
        : m_factory(std::move(factory)) {}

    std::unique_ptr<kpo::ISocket> create_unique(int type) override {
        if (type != ZMQ_PUB) return m_factory->create_unique(type);
        auto publisher = std::make_unique<PartFailingPublisher>(m_factory->create(type));
        // Does not own the publisher: the pointer is valid only while whoever receives it keeps
        // the socket.
        m_publisher = publisher.get();
        return publisher;
    }
    // Goes through `create_unique` so that a publisher asked for as shared is wrapped and
    // remembered too.
    std::shared_ptr<kpo::ISocket> create(int type) override { return create_unique(type); }

    /// The last publisher made.
    PartFailingPublisher* publisher() const { return m_publisher; }

private:
    std::shared_ptr<kpo::ISocketFactory> m_factory;
    PartFailingPublisher* m_publisher = nullptr;
};

class InterruptedRelayTest : public RelayTest {
protected:
    // Runs before SetUp, which creates the subscriber, so the subscriber's publisher comes from
    // the failing factory while the workers keep the ordinary one.
    InterruptedRelayTest() { subscriber_factories.socket_factory = failing; }

    std::shared_ptr<PartFailingFactory> failing =
        std::make_shared<PartFailingFactory>(factories.socket_factory);
};

// A frame set left part way would take the next one in as its own tail, and both would be lost.
TEST_F(InterruptedRelayTest, AFrameSetThatFailsPartWayGoesOutWholeAndApartFromTheNext) {
    ASSERT_NE(failing->publisher(), nullptr);
    // Armed once everything is connected. For ONE the index goes out and the next part fails once,
    // so the subscriber has to finish that message before it begins TWO.
    failing->publisher()->arm();
    port.send(feedsim::live_update("5|X|US|ONE|", body_with_sequence(1)));
    port.send(feedsim::live_update("5|X|US|TWO|", body_with_sequence(2)));
    flush();

    EXPECT_EQ(collected_topics(2), (std::vector<std::string>{"5|X|US|ONE|", "5|X|US|TWO|"}));
}

TEST_F(RelayTest, CanBeDestroyedWhileUpdatesFlow) {
    const std::string one_time_topic = feedsim::new_uuid();
    // Worker 0 may hold up to 10 updates from here on, so it can be destroyed with a queue that
    // was never completed.
    expect_ok(workers[0]->set_pending_snapshots(requests, one_time_topic, "5|X|", 10));
    // All sent at once, so that the port is idle when the subscriber goes: the sending side of this
    // version of ZeroMQ may abort when a connection ends in the middle of a message.
    for (int sequence = 0; sequence < 50'000; ++sequence) {
        port.send(feedsim::live_update("5|X|US|I" + std::to_string(sequence % 50) + "|",
                                       body_with_sequence(sequence)));
    }
    Delivered some(*workers[1]);
    // One delivered update proves that the flow has begun; the rest of the 50,000 may still be
    // under way.
    EXPECT_TRUE(some.wait_for(1));
    // The subscriber goes first, while the workers are still connected to it. Nothing is checked
    // afterwards: the test passes if neither step hangs or crashes.
    subscriber.reset();
    workers.clear();
}

}  // namespace
}  // namespace Corvane::Ravimore::testing
