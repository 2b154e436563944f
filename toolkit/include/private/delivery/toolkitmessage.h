#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "md/md_message.h"

namespace Corvane::Ravimore {

/// One record on its way to the host.
struct ToolkitMessage {
    std::string topic;
    /// When the server sent it and when it arrived here, in nanoseconds since 1970.
    std::int64_t server_time_ns = 0;
    std::int64_t receive_time_ns = 0;
    /// Empty once the host has taken it.
    std::unique_ptr<MD::MD_Message> data;
};

/// A batch, oldest first.
using ToolkitMessageDeque = std::deque<std::unique_ptr<ToolkitMessage>>;

}  // namespace Corvane::Ravimore
