#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "delivery/toolkitmessage.h"

namespace Corvane::Ravimore {

/// Where the records of a data queue come from. Hosts see these numbers.
inline constexpr std::int32_t live_source = 0;
inline constexpr std::int32_t recovery_source = 1;

/// The reader's side of a producer's queue. Any thread may call any member.
class IDataQueue {
public:
    /// Readable while a batch is ready. It stays the queue's to read and to close.
    virtual std::uint64_t get_socket() = 0;

    /// Replaces what `batch` holds by every waiting message. False when there was no wake-up to
    /// take off the socket; the messages are handed over regardless.
    virtual bool swap(ToolkitMessageDeque& batch) = 0;

    virtual ~IDataQueue() = default;
};

/// Shares a producer's queue, and with it the producer, and says which source it is.
class SourcedDataQueue final : public IDataQueue {
public:
    SourcedDataQueue(std::shared_ptr<IDataQueue> queue, std::int32_t source)
        : m_queue(std::move(queue)), m_source(source) {}

    std::uint64_t get_socket() override { return m_queue->get_socket(); }
    bool swap(ToolkitMessageDeque& batch) override { return m_queue->swap(batch); }
    std::int32_t source() const { return m_source; }

private:
    std::shared_ptr<IDataQueue> m_queue;
    std::int32_t m_source;
};

}  // namespace Corvane::Ravimore
