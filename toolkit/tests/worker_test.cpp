/*
 * Drives real Worker objects over an in-process publisher and checks what leaves them: decoded
 * records in the data queue, snapshot markers at the message callback, log lines and error
 * replies. The WorkerTest cases send frames through the fixture, whose deliver closes each batch
 * with a probe of its own, so reading stops once everything sent earlier has been handled. The
 * TopicFields cases need no worker: they hold the caching assign to the bytes that the plain
 * assign_topic_fields yields. The last part squeezes the process's descriptor limit to make a
 * worker's start fail midway.
 */
#include "channels/worker.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "broadcast_fixtures.h"
#include "md/md_itermap.h"
#include "md/md_mint.h"
#include "md/md_msgt.h"
#include "support/log_capture.h"
#include "wire/servermessages.h"
#include "worker_fixture.h"

namespace Corvane::Ravimore::testing {
namespace {

// Adds nothing to the fixture but the suite's name. GoogleTest builds a new object for each test,
// so SetUp gives each one its own publisher and its own connected worker 0.
class WorkerTest : public WorkerFixture {};

TEST_F(WorkerTest, DecodesALiveUpdateWithTheFieldsOfItsTopicAndHeader) {
    auto messages = deliver({feedsim::live_update("5|X|US|ABC|", body_with_sequence(7), 1000)});

    ASSERT_EQ(messages.size(), 1U);
    const ToolkitMessage& message = *messages.front();
    EXPECT_EQ(message.topic, "5|X|US|ABC|");
    // The 1000 given to live_update travels in the header and shows up twice: here, and as the
    // MSG_GENESIS field of the record. The receive time comes from the last frame, which send
    // appends.
    EXPECT_EQ(message.server_time_ns, 1000);
    EXPECT_EQ(message.receive_time_ns, receive_time);
    int first_token = 0;
    ASSERT_TRUE(message.data->get(field_id::first_topic_token, first_token));
    EXPECT_EQ(first_token, 5);
    EXPECT_EQ(string_field(message, field_id::second_topic_token), "X");
    EXPECT_EQ(string_field(message, field_id::ISO_CODE), "US");
    EXPECT_EQ(string_field(message, field_id::VENDOR_SYMBOL), "ABC");
    EXPECT_EQ(int64_field(message, field_id::MSG_GENESIS), 1000);
    EXPECT_EQ(int64_field(message, feedsim::field::sequence), 7);
}

TEST_F(WorkerTest, ReadsTheTokensOfATopicAsFarAsThereAreSeparators) {
    struct Case {
        std::string topic;
        int first_token;
        std::string iso_code;
        std::string vendor_symbol;
    };
    // Three separators are enough: "-7|X|US|ABC" has no closing one, and its symbol runs to the
    // end of the topic. A first token that is blank or empty reads as 0, an empty third one gives
    // an empty ISO_CODE, and whatever follows the fourth token is left out.
    const std::vector<Case> cases = {
        {"-7|X|US|ABC", -7, "US", "ABC"},  {"+12|B|GB|XYZ|", 12, "GB", "XYZ"},
        {"   |B|GB|XYZ|", 0, "GB", "XYZ"}, {"|X|US|ABC|", 0, "US", "ABC"},
        {"5|X||ABC|", 5, "", "ABC"},       {"5|X|US|ABC|MORE|", 5, "US", "ABC"},
    };
    std::vector<feedsim::Frames> updates;
    updates.reserve(cases.size());
    for (const auto& c : cases)
        updates.push_back(feedsim::live_update(c.topic, body_with_sequence(1)));
    auto messages = deliver(updates);

    // Must stop the test on a mismatch, since the loop indexes messages by the position of the
    // case. That pairing also relies on updates arriving in the order they were sent.
    ASSERT_EQ(messages.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].topic);
        // No case expects 99, so if get finds no field and leaves the variable alone, the
        // comparison below fails even though the result of get is not looked at.
        int first_token = 99;
        messages[i]->data->get(field_id::first_topic_token, first_token);
        EXPECT_EQ(first_token, cases[i].first_token);
        EXPECT_EQ(string_field(*messages[i], field_id::ISO_CODE), cases[i].iso_code);
        EXPECT_EQ(string_field(*messages[i], field_id::VENDOR_SYMBOL), cases[i].vendor_symbol);
    }
}

TEST(TopicFields, AssignWhatTheFourUpdatesWouldForEachTopicAndEncoding) {
    use_feed_dictionary();
    struct Case {
        unsigned char encoding;
        std::string topic;
        bool carries_symbol;  // The record holds a VENDOR_SYMBOL of another length already.
        // Only the last case names a version, 2; the others leave it out of their braces and take
        // this default.
        std::uint8_t header_version = topic_fields_version;
    };
    // Repeats, so that fields are reused, between changes of topic and of encoding.
    const std::vector<Case> cases = {
        {MD::IterMap::code, "5|X|US|ABC|", false}, {MD::IterMap::code, "5|X|US|ABC|", false},
        {MD::IterMap::code, "-7|Y|GB|Z", false},   {MD::IterMap::code, "5|X|US|ABC|", true},
        {MD::mInt::code, "5|X|US|ABC|", false},    {MD::mInt::code, "70000|X|US|ABC|", false},
        {MD::MsgT::code, "5|X|US|ABC|", false},    {MD::IterMap::code, "5|X|US|ABC|", false},
        {MD::MsgT::code, "5|X|US|ABC|", true},     {MD::MsgT::code, "5|X|US", false},
        {MD::MsgT::code, "5|X|US|ABC|", false, 2},
    };
    // One object serves all the cases, so what it kept for one is there for the next. Made inside
    // the loop, it would meet each topic for the first time and the repeats would test nothing.
    TopicFields fields;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.topic << " in encoding " << int{c.encoding});
        ToolkitMessage expected, assigned;
        expected.topic = assigned.topic = c.topic;
        expected.data = MD::MD_Message::createFromPB(c.encoding);
        ASSERT_TRUE(expected.data->add(feedsim::field::bid, 1.5));
        // "LONGER" has six characters and the topic's "ABC" three, so the symbol cannot simply be
        // written over in place with the record's size unchanged.
        if (c.carries_symbol) {
            ASSERT_TRUE(expected.data->add(field_id::VENDOR_SYMBOL, "LONGER"));
        }
        // Cloned only after the bid and the optional symbol are in, so both records start from the
        // same content and a later difference can come only from the two ways of assigning.
        assigned.data = expected.data->clone();

        // The results are compared with each other, not with true: a topic such as "5|X|US", with
        // two separators, may be refused, as long as both ways refuse it and leave equal records.
        EXPECT_EQ(fields.assign(assigned, c.header_version),
                  assign_topic_fields(expected, c.header_version));
        // The size is passed along with the pointer because a binary record may hold zero bytes,
        // at which a string built from the pointer alone would end.
        const auto bytes = [](const ToolkitMessage& message) {
            return std::string(reinterpret_cast<const char*>(message.data->data()),
                               message.data->size());
        };
        EXPECT_EQ(bytes(assigned), bytes(expected));
        EXPECT_EQ(assigned.data->fieldCount(), expected.data->fieldCount());
        EXPECT_EQ(string_field(assigned, field_id::VENDOR_SYMBOL),
                  string_field(expected, field_id::VENDOR_SYMBOL));
    }
}

// The fields kept for a topic were made under the dictionary of their day; a new dictionary may
// give the ids other types, and the old one is gone.
TEST(TopicFields, AreMadeAnewUnderANewDictionary) {
    use_feed_dictionary();
    TopicFields fields;
    const auto assign_both = [&](const std::string& topic) {
        ToolkitMessage expected, assigned;
        expected.topic = assigned.topic = topic;
        expected.data = MD::MD_Message::createFromPB(MD::IterMap::code);
        assigned.data = MD::MD_Message::createFromPB(MD::IterMap::code);
        EXPECT_TRUE(fields.assign(assigned, topic_fields_version));
        EXPECT_TRUE(assign_topic_fields(expected, topic_fields_version));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(assigned.data->data()),
                              assigned.data->size()),
                  std::string(reinterpret_cast<const char*>(expected.data->data()),
                              expected.data->size()))
            << topic;
    };
    assign_both("5|X|US|ABC|");

    // The order matters: the fields kept for the first topic must outlive the dictionary they were
    // made under. The folder stays in scope until after reload_text, which reads the file in it.
    MD::MD_FieldMap::destroy();
    const support::WorkingFolder folder;
    support::write_file(folder.path() / "field_map.txt", feedsim::default_field_map());
    MD::MD_FieldMap::reload_text((folder.path() / "field_map.txt").string());
    assign_both("-7|Y|GB|Z");
    // This topic was assigned before the reload too, so here a stale entry could be picked up; the
    // topic before it is new to the object.
    assign_both("5|X|US|ABC|");
}

// Enough topics that the table grows several times and starts afresh once; each record must get
// its own topic's fields, whether they were kept before or not.
TEST(TopicFields, FindEachTopicsOwnAmongThousands) {
    use_feed_dictionary();
    TopicFields fields;
    constexpr int topics = 5000;
    // The number goes into both the first token and the symbol, as in "12|X|US|I12|", so fields
    // taken from a neighbouring topic give different bytes.
    const auto topic = [](int n) {
        return std::to_string(n) + "|X|US|I" + std::to_string(n) + "|";
    };
    // The first pass meets each topic for the first time. The second begins with n = 5000 - 1 - 0
    // = 4999, the topic assigned last, and works back to the oldest, so it covers recent entries
    // as well as those from before the table started afresh.
    for (const bool forwards : {true, false}) {
        for (int i = 0; i < topics; ++i) {
            const int n = forwards ? i : topics - 1 - i;
            ToolkitMessage expected, assigned;
            expected.topic = assigned.topic = topic(n);
            expected.data = MD::MD_Message::createFromPB(MD::IterMap::code);
            assigned.data = MD::MD_Message::createFromPB(MD::IterMap::code);
            ASSERT_TRUE(fields.assign(assigned, topic_fields_version)) << n;
            ASSERT_TRUE(assign_topic_fields(expected, topic_fields_version)) << n;
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(assigned.data->data()),
                                  assigned.data->size()),
                      std::string(reinterpret_cast<const char*>(expected.data->data()),
                                  expected.data->size()))
                << n;
        }
    }
}

// Values out of range must stick at the nearest limit, not wrap: 4294967295 cut to 32 bits would
// be -1, yet 2147483647 is expected. The lowest value is written as -2147483647 - 1 because the
// literal 2147483648 does not fit a 32-bit int, and the minus applies only afterwards.
TEST(ParseSignedInt, ReadsASignedDecimalAndSaturates) {
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {"5", 5},
        {"-7", -7},
        {"+12", 12},
        {"  42", 42},
        {"", 0},
        {"   ", 0},
        {"-", 0},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"4294967295", 2147483647},
        {"-4294967295", -2147483647 - 1},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_signed_int(text.data(), text.size()), expected) << '"' << text << '"';
    }
}

TEST_F(WorkerTest, DropsWhatItCannotDecodeAndDeliversTheNextUpdate) {
    const std::string body = body_with_sequence(1);
    const std::string one_time_topic(one_time_topic_length, 'u');
    feedsim::Frames empty_header = feedsim::live_update("5|X|US|BAD|", body);
    // The frame is emptied but stays in place, so the message still has its three frames and gets
    // past a check on their number.
    empty_header[1].clear();
    feedsim::Frames version_two = feedsim::live_update("5|X|US|BAD|", body);
    version_two[1] = feedsim::header(0, 1000, 2);
    feedsim::Frames short_marker =
        feedsim::snapshot_complete(feedsim::new_uuid(), one_time_topic, 1);
    // Five bytes allow the first read of one byte but not the next, which would end at nine; the
    // log line checked below carries these three numbers.
    short_marker[1].resize(5);

    support::LogCapture log(brio::DEB_TRACE);
    // The good update goes last on purpose: once it arrives, the worker has been through each bad
    // message before it, so a size of 1 means those were dropped and are not merely late.
    auto messages = deliver({
        {"5|X|US|BAD|"},                                                             // no header
        {"5|X|US|BAD|", feedsim::header(feedsim::StreamingType::streaming_update)},  // no body
        empty_header,
        version_two,
        feedsim::live_update("5|X|US", body),                 // two separators only
        feedsim::live_update("5|X|US|BAD|", ""),              // no record
        feedsim::live_update("5|X|US|BAD|", "\x7f garbage"),  // no such encoding
        {one_time_topic, feedsim::header(feedsim::StreamingType::snapshot_update), "r",
         one_time_topic, body},           // no room for an instrument
        {"t", feedsim::header(7, 1000)},  // no such streaming type
        short_marker,                     // a marker's header cut short
        feedsim::live_update("5|X|US|GOOD|", body),
    });

    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages.front()->topic, "5|X|US|GOOD|");
    EXPECT_TRUE(log.contains("Received message with too few frames: "));
    EXPECT_TRUE(log.contains("Received message with bad metadata: "));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR, "Cannot parse message topic: 5|X|US|BAD|"));
    // The newline is part of the search because "5|X|US" is also the beginning of "5|X|US|BAD|";
    // without it, the lines logged for that topic would match too.
    EXPECT_TRUE(log.text().find("Cannot parse message topic: 5|X|US\n") != std::string::npos);
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR,
                             "contained subscribed topic with too few characters: expected at "
                             "least 36, actual: 36"));
    EXPECT_TRUE(log.contains("Bad message from server: "));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR,
                             "Received message with malformed header: frame length [5] read [1] "
                             "expected to read [9]"));
    // The cut marker must not reach the callback half read.
    EXPECT_TRUE(reports.messages().empty());
}

TEST_F(WorkerTest, HandsSnapshotMarkersToTheServerMessageCallback) {
    const std::string one_time_topic = feedsim::new_uuid();
    send(feedsim::snapshot_complete(feedsim::new_uuid(), one_time_topic, 3));

    // Markers do not pass through the data queue that deliver reads, so the test polls the reports
    // until the worker's callback has run.
    ASSERT_TRUE(support::eventually([&] { return !reports.messages().empty(); }));
    auto marker =
        std::dynamic_pointer_cast<ServerMessages::SnapshotComplete>(reports.messages().front());
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->m_one_time_topic, one_time_topic);
    EXPECT_EQ(marker->m_message_count, 3U);
}

TEST_F(WorkerTest, GoesOnAfterACallbackThrows) {
    auto throwing =
        std::make_shared<Worker>([](const auto&) { throw std::runtime_error("callback failed"); },
                                 nullptr, 1, 0, factories, latency);
    ASSERT_FALSE(throwing->start().failed());
    expect_ok(throwing->connect(requests, feed_address, Uuid{}));
    // Frames beginning with index 1 are meant for the worker made with id 1, just as the fixture's
    // worker 0 gets those with index 0.
    ASSERT_TRUE(wait_until_connected(*throwing, 1));

    support::LogCapture log;
    // The marker is what sets off the throwing callback. The live update behind it can arrive only
    // if the worker's loop survived the exception.
    send(feedsim::snapshot_complete(feedsim::new_uuid(), feedsim::new_uuid(), 0), 1);
    send(feedsim::live_update("5|X|US|AFTER|", body_with_sequence(1)), 1);

    Delivered delivered(*throwing);
    ASSERT_TRUE(support::eventually([&] {
        // Probes left over from connecting may come first, so the last message is examined, not
        // the first.
        delivered.take();
        return !delivered.messages().empty() &&
               delivered.messages().back()->topic == "5|X|US|AFTER|";
    }));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR, "callback failed"));
    // Requests are still served.
    EXPECT_FALSE(throwing->unset_pending_snapshots(requests, "unknown").failed());
}

TEST_F(WorkerTest, AnswersRequestsItCannotServeWithAnError) {
    const Error bad_address = worker->connect(requests, "nowhere://at-all", Uuid{});
    EXPECT_EQ(bad_address, Error(errc::transport, "Worker unable to connect to nowhere://at-all"));

    zmq::multipart_t none;
    zmq::multipart_t reply;
    // The expected texts print the requests' numbers, 4 here and 0 for CONNECT below, so
    // renumbering ComponentRequest changes them.
    EXPECT_EQ(worker->issue_request(requests, ComponentRequest::SEND_ENCRYPTED, none, reply, false),
              Error(errc::bad_component_message, "Unknown request type: 4"));
    EXPECT_EQ(worker->issue_request(requests, ComponentRequest::CONNECT, none, reply, false),
              Error(errc::bad_argument, "Wrong number of args to 0: 1"));
    zmq::multipart_t short_limit;
    short_limit.addstr("one-time");
    short_limit.addstr("T|");
    short_limit.addstr("xy");
    EXPECT_EQ(worker
                  ->issue_request(requests, ComponentRequest::SET_PENDING_SNAPSHOTS, short_limit,
                                  reply, false)
                  .error_code(),
              errc::bad_argument);
}

TEST_F(WorkerTest, CanBeDestroyedWhileUpdatesFlow) {
    auto second = make_worker(2);
    ASSERT_FALSE(second->start().failed());
    expect_ok(second->connect(requests, feed_address, Uuid{}));
    for (int i = 0; i < 2000; ++i)
        send(feedsim::live_update("5|X|US|ABC|", body_with_sequence(i)), 2);
    // Nothing has taken updates from this worker, so it goes away with whatever it still holds.
    // The sends that follow keep its index, now without a receiver, and the last check shows that
    // worker 0 still gets its own.
    second.reset();
    for (int i = 0; i < 100; ++i)
        send(feedsim::live_update("5|X|US|ABC|", body_with_sequence(i)), 2);
    EXPECT_EQ(deliver({feedsim::live_update("5|X|US|ABC|", body_with_sequence(1))}).size(), 1U);
}

/// Leaves the process `free` descriptors until `restore`.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int free) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        // Copying the saved limits keeps the hard limit as it was. Only the soft one moves, which
        // a process may raise again without privileges.
        rlimit limit = m_saved;
        // Every descriptor below the new limit is taken, but for the last few.
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1) highest = fd;
        }
        // The limit is one more than the highest descriptor allowed. With 9 the highest in use, it
        // becomes 10; the loop below fills the gaps under it until open fails, and free = 1 then
        // raises it to 11, leaving just descriptor 10.
        limit.rlim_cur = static_cast<rlim_t>(highest) + 1;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;)
            m_fillers.push_back(fd);
        limit.rlim_cur += static_cast<rlim_t>(free);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~DescriptorLimit() { restore(); }
    // A copy would close the same descriptors a second time, by when their numbers may belong to
    // something else.
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    // May run twice, by hand and again from the destructor: the list is emptied after closing, so
    // the second run closes nothing and just sets the saved limit again.
    void restore() {
        for (const int fd : m_fillers) ::close(fd);
        m_fillers.clear();
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved{};
    std::vector<int> m_fillers;
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test for __has_feature stands on a line of its own because a compiler that lacks it cannot
// parse the call, even behind an && in the same condition.
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER 1
#endif

TEST(WorkerStart, FailsWhenItsDataQueueCannotBeOpened) {
#ifdef UNDER_ADDRESS_SANITIZER
    GTEST_SKIP() << "The sanitizers' own checks need descriptors";
#endif
    // The environment, the worker and the log capture are all made before the limit drops, so that
    // only start runs short of descriptors.
    ComponentEnvironment environment;
    Worker worker(nullptr, nullptr, 5, 0, environment.factories, environment.latency);
    support::LogCapture log;

    // The control socket takes the one descriptor left.
    DescriptorLimit limit(1);
    const Error started = worker.start();
    // Lifted before the checks, so that neither they nor the destruction of the worker and its
    // environment run under the shortage.
    limit.restore();

    EXPECT_EQ(started, Error(errc::no_descriptor, "Unable to create worker notify queue"));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_PANIC, "Unable to create worker notify queue"));
    ToolkitMessageDeque batch;
    // A worker whose start failed can still be asked for data, and answers that there is none.
    EXPECT_FALSE(worker.swap(batch));
}

}  // namespace
}  // namespace Corvane::Ravimore::testing
