/*
 * Ties the names of the log categories to their bits in one compile-time table. Its order carries
 * meaning: category_name() uses a bit's position as the index, so a single category in the wrong
 * place would give wrong names.
 */
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>

#include "brio/brio_logger.h"

namespace brio {

// A group such as DB_ALL uses the same type, with several bits set.
struct NamedCategory {
    std::string_view name;
    std::uint32_t bits;
};

// Also the size of LoggerState::filters, which has one slot per bit.
inline constexpr int category_bit_count = 32;

/// The single categories in the order of their bits, then the groups.
inline constexpr auto named_categories = std::to_array<NamedCategory>({
    {"INIT", DEB_INIT},
    {"TRACE", DEB_TRACE},
    {"INPUT", DEB_INPUT},
    {"SOCKET_IN", DEB_SOCKET_IN},
    {"QUEUE_IN", DEB_QUEUE_IN},
    {"OUTPUT", DEB_OUTPUT},
    {"SOCKET_OUT", DEB_SOCKET_OUT},
    {"QUEUE_OUT", DEB_QUEUE_OUT},
    {"MAIN", DEB_MAIN},
    {"MSG_INQ", DEB_MSG_INQ},
    {"MSG_RESP", DEB_MSG_RESP},
    {"MSG_UPD", DEB_MSG_UPD},
    {"MSG_IN", DEB_MSG_IN},
    {"MSG_OUT", DEB_MSG_OUT},
    {"TIMER", DEB_TIMER},
    {"TIMER_Q", DEB_TIMER_Q},
    {"DB_LOOKUP", DEB_DB_LOOKUP},
    {"DB_UPDATE", DEB_DB_UPDATE},
    {"DB_DELETE", DEB_DB_DELETE},
    {"DB_INSERT", DEB_DB_INSERT},
    {"JOB1", DEB_JOB1},
    {"JOB2", DEB_JOB2},
    {"RESV0", DEB_RESV0},
    {"RESV1", DEB_RESV1},
    {"RESV2", DEB_RESV2},
    {"RESV3", DEB_RESV3},
    {"RESV4", DEB_RESV4},
    {"RESV5", DEB_RESV5},
    {"RESV6", DEB_RESV6},
    {"RESV7", DEB_RESV7},
    {"APP", DEB_APP},
    {"OPEN", DEB_OPEN},
    {"DB_ALL", DEB_DB_ALL},
    {"ALL", DEB_ALL},
});

/// The name of the lowest category in the set.
constexpr std::string_view category_name(std::uint32_t categories) {
    // Bits 2 and 3 together give index 2, "INPUT". The empty set is tested first, because
    // countr_zero(0) is 32, the index of "DB_ALL".
    return categories == DEB_NONE ? "NONE" : named_categories[std::countr_zero(categories)].name;
}

}  // namespace brio
