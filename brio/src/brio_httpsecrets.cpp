#include "brio_httpsecrets.h"

#include <algorithm>
#include <array>

#include "brio/brio_httpmessage.h"
#include "brio/brio_secret.h"

namespace brio {
namespace {

constexpr std::string_view signature_prefix = "X-NuboSig-";
constexpr std::array<std::string_view, 4> session_headers{"X-Tov-Auth-Token", "X-Tov-TovSessionId",
                                                          "Cookie", "Set-Cookie"};

bool same_name(std::string_view left, std::string_view right) {
    const HttpNameLess less;
    return !less(left, right) && !less(right, left);
}

}  // namespace

bool is_credential_header(std::string_view name) {
    return same_name(name.substr(0, signature_prefix.size()), signature_prefix) ||
           std::any_of(session_headers.begin(), session_headers.end(),
                       [name](std::string_view header) { return same_name(name, header); });
}

std::string HeaderMasker::mask(std::string_view line) {
    if (line.starts_with(' ') || line.starts_with('\t')) {
        return m_in_credential ? std::string(" ").append(SECRET_MASK) : std::string(line);
    }
    const std::string_view name = line.substr(0, line.find_first_of(": \t"));
    m_in_credential = is_credential_header(name);
    return m_in_credential ? std::string(name).append(": ").append(SECRET_MASK) : std::string(line);
}

}  // namespace brio
