// The C interface: handles, their accessors, and thin adapters over the consumer.
//
// Whatever can throw runs inside `guarded`, so that no exception reaches the host. Whatever uses a
// consumer's handle runs inside a `Visit` of it, so that deleting the consumer waits for it to
// leave; the end of a handle is in consumer_handle.cpp. The trace lines carry fixed line numbers,
// which hosts see and may filter on.

#include "qvconsumer_c.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "brio/brio_logger.h"
#include "brio/brio_networking.h"
#include "brio/brio_secret.h"
#include "brio/brio_system.h"
#include "brio/brio_thread.h"
#include "channels/subscriptionregistry.h"
#include "consumer_handle.h"
#include "core/error.h"
#include "core/event.h"
#include "core/logmessage.h"
#include "core/topic.h"
#include "delivery/dataqueue.h"
#include "delivery/notifyqueue.h"
#include "delivery/toolkitmessage.h"
#include "delivery/wakepipe.h"
#include "engine/qvconsumer.h"
#include "engine/qvconsumerimpl.h"
#include "session/connectioninfo.h"

namespace qv = Corvane::Ravimore;
using qv::c_api::Visit;

// The holders behind the opaque handles. Each owns exactly one object of its kind.

struct Error {
    // Each holder keeps its object by value, so a holder made by a copy function is the host's
    // own: it is tied to no consumer and is freed with the delete function of its kind.
    qv::Error value;
};

struct Event {
    qv::Event value;
};

struct LogMessage {
    qv::LogMessage value;
};

// Filled by `QVConsumer_swap_data_queue`, which moves one record into each.
// `ToolkitMessage_get_data` can later move the payload out again, so a holder may outlive its own
// data while its topic can still be read.
struct ToolkitMessage {
    qv::ToolkitMessage value;
};

namespace {

// The results of the consumer functions that refuse because this interface delivers records
// through data queues only.
constexpr const char* no_collector =
    "Not available: this consumer delivers records through its data queues";

// The result of a function given a name with a NUL byte inside.
constexpr const char* nul_in_name = "A text argument holds a NUL byte, which no name may hold";

// The line numbers that each function's log lines carry: its trace, its error, or for
// `QVConsumer_log` the host's own records. Hosts see them and may filter on them, so each
// function keeps its number wherever its code moves.
namespace log_line {
constexpr std::int32_t QVConsumer_delete = 53;
constexpr std::int32_t QVConsumer_event_cb = 200;
constexpr std::int32_t QVConsumer_set_timeout_sec = 214;
constexpr std::int32_t QVConsumer_set_snapshot_timeout_sec = 223;
constexpr std::int32_t QVConsumer_set_heartbeat_timeout_sec = 232;
constexpr std::int32_t QVConsumer_set_heartbeat_interval_sec = 241;
constexpr std::int32_t QVConsumer_set_max_snapshot_queue_size = 250;
constexpr std::int32_t QVConsumer_set_notify_queue_message_limit = 259;
constexpr std::int32_t QVConsumer_set_notify_queue_time_limit_ms = 268;
constexpr std::int32_t QVConsumer_enable_latency_tracking = 277;
constexpr std::int32_t QVConsumer_disable_latency_tracking = 286;
constexpr std::int32_t QVConsumer_register_callback = 309;
constexpr std::int32_t QVConsumer_unregister_callback = 329;
constexpr std::int32_t QVConsumer_unregister_callback_fd = 336;
constexpr std::int32_t QVConsumer_authenticate = 388;
constexpr std::int32_t QVConsumer_authenticate_no_serial = 406;
constexpr std::int32_t QVConsumer_connect = 413;
constexpr std::int32_t QVConsumer_disconnect = 423;
constexpr std::int32_t QVConsumer_log_in = 433;
constexpr std::int32_t QVConsumer_log_in_request_file = 443;
constexpr std::int32_t QVConsumer_subscribe = 458;
constexpr std::int32_t QVConsumer_unsubscribe = 469;
constexpr std::int32_t QVConsumer_request_file = 480;
constexpr std::int32_t QVConsumer_recover = 504;
constexpr std::int32_t QVConsumer_authenticate_async = 525;
constexpr std::int32_t QVConsumer_authenticate_no_serial_async = 542;
constexpr std::int32_t QVConsumer_connect_async = 548;
constexpr std::int32_t QVConsumer_disconnect_async = 557;
constexpr std::int32_t QVConsumer_log_in_async = 566;
constexpr std::int32_t QVConsumer_log_in_request_file_async = 575;
constexpr std::int32_t QVConsumer_subscribe_async = 589;
constexpr std::int32_t QVConsumer_unsubscribe_async = 599;
constexpr std::int32_t QVConsumer_request_file_async = 609;
constexpr std::int32_t QVConsumer_recover_async = 627;
constexpr std::int32_t QVConsumer_poll_data_queues = 641;
constexpr std::int32_t QVConsumer_log = 698;
}  // namespace log_line

/// Runs `body`, turning any exception (memory, mostly) into `failure`.
template <typename Body, typename Result = std::invoke_result_t<Body>>
Result guarded(Body&& body, Result failure) noexcept {
    // `Result` is deduced from `failure` when one is given. A bare `nullptr` there would deduce
    // the wrong type, which is why callers write `static_cast<Error*>(nullptr)` and give lambdas
    // that return both a pointer and null an explicit return type.
    try {
        return body();
    } catch (...) {
        // The exception ends here without a log line, and whatever `body` had already done stays
        // done. Bodies that fill several outputs therefore do what can throw first and write to
        // the host last.
        return failure;
    }
}

// The one-argument form, for bodies that return bool: an exception reads as false. The functions
// that return nothing to the host also use it, and their bodies end in `return true` just to fit.
template <typename Body>
bool guarded(Body&& body) noexcept {
    return guarded(std::forward<Body>(body), false);
}

// Compares the pointers and reads nothing behind them, so it has to come before any `text_of`,
// `any_holds_nul` or visit, all of which dereference what they are given.
template <typename... Pointers>
bool present(const Pointers*... pointers) {
    return ((pointers != nullptr) && ...);
}

/// Whether a text holds a NUL byte within its length. The names that the consumer passes on (to
/// the server's requests, its subscriptions, the file system) would be cut short there, and the
/// library would act on another name than the host's.
template <typename... Texts>
bool any_holds_nul(const Texts*... texts) {
    // A text of length 0 passes without a look at its `data`, which may then be null. A length of
    // 4 over the bytes `a b NUL c` is caught; a length of 2 over the same bytes is not, since the
    // NUL lies outside the text.
    const auto holds_nul = [](const StringRef* text) {
        return text->length != 0 && std::memchr(text->data, '\0', text->length) != nullptr;
    };
    return (holds_nul(texts) || ...);
}

// Copies by length, so the host's text needs no terminator and a NUL inside it survives the copy.
// The reference itself must not be null. The copy may throw, so callers run inside `guarded`.
std::string text_of(const StringRef* ref) {
    if (ref->length == 0) return {};
    return std::string(ref->data, ref->length);
}

/// A view stops at what a 16-bit length can say, so a long text reads as its beginning rather
/// than as whatever its length modulo 65,536 happens to be.
StringRef view_of(std::string_view text) {
    // For a text of 70,000 bytes the view says 65,535, where a plain cast would say 4,464. The
    // view borrows the bytes: it owns nothing, promises no terminator, and is good for as long as
    // the object it was read from keeps that text.
    constexpr std::size_t longest = std::numeric_limits<std::uint16_t>::max();
    return StringRef{text.data(), static_cast<std::uint16_t>(std::min(text.size(), longest))};
}

// The caller owns the result, and a host that receives it frees it with `Error_delete`. It
// allocates, so it is called inside `guarded`, and before the output is assigned: if it throws,
// the host's pointer stays as it was.
Error* new_error(qv::Error error) {
    return new Error{std::move(error)};
}

// For log lines. A function pointer does not convert to `const void*` by itself, so the cast is
// what lets a callback be written as an address; a pointer to data goes through the same way.
template <typename Pointer>
const void* address(Pointer* pointer) {
    return reinterpret_cast<const void*>(pointer);
}

// ---- Visits ---------------------------------------------------------------------------------

/// Runs `body` on the handle inside a visit; `failure` when the handle's delete has begun.
template <typename Body, typename Result = std::invoke_result_t<Body>>
Result visiting(QVConsumer* handle, Body&& body, Result failure) {
    // The visit lives until the body's result has been made, and ends on an exception too. While
    // it lasts, `release` cannot free the handle, and a delete made by this same thread from
    // within the body goes to the reaper instead of waiting for itself.
    const Visit visit(handle);
    // Refused when the delete has begun but the handle still exists. That covers calls that
    // overlap a delete; a pointer to a handle already freed cannot be tested here, so the host
    // must not call with one.
    if (!visit) return failure;
    return body();
}

// The form for bodies that return bool, where a refused visit reads as false, the same answer as
// for a null argument.
template <typename Body>
bool visiting(QVConsumer* handle, Body&& body) {
    return visiting(handle, std::forward<Body>(body), false);
}

// ---- Events and log records into the host ----------------------------------------------------

void forward_event_callback(const qv::Event& event, void* closure) {
    // The closure is the handle that `QVConsumer_event_cb` passed along with this function, so the
    // cast below gives back the same type that went in.
    if (closure == nullptr) return;
    auto* handle = static_cast<ConsumerHandle*>(closure);
    // No callback starts once the consumer's delete has begun.
    const Visit visit(handle);
    if (!visit) return;
    // Loaded once into a local, so that the null test and the call see the same pointer even if
    // the host replaces the callback in between.
    EventCallback callback = handle->event_callback.load();
    if (callback == nullptr) return;
    // The host gets a copy of its own, since `event` belongs to the caller. Nothing here frees it
    // after the call, so the callback's side does, with `Event_delete`. When there is no memory
    // for the copy, this event is dropped and the thread carries on.
    auto* copy = guarded([&] { return new Event{event}; }, static_cast<Event*>(nullptr));
    if (copy != nullptr) callback(copy);
}

// Set by `QVConsumer_set_logging_callback`; read by each batch as it starts.
std::atomic<LoggingCallback> host_logging_callback = nullptr;
// Held shared by every batch on its way to the host's callback, and alone by a replacement of the
// callback, which so returns only once no batch can call the old one any more.
std::shared_mutex logging_callback_in_use;
// Set while this thread runs the host's callback, which may replace itself without waiting.
BRIO_THREAD_LOCAL bool inside_logging_callback = false;
// The sink that the first callback replaced; guarded by the log bridge's mutex.
brio::LogSink saved_sink = nullptr;

// A child forked while a batch was on its way to the host holds that batch's share of the
// callback, which no thread of the child will give back: it makes the lock anew. A child forked
// from inside the callback is on that batch itself, and holds the new lock as it did the old one.
void logging_callback_after_fork_in_child() {
    // Built over the old lock without destroying it first: the old state may count threads that do
    // not exist in the child, so there is no moment at which it could be properly given up.
    std::construct_at(&logging_callback_in_use);
    // This share is the one that the `shared_lock` in `forward_log_batch` gives back when the
    // callback returns in the child. Without it, that unlock would have no lock to match.
    if (inside_logging_callback) logging_callback_in_use.lock_shared();
}

// Initialised for its effect: static initialisation registers the child's handler, and the other
// two places stay null because nothing has to happen before the fork or in the parent. It is true
// when the registration returned 0.
const bool logging_callback_forkable =
    brio::sys_on_fork(nullptr, nullptr, logging_callback_after_fork_in_child) == 0;

}  // namespace

// The flag is private to this source file, and the end of a handle asks for it through this
// function: a delete made from the logging callback must not wait for a consumer's end, so
// `end_handle` hands it to the reaper.
bool qv::c_api::in_logging_callback() noexcept {
    return inside_logging_callback;
}

namespace {

// Installed as `log_batch_hook` by `QVConsumer_set_logging_callback`. One callback serves a whole
// batch: the pointer is read once, so a replacement made while the batch runs takes effect with
// the next batch.
void forward_log_batch(const qv::LogMessage* const* messages, std::size_t count) {
    // Taken before the callback is read. In the other order a replacement could store the new
    // callback, take the lock alone and return, and this batch would then still call the old one,
    // which the host may by then have unloaded.
    const std::shared_lock in_use(logging_callback_in_use);
    const LoggingCallback callback = host_logging_callback.load();
    // Reached when the callback was removed after this batch had already been sent here.
    if (callback == nullptr) return;
    // Lets `QVConsumer_set_logging_callback`, called from within the callback, see that this
    // thread holds a share of the lock. Waiting there for the lock alone would be waiting for
    // itself.
    inside_logging_callback = true;
    for (std::size_t i = 0; i < count; ++i) {
        // Each record is copied for the host, which frees it with `LogMessage_delete`. A record
        // whose copy cannot be made is skipped, and the loop goes on with the next.
        auto* copy = guarded([&] { return new LogMessage{*messages[i]}; },
                             static_cast<LogMessage*>(nullptr));
        // A callback that throws for one record still receives the rest of the batch.
        if (copy != nullptr) {
            guarded([&] {
                callback(copy);
                return true;
            });
        }
    }
    // Both steps in the loop are guarded, so no exception can jump past this line and leave the
    // flag set. The share of the lock is given back after it, at the end of the function.
    inside_logging_callback = false;
}

// ---- Session adapters ---------------------------------------------------------------------------

/// The plain form: hands the outcome back through `err`.
template <typename Operation>
bool run_sync(QVConsumer* handle, Error** err, Operation&& operation) {
    // True means that the operation ran, not that it succeeded: the host learns that from `*err`,
    // which it owns and frees. On false, because the delete had begun or something threw, `*err`
    // has not been written.
    return visiting(handle, [&] {
        // May block for as long as the operation takes, inside the visit. A delete meanwhile stops
        // the consumer, which wakes such a call, and then waits for this thread to leave before it
        // frees anything.
        qv::Error outcome = operation(*handle->consumer);
        *err = new_error(std::move(outcome));
        return true;
    });
}

/// The asynchronous form: the outcome comes as an event, so the queuing result is dropped.
template <typename Operation>
bool run_async(QVConsumer* handle, Operation&& operation) {
    // True says that the request was handed to the engine. The operation itself runs on this
    // thread before the return, so lambdas may capture the caller's locals by reference.
    return visiting(handle, [&] {
        operation(*handle->consumer);
        return true;
    });
}

/// Writes what `read` gives of the consumer of a handle that is not null.
template <typename Out, typename Read>
bool read_into(QVConsumer* handle, Out* out, Read&& read) {
    // Tested before the visit, whose constructor locks a mutex inside the handle. When this
    // function returns false, `*out` keeps its old value, as the assignment comes after everything
    // that can fail.
    if (!present(handle, out)) return false;
    return guarded([&] {
        return visiting(handle, [&] {
            *out = read(*handle->consumer);
            return true;
        });
    });
}

/// Runs `body` on the consumer of a handle that is not null. A body that returns bool decides
/// the result, as a setter that refuses a value does.
template <typename Body>
bool with_consumer(QVConsumer* handle, Body&& body) {
    // The common path of the setters: null gives false, a begun delete gives false, an exception
    // gives false, and otherwise the body decides.
    if (handle == nullptr) return false;
    return guarded([&] {
        return visiting(handle, [&] {
            // Only a result of exactly bool counts as an answer. A lambda that returns nothing,
            // like the one in `QVConsumer_set_snapshot_timeout_sec`, reports true once it has run,
            // and a result of another type would be dropped, so a new setter that can refuse must
            // return bool.
            if constexpr (std::is_same_v<std::invoke_result_t<Body, qv::QVConsumer&>, bool>) {
                return body(*handle->consumer);
            } else {
                body(*handle->consumer);
                return true;
            }
        });
    });
}

// Returns true because the call has an answer for the host, namely the error it just wrote; the
// consumer has not been touched. The asynchronous functions have no `err` to write and return
// false for the same text.
bool refuse_nul(Error** err) {
    *err = new_error(qv::Error(qv::errc::bad_argument, nul_in_name));
    return true;
}

// Like `refuse_nul`, it reports the refusal through `err` and returns true. `QVConsumer_new_hwm`
// removes the collector of each consumer it makes, so this answer does not depend on the
// consumer's state.
bool fail_without_collector(Error** err) {
    *err = new_error(qv::Error(qv::errc::bad_state, no_collector));
    return true;
}

}  // namespace

extern "C" {

// ---- Error ------------------------------------------------------------------------------------

Error* Error_new(int32_t code, const StringRef* description) {
    // Null comes back both for a null `description` and when memory runs out. A description of
    // length 0 is accepted and gives an error with an empty text.
    return guarded(
        [&]() -> Error* {
            if (!present(description)) return nullptr;
            return new_error(qv::Error(code, text_of(description)));
        },
        static_cast<Error*>(nullptr));
}

Error* Error_new_copy(Error* source) {
    return guarded([&]() -> Error* { return source ? new Error{*source} : nullptr; },
                   static_cast<Error*>(nullptr));
}

void Error_delete(Error* error) {
    // Deleting null does nothing, so the host may pass on the null that a failed `Error_new` gave
    // it.
    delete error;
}

bool Error_copy(Error* destination, Error* source) {
    return guarded([&] {
        if (!present(destination, source)) return false;
        // Copying an object onto itself is a success with nothing to do. After a real copy, a
        // `StringRef` read from the destination earlier refers to text that has been replaced and
        // has to be read again.
        if (destination != source) destination->value = source->value;
        return true;
    });
}

// No visit here or in the other functions on errors, events and messages: these objects belong to
// the host and can be read after the consumer they came from is gone.
bool Error_error_code(Error* error, int32_t* code) {
    if (!present(error, code)) return false;
    *code = error->value.error_code();
    return true;
}

bool Error_description(Error* error, StringRef* description) {
    // The result is a view into the error, not a copy: the host has to take its own copy before it
    // calls `Error_delete`, and sees at most the first 65,535 bytes.
    if (!present(error, description)) return false;
    *description = view_of(error->value.description());
    return true;
}

// The comparison goes to `*equal`. The return value says only whether all three pointers were
// given, so a false return does not mean that the errors differ.
bool Error_equals(Error* a, Error* b, bool* equal) {
    if (!present(a, b, equal)) return false;
    *equal = a->value == b->value;
    return true;
}

// ---- Event ------------------------------------------------------------------------------------

Event* Event_new(void) {
    return guarded([] { return new Event{}; }, static_cast<Event*>(nullptr));
}

Event* Event_new_copy(Event* source) {
    return guarded([&]() -> Event* { return source ? new Event{*source} : nullptr; },
                   static_cast<Event*>(nullptr));
}

void Event_delete(Event* event) {
    delete event;
}

bool Event_copy(Event* destination, Event* source) {
    return guarded([&] {
        if (!present(destination, source)) return false;
        if (destination != source) destination->value = source->value;
        return true;
    });
}

// Every successful call makes a new `Error`, which the host frees with `Error_delete` apart from
// the event.
bool Event_get_error(Event* event, Error** error) {
    return guarded([&] {
        if (!present(event, error)) return false;
        *error = new_error(event->value.get_error());
        return true;
    });
}

bool Event_get_type(Event* event, int32_t* type) {
    if (!present(event, type)) return false;
    *type = static_cast<int32_t>(event->value.get_type());
    return true;
}

bool Event_get_id(Event* event, StringRef* id) {
    if (!present(event, id)) return false;
    *id = view_of(event->value.get_id());
    return true;
}

// The output is called `present_out` because a parameter named `present` would hide the helper
// used on the next lines. The guard is needed even for a query, since the key is copied into a
// string.
bool Event_has_value(Event* event, const StringRef* key, bool* present_out) {
    return guarded([&] {
        if (!present(event, key, present_out)) return false;
        *present_out = event->value.has_value(text_of(key));
        return true;
    });
}

// The copy of the key lives just for the lookup, while the result is a view that the host must
// read before it changes or deletes the event.
bool Event_get_value(Event* event, const StringRef* key, StringRef* value) {
    return guarded([&] {
        if (!present(event, key, value)) return false;
        *value = view_of(event->value.get_value(text_of(key)));
        return true;
    });
}

// The text of all values together can grow long more easily than a single one, and here too the
// view ends after 65,535 bytes.
bool Event_get_all_values(Event* event, StringRef* text) {
    if (!present(event, text)) return false;
    *text = view_of(event->value.get_all_values());
    return true;
}

// ---- LogMessage -------------------------------------------------------------------------------

LogMessage* LogMessage_new(void) {
    return guarded([] { return new LogMessage{}; }, static_cast<LogMessage*>(nullptr));
}

LogMessage* LogMessage_new_copy(LogMessage* source) {
    return guarded([&]() -> LogMessage* { return source ? new LogMessage{*source} : nullptr; },
                   static_cast<LogMessage*>(nullptr));
}

void LogMessage_delete(LogMessage* message) {
    delete message;
}

bool LogMessage_get_text(LogMessage* message, StringRef* text) {
    if (!present(message, text)) return false;
    *text = view_of(message->value.text);
    return true;
}

bool LogMessage_get_filename(LogMessage* message, StringRef* filename) {
    if (!present(message, filename)) return false;
    *filename = view_of(message->value.file_name);
    return true;
}

// The seconds pass through an unsigned 32-bit number, so a time past 2,147,483,647 comes out
// negative: 2,147,483,648 reads as -2,147,483,648. A host that takes the same bits as unsigned
// gets the right time back, up to 4,294,967,295.
bool LogMessage_get_time(LogMessage* message, int32_t* time) {
    if (!present(message, time)) return false;
    *time = static_cast<int32_t>(static_cast<uint32_t>(message->value.seconds));
    return true;
}

bool LogMessage_get_microseconds(LogMessage* message, int32_t* microseconds) {
    if (!present(message, microseconds)) return false;
    *microseconds = message->value.microseconds;
    return true;
}

bool LogMessage_get_level(LogMessage* message, int32_t* level) {
    if (!present(message, level)) return false;
    *level = message->value.level;
    return true;
}

// For records that the functions of this interface write themselves, this is their number from
// `log_line`, not the place of the statement in the source.
bool LogMessage_get_line_number(LogMessage* message, int32_t* line) {
    if (!present(message, line)) return false;
    *line = message->value.line;
    return true;
}

bool LogMessage_get_thread_id(LogMessage* message, uint64_t* thread_id) {
    if (!present(message, thread_id)) return false;
    *thread_id = message->value.thread_id;
    return true;
}

// ---- ToolkitMessage ---------------------------------------------------------------------------

void ToolkitMessage_delete(ToolkitMessage* message) {
    // Frees the one message and the payload it still holds. A payload already taken with
    // `ToolkitMessage_get_data` is no longer part of it, and the array the message came in is
    // freed separately.
    delete message;
}

bool ToolkitMessage_get_topic(ToolkitMessage* message, StringRef* topic) {
    if (!present(message, topic)) return false;
    *topic = view_of(message->value.topic);
    return true;
}

// Ownership of the payload moves to the host with the cell, so this works once per message: a
// second call succeeds too, but its cell holds a null pointer. When the cell cannot be allocated,
// the message keeps its data, since the move happens only as the cell is constructed.
bool ToolkitMessage_get_data(ToolkitMessage* message, void*** payload) {
    return guarded([&] {
        if (!present(message, payload)) return false;
        // The cell is a unique_ptr, so that a C++ host can take it over as one.
        auto* cell = new std::unique_ptr<MD::MD_Message>(std::move(message->value.data));
        *payload = reinterpret_cast<void**>(cell);
        return true;
    });
}

// ---- Consumer lifecycle -----------------------------------------------------------------------

QVConsumer* QVConsumer_new(void* unused, int32_t worker_count) {
    // The short form of the constructor, with a high water mark of 0. The first argument is
    // accepted and ignored in both forms.
    return QVConsumer_new_hwm(unused, worker_count, 0);
}

QVConsumer* QVConsumer_new_hwm(void* /*unused*/, int32_t worker_count, int32_t high_water_mark) {
    return guarded(
        [&]() -> QVConsumer* {
            // Until the release at the end, this pointer owns the unfinished handle, so that a
            // failure at any step below frees what was built and gives the host null.
            auto handle = std::make_unique<ConsumerHandle>();
            // Opened before the consumer exists, so a failure here ends the call before any of the
            // consumer's threads has started.
            if (const int error = handle->closing_signal.open(); error != 0) return nullptr;
            {
                // Every thread that the consumer starts, and that those start, is of its group.
                const brio::ThreadGroup group(handle.get());
                // The handle has to be made before the consumer, because its address is the
                // group's name. A thread with a group is one on which `end_handle` does not wait,
                // as a delete from an event callback would otherwise join its own thread.
                handle->consumer = std::make_unique<qv::QVConsumer>(worker_count, high_water_mark);
            }
            qv::QVConsumerImpl& impl = handle->consumer->impl();
            handle->data_queues = impl.get_data_queues();
            // Fills `poll_items` in the order of the queues, with the closing signal last. With
            // three queues, items 0 to 2 are the queues and item 3 is the signal;
            // `QVConsumer_poll_data_queues` relies on the equal positions.
            for (auto& queue : handle->data_queues) {
                handle->poll_items.push_back(brio::PollItem{
                    static_cast<brio::sys_socket>(queue.get_socket()), brio::poll_readable, 0});
            }
            handle->poll_items.push_back(
                brio::PollItem{static_cast<brio::sys_socket>(handle->closing_signal.drain_socket()),
                               brio::poll_readable, 0});
            // The host polls the queues itself; a collector would compete with it for them.
            impl.remove_collector();
            // From here the host owns the handle and gives it back through `QVConsumer_delete`. It
            // is the last step, so nothing that could throw comes after the ownership has been
            // given up.
            return handle.release();
        },
        static_cast<QVConsumer*>(nullptr));
}

void QVConsumer_delete(QVConsumer* consumer) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_delete, "QVConsumer_delete()");
    if (consumer == nullptr) return;
    guarded([&] {
        // On a host thread outside the library this returns after the consumer has ended and the
        // handle is freed. From an event callback, the logging callback or one of the consumer's
        // threads it returns once the handle is queued for the reaper, and calls on other threads
        // may still be leaving. Either way the host must not use the handle again.
        qv::c_api::end_handle(consumer);
        return true;
    });
}

bool QVConsumer_event_cb(QVConsumer* consumer, EventCallback callback) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_event_cb,
                  "QVConsumer_event_cb(" << address(callback) << ")");
    if (consumer == nullptr) return false;
    return guarded([&] {
        return visiting(consumer, [&] {
            if (callback == nullptr) {
                consumer->consumer->set_event_handler(nullptr, nullptr);
            } else {
                // Stored before the handler is installed. In the other order, an event arriving in
                // between would find a null callback in `forward_event_callback` and be lost.
                consumer->event_callback.store(callback);
                consumer->consumer->set_event_handler(forward_event_callback, consumer);
            }
            return true;
        });
    });
}

// ---- State queries and getters ----------------------------------------------------------------

bool QVConsumer_connected(QVConsumer* consumer, bool* connected) {
    // The answer goes to `*connected`; the return value says whether there was a consumer to ask.
    // The two queries after this one work the same way.
    return read_into(consumer, connected, [&](qv::QVConsumer& engine) {
        return engine.impl().connection_info().is_connected();
    });
}

bool QVConsumer_authenticated(QVConsumer* consumer, bool* authenticated) {
    return read_into(consumer, authenticated, [&](qv::QVConsumer& engine) {
        return engine.impl().connection_info().is_authenticated();
    });
}

bool QVConsumer_logged_in(QVConsumer* consumer, bool* logged_in) {
    return read_into(consumer, logged_in, [&](qv::QVConsumer& engine) {
        return engine.impl().connection_info().is_logged_in();
    });
}

bool QVConsumer_is_subscribed(QVConsumer* consumer, const StringRef* topic, bool* subscribed) {
    return guarded([&] {
        if (!present(consumer, topic, subscribed)) return false;
        // There is no `err` to explain a refusal, so a NUL gives false and leaves `*subscribed`
        // unwritten. It does not mean that the topic is not subscribed.
        if (any_holds_nul(topic)) return false;
        // The topic is copied so that it can be normalised in place, and the registry is asked for
        // the normalised form rather than the host's spelling. This is done before the visit,
        // which then covers just the lookup.
        std::string normalized = text_of(topic);
        qv::normalize_topic(normalized);
        return visiting(consumer, [&] {
            *subscribed = consumer->consumer->impl().registry().is_subscribed(normalized);
            return true;
        });
    });
}

bool QVConsumer_get_timeout_sec(QVConsumer* consumer, int32_t* seconds) {
    return read_into(consumer, seconds,
                     [&](qv::QVConsumer& engine) { return engine.timeout_sec(); });
}

bool QVConsumer_get_snapshot_timeout_sec(QVConsumer* consumer, int32_t* seconds) {
    return read_into(consumer, seconds, [&](qv::QVConsumer& engine) {
        return static_cast<int32_t>(engine.snapshot_timeout_sec());
    });
}

bool QVConsumer_get_heartbeat_timeout_sec(QVConsumer* consumer, int32_t* seconds) {
    return read_into(consumer, seconds,
                     [&](qv::QVConsumer& engine) { return engine.heartbeat_timeout_sec(); });
}

bool QVConsumer_get_heartbeat_interval_sec(QVConsumer* consumer, int32_t* seconds) {
    return read_into(consumer, seconds,
                     [&](qv::QVConsumer& engine) { return engine.heartbeat_interval_sec(); });
}

bool QVConsumer_get_max_snapshot_queue_size(QVConsumer* consumer, int32_t* size) {
    return read_into(consumer, size,
                     [&](qv::QVConsumer& engine) { return engine.max_snapshot_queue_size(); });
}

// The limit comes from a static function of `NotifyQueue` and is shared by all consumers of the
// process. The consumer is tested for null and otherwise not used, so no visit is needed.
bool QVConsumer_get_notify_queue_message_limit(QVConsumer* consumer, uint64_t* messages) {
    if (!present(consumer, messages)) return false;
    *messages = qv::NotifyQueue::message_limit();
    return true;
}

bool QVConsumer_get_notify_queue_time_limit_ms(QVConsumer* consumer, int32_t* milliseconds) {
    if (!present(consumer, milliseconds)) return false;
    *milliseconds = qv::NotifyQueue::time_limit_ms();
    return true;
}

// ---- Setters ----------------------------------------------------------------------------------

bool QVConsumer_set_timeout_sec(QVConsumer* consumer, uint32_t seconds) {
    // Traced before the null test, here and in the other setters, so that the log also shows calls
    // that are then refused.
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_set_timeout_sec,
                  "QVConsumer_set_timeout_sec(" << seconds << ")");
    // The engine's setter and getter share one name: with an argument it sets, without one it
    // reads. Where the setter returns bool, its refusal reaches the host as false.
    return with_consumer(consumer,
                         [&](qv::QVConsumer& engine) { return engine.timeout_sec(seconds); });
}

bool QVConsumer_set_snapshot_timeout_sec(QVConsumer* consumer, uint32_t seconds) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_set_snapshot_timeout_sec,
                  "QVConsumer_set_snapshot_timeout_sec(" << seconds << ")");
    return with_consumer(consumer,
                         [&](qv::QVConsumer& engine) { engine.snapshot_timeout_sec(seconds); });
}

bool QVConsumer_set_heartbeat_timeout_sec(QVConsumer* consumer, uint32_t seconds) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_set_heartbeat_timeout_sec,
                  "QVConsumer_set_heartbeat_timeout_sec(" << seconds << ")");
    return with_consumer(
        consumer, [&](qv::QVConsumer& engine) { return engine.heartbeat_timeout_sec(seconds); });
}

bool QVConsumer_set_heartbeat_interval_sec(QVConsumer* consumer, uint32_t seconds) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_set_heartbeat_interval_sec,
                  "QVConsumer_set_heartbeat_interval_sec(" << seconds << ")");
    return with_consumer(
        consumer, [&](qv::QVConsumer& engine) { return engine.heartbeat_interval_sec(seconds); });
}

bool QVConsumer_set_max_snapshot_queue_size(QVConsumer* consumer, uint32_t size) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_set_max_snapshot_queue_size,
                  "QVConsumer_set_max_snapshot_queue_size(" << size << ")");
    return with_consumer(
        consumer, [&](qv::QVConsumer& engine) { return engine.max_snapshot_queue_size(size); });
}

bool QVConsumer_set_notify_queue_message_limit(QVConsumer* consumer, uint64_t messages) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_set_notify_queue_message_limit,
                  "QVConsumer_set_notify_queue_message_limit(" << messages << ")");
    // The lambda ignores its engine because the setter is static: calling it through one consumer
    // changes the limit for all of them. It still runs inside a visit, so it is refused once that
    // consumer's delete has begun.
    return with_consumer(consumer, [&](qv::QVConsumer&) {
        qv::QVConsumer::set_notify_queue_message_limit(messages);
    });
}

bool QVConsumer_set_notify_queue_time_limit_ms(QVConsumer* consumer, int32_t milliseconds) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_set_notify_queue_time_limit_ms,
                  "QVConsumer_set_notify_queue_time_limit_ms(" << milliseconds << ")");
    return with_consumer(consumer, [&](qv::QVConsumer&) {
        qv::QVConsumer::set_notify_queue_time_limit_ms(milliseconds);
    });
}

bool QVConsumer_enable_latency_tracking(QVConsumer* consumer, uint32_t seconds) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_enable_latency_tracking,
                  "QVConsumer_enable_latency_tracking(" << seconds << ")");
    return with_consumer(consumer,
                         [&](qv::QVConsumer& engine) { engine.enable_latency_tracking(seconds); });
}

bool QVConsumer_disable_latency_tracking(QVConsumer* consumer) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_disable_latency_tracking,
                  "QVConsumer_disable_latency_tracking()");
    return with_consumer(consumer,
                         [&](qv::QVConsumer& engine) { engine.disable_latency_tracking(); });
}

// ---- Session operations -----------------------------------------------------------------------

bool QVConsumer_authenticate(QVConsumer* consumer, const StringRef* host, const StringRef* user,
                             const StringRef* serial, const StringRef* key_id, const StringRef* key,
                             const StringRef* counter, const StringRef* path, bool force_input,
                             Error** err) {
    return guarded([&] {
        // Every text must be given, even one that is empty, which is a `StringRef` of length 0 and
        // not a null pointer.
        if (!present(consumer, host, user, serial, key_id, key, counter, path, err)) return false;
        if (any_holds_nul(host, user, serial, key_id, key, path)) return refuse_nul(err);
        // The key is missing from these copies: it is turned into a string only in the call to the
        // engine, and the trace prints `SECRET_MASK` in its place. A change to the trace must keep
        // it so, because log records can reach the host's callback.
        const std::string host_text = text_of(host), user_text = text_of(user),
                          serial_text = text_of(serial), key_id_text = text_of(key_id),
                          counter_text = text_of(counter), path_text = text_of(path);
        BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_authenticate,
                      "QVConsumer_authenticate("
                          << host_text << ", " << user_text << ", " << serial_text << ", "
                          << key_id_text << ", " << brio::SECRET_MASK << ", " << counter_text
                          << ", " << path_text << ", " << force_input << ")");
        // The last argument of the engine's operations picks the form: false here, with the
        // outcome returned, and true in the functions ending in `_async`.
        return run_sync(consumer, err, [&](qv::QVConsumer& engine) {
            return engine.authenticate(host_text, user_text, serial_text, key_id_text, text_of(key),
                                       counter_text, path_text, force_input, false);
        });
    });
}

bool QVConsumer_authenticate_no_serial(QVConsumer* consumer, const StringRef* host,
                                       const StringRef* user, const StringRef* key_id,
                                       const StringRef* key, const StringRef* counter,
                                       const StringRef* path, bool force_input, Error** err) {
    return guarded([&] {
        if (!present(consumer, host, user, key_id, key, counter, path, err)) return false;
        if (any_holds_nul(host, user, key_id, key, path)) return refuse_nul(err);
        const std::string host_text = text_of(host), user_text = text_of(user),
                          key_id_text = text_of(key_id), counter_text = text_of(counter),
                          path_text = text_of(path);
        BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_authenticate_no_serial,
                      "QVConsumer_authenticate_no_serial("
                          << host_text << ", " << user_text << ", " << key_id_text << ", "
                          << brio::SECRET_MASK << ", " << counter_text << ", " << path_text << ", "
                          << force_input << ")");
        return run_sync(consumer, err, [&](qv::QVConsumer& engine) {
            // The same operation as `QVConsumer_authenticate`, with an empty serial in the
            // serial's place.
            return engine.authenticate(host_text, user_text, std::string(), key_id_text,
                                       text_of(key), counter_text, path_text, force_input, false);
        });
    });
}

bool QVConsumer_connect(QVConsumer* consumer, Error** err) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_connect, "QVConsumer_connect()");
    if (!present(consumer, err)) return false;
    // There is no text to copy here, but the guard is still needed, as the operation may throw and
    // the new `Error` takes memory.
    return guarded([&] {
        return run_sync(consumer, err,
                        [](qv::QVConsumer& engine) { return engine.connect(false); });
    });
}

bool QVConsumer_disconnect(QVConsumer* consumer, Error** err) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_disconnect, "QVConsumer_disconnect()");
    if (!present(consumer, err)) return false;
    return guarded([&] {
        return run_sync(consumer, err,
                        [](qv::QVConsumer& engine) { return engine.disconnect(false); });
    });
}

bool QVConsumer_log_in(QVConsumer* consumer, Error** err) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_log_in, "QVConsumer_log_in()");
    if (!present(consumer, err)) return false;
    return guarded([&] {
        // The first argument is the `request_files` of the next function, so a plain log-in equals
        // `QVConsumer_log_in_request_file` with true.
        return run_sync(consumer, err,
                        [](qv::QVConsumer& engine) { return engine.log_in(true, false); });
    });
}

bool QVConsumer_log_in_request_file(QVConsumer* consumer, bool request_files, Error** err) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_log_in_request_file,
                  "QVConsumer_log_in_request_file(" << request_files << ")");
    if (!present(consumer, err)) return false;
    return guarded([&] {
        return run_sync(consumer, err, [&](qv::QVConsumer& engine) {
            return engine.log_in(request_files, false);
        });
    });
}

bool QVConsumer_subscribe(QVConsumer* consumer, const StringRef* topic, int32_t snapshot_mode,
                          int32_t data_mode, Error** err) {
    return guarded([&] {
        if (!present(consumer, topic, err)) return false;
        if (any_holds_nul(topic)) return refuse_nul(err);
        // Copied once, for both the trace and the operation. The trace comes after the tests of
        // the arguments, unlike in the functions without texts, because it reads the topic.
        const std::string topic_text = text_of(topic);
        BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_subscribe,
                      "QVConsumer_subscribe(" << topic_text << ", " << snapshot_mode << ", "
                                              << data_mode << ")");
        return run_sync(consumer, err, [&](qv::QVConsumer& engine) {
            // The modes travel as the numbers the host gave, merely wrapped in their types; what
            // they mean is settled in the engine.
            return engine.subscribe(topic_text, qv::SnapshotMode{snapshot_mode},
                                    qv::DataMode{data_mode}, false);
        });
    });
}

bool QVConsumer_unsubscribe(QVConsumer* consumer, const StringRef* topic, Error** err) {
    return guarded([&] {
        if (!present(consumer, topic, err)) return false;
        if (any_holds_nul(topic)) return refuse_nul(err);
        const std::string topic_text = text_of(topic);
        BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_unsubscribe,
                      "QVConsumer_unsubscribe(" << topic_text << ")");
        return run_sync(consumer, err, [&](qv::QVConsumer& engine) {
            return engine.unsubscribe(topic_text, false);
        });
    });
}

bool QVConsumer_request_file(QVConsumer* consumer, const StringRef* filename, void** data,
                             uint64_t* length, Error** err) {
    return guarded([&] {
        if (!present(consumer, filename, data, length, err)) return false;
        if (any_holds_nul(filename)) return refuse_nul(err);
        const std::string name = text_of(filename);
        BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_request_file,
                      "QVConsumer_request_file(" << name << ")");
        // Lives outside the lambda because the outputs are written after `run_sync` has returned.
        // If making the `Error` throws, this pointer frees the block and the host sees no change.
        std::unique_ptr<char[]> block;
        std::size_t size = 0;
        const bool ran = run_sync(consumer, err, [&](qv::QVConsumer& engine) {
            std::string contents;
            qv::Error outcome = engine.request_file(name, contents, false);
            // A failed request hands over no partial file: the host gets a block of one byte and a
            // length of 0. A file of 10 bytes gives a block of 10 and a length of 10, with no
            // terminator added.
            if (outcome.failed()) contents.clear();
            // Made before *err is written, so that running out of memory leaves every output as
            // it was. Never empty, so that the host always has a block to release.
            block = std::make_unique<char[]>(std::max<std::size_t>(contents.size(), 1));
            std::memcpy(block.get(), contents.data(), contents.size());
            size = contents.size();
            return outcome;
        });
        if (!ran) return false;
        *data = block.release();
        *length = size;
        // True also for a request that failed, which shows in `*err`. The block is the host's in
        // both cases and is freed with `QVConsumer_delete_string`.
        return true;
    });
}

bool QVConsumer_recover(QVConsumer* consumer, const StringRef* topic, int64_t start_epoch,
                        int64_t end_epoch, int32_t data_mode, Error** err) {
    return guarded([&] {
        if (!present(consumer, topic, err)) return false;
        if (any_holds_nul(topic)) return refuse_nul(err);
        const std::string topic_text = text_of(topic);
        BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_recover,
                      "QVConsumer_recover(" << topic_text << ", " << start_epoch << ", "
                                            << end_epoch << ", " << data_mode << ")");
        // The two epochs are passed on in the order given, without being compared here.
        return run_sync(consumer, err, [&](qv::QVConsumer& engine) {
            return engine.recover(topic_text, start_epoch, end_epoch, qv::DataMode{data_mode},
                                  false);
        });
    });
}

bool QVConsumer_authenticate_async(QVConsumer* consumer, const StringRef* host,
                                   const StringRef* user, const StringRef* serial,
                                   const StringRef* key_id, const StringRef* key,
                                   const StringRef* counter, const StringRef* path,
                                   bool force_input) {
    return guarded([&] {
        if (!present(consumer, host, user, serial, key_id, key, counter, path)) return false;
        // Without an `err` to fill, a NUL in a name gives just false, and the engine is not asked
        // at all.
        if (any_holds_nul(host, user, serial, key_id, key, path)) return false;
        const std::string host_text = text_of(host), user_text = text_of(user),
                          serial_text = text_of(serial), key_id_text = text_of(key_id),
                          counter_text = text_of(counter), path_text = text_of(path);
        BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_authenticate_async,
                      "QVConsumer_authenticate_async("
                          << host_text << ", " << user_text << ", " << serial_text << ", "
                          << key_id_text << ", " << brio::SECRET_MASK << ", " << counter_text
                          << ", " << path_text << ", " << force_input << ")");
        // The strings captured by reference are locals that end with this function. That holds
        // because `run_async` calls the lambda before it returns; a version that put the lambda
        // aside for later would have to capture by value.
        return run_async(consumer, [&](qv::QVConsumer& engine) {
            return engine.authenticate(host_text, user_text, serial_text, key_id_text, text_of(key),
                                       counter_text, path_text, force_input, true);
        });
    });
}

bool QVConsumer_authenticate_no_serial_async(QVConsumer* consumer, const StringRef* host,
                                             const StringRef* user, const StringRef* key_id,
                                             const StringRef* key, const StringRef* counter,
                                             const StringRef* path, bool force_input) {
    return guarded([&] {
        if (!present(consumer, host, user, key_id, key, counter, path)) return false;
        if (any_holds_nul(host, user, key_id, key, path)) return false;
        const std::string host_text = text_of(host), user_text = text_of(user),
                          key_id_text = text_of(key_id), counter_text = text_of(counter),
                          path_text = text_of(path);
        BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_authenticate_no_serial_async,
                      "QVConsumer_authenticate_no_serial_async("
                          << host_text << ", " << user_text << ", " << key_id_text << ", "
                          << brio::SECRET_MASK << ", " << counter_text << ", " << path_text << ", "
                          << force_input << ")");
        return run_async(consumer, [&](qv::QVConsumer& engine) {
            return engine.authenticate(host_text, user_text, std::string(), key_id_text,
                                       text_of(key), counter_text, path_text, force_input, true);
        });
    });
}

bool QVConsumer_connect_async(QVConsumer* consumer) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_connect_async, "QVConsumer_connect_async()");
    // Tested outside the guard, since a visit needs a handle to lock. False from this function
    // means null, a delete under way or an exception; a failure of the connection itself does not
    // show in the return value.
    if (consumer == nullptr) return false;
    return guarded([&] {
        return run_async(consumer, [](qv::QVConsumer& engine) { return engine.connect(true); });
    });
}

bool QVConsumer_disconnect_async(QVConsumer* consumer) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_disconnect_async,
                  "QVConsumer_disconnect_async()");
    if (consumer == nullptr) return false;
    return guarded([&] {
        return run_async(consumer, [](qv::QVConsumer& engine) { return engine.disconnect(true); });
    });
}

bool QVConsumer_log_in_async(QVConsumer* consumer) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_log_in_async, "QVConsumer_log_in_async()");
    if (consumer == nullptr) return false;
    return guarded([&] {
        // Asks for the files as well, like `QVConsumer_log_in`; the next function lets the host
        // choose.
        return run_async(consumer,
                         [](qv::QVConsumer& engine) { return engine.log_in(true, true); });
    });
}

bool QVConsumer_log_in_request_file_async(QVConsumer* consumer, bool request_files) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_log_in_request_file_async,
                  "QVConsumer_log_in_request_file_async(" << request_files << ")");
    if (consumer == nullptr) return false;
    return guarded([&] {
        return run_async(
            consumer, [&](qv::QVConsumer& engine) { return engine.log_in(request_files, true); });
    });
}

bool QVConsumer_subscribe_async(QVConsumer* consumer, const StringRef* topic, int32_t snapshot_mode,
                                int32_t data_mode) {
    return guarded([&] {
        if (!present(consumer, topic)) return false;
        if (any_holds_nul(topic)) return false;
        // The host's text is copied here, so its `StringRef` has to be valid only until this call
        // returns.
        const std::string topic_text = text_of(topic);
        BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_subscribe_async,
                      "QVConsumer_subscribe_async(" << topic_text << ", " << snapshot_mode << ", "
                                                    << data_mode << ")");
        return run_async(consumer, [&](qv::QVConsumer& engine) {
            return engine.subscribe(topic_text, qv::SnapshotMode{snapshot_mode},
                                    qv::DataMode{data_mode}, true);
        });
    });
}

bool QVConsumer_unsubscribe_async(QVConsumer* consumer, const StringRef* topic) {
    return guarded([&] {
        if (!present(consumer, topic)) return false;
        if (any_holds_nul(topic)) return false;
        const std::string topic_text = text_of(topic);
        BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_unsubscribe_async,
                      "QVConsumer_unsubscribe_async(" << topic_text << ")");
        return run_async(
            consumer, [&](qv::QVConsumer& engine) { return engine.unsubscribe(topic_text, true); });
    });
}

bool QVConsumer_request_file_async(QVConsumer* consumer, const StringRef* filename) {
    return guarded([&] {
        if (!present(consumer, filename)) return false;
        if (any_holds_nul(filename)) return false;
        const std::string name = text_of(filename);
        BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_request_file_async,
                      "QVConsumer_request_file_async(" << name << ")");
        return run_async(consumer, [&](qv::QVConsumer& engine) {
            // The engine's operation wants a string for the contents in either form. This one ends
            // with the lambda, so whatever is put in it is dropped, and the function has no output
            // through which to return a file.
            std::string unused;
            return engine.request_file(name, unused, true);
        });
    });
}

bool QVConsumer_recover_async(QVConsumer* consumer, const StringRef* topic, int64_t start_epoch,
                              int64_t end_epoch, int32_t data_mode) {
    return guarded([&] {
        if (!present(consumer, topic)) return false;
        if (any_holds_nul(topic)) return false;
        const std::string topic_text = text_of(topic);
        BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_recover_async,
                      "QVConsumer_recover_async(" << topic_text << ", " << start_epoch << ", "
                                                  << end_epoch << ", " << data_mode << ")");
        return run_async(consumer, [&](qv::QVConsumer& engine) {
            return engine.recover(topic_text, start_epoch, end_epoch, qv::DataMode{data_mode},
                                  true);
        });
    });
}

// ---- Data queues ------------------------------------------------------------------------------

bool QVConsumer_poll_data_queues(QVConsumer* consumer, int32_t timeout_ms, uint64_t* indices,
                                 uint64_t* count) {
    if (!present(consumer, indices, count)) return false;
    *count = 0;
    // The visit lasts as long as the poll. A delete meanwhile makes the closing signal readable,
    // the poll returns, and the visit ends, which is what the delete waits for. The `revents`
    // belong to the handle and not to the call, so one thread at a time may poll a handle.
    return visiting(consumer, [&] {
        // The closing signal's item is polled too, so that a delete ends the wait.
        auto& items = consumer->poll_items;
        std::int32_t ready = 0;
        const int result = brio::sys_poll(items.data(), static_cast<std::int32_t>(items.size()),
                                          ready, timeout_ms);
        // On an error `*count` is already 0, so a host that ignores the return value reads no
        // indices.
        if (result != 0) {
            BRIO_LOG_AT(BRIO_LOG_ERROR, log_line::QVConsumer_poll_data_queues,
                        "Error " << result << " during poll");
            return false;
        }
        // Runs over the queues and so leaves out the last item, the closing signal. A wait that a
        // delete ended therefore looks like one that timed out: true, with a count of 0.
        for (std::size_t i = 0; i < consumer->data_queues.size(); ++i) {
            if ((items[i].revents & brio::poll_readable) == 0) continue;
            items[i].revents = 0;
            // With three queues of which 0 and 2 are readable, `indices` becomes 0, 2 and `*count`
            // 2. The array's size is not passed in, so the host has to provide room for one index
            // per queue.
            indices[(*count)++] = i;
        }
        return true;
    });
}

bool QVConsumer_swap_data_queue(QVConsumer* consumer, uint64_t index, ToolkitMessage*** messages,
                                uint64_t* count) {
    return guarded([&] {
        if (!present(consumer, messages, count)) return false;
        // Taken directly instead of through `visiting`, and held to the end of the body, so that
        // the queue cannot be freed during the swap.
        const Visit visit(consumer);
        if (!visit) return false;
        // Indices run from 0 to one less than the number of queues, which is fixed when the handle
        // is made. A larger one gives false with the outputs unwritten.
        if (index >= consumer->data_queues.size()) return false;
        qv::ToolkitMessageDeque batch;
        // Takes everything waiting in one exchange with an empty batch. From here on the records
        // belong to this call and no longer to the queue.
        consumer->data_queues[index].swap(batch);
        // Handles are made before anything is written, so that running out of memory loses
        // nothing the host could have seen; the records it could not take are dropped with it.
        auto array = std::make_unique<ToolkitMessage*[]>(std::max<std::size_t>(batch.size(), 1));
        // Owning pointers, so that a failure halfway through the loop frees the holders already
        // made. The space is reserved first, so adding a holder does not have to move the others.
        std::vector<std::unique_ptr<ToolkitMessage>> handles;
        handles.reserve(batch.size());
        for (auto& message : batch) {
            handles.push_back(
                std::make_unique<ToolkitMessage>(ToolkitMessage{std::move(*message)}));
        }
        // Nothing from here on can throw, so ownership can pass to plain pointers. An empty batch
        // gives a count of 0 and an array of one null entry, which the host still has to free.
        for (std::size_t i = 0; i < handles.size(); ++i) array[i] = handles[i].release();
        *count = batch.size();
        *messages = array.release();
        return true;
    });
}

bool QVConsumer_get_source_for_queue(QVConsumer* consumer, uint64_t index, int32_t* source) {
    if (!present(consumer, source)) return false;
    return visiting(consumer, [&] {
        // The same index as in the poll and the swap, with the same limit.
        if (index >= consumer->data_queues.size()) return false;
        *source = consumer->data_queues[index].source();
        return true;
    });
}

// Frees the array alone. The messages in it are the host's one by one and go through
// `ToolkitMessage_delete`, in any order relative to the array once their pointers have been read.
void QVConsumer_delete_toolkit_message_array(ToolkitMessage** messages) {
    delete[] messages;
}

void QVConsumer_delete_string(void* data) {
    // The block was allocated as an array of char, and the cast restores that type, without which
    // `delete[]` would be undefined. It is for blocks from `QVConsumer_request_file`, not for the
    // texts behind a `StringRef`, which are borrowed.
    delete[] static_cast<char*>(data);
}

// ---- Prefix-routed delivery, which this interface does not offer --------------------------------

bool QVConsumer_register_initial_callback(QVConsumer* consumer, DataCallback callback) {
    if (consumer == nullptr) return false;
    return visiting(consumer, [&] {
        consumer->data_callback.store(callback);
        return true;
    });
}

bool QVConsumer_register_callback(QVConsumer* consumer, const StringRef* prefix, uint64_t** socket,
                                  Error** err) {
    return guarded([&] {
        // The consumer is only tested for null and nothing in it is read, so this and the other
        // refusing functions need no visit. The prefix is not searched for a NUL, as it goes
        // nowhere but into the trace.
        if (!present(consumer, prefix, socket, err)) return false;
        BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_register_callback,
                      "QVConsumer_register_callback(" << text_of(prefix) << ")");
        *socket = nullptr;
        return fail_without_collector(err);
    });
}

bool QVConsumer_unregister_callback(QVConsumer* consumer, const StringRef* prefix, Error** err) {
    return guarded([&] {
        if (!present(consumer, prefix, err)) return false;
        BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_unregister_callback,
                      "QVConsumer_unregister_callback(" << text_of(prefix) << ")");
        return fail_without_collector(err);
    });
}

bool QVConsumer_unregister_callback_fd(QVConsumer* consumer, uint64_t* socket, Error** err) {
    BRIO_DEBUG_AT(DEB_TRACE, log_line::QVConsumer_unregister_callback_fd,
                  "QVConsumer_unregistercallback_fd(" << address(socket) << ")");
    return guarded([&] {
        if (!present(consumer, socket, err)) return false;
        return fail_without_collector(err);
    });
}

bool QVConsumer_get_notify_socket(QVConsumer* consumer, const StringRef* prefix, uint64_t** socket,
                                  Error** err) {
    return guarded([&] {
        if (!present(consumer, prefix, socket, err)) return false;
        *socket = nullptr;
        return fail_without_collector(err);
    });
}

bool QVConsumer_dispatch(QVConsumer* consumer, int32_t /*timeout_ms*/, Error** err) {
    // Returns at once whatever timeout is given. A host that loops on it gets the same refusal
    // each time; the wait for records is `QVConsumer_poll_data_queues`.
    return guarded([&] {
        if (!present(consumer, err)) return false;
        return fail_without_collector(err);
    });
}

bool QVConsumer_dispatch_fd(QVConsumer* consumer, uint64_t* socket, Error** err) {
    return guarded([&] {
        if (!present(consumer, socket, err)) return false;
        return fail_without_collector(err);
    });
}

// ---- Logging ----------------------------------------------------------------------------------

bool QVConsumer_log_open(const StringRef* path, bool append, Error** err) {
    return guarded([&] {
        // The log belongs to the process, so no consumer is asked for. True means that an attempt
        // was made; whether the file was opened is told by `*err`, which is written on success
        // too.
        if (!present(path, err)) return false;
        if (any_holds_nul(path)) return refuse_nul(err);
        *err = new_error(qv::QVConsumer::log_open(text_of(path), append));
        return true;
    });
}

void QVConsumer_log_close(void) {
    guarded([] {
        brio::Logger::close();
        return true;
    });
}

void QVConsumer_enable_verbose_logging(void) {
    guarded([] {
        brio::Logger::set_debug(brio::DEB_APP);
        // The level at which this interface writes the trace of its own calls, so this is what
        // makes those lines appear.
        brio::Logger::set_debug(brio::DEB_TRACE);
        return true;
    });
}

void QVConsumer_disable_verbose_logging(void) {
    // Clears the whole mask and so also turns off debug levels that were set by other means than
    // `QVConsumer_enable_verbose_logging`.
    brio::Logger::m_debug_mask.store(0);
}

void QVConsumer_set_logging_callback(LoggingCallback callback) {
    guarded([&] {
        // Stored first, so that a batch coming through the hook as soon as it is installed finds
        // its callback, and so that any batch starting after the wait below reads the new one.
        host_logging_callback.store(callback);
        {
            // Covers the hook, the logger's sink and `saved_sink` together, so that two threads
            // setting callbacks cannot leave one's hook with the other's sink.
            std::lock_guard lock(qv::log_hook_mutex);
            if (callback != nullptr) {
                qv::log_batch_hook = forward_log_batch;
                const brio::LogSink replaced = brio::Logger::m_sink.exchange(qv::convert_log_batch);
                // When a second callback replaces a first, the exchange returns
                // `convert_log_batch` itself. Saving that would make a later removal put the
                // bridge back in place of the sink from before the first callback.
                if (saved_sink == nullptr && replaced != qv::convert_log_batch)
                    saved_sink = replaced;
            } else {
                // Removing the callback brings back the earlier sink. If none was saved, the sink
                // is left as it is, and a batch that still comes through finds no hook.
                qv::log_batch_hook = nullptr;
                if (saved_sink != nullptr) brio::Logger::m_sink.store(saved_sink);
            }
        }
        // Waits out a batch that took the old callback; from inside the callback that batch is
        // this thread's own, and the new callback takes over from the next one.
        if (!inside_logging_callback) {
            // Taken and given up at once: getting it is the whole point, as it shows that no batch
            // holds a share any more. The hook's mutex has been released by then, so the wait does
            // not keep it from others. Afterwards the host may unload the old callback.
            const std::unique_lock in_use(logging_callback_in_use);
        }
        return true;
    });
}

bool QVConsumer_log(const char* text, uint32_t level) {
    if (text == nullptr) return false;
    // A record below the log's current level is dropped on purpose, so the call counts as a
    // success. Testing first also saves building a record that would not be written.
    if (!brio::Logger::admits(level)) return true;
    return guarded([&] {
        // The record names this source file and the fixed number from `log_line`, not the host's
        // own position, so records of the host can be told from the library's by that pair.
        brio::Logger::write(brio::LogRecord(text, static_cast<std::int32_t>(level), __FILE__,
                                            log_line::QVConsumer_log));
        return true;
    });
}

}  // extern "C"
