#pragma once

// What the whole-session tests share: owners for the interface's handles, the host's callbacks,
// and a host that holds one consumer and the feed it talks to. Everything goes through the
// installed C interface, as a host's would.

#include <qvconsumer_c.h>

#include <md/md_message.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feedsim/feed.h"
#include "support/environment.h"
#include "support/wait.h"

namespace host {

struct ErrorDeleter {
    void operator()(Error* error) const { Error_delete(error); }
};
struct EventDeleter {
    void operator()(Event* event) const { Event_delete(event); }
};
struct LogMessageDeleter {
    void operator()(LogMessage* message) const { LogMessage_delete(message); }
};
struct ConsumerDeleter {
    void operator()(QVConsumer* consumer) const { QVConsumer_delete(consumer); }
};
using ErrorPtr = std::unique_ptr<Error, ErrorDeleter>;
using EventPtr = std::unique_ptr<Event, EventDeleter>;
using LogMessagePtr = std::unique_ptr<LogMessage, LogMessageDeleter>;
using ConsumerPtr = std::unique_ptr<QVConsumer, ConsumerDeleter>;

inline StringRef string_ref(std::string_view text) {
    return StringRef{text.data(), static_cast<std::uint16_t>(text.size())};
}

inline std::string text(const StringRef& view) {
    return view.length == 0 ? std::string() : std::string(view.data, view.length);
}

/// An `Error` read out of its handle.
struct Outcome {
    std::int32_t code = -1;
    std::string description;

    bool ok() const { return code == 0 && description.empty(); }
};

Outcome outcome(Error* error);

/// Opens the process's log as a host does; its outcome.
Outcome open_log(std::string_view name, bool append = false);

/// An event read out of its handle, which it keeps.
struct Received {
    std::int32_t type = -1;
    Outcome error;
    EventPtr event;

    /// Empty when the event has no such value.
    std::string value(std::string_view key) const;
};

/// What the EventCallback has received, from every consumer of the process.
class Events {
public:
    static void callback(Event* event);
    static Events& instance();

    void clear();
    std::size_t count(std::int32_t type) const;
    /// The `nth` event of the type, waiting for it up to the tests' patience.
    const Received* wait_for(std::int32_t type, std::size_t nth = 0) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Received>> m_events;
};

/// What the LoggingCallback has received while it lives. One at a time in a process.
class Logs {
public:
    Logs();
    ~Logs();
    Logs(const Logs&) = delete;
    Logs& operator=(const Logs&) = delete;

    struct Line {
        std::string text;
        std::string file;
        std::int32_t level;
        std::int32_t line;
    };

    std::vector<Line> lines() const;
    /// The first line that contains `part`.
    std::optional<Line> find(std::string_view part) const;
    [[nodiscard]] bool wait_for(std::string_view part) const;

private:
    static void callback(LogMessage* message);

    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

/// A record taken out of a data queue.
struct Record {
    std::string topic;
    std::int32_t source;
    std::unique_ptr<MD::MD_Message> payload;
};

/// One consumer against its own feed, in a working folder of its own.
class Host {
public:
    explicit Host(std::int32_t workers = 2);
    ~Host();

    feedsim::Feed& feed() { return *m_feed; }
    QVConsumer* consumer() { return m_consumer ? m_consumer.get() : m_released; }
    /// Gives up the consumer, for a test that deletes it itself; `consumer` still names it.
    QVConsumer* release_consumer() { return m_released = m_consumer.release(); }
    const feedsim::Account& account() const { return m_account; }

    Outcome authenticate();
    Outcome connect();
    Outcome log_in(bool request_files = false);
    /// Authenticates, connects and logs in, each of which must succeed.
    void open_session();
    Outcome subscribe(std::string_view topic, bool snapshot);
    Outcome unsubscribe(std::string_view topic);
    Outcome disconnect();
    Outcome recover(std::string_view topic, std::int64_t start, std::int64_t end);

    /// Swaps out every queue that is ready within `timeout_ms`.
    std::vector<Record> take(std::int32_t timeout_ms = 100);
    /// Takes records until `done` holds for what has been taken, up to the tests' patience.
    template <typename Done>
    std::vector<Record> take_until(Done&& done);
    /// Takes records until one of `topic` from `source` is among them.
    std::vector<Record> take_from(std::string_view topic, std::int32_t source = QV_SOURCE_LIVE);

private:
    support::WorkingFolder m_folder;
    std::unique_ptr<feedsim::Feed> m_feed;
    std::optional<support::ScopedVariable> m_certificates;
    feedsim::Account m_account;
    ConsumerPtr m_consumer;
    QVConsumer* m_released = nullptr;
    std::uint64_t m_queue_count = 0;
};

template <typename Done>
std::vector<Record> Host::take_until(Done&& done) {
    std::vector<Record> taken;
    const auto deadline = std::chrono::steady_clock::now() + support::patience;
    while (!done(taken) && std::chrono::steady_clock::now() < deadline) {
        for (auto& record : take()) taken.push_back(std::move(record));
    }
    return taken;
}

}  // namespace host
