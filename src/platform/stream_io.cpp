#include "platform/stream_io.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/os_error.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds for poll: -1 without a deadline, rounded up so a wait never ends early.
int poll_timeout(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 86'400'000 ? 86'400'000 : static_cast<int>(left);
}

}  // namespace

Result<std::shared_ptr<WakeSignal>> WakeSignal::create() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return fail_os(errno);
    return std::make_shared<WakeSignal>(UniqueFd(fd));
}

void WakeSignal::raise() {
    if (raised_.exchange(true)) return;
    // The counter only ever goes up, so every later poll sees it readable.
    uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
}

bool WakeSignal::sleep_until(Clock::time_point deadline) const {
    return wait_stream(-1, false, deadline, this) == StreamWait::Woken;
}

StreamWait wait_stream(int fd, bool for_write, std::optional<Clock::time_point> deadline,
                       const WakeSignal* wake) {
    for (;;) {
        if (wake && wake->raised()) return StreamWait::Woken;
        pollfd fds[2] = {{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                         {wake ? wake->fd() : -1, POLLIN, 0}};
        int timeout = poll_timeout(deadline);
        int n = ::poll(fds, wake ? 2 : 1, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return StreamWait::Failed;
        }
        if (wake && wake->raised()) return StreamWait::Woken;
        if (n > 0 && fds[0].revents != 0) {
            return (fds[0].revents & POLLNVAL) ? StreamWait::Failed : StreamWait::Ready;
        }
        if (deadline && Clock::now() >= *deadline) return StreamWait::TimedOut;
    }
}

Result<size_t, int> read_some(int fd, char* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return fail_with(errno);
    }
}

Result<size_t, int> send_some(int fd, std::string_view bytes) {
    for (;;) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return fail_with(errno);
    }
}

Result<void, int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return fail_with(EIO);
        if (errno == EINTR) continue;
        // A descriptor someone else made non-blocking: wait until it takes bytes again.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (wait_stream(fd, true, std::nullopt, nullptr) == StreamWait::Failed)
                return fail_with(EIO);
            continue;
        }
        return fail_with(errno);
    }
    return {};
}

void ignore_broken_pipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace qv
