/*
 * Checks how URLs, queries, headers, responses, requests and the body buffer behave, each through
 * one object that a test fills and then compares with exact text. The tests are independent of one
 * another and share no state. One of them uses a second thread, because reading an attached buffer
 * has to wait until its writer has marked it ready.
 */
#include "brio/brio_httpmessage.h"

#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "brio/brio_system.h"

namespace brio {
namespace {

using testing::ElementsAre;
using testing::Pair;

TEST(HttpUrl, IsBuiltFromItsParts) {
    HttpUrl url;
    url.set_path("");
    EXPECT_EQ(url.url(), "/");

    url.host = "example.test:8443";
    url.set_path("auth");
    EXPECT_EQ(url.url(), "http://example.test:8443/auth");

    url.scheme = "https";
    url.query = "x";
    url.fragment = "y";
    // The fields are assigned first and the path is set last, the same order the request test
    // keeps with rebuild().
    url.set_path("/p");
    EXPECT_EQ(url.target(), "/p?x#y");
    EXPECT_EQ(url.url(), "https://example.test:8443/p?x#y");
}

TEST(HttpQuery, EscapesAndJoinsItsValues) {
    HttpQuery query;
    query.parameters["a"].emplace_back("1");
    // Both spellings print as "a", and the & inside the value becomes %26 so that it can't pass
    // for a separator.
    query.parameters["A"].emplace_back("2&3");
    query.parameters["b c"];
    EXPECT_EQ(query.to_string(), "a=1&a=2%263&b%20c=");

    // The separator stands only between values of one name: "a=1&a=2%263" turns into "a=1,2%263",
    // while & still precedes the next name.
    query.separator = ',';
    EXPECT_EQ(query.to_string(), "a=1,2%263&b%20c=");
}

TEST(HttpHeaders, ARepeatedNameJoinsTheFirstInAnyCase) {
    HttpHeaders headers;
    headers.add("Set-Cookie", "a=1");
    headers.add("Age", "3");
    headers.add("set-cookie", "b=2");
    EXPECT_THAT(headers.list(), ElementsAre(Pair("Set-Cookie", "a=1,b=2"), Pair("Age", "3")));

    std::string value;
    EXPECT_TRUE(headers.find("SET-COOKIE", value));
    EXPECT_FALSE(headers.find("Set", value));
    EXPECT_EQ(value, "a=1,b=2");
}

TEST(HttpResponse, ResetRestoresTheDefaultsAndKeepsTheGrownBody) {
    HttpResponse response{HttpVersion::HTTP_1_0, 404, "Not Found", {}, {}};
    response.headers.add("Age", "3");
    // 513 is one byte over 512, so the body has to grow; the capacity of 1024 after the reset
    // shows that its storage was kept.
    const std::string body(513, 'x');
    response.body.append(body.data(), body.size());

    response.reset();
    std::string value;
    EXPECT_FALSE(response.headers.find("Age", value));
    EXPECT_EQ(std::tie(response.version, response.status, response.reason),
              std::tuple(HttpVersion::HTTP_1_1, 200, "OK"));
    EXPECT_EQ(response.body.bytes(), "");
    EXPECT_EQ(response.body.capacity(), 1024);
}

TEST(HttpBuffer, AReaderWaitsForAWriterOnAnotherThread) {
    constexpr std::size_t length = 10000;
    sys_monitor guard;
    HttpBuffer buffer;
    buffer.attach(guard);
    // Declared after the buffer and its monitor, so the thread is joined before either is
    // destroyed.
    const std::jthread writer([&buffer] {
        for (std::size_t i = 0; i < length; ++i) buffer.append("x", 1);
        buffer.mark_ready();
    });
    EXPECT_EQ(buffer.bytes(), std::string(length, 'x'));
}

TEST(HttpRequest, PrintsNeitherItsBodyNorItsCredentials) {
    HttpRequest request;
    request.method = HttpMethod::POST;
    request.url.host = "host";
    request.url.rebuild();
    request.body.append("password", 8);
    for (const char* name :
         {"Accept", "x-nubosig-a", "X-Tov-Auth-Token", "X-Tov-TovSessionId", "cookie"}) {
        request.headers.add(name, "abcdefgh");
    }
    const auto printed = [&request](bool with_headers, bool with_body) {
        std::ostringstream out;
        HttpRequest::print(out, request, with_headers, with_body);
        return out.str();
    };

    EXPECT_EQ(printed(false, false), "POST http://host/ HTTP/1.1");
    // The trailing 8 is the length of the body, which is all that is shown of it.
    EXPECT_EQ(printed(true, true),
              "POST http://host/ HTTP/1.1\nAccept: abcdefgh\nx-nubosig-a: ********\n"
              "X-Tov-Auth-Token: ********\nX-Tov-TovSessionId: ********\ncookie: ********\n8");
}

}  // namespace
}  // namespace brio
