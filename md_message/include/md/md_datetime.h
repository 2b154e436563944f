#pragma once

#include <cstdint>
#include <iosfwd>

#include "md/md_export.h"

namespace MD {

/// A date, a time of day and an exchange's offset from GMT, packed into 64 bits.
class MD_EXPORT MD_DateTime {
public:
    MD_DateTime() = default;

    /// `date` is YYYYMMDD, for the years 1900 to 2155; `time` has 28 bits, in any unit. A part that
    /// is out of range wraps around.
    MD_DateTime(int date, int time, short exch_gmt_offset);

    int date() const;
    int time() const;
    short exch_gmt_offset() const;

    /// Copy the eight bytes of the packed value, little-endian.
    static void serialize(char* destination, const MD_DateTime& value);
    static void deserialize(MD_DateTime& value, const char* source);

private:
    std::uint64_t m_packed = 0;
};

/// Prints "date time (offset)".
MD_EXPORT std::ostream& operator<<(std::ostream& out, const MD_DateTime& value);

/// Nanoseconds since 1970-01-01 00:00 UTC. The setters wrap around; the getters truncate.
class MD_EXPORT MD_EpochNS {
public:
    void set(std::uint64_t nanoseconds) { m_ns = nanoseconds; }
    void set_s(std::uint64_t seconds) { m_ns = seconds * ns_per_s; }
    void set_ms(std::uint64_t milliseconds) { m_ns = milliseconds * ns_per_ms; }
    void set_us(std::uint64_t microseconds) { m_ns = microseconds * ns_per_us; }

    std::uint64_t get() const { return m_ns; }
    std::uint64_t get_s() const { return m_ns / ns_per_s; }
    std::uint64_t get_ms() const { return m_ns / ns_per_ms; }
    std::uint64_t get_us() const { return m_ns / ns_per_us; }

    bool operator==(const MD_EpochNS& other) const { return m_ns == other.m_ns; }
    bool operator!=(const MD_EpochNS& other) const { return m_ns != other.m_ns; }
    bool operator<(const MD_EpochNS& other) const { return m_ns < other.m_ns; }
    bool operator<=(const MD_EpochNS& other) const { return m_ns <= other.m_ns; }
    bool operator>(const MD_EpochNS& other) const { return m_ns > other.m_ns; }
    bool operator>=(const MD_EpochNS& other) const { return m_ns >= other.m_ns; }

private:
    static constexpr std::uint64_t ns_per_us = 1'000;
    static constexpr std::uint64_t ns_per_ms = 1'000'000;
    static constexpr std::uint64_t ns_per_s = 1'000'000'000;

    std::uint64_t m_ns = 0;
};

}  // namespace MD
