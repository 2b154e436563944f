/*
 * Checks the gate that holds back live updates while a snapshot is on its way, first on its own
 * and then inside a running worker. A topic is set pending under a one-time topic, live updates
 * are pushed into the queue found by topic, and snapshot records give that queue a time per
 * instrument. Completing returns the held updates that are newer than that time; it ends the
 * holding but not the alias, which goes only when the pending state is unset. Sequence numbers
 * serve as labels, so the expected lists show which updates survive and in what order.
 */
#include "channels/snapshotgate.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broadcast_fixtures.h"
#include "support/log_capture.h"
#include "worker_fixture.h"

namespace Corvane::Ravimore::testing {
namespace {

// Names an instrument in the fields of a record. The topic is passed separately and is not derived
// from these, so a test has to keep the two in step.
struct Instrument {
    std::string vendor_symbol;
    std::string iso_code;
};

const Instrument abc{"ABC", "US"};
const Instrument def{"DEF", "GB"};

/// A record as a worker has decoded it, with only the fields that are given.
std::unique_ptr<ToolkitMessage> update(const std::string& topic, const Instrument& instrument,
                                       std::optional<std::int64_t> genesis,
                                       std::int64_t sequence = 0) {
    use_feed_dictionary();
    auto message = std::make_unique<ToolkitMessage>();
    message->topic = topic;
    message->data = MD::MD_Message::createFromPB(1);
    auto& record = *message->data;
    const auto text = [](const std::string& value) {
        return MD::MD_Message::String{value.data(), static_cast<std::uint16_t>(value.size())};
    };
    record.update(field_id::VENDOR_SYMBOL, text(instrument.vendor_symbol));
    record.update(field_id::ISO_CODE, text(instrument.iso_code));
    // Without a time the field is left out altogether rather than set to zero, which gives the
    // tests a record that lacks MSG_GENESIS.
    if (genesis) record.update(field_id::MSG_GENESIS, *genesis);
    record.update(feedsim::field::sequence, sequence);
    return message;
}

std::vector<std::int64_t> sequences(const ToolkitMessageDeque& messages) {
    std::vector<std::int64_t> result;
    for (const auto& message : messages)
        result.push_back(int64_field(*message, feedsim::field::sequence));
    return result;
}

TEST(SnapshotGate, KeepsTheNewestUpdatesOnlyWhenTheQueueIsFull) {
    for (const auto& [limit, kept] :
         std::vector<std::pair<std::uint32_t, std::vector<std::int64_t>>>{
             {0, {3}}, {3, {3, 4, 5}}, {10, {1, 2, 3, 4, 5}}}) {
        SnapshotGate gate;
        ASSERT_FALSE(gate.set_pending("U1", "T|", limit).failed());
        // A limit of 0 still keeps one update: of 1, 2 and 3 only 3 is left. With a limit of 3,
        // updates 4 and 5 push out 1 and 2. No snapshot is accepted here, so the times drop
        // nothing.
        for (std::int64_t sequence = 1; sequence <= (limit == 0 ? 3 : 5); ++sequence) {
            gate.find_for_instrument("T|")->push(update("T|", abc, 100 + sequence, sequence));
        }
        EXPECT_EQ(sequences(gate.complete("U1").released), kept) << "limit " << limit;
    }
}

TEST(SnapshotGate, ReleasesOnlyUpdatesNewerThanTheirInstrumentsSnapshot) {
    SnapshotGate gate;
    ASSERT_FALSE(gate.set_pending("U1", "5|X|", 100).failed());
    HeldUpdates& queue = *gate.find_for_one_time_topic("U1");
    ASSERT_TRUE(queue.accept_snapshot(*update("5|X|US|ABC|", abc, 1000)->data));
    // The comparison is strict: against a snapshot at 1000, the updates at 999 and 1000 are
    // dropped as already covered and only 1001 stays.
    for (const std::int64_t time : {999, 1000, 1001}) {
        queue.push(update("5|X|US|ABC|", abc, time, time));
    }
    queue.push(update("5|X|GB|DEF|", def, 5, 5));  // no snapshot of its own

    const auto completion = gate.complete("U1");
    EXPECT_FALSE(completion.result.failed());
    EXPECT_EQ(completion.topic, "5|X|");
    EXPECT_EQ(completion.snapshot_count, 1U);
    // Release follows the order of pushing, not of time, so 1001 comes before 5.
    EXPECT_EQ(sequences(completion.released), (std::vector<std::int64_t>{1001, 5}));
}

TEST(SnapshotGate, ALaterSnapshotOfAnInstrumentReplacesItsTime) {
    SnapshotGate gate;
    ASSERT_FALSE(gate.set_pending("U1", "5|X|", 100).failed());
    HeldUpdates& queue = *gate.find_for_one_time_topic("U1");
    ASSERT_TRUE(queue.accept_snapshot(*update("5|X|US|ABC|", abc, 1000)->data));
    // The last snapshot wins even when it is older. Against 900 the update at 950 is released; if
    // the larger time, 1000, were kept, it would be dropped.
    ASSERT_TRUE(queue.accept_snapshot(*update("5|X|US|ABC|", abc, 900)->data));
    queue.push(update("5|X|US|ABC|", abc, 950, 950));
    EXPECT_EQ(sequences(gate.complete("U1").released), (std::vector<std::int64_t>{950}));
}

TEST(SnapshotGate, CountsEverySnapshotUpdateButKeepsOnlyCompleteOnes) {
    SnapshotGate gate;
    ASSERT_FALSE(gate.set_pending("U1", "5|X|", 100).failed());
    HeldUpdates& queue = *gate.find_for_one_time_topic("U1");
    support::LogCapture log;

    EXPECT_TRUE(queue.accept_snapshot(*update("5|X|US|ABC|", abc, 1000)->data));
    EXPECT_FALSE(queue.accept_snapshot(*update("5|X|US|ABC|", abc, std::nullopt)->data));
    // In a snapshot, an empty ISO_CODE or VENDOR_SYMBOL counts as missing, just as an absent time
    // does.
    EXPECT_FALSE(queue.accept_snapshot(*update("5|X|US||", {"ABC", ""}, 1000)->data));
    EXPECT_FALSE(queue.accept_snapshot(*update("5|X|||", {"", ""}, 1000)->data));
    // All four calls count although only the first returned true: this is how many snapshot
    // updates came, not how many were usable.
    EXPECT_EQ(queue.snapshot_count(), 4U);
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_WARN, "Snapshot message for 5|X| missing MSG_GENESIS"));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_WARN, "Snapshot message for 5|X| missing ISO_CODE"));
    EXPECT_TRUE(
        log.contains(brio::BRIO_LOG_WARN, "Snapshot message for 5|X| missing VENDOR_SYMBOL"));

    // A held update needs the three fields too, but empty texts will do.
    log.clear();
    queue.push(update("5|X|US|ABC|", abc, std::nullopt, 1));
    // Its instrument is the one refused above with time 1000. It is released at time 1 all the
    // same, so a refused snapshot leaves no time behind to filter by.
    queue.push(update("5|X|||", {"", ""}, 1, 2));
    EXPECT_EQ(sequences(gate.complete("U1").released), (std::vector<std::int64_t>{2}));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_WARN, "Queued message for 5|X| missing MSG_GENESIS"));
}

TEST(SnapshotGate, HoldsALiveUpdateForTheLongestPendingTopicThatBeginsIt) {
    SnapshotGate gate;
    ASSERT_FALSE(gate.set_pending("U1", "5|X|", 10).failed());
    ASSERT_FALSE(gate.set_pending("U2", "5|X|US|", 10).failed());
    HeldUpdates* broad = gate.find_for_one_time_topic("U1");
    HeldUpdates* narrow = gate.find_for_one_time_topic("U2");

    EXPECT_EQ(gate.find_for_instrument("5|X|US|ABC|"), narrow);
    // Matching is by plain prefix, so this topic needs no closing bar. The bar that ends the
    // pending topic is what keeps 5|XY| from matching 5|X|.
    EXPECT_EQ(gate.find_for_instrument("5|X|US|ABC"), narrow);
    EXPECT_EQ(gate.find_for_instrument("5|X|GB|DEF|"), broad);
    EXPECT_EQ(gate.find_for_instrument("5|X|"), broad);
    EXPECT_EQ(gate.find_for_instrument("5|Y|US|ABC|"), nullptr);
    EXPECT_EQ(gate.find_for_instrument("5|XY|US|ABC|"), nullptr);
    EXPECT_EQ(gate.find_for_instrument("|X|US|ABC|"), nullptr);
    EXPECT_EQ(gate.find_for_instrument(""), nullptr);
}

TEST(SnapshotGate, RefusesToReuseATopicOrAOneTimeTopic) {
    SnapshotGate gate;
    ASSERT_FALSE(gate.set_pending("U1", "T|", 10).failed());
    EXPECT_EQ(gate.set_pending("U2", "T|", 10),
              Error(errc::already_exists, "Worker is already pending snapshots for topic T|"));
    EXPECT_EQ(gate.set_pending("U1", "V|", 10),
              Error(errc::already_exists,
                    "One time topic U1 already exists as alias for T| and cannot be used for V|"));
    // A refused request leaves nothing behind: V| is not pending afterwards.
    EXPECT_EQ(gate.find_for_instrument("V|A|B|C|"), nullptr);

    const auto unknown = gate.complete("U9");
    EXPECT_EQ(unknown.result, Error(errc::bad_state, "One time topic U9 not found in map"));
    EXPECT_EQ(unknown.topic, "");

    EXPECT_FALSE(gate.complete("U1").result.failed());
    // The alias outlives the completion, so the second attempt can still name T| in its error,
    // while the unknown U9 gives an empty topic.
    const auto again = gate.complete("U1");
    EXPECT_EQ(again.result, Error(errc::bad_state, "Topic T| was not waiting on snapshots"));
    EXPECT_EQ(again.topic, "T|");
    EXPECT_EQ(again.snapshot_count, 0U);
    // The one-time topic stays taken until it is given up.
    EXPECT_EQ(gate.set_pending("U1", "T|", 10).error_code(), errc::already_exists);
    gate.unset_pending("U1");
    gate.unset_pending("U9");
    EXPECT_FALSE(gate.set_pending("U1", "T|", 10).failed());
}

TEST(SnapshotGate, GivingUpDropsWhatIsHeld) {
    SnapshotGate gate;
    ASSERT_FALSE(gate.set_pending("U1", "T|", 10).failed());
    gate.find_for_instrument("T|")->push(update("T|", abc, 1));
    gate.unset_pending("U1");
    EXPECT_TRUE(gate.empty());
    EXPECT_EQ(gate.find_for_instrument("T|"), nullptr);
    // The alias goes together with the queue, so completing now fails instead of releasing the
    // update that was held.
    EXPECT_EQ(gate.complete("U1").result.error_code(), errc::bad_state);
}

class WorkerSnapshotTest : public WorkerFixture {};

TEST_F(WorkerSnapshotTest, DeliversTheSnapshotFirstAndThenOnlyNewerLiveUpdates) {
    const std::string one_time_topic = feedsim::new_uuid();
    const std::string request_id = feedsim::new_uuid();
    const std::string topic = "5|X|US|ABC|";
    const auto snapshot = [&](std::int64_t genesis, std::int64_t sequence) {
        return feedsim::snapshot_update(request_id, one_time_topic, topic,
                                        feedsim::encode({{feedsim::field::msg_genesis, genesis},
                                                         {feedsim::field::sequence, sequence}},
                                                        feedsim::Encoding::m_int));
    };
    // Before the request, and after the completion, snapshot updates are not wanted.
    auto before =
        deliver({snapshot(1, 100), feedsim::live_update(topic, body_with_sequence(1), 10)});
    EXPECT_EQ(sequences(before), (std::vector<std::int64_t>{1}));

    expect_ok(worker->set_pending_snapshots(requests, one_time_topic, "5|X|", 100));
    auto during = deliver({
        feedsim::live_update(topic, body_with_sequence(2), 999),
        snapshot(1000, 101),
        feedsim::live_update(topic, body_with_sequence(3), 1000),
        feedsim::live_update("5|Y|US|ABC|", body_with_sequence(4), 1),
        feedsim::live_update(topic, body_with_sequence(5), 1001),
    });
    // Snapshot update 101 and the update under 5|Y| pass straight through; 2, 3 and 5 begin with
    // 5|X| and are held.
    EXPECT_EQ(sequences(during), (std::vector<std::int64_t>{101, 4}));
    // The encoded body holds only a time and a sequence, so the symbol has to come from the topic.
    EXPECT_EQ(string_field(*during.front(), field_id::VENDOR_SYMBOL), "ABC");

    expect_ok(worker->snapshot_complete(requests, one_time_topic));
    // Its answer comes through the callback, and only then are the updates below sure to follow it.
    ASSERT_TRUE(support::eventually([&] { return reports.completions().size() == 1; }));
    auto after =
        deliver({snapshot(2000, 102), feedsim::live_update(topic, body_with_sequence(6), 2)});
    // Of the held updates only 5, at 1001, is newer than the snapshot at 1000. Update 6 has time 2
    // and still comes through, since the time filter applies to held updates and not to those that
    // arrive after completion.
    EXPECT_EQ(sequences(after), (std::vector<std::int64_t>{5, 6}));

    const auto completions = reports.completions();
    ASSERT_EQ(completions.size(), 1U);
    EXPECT_EQ(completions[0].topic, "5|X|");
    EXPECT_EQ(completions[0].count, 1U);
    EXPECT_FALSE(completions[0].error.failed());

    // The alias is kept until the engine gives the snapshot up.
    expect_ok(worker->snapshot_complete(requests, one_time_topic));
    ASSERT_TRUE(support::eventually([&] { return reports.completions().size() == 2; }));
    // The request itself was accepted; the failure shows only in the completion that the callback
    // reports.
    EXPECT_EQ(reports.completions()[1].error.error_code(), errc::bad_state);
    expect_ok(worker->unset_pending_snapshots(requests, one_time_topic));
    expect_ok(worker->snapshot_complete(requests, one_time_topic));
    ASSERT_TRUE(support::eventually([&] { return reports.completions().size() == 3; }));
    EXPECT_EQ(reports.completions()[2].error.description(),
              "One time topic " + one_time_topic + " not found in map");
}

}  // namespace
}  // namespace Corvane::Ravimore::testing
