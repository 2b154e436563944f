/*
 * Exercises messages, records, record handles and the record table through small images built with
 * make_message. Most tests build a record from one image, change it with set_value or apply, and
 * then check values, offsets, texts and the reference count of the schema that records with equal
 * field ids share. Refused operations are observed through a LogCapture, which has to exist before
 * the call whose log line is checked. Schemas outlive a single test, so expectations use ids and
 * counts read at run time where these may vary.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brio_consumerconnection.h"
#include "brio_rt_fidcache.h"
#include "rt_test_server.h"
#include "support/log_capture.h"

namespace {

using namespace brio;
using rt_test::make_message;
using rt_test::printed;

// The fields are given in descending id order on purpose: the record has to sort them, so slot 0
// holds field 4 ("xyz") and slot 1 holds field 22 ("ab").
std::unique_ptr<RT_FidRecord> ibm_record() {
    return RT_FidRecord::build(*make_message(5, RT_FLAG_CMP, "IBM", {{22, "ab"}, {4, "xyz"}}));
}

// Counts log records, not occurrences: each comparison adds 0 or 1, so a record that contains the
// text twice still counts once.
std::size_t count_lines(const support::LogCapture& log, std::string_view text) {
    std::size_t lines = 0;
    for (const auto& record : log.records()) lines += record.text.find(text) != std::string::npos;
    return lines;
}

// A missing field is reported as the number of fields, not as a negative value: with two fields
// stored, position(6) is 2. Callers must therefore compare the position with the field count
// before using it.
TEST(RtMessageBody, FindsFieldsDespiteStaleIndexSlots) {
    RT_MessageBody body;
    ASSERT_TRUE(body.add_field(5, "a"));
    // 517 is 5 + 512, so both ids want the same slot, and the earlier field must still be found
    // after the later one was added.
    ASSERT_TRUE(body.add_field(517, "b"));  // same index slot as 5
    EXPECT_EQ(body.position(5), 0);
    EXPECT_EQ(body.position(517), 1);
    EXPECT_EQ(body.position(6), 2);
    body.reset();
    ASSERT_TRUE(body.add_field(7, "c"));
    EXPECT_EQ(body.position(5), 1) << "a slot left from before the reset points past the fields";
    EXPECT_EQ(body.value(body.position(7)), "c");
    // One byte holds a value's length, so 255 bytes is the longest value and 256 is refused.
    EXPECT_FALSE(body.add_field(8, std::string(256, 'x')));
}

// Each slot takes one length byte plus its value. The 3-byte key puts slot 0 at 3, "xyz" takes 4
// bytes up to 7, and "ab" takes 3 bytes up to 10. The last offset is the end of the final slot, so
// there is one offset more than there are fields.
TEST(RtFidRecord, LaysSlotsOutInFieldIdOrderAfterTheKey) {
    auto record = ibm_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->key(), "IBM");
    EXPECT_EQ(record->offsets(), (std::vector<std::uint16_t>{3, 7, 10}));
    EXPECT_EQ(record->value(0), "xyz");
    EXPECT_EQ(record->value(1), "ab");
    EXPECT_EQ(record->used(), 10u);
    EXPECT_EQ(record->capacity(), 10u);
    EXPECT_EQ(record->upds(), 1);
}

TEST(RtFidRecord, SlotsGrowByWhatTheyNeedAndNeverShrink) {
    auto record = ibm_record();
    // The shorter value leaves the slot at 4 bytes, which is why "xyz" fits again below without
    // moving anything.
    EXPECT_EQ(record->set_value(4, "x"), 0);
    EXPECT_EQ(record->offsets(), (std::vector<std::uint16_t>{3, 7, 10}));
    EXPECT_EQ(record->set_value(4, "xyz"), 0);
    EXPECT_EQ(record->used(), 10u);

    // "abcdef" needs 7 bytes where the slot has 4, so the slot behind it moves up by 3: 7 becomes
    // 10 and 10 becomes 13. The buffer had no room left and grows by those 3 bytes plus 8 spare
    // ones.
    EXPECT_EQ(record->set_value(4, "abcdef"), 0);
    EXPECT_EQ(record->offsets(), (std::vector<std::uint16_t>{3, 10, 13}));
    EXPECT_EQ(record->capacity(), 10u + 3 + 8);
    EXPECT_EQ(record->value(0), "abcdef");
    EXPECT_EQ(record->value(1), "ab");
    EXPECT_EQ(record->set_value(99, "z"), RT_E_NO_SUCH_FIELD);
}

// Field 9 is unknown to the record, so it moves from the schema {4, 22} to {4, 9, 22}. Field 22 is
// absent from the update and has to carry its old value from slot 1 to slot 2.
TEST(RtFidRecord, ExpandsOntoTheUnionSchema) {
    auto record = ibm_record();
    const SchemaEntry* old_schema = &record->schema();
    const std::int32_t old_refs = old_schema->m_ref_count;
    record->apply(*make_message(5, 0, "IBM", {{4, "new"}, {9, "nine"}}), true);
    EXPECT_EQ(record->schema().m_num_fids, 3);
    EXPECT_EQ(record->value(0), "new");
    EXPECT_EQ(record->value(1), "nine");
    EXPECT_EQ(record->value(2), "ab");
    EXPECT_EQ(record->upds(), 2);
    // The old entry can still be read here because the schema cache keeps entries whose count
    // drops to zero.
    EXPECT_EQ(old_schema->m_ref_count, old_refs - 1);
    EXPECT_EQ(record->schema().m_ref_count, 1);
}

// A record holds at most 254 fields: an image that would take it to 255 is applied only to the
// fields the record has, also those after the first unknown one.
TEST(RtFidRecord, ExpansionStopsShortOf255Fields) {
    struct Case {
        std::uint16_t new_fields;
        std::uint16_t fields_after;
    };
    // Starting from 200 fields, 60 new ones would give 260 and 55 would give 255, so both are
    // refused and the count stays at 200. 54 gives exactly 254 and is accepted.
    for (const Case c : {Case{60, 200}, Case{54, 254}, Case{55, 200}}) {
        SCOPED_TRACE(c.new_fields);
        auto first = make_message(1, RT_FLAG_CMP, "K");
        for (std::uint16_t fid = 1; fid <= 200; ++fid) first->body->add_field(fid, "v");
        auto record = RT_FidRecord::build(*first);

        auto update = make_message(1, 0, "K");
        for (std::uint16_t fid = 1; fid <= 5; ++fid) update->body->add_field(fid, "w");
        for (std::uint16_t i = 0; i < c.new_fields; ++i) update->body->add_field(1000 + i, "n");
        // These known fields come after the unknown ones, so an update that stopped at the first
        // unknown field would leave them at "v".
        for (std::uint16_t fid = 6; fid <= 10; ++fid) update->body->add_field(fid, "w");

        support::LogCapture log;
        record->apply(*update, true);
        EXPECT_EQ(record->schema().m_num_fids, c.fields_after);
        // A refused expansion is logged once per image, however many unknown fields the image has.
        EXPECT_EQ(count_lines(log, "Can not expand record, field_count exceeds 255"),
                  c.fields_after == 200 ? 1u : 0u);
        for (std::uint16_t fid = 1; fid <= 10; ++fid) {
            EXPECT_EQ(record->value(record->schema().position(fid)), "w") << fid;
        }
        EXPECT_EQ(record->value(record->schema().position(11)), "v");
    }
}

// The status text is replaced by every image, so one without an error or stale flag clears it.
// Permissions change only with an image that carries RT_FLAG_PER, so "desk" survives the plain
// update. When an image has both an error and a stale reason, the error text wins.
TEST(RtFidRecord, StatusTextFollowsTheLastImage) {
    auto stale = make_message(1, RT_FLAG_CMP | RT_FLAG_STL | RT_FLAG_PER, "K", {{4, "a"}});
    stale->body->stale_reason = "late";
    stale->body->permissions = "desk";
    auto record = RT_FidRecord::build(*stale);
    EXPECT_EQ(record->status_text(), "late");
    EXPECT_EQ(record->permissions(), "desk");

    record->apply(*make_message(1, 0, "K", {{4, "b"}}), true);
    EXPECT_FALSE(record->status_text().has_value());
    EXPECT_EQ(record->permissions(), "desk");

    auto error = make_message(1, RT_FLAG_ERR | RT_FLAG_STL, "K");
    error->body->error_text = "bad";
    error->body->stale_reason = "late";
    record->apply(*error, true);
    EXPECT_EQ(record->status_text(), "bad");
}

// Stored texts have a one-byte length: a longer text keeps its first 255 bytes, not its length
// modulo 256.
TEST(RtFidRecord, KeepsTheFirst255BytesOfALongText) {
    std::string long_text(300, 'a');
    // The text is 250 times 'a' and then 50 times 'b', so the kept 255 bytes end in five 'b'. A
    // length taken modulo 256 would keep 44 bytes, all of them 'a'.
    long_text.replace(250, 50, std::string(50, 'b'));
    auto message = make_message(1, RT_FLAG_CMP | RT_FLAG_ERR | RT_FLAG_PER, "K", {{4, "a"}});
    message->body->error_text = long_text;
    message->body->permissions = long_text;
    auto record = RT_FidRecord::build(*message);
    EXPECT_EQ(record->status_text(), long_text.substr(0, 255));
    EXPECT_EQ(record->permissions(), long_text.substr(0, 255));
    record->set_status_text(true, long_text);
    EXPECT_EQ(record->status_text(), long_text.substr(0, 255));
}

// Positions are 16 bits wide: whatever would take the record past 65535 bytes is refused and the
// record stays as it was.
TEST(RtFidRecord, RefusesToPass65535Bytes) {
    support::LogCapture log;
    // The key takes 65533 bytes and the slot 1 + 3, which makes 65537, two more than a position
    // can express.
    EXPECT_FALSE(
        RT_FidRecord::build(*make_message(1, RT_FLAG_CMP, std::string(65533, 'k'), {{4, "abc"}})));
    EXPECT_TRUE(log.contains(BRIO_LOG_ERROR, "RT: record image refused"));

    auto record =
        RT_FidRecord::build(*make_message(1, RT_FLAG_CMP, std::string(65400, 'k'), {{4, "a"}}));
    ASSERT_TRUE(record);
    // The record uses 65400 + 1 + 1 = 65402 bytes. A 200-byte value needs a slot of 201 instead of
    // 2, which would lead to 65601.
    EXPECT_EQ(record->set_value(4, std::string(200, 'v')), RT_E_TOO_LARGE);
    EXPECT_EQ(record->value(0), "a");
    EXPECT_EQ(record->used(), 65402u);
    EXPECT_TRUE(log.contains(BRIO_LOG_ERROR, "RT: record value refused"));

    // Field 5 would add 201 bytes to the 65402, so the expansion fails. Field 4, which the record
    // already has, is still updated although it follows the refused field.
    record->apply(*make_message(1, 0, "", {{5, std::string(200, 'v')}, {4, "b"}}), true);
    EXPECT_EQ(record->schema().m_num_fids, 1) << "the expansion is refused";
    EXPECT_EQ(record->value(0), "b");
    EXPECT_TRUE(log.contains(BRIO_LOG_ERROR, "RT: record expansion refused"));
}

TEST(RtPrinting, MessageShowsFlagsTextsAndFields) {
    EXPECT_EQ(printed(*make_message(5, 0x44, "IBM")),
              "  T:5 K:IBM E:0 Flags:FIN\n  NumFids = 0 Size = 14\n");
    // Only the first line, 26 characters with its line break, is compared. AGB appears when no
    // flag is set, but not for 0x44 above.
    EXPECT_EQ(printed(*make_message(5, 0, "IBM")).substr(0, 26), "  T:5 K:IBM E:0 Flags:AGB\n");

    auto message = make_message(5, RT_FLAG_CMP | RT_FLAG_STL, "IBM", {{4, "xyz"}, {22, ""}});
    message->body->stale_reason = "late";
    EXPECT_EQ(printed(*message),
              "  T:5 K:IBM E:0 Flags:CMP:STL:AGB\n  stale reas-> late\n"
              "  NumFids = 2 Size = 27\n"
              "     {NOMAP}[4] Val = xyz Size=3\n     {NOMAP}[22] Val = {} Size = 0\n");

    const RT_FieldDictionary names{{4, "BID"}};
    rt_set_field_dictionary(&names);
    const std::string with_names = printed(*message);
    rt_set_field_dictionary(nullptr);
    EXPECT_NE(with_names.find("     BID[4] Val = xyz"), std::string::npos);
    EXPECT_NE(with_names.find("     ????[22] Val = {}"), std::string::npos);
}

TEST(RtPrinting, RecordShowsLayoutAndValues) {
    auto record = ibm_record();
    const std::string id = std::to_string(record->schema().m_id);
    EXPECT_EQ(printed(*record), "R: key(3): IBM upds: 1 num_fids: 2 schema:" + id +
                                    "/1 used: 10/10\n{NOMAP}[4] Val=xyz Size=3\n"
                                    "{NOMAP}[22] Val=ab Size=2\n");
}

// A handle without a record builds one from the image it is given. A handle that still keeps a
// message first turns that message into a record and then applies the new image, so upds is 2 and
// the message is gone.
TEST(RtRecordHandle, BuildsAndUpdatesTheRecordItShows) {
    RT_RecordHandle empty;
    empty.apply(*make_message(1, RT_FLAG_CMP, "K", {{4, "a"}}));
    ASSERT_NE(empty.record(), nullptr);
    EXPECT_EQ(empty.record()->upds(), 1);

    RT_RecordHandle keeping(make_message(1, RT_FLAG_CMP, "K", {{4, "a"}}));
    EXPECT_EQ(keeping.key(), "K");
    keeping.apply(*make_message(1, 0, "K", {{4, "b"}}));
    EXPECT_EQ(keeping.message(), nullptr);
    EXPECT_EQ(keeping.record()->upds(), 2);
    EXPECT_EQ(keeping.record()->value(0), "b");

    // The copy is a second record on the same schema entry, which therefore gains exactly one
    // reference.
    const std::int32_t references = keeping.record()->schema().m_ref_count;
    RT_RecordHandle copy;
    copy.set(keeping);
    EXPECT_EQ(copy.record()->value(0), "b");
    EXPECT_EQ(&copy.record()->schema(), &keeping.record()->schema());
    EXPECT_EQ(copy.record()->schema().m_ref_count, references + 1);
}

// Writing through a handle on a stored record has to replace it under the same key: the table
// still has two records, the neighbour is untouched and the byte count follows the longer value.
TEST(RtRecordHandle, ReplacesARecordOfATableInPlace) {
    RT_FidCache cache(16);
    RT_FidRecord* stored = cache.insert(ibm_record());
    cache.insert(RT_FidRecord::build(*make_message(1, RT_FLAG_CMP, "MSFT", {{4, "m"}})));
    const auto used = cache.used_bytes();
    {
        RT_RecordHandle source(make_message(1, RT_FLAG_CMP, "IBM", {{4, "longer value"}}));
        RT_RecordHandle handle(cache, stored);
        handle.set(source);
        EXPECT_EQ(handle.record()->value(0), "longer value");
    }
    EXPECT_EQ(cache.size(), 2u);
    ASSERT_NE(cache.find("IBM"), nullptr);
    EXPECT_EQ(cache.find("IBM")->value(0), "longer value");
    EXPECT_EQ(cache.find("MSFT")->value(0), "m");
    EXPECT_NE(cache.used_bytes(), used);
    RT_RecordHandle again(cache, cache.find("MSFT"));  // the first handle gave the lock back
    EXPECT_EQ(again.key(), "MSFT");
}

}  // namespace
