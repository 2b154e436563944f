/*
 * Pins the exact bytes of the IterMap, mInt and MsgT encodings, and how each treats damaged input,
 * reads, updates and erasure. Layouts are checked by adding one field to a fresh message,
 * comparing it with bytes written out by hand, and decoding those bytes again. Rules that
 * encodings share run in a loop over their codes. Field ids get their types from a dictionary
 * shared by the whole process, so two tests that load their own put the usual text back at the
 * end. Error reports are caught from standard error and compared as text.
 */
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "message_fixture.h"

namespace {

using namespace MD;
using namespace md_test;

class Encodings : public ::testing::Test {
protected:
    // Runs before each test of the suite; adding a field whose id the dictionary lacks is refused.
    void SetUp() override { use_test_dictionary(); }
};

// One field to add and the bytes it must produce. The bytes leave out the message header, which
// expect_layout puts in front.
struct LayoutCase {
    const char* what;
    std::function<bool(MD_Message&)> add;
    Bytes field;
};

// Appends each case to an empty message, compares the bytes, then decodes them again.
void expect_layout(unsigned char code, const Bytes& header, const std::vector<LayoutCase>& cases) {
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto message = MD_Message::createFromPB(code);
        // A failed ASSERT returns from this helper only: the remaining cases are skipped, but the
        // calling test goes on.
        ASSERT_TRUE(c.add(*message));
        const Bytes expected = header + c.field;
        EXPECT_EQ(bytes_of(*message), expected);
        auto decoded = decode(expected);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(decoded->encoding(), code);
        EXPECT_EQ(decoded->fieldCount(), 1u);
        // Decoding must give back the same bytes; a field wrongly judged bad would be stripped and
        // leave the message shorter.
        EXPECT_EQ(bytes_of(*decoded), expected);
    }
}

const MD_DateTime date_time(19000101, 1, 1);  // Packs to 0x200210000001.

// Builds the value in one expression, so that a case's lambda can pass it straight to add.
MD_EpochNS epoch(std::uint64_t ns) {
    MD_EpochNS value;
    value.set(ns);
    return value;
}

TEST_F(Encodings, IterMapLaysOutFieldsLittleEndianWithoutTypes) {
    IterMap message;
    EXPECT_EQ(bytes_of(message), bytes({0x01}));
    ASSERT_TRUE(message.add(OTHER_INT_FIELD, 5));
    ASSERT_TRUE(message.add(STRING_FIELD, "AB"));
    // After the header byte 0x01 each field starts with its id, low byte first: STRING_FIELD is
    // 1010, or 0x03F2, so F2 03. An INT follows directly in four bytes, while a string has a
    // two-byte length that counts its NUL, 3 for "AB".
    EXPECT_EQ(bytes_of(message), bytes({0x01, 0x11, 0x00, 0x05, 0x00, 0x00, 0x00, 0xF2, 0x03, 0x03,
                                        0x00, 0x41, 0x42, 0x00}));

    expect_layout(
        IterMap::code, bytes({0x01}),
        {{"char", [](MD_Message& m) { return m.add(CHAR_FIELD, 'x'); }, bytes({0x05, 0x00, 0x78})},
         {"int64",
          [](MD_Message& m) { return m.add(INT64_FIELD, std::int64_t{0x0102030405060708}); },
          bytes({0x06, 0x00, 8, 7, 6, 5, 4, 3, 2, 1})},
         {"float", [](MD_Message& m) { return m.add(FLOAT_FIELD, 1.5f); },
          bytes({0x07, 0x00, 0x00, 0x00, 0xC0, 0x3F})},
         {"double", [](MD_Message& m) { return m.add(DOUBLE_FIELD, 1.5); },
          bytes({0x08, 0x00, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
         {"buffer",
          [](MD_Message& m) {
              // A buffer's length takes four bytes here, where a string's takes two, and no NUL is
              // added to the value.
              return m.add(BUFFER_FIELD, MD_Message::Buffer{"\x01\x02", 2});
          },
          bytes({0x09, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02})},
         {"date and time", [](MD_Message& m) { return m.add(DATETIME_FIELD, date_time); },
          bytes({0x0A, 0x00, 0x01, 0x00, 0x00, 0x10, 0x02, 0x20, 0x00, 0x00})},
         {"epoch", [](MD_Message& m) { return m.add(EPOCH_FIELD, epoch(0x0102)); },
          bytes({0x0B, 0x00, 0x02, 0x01, 0, 0, 0, 0, 0, 0})}});
}

// Without types on the wire, the dictionary's type alone says where the next field starts.
TEST_F(Encodings, IterMapSizesEachFieldByItsDictionaryType) {
    // The sizes are bytes on the wire, and 0 means that the id stands alone. STRING and BUFFER are
    // not listed, because they carry a length of their own.
    const struct {
        const char* type;
        int size;
    } cases[] = {{"RAW", 0},        {"CHAR", 1},       {"INT", 4},       {"SHORT", 2},
                 {"FLOAT", 4},      {"DOUBLE", 8},     {"VECTOR", 0},    {"MSG_T", 0},
                 {"DATE", 4},       {"TIME", 4},       {"FRACTION", 12}, {"CHILD_MSG", 0},
                 {"FOLDED_INT", 0}, {"OPTI_PRICE", 4}, {"UINT", 4},      {"LONG_INT", 4},
                 {"ULONG_INT", 4},  {"INT64", 8},      {"DATETIME", 8},  {"EPOCH_NSEC", 8}};
    // Ids from 100 upwards stay clear of id 1, which NEXT uses as the marker behind each tested
    // field.
    constexpr std::uint16_t first_id = 100;
    const support::WorkingFolder folder;
    std::string text = "NEXT 1 INT\n";
    std::uint16_t id = first_id;
    for (const auto& c : cases) {
        // Each pass writes one dictionary line of name, id and type, for example "F100 100 RAW".
        text.append("F").append(std::to_string(id)).append(" ").append(std::to_string(id));
        text.append(" ").append(c.type).append("\n");
        ++id;
    }
    support::write_file(folder.path() / "all_types.txt", text);
    // Kept beside the test's own dictionary so that the last line can load the usual text again
    // for whatever runs later in this process.
    support::write_file(folder.path() / "original.txt", dictionary_text);
    MD_FieldMap::reload_text((folder.path() / "all_types.txt").string());

    id = first_id;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The field, its value of zeros, then an INT 7 that is read only if the size was right.
        Bytes wire = bytes({0x01, id & 0xFF, id >> 8}) +
                     Bytes(static_cast<std::size_t>(c.size), 0) +
                     bytes({0x01, 0x00, 0x07, 0x00, 0x00, 0x00});
        const auto message = decode(wire);
        ASSERT_NE(message, nullptr);
        unsigned char type = 0;
        unsigned int size = 0;
        // The pointer must be non-null even for a size of 0, since the field is present though it
        // has no bytes.
        EXPECT_NE(message->get_raw(id, type, size), nullptr);
        EXPECT_EQ(size, static_cast<unsigned int>(c.size));
        int next = 0;
        // A wrong size shifts the next id: were FRACTION taken as 8 bytes, its last four zeros
        // would be read as ids in place of 01 00.
        EXPECT_TRUE(message->get(1, next));
        EXPECT_EQ(next, 7);
        ++id;
    }
    MD_FieldMap::reload_text((folder.path() / "original.txt").string());
}

// Each encoding's smallest sound field, packed end to end: every one is indexed, and the index
// still takes one more field afterwards.
TEST_F(Encodings, IndexAMessageOfNothingButTheSmallestFields) {
    constexpr std::uint16_t first_id = 100;
    constexpr std::uint16_t fields = 40;
    // The ids on the wire run from 100 to 139; 140 is in the dictionary but is kept for the add at
    // the end.
    constexpr std::uint16_t extra_id = first_id + fields;
    const support::WorkingFolder folder;
    std::string text;
    for (std::uint16_t id = first_id; id < extra_id; ++id) {
        text.append("R").append(std::to_string(id)).append(" ").append(std::to_string(id));
        // RAW has no value bytes in IterMap, which makes a field as small as its two-byte id.
        text.append(" RAW\n");
    }
    text.append("EXTRA ").append(std::to_string(extra_id)).append(" INT\n");
    support::write_file(folder.path() / "raw.txt", text);
    support::write_file(folder.path() / "original.txt", dictionary_text);
    MD_FieldMap::reload_text((folder.path() / "raw.txt").string());

    const struct {
        const char* what;
        Bytes header;
        std::function<Bytes(std::uint16_t)> field;
    } cases[] = {
        {"IterMap: the id alone", bytes({0x01}),
         [](std::uint16_t id) {
             // Two bytes a field, so 40 fields and the header make 81 bytes. An index sized by
             // assuming larger fields would run out of room.
             return bytes({id & 0xFF, id >> 8});
         }},
        {"mInt: a length of 0", bytes({0x06}),
         [](std::uint16_t id) {
             // Three bytes a field: the id, low byte first, and a one-byte length.
             return bytes({id & 0xFF, id >> 8, 0});
         }},
        {"MsgT: a length of 0", bytes({'T', 'O', 'V', '1'}),
         [](std::uint16_t id) {
             // Eight bytes a field: the id, high byte first, then two bytes of type and four of
             // length. The type has to agree with the dictionary, so the zero is RAW's code.
             return bytes({id >> 8, id & 0xFF, 0, 0, 0, 0, 0, 0});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes wire = c.header;
        for (std::uint16_t id = first_id; id < extra_id; ++id) wire = wire + c.field(id);
        // Fresh pools, so that the index has no room left over from another message.
        const MD_Message::Allocator fresh{std::make_shared<ReusableContainer<MsgData>>(),
                                          std::make_shared<ReusableContainer<Optimizer>>()};
        const auto message =
            MD_Message::createFromBytes(wire.data(), static_cast<unsigned int>(wire.size()), fresh);
        ASSERT_NE(message, nullptr);
        // An unchanged size shows that no field was stripped as bad while the index was built.
        EXPECT_EQ(message->size(), wire.size());
        EXPECT_EQ(message->fieldCount(), fields);
        for (std::uint16_t id = first_id; id < extra_id; ++id) EXPECT_TRUE(message->has(id));
        EXPECT_TRUE(message->add(extra_id, 7));
        EXPECT_EQ(message->fieldCount(), fields + 1u);
    }
    MD_FieldMap::reload_text((folder.path() / "original.txt").string());
}

TEST_F(Encodings, MIntLaysOutFieldsWithAOneByteLengthAndShortIntegers) {
    mInt message;
    EXPECT_EQ(bytes_of(message), bytes({0x06}));
    ASSERT_TRUE(message.add(INT_FIELD, 5));
    ASSERT_TRUE(message.add(STRING_FIELD, "AB"));
    // The length is a single byte for each field, integers included: 5 is stored as 01 05, and
    // "AB" with its NUL as 03 41 42 00.
    EXPECT_EQ(bytes_of(message),
              bytes({0x06, 0x04, 0x00, 0x01, 0x05, 0xF2, 0x03, 0x03, 0x41, 0x42, 0x00}));

    // An INT takes one byte from 0 to 127, two up to 32767, and four otherwise, which includes all
    // negative numbers. Short forms are read back with their sign, so 128 needs two bytes: a lone
    // 0x80 would come back as -128.
    expect_layout(
        mInt::code, bytes({0x06}),
        {{"int -1", [](MD_Message& m) { return m.add(INT_FIELD, -1); },
          bytes({0x04, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF})},
         {"int 0", [](MD_Message& m) { return m.add(INT_FIELD, 0); },
          bytes({0x04, 0x00, 0x01, 0x00})},
         {"int 127", [](MD_Message& m) { return m.add(INT_FIELD, 127); },
          bytes({0x04, 0x00, 0x01, 0x7F})},
         {"int 128", [](MD_Message& m) { return m.add(INT_FIELD, 128); },
          bytes({0x04, 0x00, 0x02, 0x80, 0x00})},
         {"int 32767", [](MD_Message& m) { return m.add(INT_FIELD, 32767); },
          bytes({0x04, 0x00, 0x02, 0xFF, 0x7F})},
         {"int 32768", [](MD_Message& m) { return m.add(INT_FIELD, 32768); },
          bytes({0x04, 0x00, 0x04, 0x00, 0x80, 0x00, 0x00})},
         {"char", [](MD_Message& m) { return m.add(CHAR_FIELD, 'x'); },
          bytes({0x05, 0x00, 0x01, 0x78})},
         {"int64",
          [](MD_Message& m) { return m.add(INT64_FIELD, std::int64_t{0x0102030405060708}); },
          bytes({0x06, 0x00, 0x08, 8, 7, 6, 5, 4, 3, 2, 1})},
         {"double", [](MD_Message& m) { return m.add(DOUBLE_FIELD, 1.5); },
          bytes({0x08, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
         {"buffer",
          [](MD_Message& m) {
              return m.add(BUFFER_FIELD, MD_Message::Buffer{"\x01\x02", 2});
          },
          bytes({0x09, 0x00, 0x02, 0x01, 0x02})},
         {"date and time", [](MD_Message& m) { return m.add(DATETIME_FIELD, date_time); },
          bytes({0x0A, 0x00, 0x08, 0x01, 0x00, 0x00, 0x10, 0x02, 0x20, 0x00, 0x00})}});

    // Reads back values on both sides of each change of width, together with negative numbers and
    // the largest int.
    for (const int value : {-1, 0, 127, 128, 32767, 32768, -32769, 2147483647}) {
        mInt one;
        ASSERT_TRUE(one.add(INT_FIELD, value));
        int back = 0;
        ASSERT_TRUE(decode(bytes_of(one))->get(INT_FIELD, back));
        EXPECT_EQ(back, value);
    }
}

TEST_F(Encodings, MsgTLaysOutTypedFieldsBigEndianButForTimes) {
    MsgT message;
    EXPECT_EQ(bytes_of(message), bytes({'T', 'O', 'V', '1'}));
    ASSERT_TRUE(message.add(INT_FIELD, 5));
    ASSERT_TRUE(message.add(STRING_FIELD, "AB"));
    // Every field has the same eight bytes in front: id, type and a four-byte length, each high
    // byte first. INT_FIELD holding 5 is 00 04, 00 02, 00 00 00 04 and then the value.
    EXPECT_EQ(bytes_of(message), bytes({'T',  'O',  'V',  '1',  0x00, 0x04, 0x00, 0x02, 0x00,
                                        0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x03, 0xF2,
                                        0x00, 0x06, 0x00, 0x00, 0x00, 0x03, 0x41, 0x42, 0x00}));

    // The int64 is written from its high byte down, but the date and the epoch value keep their
    // low byte first, so a change to byte order must treat them apart.
    expect_layout(
        MsgT::code, bytes({'T', 'O', 'V', '1'}),
        {{"char", [](MD_Message& m) { return m.add(CHAR_FIELD, 'x'); },
          bytes({0x00, 0x05, 0x00, 0x01, 0, 0, 0, 1, 0x78})},
         {"int64",
          [](MD_Message& m) { return m.add(INT64_FIELD, std::int64_t{0x0102030405060708}); },
          bytes({0x00, 0x06, 0x00, 0x13, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8})},
         {"float", [](MD_Message& m) { return m.add(FLOAT_FIELD, 1.5f); },
          bytes({0x00, 0x07, 0x00, 0x04, 0, 0, 0, 4, 0x3F, 0xC0, 0x00, 0x00})},
         {"double", [](MD_Message& m) { return m.add(DOUBLE_FIELD, 1.5); },
          bytes({0x00, 0x08, 0x00, 0x05, 0, 0, 0, 8, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0})},
         {"buffer",
          [](MD_Message& m) {
              return m.add(BUFFER_FIELD, MD_Message::Buffer{"\x01\x02", 2});
          },
          bytes({0x00, 0x09, 0x00, 0x0E, 0, 0, 0, 2, 0x01, 0x02})},
         {"date and time", [](MD_Message& m) { return m.add(DATETIME_FIELD, date_time); },
          bytes({0x00, 0x0A, 0x00, 0x14, 0, 0, 0, 8, 0x01, 0x00, 0x00, 0x10, 0x02, 0x20, 0x00,
                 0x00})},
         {"epoch", [](MD_Message& m) { return m.add(EPOCH_FIELD, epoch(0x0102)); },
          bytes({0x00, 0x0B, 0x00, 0x16, 0, 0, 0, 8, 0x02, 0x01, 0, 0, 0, 0, 0, 0})}});

    // Only the low byte of a received type counts.
    auto high_byte =
        decode(bytes({'T', 'O', 'V', '1', 0x00, 0x04, 0x01, 0x02, 0, 0, 0, 4, 0, 0, 0, 9}));
    // The type on the wire is 0x0102; its low byte 0x02 is INT, which matches the dictionary, so
    // the field is kept and read as 9.
    int value = 0;
    ASSERT_TRUE(high_byte->get(INT_FIELD, value));
    EXPECT_EQ(value, 9);
}

TEST_F(Encodings, RefuseInputShorterThanTheirHeader) {
    // The first byte 0x02 begins none of the three headers used here, while the next line has just
    // three of the four bytes of MsgT's header.
    EXPECT_EQ(decode(bytes({0x02, 0x00})), nullptr);
    EXPECT_EQ(decode(bytes({'T', 'O', 'V'})), nullptr);
    EXPECT_EQ(MD_Message::createFromBytes(nullptr, 4), nullptr);
    // A real pointer with a length of 0, so that the length alone must cause the refusal.
    const unsigned char one = 0x01;
    EXPECT_EQ(MD_Message::createFromBytes(&one, 0), nullptr);

    // A header with no fields behind it is a valid, empty message, unlike input that is cut within
    // the header.
    auto header_only = decode(bytes({0x01}));
    ASSERT_NE(header_only, nullptr);
    EXPECT_EQ(header_only->size(), 1u);
    EXPECT_TRUE(header_only->empty());

    MsgT message;
    ASSERT_TRUE(message.add(INT_FIELD, 1));
    const Bytes before = bytes_of(message);
    // A refused setBytes must leave the old contents in place, which the comparison with the
    // earlier copy checks, both for null and for three bytes of a four-byte header.
    EXPECT_FALSE(message.setBytes(nullptr, 8));
    EXPECT_FALSE(message.setBytes(before.data(), 3));
    EXPECT_EQ(bytes_of(message), before);
}

// A received buffer for each encoding: an INT field holding 7 and a last field that is cut short.
struct CutCase {
    const char* what;
    Bytes received;
};

TEST_F(Encodings, StripALastFieldThatRunsPastTheEnd) {
    // Each encoding is cut at different points of its last field. In the value cases the length
    // promises 9 bytes and one is there; in the others the length or the id itself is incomplete,
    // so it must not be read at all.
    const std::vector<CutCase> cases = {
        {"IterMap value", bytes({0x01, 0x04, 0x00, 7, 0, 0, 0, 0xF2, 0x03, 0x09, 0x00, 'A'})},
        {"IterMap length", bytes({0x01, 0x04, 0x00, 7, 0, 0, 0, 0xF2, 0x03, 0x09})},
        {"IterMap id", bytes({0x01, 0x04, 0x00, 7, 0, 0, 0, 0x04})},
        {"mInt value", bytes({0x06, 0x04, 0x00, 0x01, 7, 0xF2, 0x03, 0x09, 'A'})},
        {"mInt length", bytes({0x06, 0x04, 0x00, 0x01, 7, 0xF2, 0x03})},
        {"MsgT value", bytes({'T', 'O', 'V', '1',  0,    4,    0,    2, 0, 0, 0, 4,  0,
                              0,   0,   7,   0x03, 0xF2, 0x00, 0x06, 0, 0, 0, 9, 'A'})},
        {"MsgT length", bytes({'T', 'O', 'V', '1', 0, 4,    0,    2,    0,    0, 0,
                               4,   0,   0,   0,   7, 0x03, 0xF2, 0x00, 0x06, 0, 0})},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.what);
        StandardError errors;
        auto message = decode(c.received);
        ASSERT_NE(message, nullptr);
        // The report appears only while the encoding's count is below its limit, which a later
        // test uses up for mInt.
        EXPECT_TRUE(errors.contains("Error: Bad Field on wire!  Skipping!"));
        EXPECT_EQ(message->fieldCount(), 1u);
        EXPECT_EQ(ids_of(*message), std::vector<std::uint16_t>{INT_FIELD});

        // What the worker appends is read as itself, not as the cut field's value.
        ASSERT_TRUE(message->add(STRING_FIELD, "XYZ"));
        // A second append shows that the end of the message was moved back too: had the cut bytes
        // stayed, these fields would start at the wrong offset.
        ASSERT_TRUE(message->add(DOUBLE_FIELD, 2.5));
        EXPECT_EQ(text_of(*message, STRING_FIELD), "XYZ");
        int value = 0;
        EXPECT_TRUE(message->get(INT_FIELD, value));
        EXPECT_EQ(value, 7);
        EXPECT_EQ(ids_of(*message),
                  (std::vector<std::uint16_t>{INT_FIELD, STRING_FIELD, DOUBLE_FIELD}));
    }
}

TEST_F(Encodings, StripUnknownAndMistypedFieldsAndReportThem) {
    StandardError errors;
    // IterMap can trust only the id of an unknown field, so only those two bytes go.
    auto iter_map = decode(bytes({0x01, 0x34, 0x12, 0x11, 0x00, 0x05, 0x00, 0x00, 0x00}));
    // The bytes 34 12 are id 0x1234, or 4660. Type and size are 0 because IterMap sends neither,
    // and after those two bytes reading resumes at 11 00, which is field 17 holding 5.
    EXPECT_EQ(errors.text(),
              "Error: Bad Field on wire!  Skipping!\n"
              "  Field id:   4660\n"
              "  Field type: 0\n"
              "  Field size: 0\n"
              "Remainder of message after stripping fields:\n"
              "  ASK_SIZE               = 5\n\n");
    EXPECT_EQ(bytes_of(*iter_map), bytes({0x01, 0x11, 0x00, 0x05, 0x00, 0x00, 0x00}));

    errors.clear();
    auto mint = decode(bytes({0x06, 0x88, 0x13, 0x02, 0xAA, 0xBB, 0x04, 0x00, 0x01, 0x05}));
    // mInt sends a length, so the unknown field 5000 goes together with its two value bytes AA BB.
    // Its type is still reported as 0, since none is on the wire.
    EXPECT_TRUE(errors.contains("  Field id:   5000\n  Field type: 0\n  Field size: 2\n"));
    EXPECT_EQ(bytes_of(*mint), bytes({0x06, 0x04, 0x00, 0x01, 0x05}));

    errors.clear();
    auto msgt = decode(bytes({'T', 'O', 'V', '1', 0, 4, 0, 5, 0, 0, 0, 4, 0, 0,
                              0,   1,   0,   17,  0, 2, 0, 0, 0, 4, 0, 0, 0, 2}));
    // Field 4 is an INT in the dictionary but arrives with type 5, so it is dropped along with its
    // four bytes, and field 17 behind it survives.
    EXPECT_TRUE(errors.contains("  Field id:   4\n  Field type: 5\n  Field size: 4\n"));
    EXPECT_EQ(ids_of(*msgt), std::vector<std::uint16_t>{OTHER_INT_FIELD});
}

TEST_F(Encodings, StripManyBadFieldsInOnePass) {
    // Good and unknown fields alternate, so every good one has to move down.
    constexpr int pairs = 200000;
    Bytes received{0x06};
    for (int i = 0; i < pairs; ++i) {
        // Id 5000 with a length of 1 and a zero value: four bytes, as long as each good field.
        // Moving the rest of the message down once for each bad field would copy about 160 GB in
        // all.
        received.insert(received.end(), {0x88, 0x13, 0x01, 0x00});  // unknown, dropped
        // Even passes write INT_FIELD and odd ones OTHER_INT_FIELD, so both ids are repeated
        // 100000 times.
        const auto id = static_cast<unsigned char>(i % 2 == 0 ? INT_FIELD : OTHER_INT_FIELD);
        received.insert(received.end(), {id, 0x00, 0x01, static_cast<unsigned char>(i % 100)});
    }
    StandardError errors;
    auto message = decode(received);
    ASSERT_NE(message, nullptr);
    // Of each id, the last one stands where the index says, and every good field is kept in order.
    EXPECT_EQ(message->size(), 1u + 4u * pairs);
    // The index keeps one entry for each id, while the repeated fields stay in the bytes: 800001
    // bytes, but a count of 2.
    EXPECT_EQ(message->fieldCount(), 2u);
    int value = 0;
    ASSERT_TRUE(message->get(OTHER_INT_FIELD, value));
    // The last pass is 199999, an odd one, so this id ends with 99; pass 199998 leaves 98 in
    // INT_FIELD.
    EXPECT_EQ(value, (pairs - 1) % 100);
    ASSERT_TRUE(message->get(INT_FIELD, value));
    EXPECT_EQ(value, (pairs - 2) % 100);
    // Good fields are four bytes each behind a one-byte header, so field 1234 starts at 4937 and
    // its value, 34, is three bytes further on.
    EXPECT_EQ(message->data()[1 + 4 * 1234 + 3], 1234 % 100);
}

// The count of mInt reports lasts as long as the process, so tests that expect such a report stand
// before this one.
TEST_F(Encodings, StopReportingBadFieldsAfterAHundredAndOne) {
    StandardError errors;
    // An unknown field of length 0, then INT_FIELD holding 5, which must survive each decode
    // whether or not a report is printed.
    const Bytes bad = bytes({0x06, 0x88, 0x13, 0x00, 0x04, 0x00, 0x01, 0x05});
    // Another test in this process may have reported some already.
    int reported = 0;
    // 120 decodes with one bad field each are enough to pass the limit even if nothing was
    // reported before.
    for (int i = 0; i < 120; ++i) {
        errors.clear();
        auto message = decode(bad);
        if (errors.contains("Bad Field")) ++reported;
        EXPECT_EQ(message->fieldCount(), 1u);
    }
    EXPECT_LE(reported, 101);
    errors.clear();
    // Past the limit the bad field is still stripped; only the report is left out.
    EXPECT_EQ(decode(bad)->fieldCount(), 1u);
    EXPECT_EQ(errors.text(), "");

    // The other encodings keep their own count.
    decode(bytes({0x01, 0x88, 0x13, 0x04, 0x00, 1, 0, 0, 0}));
    EXPECT_TRUE(errors.contains("Bad Field"));
}

TEST_F(Encodings, RefuseAnUpdateToAnotherTypeAndLeaveTheField) {
    struct Case {
        unsigned char code;
        const char* text;
    };
    // The expected texts differ by encoding: IterMap and MsgT give the stored type, 4 for FLOAT,
    // while mInt gives the type that was offered, 2 for INT.
    for (const Case& c : {Case{IterMap::code,
                               "IterMap Error: Attempting to UPDATE a field with "
                               "incorrect type\n  Field id:   7\n  Field type: 4\n"},
                          Case{mInt::code,
                               "mInt Error: Attempting to ADD a field with incorrect "
                               "id!\n  Field id:   7\n  Field type: 2\n"},
                          Case{MsgT::code,
                               "MsgT Error: Attempting to UPDATE a field with an "
                               "incorrect type!\n  Field id:   7\n  Field type: 4\n"}}) {
        SCOPED_TRACE(c.code);
        auto message = MD_Message::createFromPB(c.code);
        ASSERT_TRUE(message->add(FLOAT_FIELD, 2.5f));
        StandardError errors;
        // The int 3 is not converted to a float: the argument's own type must equal the field's
        // type.
        EXPECT_FALSE(message->update(FLOAT_FIELD, 3));
        EXPECT_FALSE(message->update(FLOAT_FIELD, 'c'));
        // Two refusals have been printed by now, so the text is searched for and not compared as a
        // whole.
        EXPECT_TRUE(errors.contains(c.text)) << errors.text();
        float value = 0;
        ASSERT_TRUE(message->get(FLOAT_FIELD, value));
        EXPECT_EQ(value, 2.5f);
    }
}

TEST_F(Encodings, RefuseAReadOfAnotherType) {
    for (const unsigned char code : {IterMap::code, mInt::code, MsgT::code}) {
        SCOPED_TRACE(code);
        auto message = MD_Message::createFromPB(code);
        ASSERT_TRUE(message->add(INT_FIELD, 5));
        // Starts at 1 so that a refused get that wrote to its output would show.
        float value = 1;
        StandardError errors;
        EXPECT_FALSE(message->get(INT_FIELD, value));
        EXPECT_FALSE(message->get(STRING_FIELD, value));  // absent: silent
        EXPECT_EQ(value, 1);
        // mInt refuses silently.
        EXPECT_EQ(errors.contains("Attempting to GET"), code != mInt::code) << errors.text();
    }
}

TEST_F(Encodings, RefuseAnAddOfAnUnknownIdOrAnotherType) {
    for (const unsigned char code : {IterMap::code, mInt::code, MsgT::code}) {
        auto message = MD_Message::createFromPB(code);
        StandardError errors;
        EXPECT_FALSE(message->add(UNKNOWN_FIELD, 1));
        // A double does not fit an INT field even when its value is a whole number.
        EXPECT_FALSE(message->add(INT_FIELD, 1.0));
        EXPECT_TRUE(errors.contains("Attempting to ADD a field with incorrect id"));
        EXPECT_TRUE(message->empty());
        errors.clear();
        ASSERT_TRUE(message->add(INT_FIELD, 1));
        // Adding an id that is already present is also refused, but silently; the errors were
        // cleared above so that an empty text proves it.
        EXPECT_FALSE(message->add(INT_FIELD, 2));
        EXPECT_EQ(errors.text(), "");
    }
}

TEST_F(Encodings, RefuseTextsTooLongAndLeaveTheMessageAsItWas) {
    struct Case {
        unsigned char code;
        std::size_t longest;  // Characters of a STRING.
    };
    // The limit comes from the width of the length, which counts the NUL: one byte holds 255, so
    // 254 characters, and two bytes hold 65535, so 65534. MsgT has a four-byte length and is not
    // listed.
    for (const Case& c : {Case{mInt::code, 254}, Case{IterMap::code, 65534}}) {
        SCOPED_TRACE(c.code);
        auto message = MD_Message::createFromPB(c.code);
        ASSERT_TRUE(message->add(STRING_FIELD, "AB"));
        ASSERT_TRUE(message->add(INT_FIELD, 1));
        const Bytes before = bytes_of(*message);
        StandardError errors;
        // An update to a longer text replaces the old field, so the length has to be checked
        // before anything is removed; the bytes are compared below.
        EXPECT_FALSE(message->update(STRING_FIELD, std::string(c.longest + 1, 'x')));
        EXPECT_FALSE(message->add(OTHER_STRING_FIELD, std::string(c.longest + 1, 'x')));
        // The length reported includes the NUL: for mInt, 255 characters make 256 bytes against a
        // limit of 255.
        EXPECT_TRUE(errors.contains("Attempting to ADD field of length " +
                                    std::to_string(c.longest + 2) + " which is > max length " +
                                    std::to_string(c.longest + 1)))
            << errors.text();
        EXPECT_EQ(bytes_of(*message), before);
        EXPECT_EQ(text_of(*message, STRING_FIELD), "AB");

        // The longest text that fits must be accepted, which pins the limit from its other side.
        ASSERT_TRUE(message->update(STRING_FIELD, std::string(c.longest, 'y')));
        EXPECT_EQ(text_of(*message, STRING_FIELD), std::string(c.longest, 'y'));
    }
    mInt message;
    // A buffer has no NUL to count, so all 255 bytes fit. The temporary string lives until add has
    // returned.
    EXPECT_TRUE(message.add(BUFFER_FIELD, MD_Message::Buffer{std::string(255, 'b').c_str(), 255}));
    EXPECT_FALSE(message.add(OTHER_STRING_FIELD, static_cast<const char*>(nullptr)));
    // With its NUL this text is 65537 bytes, which a length cut to 16 bits would take for 1.
    EXPECT_FALSE(message.add(OTHER_STRING_FIELD, std::string(65536, 'x')));
}

TEST_F(Encodings, WriteAViewIntoTheSameMessage) {
    for (const unsigned char code : {IterMap::code, mInt::code, MsgT::code}) {
        SCOPED_TRACE(code);
        auto message = MD_Message::createFromPB(code);
        const std::string long_text(200, 'q');  // Several of these outgrow the first 1024 bytes.
        ASSERT_TRUE(message->add(STRING_FIELD, "AB"));
        ASSERT_TRUE(message->add(INT_FIELD, 1));
        ASSERT_TRUE(message->add(OTHER_STRING_FIELD, long_text));

        MD_Message::String view{};
        // The view points into the message's own storage, so a change to the message can move or
        // overwrite what it refers to.
        ASSERT_TRUE(message->get(OTHER_STRING_FIELD, view));
        for (int i = 0; i < 5; ++i) message->update(STRING_FIELD, std::string(200, 'a' + i));
        // The first update outgrows "AB" and moves that field to the end, which shifts the q text
        // down, so the view has to be fetched again.
        ASSERT_TRUE(message->get(OTHER_STRING_FIELD, view));
        EXPECT_TRUE(message->update(STRING_FIELD, view));  // longer: the old field goes first
        EXPECT_EQ(text_of(*message, STRING_FIELD), long_text);

        ASSERT_TRUE(message->get(OTHER_STRING_FIELD, view));
        // Shortening the view from 200 to 3 changes the stored size, so the field is replaced
        // while its new value still lies in its old bytes.
        view.length = 3;
        EXPECT_TRUE(message->update(OTHER_STRING_FIELD, view));  // its own bytes, shortened
        EXPECT_EQ(text_of(*message, OTHER_STRING_FIELD), "qqq");

        MD_Message::Buffer bytes_view{};
        ASSERT_TRUE(message->add(BUFFER_FIELD, MD_Message::Buffer{"12345", 5}));
        ASSERT_TRUE(message->get(BUFFER_FIELD, bytes_view));
        ASSERT_TRUE(message->erase(BUFFER_FIELD));
        ASSERT_TRUE(message->add(BUFFER_FIELD, MD_Message::Buffer{"67890", 5}));
        // The earlier view went stale when the field was erased, so it is read again after the new
        // add.
        ASSERT_TRUE(message->get(BUFFER_FIELD, bytes_view));
        // The source starts one byte inside the field being replaced, so old and new bytes
        // overlap; "7890" must come through whole.
        ASSERT_TRUE(message->update(BUFFER_FIELD, MD_Message::Buffer{bytes_view.data + 1, 4}));
        ASSERT_TRUE(message->get(BUFFER_FIELD, bytes_view));
        EXPECT_EQ(std::string(bytes_view.data, bytes_view.length), "7890");
    }
}

TEST_F(Encodings, ReadLongReceivedValuesOnlyRaw) {
    // 70000 is more than 16 bits can hold. The typed reads refuse such a value, while get_raw
    // returns its address and full size.
    const std::uint32_t length = 70000;
    struct Case {
        const char* what;
        Bytes head;
        std::uint16_t id;
        bool text;
    };
    // The length as MsgT sends it, high byte first: 70000 is 0x11170, so 00 01 11 70. The next
    // helper gives IterMap's order, 70 11 01 00.
    const auto be = [](std::uint32_t n) {
        return bytes({int(n >> 24), int(n >> 16 & 0xFF), int(n >> 8 & 0xFF), int(n & 0xFF)});
    };
    const auto le = [](std::uint32_t n) {
        return bytes({int(n & 0xFF), int(n >> 8 & 0xFF), int(n >> 16 & 0xFF), int(n >> 24)});
    };
    // mInt does not appear, because its one-byte length cannot announce more than 255 bytes.
    for (const Case& c :
         {Case{"IterMap buffer", bytes({0x01, 0x09, 0x00}) + le(length), BUFFER_FIELD, false},
          Case{"MsgT string", bytes({'T', 'O', 'V', '1', 0x03, 0xF2, 0x00, 0x06}) + be(length),
               STRING_FIELD, true},
          Case{"MsgT buffer", bytes({'T', 'O', 'V', '1', 0x00, 0x09, 0x00, 0x0E}) + be(length),
               BUFFER_FIELD, false}}) {
        SCOPED_TRACE(c.what);
        Bytes received = c.head;
        received.resize(received.size() + length, 'z');
        // The string gets its closing NUL, so that a refusal comes from its length and not from a
        // missing end.
        if (c.text) received.back() = 0;
        auto message = decode(received);
        ASSERT_EQ(message->fieldCount(), 1u);
        StandardError errors;
        MD_Message::String text{};
        MD_Message::Buffer buffer{};
        EXPECT_FALSE(c.text ? message->get(c.id, text) : message->get(c.id, buffer));
        unsigned char type = 0;
        unsigned int size = 0;
        const char* raw = message->get_raw(c.id, type, size);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(size, length);
        EXPECT_EQ(type, c.text ? STRING : BUFFER);
        // The byte before the last is checked, as the last one is a NUL in the string case.
        EXPECT_EQ(raw[length - 2], 'z');
    }
}

TEST_F(Encodings, RefuseReceivedValuesShorterThanTheirType) {
    int value = 0;
    // One-byte and two-byte integers are widened with their sign: FF gives -1, and 00 80 is
    // 0x8000, or -32768.
    EXPECT_TRUE(decode(bytes({0x06, 0x04, 0x00, 0x01, 0xFF}))->get(INT_FIELD, value));
    EXPECT_EQ(value, -1);
    EXPECT_TRUE(decode(bytes({0x06, 0x04, 0x00, 0x02, 0x00, 0x80}))->get(INT_FIELD, value));
    EXPECT_EQ(value, -32768);
    // Integers have forms of one, two and four bytes, so a length of 3 is refused.
    EXPECT_FALSE(decode(bytes({0x06, 0x04, 0x00, 0x03, 1, 2, 3}))->get(INT_FIELD, value));

    double number = 0;
    std::string text;
    StandardError errors;
    EXPECT_FALSE(decode(bytes({0x06, 0x08, 0x00, 0x04, 1, 2, 3, 4}))->get(DOUBLE_FIELD, number));
    // A string of length 0 lacks even its NUL, so it is refused as text, although an empty string
    // would seem to be meant.
    EXPECT_FALSE(decode(bytes({0x06, 0xF2, 0x03, 0x00}))->get(STRING_FIELD, text));
    EXPECT_FALSE(
        decode(bytes({'T', 'O', 'V', '1', 0, 4, 0, 2, 0, 0, 0, 2, 1, 2}))->get(INT_FIELD, value));
    EXPECT_FALSE(
        decode(bytes({'T', 'O', 'V', '1', 0x03, 0xF2, 0, 6, 0, 0, 0, 0}))->get(STRING_FIELD, text));
    // Still the value of the last successful read, so the refused reads after it did not touch the
    // output.
    EXPECT_EQ(value, -32768);
    EXPECT_EQ(text, "");

    unsigned char type = 0;
    // Starts at 9 so that the 0 written by get_raw can be told from a size left unset.
    unsigned int size = 9;
    auto empty_text = decode(bytes({'T', 'O', 'V', '1', 0x03, 0xF2, 0, 6, 0, 0, 0, 0}));
    EXPECT_NE(empty_text->get_raw(STRING_FIELD, type, size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(Encodings, UpdateInPlaceOnlyWhenTheStoredSizeStays) {
    for (const unsigned char code : {IterMap::code, mInt::code, MsgT::code}) {
        SCOPED_TRACE(code);
        auto message = MD_Message::createFromPB(code);
        ASSERT_TRUE(message->add(STRING_FIELD, "AB"));
        // 100000 is above 32767, so mInt has to use its four-byte form as well, and the later
        // update behaves alike in all encodings.
        ASSERT_TRUE(message->add(INT_FIELD, 100000));
        ASSERT_TRUE(message->update(STRING_FIELD, "XY"));
        // "XY" takes as many bytes as "AB", so the field keeps its place; "ABC" takes one more, so
        // the field is removed and appended behind INT_FIELD.
        EXPECT_EQ(ids_of(*message), (std::vector<std::uint16_t>{STRING_FIELD, INT_FIELD}));
        ASSERT_TRUE(message->update(STRING_FIELD, "ABC"));
        EXPECT_EQ(ids_of(*message), (std::vector<std::uint16_t>{INT_FIELD, STRING_FIELD}));
        EXPECT_EQ(text_of(*message, STRING_FIELD), "ABC");
        ASSERT_TRUE(message->update(INT_FIELD, 5));  // stored in 4 bytes everywhere
        EXPECT_EQ(ids_of(*message), (std::vector<std::uint16_t>{INT_FIELD, STRING_FIELD}));
    }
    // An mInt INT stored short is appended anew, in the shortest form for its value.
    mInt message;
    ASSERT_TRUE(message.add(INT_FIELD, 1));
    ASSERT_TRUE(message.add(CHAR_FIELD, 'c'));
    // Both 1 and 5 fit in one byte, yet the field moves behind CHAR_FIELD: in mInt, an INT is
    // overwritten in place only when it is stored in four bytes.
    ASSERT_TRUE(message.update(INT_FIELD, 5));
    EXPECT_EQ(bytes_of(message), bytes({0x06, 0x05, 0x00, 0x01, 'c', 0x04, 0x00, 0x01, 0x05}));
}

TEST_F(Encodings, EraseListedFieldsThatArePresent) {
    for (const unsigned char code : {IterMap::code, mInt::code, MsgT::code}) {
        SCOPED_TRACE(code);
        auto message = MD_Message::createFromPB(code);
        // An empty list gives false on an empty message but true, further down, on one that has
        // fields.
        EXPECT_FALSE(message->erase(std::vector<std::uint16_t>{}));
        EXPECT_FALSE(message->erase(INT_FIELD));
        // Each field holds its own id as its value, so a later read shows whether the surviving
        // bytes still belong to the right field.
        for (const int id : {INT_FIELD, OTHER_INT_FIELD, PRICE_FIELD, LONG_NAME_FIELD}) {
            ASSERT_TRUE(message->add(static_cast<std::uint16_t>(id), id));
        }
        ASSERT_TRUE(message->add(STRING_FIELD, "text"));

        EXPECT_TRUE(message->erase(std::vector<std::uint16_t>{}));
        // An id listed twice counts as present both times, though the field is gone after the
        // first.
        EXPECT_TRUE(message->erase(std::vector<std::uint16_t>{PRICE_FIELD, PRICE_FIELD}));
        // CHAR_FIELD is absent, so the result is false, but INT_FIELD is erased all the same, as
        // the list of remaining ids shows.
        EXPECT_FALSE(message->erase(std::vector<std::uint16_t>{INT_FIELD, CHAR_FIELD}));
        EXPECT_TRUE(message->erase(std::set<std::uint16_t>{LONG_NAME_FIELD, STRING_FIELD}));
        EXPECT_EQ(ids_of(*message), std::vector<std::uint16_t>{OTHER_INT_FIELD});
        int value = 0;
        ASSERT_TRUE(message->get(OTHER_INT_FIELD, value));
        EXPECT_EQ(value, OTHER_INT_FIELD);
        EXPECT_TRUE(message->erase(OTHER_INT_FIELD));
        EXPECT_TRUE(message->empty());
        EXPECT_EQ(message->fieldCount(), 0u);
        // With its last field gone the message counts as empty again, so an empty set gives false,
        // as at the start.
        EXPECT_FALSE(message->erase(std::set<std::uint16_t>{}));
    }
}

}  // namespace
