#pragma once
// The one text form of an operating-system error: "<strerror text> (os error <errno>)".

#include <string>

#include "common/result.hpp"

namespace qv {

std::string os_error_text(int errnum);

// The text for the current errno.
std::string last_os_error();

inline Unexpected<std::string> fail_os(int errnum) {
    return fail(os_error_text(errnum));
}

}  // namespace qv
