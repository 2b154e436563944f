/*
 * Receives the benchmark's stream in two ways, through the library's C interface and on a plain
 * ZeroMQ socket, and reads the process's memory and processor times from /proc. The library host
 * logs in to a simulated feed, which is told to name the listener's port as its own, and then
 * relays its subscriptions from the listener to the feed. The answers come back through on_event()
 * into counters shared by the process, so hosts must be set up one after another. After that both
 * hosts are used through drain(), but only the library host checks sequence numbers.
 */
#include "hosts.h"

#include <md/md_message.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "stream.h"

namespace bench {
namespace {

constexpr std::uint16_t genesis_field = 1409;
constexpr int subscribe_timeout_s = 60;

// Atomic because the callback may run on another thread than the one that waits for the counts,
// and global because the callback is handed nothing but the event.
std::atomic<int> subscribed{0};
std::atomic<int> subscriptions_refused{0};
// Never reset, so that several hosts in one process get accounts of their own: bench1, bench2 and
// so on.
std::atomic<int> account_number{0};

void on_event(Event* event) {
    std::int32_t type = -1;
    Event_get_type(event, &type);
    if (type == QV_EVENT_SUBSCRIBE) {
        Error* error = nullptr;
        // Starts as a failure, so a subscription counts as confirmed only if a code of 0 was
        // really written. The event and the error taken from it are both freed here.
        std::int32_t code = -1;
        Event_get_error(event, &error);
        Error_error_code(error, &code);
        Error_delete(error);
        ++(code == 0 ? subscribed : subscriptions_refused);
    }
    Event_delete(event);
}

// Points into the text without copying it, so the string must outlive the reference; a temporary
// will not do. The length has 16 bits, which limits the text to 65,535 bytes.
StringRef ref(const std::string& text) {
    return StringRef{text.data(), static_cast<std::uint16_t>(text.size())};
}

/// Runs a synchronous call of the interface and throws unless it succeeds.
template <typename Call>
void check(const char* what, Call&& call) {
    Error* error = nullptr;
    // A false return means that the call was not accepted, and the error is then not looked at.
    if (!call(&error)) throw std::runtime_error(std::string("bench: ") + what + " refused");
    std::int32_t code = -1;
    StringRef description{};
    Error_error_code(error, &code);
    Error_description(error, &description);
    // Copied before Error_delete, as the description is only a reference to text held elsewhere.
    const std::string text(description.data, description.length);
    Error_delete(error);
    if (code != 0) throw std::runtime_error(std::string("bench: ") + what + ": " + text);
}

// Compares with the last number of the same instrument, which starts at 0, so 1 is the first one
// expected. After 5, an 8 adds two missing and becomes the last; a 7 that comes later, or a second
// 8, counts as misordered and leaves the last at 8. A negative instrument cannot index the list
// and counts as misordered too.
void count_sequence(std::vector<std::int64_t>& last, int instrument, std::int64_t sequence,
                    Drained& drained) {
    if (instrument < 0) {
        ++drained.misordered;
        return;
    }
    std::int64_t& previous = last[static_cast<std::size_t>(instrument)];
    if (sequence <= previous) {
        ++drained.misordered;
    } else {
        drained.missing += static_cast<std::uint64_t>(sequence - previous - 1);
        previous = sequence;
    }
}

}  // namespace

WorkingFolder::WorkingFolder() {
    // Both paths are relative, and LibraryHost later hands the current folder to authenticate, so
    // a WorkingFolder has to be made before the host.
    std::filesystem::create_directory("etc");
    std::ofstream("field_map.txt") << dictionary();
}

LibraryHost::LibraryHost(feedsim::Feed& feed, Listener& listener, int workers)
    : m_last_sequence(instruments, 0) {
    ::setenv("SSL_CERT_FILE", feed.certificate_file().c_str(), 1);
    feed.set_file("field_map.txt", dictionary());
    const feedsim::Account account = feed.add_account("bench" + std::to_string(++account_number));
    m_consumer = QVConsumer_new(nullptr, workers);
    if (m_consumer == nullptr) throw std::runtime_error("bench: no consumer");
    QVConsumer_event_cb(m_consumer, on_event);
    std::int32_t source = 0;
    // Asks for one queue number after another until the library refuses, which leaves one slot for
    // each queue. The source itself is not used; the slots are where the polls write the numbers
    // of the ready queues.
    while (QVConsumer_get_source_for_queue(m_consumer, m_ready.size(), &source)) {
        m_ready.push_back(0);
    }

    // Named strings, because the references made from them below must stay valid through the
    // authenticate call.
    const std::string address = feed.address();
    const std::string folder = std::filesystem::current_path().string();
    const StringRef host = ref(address), user = ref(account.user), serial = ref(account.serial),
                    key_id = ref(account.key_id), key = ref(account.key),
                    counter = ref(account.counter), path = ref(folder);
    check("authenticate", [&](Error** error) {
        return QVConsumer_authenticate(m_consumer, &host, &user, &serial, &key_id, &key, &counter,
                                       &path, false, error);
    });
    check("connect", [&](Error** error) { return QVConsumer_connect(m_consumer, error); });
    check("log in", [&](Error** error) { return QVConsumer_log_in(m_consumer, error); });
    // Has to come before subscribing, so that the consumer connects to the listener, where its
    // peer is accepted and the records will be sent from.
    feed.tell_port(feed.broadcast_ports().front(), listener.port());
    subscribe_everything(feed, listener);
}

LibraryHost::~LibraryHost() {
    QVConsumer_delete(m_consumer);
}

// The subscriptions come to the listener; passed on to the feed's own port, they are confirmed
// there as they would be by a feed that sends the updates itself.
void LibraryHost::subscribe_everything(feedsim::Feed& feed, Listener& listener) {
    // Cleared before the first subscription goes out: the counts of an earlier host would
    // otherwise end the wait below at once.
    subscribed = 0;
    subscriptions_refused = 0;
    for (int instrument = 0; instrument < instruments; ++instrument) {
        const std::string topic = topic_of(instrument);
        const StringRef topic_ref = ref(topic);
        if (!QVConsumer_subscribe_async(m_consumer, &topic_ref, 0, 0)) {
            throw std::runtime_error("bench: subscribe refused");
        }
    }
    m_peer = listener.accept();

    // Kept while the host lives: the feed takes a closed connection for an unsubscription.
    m_relay.set(zmq::sockopt::linger, 0);
    m_relay.connect("tcp://127.0.0.1:" + std::to_string(feed.broadcast_ports().front()));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(subscribe_timeout_s);
    // Refusals count as answers too, so that the loop ends when the last one is in and the failure
    // is reported as such, not as a timeout.
    while (subscribed + subscriptions_refused < instruments) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("bench: subscriptions not confirmed in time");
        }
        for (const std::string& message : m_peer->take_subscriptions()) {
            m_relay.send(zmq::buffer(message), zmq::send_flags::none);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (subscriptions_refused > 0) throw std::runtime_error("bench: subscriptions refused");
}

// Returns once `count` records are taken, or fewer if no queue was ready for quiet_ms. Queues are
// taken whole, so it can return more than `count`. Polls last up to 100 ms, so the end of a quiet
// spell may be noticed about that much late.
Drained LibraryHost::drain(std::uint64_t count, bool measure_latency, int quiet_ms) {
    Drained drained;
    if (measure_latency) drained.latencies_ns.reserve(count);
    auto last_record = std::chrono::steady_clock::now();
    while (drained.records < count) {
        std::uint64_t ready_count = 0;
        if (!QVConsumer_poll_data_queues(m_consumer, 100, m_ready.data(), &ready_count)) {
            throw std::runtime_error("bench: poll failed");
        }
        if (ready_count == 0) {
            if (std::chrono::steady_clock::now() - last_record >
                std::chrono::milliseconds(quiet_ms))
                break;
            continue;
        }
        for (std::uint64_t i = 0; i < ready_count; ++i) {
            ToolkitMessage** messages = nullptr;
            std::uint64_t taken = 0;
            QVConsumer_swap_data_queue(m_consumer, m_ready[i], &messages, &taken);
            // One reading serves the whole batch, so a record's latency ends when its queue is
            // taken and does not include the reading of those before it.
            const std::uint64_t now = measure_latency ? wall_ns() : 0;
            for (std::uint64_t m = 0; m < taken; ++m) {
                StringRef topic{};
                ToolkitMessage_get_topic(messages[m], &topic);
                const int instrument = instrument_of({topic.data, topic.length});
                void** cell = nullptr;
                ToolkitMessage_get_data(messages[m], &cell);
                // The cell is a heap-allocated unique_ptr that now belongs to this host: the outer
                // pointer frees the cell and the inner one the record, on the `continue` below as
                // well. The cast needs host and library to be built with the same unique_ptr and
                // MD_Message.
                std::unique_ptr<std::unique_ptr<MD::MD_Message>> owner(
                    reinterpret_cast<std::unique_ptr<MD::MD_Message>*>(cell));
                // The topic refers to the message, so the instrument is worked out before this
                // line; the record has its own owner and stays valid.
                ToolkitMessage_delete(messages[m]);
                const MD::MD_Message* record = owner->get();
                std::int64_t sequence = 0;
                if (record == nullptr || !record->get(sequence_field, sequence)) {
                    ++drained.misordered;
                    continue;
                }
                count_sequence(m_last_sequence, instrument, sequence, drained);
                if (measure_latency) {
                    std::int64_t genesis = 0;
                    record->get(genesis_field, genesis);
                    drained.latencies_ns.push_back(static_cast<std::int64_t>(now) - genesis);
                }
            }
            // Frees the array; its messages were deleted one by one above.
            QVConsumer_delete_toolkit_message_array(messages);
            drained.records += taken;
        }
        last_record = std::chrono::steady_clock::now();
    }
    return drained;
}

// Only polls and leaves the queues as they are, so it shows the cost of waiting without that of
// taking records.
std::uint64_t LibraryHost::wait(int timeout_ms) {
    std::uint64_t ready_count = 0;
    if (!QVConsumer_poll_data_queues(m_consumer, timeout_ms, m_ready.data(), &ready_count)) {
        throw std::runtime_error("bench: poll failed");
    }
    return ready_count;
}

BareHost::BareHost(Listener& listener) {
    m_socket.set(zmq::sockopt::linger, 0);
    // 0 means no limit on queued messages. It is set before connecting, as ZeroMQ applies it to
    // connections made afterwards.
    m_socket.set(zmq::sockopt::rcvhwm, 0);
    m_socket.connect("tcp://127.0.0.1:" + std::to_string(listener.port()));
    // A subscription is a byte of 1 followed by a topic prefix; with no prefix it matches every
    // topic.
    const char everything = 1;
    m_socket.send(zmq::buffer(&everything, 1), zmq::send_flags::none);
    m_peer = listener.accept();
}

// The receive timeout serves as the quiet time, so a silent socket ends the loop. Frames are
// counted within a message, and a record counts when its last frame is in.
Drained BareHost::drain(std::uint64_t count, bool measure_latency, int quiet_ms) {
    Drained drained;
    if (measure_latency) drained.latencies_ns.reserve(count);
    m_socket.set(zmq::sockopt::rcvtimeo, quiet_ms);
    zmq::message_t frame;
    std::size_t index = 0;
    std::uint64_t header_time = 0;
    while (drained.records < count) {
        if (!m_socket.recv(frame)) break;
        // The header's time, big-endian after the type.
        if (index == 1 && measure_latency && frame.size() >= 9) {
            header_time = 0;
            const auto* bytes = frame.data<unsigned char>();
            // Shifts in one byte at a time, the highest first: six zero bytes, then 1 and 44, give
            // 1 x 256 + 44 = 300.
            for (int b = 1; b < 9; ++b) header_time = (header_time << 8) | bytes[b];
        }
        ++index;
        if (frame.more()) continue;
        if (measure_latency) {
            // Subtracted unsigned and then cast, so a header time 5 ns ahead of the clock comes
            // out as -5.
            drained.latencies_ns.push_back(static_cast<std::int64_t>(wall_ns() - header_time));
        }
        index = 0;
        ++drained.records;
    }
    return drained;
}

// The second number in statm is the resident size in pages: 2,560 pages of 4,096 bytes are 10 MiB.
std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::vector<ThreadTime> thread_times() {
    std::vector<ThreadTime> times;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream schedstat(entry.path() / "schedstat");
        std::ifstream comm(entry.path() / "comm");
        ThreadTime time{std::stoi(entry.path().filename()), {}, 0};
        // A thread can end between the listing and the reading; its files then give nothing and it
        // is left out.
        if (schedstat >> time.ns && std::getline(comm, time.name)) times.push_back(time);
    }
    return times;
}

// Reads the calling thread's own entry, so it has to be called on the thread that is measured,
// before it ends. It gives 0 if the file cannot be read.
std::uint64_t own_thread_ns() {
    std::ifstream schedstat("/proc/thread-self/schedstat");
    std::uint64_t ns = 0;
    schedstat >> ns;
    return ns;
}

}  // namespace bench
