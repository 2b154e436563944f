/*
 * QVConsumer: the C interface of the market-data client library.
 *
 * A host creates a consumer, drives its session (authenticate, connect, log in, subscribe,
 * recover, request files, disconnect), receives the outcomes of asynchronous operations as events
 * and takes the records it receives out of the consumer's data queues. The records themselves are
 * messages of namespace MD, read through the C++ classes of <md/md_message.h>.
 *
 * Conventions that hold for every function below
 * ----------------------------------------------
 * Results. A function that returns bool returns false only when a pointer it needs is null (the
 *   handle, a StringRef* argument, an out-pointer or err), and then neither acts nor writes
 *   through any out-pointer. The few further reasons for false are stated with their functions.
 *   Otherwise it returns true, whatever the outcome of the operation.
 *
 * Outcomes. A function whose last parameter is Error** err writes a new Error handle into *err on
 *   every call that returns true; success is code 0 with an empty description. Whatever *err held
 *   before is overwritten, not released. An _async function returns at once; its outcome arrives
 *   later as an Event of the same type through the EventCallback. The error codes are fixed:
 *     0 success                 7 the operation failed          13 refused by the server
 *     1 message not understood  8 bad argument or wrong state   14 timed out
 *     3 not found               9 no notification descriptor    15, 16 response without request
 *     5 already exists         10 connection or transport
 *   Code 1 is one part of the consumer not understanding another's message: a request that part
 *   does not serve, or an answer with too few frames or malformed.
 *
 * Ownership. Every handle and buffer that the library hands out is the host's, released with its
 *   delete function: Error_delete, Event_delete, LogMessage_delete, ToolkitMessage_delete,
 *   QVConsumer_delete, QVConsumer_delete_toolkit_message_array, QVConsumer_delete_string. Handles
 *   passed in stay the caller's. Every delete function accepts null. The one exception is the
 *   cell that ToolkitMessage_get_data hands out: see there.
 *
 * Strings. Texts pass as StringRef: a pointer and a 16-bit length, not NUL-terminated, possibly
 *   holding NUL bytes. As an argument, the library copies the bytes before the function returns
 *   and never keeps the pointer. As a result, the view points into the object that was read and
 *   stays valid until that object is changed (a *_copy into it) or released. A view holds at most
 *   65,535 bytes: the length of a longer text stops at 65,535, so such a view shows only the
 *   text's beginning. The contents of a file can be longer; QVConsumer_request_file hands them
 *   out whole, with a 64-bit length. Only QVConsumer_log takes a NUL-terminated text.
 *   A text that names something (a topic, file name, path, host, user, serial, key id or key)
 *   may not hold a NUL byte within its length: a function with err then hands back code 8, and
 *   one without it returns false; either does nothing else.
 *
 * Threads. Any host thread may call the session functions, several at once; a synchronous one
 *   blocks its thread until its command completes or the consumer's command timeout passes. The
 *   library calls the host on its own threads: the EventCallback on the consumer's event thread,
 *   the LoggingCallback on whichever thread writes to the log. A callback may call any function
 *   of this interface; a synchronous one called from a LoggingCallback may be refused (code 8).
 *   A handle may be read on several threads at once, but not changed (*_copy,
 *   ToolkitMessage_get_data, a delete other than QVConsumer_delete) while another thread uses it.
 *   QVConsumer_delete may be called on any thread, from either callback too, and while other
 *   threads are inside functions of that consumer: see there.
 *
 * Call traces. With verbose logging on, each consumer function that takes part in a session
 *   writes a DEBUG line as it starts: its name and its arguments, with the key of an
 *   authentication masked. Most calls then write DEBUG lines of the consumer's own: the
 *   operation's inner name with the same arguments (the key masked there too), and for a session
 *   operation "Processing command of type NAME, queue size: N" once its command runs. The
 *   getters, state queries, data-queue and logging functions write none.
 */
#ifndef QVCONSUMER_C_H
#define QVCONSUMER_C_H

#include <stdbool.h>
#include <stdint.h>

#if defined(QVCONSUMER_BUILDING)
#define QVCONSUMER_API __attribute__((visibility("default")))
#else
#define QVCONSUMER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records, handles and callbacks ---------------------------------------------------------- */

/** A view of text: `length` bytes from `data`. */
typedef struct StringRef {
    const char* data;
    uint16_t length;
} StringRef;

/** Opaque handles. */
typedef struct ConsumerHandle QVConsumer;
typedef struct Error Error;
typedef struct Event Event;
typedef struct LogMessage LogMessage;
typedef struct ToolkitMessage ToolkitMessage;

/** The type of an event, as Event_get_type gives it. */
enum QVConsumerEventType {
    QV_EVENT_STOP = 0,
    QV_EVENT_AUTHENTICATE = 1,
    QV_EVENT_CONNECTION_CHANGED = 2,  /* value "Connected": "1" or "0" */
    QV_EVENT_CONNECTION_RECOVERY = 3, /* value "LastHeartbeat" */
    QV_EVENT_CONNECT = 4,
    QV_EVENT_DISCONNECT = 5,
    QV_EVENT_LOGIN = 6,
    QV_EVENT_SUBSCRIBE = 7,
    QV_EVENT_UNSUBSCRIBE = 8,
    QV_EVENT_REQUEST_FILE = 9,       /* values "Filename" and "Contents" */
    QV_EVENT_SNAPSHOT_COMPLETE = 10, /* values "Topic" and "SnapshotCount" */
    QV_EVENT_RECOVER = 11,
    QV_EVENT_RECOVERY_COMPLETE = 12 /* values "Topic" and "MessageCount" */
};

/** The source of a data queue, as QVConsumer_get_source_for_queue gives it. */
enum QVConsumerSource { QV_SOURCE_LIVE = 0, QV_SOURCE_RECOVERY = 1 };

/** Log levels, for QVConsumer_log and LogMessage_get_level. */
enum QVConsumerLogLevel {
    QV_LOG_ALL = 0,
    QV_LOG_DEBUG = 1,
    QV_LOG_INFO = 2,
    QV_LOG_WARN = 3,
    QV_LOG_ERROR = 4,
    QV_LOG_PANIC = 5,
    QV_LOG_NONE = 6
};

/**
 * Called on the consumer's event thread once for each event of an asynchronous operation started
 * while the callback was installed, in the order the events were made. The event is the host's,
 * to release with Event_delete, during the call or later.
 */
typedef void (*EventCallback)(Event* event);

/** Kept by the consumer; no function of this interface calls it. */
typedef void (*DataCallback)(const StringRef* topic, void* payload, QVConsumer* consumer);

/**
 * Called once for each log record, on the thread that writes the log. The message is the host's,
 * to release with LogMessage_delete.
 */
typedef void (*LoggingCallback)(LogMessage* message);

/* ---- Error ------------------------------------------------------------------------------------
 */

/** Null when `description` is null. */
QVCONSUMER_API Error* Error_new(int32_t code, const StringRef* description);
QVCONSUMER_API Error* Error_new_copy(Error* source);
QVCONSUMER_API void Error_delete(Error* error);
/** The destination takes the source's code and description; views into it become invalid. */
QVCONSUMER_API bool Error_copy(Error* destination, Error* source);
QVCONSUMER_API bool Error_error_code(Error* error, int32_t* code);
QVCONSUMER_API bool Error_description(Error* error, StringRef* description);
/** Equal when the codes are equal and the descriptions equal byte for byte. */
QVCONSUMER_API bool Error_equals(Error* a, Error* b, bool* equal);

/* ---- Event ------------------------------------------------------------------------------------
 */

/** Type 0, success, no values. */
QVCONSUMER_API Event* Event_new(void);
QVCONSUMER_API Event* Event_new_copy(Event* source);
QVCONSUMER_API void Event_delete(Event* event);
QVCONSUMER_API bool Event_copy(Event* destination, Event* source);
/** A new Error handle, the host's, which outlives the event. */
QVCONSUMER_API bool Event_get_error(Event* event, Error** error);
QVCONSUMER_API bool Event_get_type(Event* event, int32_t* type);
/** The request id of the operation: 36 lower-case hexadecimal characters with dashes. */
QVCONSUMER_API bool Event_get_id(Event* event, StringRef* id);
/** Keys are compared without regard to case. */
QVCONSUMER_API bool Event_has_value(Event* event, const StringRef* key, bool* present);
/** A key that the event lacks gives an empty view. */
QVCONSUMER_API bool Event_get_value(Event* event, const StringRef* key, StringRef* value);
/** Every value, as "KEY: value, KEY: value". */
QVCONSUMER_API bool Event_get_all_values(Event* event, StringRef* text);

/* ---- LogMessage -------------------------------------------------------------------------------
 */

QVCONSUMER_API LogMessage* LogMessage_new(void);
QVCONSUMER_API LogMessage* LogMessage_new_copy(LogMessage* source);
QVCONSUMER_API void LogMessage_delete(LogMessage* message);
QVCONSUMER_API bool LogMessage_get_text(LogMessage* message, StringRef* text);
/** The base name of the source file that wrote the record. */
QVCONSUMER_API bool LogMessage_get_filename(LogMessage* message, StringRef* filename);
/** Seconds since 1970, its low 32 bits as a signed number. */
QVCONSUMER_API bool LogMessage_get_time(LogMessage* message, int32_t* time);
QVCONSUMER_API bool LogMessage_get_microseconds(LogMessage* message, int32_t* microseconds);
/** One of QVConsumerLogLevel. */
QVCONSUMER_API bool LogMessage_get_level(LogMessage* message, int32_t* level);
QVCONSUMER_API bool LogMessage_get_line_number(LogMessage* message, int32_t* line);
QVCONSUMER_API bool LogMessage_get_thread_id(LogMessage* message, uint64_t* thread_id);

/* ---- ToolkitMessage ---------------------------------------------------------------------------
 */

/** Also destroys the payload, unless ToolkitMessage_get_data took it. */
QVCONSUMER_API void ToolkitMessage_delete(ToolkitMessage* message);
QVCONSUMER_API bool ToolkitMessage_get_topic(ToolkitMessage* message, StringRef* topic);
/**
 * Takes the payload, an MD::MD_Message, out of the message: *payload becomes a new heap cell that
 * holds the MD::MD_Message* and owns it; the message keeps its topic and no payload, and a second
 * call gives a cell that holds null. No function of this interface releases the cell: a C++ host
 * takes it over as what it is, a std::unique_ptr<MD::MD_Message>, and deletes it as one:
 *
 *     void** cell = nullptr;
 *     ToolkitMessage_get_data(message, &cell);
 *     std::unique_ptr<std::unique_ptr<MD::MD_Message>> owner(
 *         reinterpret_cast<std::unique_ptr<MD::MD_Message>*>(cell));
 */
QVCONSUMER_API bool ToolkitMessage_get_data(ToolkitMessage* message, void*** payload);

/* ---- Consumer lifecycle and settings ----------------------------------------------------------
 */

/**
 * A new consumer with max(1, worker_count) workers and as many live data queues, plus one queue of
 * recovered data. The first argument is not used. Null when the consumer cannot be made.
 */
QVCONSUMER_API QVConsumer* QVConsumer_new(void* unused, int32_t worker_count);
/**
 * The same, with a high-water mark for each worker's sockets (0: none); a negative one gives null.
 * Above the mark, the updates that a full worker cannot take are dropped with no log line and no
 * event, so a host that falls behind a fast stream loses updates unseen.
 */
QVCONSUMER_API QVConsumer* QVConsumer_new_hwm(void* unused, int32_t worker_count,
                                              int32_t high_water_mark);
/**
 * Stops every thread of the consumer and releases it; no callback of it starts once this has
 * returned. The calls that wait on the consumer end first, all at once: a poll of its data queues
 * returns, a synchronous one returns with error 7; an asynchronous one still waiting gets no
 * event, and the events not yet delivered are dropped; an authentication under way, which a
 * server may hold up, is cut short within about a second. It then waits for every thread inside a
 * function of the consumer to leave, an EventCallback already running on another thread among
 * them, and frees it: a host must not delete while it holds a lock that its EventCallback takes.
 * Called from a callback (of this consumer or another, or the LoggingCallback), on any other
 * thread of the library or on a thread inside a function of any consumer, it returns at once,
 * and a thread of the library frees the consumer once those threads have left it. A call on the
 * consumer that starts once the delete has begun is a call on a released handle. It does not log
 * out: call QVConsumer_disconnect first for the server to see a logout.
 */
QVCONSUMER_API void QVConsumer_delete(QVConsumer* consumer);

/**
 * Installs the callback for events: each event reaches the callback stored when it is delivered.
 * Null means that operations started from now on produce no event; those of operations started
 * before still reach the callback stored last.
 */
QVCONSUMER_API bool QVConsumer_event_cb(QVConsumer* consumer, EventCallback callback);

QVCONSUMER_API bool QVConsumer_connected(QVConsumer* consumer, bool* connected);
QVCONSUMER_API bool QVConsumer_authenticated(QVConsumer* consumer, bool* authenticated);
QVCONSUMER_API bool QVConsumer_logged_in(QVConsumer* consumer, bool* logged_in);
/**
 * The topic in any case, with or without its final "|". True from the server's grant of the
 * subscription, before its confirmation, until the server confirms its unsubscription; a refused
 * unsubscription leaves it true. A refused subscription and a closed session end it (after a
 * break, until the rebuild has subscribed again). A subscription whose subscribe or unsubscribe
 * was never answered stays true until the next subscribe of its topic, or of one overlapping it.
 * False for a topic with a NUL byte.
 */
QVCONSUMER_API bool QVConsumer_is_subscribed(QVConsumer* consumer, const StringRef* topic,
                                             bool* subscribed);

/* Settings, in whole seconds unless named otherwise. Defaults: timeout 30 (0: none), snapshot
 * timeout 180, heartbeat timeout 2, heartbeat interval 5, max snapshot queue size 100000. The two
 * notify-queue limits (default 100 messages and 10 ms) batch the records of every data queue and
 * are shared by every consumer of the process. The timeout, heartbeat timeout, heartbeat interval
 * and max snapshot queue size hold 0 to 2,147,483,647; the snapshot timeout takes every value, and
 * its getter gives the low 32 bits. The notify-queue message limit takes every value, 0 acting as
 * 1 (every record makes its queue ready), and the time limit every value, 0 or less acting at
 * once. */
QVCONSUMER_API bool QVConsumer_get_timeout_sec(QVConsumer* consumer, int32_t* seconds);
QVCONSUMER_API bool QVConsumer_get_snapshot_timeout_sec(QVConsumer* consumer, int32_t* seconds);
QVCONSUMER_API bool QVConsumer_get_heartbeat_timeout_sec(QVConsumer* consumer, int32_t* seconds);
QVCONSUMER_API bool QVConsumer_get_heartbeat_interval_sec(QVConsumer* consumer, int32_t* seconds);
QVCONSUMER_API bool QVConsumer_get_max_snapshot_queue_size(QVConsumer* consumer, int32_t* size);
QVCONSUMER_API bool QVConsumer_get_notify_queue_message_limit(QVConsumer* consumer,
                                                              uint64_t* messages);
QVCONSUMER_API bool QVConsumer_get_notify_queue_time_limit_ms(QVConsumer* consumer,
                                                              int32_t* milliseconds);

/* The setters of the timeout, heartbeat timeout, heartbeat interval and max snapshot queue size
 * also return false for a value above 2,147,483,647, which they refuse: the setting keeps its
 * value, and a warning in the log names the setting, the value and the largest accepted. */
QVCONSUMER_API bool QVConsumer_set_timeout_sec(QVConsumer* consumer, uint32_t seconds);
QVCONSUMER_API bool QVConsumer_set_snapshot_timeout_sec(QVConsumer* consumer, uint32_t seconds);
QVCONSUMER_API bool QVConsumer_set_heartbeat_timeout_sec(QVConsumer* consumer, uint32_t seconds);
QVCONSUMER_API bool QVConsumer_set_heartbeat_interval_sec(QVConsumer* consumer, uint32_t seconds);
QVCONSUMER_API bool QVConsumer_set_max_snapshot_queue_size(QVConsumer* consumer, uint32_t size);
QVCONSUMER_API bool QVConsumer_set_notify_queue_message_limit(QVConsumer* consumer,
                                                              uint64_t messages);
QVCONSUMER_API bool QVConsumer_set_notify_queue_time_limit_ms(QVConsumer* consumer,
                                                              int32_t milliseconds);
/** Logs the largest age of a record at each stage of its way, every `seconds`. */
QVCONSUMER_API bool QVConsumer_enable_latency_tracking(QVConsumer* consumer, uint32_t seconds);
QVCONSUMER_API bool QVConsumer_disable_latency_tracking(QVConsumer* consumer);

/* ---- Session operations -----------------------------------------------------------------------
 */
/* Each synchronous function blocks until its operation completes or times out and writes its
 * outcome into *err; its _async twin returns at once and the outcome arrives as the Event of the
 * same type; an _async function also returns false for a name with a NUL byte (see Strings).
 * Topics are compared in upper case and end with "|", which is added when missing.
 * snapshot_mode 1 asks for a snapshot first; data_mode is 0 (real time), 1 (delayed) or 2
 * (canned). */

/**
 * Discovers the service's endpoints at `host` ("name:port"), logs the user in with a one-time
 * password and agrees a session key. The password's counter is kept in a file named by the key id
 * followed by ".data" in the folder `path`: `key` (hexadecimal) and `counter` start that file when
 * there is none, and with force_input they replace what it holds.
 */
QVCONSUMER_API bool QVConsumer_authenticate(QVConsumer* consumer, const StringRef* host,
                                            const StringRef* user, const StringRef* serial,
                                            const StringRef* key_id, const StringRef* key,
                                            const StringRef* counter, const StringRef* path,
                                            bool force_input, Error** err);
QVCONSUMER_API bool QVConsumer_authenticate_no_serial(QVConsumer* consumer, const StringRef* host,
                                                      const StringRef* user,
                                                      const StringRef* key_id, const StringRef* key,
                                                      const StringRef* counter,
                                                      const StringRef* path, bool force_input,
                                                      Error** err);
QVCONSUMER_API bool QVConsumer_connect(QVConsumer* consumer, Error** err);
/**
 * Unsubscribes everything, logs out and closes the connection. Every request still waiting for
 * the server is answered at once with error 7, an unsubscription with success. It also ends the
 * library's rebuild of a broken session, if one is under way, even when there is no connection
 * left to close: the consumer stays closed until the host connects again, and the rebuild's
 * CONNECTION_RECOVERY event comes with code 7. When the rebuild has no connection up at that
 * moment (it authenticates, or waits to try its authentication or connect again), the call ends
 * the rebuild, cuts short an authentication under way, keeps nothing of it, and returns code 8
 * "Already disconnected", as with nothing to close. The answers reach the host in this order:
 * those of the requests that the close answered (their callers woken, their events queued, in no
 * set order among them), then the disconnect's own, then, if every connection was up, the
 * CONNECTION_CHANGED event ("0").
 */
QVCONSUMER_API bool QVConsumer_disconnect(QVConsumer* consumer, Error** err);
/** Logs in, then fetches the field dictionary into "etc/field_map.txt" of the working folder. */
QVCONSUMER_API bool QVConsumer_log_in(QVConsumer* consumer, Error** err);
QVCONSUMER_API bool QVConsumer_log_in_request_file(QVConsumer* consumer, bool request_files,
                                                   Error** err);
/** With a snapshot, a SNAPSHOT_COMPLETE event follows once the snapshot has been delivered. */
QVCONSUMER_API bool QVConsumer_subscribe(QVConsumer* consumer, const StringRef* topic,
                                         int32_t snapshot_mode, int32_t data_mode, Error** err);
QVCONSUMER_API bool QVConsumer_unsubscribe(QVConsumer* consumer, const StringRef* topic,
                                           Error** err);
/**
 * Fetches a file from the server. *data becomes a new block of *length bytes (no NUL added),
 * empty when the operation failed, which the host releases with QVConsumer_delete_string.
 */
QVCONSUMER_API bool QVConsumer_request_file(QVConsumer* consumer, const StringRef* filename,
                                            void** data, uint64_t* length, Error** err);
/**
 * Recovers the topic's updates between the two times (nanoseconds since 1970, both included).
 * They arrive in the recovery data queue, and a RECOVERY_COMPLETE event follows them.
 */
QVCONSUMER_API bool QVConsumer_recover(QVConsumer* consumer, const StringRef* topic,
                                       int64_t start_epoch, int64_t end_epoch, int32_t data_mode,
                                       Error** err);

QVCONSUMER_API bool QVConsumer_authenticate_async(QVConsumer* consumer, const StringRef* host,
                                                  const StringRef* user, const StringRef* serial,
                                                  const StringRef* key_id, const StringRef* key,
                                                  const StringRef* counter, const StringRef* path,
                                                  bool force_input);
QVCONSUMER_API bool QVConsumer_authenticate_no_serial_async(
    QVConsumer* consumer, const StringRef* host, const StringRef* user, const StringRef* key_id,
    const StringRef* key, const StringRef* counter, const StringRef* path, bool force_input);
QVCONSUMER_API bool QVConsumer_connect_async(QVConsumer* consumer);
QVCONSUMER_API bool QVConsumer_disconnect_async(QVConsumer* consumer);
QVCONSUMER_API bool QVConsumer_log_in_async(QVConsumer* consumer);
QVCONSUMER_API bool QVConsumer_log_in_request_file_async(QVConsumer* consumer, bool request_files);
QVCONSUMER_API bool QVConsumer_subscribe_async(QVConsumer* consumer, const StringRef* topic,
                                               int32_t snapshot_mode, int32_t data_mode);
QVCONSUMER_API bool QVConsumer_unsubscribe_async(QVConsumer* consumer, const StringRef* topic);
/** The event's "Contents" is a view: a file longer than 65,535 bytes shows only its start. */
QVCONSUMER_API bool QVConsumer_request_file_async(QVConsumer* consumer, const StringRef* filename);
QVCONSUMER_API bool QVConsumer_recover_async(QVConsumer* consumer, const StringRef* topic,
                                             int64_t start_epoch, int64_t end_epoch,
                                             int32_t data_mode);

/* ---- Data queues ------------------------------------------------------------------------------
 */
/* A consumer with n workers has n + 1 data queues: indices 0 to n - 1 hold live records (source
 * 0), index n recovered ones (source 1). Records of one queue come out in the order they came in.
 * One thread at a time polls a consumer; any thread may swap. */

/**
 * Waits until a queue holds records or timeout_ms passes (negative: no limit; 0: do not wait),
 * then writes the indices of the queues that hold records into `indices`, which has room for
 * every queue, and their number into *count. False when the poll fails. A queue stays ready until
 * it is swapped.
 */
QVCONSUMER_API bool QVConsumer_poll_data_queues(QVConsumer* consumer, int32_t timeout_ms,
                                                uint64_t* indices, uint64_t* count);
/**
 * Takes every record waiting in the queue, oldest first: *messages becomes a new array of *count
 * handles (an array is made also for 0). The host releases each handle with ToolkitMessage_delete
 * and the array with QVConsumer_delete_toolkit_message_array. False when index is out of range.
 */
QVCONSUMER_API bool QVConsumer_swap_data_queue(QVConsumer* consumer, uint64_t index,
                                               ToolkitMessage*** messages, uint64_t* count);
/** False when index is out of range. */
QVCONSUMER_API bool QVConsumer_get_source_for_queue(QVConsumer* consumer, uint64_t index,
                                                    int32_t* source);
/** Releases the array alone, not the handles in it. */
QVCONSUMER_API void QVConsumer_delete_toolkit_message_array(ToolkitMessage** messages);
/** Releases a block from QVConsumer_request_file. */
QVCONSUMER_API void QVConsumer_delete_string(void* data);

/* A consumer of this interface delivers its records only through its data queues. The functions
 * below, which would route records to callbacks by topic prefix instead, store nothing: each
 * returns true with an Error of code 8 and sets *socket to null where it has one. */
/** Stores the callback in the consumer; nothing calls it. */
QVCONSUMER_API bool QVConsumer_register_initial_callback(QVConsumer* consumer,
                                                         DataCallback callback);
QVCONSUMER_API bool QVConsumer_register_callback(QVConsumer* consumer, const StringRef* prefix,
                                                 uint64_t** socket, Error** err);
QVCONSUMER_API bool QVConsumer_unregister_callback(QVConsumer* consumer, const StringRef* prefix,
                                                   Error** err);
QVCONSUMER_API bool QVConsumer_unregister_callback_fd(QVConsumer* consumer, uint64_t* socket,
                                                      Error** err);
QVCONSUMER_API bool QVConsumer_get_notify_socket(QVConsumer* consumer, const StringRef* prefix,
                                                 uint64_t** socket, Error** err);
QVCONSUMER_API bool QVConsumer_dispatch(QVConsumer* consumer, int32_t timeout_ms, Error** err);
QVCONSUMER_API bool QVConsumer_dispatch_fd(QVConsumer* consumer, uint64_t* socket, Error** err);

/* ---- Logging ----------------------------------------------------------------------------------
 */
/* The log is shared by every consumer of the process. Until it is opened, records go to standard
 * error. */

/**
 * Opens the log: a file, or "stdout" or "stderr". Without append an existing file is first moved
 * to its name followed by ".old". A log that cannot be opened gives code 13 and leaves the log
 * that was open as it was; a path with a NUL byte gives code 8.
 */
QVCONSUMER_API bool QVConsumer_log_open(const StringRef* path, bool append, Error** err);
QVCONSUMER_API void QVConsumer_log_close(void);
/** Adds the debug lines of the library, the call traces among them. */
QVCONSUMER_API void QVConsumer_enable_verbose_logging(void);
/** Removes every debug line. */
QVCONSUMER_API void QVConsumer_disable_verbose_logging(void);
/**
 * Every record goes to the callback from now on, and no longer to the log; null sends them back
 * to where they went before the first callback was installed. The one exception is a record
 * logged on a thread that is already writing the log, by the callback or by a function it calls:
 * while the logger's own thread writes the log such a record joins a later batch, but while each
 * thread writes what it logs (before a log is opened, as it closes and after, with LOGGER_ASYNC
 * off) it goes to standard error instead.
 *
 * The records reach the callback in batches, one call for each record; a callback that throws
 * still receives the rest of its batch. Replacing the callback, or clearing it, waits until no
 * batch that took the old one is still on its way: once this returns the old callback is never
 * called again. So a host must not hold a lock that its callback takes while it calls this.
 * Called from inside the callback, it does not wait: the batch under way goes on to the old
 * callback, and the new one takes over from the next batch.
 */
QVCONSUMER_API void QVConsumer_set_logging_callback(LoggingCallback callback);
/** Writes `text` at `level` (QVConsumerLogLevel) into the log. False only for a null text. */
QVCONSUMER_API bool QVConsumer_log(const char* text, uint32_t level);

#ifdef __cplusplus
}
#endif

#endif /* QVCONSUMER_C_H */
