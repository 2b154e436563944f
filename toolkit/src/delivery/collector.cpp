/*
 * Carries messages from the data queues to the callbacks registered for their topics, in two
 * steps. The poll thread waits on the data queues and moves each message to the notify queue of
 * the longest matching prefix. Whoever calls dispatch_fd with that queue's socket, directly or
 * through m_dispatcher, then runs the callback on its own thread. The prefix maps and the socket
 * map hold the same entries and change together under m_mutex, which is not held while a callback
 * runs.
 */
#include "delivery/collector.h"

#include <exception>
#include <utility>

#include "brio/brio_immortal.h"
#include "brio/brio_logger.h"
#include "brio/brio_networking.h"
#include "core/clock.h"
#include "delivery/notifyqueue.h"

namespace Corvane::Ravimore {
namespace {

// The longest single wait for data, and also the longest pause after a failed poll.
constexpr int poll_timeout_ms = 1000;

bool is_known_source(std::int32_t source) {
    return source == live_source || source == recovery_source;
}

std::string for_source(std::int32_t source) {
    return " for source [" + std::to_string(source) + "]";
}

std::string file_descriptor(std::uint64_t socket) {
    return "File descriptor [" + std::to_string(socket) + "]";
}

}  // namespace

// One registration, shared by the prefix map and the socket map. Whoever has looked it up holds a
// reference too, so the queue stays usable even if the entry is removed meanwhile.
struct Collector::QueueInfo {
    std::string prefix;
    NotifyQueue queue;
    TopicCallback callback;
    void* closure;
    std::int32_t source;

    QueueInfo(std::string prefix, TopicCallback callback, void* closure, std::int32_t source)
        : prefix(std::move(prefix)), callback(callback), closure(closure), source(source) {}
};

Collector::Collector(std::vector<SourcedDataQueue> data_queues,
                     std::shared_ptr<LatencyTracker> latency_tracker)
    : m_data_queues(std::move(data_queues)), m_latency_tracker(std::move(latency_tracker)) {}

Collector::~Collector() {
    BRIO_DEBUG(DEB_TRACE, "~Collector");
    // Cleared before the pipe is notified, so that the woken thread finds the flag down and leaves
    // its loop.
    m_running = false;
    // There is no thread to join if start was not called or failed.
    if (!m_poll_thread.joinable()) return;

    BRIO_DEBUG(DEB_TRACE, "Waiting for poll thread to end");
    m_stop_pipe.notify();
    m_poll_thread.join();
}

Error Collector::start() {
    // The pipe has to be open before the thread starts, because poll_loop takes its socket at
    // once.
    if (m_stop_pipe.open() != 0) {
        return {errc::no_descriptor, "Unable to open file descriptor for collector"};
    }
    try {
        m_poll_thread = brio::Thread("qv-collector", [this] { poll_loop(); });
    } catch (const std::exception& exception) {
        return {errc::failed, std::string("Unable to start collector thread: ") + exception.what()};
    }
    return Error::NoError;
}

Error Collector::register_callback(const std::string& prefix, TopicCallback callback, void* closure,
                                   std::int32_t source, std::uint64_t& socket) {
    // Checked first because the source is used as an index into m_prefix_maps below.
    if (!is_known_source(source)) {
        return {errc::bad_argument, "Callback for [" + prefix + "] cannot be registered" +
                                        for_source(source) + ": no such source"};
    }
    const auto entry = std::make_shared<QueueInfo>(prefix, callback, closure, source);
    if (!entry->queue.open()) {
        return {errc::no_descriptor, "Unable to open file descriptor for callback"};
    }

    const std::lock_guard lock(m_mutex);
    // A prefix can be registered once per source. When it is taken, the earlier registration stays
    // and the new entry goes away with its queue.
    if (!m_prefix_maps[source].emplace(prefix, entry).second) {
        return {errc::bad_argument,
                "Callback for [" + prefix + "] already registered" + for_source(source)};
    }
    socket = entry->queue.get_socket();
    m_fd_queue_map.emplace(socket, entry);
    m_dispatcher.add(socket, [this](std::uint64_t readable) { return dispatch_fd(readable); });
    return Error::NoError;
}

Error Collector::unregister_callback(const std::string& prefix, std::int32_t source) {
    if (const auto entry = find_by_prefix(prefix, source)) return remove(entry);
    return {errc::not_found, "Topic prefix [" + prefix + "] " + for_source(source) +
                                 " is not associated with a callback"};
}

Error Collector::unregister_callback(std::uint64_t socket) {
    if (const auto entry = find_by_socket(socket)) return remove(entry);
    return {errc::not_found, file_descriptor(socket) + " is not associated with a callback"};
}

// On failure the socket argument is left unchanged and the error lists the prefixes registered for
// that source. An unknown source has an empty list.
Error Collector::get_notify_socket(const std::string& prefix, std::int32_t source,
                                   std::uint64_t& socket) const {
    const std::lock_guard lock(m_mutex);
    const PrefixMap& prefixes = prefixes_of(source);
    if (const auto found = prefixes.find(prefix); found != prefixes.end()) {
        socket = found->second->queue.get_socket();
        return Error::NoError;
    }

    std::string text =
        "Callback for [" + prefix + "]" + for_source(source) + " not registered, topics known: ";
    for (const auto& [known, entry] : prefixes) text += known + " ";
    return {errc::not_found, text};
}

Error Collector::dispatch_fd(std::uint64_t socket) {
    const auto entry = find_by_socket(socket);
    if (!entry) return {errc::bad_argument, file_descriptor(socket) + " is invalid for dispatch"};

    ToolkitMessageDeque batch;
    // Takes the waiting messages in one go, so the poll thread can push more while the callbacks
    // run. A batch once taken is delivered in full even if the callback is unregistered meanwhile,
    // so the closure must stay valid until this call returns.
    entry->queue.swap(batch);

    const std::uint64_t start = now_ns();
    for (auto& message : batch) {
        m_latency_tracker->update(LatencyStage::DISPATCH,
                                  static_cast<std::uint64_t>(message->server_time_ns),
                                  static_cast<std::uint64_t>(message->receive_time_ns));
        entry->callback(message->topic, message->data.get(), entry->closure);
        // Frees each message as soon as its callback returns instead of holding the whole batch to
        // the end. The callback must therefore not keep the data pointer.
        message.reset();
    }
    m_latency_tracker->update(LatencyStage::CALLBACK_TIME, start, start);
    return Error::NoError;
}

void Collector::poll_loop() {
    std::vector<brio::PollItem> items;
    items.reserve(m_data_queues.size() + 1);
    for (auto& queue : m_data_queues) {
        items.push_back(
            {static_cast<brio::sys_socket>(queue.get_socket()), brio::poll_readable, 0});
    }
    // Readable for good once stopping has begun, even when that was before this wait.
    items.push_back(
        {static_cast<brio::sys_socket>(m_stop_pipe.drain_socket()), brio::poll_readable, 0});
    const auto count = static_cast<std::int32_t>(items.size());

    // Reused for each queue. Since route empties it unless stopping has begun, the next swap
    // starts with an empty batch.
    ToolkitMessageDeque batch;
    while (m_running) {
        std::int32_t ready = 0;
        if (brio::sys_poll(items.data(), count, ready, poll_timeout_ms) != 0) {
            // A pause before the next try, which stopping still cuts short.
            brio::sys_poll(&items.back(), 1, ready, poll_timeout_ms);
            continue;
        }
        // Item i belongs to data queue i. The stop pipe comes last and is not looked at here, as
        // its only task is to end the wait so that m_running is tested again.
        for (std::size_t i = 0; i < m_data_queues.size(); ++i) {
            // The flags are reset as they are read, so an old result cannot be taken for a new
            // one.
            if ((std::exchange(items[i].revents, 0) & brio::poll_readable) != 0) {
                route(m_data_queues[i], batch);
            }
        }
    }
}

void Collector::route(SourcedDataQueue& data_queue, ToolkitMessageDeque& batch) {
    data_queue.swap(batch);
    // The flag is tested for each message, so stopping does not wait for a long batch; what is
    // left in it is not delivered.
    for (; m_running && !batch.empty(); batch.pop_front()) {
        auto& message = batch.front();
        const auto entry = find_queue_for_topic(message->topic, data_queue.source());
        // A message whose topic matches no registered prefix is dropped by the loop's pop_front.
        if (!entry) continue;

        m_latency_tracker->update(LatencyStage::CALLBACK_QUEUE,
                                  static_cast<std::uint64_t>(message->server_time_ns),
                                  static_cast<std::uint64_t>(message->receive_time_ns));
        // The move comes last because the topic and times are read through this pointer, which is
        // given away here.
        entry->queue.push(std::move(message));
    }
}

Collector::QueueInfoPtr Collector::find_queue_for_topic(const std::string& topic,
                                                        std::int32_t source) const {
    const std::lock_guard lock(m_mutex);
    const PrefixMap& prefixes = prefixes_of(source);

    // The prefixes of a topic sort from the shortest to the longest, and none after the topic.
    for (auto candidate = prefixes.upper_bound(topic); candidate != prefixes.begin();) {
        --candidate;
        if (topic.starts_with(candidate->first)) return candidate->second;
    }
    return nullptr;
}

Collector::QueueInfoPtr Collector::find_by_prefix(const std::string& prefix,
                                                  std::int32_t source) const {
    const std::lock_guard lock(m_mutex);
    const PrefixMap& prefixes = prefixes_of(source);
    const auto found = prefixes.find(prefix);
    return found == prefixes.end() ? nullptr : found->second;
}

Collector::QueueInfoPtr Collector::find_by_socket(std::uint64_t socket) const {
    const std::lock_guard lock(m_mutex);
    const auto found = m_fd_queue_map.find(socket);
    return found == m_fd_queue_map.end() ? nullptr : found->second;
}

// The caller's reference keeps the socket open, so its number cannot stand for a newer entry, but
// another thread may have removed the entry, and registered its prefix anew, since it was found.
Error Collector::remove(const QueueInfoPtr& entry) {
    const std::uint64_t socket = entry->queue.get_socket();

    const std::lock_guard lock(m_mutex);
    const auto by_socket = m_fd_queue_map.find(socket);
    if (by_socket == m_fd_queue_map.end() || by_socket->second != entry) {
        return {errc::not_found, "Queue with file descriptor [" + std::to_string(socket) +
                                     "] and prefix [" + entry->prefix + "]" +
                                     for_source(entry->source) + " not found"};
    }
    m_fd_queue_map.erase(by_socket);
    // The entry was still in the socket map, so this prefix still belongs to it and not to a later
    // registration.
    m_prefix_maps[entry->source].erase(entry->prefix);
    m_dispatcher.remove(socket);
    return Error::NoError;
}

// Returns a reference into shared state, so the caller must hold m_mutex for as long as it uses
// the map. An unknown source gets an empty map, which makes lookups find nothing instead of
// indexing out of range.
const Collector::PrefixMap& Collector::prefixes_of(std::int32_t source) const {
    static brio::Immortal<PrefixMap> none;
    return is_known_source(source) ? m_prefix_maps[source] : *none;
}

}  // namespace Corvane::Ravimore
