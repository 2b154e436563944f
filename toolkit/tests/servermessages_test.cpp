/*
 * Checks the wire layer without a socket, from frames built in memory. The central table gives a
 * frame set, the class it must parse to and the text that it must print. Parameterised tests run
 * each entry whole, shortened, with a frame emptied and with extra bytes. The table also holds the
 * output of the simulated feed's writer, so that writer and parser are tied to the same bytes. The
 * later tests take the header decoder, the frame readers, the frame dump and the dropped sets one
 * by one; a dropped set yields a null message, so the captured log is what tells the reasons
 * apart.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zmq_addon.hpp>

#include "brio/brio_logger.h"
#include "feedsim/frames.h"
#include "support/log_capture.h"
#include "wire/frames.h"
#include "wire/messagemetadata.h"
#include "wire/servermessages.h"

namespace Corvane::Ravimore {
namespace {

using namespace ServerMessages;
using brio::BRIO_LOG_ERROR;
using feedsim::Frames;
using ::testing::IsEmpty;
using namespace std::string_literals;

// Frames are added by their length, not up to a zero byte, so binary frames survive with their
// zeros.
zmq::multipart_t multipart(const Frames& frames) {
    zmq::multipart_t message;
    for (const std::string& frame : frames) message.addstr(frame);
    return message;
}

std::string text_of(const ServerMessage& message) {
    std::ostringstream out;
    out << message;
    return out.str();
}

// The frames and texts that the cases share. The time is above 2^32, so that it must be kept whole.
constexpr std::uint64_t sent_at = 0x0000000100000002;
// The length is given because the first byte is zero and a plain literal would end there. The
// eight bytes are sent_at in big-endian order: 2^32 + 2 = 4294967298, the number in printed_time.
const std::string stamp("\x00\x00\x00\x01\x00\x00\x00\x02", 8);
const std::string printed_time = " timestamp [4294967298]";

const std::string id = "00112233-4455-6677-8899-aabbccddeeff";
// The same UUID as above in its 16 raw bytes, in the order of the text. Requests are identified on
// the wire in this form, whereas one-time topics in confirmations travel as text.
const std::string id_frame("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
const std::string ott = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string iv("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
// These bytes are not a UUID's text, which is what the messages must tolerate: they keep them raw
// and print them in hexadecimal as deadbeef.
const std::string sealed_ott = "\xde\xad\xbe\xef";

// True for the class itself or one derived from it, and false for a null message, so one check
// covers both a dropped set and a wrong class.
template <typename Message>
bool is(const ServerMessagePtr& message) {
    return dynamic_cast<const Message*>(message.get()) != nullptr;
}

// One row of the table. The kinds string must have exactly one letter for each frame, since the
// tests index it by frame number to decide what a change to that frame should do.
struct Case {
    std::string name;
    Channel channel;
    /// The frame set as the feed sends it, byte by byte.
    Frames frames;
    /// The same, as the feed's own writer makes it.
    Frames written;
    // Points to an instantiation of is<>, which lets rows for different classes share one type.
    bool (*of_class)(const ServerMessagePtr&);
    /// What the message prints, between the braces.
    std::string text;
    /// One letter a frame: H header, T text or bytes, U request id, N number, X a UUID's text.
    std::string kinds;
};

std::vector<Case> cases() {
    using feedsim::Outcome;
    const std::string control_id = " request id [" + id + "]";
    // The first header byte holds the version in its high half and the type in its low half, so
    // "\x12" is version 1, type 2. The channel settles the meaning: type 2 is a subscribe
    // permission on CONTROL and a completed snapshot on STREAMING. Control sets begin with the
    // header, the others with a topic and then the header. Numbers after the header are
    // little-endian: "\x39\x30" is 0x3039 = 12345, and 00 01 00 00 is 256. Literals that contain
    // zero bytes need the s suffix, or they would be cut short.
    return {
        {"LoginGranted",
         CONTROL,
         {"\x10" + stamp, id_frame, "OK", ""},
         feedsim::login_response(id, {}, sent_at),
         is<LoginResponse>,
         " version [1] control type [LOGIN_RESPONSE]" + printed_time +
             " response code [OK] response key []" + control_id,
         "HUTT"},
        {"LogoutRefused",
         CONTROL,
         {"\x11" + stamp, id_frame, "LOGOUT_FAIL", "not logged in"},
         feedsim::logout_response(id, {"LOGOUT_FAIL", "not logged in"}, sent_at),
         is<LogoutResponse>,
         " version [1] control type [LOGOUT_RESPONSE]" + printed_time +
             " response code [LOGOUT_FAIL] response key [not logged in]" + control_id,
         "HUTT"},
        {"RequestRefused",
         CONTROL,
         {"\x13" + stamp, id_frame, "REQUEST_FAIL_NO_CONNECTION", "-"},
         feedsim::request_response(id, {"REQUEST_FAIL_NO_CONNECTION", "-"}, sent_at),
         is<RequestResponse>,
         " version [1] control type [REQUEST_RESPONSE]" + printed_time +
             " response code [REQUEST_FAIL_NO_CONNECTION] response key [-]" + control_id,
         "HUTT"},
        {"SubscribePermissionGranted",
         CONTROL,
         {"\x12" + stamp, id_frame, "OK", "", "5|X|", "\x39\x30", iv, sealed_ott},
         feedsim::subscribe_permission_response(id, "5|X|", {12345, iv, sealed_ott}, sent_at),
         is<SubscribePermissionResponse>,
         " version [1] control type [SUBSCRIBE_PERMISSION_RESPONSE]" + printed_time +
             " response code [OK] response key []" + control_id +
             " subscribed topic [5|X|] port [12345] iv [000102030405060708090a0b0c0d0e0f]"
             " one time topic [deadbeef]",
         "HUTTTNTT"},
        {"SubscribePermissionRefused",
         CONTROL,
         {"\x12" + stamp, id_frame, "SUBSCRIBE_DENIED", "no entitlement", "5|X|"},
         feedsim::subscribe_permission_response(
             id, "5|X|", Outcome{"SUBSCRIBE_DENIED", "no entitlement"}, sent_at),
         is<SubscribePermissionResponse>,
         " version [1] control type [SUBSCRIBE_PERMISSION_RESPONSE]" + printed_time +
             " response code [SUBSCRIBE_DENIED] response key [no entitlement]" + control_id +
             " subscribed topic [5|X|]",
         "HUTTT"},
        // Only the code in capitals grants: this one ends after its topic like any refusal.
        {"SubscribePermissionLowerCaseOk",
         CONTROL,
         {"\x12" + stamp, id_frame, "ok", "", "5|X|"},
         feedsim::subscribe_permission_response(id, "5|X|", Outcome{"ok", ""}, sent_at),
         is<SubscribePermissionResponse>,
         " version [1] control type [SUBSCRIBE_PERMISSION_RESPONSE]" + printed_time +
             " response code [ok] response key []" + control_id + " subscribed topic [5|X|]",
         "HUTTT"},
        {"SubscribeConfirmed",
         CONTROL,
         {"\x15" + stamp, ott, "OK", "", "5|X|"},
         feedsim::subscribe_response(ott, "5|X|", {}, sent_at),
         is<SubscribeResponse>,
         " version [1] control type [SUBSCRIBE_RESPONSE]" + printed_time +
             " response code [OK] response key [] topic [5|X|] one time topic [" + ott + "]",
         "HTTTT"},
        {"UnsubscribeConfirmed",
         CONTROL,
         {"\x16" + stamp, ott, "OK", "", "5|X|"},
         feedsim::unsubscribe_response(ott, "5|X|", {}, sent_at),
         is<UnsubscribeResponse>,
         " version [1] control type [UNSUBSCRIBE_RESPONSE]" + printed_time +
             " response code [OK] response key [] topic [5|X|] one time topic [" + ott + "]",
         "HTTTT"},
        {"RecoveryPermissionGranted",
         CONTROL,
         {"\x17" + stamp, id_frame, "OK", "", "5|X|US|ABC|", iv, sealed_ott},
         feedsim::recovery_permission_response(id, "5|X|US|ABC|",
                                               feedsim::RecoveryGrant{iv, sealed_ott}, sent_at),
         is<RecoveryPermissionResponse>,
         " version [1] control type [RECOVERY_PERMISSION_RESPONSE]" + printed_time +
             " response code [OK] response key []" + control_id +
             " topic [5|X|US|ABC|] iv [000102030405060708090a0b0c0d0e0f] one time topic [deadbeef]",
         "HUTTTTT"},
        {"RecoveryPermissionRefused",
         CONTROL,
         {"\x17" + stamp, id_frame, "RECOVERY_DENIED", "range too long", "5|X|US|ABC|"},
         feedsim::recovery_permission_response(
             id, "5|X|US|ABC|", Outcome{"RECOVERY_DENIED", "range too long"}, sent_at),
         is<RecoveryPermissionResponse>,
         " version [1] control type [RECOVERY_PERMISSION_RESPONSE]" + printed_time +
             " response code [RECOVERY_DENIED] response key [range too long]" + control_id +
             " topic [5|X|US|ABC|]",
         "HUTTT"},
        {"RecoveryConfirmed",
         CONTROL,
         {"\x18" + stamp, id_frame, "OK", "", "5|X|US|ABC|"},
         feedsim::recovery_response(id, "5|X|US|ABC|", {}, sent_at),
         is<RecoveryResponse>,
         " version [1] control type [RECOVERY_RESPONSE]" + printed_time +
             " response code [OK] response key []" + control_id + " topic [5|X|US|ABC|]",
         "HUTTT"},
        {"ConfigurationGranted",
         CONTROL,
         {"\x19" + stamp, id_frame, "OK", "", "field_map.txt", "BID 2001 DOUBLE\n"},
         feedsim::configuration_response(id, "field_map.txt", "BID 2001 DOUBLE\n", sent_at),
         is<ConfigurationResponse>,
         " version [1] control type [CONFIGURATION_RESPONSE]" + printed_time +
             " response code [OK] response key []" + control_id +
             // Printed on one line, as a log line shows it.
             " description [field_map.txt] text [BID 2001 DOUBLE\\x0a]",
         "HUTTTT"},
        {"ConfigurationRefused",
         CONTROL,
         {"\x19" + stamp, id_frame, "FILE_NOT_FOUND", "no such file", "missing.txt"},
         feedsim::configuration_response(id, "missing.txt",
                                         Outcome{"FILE_NOT_FOUND", "no such file"}, sent_at),
         is<ConfigurationResponse>,
         " version [1] control type [CONFIGURATION_RESPONSE]" + printed_time +
             " response code [FILE_NOT_FOUND] response key [no such file]" + control_id +
             " description [missing.txt]",
         "HUTTT"},
        {"ForceDisconnect",
         CONTROL,
         {"\x14" + stamp, "maintenance"},
         feedsim::force_disconnect("maintenance", sent_at),
         is<ForceDisconnect>,
         " version [1] control type [FORCE_DISCONNECT]" + printed_time + " reason [maintenance]",
         "HT"},
        {"Heartbeat",
         CONTROL,
         {"\x1f" + stamp, id_frame},
         feedsim::heartbeat(id, sent_at),
         is<Heartbeat>,
         " version [1] control type [HEARTBEAT]" + printed_time + control_id,
         "HU"},
        {"SnapshotComplete",
         STREAMING,
         {ott, "\x12" + stamp, id_frame, ott, "\x03\x00\x00\x00"s},
         feedsim::snapshot_complete(id, ott, 3, sent_at),
         is<SnapshotComplete>,
         " version [1] streaming type [SNAPSHOT_COMPLETE]" + printed_time + " topic [" + ott + "]" +
             control_id + " one time topic [" + ott + "] message count [3]",
         "THUTN"},
        {"SnapshotError",
         STREAMING,
         {ott, "\x13" + stamp, id_frame, ott, "snapshot timed out"},
         feedsim::snapshot_error(id, ott, "snapshot timed out", sent_at),
         is<SnapshotError>,
         " version [1] streaming type [SNAPSHOT_ERROR]" + printed_time + " topic [" + ott + "]" +
             control_id + " one time topic [" + ott + "] error message [snapshot timed out]",
         "THUTT"},
        {"RecoveryComplete",
         RECOVERY,
         {ott, "\x11" + stamp, "\x07\x00\x00\x00"s},
         feedsim::recovery_complete(ott, 7, sent_at),
         is<RecoveryComplete>,
         " version [1] recovery type [RECOVERY_COMPLETE]" + printed_time + " topic [" + ott +
             "] expected message count [7] actual message count [0]",
         "XHN"},
        // A UUID's text in capitals is still one, and is kept as it came.
        {"RecoveryCompleteInCapitals",
         RECOVERY,
         {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "\x11" + stamp, "\x00\x01\x00\x00"s},
         feedsim::recovery_complete("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", 256, sent_at),
         is<RecoveryComplete>,
         " version [1] recovery type [RECOVERY_COMPLETE]" + printed_time +
             " topic [0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0] expected message count [256]"
             " actual message count [0]",
         "XHN"},
    };
}

// Each test of this suite runs once for each row of cases(), so a new message type needs a new row
// and no new test.
class EveryMessageType : public ::testing::TestWithParam<Case> {};

// If the writer drifted from the hand-written bytes, tests that run against the simulated feed
// would no longer speak for the real format.
TEST_P(EveryMessageType, FeedWritesTheSameBytes) {
    EXPECT_EQ(GetParam().written, GetParam().frames);
}

TEST_P(EveryMessageType, ParsesEveryFieldAndPrintsThem) {
    const Case& message_case = GetParam();
    // Must exist before the parse, since it is to catch whatever the parser logs. A well-formed
    // set has to leave it empty.
    const support::LogCapture log;

    const ServerMessagePtr message =
        create_server_message(multipart(message_case.frames), message_case.channel);

    // Asserted rather than expected, because the lines below dereference the message.
    ASSERT_TRUE(message_case.of_class(message)) << log.text();
    EXPECT_EQ(message->m_channel, message_case.channel);
    EXPECT_EQ(message->m_version, 1);
    EXPECT_EQ(message->m_timestamp, sent_at);
    // Each printed field starts with a space, and another space comes before the closing brace.
    EXPECT_EQ(text_of(*message), "{" + message_case.text + " }");
    EXPECT_THAT(log.records(), IsEmpty());
}

TEST_P(EveryMessageType, ShorterFrameSetsAreDropped) {
    const Case& message_case = GetParam();
    const support::LogCapture log;

    // Tries each length from no frames to one too few. A granted subscribe permission cut to 5
    // frames is as long as a refusal, but its OK still demands the three frames after the topic,
    // so it is dropped as well.
    for (std::size_t size = 0; size < message_case.frames.size(); ++size) {
        const Frames shorter(message_case.frames.begin(), message_case.frames.begin() + size);
        EXPECT_EQ(create_server_message(multipart(shorter), message_case.channel), nullptr)
            << size << " frames";
    }
}

TEST_P(EveryMessageType, EmptyFramesAreDroppedUnlessTheyHoldText) {
    const Case& message_case = GetParam();
    const support::LogCapture log;

    for (std::size_t index = 0; index < message_case.frames.size(); ++index) {
        Frames frames = message_case.frames;
        frames[index].clear();
        // Text and byte frames may be empty; a header, request id, number or UUID text may not.
        // Emptying the response code of a granted permission also yields a message: the code is
        // then no longer OK, so the set reads as a refusal and its extra frames are ignored.
        const bool may_be_empty = message_case.kinds[index] == 'T';
        EXPECT_EQ(create_server_message(multipart(frames), message_case.channel) != nullptr,
                  may_be_empty)
            << "frame " << index << "\n"
            << log.text();
    }
}

TEST_P(EveryMessageType, LongerFramesAndFurtherFramesAreIgnored) {
    const Case& message_case = GetParam();
    Frames frames = message_case.frames;
    for (std::size_t index = 0; index < frames.size(); ++index) {
        const char kind = message_case.kinds[index];
        // Only the fixed-width kinds get a tail, because their readers stop after the bytes they
        // need: 39 30 ff 01 02 is still port 12345. A tail on a text frame would become part of
        // the text, and one on a UUID's text would make it invalid.
        if (kind == 'H' || kind == 'U' || kind == 'N') frames[index] += "\xff\x01\x02";
    }
    frames.push_back("\x00\x00\x00\x00\x00\x00\x00\x01"s);  // a worker's receive time, say

    const ServerMessagePtr message = create_server_message(multipart(frames), message_case.channel);

    ASSERT_TRUE(message_case.of_class(message));
    // Compared with the text of the unaltered set, so the added bytes and the added frame must
    // leave no trace.
    EXPECT_EQ(text_of(*message), "{" + message_case.text + " }");
}

// The row's name becomes the test's name, so it has to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Wire, EveryMessageType, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// A header frame, the number of bytes that the decoder should report as read, and the fields it
// should then hold.
struct HeaderCase {
    std::string bytes;
    std::size_t consumed;
    MessageMetadata decoded;
};

TEST(MessageMetadata, DecodesTheVersionTypeAndBigEndianTime) {
    // A frame longer than 9 bytes is read up to the ninth. One too short for the time, such as 5
    // bytes, gives up its first byte alone: the result is 1 and the time is set to 0. The byte
    // 0xf0 splits into version 15 and type 0.
    const HeaderCase cases[] = {
        {"\x1f\x00\x00\x00\x00\x00\x00\x00\x01"s, 9, {1, 15, 1}},
        {"\x12\x01\x02\x03\x04\x05\x06\x07\x08"s, 9, {1, 2, 0x0102030405060708}},
        {"\x21\xff\xff\xff\xff\xff\xff\xff\xfe\x09\x09\x09"s,
         9,
         {2, 1, std::numeric_limits<std::uint64_t>::max() - 1}},
        {"\x13\x01\x02\x03\x04"s, 1, {1, 3, 0}},
        {"\xf0"s, 1, {15, 0, 0}},
    };
    for (const HeaderCase& header_case : cases) {
        // Starting from 7 rather than 0 shows that the time of a short frame is really set to zero
        // and not just left as it was.
        MessageMetadata header{7, 7, 7};
        const auto* data = reinterpret_cast<const std::uint8_t*>(header_case.bytes.data());

        EXPECT_EQ(parse_message_metadata(header, data, header_case.bytes.size()),
                  header_case.consumed);
        EXPECT_EQ(header.version, header_case.decoded.version);
        EXPECT_EQ(header.type, header_case.decoded.type);
        EXPECT_EQ(header.timestamp, header_case.decoded.timestamp);
    }
}

TEST(MessageMetadata, NoBytesLeaveTheHeaderAlone) {
    MessageMetadata header{7, 7, 7};
    const std::uint8_t byte = 0x10;

    // A null pointer with a length and a valid pointer without one are both treated as no input.
    // Unlike a short frame, they leave the time as it was.
    EXPECT_EQ(parse_message_metadata(header, nullptr, 9), 0);
    EXPECT_EQ(parse_message_metadata(header, &byte, 0), 0);
    EXPECT_EQ(header.version, 7);
    EXPECT_EQ(header.type, 7);
    EXPECT_EQ(header.timestamp, 7);
}

TEST(MessageMetadata, FeedWritesTheHeaderByteByByte) {
    // Without a third argument the version is 1, which gives 0x1f for type 15. The last check
    // passes version 2 with type 3 and gets 0x23.
    EXPECT_EQ(feedsim::header(15, 1), "\x1f\x00\x00\x00\x00\x00\x00\x00\x01"s);
    EXPECT_EQ(feedsim::header(feedsim::StreamingType::snapshot_complete, 0x0102030405060708),
              "\x12\x01\x02\x03\x04\x05\x06\x07\x08"s);
    EXPECT_EQ(feedsim::header(3, 0, 2), "\x23\x00\x00\x00\x00\x00\x00\x00\x00"s);
}

TEST(MessageMetadata, ShortHeaderFramesAreMalformed) {
    const support::LogCapture log;
    MessageMetadata header;

    // The decoder reads 1 byte of these 5, and read_header accepts nothing but the full 9. That 1
    // is the "read" figure in the log line, and an empty frame gives 0 there.
    EXPECT_FALSE(read_header(header, zmq::message_t("\x10\x00\x00\x00\x00", 5)));
    EXPECT_TRUE(log.contains(BRIO_LOG_ERROR,
                             "Received message with malformed header: frame length [5] read [1] "
                             "expected to read [9]"));
    EXPECT_FALSE(read_header(header, zmq::message_t()));
    EXPECT_TRUE(log.contains(BRIO_LOG_ERROR,
                             "Received message with malformed header: frame length [0] read [0] "
                             "expected to read [9]"));
    EXPECT_TRUE(read_header(header, zmq::message_t("\x1f\x00\x00\x00\x00\x00\x00\x00\x01", 9)));
    EXPECT_EQ(header.type, 15);
}

TEST(MessageTypeName, NamesEachChannelsCodesAndPrintsOthersInDecimal) {
    struct NameCase {
        std::uint8_t code;
        Channel channel;
        std::string name;
    };
    // The same code has a different name on each channel: 0 is STREAMING_UPDATE, LOGIN_RESPONSE or
    // RECOVERY_UPDATE. A code without a name comes out as its number, even 255, which four bits of
    // a header could not carry.
    const NameCase cases[] = {
        {0, STREAMING, "STREAMING_UPDATE"},
        {1, STREAMING, "SNAPSHOT_UPDATE"},
        {2, STREAMING, "SNAPSHOT_COMPLETE"},
        {3, STREAMING, "SNAPSHOT_ERROR"},
        {4, STREAMING, "4"},
        {0, CONTROL, "LOGIN_RESPONSE"},
        {9, CONTROL, "CONFIGURATION_RESPONSE"},
        {12, CONTROL, "12"},
        {15, CONTROL, "HEARTBEAT"},
        {0, RECOVERY, "RECOVERY_UPDATE"},
        {1, RECOVERY, "RECOVERY_COMPLETE"},
        {3, RECOVERY, "3"},
        {255, RECOVERY, "255"},
    };
    for (const NameCase& name_case : cases) {
        // The code is widened to unsigned for the failure text, since a stream would print a
        // std::uint8_t as a character.
        EXPECT_EQ(message_type_name(name_case.code, name_case.channel), name_case.name)
            << unsigned{name_case.code} << " on " << name_case.channel;
    }
}

TEST(FrameReaders, ReadFromTheStartOfTheFrameInLittleEndian) {
    // Most frames carry more than their reader needs. The count takes 4 of 5 bytes and gives 5,
    // where reading from the end would not, and the UUID takes 16 of 20.
    const zmq::multipart_t frames = multipart(
        {"\x05\x00\x00\x00\xff"s, "\x39\x30"s, id_frame + "\x01\x02\x03\x04", "", "\x00\x7f\x80"s});
    std::uint32_t count = 0;
    std::uint16_t port = 0;
    Uuid request_id;
    // The old values show that a successful read replaces the field: the empty frame must clear
    // "old", and the bytes read later must not be appended to the 9.
    std::string text = "old";
    Bytes bytes{9};

    EXPECT_TRUE(read_uint32_frame(frames, 0, count));
    EXPECT_EQ(count, 5);
    EXPECT_TRUE(read_uint16_frame(frames, 1, port));
    EXPECT_EQ(port, 12345);
    EXPECT_TRUE(read_uuid_frame(frames, 2, request_id));
    EXPECT_EQ(request_id.to_string(), id);
    EXPECT_TRUE(read_string_frame(frames, 3, text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(read_bytes_frame(frames, 4, bytes));
    EXPECT_EQ(bytes, (Bytes{0x00, 0x7f, 0x80}));
    // The same frame can be read as text or as bytes, and the text keeps its leading zero byte.
    EXPECT_TRUE(read_string_frame(frames, 4, text));
    EXPECT_EQ(text, "\x00\x7f\x80"s);
}

TEST(FrameReaders, ShortOrMissingFramesFailAndLeaveTheFieldAlone) {
    // Each of the first three frames is exactly one byte too short for its type. With six frames
    // in total, 5 is the last valid index and 6 the first one out of range.
    const zmq::multipart_t frames =
        multipart({"\x05\x00\x00"s, "\x39"s, id_frame.substr(0, 15), "a", "b", "c"});
    const support::LogCapture log;
    std::uint32_t count = 77;
    std::uint16_t port = 77;
    Uuid request_id;
    std::string text = "old";
    Bytes bytes{9};

    EXPECT_FALSE(read_uint32_frame(frames, 0, count));
    EXPECT_FALSE(read_uint16_frame(frames, 1, port));
    EXPECT_FALSE(read_uuid_frame(frames, 2, request_id));
    EXPECT_FALSE(read_string_frame(frames, 6, text));
    EXPECT_FALSE(read_bytes_frame(frames, 6, bytes));
    EXPECT_FALSE(read_uint32_frame(frames, 6, count));
    // The index check logs its own failure, which is why the readers need no second line for a
    // missing frame.
    EXPECT_FALSE(check_frame_index(frames, 7));
    EXPECT_TRUE(check_frame_index(frames, 5));

    // A failed read must not write part of a value, so the starting values are still there.
    EXPECT_EQ(count, 77);
    EXPECT_EQ(port, 77);
    EXPECT_TRUE(request_id.is_nil());
    EXPECT_EQ(text, "old");
    EXPECT_EQ(bytes, Bytes{9});
    // Comparing the whole log proves that each of the seven failures wrote one line, in order, and
    // that the successful check wrote none.
    EXPECT_EQ(log.text(),
              "Size of type uint32 (4) is larger than size of frame 0 (3)\n"
              "Size of type uint16 (2) is larger than size of frame 1 (1)\n"
              "Size of type uuid (16) is larger than size of frame 2 (15)\n"
              "Index 6 is out of bounds for message of size 6\n"
              "Index 6 is out of bounds for message of size 6\n"
              "Index 6 is out of bounds for message of size 6\n"
              "Index 7 is out of bounds for message of size 6\n");
}

TEST(DumpFrames, ShowsEachFrameAsTextOrInHexadecimal) {
    EXPECT_EQ(dump_frames(zmq::multipart_t()), "");
    // Each frame starts a new line with its length, padded to at least three digits. A frame of
    // printable bytes is shown as it is, and here 0x7f passes as printable; the frame 00 ff turns
    // to hexadecimal. The 1234-byte frame is replaced by a note, whose spelling must match the
    // code's.
    EXPECT_EQ(dump_frames(multipart({"abc", "\x00\xff"s, "", "~\x7f", std::string(1234, 'a')})),
              "\n[003] abc\n[002] 00ff\n[000] \n[002] ~\x7f\n[1234] ... (to big to print)");
}

TEST(CreateServerMessage, FrameSetsWithoutAHeaderAreDropped) {
    const support::LogCapture log;

    EXPECT_EQ(create_server_message(zmq::multipart_t(), CONTROL), nullptr);
    // On STREAMING the header is the second frame, so a single frame counts as having none. That
    // failure dumps the frames into the log, while a header that is present but too short is
    // reported by its lengths alone.
    EXPECT_EQ(create_server_message(multipart({"abc"}), STREAMING), nullptr);
    EXPECT_EQ(create_server_message(multipart({"\x1f\x00\x00"s, id_frame}), CONTROL), nullptr);

    EXPECT_EQ(log.text(),
              "Received message without header: \n"
              "Received message without header: \n[003] abc\n"
              "Received message with malformed header: frame length [3] read [1] expected to read "
              "[9]\n");
}

TEST(CreateServerMessage, UnknownTypesAndRecordUpdatesYieldNoMessage) {
    // Enough frames of every kind that no type could fail for want of one.
    const Frames body(8, id_frame);
    const std::string channel_words[] = {"streaming", "control", "recovery"};
    // Indexed by the channel's value, like channel_words, so the rows must stay in the order of
    // the enumeration: streaming, control, recovery. Types 0 and 1 on streaming and 0 on recovery
    // have names but are left out, because updates are not turned into messages here and are
    // logged as unknown.
    const std::vector<unsigned> known[] = {{2, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15}, {1}};

    for (const Channel channel : {STREAMING, CONTROL, RECOVERY}) {
        // The type occupies four bits of the header, so 0 to 15 covers what a frame can express.
        for (unsigned type = 0; type < 16; ++type) {
            if (std::find(known[channel].begin(), known[channel].end(), type) !=
                known[channel].end()) {
                continue;
            }
            Frames frames = body;
            frames.insert(frames.begin(), feedsim::header(static_cast<std::uint8_t>(type)));
            // Inserted after the header was, and in front of it, which gives the order topic,
            // header, body.
            if (channel != CONTROL) frames.insert(frames.begin(), ott);
            // A new capture for each type, so the log compared below holds the line of this type
            // alone.
            const support::LogCapture log;

            EXPECT_EQ(create_server_message(multipart(frames), channel), nullptr);
            EXPECT_EQ(log.text(), "Received " + channel_words[channel] +
                                      " message with unknown type " + std::to_string(type) + "\n");
        }
    }
}

// Parsing stops at the first frame that fails, so the log has one line at most, and that line
// names the frame.
TEST(ServerMessages, AFrameTooFewOrTooShortIsNamedOnce) {
    struct FailureCase {
        Channel channel;
        Frames frames;
        std::string line;
    };
    // The three bad UUID texts fail for different reasons: one is not hexadecimal, one lacks its
    // hyphens, and one has the usual 36 characters with the last hyphen one place late, so a check
    // of the length alone would let it through. A permission with OK that ends right after its
    // topic fails at index 5, the first frame that the grant adds.
    const FailureCase cases[] = {
        {CONTROL,
         {"\x10" + stamp, id_frame, "OK"},
         "Index 3 is out of bounds for message of size 3\n"},
        // A permission that ends before its topic is dropped without a line of its own.
        {CONTROL, {"\x12" + stamp, id_frame, "OK", ""}, ""},
        {CONTROL,
         {"\x12" + stamp, id_frame, "OK", "", "5|X|"},
         "Index 5 is out of bounds for message of size 5\n"},
        {CONTROL,
         {"\x12" + stamp, id_frame, "OK", "", "5|X|", "\x39"},
         "Size of type uint16 (2) is larger than size of frame 5 (1)\n"},
        {CONTROL,
         {"\x17" + stamp, id_frame, "OK", "", "5|X|", iv},
         "Index 6 is out of bounds for message of size 6\n"},
        {CONTROL,
         {"\x19" + stamp, id_frame, "OK", "", "field_map.txt"},
         "Index 5 is out of bounds for message of size 5\n"},
        {CONTROL,
         {"\x1f" + stamp, id_frame.substr(1)},
         "Size of type uuid (16) is larger than size of frame 1 (15)\n"},
        {RECOVERY,
         {"not-a-uuid", "\x11" + stamp, "\x07\x00\x00\x00"s},
         "RecoveryComplete topic not-a-uuid is not a valid uuid\n"},
        {RECOVERY,
         {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "\x11" + stamp, "\x07\x00\x00\x00"s},
         "RecoveryComplete topic 0f1e2d3c4b5a69788796a5b4c3d2e1f0 is not a valid uuid\n"},
        {RECOVERY,
         {"0f1e2d3c-4b5a-6978-8796a-5b4c3d2e1f0", "\x11" + stamp, "\x07\x00\x00\x00"s},
         "RecoveryComplete topic 0f1e2d3c-4b5a-6978-8796a-5b4c3d2e1f0 is not a valid uuid\n"},
        {STREAMING,
         {ott, "\x12" + stamp, id_frame, ott, "\x03\x00\x00"s},
         "Size of type uint32 (4) is larger than size of frame 4 (3)\n"},
    };
    for (const FailureCase& failure : cases) {
        // Captured afresh for each case, because the comparison is with the complete log.
        const support::LogCapture log;

        EXPECT_EQ(create_server_message(multipart(failure.frames), failure.channel), nullptr);
        EXPECT_EQ(log.text(), failure.line);
    }
}

TEST(ServerMessages, GrantedPermissionsCarryTheirRawFields) {
    // The cast yields null both for a dropped set and for another class, and the assertion below
    // stops the test before such a pointer is used.
    const auto subscribe =
        std::dynamic_pointer_cast<SubscribePermissionResponse>(create_server_message(
            multipart(feedsim::subscribe_permission_response(id, "5|X|", {7001, iv, sealed_ott})),
            CONTROL));
    ASSERT_NE(subscribe, nullptr);
    EXPECT_EQ(subscribe->m_port, 7001);
    EXPECT_EQ(subscribe->m_iv, Bytes(iv.begin(), iv.end()));
    // The one-time topic is kept as the bytes that arrived; parsing does not try to turn it into a
    // UUID's text.
    EXPECT_EQ(subscribe->m_one_time_topic, (Bytes{0xde, 0xad, 0xbe, 0xef}));
    EXPECT_EQ(subscribe->get_subscribed_topic(), "5|X|");
    EXPECT_EQ(subscribe->get_response_code(), RESPONSE_OK);
    EXPECT_EQ(subscribe->get_extra_text(), "");

    const auto refused = std::dynamic_pointer_cast<RecoveryPermissionResponse>(
        create_server_message(multipart(feedsim::recovery_permission_response(
                                  id, "5|X|", feedsim::Outcome{"NO", "why"})),
                              CONTROL));
    ASSERT_NE(refused, nullptr);
    // A refusal ends after its topic, so these fields stay empty. Code that uses them has to look
    // at the response code first.
    EXPECT_TRUE(refused->m_iv.empty());
    EXPECT_TRUE(refused->m_one_time_topic.empty());
    EXPECT_EQ(refused->get_response_key(), "why");
}

TEST(ServerMessages, MadeByTheConsumerTheyCarryTheirChannelTypeAndTime) {
    // Taken before the messages are built, so that a time set by a constructor cannot be smaller,
    // provided that both use the same clock and unit.
    const std::uint64_t before = feedsim::now();
    // The result of the parse is dereferenced without a check, which relies on id being a valid
    // UUID text.
    const SnapshotError timed_out(*Uuid::parse(id), ott, "Timed out");
    const ForceDisconnect dropped("Heartbeat not answered");
    // A default-made message still knows its version, while its request id is nil and its count 0.
    const SnapshotComplete empty;
    RecoveryComplete counted;
    // The actual count does not travel on the wire: a parsed message starts it at 0, and the
    // consumer fills it in. The expected count stays at 0 here, so the printed text shows that the
    // two are not mixed up.
    counted.m_actual_message_count = 4;

    EXPECT_EQ(timed_out.m_channel, STREAMING);
    EXPECT_EQ(timed_out.m_type, 3);
    EXPECT_GE(timed_out.m_timestamp, before);
    // Here the topic stands for the frame in front of a received message, which a locally made one
    // does not have. The one-time topic passed to the constructor does not fill it.
    EXPECT_EQ(timed_out.m_topic, "");
    EXPECT_EQ(timed_out.m_error_message, "Timed out");
    EXPECT_EQ(dropped.m_channel, CONTROL);
    EXPECT_EQ(dropped.m_type, 4);
    EXPECT_EQ(dropped.get_reason(), "Heartbeat not answered");
    EXPECT_TRUE(empty.m_request_id.is_nil());
    EXPECT_EQ(empty.m_message_count, 0);
    EXPECT_EQ(empty.m_version, 1);
    EXPECT_EQ(counted.m_channel, RECOVERY);
    EXPECT_EQ(counted.m_type, 1);
    EXPECT_THAT(counted.toString(),
                ::testing::EndsWith(" expected message count [0] actual message count [4]"));
}

}  // namespace
}  // namespace Corvane::Ravimore
