#pragma once

#include <string>
#include <string_view>

namespace brio {

/// Whether the value of this header, in a request or a response, must not be shown.
bool is_credential_header(std::string_view name);

/// Makes the lines of a header section fit to be shown. It must see them all, in order, because a
/// value may be folded over several lines.
class HeaderMasker {
public:
    /// `line` has no line ending.
    std::string mask(std::string_view line);

private:
    bool m_in_credential = false;
};

}  // namespace brio
