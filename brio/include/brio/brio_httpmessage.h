#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brio {

struct sys_monitor;

enum class HttpMethod : std::int32_t { GET = 1, POST, HEAD, CONNECT, DELETE, OPTIONS, PUT, TRACE };
enum class HttpVersion : std::int32_t { UNKNOWN = 0, HTTP_1_0, HTTP_1_1 };

std::string_view name_of(HttpMethod method);
std::string_view name_of(HttpVersion version);

/// Orders the names of headers and of query parameters without regard to case.
struct HttpNameLess {
    using is_transparent = void;
    bool operator()(std::string_view left, std::string_view right) const;
};

/// A URL by its parts, which go into it as they are. Call `rebuild` after assigning one.
class HttpUrl {
public:
    std::string scheme;  ///< Empty stands for "http".
    std::string host;
    std::string path = "/";
    std::string query;     ///< Without the "?".
    std::string fragment;  ///< Without the "#".

    /// Puts "/" in front of a path that lacks it, and rebuilds.
    void set_path(std::string_view text);
    void rebuild();

    /// The whole URL; only the target while there is no host.
    const std::string& url() const { return m_url; }
    /// The path, the query and the fragment.
    const std::string& target() const { return m_target; }

private:
    std::string m_url = "/";
    std::string m_target = "/";
};

struct HttpQuery {
    std::map<std::string, std::vector<std::string>, HttpNameLess> parameters;
    /// Joins the values of one name, as in "a=1,2". With 0 the name is repeated: "a=1&a=2".
    char separator = 0;

    /// The escaped text, for `HttpUrl::query`.
    std::string to_string() const;
};

/// Headers in the order and spelling of their first insertion. Names match in any case.
class HttpHeaders {
public:
    using Header = std::pair<std::string, std::string>;

    /// A name that is already there gets "," and `value` appended to its value.
    void add(std::string_view name, std::string_view value);
    /// Leaves `value` alone when there is no such header.
    bool find(std::string_view name, std::string& value) const;
    void clear();

    const std::vector<Header>& list() const { return m_list; }

private:
    std::vector<Header> m_list;
    std::map<std::string, std::size_t, HttpNameLess> m_index;
};

/// The bytes of a body. It belongs to one thread, except between `attach` and `mark_ready`, when
/// one other thread may append and every reader waits.
class HttpBuffer {
public:
    static constexpr std::size_t initial_capacity = 512;

    HttpBuffer() { m_bytes.reserve(initial_capacity); }

    /// Makes room for `length` bytes in all. Growing at least doubles the capacity.
    void reserve(std::size_t length);
    void append(const char* bytes, std::size_t count);
    /// Keeps the capacity.
    void clear();

    std::string_view bytes() const;
    std::size_t capacity() const { return m_bytes.capacity(); }

    /// Hands the buffer to a writer on another thread. `guard` must outlive that writer's calls and
    /// the first read.
    void attach(sys_monitor& guard);
    /// The writer's last call.
    void mark_ready();
    /// Waits for `mark_ready` and detaches the guard. Returns at once without one.
    void wait_ready() const;

private:
    std::vector<char> m_bytes;
    mutable sys_monitor* m_guard = nullptr;
    bool m_ready = true;
};

struct HttpRequest {
    HttpRequest() { url.scheme = "http"; }

    /// The only form in which a request may be logged: it masks the values of credential headers,
    /// and gives the length of the body in place of its contents.
    static void print(std::ostream& out, const HttpRequest& request, bool with_headers,
                      bool with_body);

    HttpUrl url;
    HttpQuery query;  ///< Sent only once its text has been put into `url`.
    HttpHeaders headers;
    HttpBuffer body;
    HttpMethod method = HttpMethod::GET;
    HttpVersion version = HttpVersion::HTTP_1_1;
};

struct HttpResponse {
    static constexpr std::int32_t ok = 200;
    static constexpr std::int32_t unauthorized = 401;
    static constexpr std::int32_t internal_server_error = 500;

    /// Back to the defaults, keeping the body's capacity.
    void reset();

    HttpVersion version = HttpVersion::HTTP_1_1;
    std::int32_t status = ok;
    std::string reason = "OK";
    HttpHeaders headers;
    HttpBuffer body;
};

}  // namespace brio
