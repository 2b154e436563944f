#include "brio_rt_wire.h"

#include "brio_consumerconnection.h"
#include "brio_rt_fidcache.h"

namespace brio {

namespace {

void put_u8(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value));
}

void put_u16(std::string& out, std::uint32_t value) {
    put_u8(out, value >> 8);
    put_u8(out, value);
}

void put_u32(std::string& out, std::uint32_t value) {
    put_u16(out, value >> 16);
    put_u16(out, value);
}

// Texts longer than the 16-bit length are cut; none of ours comes near it.
void put_text(std::string& out, std::string_view text) {
    text = text.substr(0, 0xFFFF);
    put_u16(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Prepends the length to the payload written since `start`.
class FrameWriter {
public:
    explicit FrameWriter(std::string& out) : m_out(out), m_start(out.size()) {
        out.append(rt_frame_header, '\0');
    }
    ~FrameWriter() {
        const auto length = static_cast<std::uint32_t>(m_out.size() - m_start - rt_frame_header);
        for (std::size_t i = 0; i < rt_frame_header; ++i) {
            m_out[m_start + i] = static_cast<char>(length >> (8 * (rt_frame_header - 1 - i)));
        }
    }

private:
    std::string& m_out;
    std::size_t m_start;
};

/// Reads a payload front to back; every read fails once one has run past the end.
class Cursor {
public:
    explicit Cursor(std::string_view bytes) : m_bytes(bytes) {}

    bool u8(std::uint32_t& value) { return read(1, value); }
    bool u16(std::uint32_t& value) { return read(2, value); }
    bool i32(std::int32_t& value) {
        std::uint32_t raw = 0;
        if (!read(4, raw)) return false;
        value = static_cast<std::int32_t>(raw);
        return true;
    }
    bool bytes(std::size_t count, std::string_view& out) {
        if (m_bytes.size() < count) return false;
        out = m_bytes.substr(0, count);
        m_bytes.remove_prefix(count);
        return true;
    }
    bool text(std::string& out) {
        std::uint32_t length = 0;
        std::string_view view;
        if (!u16(length) || !bytes(length, view)) return false;
        out.assign(view);
        return true;
    }
    bool done() const { return m_bytes.empty(); }

private:
    bool read(std::size_t count, std::uint32_t& value) {
        if (m_bytes.size() < count) return false;
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            value = (value << 8) | static_cast<unsigned char>(m_bytes[i]);
        }
        m_bytes.remove_prefix(count);
        return true;
    }

    std::string_view m_bytes;
};

}  // namespace

void rt_encode_request(const RT_Request& request, std::string& out) {
    FrameWriter frame(out);
    put_u8(out, static_cast<std::uint32_t>(request.type));
    put_u32(out, static_cast<std::uint32_t>(request.tag));
    put_text(out, request.service);
    put_text(out, request.key);
    put_text(out, request.options);
    put_text(out, request.attributes);
}

void rt_encode_message(const RT_Message& message, std::string& out) {
    const RT_MessageBody& body = *message.body;
    FrameWriter frame(out);
    put_u32(out, static_cast<std::uint32_t>(message.tag));
    put_u32(out, static_cast<std::uint32_t>(message.err));
    put_u8(out, message.flags);
    put_text(out, body.key);
    put_text(out, body.permissions);
    put_text(out, body.error_text);
    put_text(out, body.stale_reason);
    put_u8(out, static_cast<std::uint32_t>(body.field_count));
    for (std::int32_t i = 0; i < body.field_count; ++i) {
        const std::string_view value = body.value(i);
        put_u16(out, body.fids[i]);
        put_u8(out, static_cast<std::uint32_t>(value.size()));
        out.append(value);
    }
}

bool rt_decode_request(std::string_view payload, RT_Request& request) {
    Cursor in(payload);
    std::uint32_t type = 0;
    if (!in.u8(type) || !in.i32(request.tag)) return false;
    request.type = static_cast<std::int32_t>(type);
    return in.text(request.service) && in.text(request.key) && in.text(request.options) &&
           in.text(request.attributes) && in.done();
}

bool rt_decode_message(std::string_view payload, RT_Message& message) {
    RT_MessageBody& body = *message.body;
    Cursor in(payload);
    std::uint32_t flags = 0;
    std::uint32_t count = 0;
    if (!in.i32(message.tag) || !in.i32(message.err) || !in.u8(flags)) return false;
    message.flags = static_cast<std::uint8_t>(flags);
    if (!in.text(body.key) || !in.text(body.permissions) || !in.text(body.error_text) ||
        !in.text(body.stale_reason) || !in.u8(count) || count > rt_max_fields) {
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t fid = 0;
        std::uint32_t length = 0;
        std::string_view value;
        if (!in.u16(fid) || !in.u8(length) || !in.bytes(length, value)) return false;
        if (!body.add_field(static_cast<std::uint16_t>(fid), value)) return false;
    }
    return in.done();
}

RT_FrameReader::Result RT_FrameReader::next(std::string_view& payload) {
    if (m_read == m_bytes.size()) clear();
    if (buffered() < rt_frame_header) return Result::need_more;
    std::size_t length = 0;
    for (std::size_t i = 0; i < rt_frame_header; ++i) {
        length = (length << 8) | static_cast<unsigned char>(m_bytes[m_read + i]);
    }
    if (length == 0 || length > rt_max_frame) return Result::invalid;
    if (buffered() < rt_frame_header + length) {
        // Drop what was read, so the buffer holds at most one frame.
        m_bytes.erase(0, m_read);
        m_read = 0;
        return Result::need_more;
    }
    payload = std::string_view(m_bytes).substr(m_read + rt_frame_header, length);
    m_read += rt_frame_header + length;
    return Result::frame;
}

void RT_FrameReader::clear() {
    m_bytes.clear();
    m_read = 0;
}

}  // namespace brio
