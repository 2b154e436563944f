/*
 * Defines the shared no-error value and prints an error as "code: description".
 */
#include "core/error.h"

#include <ostream>

namespace Corvane::Ravimore {

const Error Error::NoError;

std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << error.error_code() << ": " << error.description();
}

}  // namespace Corvane::Ravimore
