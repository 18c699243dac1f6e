#include "platform/unix_client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/folders.hpp"

namespace qv {

SocketFileCheck check_socket_file(const std::filesystem::path& path) {
    struct stat folder {};
    if (::lstat(path.parent_path().c_str(), &folder) != 0) return SocketFileCheck::Missing;
    if (!S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() || (folder.st_mode & 0777) != 0700)
        return SocketFileCheck::Foreign;
    struct stat socket {};
    if (::lstat(path.c_str(), &socket) != 0) return SocketFileCheck::Missing;
    if (!S_ISSOCK(socket.st_mode) || socket.st_uid != ::geteuid() || (socket.st_mode & 077) != 0)
        return SocketFileCheck::Foreign;
    return SocketFileCheck::Usable;
}

Result<UniqueFd, int> connect_unix_socket(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.empty() || text.size() > kMaxSocketPath) return fail_with(ENAMETOOLONG);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, text.data(), text.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail_with(errno);
    UniqueFd owner(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail_with(errno);
    return owner;
}

}  // namespace qv
