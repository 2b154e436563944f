#include "channels/records.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "brio/brio_logger.h"
#include "brio/utils/string.h"
#include "md/md_fieldmap.h"
#include "md/md_pool.h"

namespace Corvane::Ravimore {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// The text before the next separator from `from` on, or up to the end when `to_end` allows it.
bool next_token(std::string_view topic, std::size_t& from, std::string_view& token, bool to_end) {
    const std::size_t separator = topic.find('|', from);
    if (separator == std::string_view::npos) {
        if (!to_end) return false;
        token = topic.substr(from);
        from = topic.size();
        return true;
    }
    token = topic.substr(from, separator - from);
    from = separator + 1;
    return true;
}

bool fits_field(std::string_view token) {
    return token.size() <= std::numeric_limits<std::uint16_t>::max();
}

MD::MD_Message::String as_field(std::string_view token) {
    return {token.data(), static_cast<std::uint16_t>(token.size())};
}

}  // namespace

MD::MD_Message::Allocator make_allocator() {
    // Every record's message copies both references on the worker and drops them on the host's
    // thread. With one count for the two, each record moves one cache line between them, not two.
    struct Pools {
        MD::ReusableContainer<MD::MsgData> buffers;
        MD::ReusableContainer<MD::Optimizer> indexes;
    };
    auto pools = std::make_shared<Pools>();
    return {{pools, &pools->buffers}, {pools, &pools->indexes}};
}

const MD::MD_Message::Allocator& RecordPools::next() {
    if (m_left_in_run == 0) {
        // The run's count holds one share of the pools, given back when its last record goes.
        const std::shared_ptr<void> run(nullptr, [pools = m_pools](void*) noexcept {});
        m_run = {{run, m_pools.buffers.get()}, {run, m_pools.indexes.get()}};
        m_left_in_run = records_per_run;
    }
    --m_left_in_run;
    return m_run;
}

void decode_payload(ToolkitMessage& message, const zmq::message_t& body,
                    const MD::MD_Message::Allocator& allocator) {
    // The decoder reads the first byte before it looks at the length, and takes a 32-bit one.
    if (body.empty() || body.size() > std::numeric_limits<unsigned int>::max()) {
        message.data.reset();
        return;
    }
    message.data = MD::MD_Message::createFromBytes(
        body.data<unsigned char>(), static_cast<unsigned int>(body.size()), allocator);
}

namespace {

/// Writes the four tokens of the topic into the record by `update`; false when the topic does not
/// have them all or a token is too long for a field.
bool write_topic_fields(std::string_view topic, MD::MD_Message& record) {
    if (const std::size_t nul = topic.find('\0'); nul != std::string_view::npos) {
        topic = topic.substr(0, nul);
    }
    std::size_t from = 0;
    std::string_view first, second, iso_code, vendor_symbol;
    if (!next_token(topic, from, first, false) || !next_token(topic, from, second, false) ||
        !next_token(topic, from, iso_code, false) ||
        !next_token(topic, from, vendor_symbol, true)) {
        return false;
    }
    // A field holds at most 64 KiB of text; a longer token would be stored cut short.
    if (!fits_field(second) || !fits_field(iso_code) || !fits_field(vendor_symbol)) return false;

    record.update(field_id::first_topic_token, parse_signed_int(first.data(), first.size()));
    record.update(field_id::second_topic_token, as_field(second));
    record.update(field_id::VENDOR_SYMBOL, as_field(vendor_symbol));
    record.update(field_id::ISO_CODE, as_field(iso_code));
    return true;
}

}  // namespace

bool assign_topic_fields(ToolkitMessage& message, std::uint8_t header_version) {
    if (header_version != topic_fields_version || !message.data) return false;
    return write_topic_fields(message.topic, *message.data);
}

namespace {

/// The half of a topic's hash that a place of the table keeps; the other picks the place.
std::uint32_t high_half(std::uint64_t hash) {
    constexpr int half_width = 32;
    return static_cast<std::uint32_t>(hash >> half_width);
}

}  // namespace

std::uint64_t TopicFields::TopicHash::operator()(std::string_view topic) const noexcept {
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15;  // 2^64 over the golden ratio
    constexpr std::size_t word_size = sizeof(std::uint64_t);
    constexpr int fold_shift = 32;
    std::uint64_t hash = topic.size();
    std::size_t at = 0;
    for (; topic.size() - at >= word_size; at += word_size) {
        std::uint64_t word = 0;
        std::memcpy(&word, topic.data() + at, word_size);
        hash = (hash ^ word) * multiplier;
    }
    std::uint64_t rest = 0;
    std::memcpy(&rest, topic.data() + at, topic.size() - at);
    hash = (hash ^ rest) * multiplier;
    return hash ^ hash >> fold_shift;
}

bool TopicFields::assign(ToolkitMessage& message, std::uint8_t header_version) {
    if (header_version != topic_fields_version || !message.data) return false;
    // A new dictionary may give the ids other types, and the scratch message points at the old
    // one, which may be gone.
    if (const std::uint64_t generation = MD::MD_FieldMap::generation();
        generation != m_generation) {
        m_kept.clear();
        m_slots.clear();
        m_scratch.reset();
        m_generation = generation;
    }
    MD::MD_Message& record = *message.data;
    const std::uint64_t hash = TopicHash{}(message.topic);
    MD::MD_Message::EncodedFields* const kept = find(message.topic, hash);
    const MD::MD_Message::EncodedFields* fields = kept;
    if (kept == nullptr || kept->encoding != record.encoding()) {
        fields = encode(message.topic, hash, kept, record.encoding());
        if (fields == nullptr) return false;
    }
    if (record.append_encoded(*fields)) return true;
    // The record carries one of the fields already: update replaces it in place or moves it.
    return write_topic_fields(message.topic, record);
}

MD::MD_Message::EncodedFields* TopicFields::find(std::string_view topic, std::uint64_t hash) {
    if (m_slots.empty()) return nullptr;
    const std::size_t mask = m_slots.size() - 1;
    const std::uint32_t high = high_half(hash);
    // Ends at a free place, as at least half of them are.
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const Slot slot = m_slots[at];
        if (slot.kept == 0) return nullptr;
        if (slot.hash == high) {
            Kept& kept = m_kept[slot.kept - 1];
            if (kept.topic == topic) return &kept.fields;
        }
    }
}

MD::MD_Message::EncodedFields& TopicFields::keep(const std::string& topic, std::uint64_t hash) {
    if (m_kept.size() >= most_topics) {
        m_kept.clear();
        m_slots.clear();
    }
    if (2 * (m_kept.size() + 1) > m_slots.size()) {
        constexpr std::size_t fewest_slots = 64;
        m_slots.assign(std::max(fewest_slots, 2 * m_slots.size()), Slot{});
        for (std::size_t position = 0; position < m_kept.size(); ++position) {
            place(TopicHash{}(m_kept[position].topic), position);
        }
    }
    m_kept.push_back({topic, {}});
    place(hash, m_kept.size() - 1);
    return m_kept.back().fields;
}

void TopicFields::place(std::uint64_t hash, std::size_t position) {
    const std::size_t mask = m_slots.size() - 1;
    std::size_t at = hash & mask;
    while (m_slots[at].kept != 0) at = (at + 1) & mask;
    m_slots[at] = {high_half(hash), static_cast<std::uint32_t>(position + 1)};
}

const MD::MD_Message::EncodedFields* TopicFields::encode(const std::string& topic,
                                                         std::uint64_t hash,
                                                         MD::MD_Message::EncodedFields* kept,
                                                         unsigned char encoding) {
    if (!m_scratch || m_scratch->encoding() != encoding) {
        m_scratch = MD::MD_Message::createFromPB(encoding, m_pools);
        if (!m_scratch) return nullptr;
    } else {
        m_scratch->clear();
    }
    if (!write_topic_fields(topic, *m_scratch)) return nullptr;
    // A field that the encoding refused is refused, and reported, again for each record.
    if (m_scratch->fieldCount() != topic_field_count) {
        m_scratch->encode_fields(m_unkept);
        return &m_unkept;
    }
    if (kept == nullptr) kept = &keep(topic, hash);
    m_scratch->encode_fields(*kept);
    return kept;
}

std::int32_t parse_signed_int(const char* text, std::size_t length) {
    std::size_t at = 0;
    while (at < length && is_space(text[at])) ++at;
    if (at == length) return 0;

    const bool negative = text[at] == '-';
    if (negative || text[at] == '+') ++at;
    const std::int64_t magnitude = brio::sys_parse_uint(text + at, length - at);
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value < std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

void log_panic_now(std::string_view text) {
    if (!brio::Logger::admits(brio::BRIO_LOG_PANIC)) return;
    try {
        const brio::LogRecord record(std::string(text), brio::BRIO_LOG_PANIC, __FILE__, __LINE__);
        brio::Logger::write_to_sink(&record, 1);
    } catch (...) {
        // Nothing else is left to report it with.
    }
}

zmq::message_t subscription_frame(bool subscribe, const zmq::message_t& topic) {
    constexpr std::uint8_t subscribe_byte = 1;
    constexpr std::uint8_t unsubscribe_byte = 0;
    zmq::message_t frame(topic.size() + 1);
    frame.data<std::uint8_t>()[0] = subscribe ? subscribe_byte : unsubscribe_byte;
    if (!topic.empty()) std::memcpy(frame.data<std::uint8_t>() + 1, topic.data(), topic.size());
    return frame;
}

}  // namespace Corvane::Ravimore
