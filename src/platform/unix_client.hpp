#pragma once
// The connecting side of a Unix stream socket file: what a client checks before it trusts a
// socket path it was told about, and a connect that never blocks.

#include <filesystem>

#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

enum class SocketFileCheck {
    Usable,   // our socket, no group or other bits, in our folder of mode 0700
    Missing,  // the socket file or its folder cannot be looked up
    Foreign,  // anything else: another owner, wider modes, a link, not a socket
};

// Looks at the socket file and its folder without following a link at either.
SocketFileCheck check_socket_file(const std::filesystem::path& path);

// A non-blocking, close-on-exec stream socket connected to path, or the connect's errno:
// EAGAIN when the listener's backlog is full, ECONNREFUSED when nobody listens behind the
// file, ENOENT when there is no file.
Result<UniqueFd, int> connect_unix_socket(const std::filesystem::path& path);

}  // namespace qv
