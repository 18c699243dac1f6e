#pragma once
// Owner-only files and folders, and atomic replacement of a file.
//
// Replacement: a new temporary file ".tmp" + six random letters and digits in the target's
// folder, written, flushed to disk, renamed over the target, then the folder flushed.
// Every step goes through FileOps so tests can make any one of them fail.

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

namespace fs = std::filesystem;

// The file operations a replacement uses. Errors are OS error texts.
class FileOps {
  public:
    virtual ~FileOps() = default;
    // Creates a new file (never an existing one), 0600, O_CLOEXEC. EEXIST must stay recognisable:
    // the error text then starts with "File exists".
    virtual Result<UniqueFd> create_new(const fs::path& path);
    virtual Status write_all(int fd, std::string_view bytes);
    // Copies from one file's position to its end, streamed (copy_to_end).
    virtual Status copy_all(int from_fd, int to_fd);
    virtual Status flush(int fd);
    virtual Status rename(const fs::path& from, const fs::path& to);
    virtual Status flush_dir(const fs::path& dir);
    virtual void remove(const fs::path& path);
};

FileOps& default_file_ops();

// A temporary file written and flushed, waiting to be moved into place.
// Dropping it without commit() deletes the file.
class PendingReplace {
  public:
    PendingReplace(PendingReplace&&) noexcept;
    PendingReplace& operator=(PendingReplace&&) = delete;
    ~PendingReplace();

    const fs::path& temp_path() const { return temp_; }
    // Moves the temporary file over the target and flushes the folder. On failure the
    // temporary file is deleted.
    Status commit();
    // Deletes the temporary file now (errors ignored).
    void discard();

  private:
    friend Result<PendingReplace> prepare_replace(const fs::path&, std::string_view, FileOps&);
    friend Status replace_file_with_copy(const fs::path&, const fs::path&, FileOps&);
    // A new empty temporary file beside target.
    static Result<PendingReplace> create_beside(const fs::path& target, FileOps& ops);
    PendingReplace(FileOps& ops, fs::path target, fs::path temp, UniqueFd fd)
        : ops_(&ops), target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}
    FileOps* ops_;
    fs::path target_;
    fs::path temp_;
    UniqueFd fd_;
    bool done_ = false;
};

// Runs `run` (an OS error number, 0 on success) on a thread of its own whose descriptor table
// is a private copy of this program's with every descriptor above 2 closed, and answers what it
// answered: it has the whole open-file limit to itself, and closing the copies changes nothing
// for the program (flock and record locks stay with the program's own table). `run` must use
// none of the program's descriptors. None when the thread or its table could not be made; an
// exception `run` throws is answered as an OS error number (ENOMEM for want of memory, else the
// system error's own number, else EIO).
std::optional<int> run_with_own_descriptors(const std::function<int()>& run);

// Descriptors held back for work that must not fail while the process has run out of them
// (EMFILE: services holding every descriptor a low hard limit allows). A call that fails so lets
// the held ones go and is tried once more; the reserve is taken back as soon as descriptors are
// free again. One is enough for a single open; more for work that holds a few at once.
class DescriptorReserve {
  public:
    explicit DescriptorReserve(size_t count = 1);
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    // Runs `open` (a call that opens a descriptor and answers a Result whose error is an OS
    // error text) and, when it failed for want of descriptors, once more after letting the
    // reserve go.
    template <class F>
    auto retry(F&& open) -> decltype(open()) {
        refill();
        auto first = open();
        if (first || !out_of_descriptors(first.error()) || !release()) return first;
        auto second = open();
        refill();
        return second;
    }

    // The same for a call that answers an OS error number (0 when it succeeded) and needs no
    // descriptor the program holds. Out of this program's descriptors (EMFILE) it is tried again
    // on a thread whose descriptor table is a private copy with all of them closed (see
    // run_with_own_descriptors): descriptors that come free in between cannot be taken from it
    // by the program's other threads, however many its work opens and closes in turn. Where that
    // thread cannot be made, and for a whole system's table that is full (ENFILE), it is tried
    // again after letting the reserve go.
    template <class F>
    int retry_os(F&& run) {
        refill();
        int first = run();
        if (first == EMFILE) {
            if (auto apart = run_with_own_descriptors(std::function<int()>(std::ref(run))))
                return *apart;
        }
        if ((first != EMFILE && first != ENFILE) || !release()) return first;
        int second = run();
        refill();
        return second;
    }

    // Takes the reserve back when it was let go and a descriptor is free.
    void refill();

  private:
    static bool out_of_descriptors(const std::string& error);
    bool release();

    std::mutex mutex_;
    std::vector<UniqueFd> held_;
};

// FileOps whose opens (the temporary file, the folder's flush) draw on a reserve.
class ReservedFileOps : public FileOps {
  public:
    explicit ReservedFileOps(FileOps& inner) : inner_(&inner) {}

    Result<UniqueFd> create_new(const fs::path& path) override;
    Status write_all(int fd, std::string_view bytes) override;
    Status copy_all(int from_fd, int to_fd) override;
    Status flush(int fd) override;
    Status rename(const fs::path& from, const fs::path& to) override;
    Status flush_dir(const fs::path& dir) override;
    void remove(const fs::path& path) override;

    DescriptorReserve& reserve() { return reserve_; }

  private:
    FileOps* inner_;
    DescriptorReserve reserve_;
};

// Writes bytes into a new temporary file beside target and flushes it; nothing replaced yet.
Result<PendingReplace> prepare_replace(const fs::path& target, std::string_view bytes,
                                       FileOps& ops = default_file_ops());

// prepare_replace + commit.
Status replace_file_atomic(const fs::path& target, std::string_view bytes,
                           FileOps& ops = default_file_ops());
// The same with the bytes of the regular file at source (links followed), copied streamed so
// memory stays flat whatever its size. A missing source: the OS text for ENOENT.
Status replace_file_with_copy(const fs::path& target, const fs::path& source,
                              FileOps& ops = default_file_ops());

// Reads a whole file. Missing file: the error text is the OS text for ENOENT.
Result<std::string> read_file(const fs::path& path);

// Reads a whole regular file; none when it does not exist. Anything else (a folder, a FIFO,
// a device) is an error, and opening never blocks on it.
Result<std::optional<std::string>> read_file_if_exists(const fs::path& path);

// Creates the folder and its parents when missing (new ones 0700).
Status ensure_dir(const fs::path& dir);

// Creates dir 0700 when missing; refuses it when it belongs to another user or is open to
// group or others (runtime folder rule).
Status ensure_private_dir(const fs::path& dir);

}  // namespace qv
