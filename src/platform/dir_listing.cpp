/*
 * Walks a folder through a DIR stream that one DirListing owns until it is destroyed. Opening by
 * path and opening a child both hand their descriptor to from_fd, which makes it a stream or a
 * DirOpenError. Entries carry the type readdir gave; is_folder and link_target look closer by
 * name, relative to the stream's descriptor. A moved-from listing holds a null stream and is fit
 * only for destruction.
 */
#include "platform/dir_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/os_error.hpp"

namespace qv {

namespace {

DIR* as_dir(void* stream) {
    return static_cast<DIR*>(stream);
}

DirOpenError open_error(int error) {
    DirOpenError e;
    e.reason = error == ENOENT    ? DirOpenError::Reason::NotFound
               : error == ENOTDIR ? DirOpenError::Reason::NotADirectory
                                  : DirOpenError::Reason::Other;
    e.message = os_error_text(error);
    return e;
}

EntryType entry_type(unsigned char d_type) {
    switch (d_type) {
        case DT_DIR:
            return EntryType::Folder;
        case DT_LNK:
            return EntryType::Link;
        case DT_UNKNOWN:
            return EntryType::Unknown;
        default:
            return EntryType::Other;
    }
}

}  // namespace

Result<DirListing, DirOpenError> DirListing::from_fd(int fd) {
    // The callers pass the open call itself as the argument, so errno is still that open's; a call
    // in between could lose the reason.
    if (fd < 0) return fail_with(open_error(errno));
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // fdopendir takes the descriptor over only when it succeeds, so here it is still ours to
        // close. close may change errno, hence the copy.
        int error = errno;
        ::close(fd);
        return fail_with(open_error(error));
    }
    return DirListing(dir);
}

Result<DirListing, DirOpenError> DirListing::open(const std::string& path) {
    return from_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

DirListing::DirListing(DirListing&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)) {}

DirListing::~DirListing() {
    if (stream_) ::closedir(as_dir(stream_));
}

std::optional<DirEntry> DirListing::next() {
    for (;;) {
        dirent* entry = ::readdir(as_dir(stream_));
        if (!entry) return std::nullopt;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        return DirEntry{name, entry_type(entry->d_type)};
    }
}

Result<DirListing, DirOpenError> DirListing::open_child(const std::string& name) const {
    return from_fd(
        ::openat(::dirfd(as_dir(stream_)), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool DirListing::is_folder(const DirEntry& entry) const {
    if (entry.type == EntryType::Folder) return true;
    // Only links and unknown types cost a stat, which follows links.
    if (entry.type == EntryType::Other) return false;
    struct stat st {};
    return ::fstatat(::dirfd(as_dir(stream_)), entry.name.c_str(), &st, 0) == 0 &&
           S_ISDIR(st.st_mode);
}

std::optional<std::string> DirListing::link_target(const std::string& name) const {
    const int dir = ::dirfd(as_dir(stream_));
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return std::nullopt;
    // The size lstat reports can be 0 (/proc) or stale; grow until the target fits.
    std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        // readlinkat cuts a long target without an error, so only a count below the buffer size
        // proves that all of it arrived. A reported size of 10 gives 11 bytes, and a 10-byte
        // target fits at once; one that has grown to 11 fills them, and the link is read again
        // into 22.
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

}  // namespace qv
