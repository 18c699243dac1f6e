#pragma once
// Blocking byte streams that can be bounded and interrupted: a wait for a descriptor with a
// deadline that a signal from another thread ends early, reads and whole writes that retry
// interruptions, socket sends that never raise SIGPIPE, and ignoring SIGPIPE for the process.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

// A one-way flag that wakes every wait watching it: raised once, it stays raised.
class WakeSignal {
  public:
    // Over an eventfd; fails with the OS error text.
    static Result<std::shared_ptr<WakeSignal>> create();
    explicit WakeSignal(UniqueFd fd) : fd_(std::move(fd)) {}
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Safe from any thread, any number of times.
    void raise();
    bool raised() const { return raised_.load(); }
    int fd() const { return fd_.get(); }
    // Sleeps until the deadline; true when the signal was raised first (or already).
    bool sleep_until(std::chrono::steady_clock::time_point deadline) const;

  private:
    UniqueFd fd_;
    std::atomic<bool> raised_{false};
};

enum class StreamWait { Ready, Woken, TimedOut, Failed };

// Waits until fd can be read (or written, for_write), the deadline passes (none: no deadline)
// or the signal is raised. A hung-up or failed descriptor counts as ready: the next read or
// write reports what happened.
StreamWait wait_stream(int fd, bool for_write,
                       std::optional<std::chrono::steady_clock::time_point> deadline,
                       const WakeSignal* wake);

// One read(2), EINTR retried: the bytes read (0 at the end of the stream) or the errno.
Result<size_t, int> read_some(int fd, char* buffer, size_t size);
// One send(2) with MSG_NOSIGNAL, EINTR retried: the bytes sent or the errno.
Result<size_t, int> send_some(int fd, std::string_view bytes);
// Writes every byte, waiting while a non-blocking descriptor is full; the errno of a failure.
Result<void, int> write_all(int fd, std::string_view bytes);

// A write to a closed pipe or socket then fails with EPIPE instead of killing the process.
void ignore_broken_pipe();

}  // namespace qv
