#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brio/brio_system.h"
#include "brio_schema.h"

// Keyed messages and the records that keep the latest image of one keyed stream. A record refers
// to a shared schema for its field ids and keeps only the key and one slot per field; a slot is a
// length byte, the value and possibly spare room, and never shrinks.

namespace brio {

inline constexpr std::int32_t RT_E_NO_SUCH_FIELD = -53;
inline constexpr std::int32_t RT_E_TOO_LARGE = -55;

// Status flags of a message.
inline constexpr std::uint8_t RT_FLAG_ERR = 0x80;  ///< Error; the error text is present.
inline constexpr std::uint8_t RT_FLAG_FIN = 0x40;  ///< The server closes the stream with it.
inline constexpr std::uint8_t RT_FLAG_CMP = 0x20;  ///< The image is complete.
inline constexpr std::uint8_t RT_FLAG_STL = 0x10;  ///< The data is stale, for the stale reason.
inline constexpr std::uint8_t RT_FLAG_PER = 0x08;  ///< The permissions text is present.
inline constexpr std::uint8_t RT_FLAG_AGB = 0x04;
inline constexpr std::uint8_t RT_FLAG_AGD = 0x01;

/// Field positions are 16 bits wide, so a record's key and slots, and a body's values, end here.
inline constexpr std::size_t rt_max_offset = 65535;
inline constexpr std::int32_t rt_max_fields = 254;
inline constexpr std::size_t rt_max_value = 255;

/// The fields of one message, recycled through a process-wide pool.
struct RT_MessageBody {
    static constexpr std::size_t index_slots = 512;
    static constexpr std::size_t reserved_values = 512;

    RT_MessageBody();

    /// The position of `fid`, or `field_count` when absent.
    std::int32_t position(std::uint16_t fid) const;

    /// The value bytes of the field at `position`.
    std::string_view value(std::int32_t position) const;

    /// Appends a field. False, with the body unchanged, when it is full, the value is longer than
    /// 255 bytes or the values would pass 65535 bytes.
    bool add_field(std::uint16_t fid, std::string_view value);

    /// Empties it for reuse, keeping its buffers.
    void reset();

    std::string key;  ///< The control type, for a control message.
    std::string permissions;
    std::string error_text;
    std::string stale_reason;
    RT_MessageBody* pool_next = nullptr;
    std::int32_t field_count = 0;
    std::uint32_t value_bytes = 0;
    std::array<std::uint16_t, rt_max_fields> fids{};
    std::array<std::uint16_t, rt_max_fields + 1> offsets{};
    /// Slot fid & 0x1FF: a position of an id with those low bits; stale beyond `field_count`.
    std::array<std::uint8_t, index_slots> index;
    std::uint64_t presence_mask = 0;  ///< Bit fid & 63 for every field id of the body.
    std::string values;               ///< Each value is a length byte and that many bytes.
};

/// Takes a body from the pool, or makes one. Any thread.
RT_MessageBody* rt_body_get();
/// Gives a body back, or frees it once the library is unloading. Any thread.
void rt_body_put(RT_MessageBody* body) noexcept;

struct RT_BodyReturn {
    void operator()(RT_MessageBody* body) const noexcept { rt_body_put(body); }
};
using RT_BodyPtr = std::unique_ptr<RT_MessageBody, RT_BodyReturn>;

/// One received message; its body goes back to the pool with it.
class RT_Message {
public:
    RT_Message() : body(rt_body_get()) {}

    std::string_view key() const { return body->key; }
    void set_key(std::string_view key) { body->key.assign(key); }
    /// Empty unless ERR is set.
    std::string_view error_text() const;
    bool has(std::uint8_t flag) const { return (flags & flag) != 0; }

    RT_BodyPtr body;
    std::int32_t tag = 0;  ///< The server's stream tag; the request index in a request callback.
    std::int32_t err = 0;
    std::uint8_t flags = 0;
};

/// Writes the message as the log lines show it.
std::ostream& operator<<(std::ostream& stream, const RT_Message& message);

/// The latest image of one stream.
class RT_FidRecord {
public:
    /// Builds the record of a first image; none, logged, when key and values would not fit.
    /// Throws `std::bad_alloc`.
    static std::unique_ptr<RT_FidRecord> build(const RT_Message& message);

    /// A deep copy that shares the source's schema. Throws `std::bad_alloc`.
    static std::unique_ptr<RT_FidRecord> copy(const RT_FidRecord& source);

    ~RT_FidRecord();
    RT_FidRecord(const RT_FidRecord&) = delete;
    RT_FidRecord& operator=(const RT_FidRecord&) = delete;

    /// Becomes a copy of `source`, key hash included; its table links stay its own.
    void assign(const RT_FidRecord& source);

    /// 0; `RT_E_NO_SUCH_FIELD` when the schema lacks `fid`; `RT_E_TOO_LARGE`, logged, when the
    /// grown slot would pass 65535 bytes. The record is unchanged on failure.
    std::int32_t set_value(std::uint16_t fid, std::string_view value);

    /// Re-lays the record out on the union of its fields and the message's, with the message's
    /// values. False, with the record unchanged, when that would reach 255 fields or pass 65535
    /// bytes.
    bool expand(const RT_Message& message);

    /// Applies one further image; fields that cannot be taken are dropped.
    void apply(const RT_Message& message, bool allow_expand);

    /// Keeps at most the first 255 bytes of a text.
    void set_status_text(bool present, std::string_view text);
    void set_permissions(std::string_view text);

    std::string_view key() const { return {m_data.get(), m_key_length}; }
    /// The value at a schema position.
    std::string_view value(std::size_t position) const;
    const SchemaEntry& schema() const { return *m_schema; }
    std::uint32_t capacity() const { return m_capacity; }
    std::uint32_t used() const { return m_used; }
    std::int32_t upds() const { return m_upds; }
    const std::vector<std::uint16_t>& offsets() const { return m_offsets; }
    const std::optional<std::string>& status_text() const { return m_status_text; }
    const std::optional<std::string>& permissions() const { return m_permissions; }

    // Links of a record table's chain; the table owns its records through `next`.
    std::unique_ptr<RT_FidRecord> next;
    RT_FidRecord* previous = nullptr;
    std::uint32_t key_hash = 0;

private:
    RT_FidRecord() = default;

    SchemaEntry* m_schema = nullptr;
    std::uint32_t m_capacity = 0;
    std::uint32_t m_used = 0;
    std::int32_t m_upds = 0;
    std::uint16_t m_key_length = 0;
    std::vector<std::uint16_t> m_offsets;
    std::unique_ptr<char[]> m_data;
    std::optional<std::string> m_status_text;
    std::optional<std::string> m_permissions;
};

/// Writes the record as the log lines show it.
std::ostream& operator<<(std::ostream& stream, const RT_FidRecord& record);

/// A keyed table of records. Its lock is held by every handle that shows one of its records.
class RT_FidCache {
public:
    explicit RT_FidCache(std::uint32_t buckets = 1024);
    ~RT_FidCache();
    RT_FidCache(const RT_FidCache&) = delete;
    RT_FidCache& operator=(const RT_FidCache&) = delete;

    /// Hashes the record's key and puts it at the head of its chain. The caller holds the lock.
    RT_FidRecord* insert(std::unique_ptr<RT_FidRecord> record);
    /// Takes the record out of its chain. The caller holds the lock.
    std::unique_ptr<RT_FidRecord> remove(RT_FidRecord* record);
    /// The record of `key`, or none. The caller holds the lock.
    RT_FidRecord* find(std::string_view key) const;

    std::uint32_t size() const { return m_count; }
    std::uint64_t capacity_bytes() const { return m_capacity_bytes; }
    std::uint64_t used_bytes() const { return m_used_bytes; }

    sys_mutex mutex;

private:
    void count(const RT_FidRecord& record, bool in);

    std::vector<std::unique_ptr<RT_FidRecord>> m_buckets;
    std::uint32_t m_mask;
    std::uint32_t m_count = 0;
    std::uint64_t m_capacity_bytes = 0;
    std::uint64_t m_used_bytes = 0;
};

/// What a request callback is given: a stream's record, a message kept in place of one, or both.
/// Without a table the handle owns both; with one it holds the table's lock until released.
class RT_RecordHandle {
public:
    RT_RecordHandle() = default;
    /// Owns the message until a record is built from it.
    explicit RT_RecordHandle(std::unique_ptr<RT_Message> message) : m_message(std::move(message)) {}
    /// Shows a record of the table, taking the table's lock.
    RT_RecordHandle(RT_FidCache& cache, RT_FidRecord* record);
    ~RT_RecordHandle() { release(); }
    RT_RecordHandle(const RT_RecordHandle&) = delete;
    RT_RecordHandle& operator=(const RT_RecordHandle&) = delete;

    /// Makes this handle's record a copy of what `source` shows.
    void set(const RT_RecordHandle& source);
    /// Applies one image, building the record when there is none.
    void apply(const RT_Message& message);
    /// Unlocks the table, or destroys the record and the message owned.
    void release();

    /// The kept message's key, else the record's.
    std::string_view key() const;
    RT_FidRecord* record() const { return m_record; }
    RT_Message* message() const { return m_message.get(); }
    RT_FidCache* cache() const { return m_cache; }

    /// Keeps the message; the handle then shows it.
    void keep(std::unique_ptr<RT_Message> message) { m_message = std::move(message); }
    /// Gives up the kept message without destroying it.
    std::unique_ptr<RT_Message> take_message() { return std::move(m_message); }

private:
    void own(std::unique_ptr<RT_FidRecord> record);

    RT_FidCache* m_cache = nullptr;
    RT_FidRecord* m_record = nullptr;
    std::unique_ptr<RT_FidRecord> m_owned_record;
    std::unique_ptr<RT_Message> m_message;
};

/// Field names for the printed forms.
using RT_FieldDictionary = std::unordered_map<std::uint16_t, std::string>;

/// Installs the dictionary that printing uses, or none; it must outlive its use.
void rt_set_field_dictionary(const RT_FieldDictionary* dictionary);
/// The name of `fid`: "????" when the dictionary lacks it, "{NOMAP}" without a dictionary.
std::string_view rt_field_name(std::uint16_t fid);

}  // namespace brio
