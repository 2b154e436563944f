#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brio/brio_busmessage.h"
#include "brio/brio_immortal.h"
#include "brio/brio_networking.h"
#include "brio/brio_system.h"

namespace brio {

/// `sender` is "process:name", which `PostOffice::post` takes back as a destination.
using BusHandler = void (*)(std::int32_t id, const std::string& sender, const std::string& subject,
                            const std::string& data, void* user_data);

struct BusSubscription {
    std::int32_t id;
    std::string pattern;
    std::string help;
    BusHandler handler;
    void* user_data;
    bool own_thread;
    bool replies_itself;
};

/// One message matched with one subscription.
struct BusDelivery {
    std::int32_t id;
    BusHandler handler;
    void* user_data;
    std::string sender;
    std::string subject;
    std::string data;
};

/// The local control bus, which carries short commands and their replies between the processes of
/// one host. It opens on first use and stays open. Any thread may call any member; those that
/// return an int return a status.
class PostOffice {
public:
    static PostOffice& instance();

    /// The bus lock: recursive, and taken before the logger's.
    static sys_mutex& mutex();

    /// With `own_thread` each matching message calls the handler on a new thread, without the bus
    /// lock; otherwise it waits for `dispatch_pending`. Unless the handler `replies_itself`, the
    /// sender gets an empty negative reply.
    int subscribe(std::string_view pattern, std::string help, BusHandler handler, void* user_data,
                  bool replies_itself, bool own_thread, std::int32_t& id);

    /// Drops the subscription's pending deliveries; one already on its thread still runs.
    int unsubscribe(std::int32_t id);

    /// `destination` is "process:name", or empty for this process.
    int post(std::string_view destination, std::string subject, std::string data);

    void reply(const BusMessage& received, bool positive, std::string text);

    /// Runs the deliveries that wait for it, in the order they came, on the calling thread and
    /// without the bus lock.
    void dispatch_pending();

    /// -1, logged, when the message does not fit in a datagram.
    static int encode(const BusMessage& message, std::string& datagram);

    /// -1, logged, unless the datagram is exactly zero to six complete strings. Upper-cases the
    /// subject and lower-cases the destination name.
    static int decode(std::string_view datagram, BusMessage& message);

private:
    friend class Immortal<PostOffice>;
    PostOffice();

    // Everything below runs under the bus lock, but for the reader's wait for a datagram.
    int open_on_use();
    int open();
    int start_reader();
    int sendto(const BusMessage& message);
    void renew_identity();

    static int reader_main(void* office);
    void read_socket_loop();
    /// `length` is the datagram's own, which may exceed what `bytes` kept of it.
    void receive(std::string_view bytes, std::size_t length, const SockAddr& sender);
    bool accepts(const BusMessage& message) const;
    std::string answer_internal(const BusMessage& message) const;
    std::string describe_subscriptions() const;
    void route(const BusMessage& message);
    void refuse(const BusMessage& message, std::string text);
    static bool deliver(const BusDelivery& delivery);
    std::optional<BusDelivery> take_pending();

    std::string m_name;
    std::int32_t m_process_id = 0;
    Socket m_socket;  ///< Closed until first used, and again after a failed read.

    std::vector<BusSubscription> m_subscriptions;  ///< In the order of subscribing.
    std::int32_t m_id_count = 0;                   ///< Ids handed out so far, freed or not.
    std::vector<std::int32_t> m_free_ids;          ///< Reused last freed first.

    std::deque<BusDelivery> m_pending;
};

}  // namespace brio
