#include <cstdint>
#include <limits>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wire/jsonmessages.h"

namespace Corvane::Ravimore::JsonMessages {
namespace {

using ::testing::MatchesRegex;

// The three members that every message begins with, with its timestamp replaced by T.
std::string written(const JsonMessage& message) {
    std::string text;
    message.to_string(text);
    static const std::regex timestamp(R"("message_timestamp":"\d{8}T\d{6}")");
    return std::regex_replace(text, timestamp, R"("message_timestamp":T)");
}

TEST(JsonMessages, WriteMembersInOrderCompactly) {
    const std::pair<std::string, std::string> cases[] = {
        {written(LoginRequest()),
         R"({"message_type":"login_request","protocol_version":2,"message_timestamp":T})"},
        {written(LogoutRequest()), R"({"message_type":"logout_request",)"
                                   R"("protocol_version":2,"message_timestamp":T})"},
        {written(Heartbeat()),
         R"({"message_type":"heartbeat","protocol_version":2,"message_timestamp":T})"},
        {written(EndpointsRequest(false)), R"({"message_type":"endpoints_request",)"
                                           R"("protocol_version":2,"message_timestamp":T})"},
        {written(EndpointsRequest(true)),
         R"({"message_type":"endpoints_request","protocol_version":2,"message_timestamp":T,)"
         R"("inhouse_request":true})"},
        {written(SubscribeRequest("ABC|", SnapshotMode::SNAPSHOT, DataMode::REAL_TIME)),
         R"({"message_type":"subscribe_request","protocol_version":2,"message_timestamp":T,)"
         R"("topic":"ABC|","snapshot_required":"Y","data_mode":"RT"})"},
        {written(SubscribeRequest("A", SnapshotMode::NO_SNAPSHOT, DataMode::DELAYED)),
         R"({"message_type":"subscribe_request","protocol_version":2,"message_timestamp":T,)"
         R"("topic":"A","snapshot_required":"N","data_mode":"DL"})"},
        {written(SubscribeRequest("A", static_cast<SnapshotMode>(2), static_cast<DataMode>(3))),
         R"({"message_type":"subscribe_request","protocol_version":2,"message_timestamp":T,)"
         R"("topic":"A","snapshot_required":"N","data_mode":""})"},
        {written(TimeRecoveryRequest("A", 0, std::numeric_limits<std::uint64_t>::max(),
                                     DataMode::CANNED)),
         R"({"message_type":"time_recovery_request","protocol_version":2,)"
         R"("message_timestamp":T,"topic":"A","start_epoch":"0",)"
         R"("end_epoch":"18446744073709551615","data_mode":"CANNED"})"},
        {written(ConfigurationRequest("field_map.txt")),
         R"({"message_type":"configuration_request","protocol_version":2,)"
         R"("message_timestamp":T,"key":"field_map.txt"})"},
        {written(PublicKeyMessage("04AB")),
         R"({"message_type":"public_key","protocol_version":2,"message_timestamp":T,)"
         R"("public_key":"04AB","error":""})"},
        {written(KeyExchangeComplete()),
         R"({"message_type":"key_exchange_complete","protocol_version":2,)"
         R"("message_timestamp":T,"error":""})"},
        {written(AuthenticationRequest("00ff", "abcd")),
         R"({"message_type":"authentication_request","protocol_version":2,)"
         R"("message_timestamp":T,"iv":"00ff","payload":"abcd"})"},
        {written(AuthenticationResponse()),
         R"({"message_type":"authentication_response","protocol_version":2,)"
         R"("message_timestamp":T,"error":"","connection_id":"","expire_time":""})"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(JsonMessages, TimestampIsUtcToTheSecond) {
    const LoginRequest message;
    EXPECT_THAT(message.message_timestamp,
                MatchesRegex(R"(20[0-9]{6}T[0-2][0-9][0-5][0-9][0-6][0-9])"));
    EXPECT_EQ(message.protocol_version, 2);
}

TEST(JsonMessages, EscapesWhatJsonNeedsAndEndsStringsAtNul) {
    ConfigurationRequest message(std::string("a\"b\\c\n\x01\xc3\xa9") + '\0' + "hidden");
    std::string text;
    message.to_string(text);
    EXPECT_THAT(text, ::testing::EndsWith(R"("key":"a\"b\\c\n\u0001)"
                                          "\xc3\xa9"
                                          R"("})"));
}

TEST(JsonMessages, ReadingFillsPresentMembersOfTheRightType) {
    EndpointsResponse response;
    ASSERT_EQ(response.from_string(
                  R"( {"broadcast_host":"tcp://h","broadcast_control":"tcp://h:1",)"
                  R"("broadcast_recovery":"tcp://h:2","otp_auth_host":"o","otp_auth_service":"/o",)"
                  R"("nubo_auth_host":"n","nubo_auth_service":"/n","unknown":[1,{"a":2}],)"
                  R"("broadcast_host":"second"} )"),
              Error::NoError);
    EXPECT_EQ(response.broadcast_host, "tcp://h");  // The first of two counts.
    EXPECT_EQ(response.nubo_auth_service, "/n");
    EXPECT_EQ(response.message_type, "endpoints_response");  // Kept when missing.

    std::string text;
    response.to_string(text);
    EXPECT_THAT(text,
                ::testing::EndsWith(
                    R"("broadcast_host":"tcp://h","broadcast_control":"tcp://h:1",)"
                    R"("broadcast_recovery":"tcp://h:2","otp_auth_host":"o",)"
                    R"("otp_auth_service":"/o","nubo_auth_host":"n","nubo_auth_service":"/n"})"));

    AuthenticationResponse answer;
    answer.error = "before";
    answer.protocol_version = 7;
    ASSERT_EQ(answer.from_string(R"({"protocol_version":2.5,"error":3,"connection_id":"id\u0000x",)"
                                 R"("expire_time":null,"message_type":"other"})"),
              Error::NoError);
    EXPECT_EQ(answer.protocol_version, 7);
    EXPECT_EQ(answer.error, "before");
    EXPECT_EQ(answer.connection_id, "id");
    EXPECT_EQ(answer.expire_time, "");
    EXPECT_EQ(answer.message_type, "other");

    EndpointsRequest request(false);
    ASSERT_EQ(request.from_string(R"({"inhouse_request":true,"protocol_version":-2147483648})"),
              Error::NoError);
    EXPECT_TRUE(request.inhouse_request);
    EXPECT_EQ(request.protocol_version, std::numeric_limits<std::int32_t>::min());
    ASSERT_EQ(request.from_string(R"({"inhouse_request":"false","protocol_version":2147483648})"),
              Error::NoError);
    EXPECT_TRUE(request.inhouse_request);
    EXPECT_EQ(request.protocol_version, std::numeric_limits<std::int32_t>::min());
}

TEST(JsonMessages, RefusesAnythingButOneObject) {
    const std::string deep_array(100000, '[');
    const std::string inputs[] = {
        "",
        "  ",
        "[]",
        "\"text\"",
        "2",
        "null",
        R"({"error":"a"}{"error":"b"})",
        R"({"error":"a"} x)",
        R"({"error":"a",})",
        R"({"error":"a" /* comment */})",
        R"({"error":"a")",
        deep_array,
        R"({"error":)" + deep_array,
    };
    for (const std::string& input : inputs) {
        KeyExchangeComplete message;
        message.error = "unchanged";
        const Error error = message.from_string(input);
        EXPECT_EQ(error, Error(8, "Could not parse json message: " + input));
        EXPECT_EQ(message.error, "unchanged");
    }
}

TEST(JsonMessages, DeepNestingInsideAnObjectIsRead) {
    // A parser that recursed would run out of stack long before this depth.
    const std::size_t depth = 200000;
    const std::string input =
        R"({"deep":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"error":"found"})";
    KeyExchangeComplete message;
    EXPECT_EQ(message.from_string(input), Error::NoError);
    EXPECT_EQ(message.error, "found");
}

TEST(JsonMessages, InputEndsAtItsFirstNul) {
    KeyExchangeComplete message;
    EXPECT_EQ(message.from_string(std::string(R"({"error":"a"})") + '\0' + "trailing"),
              Error::NoError);
    EXPECT_EQ(message.error, "a");
}

}  // namespace
}  // namespace Corvane::Ravimore::JsonMessages
