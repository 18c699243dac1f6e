#pragma once
// pidfd calls for the platform .cpp files. Debian 12's <sys/pidfd.h> lacks extern "C", so the
// system calls are made directly.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv {

inline int pidfd_open_fd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

inline int pidfd_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace qv
