#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "brio/brio_networking.h"
#include "delivery/notifyqueue.h"
#include "delivery/toolkitmessage.h"
#include "md/md_message.h"

namespace Corvane::Ravimore::fixtures {

inline constexpr unsigned char itermap_code = 1;

/// A record with an empty payload, told apart by its topic and its times.
inline std::unique_ptr<ToolkitMessage> make_message(std::string topic,
                                                    std::int64_t server_time_ns = 0,
                                                    std::int64_t receive_time_ns = 0) {
    auto message = std::make_unique<ToolkitMessage>();
    message->topic = std::move(topic);
    message->server_time_ns = server_time_ns;
    message->receive_time_ns = receive_time_ns;
    message->data = MD::MD_Message::createFromPB(itermap_code);
    return message;
}

/// Whether the socket turns readable within the time.
inline bool readable(std::uint64_t socket, std::chrono::milliseconds within) {
    std::int32_t revents = 0;
    const int status =
        brio::sys_wait_readable(static_cast<brio::sys_socket>(socket), brio::poll_readable, revents,
                                static_cast<std::int32_t>(within.count()));
    return status == 0 && (revents & brio::poll_readable) != 0;
}

/// Sets the process-wide batching limits, and puts the defaults back when it ends.
class ScopedLimits {
public:
    ScopedLimits(std::uint64_t message_limit, std::int32_t time_limit_ms) {
        NotifyQueue::set_message_limit(message_limit);
        NotifyQueue::set_time_limit_ms(time_limit_ms);
    }
    ~ScopedLimits() {
        NotifyQueue::set_message_limit(NotifyQueue::default_message_limit);
        NotifyQueue::set_time_limit_ms(NotifyQueue::default_time_limit_ms);
    }
    ScopedLimits(const ScopedLimits&) = delete;
    ScopedLimits& operator=(const ScopedLimits&) = delete;
};

}  // namespace Corvane::Ravimore::fixtures
