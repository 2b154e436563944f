/*
 * Drives a running feed from the client's side and checks the frames that come back. A request
 * goes out encrypted on the control socket; the answer to a subscription or recovery request
 * carries an encrypted one-time topic, which the client decrypts and subscribes to on a second
 * socket. The confirmation of that subscription returns on the control socket, while images,
 * updates and completions arrive on the second one. Each test gets its own feed with one
 * registered session, and has to log in before the feed serves it. Control answers are read in
 * order from one socket, so a test must take each expected answer before it looks for the next.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "feedsim/feed.h"
#include "support/wait.h"

// The client side is written out here with plain sockets and OpenSSL, apart from the servers'
// own helpers, so that a mistake in those cannot hide itself.

namespace {

using feedsim::Frames;
using feedsim::Step;
using testing::ElementsAre;

// One byte whose low four bits are the message type, then eight bytes of time.
constexpr std::size_t header_size = 9;

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count));
    return bytes;
}

// Puts dashes before bytes 4, 6, 8 and 10, so 16 bytes become 36 characters grouped 8-4-4-4-12, in
// lower case.
std::string uuid_text(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
        // The cast keeps bytes from 0x80 up from turning into negative indexes where char is
        // signed.
        text += digits[static_cast<unsigned char>(bytes[index]) >> 4];
        text += digits[static_cast<unsigned char>(bytes[index]) & 0xf];
    }
    return text;
}

/// AES-256-CBC; decrypting returns nothing when the padding does not check.
std::optional<std::string> cbc(bool encrypt, const std::string& key, const std::string& iv,
                               const std::string& input) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    // Padding adds between 1 and 16 bytes, so one block more than the input is enough: 32 bytes of
    // text encrypt to 48.
    std::string output(input.size() + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
    const auto* iv_bytes = reinterpret_cast<const unsigned char*>(iv.data());
    int body = 0;
    int tail = 0;
    // The steps stop at the first failure. The final one writes behind the bytes already produced,
    // and on decryption it is the one that checks the padding.
    const bool done =
        EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key_bytes, iv_bytes,
                          encrypt ? 1 : 0) == 1 &&
        EVP_CipherUpdate(context.get(), out, &body, in, static_cast<int>(input.size())) == 1 &&
        EVP_CipherFinal_ex(context.get(), out + body, &tail) == 1;
    if (!done) return std::nullopt;
    output.resize(static_cast<std::size_t>(body) + static_cast<std::size_t>(tail));
    return output;
}

// The high four bits are masked off, so 0x12 reads as type 2. An empty header makes `at` throw
// instead of passing as type 0.
std::uint8_t type_of(const std::string& header) {
    return static_cast<std::uint8_t>(header.at(0)) & 0x0f;
}

// Reads bytes 1 to 8 with the highest first; a header shorter than nine bytes throws.
std::uint64_t time_of(const std::string& header) {
    std::uint64_t time = 0;
    for (std::size_t index = 1; index < header_size; ++index) {
        time = time << 8 | static_cast<unsigned char>(header.at(index));
    }
    return time;
}

// Walks from the last byte to the first, so the frame may be of any length up to four: the two
// bytes 39 30 give 0x3039, which is 12345. An empty frame gives 0.
std::uint32_t little_number(const std::string& frame) {
    std::uint32_t value = 0;
    for (std::size_t index = frame.size(); index-- > 0;) {
        value = value << 8 | static_cast<unsigned char>(frame[index]);
    }
    return value;
}

// Polls before reading, so that a message that never comes ends in an empty result after the
// waiting time instead of blocking the test. ZeroMQ delivers multipart messages whole, so once the
// first frame is there the rest can be read at once.
std::optional<Frames> receive(zmq::socket_t& socket) {
    std::array items{zmq::pollitem_t{socket.handle(), 0, ZMQ_POLLIN, 0}};
    if (zmq::poll(items, std::chrono::milliseconds(support::patience)) == 0) return std::nullopt;
    std::vector<zmq::message_t> parts;
    if (!zmq::recv_multipart(socket, std::back_inserter(parts))) return std::nullopt;
    Frames frames;
    for (const zmq::message_t& part : parts) frames.push_back(part.to_string());
    return frames;
}

// Marks every frame but the last as having more to follow, which makes the frames one message. An
// empty list sends nothing.
void send(zmq::socket_t& socket, const Frames& frames) {
    for (std::size_t index = 0; index < frames.size(); ++index) {
        socket.send(zmq::buffer(frames[index]),
                    index + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
}

// Pastes `members` in as raw text before the closing brace: it must begin with a comma and be
// valid JSON already, since nothing is escaped here.
std::string json(const std::string& type, const std::string& members = {}) {
    return R"({"message_type":")" + type + R"(","protocol_version":2,)" +
           R"("message_timestamp":"20260101T000000")" + members + "}";
}

/// A client of one session: a DEALER to the control server, and XSUBs that it connects as told.
class Client {
public:
    Client(zmq::context_t& context, const feedsim::Feed& feed, std::string connection_id,
           std::string key)
        : m_control(context, zmq::socket_type::dealer),
          m_connection_id(std::move(connection_id)),
          m_key(std::move(key)) {
        // Drops unsent messages on close; otherwise ending the context could wait for a server
        // that has stopped reading.
        m_control.set(zmq::sockopt::linger, 0);
        // The routing id has to be set before connecting, because ZeroMQ announces it in the
        // handshake. It is the connection id in bytes, and it is all that names the session, as
        // requests do not repeat it.
        m_control.set(zmq::sockopt::routing_id, zmq::buffer(feedsim::uuid_bytes(m_connection_id)));
        m_control.connect(feed.endpoints().broadcast_control);
    }

    /// Returns the request id.
    std::string request(const std::string& text) {
        const std::string id = random_bytes(16);
        const std::string iv = random_bytes(16);
        // The id and the IV travel in the clear and only the text is encrypted. The id lets a test
        // match an answer to its request. The dereference relies on a 32-byte key, with which
        // encryption succeeds.
        send(m_control, {id, iv, *cbc(true, m_key, iv, text)});
        return uuid_text(id);
    }

    std::optional<Frames> answer() { return receive(m_control); }

    // A failed decryption becomes an empty string, which the tests' check for a topic of 36
    // characters then catches.
    std::string decrypt(const std::string& iv, const std::string& ciphertext) const {
        return cbc(false, m_key, iv, ciphertext).value_or("");
    }

    // Returns void because the ASSERT macros require it. A failure here is recorded but leaves
    // only this function, not the test that called it.
    void log_in() {
        const std::string id = request(json("login_request"));
        // `this->` is needed because the new local hides the method of the same name.
        const std::optional<Frames> answer = this->answer();
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->at(2), "OK");
        ASSERT_EQ(uuid_text(answer->at(1)), id);
    }

    // For tests that send frames of their own making or close the connection early.
    zmq::socket_t& control() { return m_control; }

private:
    zmq::socket_t m_control;
    std::string m_connection_id;
    std::string m_key;
};

// An XSUB rather than a SUB, for two reasons: subscriptions are sent as ordinary messages, and
// incoming messages are not filtered locally. Live updates come under their plain topic, which the
// client never subscribed to, and a SUB would drop them.
zmq::socket_t subscriber(zmq::context_t& context, const std::string& address) {
    zmq::socket_t socket(context, zmq::socket_type::xsub);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(address);
    return socket;
}

void subscribe(zmq::socket_t& socket, const std::string& topic, bool on = true) {
    // The first byte is 1 to subscribe and 0 to unsubscribe. The string is built with a count, so
    // the zero byte is kept as content.
    send(socket, {std::string(1, on ? '\1' : '\0') + topic});
}

class Channels : public testing::Test {
protected:
    // The client has already connected when this body runs, but it sends nothing until the test
    // starts, so the session is known by its first request.
    Channels() { feed.add_session(session); }

    /// Grants a subscription and returns {one-time topic, port}.
    std::pair<std::string, std::uint16_t> grant(const std::string& topic, bool snapshot) {
        // Asks over the control socket only; the caller still has to connect to the port and
        // subscribe to the one-time topic. `topic` goes into the JSON unescaped.
        const std::string id = client.request(
            json("subscribe_request", R"(,"topic":")" + topic + R"(","snapshot_required":")" +
                                          (snapshot ? "Y" : "N") + R"(","data_mode":"RT")"));
        const std::optional<Frames> answer = client.answer();
        EXPECT_TRUE(answer);
        // EXPECT is used because this method returns a value. With no answer, or one of a size
        // other than eight frames, the caller gets an empty topic and port 0.
        if (!answer || answer->size() != 8) return {};
        EXPECT_EQ(type_of(answer->at(0)), 2);
        EXPECT_EQ(uuid_text(answer->at(1)), id);
        EXPECT_EQ(answer->at(4), topic);
        // The topic is encrypted under the IV in the frame before it, while the port is readable,
        // lowest byte first.
        return {client.decrypt(answer->at(6), answer->at(7)),
                static_cast<std::uint16_t>(little_number(answer->at(5)))};
    }

    std::string broadcast_address(std::uint16_t port) const {
        return feed.endpoints().broadcast_host + ':' + std::to_string(port);
    }

    // The order of these members matters: the client is built from the three before it, and it is
    // destroyed first, so its socket is closed before the context ends.
    feedsim::Feed feed;
    zmq::context_t context;
    const feedsim::Session session{feedsim::new_uuid(), random_bytes(32)};
    Client client{context, feed, session.connection_id, session.key};
};

TEST_F(Channels, AnswersALoginAndThenHeartbeatsAndFiles) {
    client.log_in();
    EXPECT_TRUE(feed.sessions().front().logged_in);

    const std::string beat = client.request(json("heartbeat"));
    const std::optional<Frames> heartbeat = client.answer();
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(type_of(heartbeat->at(0)), 15);
    EXPECT_EQ(uuid_text(heartbeat->at(1)), beat);

    client.request(json("configuration_request", R"(,"key":"field_map.txt")"));
    const std::optional<Frames> file = client.answer();
    ASSERT_TRUE(file);
    EXPECT_EQ(type_of(file->at(0)), 9);
    // The header and the request id differ at each run, so the comparison starts at the status.
    EXPECT_THAT(Frames(file->begin() + 2, file->end()),
                ElementsAre("OK", "", "field_map.txt", feedsim::default_field_map()));

    client.request(json("configuration_request", R"(,"key":"other.txt")"));
    const std::optional<Frames> missing = client.answer();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->at(2), "NOT_FOUND");
    // One frame fewer than the answer that carries a file, which has six.
    EXPECT_EQ(missing->size(), 5);

    // The feed records the request for the missing file too, with the file's name as its topic.
    ASSERT_EQ(feed.requests(Step::file).size(), 2);
    EXPECT_EQ(feed.requests(Step::file).back().topic, "other.txt");
}

// Three refusals in turn: a session the feed was never given, a known session before its login,
// and a message whose content makes no sense.
TEST_F(Channels, RefusesWhatItCannotServe) {
    Client stranger(context, feed, feedsim::new_uuid(), random_bytes(32));
    stranger.request(json("login_request"));
    const std::optional<Frames> unknown = stranger.answer();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(type_of(unknown->at(0)), 3);
    EXPECT_EQ(unknown->at(2), "REQUEST_FAIL_NO_CONNECTION");

    client.request(json("heartbeat"));
    const std::optional<Frames> early = client.answer();
    ASSERT_TRUE(early);
    EXPECT_EQ(early->at(2), "REQUEST_FAIL_NOT_LOGGED_IN");

    // The frame count is right and 32 bytes are two whole AES blocks, so only the content is
    // wrong. The client is still not logged in, yet the answer is about the bad request: that
    // check comes first.
    send(client.control(), {random_bytes(16), random_bytes(16), random_bytes(32)});
    const std::optional<Frames> garbled = client.answer();
    ASSERT_TRUE(garbled);
    EXPECT_EQ(garbled->at(2), "REQUEST_FAIL_BAD_REQUEST");
}

TEST_F(Channels, DeliversTheSnapshotThenLiveUpdatesOfTheSubscribedTopicOnly) {
    // Published before anyone subscribes, so the client can see this value only as a snapshot
    // image.
    const std::uint64_t image_time =
        feed.publish("5|X|US|ABC|", {{feedsim::field::bid, 1.5}}, feedsim::Encoding::msg_t);
    client.log_in();
    const auto [one_time_topic, port] = grant("5|X|", true);
    ASSERT_EQ(one_time_topic.size(), 36);
    // With no routes set, grants name the first port.
    EXPECT_EQ(port, feed.broadcast_ports().front());

    zmq::socket_t broadcast = subscriber(context, broadcast_address(port));
    subscribe(broadcast, one_time_topic);
    // Waiting for the confirmation on the control socket shows that the subscription is in place
    // before anything live is published.
    const std::optional<Frames> confirmed = client.answer();
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(type_of(confirmed->at(0)), 5);
    EXPECT_THAT(Frames(confirmed->begin() + 1, confirmed->end()),
                ElementsAre(one_time_topic, "OK", "", "5|X|"));

    // Images carry the one-time topic in front of the instrument's, so they are told apart from
    // live updates by topic as well as by type.
    const std::string routed = one_time_topic + "|5|X|US|ABC|";
    const std::optional<Frames> image = receive(broadcast);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->size(), 5);
    EXPECT_EQ(image->at(0), routed);
    EXPECT_EQ(type_of(image->at(1)), 1);
    EXPECT_EQ(image->at(3), routed);
    // An image has one field more than was published: the time of publication, placed first.
    EXPECT_EQ(image->at(4),
              feedsim::encode({{feedsim::field::msg_genesis, std::int64_t(image_time)},
                               {feedsim::field::bid, 1.5}},
                              feedsim::Encoding::msg_t));

    const std::optional<Frames> complete = receive(broadcast);
    ASSERT_TRUE(complete);
    ASSERT_EQ(complete->size(), 5);
    EXPECT_EQ(type_of(complete->at(1)), 2);
    EXPECT_EQ(complete->at(3), one_time_topic);
    // The completion tells how many images were sent, here the single instrument under the prefix.
    EXPECT_EQ(little_number(complete->at(4)), 1);

    // The other topic is published first on purpose: if it were delivered, it would be the next
    // message read and the topic check below would fail.
    feed.publish("5|Y|US|ABC|", {{feedsim::field::bid, 2.0}});
    const std::uint64_t live_time =
        feed.publish("5|X|US|ABC|", {{feedsim::field::bid, 2.5}}, feedsim::Encoding::m_int);
    const std::optional<Frames> live = receive(broadcast);
    ASSERT_TRUE(live);
    // A live update has three frames, with the plain topic and the record exactly as encoded,
    // without the added time field.
    ASSERT_EQ(live->size(), 3);
    EXPECT_EQ(live->at(0), "5|X|US|ABC|");
    EXPECT_EQ(type_of(live->at(1)), 0);
    EXPECT_EQ(time_of(live->at(1)), live_time);
    EXPECT_GT(live_time, image_time);
    EXPECT_EQ(live->at(2), feedsim::encode({{feedsim::field::bid, 2.5}}, feedsim::Encoding::m_int));

    ASSERT_EQ(feed.subscriptions().size(), 1);
    // The feed confirms on the control socket, and by then it has dropped the subscription, so the
    // list can be checked without waiting.
    subscribe(broadcast, one_time_topic, false);
    const std::optional<Frames> unsubscribed = client.answer();
    ASSERT_TRUE(unsubscribed);
    EXPECT_EQ(type_of(unsubscribed->at(0)), 6);
    EXPECT_EQ(unsubscribed->at(1), one_time_topic);
    EXPECT_TRUE(feed.subscriptions().empty());
}

TEST_F(Channels, ForgetsTheSubscriptionsOfAClientThatLeaves) {
    client.log_in();
    const auto [one_time_topic, port] = grant("5|X|", false);
    {
        zmq::socket_t broadcast = subscriber(context, broadcast_address(port));
        subscribe(broadcast, one_time_topic);
        // Without this wait the socket could close before the feed had registered the
        // subscription, and the test would prove nothing.
        ASSERT_TRUE(client.answer());
        ASSERT_EQ(feed.subscriptions().size(), 1);
        EXPECT_EQ(feed.subscriptions().front().one_time_topic, one_time_topic);
    }
    // The socket closed without unsubscribing, and the feed notices that in its own time, so the
    // check is repeated until it holds.
    EXPECT_TRUE(support::eventually([&] { return feed.subscriptions().empty(); }));
}

TEST_F(Channels, RoutesGrantsToThePortOfTheLongestPrefix) {
    const std::vector<std::uint16_t> ports = feed.broadcast_ports();
    ASSERT_EQ(ports.size(), 3);
    feed.route("5|", ports[1]);
    feed.route("5|X|", ports[2]);
    // Only the feed's own broadcast ports can be routed to.
    EXPECT_THROW(feed.route("6|", 1), std::invalid_argument);
    client.log_in();
    // Both routes match here and the longer one wins; the next topic matches only "5|", and the
    // last matches none and falls back to the first port.
    EXPECT_EQ(grant("5|X|US|", false).second, ports[2]);
    EXPECT_EQ(grant("5|Y|", false).second, ports[1]);
    EXPECT_EQ(grant("7|", false).second, ports[0]);
}

TEST_F(Channels, GrantsCanNameAnotherPortAndAreServedOnTheirOwn) {
    const std::uint16_t own = feed.broadcast_ports().front();
    // A port that is only named in the grant and never connected to.
    constexpr std::uint16_t told = 1;
    // The feed's own port comes first and the one to name second; swapped, the call is refused.
    EXPECT_THROW(feed.tell_port(told, own), std::invalid_argument);
    feed.tell_port(own, told);
    client.log_in();
    const auto [one_time_topic, port] = grant("5|X|", false);
    EXPECT_EQ(port, told);
    // The subscription is made at the real port and still confirmed, so the changed number affects
    // only what the grant says.
    zmq::socket_t broadcast = subscriber(context, broadcast_address(own));
    subscribe(broadcast, one_time_topic);
    ASSERT_TRUE(client.answer());
    EXPECT_EQ(feed.subscriptions().size(), 1);
}

TEST_F(Channels, RecoversARangeUnderItsOneTimeTopic) {
    // Explicit times make the range exact: 150 to 300 leaves out 100 and includes 300, as the end
    // belongs to the range.
    for (const std::uint64_t time : {100, 200, 300}) {
        feed.publish("5|X|US|ABC|", {{feedsim::field::sequence, std::int64_t(time)}},
                     feedsim::Encoding::iter_map, time);
    }
    // Its time lies within the range, so only its topic keeps it out.
    feed.publish("6|X|US|ABC|", {}, feedsim::Encoding::iter_map, 250);
    client.log_in();
    // The topic is asked for with a small x although the updates were published with a capital
    // one: recovery matches without regard to case.
    const std::string id =
        client.request(json("time_recovery_request", R"(,"topic":"5|x|","start_epoch":"150",)"
                                                     R"("end_epoch":"300","data_mode":"RT")"));
    const std::optional<Frames> permission = client.answer();
    ASSERT_TRUE(permission);
    // One frame fewer than a subscription grant, so the encrypted topic and its IV sit one place
    // earlier.
    ASSERT_EQ(permission->size(), 7);
    EXPECT_EQ(type_of(permission->at(0)), 7);
    const std::string one_time_topic = client.decrypt(permission->at(5), permission->at(6));
    ASSERT_EQ(one_time_topic.size(), 36);

    zmq::socket_t recovery = subscriber(context, feed.endpoints().broadcast_recovery);
    subscribe(recovery, one_time_topic);
    // A second control message for the same request, sent once the one-time topic is subscribed;
    // it repeats the request's id.
    const std::optional<Frames> response = client.answer();
    ASSERT_TRUE(response);
    EXPECT_EQ(type_of(response->at(0)), 8);
    EXPECT_EQ(uuid_text(response->at(1)), id);
    EXPECT_EQ(response->at(2), "OK");

    for (const std::int64_t time : {200, 300}) {
        const std::optional<Frames> update = receive(recovery);
        ASSERT_TRUE(update);
        ASSERT_EQ(update->size(), 3);
        EXPECT_EQ(update->at(0), one_time_topic + "|5|X|US|ABC|");
        EXPECT_EQ(type_of(update->at(1)), 0);
        // As with images, the time of publication is added as the first field.
        EXPECT_EQ(update->at(2), feedsim::encode({{feedsim::field::msg_genesis, time},
                                                  {feedsim::field::sequence, time}},
                                                 feedsim::Encoding::iter_map));
    }
    const std::optional<Frames> complete = receive(recovery);
    ASSERT_TRUE(complete);
    // The length is given because the text would otherwise end at its first zero byte. The bytes
    // are the count 2, lowest first; the header is left open since its time is not known.
    EXPECT_THAT(*complete, ElementsAre(one_time_topic, testing::_, std::string("\2\0\0\0", 4)));
    // Type 1 means completion on this channel, whereas on the broadcast channel it marks an image.
    EXPECT_EQ(type_of(complete->at(1)), 1);
}

TEST_F(Channels, CountsRecoveriesThatRunAtOnceApart) {
    feed.publish("5|X|US|ABC|", {});
    feed.publish("5|X|US|ABC|", {});
    feed.publish("6|Y|GB|DEF|", {});
    client.log_in();
    std::vector<std::string> one_time_topics;
    for (const char* topic : {"5|", "6|"}) {
        // The end is the largest 64-bit number, so the range takes in every update whatever its
        // time.
        client.request(json("time_recovery_request",
                            std::string(R"(,"topic":")") + topic +
                                R"(","start_epoch":"0","end_epoch":"18446744073709551615")"));
        const std::optional<Frames> permission = client.answer();
        ASSERT_TRUE(permission);
        ASSERT_EQ(permission->size(), 7);
        one_time_topics.push_back(client.decrypt(permission->at(5), permission->at(6)));
    }
    zmq::socket_t recovery = subscriber(context, feed.endpoints().broadcast_recovery);
    // Subscribing comes after both permissions are in hand, so that the two recoveries can overlap
    // on one socket.
    for (const std::string& one_time_topic : one_time_topics) subscribe(recovery, one_time_topic);

    std::map<std::string, std::uint32_t> counted;
    std::map<std::string, std::uint32_t> announced;
    // Messages of the two recoveries may interleave, so updates are counted per one-time topic
    // until both completions have come.
    while (announced.size() < 2) {
        const std::optional<Frames> frames = receive(recovery);
        ASSERT_TRUE(frames);
        const std::string one_time_topic = frames->at(0).substr(0, 36);
        if (type_of(frames->at(1)) == 0) {
            ++counted[one_time_topic];
        } else {
            announced[one_time_topic] = little_number(frames->at(2));
        }
    }
    EXPECT_EQ(announced[one_time_topics[0]], 2);
    EXPECT_EQ(announced[one_time_topics[1]], 1);
    // Compares whole maps, so an update under an unexpected topic, or one that trails the last
    // completion, fails the test as well.
    EXPECT_EQ(counted, announced);
}

TEST_F(Channels, FaultsRefuseSkipAndReorderAnswers) {
    // Limited to one use, so the login that follows succeeds.
    feed.refuse(Step::login, "LOGIN_DENIED", {.times = 1});
    client.request(json("login_request"));
    const std::optional<Frames> refused = client.answer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(type_of(refused->at(0)), 0);
    EXPECT_EQ(refused->at(2), "LOGIN_DENIED");
    client.log_in();

    feed.ignore(Step::heartbeat, {.times = 1});
    client.request(json("heartbeat"));
    const std::string second = client.request(json("heartbeat"));
    const std::optional<Frames> answered = client.answer();
    ASSERT_TRUE(answered);
    // The first answer to arrive has the second request's id, which shows that the first was
    // passed over.
    EXPECT_EQ(uuid_text(answered->at(1)), second);

    feed.hold(Step::heartbeat, {.times = 1});
    const std::string held = client.request(json("heartbeat"));
    const std::string passed = client.request(json("heartbeat"));
    const std::optional<Frames> first_out = client.answer();
    ASSERT_TRUE(first_out);
    // The later request overtakes the held one, whose answer comes only after the release.
    EXPECT_EQ(uuid_text(first_out->at(1)), passed);
    feed.release(Step::heartbeat);
    const std::optional<Frames> released = client.answer();
    ASSERT_TRUE(released);
    EXPECT_EQ(uuid_text(released->at(1)), held);

    feed.fall_silent();
    const std::size_t heard = feed.requests(Step::heartbeat).size();
    client.request(json("heartbeat"));
    // The feed still records requests while silent. Waiting for the record ensures the request was
    // met with silence; clearing the faults sooner could let it be answered and shift the answers
    // read below.
    ASSERT_TRUE(
        support::eventually([&] { return feed.requests(Step::heartbeat).size() == heard + 1; }));
    feed.clear_faults();
    const std::string after_silence = client.request(json("heartbeat"));
    const std::optional<Frames> awake = client.answer();
    ASSERT_TRUE(awake);
    EXPECT_EQ(uuid_text(awake->at(1)), after_silence);

    feed.refuse(Step::heartbeat, "REQUEST_FAIL_BUSY");
    client.request(json("heartbeat"));
    const std::optional<Frames> busy = client.answer();
    ASSERT_TRUE(busy);
    EXPECT_EQ(type_of(busy->at(0)), 3);
    EXPECT_EQ(busy->at(2), "REQUEST_FAIL_BUSY");
}

// The refusal leaves the grant untouched. The error comes on the broadcast socket, where the
// images would have been, with the reason in its last frame.
TEST_F(Channels, RefusedSnapshotEndsInAnError) {
    feed.publish("5|X|US|ABC|", {{feedsim::field::bid, 1.0}});
    feed.refuse(Step::snapshot, "No images today");
    client.log_in();
    const auto [one_time_topic, port] = grant("5|X|", true);
    zmq::socket_t broadcast = subscriber(context, broadcast_address(port));
    subscribe(broadcast, one_time_topic);
    const std::optional<Frames> error = receive(broadcast);
    ASSERT_TRUE(error);
    ASSERT_EQ(error->size(), 5);
    EXPECT_EQ(type_of(error->at(1)), 3);
    EXPECT_EQ(error->at(3), one_time_topic);
    EXPECT_EQ(error->at(4), "No images today");
}

TEST_F(Channels, DisconnectsByForceAndForgetsSessionsOnRestart) {
    client.log_in();
    feed.force_disconnect("Maintenance");
    const std::optional<Frames> forced = client.answer();
    ASSERT_TRUE(forced);
    EXPECT_EQ(type_of(forced->at(0)), 4);
    EXPECT_EQ(forced->at(1), "Maintenance");
    EXPECT_TRUE(feed.sessions().empty());
    // The connection itself is still open; only the session is gone, so the feed can answer and
    // say so.
    client.request(json("heartbeat"));
    const std::optional<Frames> gone = client.answer();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->at(2), "REQUEST_FAIL_NO_CONNECTION");

    // A connection that outlives the restart could race the new one for the same routing id.
    client.control().close();
    // Registered again just before the restart, so that the refusal below can come only from the
    // restart.
    feed.add_session(session);
    feed.stop();
    feed.start();
    Client again(context, feed, session.connection_id, session.key);
    again.request(json("login_request"));
    const std::optional<Frames> forgotten = again.answer();
    ASSERT_TRUE(forgotten);
    EXPECT_EQ(forgotten->at(2), "REQUEST_FAIL_NO_CONNECTION");
    // The same connection works as soon as the session is added again, with no need to reconnect.
    feed.add_session(session);
    again.log_in();
}

TEST_F(Channels, SendsGivenFramesAsTheyAre) {
    client.log_in();
    // An empty frame and bytes that form no valid header or text, to show that nothing is checked
    // or changed on the way.
    const Frames odd{"", std::string(3, '\xff')};
    // The result is the number of receivers: one for this session and none for an unknown id. For
    // broadcasts it counts ports, three in all, and a port the feed does not own gives 0 rather
    // than an exception.
    EXPECT_EQ(feed.send_control(odd, session.connection_id), 1);
    EXPECT_EQ(client.answer(), odd);
    EXPECT_EQ(feed.send_control(odd, feedsim::new_uuid()), 0);
    EXPECT_EQ(feed.send_broadcast(odd), 3);
    EXPECT_EQ(feed.send_broadcast(odd, 1), 0);
    EXPECT_EQ(feed.send_recovery(odd), 1);
    EXPECT_THROW(feed.add_session({session.connection_id, "short"}), std::invalid_argument);
}

}  // namespace
