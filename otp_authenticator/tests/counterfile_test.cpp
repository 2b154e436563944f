#include "otp/otpauthenticator.h"

#include <sys/resource.h>

#include <csignal>
#include <limits>

#include <gmock/gmock.h>

#include "support/environment.h"
#include "support/log_capture.h"

namespace Corvane::Ravimore {
namespace {

namespace fs = std::filesystem;
using support::read_file;
using support::write_file;

class CounterFile : public testing::Test {
protected:
    void init(const std::string& key, const std::string& counter, bool force_input = false,
              const std::string& folder = "") {
        m_log.clear();
        m_otp.init({"user", "serial", "id", key, counter, folder, true}, force_input);
    }

    std::string password(std::int64_t counter) const {
        std::int64_t next = 0;
        return m_otp.generateOtp(counter, next);
    }

    support::WorkingFolder m_folder;
    support::LogCapture m_log;
    OtpAuthenticator m_otp;
};

TEST_F(CounterFile, IsCreatedForItsOwnerAndThenOverridesTheInputUnlessThatIsForced) {
    fs::create_directory("keys");
    init("ABCD", "17", false, "keys");
    EXPECT_EQ(read_file("keys/id.data"), "ABCD\n17");
    EXPECT_EQ(fs::status("keys/id.data").permissions(), fs::perms{0600});
    EXPECT_EQ(m_log.text(),
              "Unable to read OTP counter file keys/id.data\nNo existing counter file found\n"
              "Created a new counter file keys/id.data\n");

    fs::permissions("keys/id.data", fs::perms{0644});
    init("EF01", "3", false, "keys");
    EXPECT_EQ(read_file("keys/id.data"), "ABCD\n17");
    EXPECT_TRUE(m_log.contains("Found an existing counter file"));

    init("EF01", "3", true, "keys");
    EXPECT_EQ(read_file("keys/id.data"), "EF01\n3");
    EXPECT_EQ(fs::status("keys/id.data").permissions(), fs::perms{0600});
    EXPECT_TRUE(m_log.contains("Flag force_input is set to true"));
}

TEST_F(CounterFile, IsReadLeniently) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"ABCD\n17", 17},
        {"ABCD\r\n17\r\n", 17},
        {"ABCD\n -17th", -17},
        {"ABCD\n99999999999999999999", std::numeric_limits<std::int64_t>::max()},
    };
    init("00", "0");
    for (const auto& [contents, expected] : cases) {
        write_file("id.data", contents);
        std::string key;
        std::int64_t counter = 1;
        EXPECT_TRUE(m_otp.readCounterFile(key, counter)) << contents;
        EXPECT_EQ(key, "ABCD");
        EXPECT_EQ(counter, expected);
    }
}

// Only this file knows which passwords the service has used up, so the input must not rewind it.
TEST_F(CounterFile, IsKeptWhenMalformedUnlessTheInputIsForced) {
    for (const char* contents : {"", "ABCD", "ABCD\n", "ABCD\nletters", "ABCD\n -"}) {
        SCOPED_TRACE(contents);
        write_file("id.data", contents);
        init("EF01", "3");
        EXPECT_EQ(read_file("id.data"), contents);
        EXPECT_TRUE(m_log.contains(brio::BRIO_LOG_ERROR, "Malformed OTP counter file id.data"));
        EXPECT_TRUE(m_log.contains(brio::BRIO_LOG_ERROR,
                                   "Kept the OTP counter file id.data, which is malformed"));
        EXPECT_FALSE(m_log.contains("Created a new counter file"));
        std::string key;
        std::int64_t counter = 0;
        EXPECT_FALSE(m_otp.readCounterFile(key, counter));

        init("EF01", "3", true);
        EXPECT_EQ(read_file("id.data"), "EF01\n3");
    }
}

TEST_F(CounterFile, IsMadeAnewWhenItHasNoKey) {
    for (const char* contents : {"\n17", "\r\n17"}) {
        write_file("id.data", contents);
        init("EF01", "3");
        EXPECT_EQ(read_file("id.data"), "EF01\n3") << contents;
        EXPECT_EQ(m_log.text(),
                  "No existing counter file found\nCreated a new counter file id.data\n");
    }
}

TEST_F(CounterFile, TakesOnlyAWholeNumberFromTheInput) {
    const std::pair<std::string, std::string> valid[] = {
        {"+5", "5"}, {"-5", "-5"}, {"007", "7"}, {"-9223372036854775808", "-9223372036854775808"}};
    for (const auto& [input, stored] : valid) {
        init("AB", input, true);
        EXPECT_EQ(read_file("id.data"), "AB\n" + stored);
    }
    for (const std::string input : {"", "x", "+", "+-5", "1 ", " 1", "9223372036854775808"}) {
        init("AB", input, true);
        EXPECT_EQ(read_file("id.data"), "AB\n0") << input;
        EXPECT_TRUE(m_log.contains(input + " is not a valid counter value"));
    }
}

TEST_F(CounterFile, IsNeverWrittenInPlace) {
    init("ABCD", "17");
    fs::create_hard_link("id.data", "earlier");
    ASSERT_TRUE(m_otp.writeCounterFile("ABCD", 18));
    EXPECT_EQ(read_file("id.data"), "ABCD\n18");
    EXPECT_EQ(read_file("earlier"), "ABCD\n17");
}

/// Lets no file of the process grow beyond a few bytes, as a full disk would, while it lives.
class FullDisk {
public:
    FullDisk() : m_previous_handler(std::signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &m_previous_limit);
        const rlimit limit{file_size, m_previous_limit.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FullDisk() {
        setrlimit(RLIMIT_FSIZE, &m_previous_limit);
        std::signal(SIGXFSZ, m_previous_handler);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

private:
    static constexpr rlim_t file_size = 4;

    rlimit m_previous_limit{};
    void (*m_previous_handler)(int);
};

TEST_F(CounterFile, StaysWholeWhenItsNewContentsCannotBeWritten) {
    init("ABCD", "17");
    m_log.clear();
    {
        const FullDisk disk;
        EXPECT_FALSE(m_otp.writeCounterFile("ABCD", 18));
        EXPECT_FALSE(m_otp.writeSessionFile("token", "session", "expiry"));
    }
    EXPECT_EQ(read_file("id.data"), "ABCD\n17");
    const std::vector<fs::path> left(fs::directory_iterator("."), fs::directory_iterator());
    EXPECT_THAT(left, testing::ElementsAre(fs::path("./id.data")));
    EXPECT_EQ(m_log.text(),
              "Unable to write OTP counter file id.data\nUnable to write to id-Session.data\n");
}

TEST_F(CounterFile, ReportsThatItCanBeNeitherReadNorWritten) {
    fs::create_directory("id.data");
    init("ABCD", "17");
    EXPECT_EQ(m_log.text(),
              "Unable to read OTP counter file id.data\nNo existing counter file found\n"
              "Unable to write OTP counter file id.data\n"
              "Unable to write to counter file id.data\n");
}

// The answers were computed apart from this code, by the openssl command, from the counter's eight
// bytes with the most significant first; for counter 17:
//     printf '\0\0\0\0\0\0\0\21' | openssl mac -digest SHA512 -macopt hexkey:KEY HMAC
// A short key was given to it padded with zeros to 64 bytes.
using Password = CounterFile;

TEST_F(Password, MatchesKnownAnswers) {
    const std::string key =
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
        "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
    const std::pair<std::int64_t, const char*> answers[] = {
        {0,
         "2142FD323744CA3EF0518C3E84480F174CA792C7EDE9A2A8E8C5446C51D7F404"
         "E48F7BDE04BDDDC14EFC277D2FFB8F1A91DFAD0B2205BAFC6108BB5385412983"},
        {0x0102030405060708,
         "BF91ED20C8669F91089BF73B3207DF53B4F37327957CAFA3FC3D6A608AC458CB"
         "FC23BE856D31F161A424E872CD262F753DBE42A84C78507D205FB3D290B2AB9C"},
        {-5,
         "085AE172F57D1FE3FEC099A9BABE031B4B383177E5EAA7D496E086BC51E6FC95"
         "0BE8B2D6E04ACA9BC0B528A7D7A35099CD1130349E2A4C652B24D9BCD132666D"},
    };
    for (const std::string& text : {key, key + "ffff"}) {
        init(text, "0", true);
        for (const auto& [counter, answer] : answers) EXPECT_EQ(password(counter), answer);
    }
}

TEST_F(Password, PadsAShortKeyAndSkipsWhatIsNotAPairOfDigits) {
    for (const char* key : {"ABCD", "abcdE", "a-b c\r\nD\n"}) {
        init(key, "17", true);
        init("", "");
        EXPECT_EQ(password(17),
                  "A81E114D0BF81D1A035BCB09AEF5904410D0E06C3319A1399F432C94AD1427F0"
                  "738AF7C97DDD093FEA435978FDBF11B44FB3B143F9BFC63A1EA8FF5F2DD0D2C5")
            << key;
    }
}

TEST_F(Password, TheLargestCounterIsFollowedByTheSmallest) {
    std::int64_t next = 0;
    m_otp.generateOtp(std::numeric_limits<std::int64_t>::max(), next);
    EXPECT_EQ(next, std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace Corvane::Ravimore
