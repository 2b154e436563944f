/*
 * Packs a date, a time and a signed offset into one 64-bit number and unpacks them with the same
 * shifts and masks, so both directions must change together. The byte copies carry that number
 * unaltered, so a new layout would misread values already stored.
 */
#include "md/md_datetime.h"

#include <cstring>
#include <ostream>

namespace MD {

namespace {

// Bit positions of the packed value. The offset fills everything above the year, so a negative
// offset sets the top three bits as well.
constexpr std::uint64_t time_mask = 0x0FFFFFFF;
constexpr int day_shift = 28;
constexpr std::uint64_t day_mask = 0x1F;
constexpr int month_shift = 33;
constexpr std::uint64_t month_mask = 0x0F;
constexpr int year_shift = 37;
// Eight bits cover the years 1900 to 2155; others wrap by 256.
constexpr std::uint64_t year_mask = 0xFF;
constexpr int offset_shift = 45;
constexpr int first_year = 1900;

}  // namespace

MD_DateTime::MD_DateTime(int date, int time, short exch_gmt_offset) {
    // 20240315 splits into day 15, month 3 and year 124.
    const auto day = static_cast<std::uint64_t>(date % 100) & day_mask;
    const auto month = static_cast<std::uint64_t>((date / 100) % 100) & month_mask;
    const auto year = static_cast<std::uint64_t>(date / 10000 - first_year) & year_mask;
    const auto offset = static_cast<std::uint64_t>(static_cast<std::int64_t>(exch_gmt_offset));
    // Without its mask, a negative time or one above 268435455 would spill into the day.
    m_packed = (static_cast<std::uint64_t>(time) & time_mask) | day << day_shift |
               month << month_shift | year << year_shift | offset << offset_shift;
}

int MD_DateTime::date() const {
    const auto day = static_cast<int>((m_packed >> day_shift) & day_mask);
    const auto month = static_cast<int>((m_packed >> month_shift) & month_mask);
    const auto year = static_cast<int>((m_packed >> year_shift) & year_mask);
    return (first_year + year) * 10000 + month * 100 + day;
}

int MD_DateTime::time() const {
    return static_cast<int>(m_packed & time_mask);
}

short MD_DateTime::exch_gmt_offset() const {
    // Narrowing to 16 bits drops the three extra sign bits: -300 is held as 0x7FED4, and 0xFED4
    // reads back as -300.
    return static_cast<short>(static_cast<std::uint16_t>(m_packed >> offset_shift));
}

void MD_DateTime::serialize(char* destination, const MD_DateTime& value) {
    // Writes host byte order; the destination needs no alignment.
    std::memcpy(destination, &value.m_packed, sizeof value.m_packed);
}

void MD_DateTime::deserialize(MD_DateTime& value, const char* source) {
    std::memcpy(&value.m_packed, source, sizeof value.m_packed);
}

std::ostream& operator<<(std::ostream& out, const MD_DateTime& value) {
    return out << value.date() << ' ' << value.time() << " (" << value.exch_gmt_offset() << ')';
}

}  // namespace MD
