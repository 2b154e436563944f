#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace Corvane::Ravimore {

template <auto Free>
struct OpensslDeleter {
    void operator()(auto* object) const { Free(object); }
};

template <typename T, auto Free>
using OpensslPtr = std::unique_ptr<T, OpensslDeleter<Free>>;

/// Takes the oldest error from this thread's OpenSSL queue, sets `text` and returns its code.
/// Returns 0, with `text` untouched, when there is none.
int openssl_error_text(std::string& text);

/// Spans one operation. The thread's error queue is shared with every other user of OpenSSL, so it
/// is emptied at both ends: a failure reports its own error and leaves none for others to find.
class OpensslOperation {
public:
    /// Both arguments must outlive this object.
    OpensslOperation(std::string_view name, std::string& error);
    ~OpensslOperation();
    OpensslOperation(const OpensslOperation&) = delete;
    OpensslOperation& operator=(const OpensslOperation&) = delete;

    /// Sets the error text and returns the code, which is never 0.
    int fail() const;

private:
    std::string_view m_name;
    std::string& m_error;
};

}  // namespace Corvane::Ravimore
