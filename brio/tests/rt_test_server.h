#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <zlib.h>

#include "brio/brio_networking.h"
#include "brio_consumerconnection.h"
#include "brio_rt_fidcache.h"

namespace rt_test {

using Field = std::pair<std::uint16_t, std::string>;

/// What `operator<<` writes for `value`.
template <typename T>
std::string printed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

/// A message with the given fields, in this order.
std::unique_ptr<brio::RT_Message> make_message(std::int32_t tag, std::uint8_t flags,
                                               std::string_view key,
                                               std::initializer_list<Field> fields = {});

/// A control message naming services in fields 9000.
std::unique_ptr<brio::RT_Message> make_control(std::string_view type,
                                               std::initializer_list<std::string> services = {});

/// The record service on loopback, one client at a time. It records the requests it receives and
/// sends what the test tells it to, compressed as the service does.
class TestServer {
public:
    TestServer();
    ~TestServer();

    std::uint16_t port() const { return m_port; }

    /// The next request received, within the test's patience.
    std::optional<brio::RT_Request> next_request();
    /// True when no request arrives for a short while.
    bool quiet();
    /// Forgets the requests received so far.
    void forget_requests();

    /// Waits for a client and sends it a message frame.
    void send(const brio::RT_Message& message);
    /// Waits for a client and sends it these bytes, compressed unless told otherwise.
    void send_bytes(std::string_view bytes, bool compress = true);

    /// Closes the client's connection.
    void drop();
    /// True once a client is connected.
    bool wait_for_client();
    /// True once the client has gone.
    bool wait_for_no_client();

private:
    void run();
    void wake();
    void close_client();
    void accept_client();
    void read_client();

    brio::Socket m_listener;
    std::uint16_t m_port = 0;
    brio::Socket m_stop_read;
    brio::Socket m_stop_write;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    brio::sys_socket m_client = brio::invalid_socket;
    z_stream m_deflate{};
    bool m_deflating = false;
    std::atomic<bool> m_drop{false};
    std::string m_received;
    std::deque<brio::RT_Request> m_requests;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

}  // namespace rt_test
