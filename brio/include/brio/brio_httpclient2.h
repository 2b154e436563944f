#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brio/brio_cancellation.h"
#include "brio/brio_httpmessage.h"

struct curl_slist;

namespace brio {

/// Performs HTTP and HTTPS requests, never through a proxy. One thread at a time uses a client;
/// different clients may transfer at once.
///
/// The server's certificate and name are always verified: against SSL_CERT_FILE and SSL_CERT_DIR
/// when either is set at the time of the transfer, otherwise against the system's store. When
/// CURLOPT_VERBOSE is set at the process's first transfer, every transfer is traced on standard
/// error, with credentials masked and without the bodies.
class HttpClient {
public:
    static constexpr std::chrono::milliseconds no_time_limit{0};

    /// `time_limit` bounds each transfer as a whole, from the name look-up to the last byte. A
    /// transfer gives up within about a second of `cancellation`, which outlives the client; none
    /// when it is null.
    explicit HttpClient(std::chrono::milliseconds time_limit = no_time_limit,
                        const Cancellation* cancellation = nullptr)
        : m_time_limit(time_limit), m_cancellation(cancellation) {}

    /// Returns 0 when an answer arrived, whatever its status; libcurl's code when the transfer
    /// failed or was cancelled; -1 when the request cannot be made or the answer is malformed.
    int send(HttpResponse& response, const HttpRequest& request);

    /// These run by themselves when the library is loaded and unloaded. The clean-up does nothing
    /// while any client holds a handle; once it is done, no client gets one.
    static void global_init();
    static void global_cleanup();

private:
    static constexpr std::size_t error_text_size = 256;

    struct HandleDeleter {
        void operator()(void* handle) const;
    };
    struct Transfer;

    int init();
    int perform(const std::string& url, HttpMethod method, std::string_view body,
                HttpVersion version, curl_slist* headers, HttpResponse& response);
    void set_callbacks(Transfer& transfer);

    static int parse_response(const std::vector<std::string>& lines, HttpResponse& response);
    static std::size_t on_header(char* bytes, std::size_t size, std::size_t count, void* transfer);
    static std::size_t on_write(char* bytes, std::size_t size, std::size_t count, void* transfer);
    static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* transfer);
    static int on_progress(void* transfer, std::int64_t, std::int64_t, std::int64_t, std::int64_t);

    std::chrono::milliseconds m_time_limit;
    const Cancellation* m_cancellation;
    std::array<char, error_text_size> m_error_text{};
    std::unique_ptr<void, HandleDeleter> m_handle;
};

}  // namespace brio
