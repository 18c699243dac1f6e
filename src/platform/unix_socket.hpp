#pragma once
// The listening side of a Unix stream socket file: created owner-only before anyone can
// connect, accepted connections close-on-exec, the peer's user from the kernel, and stale
// socket files (nobody listening behind them) cleared away.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

// Binds a new socket file at path (never the abstract namespace), makes it 0600, then listens.
// The path must fit a socket address (107 bytes).
Result<UniqueFd> listen_unix_socket(const std::filesystem::path& path, int backlog);

// One waiting connection, non-blocking and close-on-exec; the errno when there is none
// (EAGAIN) or accepting failed.
Result<UniqueFd, int> accept_unix_connection(int listening_fd);

// The effective user of the process at the other end (SO_PEERCRED).
Result<uint32_t> socket_peer_uid(int fd);
uint32_t own_uid();

// Sets both kernel buffers of a connected socket (the kernel doubles the value).
void set_socket_buffers(int fd, int bytes);

// Removes the socket files in folder whose names start with prefix and behind which nobody
// listens (a connect is refused). Other entries are left alone.
void remove_stale_sockets(const std::filesystem::path& folder, const std::string& prefix);

}  // namespace qv
