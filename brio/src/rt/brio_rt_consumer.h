#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brio/brio_system.h"
#include "brio_consumerconnection.h"
#include "brio_rt_fidcache.h"

// A client of the keyed-record service. The application asks for records by service and key; each
// request is bound to a stream, whose tag the server puts on every message of it. The application's
// thread calls `dispatch`, which runs the control handling of tag 0 and the request callbacks of
// the other streams, keeping each stream's latest image when the record cache is on.

namespace brio {

inline constexpr std::int32_t RT_E_NOT_ALLOWED = -59;
inline constexpr std::int32_t RT_E_NOT_CONNECTED = -61;

class RT_Consumer;

/// The variable that holds a consumer. `dispatch` empties it when it destroys the consumer.
using RT_ConsumerRef = std::unique_ptr<RT_Consumer>;

/// Called by `dispatch` for a request's messages, with the message's tag set to `index`. The
/// handle and the message are valid during the call only.
using RT_RequestCallback = void (*)(std::uint32_t index, RT_Message& message,
                                    RT_RecordHandle& handle, void* closure);
/// Called by `dispatch` for every control message.
using RT_ControlCallback = void (*)(std::uint8_t connected, RT_Message& message, void* closure);

enum RT_TagState : std::int32_t {
    RT_TAG_FREE,
    RT_TAG_HELD,        ///< Recorded while its service is not connected.
    RT_TAG_REQUESTED,   ///< Sent, no complete image yet.
    RT_TAG_OPEN,        ///< Complete image, data current.
    RT_TAG_STALE,       ///< Complete image, data stale.
    RT_TAG_CANCELLING,  ///< Cancel sent, waiting for the final message.
    RT_TAG_RECOVERING,  ///< Its service went away; requested again when it comes back.
    RT_TAG_CLOSED,      ///< Final message received; waiting to be released.
};

/// Every member takes the consumer's lock, which a dispatch holds throughout, so callbacks may call
/// them on the dispatching thread. Other threads may call them too, except that none may use the
/// consumer once its destruction has been asked for.
class RT_Consumer {
public:
    /// None, logged, when its wake-up sockets cannot be opened.
    static RT_ConsumerRef create(bool record_cache);
    virtual ~RT_Consumer();
    RT_Consumer(const RT_Consumer&) = delete;
    RT_Consumer& operator=(const RT_Consumer&) = delete;

    /// Connects to the server on `port` of this host and opens the consumer. 0,
    /// `RT_E_NOT_ALLOWED` when it is open already, or `RT_E_NOT_CONNECTED`.
    std::int32_t connect(std::uint16_t port);

    /// Sends a login; the server answers with CONNECTED and the services it offers. The
    /// authentication data is never logged. 0 or `RT_E_NOT_CONNECTED` when the consumer is closed.
    std::int32_t login(std::string_view service, std::string_view user, std::string_view auth);
    std::int32_t logout(std::string_view service, std::string_view user);

    struct Request {
        std::string_view service;
        std::string_view key;
        bool snapshot = false;
        RT_RequestCallback callback = nullptr;
        void* closure = nullptr;
        std::string_view options = {};
        std::string_view attributes = {};
    };

    /// Adds a request and gives its index. It is sent at once when its service is connected, else
    /// when the service comes. Always 0.
    std::int32_t request(const Request& request, std::uint32_t& index);

    /// Ends a request; its callback is not called again. The stream is cancelled at the server
    /// when no other request shares it. 0 or `RT_E_NOT_ALLOWED` for an unknown index.
    std::int32_t cancel(std::uint32_t index);

    void set_control_callback(RT_ControlCallback callback, void* closure);

    /// Called on the network thread whenever messages arrive for an idle consumer, to wake the
    /// thread that dispatches; it must not disconnect or destroy the consumer.
    void set_messages_available(RT_MessagesAvailable callback, void* closure);

    /// From inside a callback: `dispatch` destroys the consumer once the callback returns.
    /// `RT_E_NOT_ALLOWED` outside a dispatch.
    std::int32_t request_destruction();

    /// Handles every queued message. 0 when connected at the end, `RT_E_NOT_CONNECTED` when not or
    /// when a disconnect from a callback freed the stream being called, `RT_E_NOT_ALLOWED` when a
    /// dispatch runs already, `RT_E_SHUTDOWN` when there is no consumer, it is closed, or was
    /// destroyed, or a TERMINATE was not answered.
    static std::int32_t dispatch(RT_ConsumerRef& consumer);

    /// Stops the connection. The first disconnect of an open consumer queues a DISCONNECTED
    /// message for the next dispatch, which closes every stream; a further one frees every stream
    /// and request. Always 0.
    static std::int32_t disconnect(RT_ConsumerRef& consumer);

    /// Cancels a stream at the server or releases it, by its state. 0 or `RT_E_NOT_ALLOWED`.
    std::int32_t cancel_server(std::int32_t tag);

    // State, for the owner's checks on the dispatching thread.
    bool connected() const { return m_connected; }
    RT_TagState tag_state(std::int32_t tag) const;
    std::int32_t tag_of(std::uint32_t index) const;
    std::size_t tag_count() const { return m_tags.size(); }
    std::size_t request_count() const { return m_requests.size(); }
    const std::set<std::string, std::less<>>& connected_services() const { return m_services; }
    std::uint64_t messages_dispatched() const { return m_dispatched; }

private:
    static constexpr std::uint32_t entry_free = 0xFFFFFFFF;

    struct TagEntry {
        std::int32_t tag = -1;
        std::uint8_t mark = 0;  // 1 in a callback, 2 free on return, 3 release on return
        std::int32_t state = RT_TAG_FREE;
        std::vector<std::uint32_t> requests;
        std::string service;
        std::string key;
        RT_RecordHandle handle;
    };

    struct RequestEntry {
        std::uint32_t in_use = entry_free;
        std::int32_t tag = 0;
        RT_RequestPtr request;
        RT_RequestCallback callback = nullptr;
        void* closure = nullptr;
    };

    struct StreamHash {
        std::size_t operator()(const std::pair<std::string, std::string>& key) const noexcept;
    };
    using StreamMap =
        std::unordered_map<std::pair<std::string, std::string>, std::int32_t, StreamHash>;

    explicit RT_Consumer(bool record_cache);

    std::int32_t disconnect_locked();
    std::int32_t handle_data(std::unique_ptr<RT_Message>& message);
    std::int32_t handle_requested(TagEntry& entry, std::unique_ptr<RT_Message>& message);
    /// The control types, matched by `control_type`.
    enum class Control;
    static Control control_type(std::string_view type);
    std::int32_t handle_control(RT_Message& message);
    void note_control(Control control, const RT_Message& message,
                      const std::vector<std::string>& services);
    std::int32_t follow_control(Control control, const std::vector<std::string>& services,
                                std::uint32_t disconnects);
    std::int32_t call(TagEntry& entry, std::uint32_t index, RT_Message& message,
                      RT_RecordHandle& handle);
    std::int32_t notify(TagEntry& entry, RT_Message& message);
    void report_bad_state(const TagEntry& entry, const RT_Message& message);
    void cancel_invalid(std::int32_t tag, const RT_Message& message);

    void service_back(const std::string& service);
    std::int32_t service_gone(const std::string& service);

    TagEntry& allocate_tag();
    void release_tag(TagEntry& entry);
    std::uint32_t allocate_request();
    void free_request(std::uint32_t index);
    RequestEntry* request_entry(std::uint32_t index);
    void reset_tables();

    sys_monitor m_lock;
    bool m_record_cache;
    bool m_connected = false;
    bool m_open = false;
    bool m_in_dispatch = false;
    bool m_destroy = false;
    bool m_disconnect_pending = false;
    std::uint32_t m_disconnect_count = 0;
    ConsumerConnection m_connection;
    RT_ControlCallback m_control_callback = nullptr;
    void* m_control_closure = nullptr;
    std::vector<std::uint32_t> m_notify;
    StreamMap m_streams{8};
    std::set<std::string, std::less<>> m_services;
    std::vector<std::unique_ptr<TagEntry>> m_tags;
    std::vector<std::int32_t> m_free_tags;
    std::vector<std::unique_ptr<RequestEntry>> m_requests;
    std::vector<std::uint32_t> m_free_requests;
    // Entries taken out of the tables by a disconnect while their callback ran.
    std::vector<std::unique_ptr<TagEntry>> m_orphans;
    std::string m_service_info;
    std::uint64_t m_dispatched = 0;
};

/// The window message that makes a dispatch window dispatch.
inline constexpr std::uint32_t RT_WM_DISPATCH = 0x0400 + 10;

/// A window of the dispatch class: its user data is the address of an `RT_ConsumerRef`, or none.
struct RT_DispatchWindow {
    void* user_data = nullptr;
};

/// The dispatch window's procedure: dispatches the consumer behind the window on
/// `RT_WM_DISPATCH`, then returns what the default procedure returns for every message.
std::intptr_t rt_disp_wnd_proc(RT_DispatchWindow* window, std::uint32_t message,
                               std::uintptr_t wparam, std::intptr_t lparam);

}  // namespace brio
