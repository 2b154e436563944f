#include "brio_rt_fidcache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <ostream>

#include "brio/brio_logger.h"

namespace brio {

namespace {

std::atomic<const RT_FieldDictionary*> field_dictionary{nullptr};

// Texts print up to their first zero byte.
std::string_view text(std::string_view bytes) {
    return bytes.substr(0, bytes.find('\0'));
}

std::string_view printed_name(std::uint16_t fid) {
    return field_dictionary.load(std::memory_order_acquire) == nullptr ? "{NOMAP}"
                                                                       : rt_field_name(fid);
}

std::optional<std::string> short_text(std::string_view bytes) {
    // The stored form has a one-byte length, so longer texts keep their first 255 bytes.
    return std::string(bytes.substr(0, rt_max_value));
}

std::unique_ptr<char[]> allocate_data(std::size_t capacity) {
    return std::unique_ptr<char[]>(new char[std::max<std::size_t>(capacity, 1)]());
}

void log_too_large(std::string_view what, std::string_view key, std::size_t size) {
    BRIO_ERROR("RT: record " << what << " refused: key(" << key.size() << ") " << text(key)
                             << " would take " << size << " bytes, more than " << rt_max_offset);
}

}  // namespace

// --- Message bodies -----------------------------------------------------------------------------

RT_MessageBody::RT_MessageBody() {
    index.fill(255);
    values.reserve(reserved_values);
}

std::int32_t RT_MessageBody::position(std::uint16_t fid) const {
    const std::uint8_t slot = index[fid & (index_slots - 1)];
    if (slot < field_count && fids[slot] == fid) return slot;
    if ((presence_mask & (std::uint64_t{1} << (fid & 63))) != 0) {
        for (std::int32_t i = 0; i < field_count; ++i) {
            if (fids[i] == fid) return i;
        }
    }
    return field_count;
}

std::string_view RT_MessageBody::value(std::int32_t position) const {
    const std::size_t start = offsets[position];
    const auto length = static_cast<unsigned char>(values[start]);
    return std::string_view(values).substr(start + 1, length);
}

bool RT_MessageBody::add_field(std::uint16_t fid, std::string_view value) {
    if (field_count >= rt_max_fields || value.size() > rt_max_value) return false;
    if (values.size() + 1 + value.size() > rt_max_offset) return false;
    fids[field_count] = fid;
    offsets[field_count] = static_cast<std::uint16_t>(values.size());
    index[fid & (index_slots - 1)] = static_cast<std::uint8_t>(field_count);
    presence_mask |= std::uint64_t{1} << (fid & 63);
    values.push_back(static_cast<char>(value.size()));
    values.append(value);
    value_bytes += static_cast<std::uint32_t>(value.size());
    ++field_count;
    return true;
}

void RT_MessageBody::reset() {
    key.clear();
    permissions.clear();
    error_text.clear();
    stale_reason.clear();
    field_count = 0;
    value_bytes = 0;
    presence_mask = 0;
    values.clear();
}

std::string_view RT_Message::error_text() const {
    return has(RT_FLAG_ERR) ? std::string_view(body->error_text) : std::string_view();
}

std::ostream& operator<<(std::ostream& stream, const RT_Message& message) {
    const RT_MessageBody& body = *message.body;
    stream << "  T:" << message.tag << " K:" << text(body.key) << " E:" << message.err << " Flags";
    if (message.has(RT_FLAG_ERR)) stream << ":ERR";
    if (message.has(RT_FLAG_FIN)) stream << ":FIN";
    if (message.has(RT_FLAG_CMP)) stream << ":CMP";
    if (message.has(RT_FLAG_STL)) stream << ":STL";
    if (message.has(RT_FLAG_PER)) stream << ":PER";
    if (!message.has(RT_FLAG_AGB)) stream << ":AGB";
    if (message.has(RT_FLAG_AGD)) stream << ":AGD";
    stream << "\n";

    std::size_t size = 11 + body.key.size() + 2 * std::size_t(body.field_count) + body.value_bytes;
    if (message.has(RT_FLAG_ERR)) {
        stream << "  error desc-> " << text(body.error_text) << "\n";
        size += body.error_text.size() + 4;
    }
    if (message.has(RT_FLAG_STL)) {
        stream << "  stale reas-> " << text(body.stale_reason) << "\n";
        size += body.stale_reason.size() + 2;
    }
    if (message.has(RT_FLAG_PER)) {
        stream << "  permissions-> " << text(body.permissions) << "\n";
        size += body.permissions.size() + 2;
    }
    stream << "  NumFids = " << body.field_count << " Size = " << size << "\n";
    for (std::int32_t i = 0; i < body.field_count; ++i) {
        const std::string_view value = body.value(i);
        stream << "     " << printed_name(body.fids[i]) << "[" << body.fids[i] << "] Val = ";
        if (value.empty()) {
            stream << "{} Size = 0\n";
        } else {
            stream << value << " Size=" << value.size() << "\n";
        }
    }
    return stream;
}

// --- Records ------------------------------------------------------------------------------------

std::unique_ptr<RT_FidRecord> RT_FidRecord::build(const RT_Message& message) {
    const RT_MessageBody& body = *message.body;
    std::unique_ptr<RT_FidRecord> record(new RT_FidRecord());
    {
        sys_mutex_guard lock(schema_db_mutex);
        record->m_schema = schema_db_instance().allocate(
            static_cast<std::uint32_t>(body.field_count), body.fids.data());
    }
    const std::span<const std::uint16_t> fids = record->m_schema->fids();

    std::size_t end = body.key.size();
    for (const std::uint16_t fid : fids) {
        const std::int32_t at = body.position(fid);
        end += at < body.field_count ? 1 + body.value(at).size() : 1;
    }
    if (end > rt_max_offset) {
        log_too_large("image", body.key, end);
        return nullptr;
    }

    const std::size_t values = body.values.size();
    const std::size_t capacity = std::max(body.key.size() + values + values / 8, end);
    record->m_offsets.resize(fids.size() + 1);
    record->m_data = allocate_data(capacity);
    record->m_capacity = static_cast<std::uint32_t>(capacity);
    record->m_key_length = static_cast<std::uint16_t>(body.key.size());
    char* data = record->m_data.get();
    std::memcpy(data, body.key.data(), body.key.size());

    std::size_t at = body.key.size();
    for (std::size_t i = 0; i < fids.size(); ++i) {
        record->m_offsets[i] = static_cast<std::uint16_t>(at);
        const std::int32_t position = body.position(fids[i]);
        if (position < body.field_count) {
            const std::string_view value = body.value(position);
            data[at] = static_cast<char>(value.size());
            std::memcpy(data + at + 1, value.data(), value.size());
            at += 1 + value.size();
        } else {
            data[at++] = 0;
        }
    }
    record->m_offsets[fids.size()] = static_cast<std::uint16_t>(at);
    record->m_used = static_cast<std::uint32_t>(at);

    if (message.has(RT_FLAG_ERR)) {
        record->m_status_text = short_text(body.error_text);
    } else if (message.has(RT_FLAG_STL)) {
        record->m_status_text = short_text(body.stale_reason);
    }
    if (message.has(RT_FLAG_PER)) record->m_permissions = short_text(body.permissions);
    record->m_upds = 1;
    return record;
}

std::unique_ptr<RT_FidRecord> RT_FidRecord::copy(const RT_FidRecord& source) {
    std::unique_ptr<RT_FidRecord> record(new RT_FidRecord());
    record->m_offsets = source.m_offsets;
    record->m_data = allocate_data(source.m_capacity);
    std::memcpy(record->m_data.get(), source.m_data.get(), source.m_capacity);
    record->m_capacity = source.m_capacity;
    record->m_used = source.m_used;
    record->m_key_length = source.m_key_length;
    record->key_hash = source.key_hash;
    record->m_upds = source.m_upds;
    record->m_status_text = source.m_status_text;
    record->m_permissions = source.m_permissions;
    sys_mutex_guard lock(schema_db_mutex);
    schema_db_instance().add_copy(source.m_schema);
    record->m_schema = source.m_schema;
    return record;
}

RT_FidRecord::~RT_FidRecord() {
    if (m_schema != nullptr) schema_entry_release(m_schema);
}

void RT_FidRecord::assign(const RT_FidRecord& source) {
    std::unique_ptr<RT_FidRecord> replacement = copy(source);
    std::swap(m_schema, replacement->m_schema);
    std::swap(m_capacity, replacement->m_capacity);
    std::swap(m_used, replacement->m_used);
    std::swap(m_key_length, replacement->m_key_length);
    std::swap(m_offsets, replacement->m_offsets);
    std::swap(m_data, replacement->m_data);
    std::swap(m_status_text, replacement->m_status_text);
    std::swap(m_permissions, replacement->m_permissions);
    std::swap(m_upds, replacement->m_upds);
    key_hash = source.key_hash;
    // The replacement now holds the former state and frees it.
}

std::string_view RT_FidRecord::value(std::size_t position) const {
    const std::size_t start = m_offsets[position];
    return {m_data.get() + start + 1, static_cast<unsigned char>(m_data[start])};
}

std::int32_t RT_FidRecord::set_value(std::uint16_t fid, std::string_view value) {
    const std::int32_t position = m_schema->position(fid);
    if (position < 0) return RT_E_NO_SUCH_FIELD;
    const std::size_t begin = m_offsets[position];
    const std::size_t end = m_offsets[position + 1];
    const std::size_t needed = value.size() + 1;
    if (end - begin < needed) {
        const std::size_t grow = needed - (end - begin);
        if (m_used + grow > rt_max_offset) {
            log_too_large("value", key(), m_used + grow);
            return RT_E_TOO_LARGE;
        }
        if (m_used + grow > m_capacity) {
            const std::size_t capacity = m_capacity + grow + 8;
            std::unique_ptr<char[]> data = allocate_data(capacity);
            std::memcpy(data.get(), m_data.get(), m_used);
            m_data = std::move(data);
            m_capacity = static_cast<std::uint32_t>(capacity);
        }
        std::memmove(m_data.get() + end + grow, m_data.get() + end, m_used - end);
        m_used += static_cast<std::uint32_t>(grow);
        for (std::size_t i = position + 1; i < m_offsets.size(); ++i) {
            m_offsets[i] = static_cast<std::uint16_t>(m_offsets[i] + grow);
        }
    }
    m_data[begin] = static_cast<char>(value.size());
    std::memcpy(m_data.get() + begin + 1, value.data(), value.size());
    return 0;
}

bool RT_FidRecord::expand(const RT_Message& message) {
    const RT_MessageBody& body = *message.body;
    SchemaEntry* schema = nullptr;
    {
        sys_mutex_guard lock(schema_db_mutex);
        schema = schema_db_instance().expand(m_schema, static_cast<std::uint32_t>(body.field_count),
                                             body.fids.data());
    }
    if (schema->m_num_fids >= SchemaDBImpl::max_fids) {
        schema_entry_release(schema);
        BRIO_WARN("Can not expand record, field_count exceeds 255 Current rec:" << *this << " Msg:"
                                                                                << message);
        return false;
    }

    const auto old_slot = [this](std::uint16_t fid) -> std::size_t {
        const std::int32_t at = m_schema->position(fid);
        return at < 0 ? 0 : std::size_t{m_offsets[at + 1]} - m_offsets[at];
    };
    std::size_t extra = 0;
    for (const std::uint16_t fid : schema->fids()) {
        const std::int32_t at = body.position(fid);
        const std::size_t wanted = at < body.field_count ? body.value(at).size() + 1 : 0;
        const std::size_t slot = old_slot(fid);
        if (m_schema->position(fid) < 0) {
            extra += wanted;
        } else if (slot < wanted) {
            extra += wanted - slot;
        }
    }
    if (m_used + extra > rt_max_offset) {
        schema_entry_release(schema);
        log_too_large("expansion", key(), m_used + extra);
        return false;
    }

    const std::size_t capacity = m_capacity + extra + extra / 8;
    std::vector<std::uint16_t> offsets(schema->m_num_fids + std::size_t{1});
    std::unique_ptr<char[]> data;
    try {
        data = allocate_data(capacity);
    } catch (...) {
        schema_entry_release(schema);
        throw;
    }
    std::memcpy(data.get(), m_data.get(), m_key_length);
    std::size_t at = m_key_length;
    const std::span<const std::uint16_t> fids = schema->fids();
    for (std::size_t i = 0; i < fids.size(); ++i) {
        offsets[i] = static_cast<std::uint16_t>(at);
        const std::int32_t position = body.position(fids[i]);
        const std::size_t slot = old_slot(fids[i]);
        if (position < body.field_count) {
            const std::string_view value = body.value(position);
            data[at] = static_cast<char>(value.size());
            std::memcpy(data.get() + at + 1, value.data(), value.size());
            at += std::max(value.size() + 1, slot);
        } else {
            std::memcpy(data.get() + at, m_data.get() + m_offsets[m_schema->position(fids[i])],
                        slot);
            at += slot;
        }
    }
    offsets[fids.size()] = static_cast<std::uint16_t>(at);

    schema_entry_release(m_schema);
    m_schema = schema;
    m_offsets = std::move(offsets);
    m_data = std::move(data);
    m_capacity = static_cast<std::uint32_t>(capacity);
    m_used = static_cast<std::uint32_t>(at);
    return true;
}

void RT_FidRecord::apply(const RT_Message& message, bool allow_expand) {
    const RT_MessageBody& body = *message.body;
    if (message.has(RT_FLAG_ERR)) {
        set_status_text(true, body.error_text);
    } else if (message.has(RT_FLAG_STL)) {
        set_status_text(true, body.stale_reason);
    } else {
        set_status_text(false, {});
    }
    ++m_upds;
    for (std::int32_t i = 0; i < body.field_count; ++i) {
        if (set_value(body.fids[i], body.value(i)) != RT_E_NO_SUCH_FIELD || !allow_expand) continue;
        // The expansion takes every value of the message.
        if (expand(message)) return;
        allow_expand = false;
    }
}

void RT_FidRecord::set_status_text(bool present, std::string_view text) {
    if (present) {
        m_status_text = short_text(text);
    } else {
        m_status_text.reset();
    }
}

void RT_FidRecord::set_permissions(std::string_view text) {
    m_permissions = short_text(text);
}

std::ostream& operator<<(std::ostream& stream, const RT_FidRecord& record) {
    const SchemaEntry& schema = record.schema();
    stream << "R: key(" << record.key().size() << "): " << record.key()
           << " upds: " << static_cast<std::uint32_t>(record.upds())
           << " num_fids: " << schema.m_num_fids
           << " schema:" << static_cast<std::uint32_t>(schema.m_id) << "/"
           << static_cast<std::uint32_t>(schema.m_ref_count) << " used: " << record.used() << "/"
           << record.capacity() << "\n";
    const std::span<const std::uint16_t> fids = schema.fids();
    for (std::size_t i = 0; i < fids.size(); ++i) {
        const std::string_view value = record.value(i);
        stream << printed_name(fids[i]) << "[" << fids[i] << "] Val=" << value
               << " Size=" << static_cast<int>(value.size()) << "\n";
    }
    return stream;
}

// --- Record table -------------------------------------------------------------------------------

RT_FidCache::RT_FidCache(std::uint32_t buckets) {
    std::uint32_t count = 1;
    while (count < buckets) count <<= 1;
    m_buckets.resize(count);
    m_mask = count - 1;
}

RT_FidCache::~RT_FidCache() {
    // Chains are freed one record at a time, so that a long chain does not recurse.
    for (auto& head : m_buckets) {
        while (head) head = std::move(head->next);
    }
}

void RT_FidCache::count(const RT_FidRecord& record, bool in) {
    const std::uint64_t fields = 2 * std::uint64_t{record.schema().m_num_fids} + 80;
    if (in) {
        ++m_count;
        m_capacity_bytes += record.capacity() + fields;
        m_used_bytes += record.used() + fields;
    } else {
        --m_count;
        m_capacity_bytes -= record.capacity() + fields;
        m_used_bytes -= record.used() + fields;
    }
}

RT_FidRecord* RT_FidCache::insert(std::unique_ptr<RT_FidRecord> record) {
    const std::string_view key = record->key();
    record->key_hash = rt_hash(key.data(), key.size());
    std::unique_ptr<RT_FidRecord>& head = m_buckets[record->key_hash & m_mask];
    record->previous = nullptr;
    record->next = std::move(head);
    if (record->next) record->next->previous = record.get();
    count(*record, true);
    head = std::move(record);
    return head.get();
}

std::unique_ptr<RT_FidRecord> RT_FidCache::remove(RT_FidRecord* record) {
    std::unique_ptr<RT_FidRecord>& owner =
        record->previous != nullptr ? record->previous->next : m_buckets[record->key_hash & m_mask];
    std::unique_ptr<RT_FidRecord> taken = std::move(owner);
    owner = std::move(taken->next);
    if (owner) owner->previous = taken->previous;
    taken->previous = nullptr;
    count(*taken, false);
    return taken;
}

RT_FidRecord* RT_FidCache::find(std::string_view key) const {
    const std::uint32_t hash = rt_hash(key.data(), key.size());
    for (RT_FidRecord* r = m_buckets[hash & m_mask].get(); r != nullptr; r = r->next.get()) {
        if (r->key_hash == hash && r->key() == key) return r;
    }
    return nullptr;
}

// --- Handles ------------------------------------------------------------------------------------

RT_RecordHandle::RT_RecordHandle(RT_FidCache& cache, RT_FidRecord* record)
    : m_cache(&cache), m_record(record) {
    m_cache->mutex.lock();
}

void RT_RecordHandle::own(std::unique_ptr<RT_FidRecord> record) {
    m_owned_record = std::move(record);
    m_record = m_owned_record.get();
}

void RT_RecordHandle::set(const RT_RecordHandle& source) {
    const RT_Message* image = source.message();
    const RT_FidRecord* record = source.record();
    if (image == nullptr && record == nullptr) return;

    // A record built from a message image; none when the image does not fit a record.
    std::unique_ptr<RT_FidRecord> built = image != nullptr ? RT_FidRecord::build(*image) : nullptr;
    const RT_FidRecord* from = image != nullptr ? built.get() : record;

    if (m_cache != nullptr && m_record != nullptr) {
        std::unique_ptr<RT_FidRecord> mine = m_cache->remove(m_record);
        if (from != nullptr) mine->assign(*from);
        m_record = m_cache->insert(std::move(mine));
        return;
    }
    if (from == nullptr) return;
    if (m_record != nullptr && m_message == nullptr) {
        m_record->assign(*from);
        return;
    }
    own(built ? std::move(built) : RT_FidRecord::copy(*from));
    m_message.reset();
}

void RT_RecordHandle::apply(const RT_Message& message) {
    if (m_record == nullptr && m_message != nullptr) {
        own(RT_FidRecord::build(*m_message));
        if (m_record == nullptr) {
            // The kept image does not fit a record: the new one takes its place.
            own(RT_FidRecord::build(message));
            if (m_record != nullptr) m_message.reset();
            return;
        }
        m_message.reset();
    } else if (m_record == nullptr) {
        own(RT_FidRecord::build(message));
        return;
    }
    m_record->apply(message, true);
}

void RT_RecordHandle::release() {
    if (m_cache != nullptr) m_cache->mutex.unlock();
    m_cache = nullptr;
    m_record = nullptr;
    m_owned_record.reset();
    m_message.reset();
}

std::string_view RT_RecordHandle::key() const {
    if (m_message) return m_message->key();
    if (m_record != nullptr) return m_record->key();
    return {};
}

// --- Field names --------------------------------------------------------------------------------

void rt_set_field_dictionary(const RT_FieldDictionary* dictionary) {
    field_dictionary.store(dictionary, std::memory_order_release);
}

std::string_view rt_field_name(std::uint16_t fid) {
    const RT_FieldDictionary* dictionary = field_dictionary.load(std::memory_order_acquire);
    if (dictionary == nullptr) return "{NOMAP}";
    const auto found = dictionary->find(fid);
    return found == dictionary->end() ? std::string_view("????") : std::string_view(found->second);
}

}  // namespace brio
