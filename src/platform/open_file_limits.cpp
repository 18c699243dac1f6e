// The open-file limits: this program's raised to its hard limit, and the one it started with,
// which every child gets back (spawn.hpp).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "common/os_error.hpp"
#include "platform/child_start.hpp"
#include "platform/proc.hpp"
#include "platform/spawn.hpp"

namespace qv {

namespace {

// The soft open-file limit children get back; 0 until raise_open_file_limit has run.
std::atomic<uint64_t> g_child_open_files{0};

}  // namespace

// The limit for a child: the remembered soft limit under our current hard one.
std::optional<rlimit> child_start::child_open_files() {
    uint64_t soft = g_child_open_files.load();
    rlimit now{};
    if (soft == 0 || ::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur == soft)
        return std::nullopt;
    rlimit child = now;
    child.rlim_cur = std::min<rlim_t>(soft, now.rlim_max);
    return child;
}

Result<OpenFileLimits> raise_open_file_limit() {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return fail_os(errno);
    uint64_t started = now.rlim_cur;
    uint64_t expected = 0;
    if (!g_child_open_files.compare_exchange_strong(expected, started)) started = expected;
    if (now.rlim_cur != now.rlim_max) {
        rlimit raised = now;
        raised.rlim_cur = now.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return fail_os(errno);
        now = raised;
    }
    return OpenFileLimits{now.rlim_cur, now.rlim_max, started};
}

bool lower_open_file_limit_for_exec() {
    auto started = child_start::child_open_files();
    return started && ::setrlimit(RLIMIT_NOFILE, &*started) == 0;
}

void give_open_file_limit_to_children_named(std::string_view comm_prefix) {
    const uint64_t soft = g_child_open_files.load();
    if (soft == 0) return;
    const pid_t self = ::getpid();
    for (const auto& p : list_processes()) {
        if (p.ppid != self || is_gone_state(p.state) || !p.comm.starts_with(comm_prefix)) continue;
        rlimit now{};
        if (::prlimit(p.pid, RLIMIT_NOFILE, nullptr, &now) != 0 || now.rlim_cur <= soft) continue;
        // The same process still, right before: its pid may have been reaped and reused.
        auto again = read_proc_stat(p.pid);
        if (!again || again->starttime != p.starttime || again->ppid != self) continue;
        rlimit lowered{std::min<rlim_t>(soft, now.rlim_max), now.rlim_max};
        (void)::prlimit(p.pid, RLIMIT_NOFILE, &lowered, nullptr);
    }
}

}  // namespace qv
