#include "platform/pty.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/os_error.hpp"
#include "platform/stream_io.hpp"

namespace qv {

Status PtyMaster::resize(uint16_t cols, uint16_t rows) const {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return fail_os(errno);
    return {};
}

Result<PtyPair> open_pty(uint16_t cols, uint16_t rows) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return fail_os(errno);
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail_os(errno);
    char name[128];
    if (const int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) return fail_os(e);
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return fail_os(errno);

    // Line editing of multi-byte characters, as a UTF-8 terminal emulator sets it.
    termios t{};
    if (::tcgetattr(slave.get(), &t) == 0) {
        t.c_iflag |= IUTF8;
        ::tcsetattr(slave.get(), TCSANOW, &t);
    }
    const int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail_os(errno);
    }
    PtyPair pair{PtyMaster(std::move(master)), std::move(slave)};
    if (auto r = pair.master.resize(cols, rows); !r) return fail(r.error());
    return pair;
}

Result<std::pair<uint16_t, uint16_t>> pty_size(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return fail_os(errno);
    return std::pair<uint16_t, uint16_t>{ws.ws_col, ws.ws_row};
}

Result<size_t> pty_read(int fd, std::span<uint8_t> buffer) {
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EIO) return size_t{0};
        if (errno != EAGAIN) return fail_os(errno);
        // A hang-up also wakes the poll; the next read then says EIO.
        if (wait_stream(fd, false, std::nullopt, nullptr) == StreamWait::Failed)
            return fail_os(errno);
    }
}

Status pty_write_all(int fd, std::span<const uint8_t> bytes,
                     std::chrono::steady_clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return fail_os(errno);
        // The terminal's input queue is full: the child is not reading (yet).
        if (std::chrono::steady_clock::now() >= deadline) return fail_os(EAGAIN);
        if (wait_stream(fd, true, deadline, nullptr) == StreamWait::Failed) return fail_os(errno);
    }
    return {};
}

}  // namespace qv
