#include "common/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace qv {

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string last_os_error() {
    return os_error_text(errno);
}

}  // namespace qv
