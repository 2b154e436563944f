/*
 * The value types are checked on their own, without a message: type name lookup, packed
 * date-times, nanosecond epochs, variants and byte buffers. Two helpers serve the comparisons, one
 * turning a date-time into its 64-bit integer and one printing a value through its stream
 * operator. Many cases sit at the edges, such as wrapping parts, embedded NULs, self-assignment
 * and copies that outlive their source.
 */
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "md/md_datetime.h"
#include "md/md_typemap.h"
#include "md/md_variant.h"

namespace {

using namespace MD;

// The bytes are read in host order, so the constants compared with the result hold on a
// little-endian machine. Using memcpy avoids reading a char array through an integer pointer.
std::uint64_t packed(const MD_DateTime& value) {
    char bytes[8];
    MD_DateTime::serialize(bytes, value);
    std::uint64_t result;
    std::memcpy(&result, bytes, sizeof result);
    return result;
}

template <typename T>
std::string printed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

TEST(TypeNames, AreLookedUpExactly) {
    ASSERT_NE(TypeMap::find("INT"), nullptr);
    EXPECT_EQ(TypeMap::find("INT")->code, INT);
    EXPECT_EQ(TypeMap::find("OPTI_PRICE")->code, INT);
    EXPECT_EQ(TypeMap::find("EPOCH_NSEC")->code, 22);
    EXPECT_EQ(TypeMap::find("FRACTION")->wire_size, 12);
    EXPECT_EQ(TypeMap::find("BUFFER")->wire_size, 0);
    // Lookup does not ignore case, trim spaces or accept part of a name.
    for (const char* name : {"int", "INT ", "", "LONG", "EPOCH"}) {
        EXPECT_EQ(TypeMap::find(name), nullptr) << name;
    }
}

TEST(DateTime, PacksItsParts) {
    const MD_DateTime value(20240315, 93000000, -300);
    EXPECT_EQ(value.date(), 20240315);
    EXPECT_EQ(value.time(), 93000000);
    EXPECT_EQ(value.exch_gmt_offset(), -300);
    EXPECT_EQ(printed(value), "20240315 93000000 (-300)");
    // The negative offset is sign-extended through the top three bits, which would be 0 for a
    // positive one.
    EXPECT_EQ(packed(value) >> 61, 0b111u);

    // The set bits are 0, 28, 33 and 45: time 1, day 1, month 1 and offset 1. The year is counted
    // from 1900 and so adds nothing here. A default value is all zero, which is not the same as
    // 19000101.
    EXPECT_EQ(packed(MD_DateTime(19000101, 1, 1)), 0x200210000001u);
    EXPECT_EQ(packed(MD_DateTime()), 0u);
}

// The year has 8 bits, so 2156 is 256 past 1900 and wraps to it. The time keeps its low 28 bits.
// The offset has 16 signed bits, so -32768 still fits.
TEST(DateTime, PartsOutOfRangeWrap) {
    EXPECT_EQ(MD_DateTime(21560101, 0, 0).date(), 19000101);
    EXPECT_EQ(MD_DateTime(20240101, 0x1FFFFFFF, 0).time(), 0x0FFFFFFF);
    EXPECT_EQ(MD_DateTime(20240101, 0, -32768).exch_gmt_offset(), -32768);
}

TEST(DateTime, SerializesLittleEndian) {
    const MD_DateTime value(19000101, 1, 1);
    char bytes[8];
    MD_DateTime::serialize(bytes, value);
    // The explicit length is needed because the expected bytes contain NULs, where a plain literal
    // would end.
    EXPECT_EQ(std::string(bytes, 8), std::string("\x01\x00\x00\x10\x02\x20\x00\x00", 8));
    MD_DateTime back;
    MD_DateTime::deserialize(back, bytes);
    EXPECT_EQ(packed(back), packed(value));
}

TEST(EpochNS, ConvertsUnits) {
    MD_EpochNS value;
    value.set_ms(1500);
    EXPECT_EQ(value.get(), 1'500'000'000u);
    // Whole seconds only: the half second of 1500 ms is dropped.
    EXPECT_EQ(value.get_s(), 1u);
    EXPECT_EQ(value.get_us(), 1'500'000u);
    value.set_s(UINT64_MAX);
    // The multiplication wraps modulo 2^64 and does not saturate, leaving 2^64 - 1,000,000,000.
    EXPECT_EQ(value.get(), UINT64_MAX * 1'000'000'000);

    MD_EpochNS later;
    // One microsecond after the 1500 ms set below, which is 1000 in stored units.
    later.set_us(1'500'001);
    value.set_ms(1500);
    EXPECT_TRUE(value < later && value <= later && later > value && later >= value);
    EXPECT_TRUE(value != later && !(value == later));
}

// The C++ type of the argument picks the kind, so 7, 7u and short{7} give three different codes.
// An empty variant reports -1.
TEST(Variant, HoldsEachKind) {
    EXPECT_EQ(MD_Variant().type(), -1);
    EXPECT_EQ(MD_Variant('x').type(), CHAR);
    EXPECT_EQ(MD_Variant(7).type(), INT);
    EXPECT_EQ(MD_Variant(short{7}).type(), SHORT);
    EXPECT_EQ(MD_Variant(1.5f).type(), FLOAT);
    EXPECT_EQ(MD_Variant(1.5).type(), DOUBLE);
    EXPECT_EQ(MD_Variant(7u).type(), UINT);
    EXPECT_EQ(MD_Variant(std::uint64_t{7}).type(), ULONG_INT);
    EXPECT_EQ(MD_Variant(std::int64_t{7}).type(), INT64);
    EXPECT_EQ(MD_Variant(MD_EpochNS()).type(), EPOCH_NSEC);
    EXPECT_EQ(MD_Variant(std::string("a")).type(), STRING);
    EXPECT_EQ(MD_Variant(BufferHolder(1, "a")).type(), BUFFER);
    EXPECT_EQ(MD_Variant(MD_DateTime()).type(), DATETIME);
    EXPECT_EQ(MD_Variant(MD_Variant::Map{}).type(), 13);

    EXPECT_EQ(MD_Variant(std::int64_t{-5}).get<std::int64_t>(), -5);
    EXPECT_EQ(MD_Variant(std::string("abc")).get<std::string>(), "abc");
    // Reading another kind than the one held gives a default value, not a fault.
    EXPECT_EQ(MD_Variant(std::string("abc")).get<int>(), 0);
    EXPECT_EQ(MD_Variant(7).get<BufferHolder>().size(), 0u);
}

TEST(Variant, CopiesAreIndependent) {
    MD_Variant original(std::string("first"));
    MD_Variant copy = original;
    copy = MD_Variant(std::string("second"));
    EXPECT_EQ(original.get<std::string>(), "first");

    MD_Variant buffer(BufferHolder(3, "abc"));
    MD_Variant buffer_copy(buffer);
    EXPECT_NE(buffer_copy.get<BufferHolder>().data(), nullptr);
    EXPECT_EQ(std::string(buffer_copy.get<BufferHolder>().data(), 3), "abc");

    MD_Variant& alias = original;
    // Assignment to itself must keep the text; releasing the old value before copying would lose
    // it.
    original = alias;
    EXPECT_EQ(original.get<std::string>(), "first");

    MD_Variant moved(std::move(buffer));
    EXPECT_EQ(printed(moved), "abc");
}

TEST(Variant, PrintsEachKind) {
    MD_Variant::Map map;
    map.emplace(MD_Variant(1), MD_Variant(std::string("one")));
    // Texts and buffers print up to their first NUL, so five bytes of "ab\0cd" show as "ab". A
    // double keeps a decimal point even when whole, as in "2.0". Empty variants, empty buffers and
    // maps print a placeholder.
    const struct {
        MD_Variant value;
        const char* text;
    } cases[] = {
        {MD_Variant(), "<VARIANT>"},
        {MD_Variant('Q'), "Q"},
        {MD_Variant(-42), "-42"},
        {MD_Variant(short{-7}), "-7"},
        {MD_Variant(4'000'000'000u), "4000000000"},
        {MD_Variant(std::uint64_t{18'000'000'000'000'000'000u}), "18000000000000000000"},
        {MD_Variant(std::int64_t{-9'000'000'000}), "-9000000000"},
        {MD_Variant(0.25f), "0.25"},
        {MD_Variant(2.0), "2.0"},
        {MD_Variant(1.0 / 3.0), "0.33333333333333"},
        {MD_Variant(std::string("ab\0cd", 5)), "ab"},
        {MD_Variant(BufferHolder(4, "AB\0C")), "AB"},
        {MD_Variant(BufferHolder()), "<BUFFER>"},
        {MD_Variant(MD_DateTime(20240315, 93000000, -300)), "20240315 93000000 (-300)"},
        {MD_Variant(map), "<MAP>"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(printed(value), text) << value.type();

    MD_EpochNS epoch;
    epoch.set(1'700'000'000'123'456'789);
    EXPECT_EQ(printed(MD_Variant(epoch)), "1700000000123456789");
}

TEST(Variant, MapKeysAreOrderedByKindThenValue) {
    MD_Variant::Map map;
    map.emplace(MD_Variant(std::string("b")), MD_Variant(1));
    map.emplace(MD_Variant(std::string("a")), MD_Variant(2));
    map.emplace(MD_Variant(5), MD_Variant(3));
    // An equal key is not added again, so four emplace calls leave three entries. The INT key
    // comes first although it was added after the strings.
    map.emplace(MD_Variant(5), MD_Variant(4));
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.begin()->first.type(), INT);
    EXPECT_EQ(std::next(map.begin())->first.get<std::string>(), "a");

    auto held = std::make_unique<MD_Variant>(map);
    const MD_Variant copy = *held;
    // The copy is read only after its source is gone, so it must not depend on storage that the
    // source released.
    held.reset();
    EXPECT_EQ(copy.get<MD_Variant::Map>().size(), 3u);
    EXPECT_EQ(printed(copy), "<MAP>");
}

TEST(BufferHolder, CopiesItsBytes) {
    const char source[] = {'x', '\0', 'y'};
    auto holder = std::make_unique<BufferHolder>(3, source);
    const BufferHolder copy = *holder;
    holder.reset();
    ASSERT_EQ(copy.size(), 3u);
    // Compared by size and memcmp because the NUL in the middle would end a string comparison
    // early.
    EXPECT_EQ(std::memcmp(copy.data(), source, 3), 0);

    BufferHolder assigned;
    assigned = copy;
    EXPECT_EQ(assigned.size(), 3u);
    // Assignment has to give the target its own bytes, not share the pointer.
    EXPECT_NE(assigned.data(), copy.data());
    const BufferHolder empty(0, source);
    EXPECT_EQ(empty.size(), 0u);
    // Copying an empty holder yields a null pointer, so readers must go by size().
    EXPECT_EQ(BufferHolder(empty).data(), nullptr);
}

}  // namespace
