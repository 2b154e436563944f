/*
 * Carries text messages between processes on one host as UDP multicast datagrams sent over the
 * loopback interface. The first subscribe() or post() opens the socket and starts a detached
 * reader thread. That thread decodes a datagram, checks that it is addressed to this process,
 * answers subjects starting with '_' itself and matches the rest against the subscriptions. A
 * matching handler gets a thread of its own or waits in m_pending until dispatch_pending() is
 * called. One recursive mutex guards the subscriptions, queue, identity and socket; it is released
 * while the reader blocks and while dispatch_pending() runs handlers.
 */
#include "brio/brio_postoffice.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <memory>
#include <sstream>

#include "brio/brio_logger.h"
#include "brio/utils/string.h"

namespace brio {
namespace {

constexpr std::string_view positive_reply = "%REPLY.ACK.";
constexpr std::string_view negative_reply = "%REPLY.NAK.";
constexpr std::size_t length_field_size = 2;
// With a two-byte length before each field, a message of six empty fields takes 12 bytes on the
// wire.
constexpr std::size_t field_count = 6;
constexpr std::uint8_t bus_ttl = 0;  // Datagrams never leave the host.

// The order here is the wire format, because encode() and decode() both walk this array. The two
// overloads have to list the same fields in the same order, and processes that disagree on it
// would misread each other.
std::array<std::string*, field_count> fields_of(BusMessage& message) {
    return {&message.destination_name, &message.destination_process,
            &message.sender_name,      &message.sender_process,
            &message.subject,          &message.data};
}

std::array<const std::string*, field_count> fields_of(const BusMessage& message) {
    return {&message.destination_name, &message.destination_process,
            &message.sender_name,      &message.sender_process,
            &message.subject,          &message.data};
}

// Only the top byte counts: 0x7F000001 shifted right by 24 gives 127 and passes, as does the rest
// of that block.
bool is_loopback(std::uint32_t address) {
    return (address >> 24) == 127;
}

// Both reply prefixes start with '%'. route() uses this to leave replies unanswered; otherwise two
// processes could go on refusing each other's refusals without end.
bool is_reply(std::string_view subject) {
    return subject.starts_with('%');
}

// Process 4711 at time 1700000000 becomes "?4711unknown1700000000?". Two 32-bit numbers of up to
// 11 characters and 9 fixed ones make at most 31, so 64 bytes cannot truncate the name.
std::string application_name(std::int32_t process_id) {
    char name[64];
    std::snprintf(name, sizeof name, "?%iunknown%i?", process_id,
                  static_cast<std::int32_t>(std::time(nullptr)));
    return name;
}

HexDump dump_of(std::string_view bytes) {
    return HexDump{bytes.data(), bytes.size()};
}

// Body of a thread started by deliver(). It takes ownership first, so the delivery is freed
// whether the handler returns or throws. The exception is stopped here because nothing above a
// thread's body could catch it.
int run_delivery(void* raw) {
    const std::unique_ptr<BusDelivery> delivery(static_cast<BusDelivery*>(raw));
    try {
        delivery->handler(delivery->id, delivery->sender, delivery->subject, delivery->data,
                          delivery->user_data);
    } catch (...) {
        BRIO_ERROR("PostOffice: handler of " << escape_controls(delivery->subject) << " failed");
        return -1;
    }
    return 0;
}

}  // namespace

// The detached reader keeps a pointer to this object and is never stopped, so the object must not
// be destroyed at process exit.
PostOffice& PostOffice::instance() {
    static Immortal<PostOffice> office;
    return *office;
}

// Recursive because the lock is taken again on the same thread: receive() runs with it held and
// calls reply(), which locks too.
sys_mutex& PostOffice::mutex() {
    static sys_mutex bus_lock{sys_mutex::recursive};
    return bus_lock;
}

PostOffice::PostOffice()
    : m_name(application_name(sys_process_id())), m_process_id(sys_process_id()) {}

// Opens the bus on first use, so a failed open is reported here and nothing is registered; id is
// then left unset.
int PostOffice::subscribe(std::string_view pattern, std::string help, BusHandler handler,
                          void* user_data, bool replies_itself, bool own_thread, std::int32_t& id) {
    const sys_mutex_guard lock(mutex());
    if (const int status = open_on_use(); status != 0) return status;

    // Released ids are reused before new ones are counted out, the latest first: after ids 3 and 5
    // are released in that order, the next two subscriptions get 5 and then 3.
    if (m_free_ids.empty()) {
        id = m_id_count++;
    } else {
        id = m_free_ids.back();
        m_free_ids.pop_back();
    }
    // decode() upper-cases incoming subjects and sys_subject_match() compares exactly, so a
    // pattern kept in lower case would not match.
    m_subscriptions.push_back(BusSubscription{id, upper_cased(pattern), std::move(help), handler,
                                              user_data, own_thread, replies_itself});
    return 0;
}

int PostOffice::unsubscribe(std::int32_t id) {
    const sys_mutex_guard lock(mutex());
    const auto found = std::find_if(m_subscriptions.begin(), m_subscriptions.end(),
                                    [id](const BusSubscription& entry) { return entry.id == id; });
    if (found == m_subscriptions.end()) return sys_invalid_argument;

    // Queued deliveries go together with the subscription. The id may be handed out again at once,
    // and an old delivery would then reach its handler under an id that belongs to another
    // subscriber. A delivery already taken from the queue or running on its own thread is not
    // recalled.
    std::erase_if(m_pending, [id](const BusDelivery& delivery) { return delivery.id == id; });
    m_subscriptions.erase(found);
    m_free_ids.push_back(id);
    return 0;
}

// The destination is "process:name", split at the first colon: "*:*" addresses each process on the
// bus, "4711:" the process with that id, and an empty text this process itself. A text without a
// colon is rejected before anything is sent. The return value only tells whether the datagram was
// sent, not whether anyone received it.
int PostOffice::post(std::string_view destination, std::string subject, std::string data) {
    const sys_mutex_guard lock(mutex());
    if (const int status = open_on_use(); status != 0) return status;
    // Has to come before the message is filled in, since both the sender fields and the empty
    // destination use the identity.
    renew_identity();

    BusMessage message;
    if (destination.empty()) {
        message.destination_process = to_text(m_process_id);
    } else {
        const auto colon = destination.find(':');
        if (colon == std::string_view::npos) {
            BRIO_ERROR("PostOffice: Invalid argument in post: " << escape_controls(destination)
                                                                << ", " << escape_controls(subject)
                                                                << ", " << escape_controls(data));
            return sys_invalid_argument;
        }
        message.destination_process = destination.substr(0, colon);
        message.destination_name = destination.substr(colon + 1);
    }
    message.sender_name = m_name;
    message.sender_process = to_text(m_process_id);
    message.subject = std::move(subject);
    message.data = std::move(data);
    return sendto(message);
}

// Sends the message back with its two ends swapped and the outcome put before the subject, so a
// positive answer to "_HELP" has the subject "%REPLY.ACK._HELP". The sender is copied from the
// destination as received: a broadcast to "*" is answered with "*" as the sending process. The
// socket must already be open, and a failed send is only logged.
void PostOffice::reply(const BusMessage& received, bool positive, std::string text) {
    const sys_mutex_guard lock(mutex());
    BusMessage answer;
    answer.destination_name = received.sender_name;
    answer.destination_process = received.sender_process;
    answer.sender_name = received.destination_name;
    answer.sender_process = received.destination_process;
    answer.subject = std::string(positive ? positive_reply : negative_reply) + received.subject;
    answer.data = std::move(text);
    sendto(answer);
}

// Runs the queued handlers on the calling thread. The lock is held only inside take_pending(), so
// a slow handler does not hold up the reader, and deliveries that arrive meanwhile are run before
// the loop ends. If a handler throws, its delivery is already gone from the queue and the later
// ones stay for the next call.
void PostOffice::dispatch_pending() {
    while (auto delivery = take_pending())
        delivery->handler(delivery->id, delivery->sender, delivery->subject, delivery->data,
                          delivery->user_data);
}

std::optional<BusDelivery> PostOffice::take_pending() {
    const sys_mutex_guard lock(mutex());
    if (m_pending.empty()) return std::nullopt;
    BusDelivery delivery = std::move(m_pending.front());
    m_pending.pop_front();
    return delivery;
}

// Writes each field as a two-byte length, high byte first, followed by its bytes: a field of 300
// bytes starts with 0x01 0x2C. The total is checked before datagram is touched, so a message that
// is too long leaves it as it was.
int PostOffice::encode(const BusMessage& message, std::string& datagram) {
    const auto fields = fields_of(message);
    std::size_t size = field_count * length_field_size;
    for (const auto* field : fields) size += field->size();
    if (size > max_bus_datagram) {
        BRIO_ERROR("Unable to write message of size:"
                   << size << "m: " << escape_controls(message.destination_name) << ":"
                   << escape_controls(message.destination_process) << "|"
                   << escape_controls(message.sender_name) << ":"
                   << escape_controls(message.sender_process) << "["
                   << escape_controls(message.subject) << "] " << escape_controls(message.data));
        return -1;
    }

    datagram.clear();
    datagram.reserve(size);
    for (const auto* field : fields) {
        datagram += static_cast<char>(field->size() >> 8);
        datagram += static_cast<char>(field->size() & 0xFF);
        datagram += *field;
    }
    return 0;
}

// Reverses encode(). Success means that the fields used up the datagram exactly; on failure the
// message is emptied, so a caller never sees a half-read one.
int PostOffice::decode(std::string_view datagram, BusMessage& message) {
    message = BusMessage{};
    std::size_t position = 0;
    if (datagram.size() <= max_bus_datagram) {
        for (auto* field : fields_of(message)) {
            const std::size_t left = datagram.size() - position;
            // A field that does not fit leaves position where it is. With no bytes left, the
            // remaining fields simply stay empty and the datagram is still accepted; with a stray
            // byte left, the check after the loop rejects it.
            if (left < length_field_size) continue;
            const auto high = static_cast<unsigned char>(datagram[position]);
            const auto low = static_cast<unsigned char>(datagram[position + 1]);
            // The bytes were read as unsigned char because a plain char may be signed, and 0xFF
            // would then widen to a huge length. 0x01 and 0x2C give 256 + 44 = 300.
            const std::size_t length = (std::size_t{high} << 8) | low;
            if (length + length_field_size > left) continue;
            field->assign(datagram.substr(position + length_field_size, length));
            position += length + length_field_size;
        }
    }
    // Catches a length that runs past the end as well as bytes left over after the sixth field.
    if (datagram.size() > max_bus_datagram || position != datagram.size()) {
        message = BusMessage{};
        BRIO_ERROR("PostOfffice: decode msg: " << dump_of(datagram));
        return -1;
    }
    to_upper(message.subject);
    to_lower(message.destination_name);
    return 0;
}

// Call it with the mutex held, or two threads could each open a socket and start a reader. It also
// brings the bus back after the reader has ended on a read error, because that resets m_socket;
// the subscriptions are kept.
int PostOffice::open_on_use() {
    if (m_socket) return 0;
    if (const int status = open(); status != 0) return status;
    return start_reader();
}

int PostOffice::open() {
    Socket socket;
    if (const int status = sys_udp_open(socket.out(), bus_port); status != 0) {
        BRIO_ERROR("PostOffice: unable to open udp port " << bus_port << " E:" << status);
        return status;
    }
    if (const int status = sys_mcast_join(socket.get()); status != 0) {
        BRIO_ERROR("PostOffice: unable to join mcast address "
                   << SockAddr{bus_group_address, bus_port} << " e:" << status);
        return status;
    }
    if (const int status = sys_mcast_set_ttl(socket.get(), bus_ttl); status != 0) {
        BRIO_WARN("PostOffice: setsockopt unable to set ttl. E:" << status);
        return status;
    }
    if (const int status = sys_mcast_set_interface(socket.get(), loopback_address); status != 0) {
        BRIO_ERROR("PostOffice unable to send on localhost interface e:" << status);
        return status;
    }
    // Stored only after each step has succeeded, because open_on_use() takes a set m_socket to
    // mean that the bus is ready.
    m_socket = std::move(socket);
    return 0;
}

int PostOffice::start_reader() {
    sys_thread reader{};
    if (const int status = start_thread(reader, reader_main, this); status != 0) {
        BRIO_ERROR("PostOffice: start_thread() E:" << status);
        // Without a reader the socket must not stay set, or later calls would take the bus for
        // open and nothing would ever be received.
        m_socket.reset();
        return status;
    }
    // Nothing waits for the reader: it lives as long as the process, which may end at any time.
    if (const int status = detach_thread(reader); status != 0)
        BRIO_WARN("PostOffice: ThreadDetach E:" << status);
    return 0;
}

// Returns -1 for a message that encode() finds too long, otherwise the status of the system call.
// Callers hold the mutex.
int PostOffice::sendto(const BusMessage& message) {
    std::string datagram;
    if (encode(message, datagram) != 0) return -1;

    std::int32_t sent = 0;
    const int status = sys_udp_sendto(m_socket.get(), datagram.data(), datagram.size(), sent,
                                      bus_group_address, bus_port);
    BRIO_DEBUG_FILTERED(DEB_OUTPUT, "POSTOFFICE",
                        "post() sock: " << m_socket.get() << " ip: " << bus_group_address
                                        << " port:" << bus_port << " E:" << status << " sz:" << sent
                                        << " data=" << dump_of(datagram));
    if (status != 0) BRIO_ERROR("PostOffice::sendto E:" << status << " Msg->" << dump_of(datagram));
    return status;
}

// A forked child inherits this object with the parent's id and name. Comparing with the current id
// before each use gives the child its own identity, so it does not accept or send messages as its
// parent.
void PostOffice::renew_identity() {
    const std::int32_t process_id = sys_process_id();
    if (process_id == m_process_id) return;
    m_process_id = process_id;
    m_name = application_name(process_id);
}

int PostOffice::reader_main(void* office) {
    sys_set_thread_name("brio-bus");
    static_cast<PostOffice*>(office)->read_socket_loop();
    return 0;
}

void PostOffice::read_socket_loop() {
    // Waits until the subscribe() or post() that started this thread lets go of the mutex.
    sys_mutex_guard lock(mutex());
    const sys_socket socket = m_socket.get();
    // One byte more than the largest datagram, so that a longer one shows in the length.
    std::string buffer(max_bus_datagram + 1, '\0');
    for (;;) {
        std::int32_t received = 0;
        SockAddr sender;
        // The receive blocks for as long as the bus is silent, so holding the lock across it would
        // stop subscribe(), post() and take_pending() in other threads.
        lock.unlock();
        const int status = sys_udp_recvfrom(socket, buffer.data(), buffer.size(), received, sender);
        lock.lock();

        const auto length = static_cast<std::size_t>(received);
        // The view is cut to the largest datagram, while length keeps the received size so that
        // receive() can tell that it was too long.
        const std::string_view bytes(buffer.data(), std::min(length, max_bus_datagram));
        BRIO_DEBUG_FILTERED(
            DEB_INPUT, "POSTOFFICE",
            "read_socket_loop() E:" << status << " sz:" << received << " data=" << dump_of(bytes));
        if (status == sys_interrupted) continue;
        if (status != 0) {
            BRIO_ERROR("PostOffice: Error reading socket. E:" << status);
            // Ends this thread for good; the next subscribe() or post() finds no socket and starts
            // afresh.
            m_socket.reset();
            return;
        }
        try {
            receive(bytes, length, sender);
        } catch (...) {
            // Out of memory for one message: the bus goes on with the next.
        }
    }
}

void PostOffice::receive(std::string_view bytes, std::size_t length, const SockAddr& sender) {
    // Only processes on this host may steer it.
    if (!is_loopback(sender.address)) return;

    // One datagram too long for the bus, from whomever, must not end the reader.
    BusMessage message;
    if (length > max_bus_datagram || decode(bytes, message) != 0) {
        BRIO_WARN("PO: Bad packet from " << sender << " sz = " << length << dump_of(bytes));
        return;
    }

    // The id may have changed since the last message, and accepts() compares against it.
    renew_identity();
    if (!accepts(message)) return;
    // Subjects starting with '_' are the bus's own and never reach a subscriber. Their answer is
    // sent as positive even when the subject is unknown.
    if (message.subject.starts_with('_')) return reply(message, true, answer_internal(message));
    route(message);
}

// A '*' process is narrowed by the name, which must be '*' or this application's. Otherwise the
// process id alone decides and the name is ignored.
bool PostOffice::accepts(const BusMessage& message) const {
    if (message.destination_process.starts_with('*'))
        return message.destination_name.starts_with('*') || message.destination_name == m_name;
    return std::strtol(message.destination_process.c_str(), nullptr, 0) == m_process_id;
}

// Comparing with capitals is enough, since decode() has upper-cased the subject: "_help" arrives
// as "_HELP".
std::string PostOffice::answer_internal(const BusMessage& message) const {
    if (message.subject == "_HELP") return describe_subscriptions();
    if (message.subject == "_HEARTBEAT") return "I am alive\n";

    const std::string text = "PO: Unknown internal message: " + message.subject + "," +
                             message.data + " from " + message.sender_process + ":" +
                             message.sender_name;
    BRIO_WARN(escape_controls(text));
    return text + "\n";
}

std::string PostOffice::describe_subscriptions() const {
    const auto flag = [](bool on) { return on ? "true" : "false"; };
    std::ostringstream text;
    text << "Application [" << m_name << "] with pid [" << m_process_id
         << "] subscribed to subjects: \n";
    for (const auto& entry : m_subscriptions) {
        text << std::left << std::setw(20) << entry.pattern
             << " <reply: " << flag(entry.replies_itself) << " mt: " << flag(entry.own_thread)
             << ">\n"
             << entry.help << "\n";
        BRIO_INFO("PO:" << std::left << std::setw(15) << entry.pattern << " <reply: "
                        << flag(entry.replies_itself) << " mt: " << flag(entry.own_thread) << ">\n"
                        << entry.help);
    }
    return text.str();
}

// Runs on the reader thread with the mutex held. It works on copies of the matching subscriptions,
// because a change to m_subscriptions during the loop would invalidate its iterators.
void PostOffice::route(const BusMessage& message) {
    // A handler that runs on this thread, such as a log sink, may change the subscriptions.
    std::vector<BusSubscription> matched;
    for (const auto& entry : m_subscriptions)
        if (sys_subject_match(message.subject, entry.pattern)) matched.push_back(entry);

    const bool answerable = !is_reply(message.subject);
    // The same "process:name" form that post() takes, so a handler can pass its sender on as a
    // destination.
    const std::string sender = message.sender_process + ":" + message.sender_name;
    for (const auto& entry : matched) {
        BusDelivery delivery{entry.id, entry.handler,   entry.user_data,
                             sender,   message.subject, message.data};
        // A queued handler waits for the next dispatch_pending(). One with its own thread starts
        // now, and the sender is told if that thread cannot be created.
        if (!entry.own_thread)
            m_pending.push_back(std::move(delivery));
        else if (!deliver(delivery) && answerable)
            refuse(message, "ERROR: Could not create dispatch thread");
        if (!entry.replies_itself && answerable) refuse(message, "");
    }
    if (matched.empty() && answerable) refuse(message, "ERROR: No subscriptions for this subject");
}

void PostOffice::refuse(const BusMessage& message, std::string text) {
    reply(message, false, std::move(text));
}

// The new thread may outlive the caller's delivery, so it gets a copy on the heap. A failure to
// detach is only logged, since the handler is already running by then.
bool PostOffice::deliver(const BusDelivery& delivery) {
    auto copy = std::make_unique<BusDelivery>(delivery);
    sys_thread thread{};
    if (const int status = start_thread(thread, run_delivery, copy.get()); status != 0) {
        BRIO_ERROR("Thread create error: " << status << ", Msg: ("
                                           << escape_controls(delivery.sender) << "["
                                           << escape_controls(delivery.subject) << "] "
                                           << escape_controls(delivery.data) << ")");
        return false;
    }
    // Released only after a successful start: on failure the unique_ptr still frees the copy, and
    // after success run_delivery() does.
    static_cast<void>(copy.release());  // The thread owns it now.
    if (const int status = detach_thread(thread); status != 0)
        BRIO_WARN("ThreadDetach E:" << status);
    return true;
}

}  // namespace brio
