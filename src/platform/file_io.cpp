/*
 * Wraps the POSIX file calls so that short reads and writes are carried on and callers get the
 * whole result or an error. write_at and the pread functions work at explicit offsets and leave
 * the file position alone, while write_fully, read_to_end and copy_to_end move it. Functions that
 * take a descriptor leave it open for the caller. open_file, file_length and entry_size fail with
 * the bare errno, the others through fail_os.
 */
#include "platform/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/os_error.hpp"

namespace qv {

Result<UniqueFd, int> open_file(const std::filesystem::path& path, FileAccess access) {
    // O_NOFOLLOW refuses a link only as the last part of the path; links among the folders before
    // it are still followed.
    int flags = O_CLOEXEC | O_NOFOLLOW;
    switch (access) {
        case FileAccess::Read:
            // O_NONBLOCK stays set on the descriptor, so a later read of an empty FIFO that has a
            // writer fails with EAGAIN instead of waiting.
            flags |= O_RDONLY | O_NONBLOCK;
            break;
        case FileAccess::ReadWrite:
            flags |= O_RDWR | O_CREAT;
            break;
        case FileAccess::WriteExisting:
            flags |= O_WRONLY;
            break;
    }
    for (;;) {
        int fd = ::open(path.c_str(), flags, 0600);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return fail_with(errno);
    }
}

Result<uint64_t, int> file_length(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_with(errno);
    return static_cast<uint64_t>(st.st_size);
}

Status set_file_length(int fd, uint64_t length) {
    for (;;) {
        if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return {};
        if (errno != EINTR) return fail_os(errno);
    }
}

Status write_at(int fd, uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        // Trying again after a write of nothing could loop for ever, so it counts as an I/O error.
        if (n == 0) return fail_os(EIO);
        bytes.remove_prefix(static_cast<size_t>(n));
        // Offset and view move together: if 60 of 100 bytes are written at 4096, the last 40 go to
        // 4156.
        offset += static_cast<uint64_t>(n);
    }
    return {};
}

Status write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) return fail_os(EIO);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<std::string> read_to_end(int fd, size_t max_bytes) {
    std::string out;
    char buffer[65536];
    while (out.size() < max_bytes) {
        // Asking for no more than is still allowed keeps the result within max_bytes: with a limit
        // of 70000, after a full read of 65536 the next asks for 4464.
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, max_bytes - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// The least the kernel's line buffer holds (seq_file: a page).
constexpr size_t kLeastFill = 4096;

Result<std::string> pread_kernel_text(int fd, size_t longest_line) {
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
        // With a longest line of 100, a read of 3000 bytes ends it (3100 is below 4096), while one
        // of 4000 gives 4100 and another read follows.
        if (static_cast<size_t>(n) + longest_line < kLeastFill) return out;
    }
}

// Passing kLeastFill as the longest line rules out the early return: even a read of 1 byte gives
// 4097, which is not below 4096.
Result<std::string> pread_to_end(int fd) {
    // No read but an empty one ends it.
    return pread_kernel_text(fd, kLeastFill);
}

Status copy_to_end(int from_fd, int to_fd) {
    constexpr size_t kChunk = size_t{1} << 30;
    for (;;) {
        // The null offsets make the kernel use and advance both descriptors' own positions, so
        // each round goes on where the last one stopped.
        ssize_t n = ::copy_file_range(from_fd, nullptr, to_fd, nullptr, kChunk, 0);
        if (n > 0) continue;
        if (n == 0) return {};
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return fail_os(errno);
        // Another file system, a pipe, or a kernel or file system without the call. Both file
        // positions are where the kernel left them, so the copy carries on from there.
        for (;;) {
            // read_to_end returns short of 64 KiB only at the end of the source, so an empty chunk
            // means that all is copied.
            auto chunk = read_to_end(from_fd, 65536);
            if (!chunk) return fail(chunk.error());
            if (chunk->empty()) return {};
            if (auto st = write_fully(to_fd, *chunk); !st) return st;
        }
    }
}

Status sync_file(int fd) {
    if (::fsync(fd) != 0) return fail_os(errno);
    return {};
}

Result<bool> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return fail_os(errno);
}

namespace {
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
}  // namespace

Result<std::vector<SizedEntry>> list_entry_sizes(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_os(errno);
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        // Until fdopendir succeeds the descriptor is not the stream's, so it is closed here, with
        // errno saved first because close may change it.
        int error = errno;
        ::close(fd);
        return fail_os(error);
    }
    std::vector<SizedEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on an error, and sets errno only for the error.
        // Without clearing it before each call, a leftover value would make a normal end look like
        // a failure.
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return fail_os(errno);
            return entries;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since the listing read it
            return fail_os(errno);
        }
        // For a symbolic link this is the length of its target text.
        entries.push_back(SizedEntry{entry->d_name, static_cast<uint64_t>(st.st_size)});
    }
}

Result<uint64_t, int> entry_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail_with(errno);
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace qv
