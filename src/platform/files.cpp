#include "platform/files.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "common/crypto.hpp"
#include "common/os_error.hpp"
#include "platform/file_io.hpp"

namespace qv {

namespace {

// A regular file opened for reading (links followed; opening never blocks on a FIFO), or
// `missing` when nothing is there. A folder is EISDIR; any other kind of file is an error.
struct OpenedFile {
    UniqueFd fd;
    bool missing = false;
};

Result<OpenedFile> open_regular_for_reading(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return OpenedFile{UniqueFd(), true};
        return fail_os(errno);
    }
    UniqueFd owner(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_os(errno);
    if (S_ISDIR(st.st_mode)) return fail_os(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
    return OpenedFile{std::move(owner), false};
}

}  // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<UniqueFd> FileOps::create_new(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail_os(errno);
    return UniqueFd(fd);
}

Status FileOps::write_all(int fd, std::string_view bytes) {
    return write_fully(fd, bytes);
}

Status FileOps::copy_all(int from_fd, int to_fd) {
    return copy_to_end(from_fd, to_fd);
}

Status FileOps::flush(int fd) {
    return sync_file(fd);
}

Status FileOps::rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail_os(errno);
    return {};
}

Status FileOps::flush_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_os(errno);
    UniqueFd owner(fd);
    if (::fsync(fd) != 0) return fail_os(errno);
    return {};
}

void FileOps::remove(const fs::path& path) {
    ::unlink(path.c_str());
}

FileOps& default_file_ops() {
    static FileOps ops;
    return ops;
}

DescriptorReserve::DescriptorReserve(size_t count) : held_(count) {
    refill();
}

std::optional<int> run_with_own_descriptors(const std::function<int()>& run) {
    std::optional<int> answer;
    try {
        std::thread apart([&] {
            // Only this thread's table: the program's other threads keep theirs.
            if (::unshare(CLONE_FILES) != 0) return;
            if (::close_range(3, ~0U, 0) != 0) {
                // No close_range (before Linux 5.9): out of descriptors, the table is no larger
                // than the soft limit.
                rlimit limit{};
                if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
                for (rlim_t fd = 3; fd < limit.rlim_cur; ++fd) ::close(static_cast<int>(fd));
            }
            // An exception would end the program on this thread: it is answered as an error.
            try {
                answer = run();
            } catch (const std::bad_alloc&) {
                answer = ENOMEM;
            } catch (const std::system_error& e) {
                answer = e.code().value() != 0 ? e.code().value() : EIO;
            } catch (...) {
                answer = EIO;
            }
        });
        apart.join();
    } catch (const std::system_error&) {
        // No thread could be made (EAGAIN): the caller's own retry comes instead.
    }
    return answer;
}

void DescriptorReserve::refill() {
    std::lock_guard lock(mutex_);
    for (auto& fd : held_) {
        if (!fd) fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
}

bool DescriptorReserve::release() {
    std::lock_guard lock(mutex_);
    bool any = false;
    for (auto& fd : held_) {
        any = any || static_cast<bool>(fd);
        fd.reset();
    }
    return any;
}

bool DescriptorReserve::out_of_descriptors(const std::string& error) {
    return error == os_error_text(EMFILE);
}

Result<UniqueFd> ReservedFileOps::create_new(const fs::path& path) {
    return reserve_.retry([&] { return inner_->create_new(path); });
}

Status ReservedFileOps::write_all(int fd, std::string_view bytes) {
    return inner_->write_all(fd, bytes);
}

Status ReservedFileOps::copy_all(int from_fd, int to_fd) {
    return inner_->copy_all(from_fd, to_fd);
}

Status ReservedFileOps::flush(int fd) {
    return inner_->flush(fd);
}

Status ReservedFileOps::rename(const fs::path& from, const fs::path& to) {
    return inner_->rename(from, to);
}

Status ReservedFileOps::flush_dir(const fs::path& dir) {
    return reserve_.retry([&] { return inner_->flush_dir(dir); });
}

void ReservedFileOps::remove(const fs::path& path) {
    inner_->remove(path);
}

PendingReplace::PendingReplace(PendingReplace&& o) noexcept
    : ops_(o.ops_),
      target_(std::move(o.target_)),
      temp_(std::move(o.temp_)),
      fd_(std::move(o.fd_)),
      done_(std::exchange(o.done_, true)) {}

PendingReplace::~PendingReplace() {
    discard();
}

void PendingReplace::discard() {
    if (done_) return;
    done_ = true;
    fd_.reset();
    ops_->remove(temp_);
}

Status PendingReplace::commit() {
    if (done_) return fail("replacement already finished");
    fd_.reset();
    if (auto st = ops_->rename(temp_, target_); !st) {
        discard();
        return st;
    }
    done_ = true;
    // The rename is what counts; a folder that cannot be flushed does not undo it.
    (void)ops_->flush_dir(target_.parent_path().empty() ? fs::path(".") : target_.parent_path());
    return {};
}

Result<PendingReplace> PendingReplace::create_beside(const fs::path& target, FileOps& ops) {
    fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    Result<UniqueFd> fd = fail("no temporary file");
    fs::path temp;
    for (int attempt = 0; attempt < 65536; ++attempt) {
        temp = dir / (".tmp" + random_alnum(6));
        fd = ops.create_new(temp);
        if (fd || fd.error().rfind(os_error_text(EEXIST), 0) != 0) break;
    }
    if (!fd) return fail(fd.error());
    return PendingReplace(ops, target, temp, std::move(*fd));
}

Result<PendingReplace> prepare_replace(const fs::path& target, std::string_view bytes,
                                       FileOps& ops) {
    auto pending = PendingReplace::create_beside(target, ops);
    if (!pending) return pending;
    if (auto st = ops.write_all(pending->fd_.get(), bytes); !st) return fail(st.error());
    if (auto st = ops.flush(pending->fd_.get()); !st) return fail(st.error());
    return pending;
}

Status replace_file_atomic(const fs::path& target, std::string_view bytes, FileOps& ops) {
    auto pending = prepare_replace(target, bytes, ops);
    if (!pending) return fail(pending.error());
    return pending->commit();
}

Status replace_file_with_copy(const fs::path& target, const fs::path& source, FileOps& ops) {
    auto from = open_regular_for_reading(source);
    if (!from) return fail(from.error());
    if (from->missing) return fail_os(ENOENT);
    auto pending = PendingReplace::create_beside(target, ops);
    if (!pending) return fail(pending.error());
    if (auto st = ops.copy_all(from->fd.get(), pending->fd_.get()); !st) return st;
    if (auto st = ops.flush(pending->fd_.get()); !st) return st;
    return pending->commit();
}

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_os(errno);
    UniqueFd owner(fd);
    return read_to_end(fd);
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
    auto file = open_regular_for_reading(path);
    if (!file) return fail(file.error());
    if (file->missing) return std::optional<std::string>();
    auto bytes = read_to_end(file->fd.get());
    if (!bytes) return fail(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
}

Status ensure_dir(const fs::path& dir) {
    if (dir.empty()) return fail("empty folder path");
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return fail_os(ENOTDIR);
        return {};
    }
    if (errno != ENOENT) return fail_os(errno);
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto p = ensure_dir(dir.parent_path()); !p) return p;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_os(errno);
    return {};
}

Status ensure_private_dir(const fs::path& dir) {
    if (auto st = ensure_dir(dir); !st) return st;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail_os(errno);
    if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a folder");
    if (st.st_uid != ::geteuid()) return fail(dir.string() + " belongs to another user");
    if ((st.st_mode & 077) != 0) return fail(dir.string() + " is open to other users");
    return {};
}

}  // namespace qv
