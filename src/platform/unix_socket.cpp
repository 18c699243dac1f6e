#include "platform/unix_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/os_error.hpp"
#include "platform/dir_listing.hpp"
#include "platform/folders.hpp"
#include "platform/unix_client.hpp"

namespace qv {

namespace {

// Whether a connect to the socket file is refused: nobody listens behind it.
bool nobody_listens(const std::filesystem::path& path) {
    auto connected = connect_unix_socket(path);
    return !connected && connected.error() == ECONNREFUSED;
}

}  // namespace

Result<UniqueFd> listen_unix_socket(const std::filesystem::path& path, int backlog) {
    if (auto st = check_socket_path(path); !st) return fail(st.error());
    if (path.empty()) return fail("empty socket path");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail_os(errno);
    UniqueFd owner(fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail_os(errno);
    // The file appears with the umask's mode; nobody can connect before listen, and by then
    // it is owner-only.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return fail_os(err);
    }
    return owner;
}

Result<UniqueFd, int> accept_unix_connection(int listening_fd) {
    for (;;) {
        int fd = ::accept4(listening_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return fail_with(errno);
    }
}

Result<uint32_t> socket_peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail_os(errno);
    return static_cast<uint32_t>(cred.uid);
}

uint32_t own_uid() {
    return static_cast<uint32_t>(::geteuid());
}

void set_socket_buffers(int fd, int bytes) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void remove_stale_sockets(const std::filesystem::path& folder, const std::string& prefix) {
    auto dir = DirListing::open(folder.string());
    if (!dir) return;
    while (auto entry = dir->next()) {
        if (!entry->name.starts_with(prefix)) continue;
        std::filesystem::path path = folder / entry->name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (nobody_listens(path)) ::unlink(path.c_str());
    }
}

}  // namespace qv
