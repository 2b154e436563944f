#include "wire/frames.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iomanip>
#include <span>
#include <sstream>
#include <string_view>

#include <zmq_addon.hpp>

#include "brio/brio_logger.h"

namespace Corvane::Ravimore {
namespace {

constexpr int dumped_size_digits = 3;
constexpr std::size_t too_big_to_dump = 1000;

std::span<const std::uint8_t> bytes_of(const zmq::message_t& frame) {
    return {frame.data<std::uint8_t>(), frame.size()};
}

std::string printable(const zmq::message_t& frame) {
    if (frame.size() >= too_big_to_dump) return "... (to big to print)";

    const auto bytes = bytes_of(frame);
    const auto is_text = [](std::uint8_t byte) { return byte >= ' ' && byte <= '\x7f'; };
    return std::all_of(bytes.begin(), bytes.end(), is_text) ? frame.to_string() : toHex(bytes);
}

template <typename Field>
bool read_fixed_frame(const zmq::multipart_t& frames, std::size_t index, std::string_view type_name,
                      Field& field) {
    static_assert(std::endian::native == std::endian::little, "Numbers are copied as they stand");
    if (!check_frame_index(frames, index)) return false;

    const zmq::message_t& frame = frames[index];
    if (frame.size() < sizeof field) {
        BRIO_ERROR("Size of type " << type_name << " (" << sizeof field
                                   << ") is larger than size of frame " << index << " ("
                                   << frame.size() << ")");
        return false;
    }
    std::memcpy(&field, frame.data(), sizeof field);
    return true;
}

}  // namespace

std::string dump_frames(const zmq::multipart_t& frames) {
    std::ostringstream dump;
    dump << std::setfill('0');
    for (const zmq::message_t& frame : frames) {
        dump << "\n[" << std::setw(dumped_size_digits) << std::to_string(frame.size()) << "] "
             << printable(frame);
    }
    return dump.str();
}

bool read_header(MessageMetadata& header, const zmq::message_t& frame) {
    const std::size_t read =
        parse_message_metadata(header, frame.data<std::uint8_t>(), frame.size());
    if (read == MessageMetadata::wire_size) return true;

    BRIO_ERROR("Received message with malformed header: frame length ["
               << frame.size() << "] read [" << read << "] expected to read ["
               << MessageMetadata::wire_size << "]");
    return false;
}

bool check_frame_index(const zmq::multipart_t& frames, std::size_t index) {
    if (index < frames.size()) return true;

    BRIO_ERROR("Index " << index << " is out of bounds for message of size " << frames.size());
    return false;
}

bool read_string_frame(const zmq::multipart_t& frames, std::size_t index, std::string& field) {
    if (!check_frame_index(frames, index)) return false;

    field = frames[index].to_string();
    return true;
}

bool read_bytes_frame(const zmq::multipart_t& frames, std::size_t index, Bytes& field) {
    if (!check_frame_index(frames, index)) return false;

    const auto bytes = bytes_of(frames[index]);
    field.assign(bytes.begin(), bytes.end());
    return true;
}

bool read_uuid_frame(const zmq::multipart_t& frames, std::size_t index, Uuid& field) {
    return read_fixed_frame(frames, index, "uuid", field.bytes);
}

bool read_uint32_frame(const zmq::multipart_t& frames, std::size_t index, std::uint32_t& field) {
    return read_fixed_frame(frames, index, "uint32", field);
}

bool read_uint16_frame(const zmq::multipart_t& frames, std::size_t index, std::uint16_t& field) {
    return read_fixed_frame(frames, index, "uint16", field);
}

}  // namespace Corvane::Ravimore
