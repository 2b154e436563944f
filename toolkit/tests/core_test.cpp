/*
 * Checks the small value types of the toolkit: errors, events with their results, type names,
 * topics, hex text and UUIDs. The tests build each value in place and compare it with literal text
 * or numbers, so they need no fixture, network or thread. Much of what they pin down is exact
 * text, such as the listing of an event's values or the canonical form of an id. Changing that
 * formatting means changing these expectations too.
 */
#include <clocale>
#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/event.h"
#include "core/hex.h"
#include "core/topic.h"
#include "core/uuid.h"

namespace Corvane::Ravimore {
namespace {

using ::testing::Optional;

TEST(Error, OnlyZeroWithoutDescriptionIsSuccess) {
    EXPECT_EQ(Error(), Error::NoError);
    EXPECT_EQ(Error(0, ""), Error::NoError);
    EXPECT_FALSE(Error(0, "").failed());

    // A zero code is not enough for success: any description turns the error into a failure, just
    // as a code other than zero does without one.
    const Error quiet_failure(0, "something");
    EXPECT_NE(quiet_failure, Error::NoError);
    EXPECT_TRUE(quiet_failure.failed());
    EXPECT_TRUE(Error(7, "").failed());

    // Equality takes in both the code and the description, and the description is compared with
    // its case.
    EXPECT_NE(Error(8, "Bad"), Error(8, "bad"));
    EXPECT_NE(Error(8, "Bad"), Error(7, "Bad"));
    EXPECT_EQ(Error(8, "Bad"), Error(8, "Bad"));
}

TEST(Error, CopiesAreIndependent) {
    Error original(10, "Unable to read from socket: End of file");
    Error copy = original;
    original = Error(13, "refused");
    EXPECT_EQ(copy.error_code(), 10);
    EXPECT_EQ(copy.description(), "Unable to read from socket: End of file");

    const Error& same = copy;
    copy = same;  // Assignment to itself changes nothing.
    EXPECT_EQ(copy.error_code(), 10);
    EXPECT_EQ(copy.description(), "Unable to read from socket: End of file");
}

TEST(TypeNames, NamedNumbersAndOthersInDecimal) {
    EXPECT_EQ(event_type_name(EventType::STOP), "STOP");
    EXPECT_EQ(event_type_name(EventType::RECOVERY_COMPLETE), "RECOVERY_COMPLETE");
    // The numbers 13 and 15 have no name of their own, so the name falls back to decimal text, and
    // negative numbers keep their sign.
    EXPECT_EQ(event_type_name(static_cast<EventType>(13)), "13");
    EXPECT_EQ(event_type_name(static_cast<EventType>(15)), "15");
    EXPECT_EQ(event_type_name(static_cast<EventType>(42)), "42");
    EXPECT_EQ(event_type_name(static_cast<EventType>(-3)), "-3");

    EXPECT_EQ(command_type_name(CommandType::AUTHENTICATE), "AUTHENTICATE");
    EXPECT_EQ(command_type_name(CommandType::SERVER_MESSAGE), "SERVER_MESSAGE");
    EXPECT_EQ(command_type_name(CommandType::SNAPSHOT_COMPLETE_ACK), "SNAPSHOT_COMPLETE_ACK");
    EXPECT_EQ(command_type_name(CommandType::RECOVER_TIMEOUT), "RECOVER_TIMEOUT");
    EXPECT_EQ(command_type_name(static_cast<CommandType>(17)), "17");
    EXPECT_EQ(command_type_name(static_cast<CommandType>(-1)), "-1");
}

TEST(Event, DefaultIsEmptySuccess) {
    const Event event;
    EXPECT_EQ(event.get_type(), EventType::STOP);
    EXPECT_EQ(event.get_error(), Error::NoError);
    EXPECT_EQ(event.get_id(), "");
    EXPECT_EQ(event.get_all_values(), "");
    // Looking up the empty key in an event without values finds nothing; it is found only when
    // stored, as in the odd event further down.
    EXPECT_FALSE(event.has_value(""));
    EXPECT_EQ(event.get_handler().callback, nullptr);
}

void record_event(const Event& /*event*/, void* /*closure*/) {}

TEST(Event, ValuesAreFoundInAnyCaseAndListedInKeyOrder) {
    Results results;
    // The entry comes back as a reference, created under the upper-cased key. "Topic" and "topic"
    // therefore both reach TOPIC, and the += below turns "ABC|" into "ABC|DEF|".
    results_entry(results, "Topic") = "ABC|";
    results_entry(results, "SnapshotMode") = "1";
    results_entry(results, "topic") += "DEF|";  // The same entry.
    int closure = 0;
    Uuid id;
    // Gives the bytes 0x00, 0x11, 0x22 and so on; the last is 15 * 17 = 255, which still fits a
    // byte.
    for (std::size_t index = 0; index < Uuid::size; ++index) id.bytes[index] = index * 17;

    const Event event(EventType::SUBSCRIBE, id, Error(7, "failed"), results,
                      {record_event, &closure});

    // SNAPSHOTMODE is listed first although it was stored second, because the keys are sorted.
    EXPECT_EQ(event.get_all_values(), "SNAPSHOTMODE: 1, TOPIC: ABC|DEF|");
    for (const char* key : {"topic", "TOPIC", "Topic"}) EXPECT_EQ(event.get_value(key), "ABC|DEF|");
    EXPECT_FALSE(event.has_value("Missing"));
    EXPECT_EQ(event.get_value("Missing"), "");
    EXPECT_EQ(event.get_id(), "00112233-4455-6677-8899-aabbccddeeff");

    const Event copy = event;  // NOLINT(performance-unnecessary-copy-initialization): under test
    EXPECT_EQ(copy.get_handler().callback, &record_event);
    EXPECT_EQ(copy.get_handler().closure, &closure);
    EXPECT_EQ(copy.get_error(), Error(7, "failed"));
    EXPECT_EQ(copy.get_all_values(), event.get_all_values());
}

TEST(Event, OneValueHasNoSeparatorAndTextIsNotEscaped) {
    const Event one(EventType::LOGIN, Uuid(), Error::NoError, {{"REQUESTFILES", "1"}}, {});
    EXPECT_EQ(one.get_all_values(), "REQUESTFILES: 1");
    EXPECT_EQ(one.get_id(), "00000000-0000-0000-0000-000000000000");

    const Event odd(EventType::REQUEST_FILE, Uuid(), Error::NoError,
                    {{"Contents", "a: b, c"}, {"", "empty key"}}, {});
    // The empty key sorts first, so the text starts with its colon. As the value "a: b, c" goes in
    // unescaped, the listing cannot be split back into its entries reliably.
    EXPECT_EQ(odd.get_all_values(), ": empty key, CONTENTS: a: b, c");
    EXPECT_TRUE(odd.has_value(""));
}

TEST(Topic, UpperCasedAndEndingInOneSeparator) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "ABC|"},
        {"ABC|", "ABC|"},
        {"", "|"},
        {"|", "|"},
        {"abc|def", "ABC|DEF|"},
        {"5|x|us|abc", "5|X|US|ABC|"},
        {"\xe9t\xe9", "\xe9T\xe9|"},
    };
    // The pair is bound by value, since normalize_topic rewrites its argument in place and the
    // table is const. The last case shows that bytes outside ASCII stay as they are while the t
    // between them is upper-cased.
    for (auto [topic, expected] : cases) {
        normalize_topic(topic);
        EXPECT_EQ(topic, expected);
    }
}

TEST(Hex, TwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(toHex(Bytes{}), "");
    // Each byte keeps its leading zero, so 0x0f gives "0f" and the text is twice as long as the
    // input.
    EXPECT_EQ(toHex(Bytes{0x00, 0x0f, 0xab, 0xff}), "000fabff");
}

TEST(Uuid, ReadsEachAcceptedFormAndNothingElse) {
    const std::string canonical = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
    for (const char* text : {
             "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
             "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
             "0a1b2c3d4e5f60718293a4b5c6d7e8f9",
             "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}",
             "{0A1B2C3D4E5F60718293A4B5C6D7E8F9}",
         }) {
        const auto id = Uuid::parse(text);
        ASSERT_TRUE(id.has_value()) << text;
        EXPECT_EQ(id->to_string(), canonical) << text;
    }
    // Among these are one character too many or too few, a brace without its partner, a hyphen in
    // the wrong place, a digit beyond f and a leading space.
    for (const char* text : {
             "",
             "{}",
             "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9x",
             "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f",
             "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
             "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}",
             "0a1b2c3d4-e5f-6071-8293-a4b5c6d7e8f9",
             "0a1b2c3d-4e5f-6071-8293a4b5c6d7e8f9-",
             "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8g9",
             " 0a1b2c3d4e5f60718293a4b5c6d7e8f9",
         }) {
        EXPECT_EQ(Uuid::parse(text), std::nullopt) << text;
    }
}

TEST(Uuid, NewRequestIdsAreRandomVersionFour) {
    const Uuid first = new_request_id();
    const Uuid second = new_request_id();
    EXPECT_NE(first, second);
    EXPECT_FALSE(first.is_nil());
    // The version is in the high half of byte 6. The top two bits of byte 8 are binary 10, so
    // values from 0x80 to 0xbf give 2 after the shift.
    EXPECT_EQ(first.bytes[6] >> 4, 4);
    EXPECT_EQ(first.bytes[8] >> 6, 2);
    EXPECT_THAT(Uuid::parse(first.to_string()), Optional(first));
}

}  // namespace
}  // namespace Corvane::Ravimore
