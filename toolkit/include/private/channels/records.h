#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zmq.hpp>

#include "delivery/toolkitmessage.h"
#include "md/md_message.h"
#include "wire/messagemetadata.h"

// What the channels that carry record updates have in common.
namespace Corvane::Ravimore {

/// The fields of a record that come from its topic and header.
namespace field_id {
inline constexpr std::uint16_t first_topic_token = 4;
inline constexpr std::uint16_t second_topic_token = 13129;
inline constexpr std::uint16_t ISO_CODE = 17;
inline constexpr std::uint16_t VENDOR_SYMBOL = 1010;
inline constexpr std::uint16_t MSG_GENESIS = 1409;
}  // namespace field_id

/// Snapshot and recovery updates name their instrument after a one-time topic and one separator.
inline constexpr std::size_t one_time_topic_length = 36;
inline constexpr std::size_t one_time_prefix_length = one_time_topic_length + 1;

/// The only header version whose topics have the four tokens below.
inline constexpr std::uint8_t topic_fields_version = 1;

/// False only for an empty frame: an update whose header is cut short just has no timestamp.
inline bool read_update_header(MessageMetadata& header, const zmq::message_t& frame) {
    return parse_message_metadata(header, frame.data<std::uint8_t>(), frame.size()) != 0;
}

/// New pools, for one decoding thread. Each record keeps them alive.
MD::MD_Message::Allocator make_allocator();

/// New pools, handed to one decoding thread's records a run at a time. A record keeps them alive
/// through a count that it shares with its run only, so the decoding thread seldom takes a
/// reference on a cache line that the host's thread has just written dropping an older one. Only
/// the decoding thread may call it.
class RecordPools {
public:
    RecordPools() : m_pools(make_allocator()) {}

    /// The pools for the next record.
    const MD::MD_Message::Allocator& next();

private:
    /// Long enough that a host draining whole batches drops another run's references.
    static constexpr unsigned records_per_run = 64;

    const MD::MD_Message::Allocator m_pools;
    MD::MD_Message::Allocator m_run;
    unsigned m_left_in_run = 0;
};

/// Leaves the message without a payload when the body holds no record.
void decode_payload(ToolkitMessage& message, const zmq::message_t& body,
                    const MD::MD_Message::Allocator& allocator);

/// Copies the four tokens of the message's topic, as in `5|X|US|ABC|`, into its payload, which
/// must exist: the first as a number, then the second, the vendor symbol and the ISO code as text.
/// False when the topic has fewer, a token is too long for a field, or the header version is
/// another.
bool assign_topic_fields(ToolkitMessage& message, std::uint8_t header_version);

/// Assigns the topic fields as `assign_topic_fields` does, to the same bytes, but parses and
/// encodes them once for each topic and encoding, and appends them with one copy. Only the
/// decoding thread that owns it may call it.
class TopicFields {
public:
    bool assign(ToolkitMessage& message, std::uint8_t header_version);

private:
    static constexpr std::size_t topic_field_count = 4;
    /// Past this many topics the table starts afresh, so that its memory stays bounded.
    static constexpr std::size_t most_topics = 4096;

    /// A topic is short: mixing it a word at a time costs a fraction of a general-purpose hash,
    /// which would cost more than the parse that the table saves.
    struct TopicHash {
        std::uint64_t operator()(std::string_view topic) const noexcept;
    };

    struct Kept {
        std::string topic;
        MD::MD_Message::EncodedFields fields;
    };

    /// One place of the table: 0, or one more than a kept topic's position, beside the high half
    /// of that topic's hash, so that a search compares a topic's text only where its hash agrees.
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t kept = 0;
    };

    /// The topic's fields, kept in whatever encoding they were last made in; null when none are.
    MD::MD_Message::EncodedFields* find(std::string_view topic, std::uint64_t hash);
    /// Room for the fields of a topic that has none kept.
    MD::MD_Message::EncodedFields& keep(const std::string& topic, std::uint64_t hash);
    void place(std::uint64_t hash, std::size_t position);

    /// The topic's fields in the encoding, kept in `kept` when that is not null; null, as for a
    /// record, when the topic has too few tokens or one is too long.
    const MD::MD_Message::EncodedFields* encode(const std::string& topic, std::uint64_t hash,
                                                MD::MD_Message::EncodedFields* kept,
                                                unsigned char encoding);

    /// Of the topics whose four fields the encoding took, in the order they came. A table of our
    /// own, as topics are only ever added or all let go at once: a standard map finds a bucket
    /// by a division and walks it by hashing each key again, which cost a record more than the
    /// search itself.
    std::vector<Kept> m_kept;
    /// Open addressing over a power of two of places, never more than half of them taken.
    std::vector<Slot> m_slots;
    /// The dictionary's generation that the table and the scratch message were made under.
    std::uint64_t m_generation = 0;
    MD::MD_Message::EncodedFields m_unkept;  ///< Those of a topic with a field refused.
    /// The scratch message's own, so that the worker never takes from the process's default
    /// pools, which static destruction may take down under it while a host exits.
    MD::MD_Message::Allocator m_pools = make_allocator();
    std::unique_ptr<MD::MD_Message> m_scratch;  ///< Where they are encoded, kept for its storage.
};

/// A decimal number after any white space, with an optional sign; 0 when there is nothing. Digits
/// are not checked, and the value saturates at the limits of the type.
std::int32_t parse_signed_int(const char* text, std::size_t length);

/// The frame that subscribes to a topic upstream, or unsubscribes from it: one byte, 1 or 0, then
/// the topic.
zmq::message_t subscription_frame(bool subscribe, const zmq::message_t& topic);

/// Logs on the calling thread, past the logging queue, for a failure that may keep the process
/// from getting to write what is queued.
void log_panic_now(std::string_view text);

}  // namespace Corvane::Ravimore
