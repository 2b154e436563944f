/*
 * Frames a block of updates once and replays it, patching just the time and the sequence number in
 * place, so that sending costs almost no encoding. The constructor fills the buffer, records where
 * each update starts and finds both patched fields by their distance from an update's end. send()
 * walks the buffer in chunks, stamps each and writes it, and lets next_pass() renumber the updates
 * when the buffer runs out. The position outlasts a call and nothing is locked, so one thread at a
 * time may use a Stream.
 */
#include "stream.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "feedsim/frames.h"
#include "feedsim/record.h"
#include "feedsim/zmtp.h"

namespace bench {
namespace {

// The fields of an update besides its sequence number: those of the feed's own dictionary, then
// numbers from the generated part.
constexpr std::uint16_t first_generated_field = 3000;
constexpr int fields_per_update = 20;

// Sends of a paced stream go out about this often, each with what has fallen due.
constexpr auto pacing_step = std::chrono::microseconds(20);

// The time takes the eight bytes after the header's first byte, which makes the nine bytes that
// the constructor compares.
constexpr std::size_t header_time_offset = 1;
// Stands in for the sequence number until the constructor has found its place. The same byte eight
// times reads alike in either byte order. No other field ahead of it may encode to these bytes, as
// the search takes the first match.
constexpr std::uint64_t sequence_marker = 0x5a5a5a5a5a5a5a5aULL;

// Shared by update_body() and dictionary(), so that a field's value and its declared type agree.
bool generated_is_double(std::uint16_t id) {
    return id % 2 == 0;
}

std::string update_body() {
    namespace field = feedsim::field;
    feedsim::Record record{{field::bid, 101.25},
                           {field::ask, 101.5},
                           {field::bid_size, std::int32_t{300}},
                           {field::ask_size, std::int32_t{500}},
                           {field::last, 101.375},
                           {field::volume, std::int64_t{1'250'000}},
                           {field::sequence, static_cast<std::int64_t>(sequence_marker)},
                           {field::description, std::string("bench")}};
    // Tops the record up to 20 fields. With the eight above, that adds 3000 to 3011: 3000 holds
    // the double 1500.0, 3001 the integer 3001.
    for (std::uint16_t id = first_generated_field; record.size() < fields_per_update; ++id) {
        if (generated_is_double(id)) {
            record[id] = 0.5 * id;
        } else {
            record[id] = std::int32_t{id};
        }
    }
    return feedsim::encode(record, feedsim::Encoding::iter_map);
}

// Fills from the last byte back, whatever the host's byte order: 0x0102 ends in the bytes 01 02.
void put_big_endian(char* bytes, std::uint64_t value) {
    for (int index = 7; index >= 0; --index, value >>= 8) bytes[index] = static_cast<char>(value);
}

}  // namespace

std::string topic_of(int instrument) {
    return "5|X|US|I" + std::to_string(instrument) + "|";
}

// Parsing stops at the first character that is not a digit, so "5|X|US|I12|" gives 12.
// "5|X|US|I1000|" is out of range and gives -1, as does a number too large for an int.
int instrument_of(std::string_view topic) {
    constexpr std::string_view prefix = "5|X|US|I";
    if (!topic.starts_with(prefix)) return -1;
    int index = -1;
    const char* begin = topic.data() + prefix.size();
    if (std::from_chars(begin, topic.data() + topic.size(), index).ec != std::errc{}) return -1;
    return index >= 0 && index < instruments ? index : -1;
}

std::string dictionary() {
    std::string text = feedsim::default_field_map();
    // Takes each line of the feed's dictionary as one field; ten lines there would leave 3,990 to
    // generate, from 3000 to 6989.
    int count = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    for (std::uint16_t id = first_generated_field; count < dictionary_fields; ++id, ++count) {
        text += "FIELD_" + std::to_string(id) + " " + std::to_string(id) +
                (generated_is_double(id) ? " DOUBLE\n" : " INT\n");
    }
    return text;
}

std::uint64_t wall_ns() {
    return feedsim::now();
}

// Needs at least one round, because the offsets are measured on the last update.
Stream::Stream(int rounds) : m_rounds(rounds) {
    const std::string body = update_body();
    const std::string header = feedsim::header(feedsim::StreamingType::streaming_update, 0);
    for (int round = 0; round < rounds; ++round) {
        for (int instrument = 0; instrument < instruments; ++instrument) {
            m_starts.push_back(m_bytes.size());
            m_bytes += feedsim::zmtp_message({topic_of(instrument), header, body});
        }
    }
    // One more entry than there are updates, so that `m_starts[record + 1]` is the end of an
    // update even for the last one.
    m_starts.push_back(m_bytes.size());

    // Every update has the same layout after its topic, so one update's offsets serve them all,
    // counted from the end of the update.
    const std::size_t last = m_starts[m_starts.size() - 2];
    const std::string_view update(m_bytes.data() + last, m_bytes.size() - last);
    char marker[sizeof sequence_marker];
    std::memcpy(marker, &sequence_marker, sizeof marker);
    const std::size_t sequence = update.find(std::string_view(marker, sizeof marker));
    // [flags][size][header]: the header frame follows the topic frame.
    const std::size_t header_start = 2 + topic_of(instruments - 1).size() + 2;
    // For "5|X|US|I999|", 12 characters, the header starts at 2 + 12 + 2 = 16. A change in the
    // framing stops the program here instead of letting later patches overwrite other bytes.
    if (sequence == std::string_view::npos || update.substr(header_start, 9) != header) {
        throw std::logic_error("bench: cannot find the fields of an update");
    }
    m_sequence_offset = update.size() - sequence;
    m_time_offset = update.size() - header_start - header_time_offset;
    for (std::size_t record = 0; record < records_per_pass(); ++record) {
        // Records 0 to 999 get 1, records 1000 to 1999 get 2, and so on.
        const auto value = static_cast<std::int64_t>(record / instruments + 1);
        std::memcpy(m_bytes.data() + m_starts[record + 1] - m_sequence_offset, &value,
                    sizeof value);
    }
}

void Stream::stamp(std::size_t first, std::size_t end, std::uint64_t time) {
    for (std::size_t record = first; record < end; ++record) {
        put_big_endian(m_bytes.data() + m_starts[record + 1] - m_time_offset, time);
    }
}

void Stream::next_pass() {
    for (std::size_t record = 0; record < records_per_pass(); ++record) {
        char* value = m_bytes.data() + m_starts[record + 1] - m_sequence_offset;
        std::int64_t sequence = 0;
        std::memcpy(&sequence, value, sizeof sequence);
        // With three rounds, an instrument's 1, 2, 3 become 4, 5, 6, which follow on without a
        // gap.
        sequence += m_rounds;
        std::memcpy(value, &sequence, sizeof sequence);
    }
    m_next = 0;
}

bool Stream::send(Peer& peer, std::uint64_t count, double rate) {
    // Flat out, a chunk of this many updates goes in one write.
    constexpr std::size_t chunk = 2000;
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    while (sent < count) {
        std::uint64_t due = count - sent;
        if (rate > 0) {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - began;
            // The extra 1 sends the first update at once. At 100,000 a second, 25 microseconds in,
            // 2 + 1 = 3 are due, less those sent. The clock never runs back, so the subtraction
            // cannot fall below zero.
            due = std::min(count, static_cast<std::uint64_t>(elapsed.count() * rate) + 1) - sent;
            if (due == 0) {
                std::this_thread::sleep_for(pacing_step);
                continue;
            }
        }
        // Renumbering waits until there is more to send, when the last write has already handed
        // over the old bytes.
        if (m_next == records_per_pass()) next_pass();
        const std::size_t end =
            m_next + std::min<std::uint64_t>({due, chunk, records_per_pass() - m_next});
        // Stamped just before the write; the updates of one chunk share a time.
        stamp(m_next, end, wall_ns());
        if (!peer.write(m_bytes.data() + m_starts[m_next], m_starts[end] - m_starts[m_next])) {
            return false;
        }
        sent += end - m_next;
        m_next = end;
    }
    return true;
}

}  // namespace bench
