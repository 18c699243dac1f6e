#pragma once
// Files read and written at byte offsets, their lengths, flushing, removal, and a folder's
// entries with their sizes: what a store of fixed-size files needs. Every descriptor is
// O_CLOEXEC and O_NOFOLLOW; new files are 0600. Errors are errno values, so callers can tell
// a missing file apart.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

enum class FileAccess {
    Read,           // read only; never blocks on a FIFO
    ReadWrite,      // read and write, created when missing
    WriteExisting,  // write only, never created or truncated
};

Result<UniqueFd, int> open_file(const std::filesystem::path& path, FileAccess access);

Result<uint64_t, int> file_length(int fd);
Status set_file_length(int fd, uint64_t length);
// Writes every byte at the offset (retrying short writes).
Status write_at(int fd, uint64_t offset, std::string_view bytes);
// Writes every byte at the current position (retrying short writes).
Status write_fully(int fd, std::string_view bytes);
// Reads from the current position to the end, or until max_bytes have arrived.
Result<std::string> read_to_end(int fd, size_t max_bytes = SIZE_MAX);
// Reads the whole file again from its start, whatever the position: for /proc and cgroup files
// held open between readings.
Result<std::string> pread_to_end(int fd);
// The same for a /proc or cgroup file written line by line (seq_file) whose lines are never
// longer than `longest_line`: the kernel fills at least a page at each read unless the text has
// ended, so a read that leaves room for another line has seen the end, and no second read is
// made to be told. A file written in one piece (/proc/PID/stat, /proc/stat) may give 0.
Result<std::string> pread_kernel_text(int fd, size_t longest_line);
// Copies from the source's position to its end into the target at its position: in the kernel
// (copy_file_range) where it can, else through a fixed buffer (across file systems, from a pipe),
// so memory stays flat whatever the size.
Status copy_to_end(int from_fd, int to_fd);
Status sync_file(int fd);

// Deletes a file: true when it was deleted, false when it did not exist. A folder is not
// deleted (EISDIR).
Result<bool> remove_file(const std::filesystem::path& path);

struct SizedEntry {
    std::string name;
    uint64_t size = 0;  // of the entry itself, links not followed
};
// Every entry but "." and "..".
Result<std::vector<SizedEntry>> list_entry_sizes(const std::filesystem::path& folder);

// The size of one entry (links not followed), or the errno.
Result<uint64_t, int> entry_size(const std::filesystem::path& path);

}  // namespace qv
