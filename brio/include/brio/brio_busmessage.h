#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brio {

inline constexpr std::uint16_t bus_port = 30256;
inline constexpr std::size_t max_bus_datagram = 5000;

/// One message on the control bus. Its datagram is these six strings in order, each a 16-bit
/// big-endian length and that many bytes.
struct BusMessage {
    std::string destination_name;     ///< "*" for any name.
    std::string destination_process;  ///< A process id, or "*" for any process.
    std::string sender_name;
    std::string sender_process;
    std::string subject;
    std::string data;

    bool operator==(const BusMessage&) const = default;
};

}  // namespace brio
