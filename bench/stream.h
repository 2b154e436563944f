#pragma once

// The benchmarks' traffic: live updates of 20 fields for 1,000 instruments, framed once into one
// buffer and sent from it over and over, with each pass numbering its updates on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zmtp_sender.h"

namespace bench {

inline constexpr int instruments = 1000;
inline constexpr int dictionary_fields = 4000;
inline constexpr std::uint16_t sequence_field = 2007;

/// "5|X|US|I<index>|"
std::string topic_of(int instrument);
/// The index in a topic of `topic_of`, or -1.
int instrument_of(std::string_view topic);

/// A dictionary of `dictionary_fields` fields, as "field_map.txt" holds it. It knows every field
/// of the updates and those that a client fills in from the topic and header.
std::string dictionary();

/// Nanoseconds since 1970, the clock of the updates' headers.
std::uint64_t wall_ns();

/// Updates for every instrument in turn, round after round. Each instrument's sequence numbers
/// (field 2007) run 1, 2, 3, ... across passes. The header's time is stamped as an update is sent.
class Stream {
public:
    explicit Stream(int rounds);

    std::size_t records_per_pass() const { return m_starts.size() - 1; }

    /// Sends `count` updates, `rate` a second or flat out when 0, and returns false once the
    /// subscriber has gone. Carries on where the last call stopped.
    bool send(Peer& peer, std::uint64_t count, double rate = 0);

private:
    void stamp(std::size_t first, std::size_t end, std::uint64_t time);
    void next_pass();

    std::string m_bytes;
    std::vector<std::size_t> m_starts;
    std::size_t m_time_offset = 0;
    std::size_t m_sequence_offset = 0;
    std::size_t m_next = 0;
    int m_rounds;
};

}  // namespace bench
