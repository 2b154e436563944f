/*
 * Exercises the request, data and life-cycle handling of ZmqComponent through a small component
 * that records what reaches it. A test issues requests from its own thread over a DEALER socket;
 * the component's thread takes them in process_command, stores their frames under a mutex, and
 * sends back the error and reply frames that a configurable callback produces. Data frames take a
 * second path, from a PUSH socket to the component's in-process PULL socket. Callbacks have to be
 * in place before start, since the component's thread reads them without a lock. Compile-time
 * assertions also pin down which typed requests the real component kinds offer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channels/componentfactories.h"
#include "channels/controlchannel.h"
#include "channels/recoverychannel.h"
#include "channels/subscriber.h"
#include "channels/worker.h"
#include "channels/zmqcomponent.h"
#include "core/internalthreads.h"
#include "session/sessioncipher.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "wire/jsonmessages.h"

namespace Corvane::Ravimore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string as_text(const zmq::message_t& frame) {
    return frame.to_string();
}

// Expects the request as process_command receives it: the leading flag frame is already gone, so
// frame 0 holds the request number as a raw 32-bit integer.
ComponentRequest number_of(const zmq::multipart_t& request) {
    std::int32_t value = -1;
    std::memcpy(&value, request[0].data(), sizeof value);
    return static_cast<ComponentRequest>(value);
}

// A frame of the wrong size is reported as a test failure but still read: the copy is capped at
// the smaller size, so a short frame leaves the remaining bytes of the result zero and a long one
// is cut off.
std::int32_t as_int(const zmq::message_t& frame) {
    std::int32_t value = 0;
    EXPECT_EQ(frame.size(), sizeof value);
    std::memcpy(&value, frame.data(), std::min(frame.size(), sizeof value));
    return value;
}

/// A component of the test's own: it takes every request, records it and answers as told, and
/// reads a data socket at "inproc://" + its name + "Data".
class TestComponent final : public ZmqComponent,
                            public SubscriptionRequests,
                            public EncryptedRequests,
                            public SnapshotRequests {
public:
    using Answer = std::function<Error(zmq::multipart_t& request, zmq::multipart_t& reply)>;

    TestComponent(std::int32_t id, const ComponentFactories& factories,
                  const std::string& kind = "Test")
        : ZmqComponent(kind, id, factories),
          SubscriptionRequests(this),
          EncryptedRequests(this),
          SnapshotRequests(this),
          data_address("inproc://" + name() + "Data") {}
    // Stopping has to happen here and not in a base destructor: by then the mutex, the records and
    // the callbacks would be destroyed and the overrides below no longer reachable, while the
    // component's thread might still use them.
    ~TestComponent() override { stop(); }

    // Returns a copy made under the lock, so a test can inspect it while the component's thread
    // goes on appending.
    std::vector<std::vector<std::string>> requests() const {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::vector<std::string> data() const {
        const std::lock_guard lock(m_mutex);
        return m_data;
    }
    std::string socket_names() const { return m_poller.socket_names(); }

    const std::string data_address;
    // Set before `start`.
    std::function<Error()> on_setup = [] { return Error::NoError; };
    // The default accepts any request and adds no reply frames, so the caller gets NoError and an
    // empty reply.
    Answer answer = [](zmq::multipart_t&, zmq::multipart_t&) { return Error::NoError; };
    std::function<void(const std::string&)> on_data = [](const std::string&) {};

    // Both flags are written in setup and teardown and read by the test's thread, hence atomic.
    std::atomic<bool> thread_was_internal = false;
    std::atomic<bool> torn_down = false;

private:
    // The data socket is bound and registered before on_setup runs, so a case in which on_setup
    // fails or throws leaves teardown a real socket to close.
    Error setup() override {
        thread_was_internal = is_internal_thread();
        m_data_socket = m_factories.socket_factory->create(ZMQ_PULL);
        m_data_socket->bind(data_address);
        add_socket(name() + "Data", m_data_socket, [this](zmq::multipart_t& message) {
            const std::string text = message.popstr();
            {
                // The text is stored before on_data is called, so a message whose callback throws
                // still shows up in data(). The lock ends first, so a callback does not hold up a
                // test that is reading the records.
                const std::lock_guard lock(m_mutex);
                m_data.push_back(text);
            }
            on_data(text);
        });
        return on_setup();
    }

    void teardown() override {
        // The pointer stays null until setup has assigned it.
        if (m_data_socket) m_data_socket->close();
        // Set last, so a test that sees it true knows that the data socket has been closed.
        torn_down = true;
    }

    // Stores the request as strings, the number in decimal and the arguments as raw bytes, then
    // lets the callback decide. A disconnect from "x" is stored as {"1", "x"}. Storing comes first
    // so that a request is on record even if its callback throws, and the lock is released before
    // a callback that may block.
    Error process_command(zmq::multipart_t& request, zmq::multipart_t& reply) override {
        std::vector<std::string> frames;
        frames.push_back(std::to_string(static_cast<std::int32_t>(request_number(request))));
        for (std::size_t i = 1; i < request.size(); ++i) frames.push_back(as_text(request[i]));
        {
            const std::lock_guard lock(m_mutex);
            m_requests.push_back(frames);
        }
        return answer(request, reply);
    }

    // Guards the two vectors below; mutable so that the const accessors can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::vector<std::string>> m_requests;
    std::vector<std::string> m_data;
    std::shared_ptr<kpo::ISocket> m_data_socket;
};

// A kind offers the typed requests that it serves, and no others, so that sending another one
// fails to compile rather than at run time.
template <typename Kind>
concept OffersSubscriptions = requires(Kind& kind, const ZmqComponent::RequestSocket& socket) {
    // These calls are only checked for validity and never run. Both have to compile for the
    // concept to hold, so a kind with just one of them does not count as offering subscriptions.
    kind.subscribe(socket, std::string());
    kind.unsubscribe(socket, std::string());
};
template <typename Kind>
concept OffersEncryptedRequests = requires(Kind& kind, const ZmqComponent::RequestSocket& socket,
                                           const SessionCipher& cipher) {
    kind.send_encrypted(socket, Uuid(), JsonMessages::Heartbeat(), cipher);
};
template <typename Kind>
concept OffersSnapshotRequests = requires(Kind& kind, const ZmqComponent::RequestSocket& socket) {
    kind.snapshot_complete(socket, std::string());
    kind.unset_pending_snapshots(socket, std::string());
};
// The entries stand for subscriptions, encrypted requests and snapshot requests, in that order, so
// {false, true, false} means encrypted requests alone.
template <typename Kind>
constexpr std::array<bool, 3> offered_requests = {
    OffersSubscriptions<Kind>, OffersEncryptedRequests<Kind>, OffersSnapshotRequests<Kind>};

// Comparing the whole array checks the false entries too: a kind that gains a group of requests
// breaks the build just as one that loses a group does.
static_assert(offered_requests<ControlChannel> == std::array{false, true, false});
static_assert(offered_requests<RecoveryChannel> == std::array{true, false, false});
static_assert(offered_requests<Subscriber> == std::array{true, false, false});
static_assert(offered_requests<Worker> == std::array{false, false, true});

/// The failure of a request that the component did not admit.
Error not_running(ComponentRequest request, const std::string& component) {
    // The text holds the request's number, not its name: DISCONNECT to Test0 gives "Unable to
    // issue 1 request: Test0 is not running".
    return Error(errc::failed, "Unable to issue " +
                                   std::to_string(static_cast<std::int32_t>(request)) +
                                   " request: " + component + " is not running");
}

// Gives the integer's bytes in the machine's own order, as they appear in a recorded frame. The
// length is passed explicitly because the bytes may include zeros: 7001 is 59 1B 00 00 in hex on a
// little-endian machine, and a C string would end at the third byte.
std::string int_bytes(std::int32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

class ComponentTest : public ::testing::Test {
protected:
    // For tests content with the default callbacks. Those that need their own build the component
    // themselves, because it is already running when this returns.
    std::unique_ptr<TestComponent> started_component(std::int32_t id = 0) {
        auto component = std::make_unique<TestComponent>(id, factories);
        EXPECT_EQ(component->start(), Error::NoError);
        return component;
    }

    /// Sends data frames to a component's data socket from a socket of the test's own.
    std::shared_ptr<kpo::ISocket> data_sender(const TestComponent& component) {
        auto sender = factories.socket_factory->create(ZMQ_PUSH);
        // With no linger, closing the socket drops frames that were not delivered, so they cannot
        // hold up the shutdown of the ZeroMQ context.
        kpo::set_int_option(*sender, ZMQ_LINGER, 0);
        sender->connect(component.data_address);
        return sender;
    }

    // Declared before the socket, which is created from it; members are initialised in declaration
    // order.
    ComponentFactories factories = ComponentFactories::create();
    // A DEALER socket does not force sends and receives to alternate, so a request that gets no
    // answer can be followed directly by another one.
    ZmqComponent::RequestSocket requests = factories.socket_factory->create(ZMQ_DEALER);
};

TEST_F(ComponentTest, IsNamedByKindAndIdAndServesItsOwnAddress) {
    auto component = std::make_unique<TestComponent>(3, factories, "Worker");
    ASSERT_EQ(component->start(), Error::NoError);
    EXPECT_EQ(component->name(), "Worker3");
    EXPECT_THAT(component->socket_names(), HasSubstr("Worker3ControlSocket"));
    EXPECT_TRUE(component->thread_was_internal);

    // A request of the raw protocol, without the request client: [flag][number].
    support::LogCapture log;
    auto raw = factories.socket_factory->create(ZMQ_DEALER);
    raw->connect("inproc://Worker3ControlAddress");
    zmq::multipart_t request;
    request.addtyp<std::uint8_t>(0);
    request.addtyp<std::int32_t>(7);
    ASSERT_TRUE(kpo::send_frames(*raw, request, 0));
    zmq::multipart_t answer;
    ASSERT_TRUE(raw->recv(answer, 0));
    // An answer without reply frames has two parts, the error code and its description; success is
    // 0 and an empty text.
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(as_int(answer[0]), 0);
    EXPECT_EQ(as_text(answer[1]), "");

    // Only the flag: answered, and logged, as empty.
    request.addtyp<std::uint8_t>(0);
    // The test relies on the previous send having emptied the multipart message. Otherwise the old
    // flag and number would go out again and the request would not count as empty.
    ASSERT_TRUE(kpo::send_frames(*raw, request, 0));
    ASSERT_TRUE(raw->recv(answer, 0));
    ASSERT_EQ(answer.size(), 2u);
    // The log entry checked below shows this code as 7.
    EXPECT_EQ(as_int(answer[0]), errc::failed);
    EXPECT_EQ(as_text(answer[1]), "Empty control message sent to Worker3");
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR,
                             "Error 7 for Worker3 trying to process control message: Empty "
                             "control message sent to Worker3"));

    // A flag of the wrong size is not served at all, and the next request still is.
    request.addstr("no");
    request.addtyp<std::int32_t>(0);
    ASSERT_TRUE(kpo::send_frames(*raw, request, 0));
    // No answer comes back for this message, so the log is the sign that it was handled. The
    // request that follows then shows that the component's thread is still serving.
    EXPECT_TRUE(log.wait_for("Invalid type, size does not match the message size"));
    zmq::multipart_t args;
    zmq::multipart_t reply;
    EXPECT_EQ(component->issue_request(requests, ComponentRequest::CONNECT, args, reply, false),
              Error::NoError);
}

TEST_F(ComponentTest, TheTypedRequestsCarryTheirArgumentsInOrder) {
    auto component = started_component();
    Uuid id;
    // Fills the id with 1, 2, 3 and so on, so that a shifted, reversed or truncated copy would not
    // compare equal.
    for (std::size_t i = 0; i < Uuid::size; ++i) id.bytes[i] = static_cast<std::uint8_t>(i + 1);
    const std::string id_bytes(id.bytes.begin(), id.bytes.end());

    EXPECT_EQ(component->connect(requests, "tcp://host:1", id), Error::NoError);
    EXPECT_EQ(component->disconnect(requests, "tcp://host:1"), Error::NoError);
    // The short form still sends all its arguments: the expected frames below hold -1 for the
    // number and an empty text.
    EXPECT_EQ(component->subscribe(requests, "ONE|"), Error::NoError);
    EXPECT_EQ(component->subscribe(requests, "TWO|", 7001, "text"), Error::NoError);
    EXPECT_EQ(component->unsubscribe(requests, "TWO|", 7001), Error::NoError);
    EXPECT_EQ(component->set_pending_snapshots(requests, "OTT", "TOPIC|", 100000), Error::NoError);
    EXPECT_EQ(component->unset_pending_snapshots(requests, "OTT"), Error::NoError);

    using Frames = std::vector<std::string>;
    // No waiting is needed before reading the records, because the last call returns only once its
    // answer is in, and by then the earlier requests have been served.
    EXPECT_THAT(component->requests(),
                ElementsAre(Frames{"0", "tcp://host:1", id_bytes}, Frames{"1", "tcp://host:1"},
                            Frames{"2", "ONE|", int_bytes(-1), ""},
                            Frames{"2", "TWO|", int_bytes(7001), "text"},
                            Frames{"3", "TWO|", int_bytes(7001)},
                            Frames{"6", "OTT", "TOPIC|", int_bytes(100000)}, Frames{"7", "OTT"}));
}

TEST_F(ComponentTest, AnAnswerCarriesTheErrorAndTheReplyFrames) {
    auto component = std::make_unique<TestComponent>(0, factories);
    // Fills in reply frames and also fails, to show that an error does not suppress the reply.
    component->answer = [](zmq::multipart_t&, zmq::multipart_t& reply) {
        reply.addstr("first");
        reply.addstr("second");
        return Error(5, "told so");
    };
    ASSERT_EQ(component->start(), Error::NoError);
    support::LogCapture log;

    zmq::multipart_t arguments;
    arguments.addstr("argument");
    // Long enough that the log replaces the contents by a note, while the 8-byte argument before
    // it is printed in full.
    arguments.addstr(std::string(1000, 'x'));
    zmq::multipart_t reply;
    // Must be gone afterwards: the call replaces what the reply held, so exactly the two new
    // frames are left.
    reply.addstr("stale");
    EXPECT_EQ(
        component->issue_request(requests, ComponentRequest::SUBSCRIBE, arguments, reply, false),
        Error(5, "told so"));
    // The call takes the frames out of the arguments, so a caller that wants to repeat a request
    // has to build them again.
    EXPECT_TRUE(arguments.empty());
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply.popstr(), "first");
    EXPECT_EQ(reply.popstr(), "second");
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR,
                             "Error 5 for Test0 trying to process control message: told so, "
                             "request contents:\n[004] 02000000\n[008] argument"
                             "\n[1000] ... (to big to print)"));
}

TEST_F(ComponentTest, AnUnansweredRequestSucceedsOnceSentAndIsServedBeforeTheNext) {
    auto component = std::make_unique<TestComponent>(0, factories);
    std::atomic<bool> release = false;
    component->answer = [&](zmq::multipart_t& request, zmq::multipart_t&) {
        // The callback serves both requests of this test; just the first one is to block and fail.
        if (number_of(request) != ComponentRequest::SNAPSHOT_COMPLETE) return Error::NoError;
        // Keeps the thread busy, so that the next request is queued behind this one.
        EXPECT_TRUE(support::eventually([&] { return release.load(); }));
        return Error(7, "no such snapshot");
    };
    ASSERT_EQ(component->start(), Error::NoError);
    support::LogCapture log;

    // Returns while the callback is still waiting for release. If it waited for the answer,
    // release would not be set in time and the check inside the callback would fail. NoError
    // therefore means sent, not served.
    EXPECT_EQ(component->snapshot_complete(requests, "OTT"), Error::NoError);
    release = true;
    // This request does wait for its answer. As requests are served in order, the first one has
    // been recorded and its error logged by the time it returns, so the checks below need no
    // polling.
    EXPECT_EQ(component->unset_pending_snapshots(requests, "OTT"), Error::NoError);
    EXPECT_THAT(component->requests(),
                ElementsAre(ElementsAre("5", "OTT"), ElementsAre("7", "OTT")));
    // The error of an unanswered request does not reach its caller; it shows up in the log.
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR,
                             "Error 7 for Test0 trying to process control "
                             "message: no such snapshot"));
}

TEST_F(ComponentTest, AnUnknownRequestIsAnsweredWithError1) {
    // Handles requests with the two rejecting helpers of the base class, and derives from none of
    // the typed request groups.
    class ControlLike final : public ZmqComponent {
    public:
        explicit ControlLike(const ComponentFactories& factories)
            : ZmqComponent("ControlChannel", 0, factories) {}
        ~ControlLike() override { stop(); }

    private:
        Error setup() override { return Error::NoError; }
        void teardown() override {}
        Error process_command(zmq::multipart_t& request, zmq::multipart_t&) override {
            // The count includes the number frame. A disconnect has two frames, its number and the
            // address, so it stops here with "Wrong number of args to 1: 2"; the subscription
            // below has four and goes on to unknown_request.
            if (request.size() < 3) return wrong_number_of_args(request);
            return unknown_request(request, "ControlChannel");
        }
    };
    ControlLike component(factories);
    ASSERT_EQ(component.start(), Error::NoError);
    support::LogCapture log;

    EXPECT_EQ(component.disconnect(requests, "tcp://host:1"),
              Error(errc::bad_argument, "Wrong number of args to 1: 2"));
    // As the short form of `subscribe` would send it.
    zmq::multipart_t subscription;
    // Built by hand because this class has no subscribe method to call.
    subscription.addstr("TOPIC|");
    subscription.addtyp<std::int32_t>(-1);
    subscription.addstr("");
    zmq::multipart_t reply;
    EXPECT_EQ(
        component.issue_request(requests, ComponentRequest::SUBSCRIBE, subscription, reply, false),
        Error(errc::bad_component_message, "Unknown request type: 2"));
    // Two entries are expected for one failure: this one carries the text passed to
    // unknown_request, the next one the component's full name with its id.
    EXPECT_TRUE(
        log.contains(brio::BRIO_LOG_ERROR, "Unknown request type '2' sent to ControlChannel"));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR,
                             "Error 1 for ControlChannel0 trying to process control message: "
                             "Unknown request type: 2"));
}

TEST_F(ComponentTest, AnExceptionCostsOnlyItsMessageAndARequestStillGetsItsAnswer) {
    auto component = std::make_unique<TestComponent>(0, factories);
    // Throws on the component's thread for one particular argument. The caller should still get an
    // answer, with errc::failed and the exception's text in the description.
    component->answer = [](zmq::multipart_t& request, zmq::multipart_t&) -> Error {
        if (request.size() > 1 && request[1].to_string() == "bad") {
            throw std::runtime_error("unreadable dictionary");
        }
        return Error::NoError;
    };
    component->on_data = [](const std::string& text) {
        if (text == "bad") throw std::runtime_error("unreadable dictionary");
    };
    ASSERT_EQ(component->start(), Error::NoError);
    support::LogCapture log;

    const Error failed = component->disconnect(requests, "bad");
    EXPECT_EQ(failed.error_code(), errc::failed);
    EXPECT_THAT(failed.description(), HasSubstr("unreadable dictionary"));
    EXPECT_EQ(component->disconnect(requests, "good"), Error::NoError);

    auto sender = data_sender(*component);
    for (const char* text : {"one", "bad", "two"}) sender->send(text, std::strlen(text), 0);
    // Data frames are not answered, so their arrival has to be polled. All three are counted,
    // since "bad" is stored before its callback throws.
    ASSERT_TRUE(support::eventually([&] { return component->data().size() == 3; }));
    EXPECT_THAT(component->data(), ElementsAre("one", "bad", "two"));
    // One thread handles the frames in turn, so once "two" is stored the failure of "bad" has
    // already been logged.
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR,
                             "Error in handler for Test0Data: unreadable dictionary"));
}

TEST_F(ComponentTest, EncryptsTheMessageOrSendsNothing) {
    auto component = started_component();
    const Uuid request_id = new_request_id();
    JsonMessages::Heartbeat heartbeat;
    SessionCipher cipher;

    // A cipher without a key makes the call fail on the caller's side, before anything is sent;
    // the empty record below confirms it.
    EXPECT_EQ(component->send_encrypted(requests, request_id, heartbeat, cipher),
              Error(errc::failed, "Error 1 encrypting request: EMPTY SHARED KEY"));
    EXPECT_TRUE(component->requests().empty());

    std::array<std::uint8_t, 32> key{};
    key[0] = 1;
    cipher.set_key(key);
    ASSERT_EQ(component->send_encrypted(requests, request_id, heartbeat, cipher), Error::NoError);
    const auto sent = component->requests();
    ASSERT_EQ(sent.size(), 1u);
    // The frames are the request number, the request id, the 16-byte initialisation vector and the
    // ciphertext. The assertions on sizes come first because the lines after them index into the
    // record.
    ASSERT_EQ(sent[0].size(), 4u);
    EXPECT_EQ(sent[0][0], "4");
    EXPECT_EQ(sent[0][1], std::string(request_id.bytes.begin(), request_id.bytes.end()));
    ASSERT_EQ(sent[0][2].size(), 16u);

    std::string plaintext;
    std::string error;
    const std::string& iv = sent[0][2];
    const std::string& ciphertext = sent[0][3];
    // Decrypting with the vector taken from the request shows that the receiver needs nothing
    // beyond the key and these frames.
    ASSERT_EQ(cipher.decrypt(
                  {reinterpret_cast<const std::uint8_t*>(ciphertext.data()), ciphertext.size()},
                  {reinterpret_cast<const std::uint8_t*>(iv.data()), iv.size()}, plaintext, error),
              0)
        << error;
    std::string json;
    EXPECT_EQ(plaintext, heartbeat.to_string(json));
}

TEST_F(ComponentTest, AFailedSetUpIsStartsResultAndIsTornDown) {
    // Each case has an id of its own: a closed socket gives up its in-process address only
    // some time after it is closed.
    struct Case {
        std::int32_t id;
        // Covers both ways to fail: a returned error comes out of start unchanged, while a thrown
        // one becomes errc::failed with "Unable to set up", the component's name and the
        // exception's text.
        std::function<Error()> setup;
        Error expected;
    };
    const Case cases[] = {
        {0, [] { return Error(errc::no_descriptor, "Unable to create worker notify queue"); },
         Error(errc::no_descriptor, "Unable to create worker notify queue")},
        {1, []() -> Error { throw zmq::error_t(EMFILE); },
         Error(errc::failed, "Unable to set up Test1: " + std::string(zmq_strerror(EMFILE)))},
    };
    for (const Case& test : cases) {
        const std::string name = "Test" + std::to_string(test.id);
        SCOPED_TRACE(name);
        support::LogCapture log;
        TestComponent component(test.id, factories);
        component.on_setup = test.setup;
        EXPECT_EQ(component.start(), test.expected);
        // Polled rather than read once, so the test does not depend on teardown having finished
        // when start returns.
        EXPECT_TRUE(support::eventually([&] { return component.torn_down.load(); }));
        EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR, "Unable to start " + name + ": "));
        EXPECT_EQ(component.disconnect(requests, "x"),
                  not_running(ComponentRequest::DISCONNECT, name));
    }
}

TEST_F(ComponentTest, AStoppedComponentRefusesRequestsAtOnce) {
    TestComponent early(0, factories);
    // A stop before start is remembered, so the later start is refused instead of launching a
    // component that nobody will stop.
    early.stop();
    EXPECT_EQ(early.start(), Error(errc::bad_state, "Test0 was stopped before it started"));

    auto component = started_component(1);
    EXPECT_EQ(component->start(), Error(errc::bad_state, "Test1 was started before"));
    component->stop();
    // Repeating the stop has to be harmless, as the destructor calls it once more.
    component->stop();
    // Read without polling: when stop returns, teardown has already run.
    EXPECT_TRUE(component->torn_down);
    // Even a request that does not wait for an answer reports the refusal, so it is not silently
    // lost.
    EXPECT_EQ(component->snapshot_complete(requests, "OTT"),
              not_running(ComponentRequest::SNAPSHOT_COMPLETE, "Test1"));
    zmq::multipart_t arguments;
    zmq::multipart_t reply;
    EXPECT_EQ(component->issue_request(nullptr, ComponentRequest::CONNECT, arguments, reply, false)
                  .error_code(),
              errc::failed);
}

TEST_F(ComponentTest, StopsAndIsDestroyedWhileRequestsAndDataFlow) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // A new id per round gives new in-process addresses, from Test0 to Test19, because a
        // closed socket may hold on to its address for a while.
        auto component = started_component(round);
        std::atomic<bool> flowing = true;
        std::atomic<int> answered = 0;

        std::thread data([&] {
            // ZeroMQ sockets must not be shared between threads, so this thread and the next
            // create their own. Sending without waiting keeps this loop from blocking once nobody
            // reads, so it can still notice that flowing has ended.
            auto sender = data_sender(*component);
            while (flowing) sender->send("update", 6, ZMQ_DONTWAIT);
        });
        std::thread requester([&] {
            auto socket = factories.socket_factory->create(ZMQ_DEALER);
            for (;;) {
                // Even rounds use a request that waits for its answer, odd rounds one that does
                // not, so that stopping is tried against both.
                const Error result = round % 2 == 0 ? component->disconnect(socket, "x")
                                                    : component->snapshot_complete(socket, "x");
                // A refusal is the only way out of this loop, so the thread ends only after the
                // component has been stopped.
                if (result.failed()) {
                    EXPECT_THAT(result.description(), HasSubstr("is not running"));
                    return;
                }
                ++answered;
            }
        });
        // The threshold grows with the round, from 1 success in round 0 to 20 in round 19, which
        // varies how much traffic precedes the stop. Waiting for data also ensures that the sender
        // has finished reading the component's address before the component is destroyed.
        ASSERT_TRUE(
            support::eventually([&] { return answered > round && !component->data().empty(); }));

        component->stop();
        // The requester calls into the component and so has to finish before the reset. The data
        // thread uses just its own socket by now and keeps sending throughout, so the component is
        // destroyed while data is still being sent.
        requester.join();
        component.reset();
        flowing = false;
        data.join();
    }
}

}  // namespace
}  // namespace Corvane::Ravimore
