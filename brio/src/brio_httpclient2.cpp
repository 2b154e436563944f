#include "brio/brio_httpclient2.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <type_traits>

#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "brio/brio_file.h"
#include "brio/brio_logger.h"
#include "brio/brio_system.h"
#include "brio_httpsecrets.h"

namespace brio {
namespace {

constexpr std::string_view white_space = " \t\n\v\f\r";

/// The host may exit while another thread is in a transfer, so libcurl is cleaned up only when no
/// handle exists, and stays closed from then on.
class HandleCount {
public:
    bool acquire() {
        int count = m_count.load();
        while (count != closed) {
            if (m_count.compare_exchange_weak(count, count + 1)) return true;
        }
        return false;
    }

    void release() { --m_count; }

    bool close_if_unused() {
        int unused = 0;
        return m_count.compare_exchange_strong(unused, closed);
    }

private:
    static constexpr int closed = -1;

    std::atomic<int> m_count{0};
};

constinit HandleCount handle_count;

/// Stands in for libcurl's own trace, which shows credentials.
class Trace {
public:
    void attach(CURL* handle) {
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, on_trace);
        curl_easy_setopt(handle, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    }

private:
    /// Standard error may be a pipe whose reader has gone; that must not raise SIGPIPE in the host.
    static void write_trace(std::string_view text) { write_all(STDERR_FILENO, text); }

    /// libcurl reports headers in whatever pieces it sent them, and only whole lines can be masked.
    struct Direction {
        const char* prefix;
        std::string pending{};
        HeaderMasker masker{};

        void add(std::string_view bytes) {
            pending.append(bytes);
            for (std::size_t end = 0; (end = pending.find('\n')) != std::string::npos;) {
                std::string_view line(pending.data(), end);
                if (line.ends_with('\r')) line.remove_suffix(1);
                write_trace(std::string(prefix) + ' ' + masker.mask(line) + '\n');
                pending.erase(0, end + 1);
            }
        }
    };

    static int on_trace(CURL* /*handle*/, curl_infotype type, char* bytes, std::size_t size,
                        void* context) try {
        auto& trace = *static_cast<Trace*>(context);
        if (type == CURLINFO_TEXT) write_trace("* " + std::string(bytes, size));
        if (type == CURLINFO_HEADER_OUT) trace.m_sent.add({bytes, size});
        if (type == CURLINFO_HEADER_IN) trace.m_received.add({bytes, size});
        return 0;
    } catch (...) {
        return 0;
    }

    Direction m_sent{">"};
    Direction m_received{"<"};
};

bool is_verbose() {
    static const bool verbose = std::getenv("CURLOPT_VERBOSE") != nullptr;
    return verbose;
}

curl_socket_t open_socket(void* /*context*/, curlsocktype /*purpose*/, curl_sockaddr* address) {
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

const char* non_empty_variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

void set_verification(CURL* handle) {
    constexpr long verify_name = 2;
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, verify_name);

    const char* file = non_empty_variable("SSL_CERT_FILE");
    const char* folder = non_empty_variable("SSL_CERT_DIR");
    if (file == nullptr && folder == nullptr) return;
    curl_easy_setopt(handle, CURLOPT_CAINFO, file);
    curl_easy_setopt(handle, CURLOPT_CAPATH, folder);
}

void set_connection(CURL* handle, const std::string& url, std::chrono::milliseconds time_limit) {
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // The empty text also overrides a proxy named in the environment.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
    // Otherwise a transfer that is out of time still waits for a name look-up that hangs.
    curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
}

bool set_method(CURL* handle, HttpMethod method, curl_off_t body_length) {
    switch (method) {
        case HttpMethod::GET: curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L); return true;
        case HttpMethod::HEAD: curl_easy_setopt(handle, CURLOPT_NOBODY, 1L); return true;
        case HttpMethod::DELETE:
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
            return true;
        case HttpMethod::POST:
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, body_length);
            return true;
        case HttpMethod::PUT:
            curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, body_length);
            return true;
        default: BRIO_ERROR("HTTP request method not supported: " << name_of(method)); return false;
    }
}

bool set_version(CURL* handle, HttpVersion version) {
    if (version != HttpVersion::HTTP_1_0 && version != HttpVersion::HTTP_1_1) {
        BRIO_ERROR("HTTP request version has not been set");
        return false;
    }
    const long code =
        version == HttpVersion::HTTP_1_0 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1;
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, code);
    return true;
}

HttpVersion version_named(std::string_view name) {
    for (const HttpVersion version : {HttpVersion::HTTP_1_0, HttpVersion::HTTP_1_1}) {
        if (name == name_of(version)) return version;
    }
    return HttpVersion::UNKNOWN;
}

bool parse_status_line(std::string_view line, HttpResponse& response) {
    const std::size_t first_blank = line.find(' ');
    if (first_blank != std::string_view::npos) {
        const std::string_view version = line.substr(0, first_blank);
        response.version = version_named(version);
        if (response.version == HttpVersion::UNKNOWN) {
            BRIO_ERROR("HTTP version not recognized in response: " << version);
            return false;
        }
        // The reason may be empty, and its blank is gone with the trailing white space.
        const std::size_t second_blank = line.find(' ', first_blank + 1);
        response.reason = second_blank == std::string_view::npos ? std::string_view()
                                                                 : line.substr(second_blank + 1);
        return true;
    }
    BRIO_ERROR("Bad HTTP status line in response: " << line);
    return false;
}

bool parse_header_line(std::string_view line, HttpHeaders& headers) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;

    const std::size_t value = std::min(line.find_first_not_of(white_space, colon + 1), line.size());
    headers.add(line.substr(0, colon), line.substr(value));
    return true;
}

[[gnu::constructor]] void on_load() {
    HttpClient::global_init();
}

[[gnu::destructor]] void on_unload() {
    HttpClient::global_cleanup();
}

}  // namespace

/// What the callbacks of one transfer work on.
struct HttpClient::Transfer {
    HttpResponse& response;
    std::string_view unsent_body;
    const Cancellation* cancellation;
    std::vector<std::string> header_lines{};
    Trace trace{};
};

void HttpClient::global_init() {
    // OpenSSL would otherwise free its state at exit, under any thread that is still using it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

    const CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
    if (result != CURLE_OK) BRIO_PANIC("Error initializing libcurl: " << static_cast<int>(result));
}

void HttpClient::global_cleanup() {
    if (handle_count.close_if_unused()) curl_global_cleanup();
}

void HttpClient::HandleDeleter::operator()(void* handle) const {
    curl_easy_cleanup(handle);
    handle_count.release();
}

int HttpClient::init() {
    // The random engine has to be in place before TLS draws its first secret.
    sys_init_once();

    if (handle_count.acquire()) {
        m_handle.reset(curl_easy_init());
        if (m_handle) return 0;
        handle_count.release();
    }
    BRIO_ERROR("Error initializing CURL handle");
    return -1;
}

int HttpClient::send(HttpResponse& response, const HttpRequest& request) {
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> lines(nullptr, curl_slist_free_all);
    for (const auto& [name, value] : request.headers.list()) {
        const std::string line = std::string(name).append(": ").append(value);
        curl_slist* head = curl_slist_append(lines.get(), line.c_str());
        if (head == nullptr) return CURLE_OUT_OF_MEMORY;
        if (!lines) lines.reset(head);
    }
    return perform(request.url.url(), request.method, request.body.bytes(), request.version,
                   lines.get(), response);
}

int HttpClient::perform(const std::string& url, HttpMethod method, std::string_view body,
                        HttpVersion version, curl_slist* headers, HttpResponse& response) {
    if (!m_handle && init() != 0) return -1;
    CURL* handle = m_handle.get();
    response.reset();

    Transfer transfer{response, body, m_cancellation};
    // The handle outlives the transfer and must keep no pointer into it.
    const std::unique_ptr<CURL, decltype(&curl_easy_reset)> options(handle, curl_easy_reset);
    set_callbacks(transfer);
    set_verification(handle);
    set_connection(handle, url, m_time_limit);
    if (!set_method(handle, method, std::ssize(body)) || !set_version(handle, version)) return -1;
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);

    if (const CURLcode result = curl_easy_perform(handle); result != CURLE_OK) {
        BRIO_DEBUG(DEB_APP, "Error during HTTP transfer: " << m_error_text.data());
        return result;
    }

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) {
        BRIO_ERROR("Unable to get status code from HTTP response");
        return -1;
    }
    response.status = static_cast<std::int32_t>(status);
    return parse_response(transfer.header_lines, response);
}

void HttpClient::set_callbacks(Transfer& transfer) {
    static_assert(error_text_size == CURL_ERROR_SIZE);
    CURL* handle = m_handle.get();
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, m_error_text.data());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
    if (transfer.cancellation != nullptr) {
        static_assert(std::is_same_v<curl_off_t, std::int64_t>);
        // libcurl calls it at least once a second, also while the server is silent.
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
    if (is_verbose()) transfer.trace.attach(handle);
}

int HttpClient::parse_response(const std::vector<std::string>& lines, HttpResponse& response) {
    if (lines.empty()) return 0;
    if (!parse_status_line(lines.front(), response)) return -1;

    HeaderMasker masker;
    for (auto line = lines.begin() + 1; line != lines.end(); ++line) {
        const std::string shown = masker.mask(*line);
        if (!parse_header_line(*line, response.headers)) {
            BRIO_ERROR("Bad HTTP header in response: " << shown);
            return -1;
        }
    }
    return 0;
}

std::size_t HttpClient::on_header(char* bytes, std::size_t size, std::size_t count,
                                  void* transfer) try {
    auto& lines = static_cast<Transfer*>(transfer)->header_lines;
    std::string_view line(bytes, size * count);
    line = line.substr(0, line.find_last_not_of(white_space) + 1);

    // A status line starts over, so that an interim response leaves nothing behind.
    if (line.starts_with("HTTP/")) lines.clear();
    if (!line.empty()) lines.emplace_back(line);
    return size * count;
} catch (...) {
    return CURL_WRITEFUNC_ERROR;
}

std::size_t HttpClient::on_write(char* bytes, std::size_t size, std::size_t count,
                                 void* transfer) try {
    static_cast<Transfer*>(transfer)->response.body.append(bytes, size * count);
    return size * count;
} catch (...) {
    return CURL_WRITEFUNC_ERROR;
}

int HttpClient::on_progress(void* transfer, std::int64_t, std::int64_t, std::int64_t,
                            std::int64_t) {
    // Anything but 0 ends the transfer with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<Transfer*>(transfer)->cancellation->cancelled() ? 1 : 0;
}

std::size_t HttpClient::on_read(char* buffer, std::size_t size, std::size_t count, void* transfer) {
    std::string_view& unsent = static_cast<Transfer*>(transfer)->unsent_body;
    const std::size_t copied = unsent.copy(buffer, size * count);
    unsent.remove_prefix(copied);
    return copied;
}

}  // namespace brio
