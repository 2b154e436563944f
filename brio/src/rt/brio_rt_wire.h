#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The record service speaks length-prefixed frames over one TCP connection. Integers are
// big-endian.
//
//   frame    = length:u32 payload                 1 <= length <= rt_max_frame
//
// From the client, frames go uncompressed and carry a request:
//
//   request  = type:u8 tag:i32 service key options attributes
//              type 1 request, 2 request with snapshot, 3 cancel, 4 login, 5 logout
//   text     = length:u16 bytes
//
// From the server, the bytes form one zlib stream, flushed after each frame; inflated they are
// frames that carry a message:
//
//   message  = tag:i32 err:i32 flags:u8 key permissions error-text stale-reason
//              count:u8 (at most 254) field*
//   field    = fid:u16 length:u8 bytes
//
// Tag 0 is the control stream; the key of a control message is its type, and its fields 9000
// name services. A payload that does not parse exactly, or a frame longer than rt_max_frame,
// ends the connection.

namespace brio {

class RT_Message;
struct RT_Request;

inline constexpr std::size_t rt_frame_header = 4;
inline constexpr std::size_t rt_max_frame = 1 << 20;

/// Appends `request` as one frame.
void rt_encode_request(const RT_Request& request, std::string& out);
/// Appends `message` as one frame.
void rt_encode_message(const RT_Message& message, std::string& out);

/// Fills a fresh request from a payload; false when it does not parse.
bool rt_decode_request(std::string_view payload, RT_Request& request);
/// Fills a fresh message from a payload; false when it does not parse.
bool rt_decode_message(std::string_view payload, RT_Message& message);

/// Cuts whole frames off the front of a byte stream.
class RT_FrameReader {
public:
    enum class Result { frame, need_more, invalid };

    void append(std::string_view bytes) { m_bytes.append(bytes); }

    /// `invalid` for an empty or oversized frame. On `frame`, `payload` views the next frame's
    /// payload until the next call.
    Result next(std::string_view& payload);

    std::size_t buffered() const { return m_bytes.size() - m_read; }
    void clear();

private:
    std::string m_bytes;
    std::size_t m_read = 0;
};

}  // namespace brio
