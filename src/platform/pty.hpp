#pragma once
// A Linux pseudo-terminal: the master side this program keeps and the slave side a child gets
// as its terminal. The master is non-blocking for good, so one session's reader and writer can
// share it and both wait with poll, the writer with a bound.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

class PtyMaster {
  public:
    PtyMaster() = default;
    explicit PtyMaster(UniqueFd fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }

    // Sets the terminal size in characters (pixel size 0); the kernel tells the foreground
    // process group with SIGWINCH.
    Status resize(uint16_t cols, uint16_t rows) const;

  private:
    UniqueFd fd_;
};

struct PtyPair {
    PtyMaster master;
    UniqueFd slave;  // close it once the child holds its own copy
};

// Opens a pseudo-terminal of the given size. Both ends are close-on-exec; the master is
// O_NONBLOCK. Errors are OS error texts.
Result<PtyPair> open_pty(uint16_t cols, uint16_t rows);

// The current size of the terminal behind `fd` as {cols, rows}.
Result<std::pair<uint16_t, uint16_t>> pty_size(int fd);

// Reads what the child wrote, waiting until there is something. 0 means the stream ended: on
// Linux a master reads EIO once no process holds the slave any more, which is the normal end.
Result<size_t> pty_read(int fd, std::span<uint8_t> buffer);

// Writes all of `bytes` to the non-blocking master, waiting for room while the terminal's input
// queue is full, but not past `deadline`: then it fails with EAGAIN's text (part of the bytes
// may have been written).
Status pty_write_all(int fd, std::span<const uint8_t> bytes,
                     std::chrono::steady_clock::time_point deadline);

}  // namespace qv
