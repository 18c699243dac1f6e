#include "platform/owner_only.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/os_error.hpp"

namespace qv {

namespace {

// An extended ACL shows as this attribute; one that only mirrors the mode bits is never stored.
Status no_acl(int fd, const char* name) {
    ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
    if (n >= 0) return fail(std::string("carries an ACL (") + name + ")");
    if (errno == ENODATA || errno == ENOTSUP) return {};
    return fail_os(errno);
}

}  // namespace

Result<EntryKind, int> entry_kind(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail_with(errno);
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    if (S_ISREG(st.st_mode)) return EntryKind::Regular;
    return EntryKind::Other;
}

Result<UniqueFd, int> open_entry(const std::filesystem::path& path, bool folder) {
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return fail_with(errno);
    return UniqueFd(fd);
}

Status check_owner_only(int fd, bool folder) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_os(errno);
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return fail(folder ? "not a folder" : "not a regular file");
    if (st.st_uid != ::geteuid()) return fail("belongs to another user");
    if ((st.st_mode & 077) != 0) return fail("open to group or other users");
    if (auto acl = no_acl(fd, "system.posix_acl_access"); !acl) return acl;
    if (folder) return no_acl(fd, "system.posix_acl_default");
    return {};
}

Result<void, int> make_private_folder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return fail_with(errno);
    return {};
}

Result<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return fail_os(errno);
    return std::filesystem::path(buffer);
}

}  // namespace qv
