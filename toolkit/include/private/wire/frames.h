#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/hex.h"
#include "core/uuid.h"
#include "wire/messagemetadata.h"

namespace zmq {
class message_t;
class multipart_t;
}  // namespace zmq

namespace Corvane::Ravimore {

// How every server message reads its frames. Any thread may call these at any time.

/// A frame set as log lines show it: a line for each frame, as text or in hexadecimal.
std::string dump_frames(const zmq::multipart_t& frames);

/// False, after an error line, when the frame is shorter than a whole header.
bool read_header(MessageMetadata& header, const zmq::message_t& frame);

/// False, after an error line, when there is no frame at `index`.
bool check_frame_index(const zmq::multipart_t& frames, std::size_t index);

/// Each reader fills `field` from one frame. Numbers are little-endian, and bytes past the end of
/// a fixed-size field are ignored. A missing or short frame gives an error line and false, and
/// leaves `field` alone.
bool read_string_frame(const zmq::multipart_t& frames, std::size_t index, std::string& field);
bool read_bytes_frame(const zmq::multipart_t& frames, std::size_t index, Bytes& field);
bool read_uuid_frame(const zmq::multipart_t& frames, std::size_t index, Uuid& field);
bool read_uint32_frame(const zmq::multipart_t& frames, std::size_t index, std::uint32_t& field);
bool read_uint16_frame(const zmq::multipart_t& frames, std::size_t index, std::uint16_t& field);

}  // namespace Corvane::Ravimore
