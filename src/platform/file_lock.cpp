#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/os_error.hpp"

namespace qv {

Result<UniqueFd> open_lock_file(const std::filesystem::path& path) {
    // A link planted in our folder is refused, never followed to create its target.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail_os(errno);
    return UniqueFd(fd);
}

Status try_lock_exclusive(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
        if (errno != EINTR) return fail_os(errno);
    }
}

}  // namespace qv
