#include "platform/child_start.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/os_error.hpp"
#include "platform/text_lines.hpp"

namespace qv::child_start {

namespace {

// ---------------------------------------------------------------- the child side

[[noreturn]] void child_fail(int error_pipe, int err) {
    [[maybe_unused]] ssize_t n = ::write(error_pipe, &err, sizeof err);
    ::_exit(127);
}

// Without close_range (before Linux 5.11, or refused by a filter): the descriptors that are
// open, as /proc/self/fd lists them (read by the system call, which is async-signal-safe);
// under a raised limit a walk of every number would take seconds. Only when that listing
// cannot be read, one by one up to `limit`, the soft limit every descriptor of ours was opened
// under.
void mark_all_cloexec_from(int first, rlim_t limit) {
    if (::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(dirent64) char buf[4096];
        long n;
        while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
            for (long at = 0; at < n;) {
                const auto* e = reinterpret_cast<const dirent64*>(buf + at);
                at += e->d_reclen;
                int fd = 0;
                if (parse_whole_number(std::string_view(e->d_name), fd) && fd >= first && fd != dir)
                    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        ::close(dir);
        if (n == 0) return;
    }
    for (rlim_t fd = static_cast<rlim_t>(first); fd < limit; ++fd)
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// Every signal back to its default, by the system call: glibc's sigaction refuses the two
// signals it keeps for itself (32 and 33), and exec keeps an ignored signal ignored, so a
// parent that ignores them (make does) would hand that on to every child.
void reset_signal_dispositions() {
    // The kernel's struct sigaction, all zero: SIG_DFL, no flags, an empty mask.
    struct {
        unsigned long words[4];
    } dfl{};
    constexpr unsigned long kKernelSigsetBytes = 8;
    for (int sig = 1; sig < NSIG; ++sig)
        ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetBytes);
}

constexpr int kKeeperWatchFd = 3;
constexpr int kKeeperReportFd = 4;

#ifdef __SANITIZE_THREAD__
extern "C" void __tsan_ignore_thread_begin();
#endif

[[noreturn]] void run_child(ChildPlan& p) {
#ifdef __SANITIZE_THREAD__
    // The child is a process of its own, but the thread sanitizer sees no fork in a raw clone and
    // would take its descriptor calls for this thread's, racing the parent's other threads.
    __tsan_ignore_thread_begin();
#endif
    reset_signal_dispositions();

    if (p.die_with_owner) {
        // A keeper ends its tree once its asks end, as they do when this program dies; a signal
        // would reach its command.
        if (p.keeper_watch < 0) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != p.owner) ::_exit(127);  // the owner died before the line above
    }
    if (p.cgroup_procs >= 0 && ::write(p.cgroup_procs, "0", 1) != 1)
        child_fail(p.error_pipe, errno);
    // Read before the child's own limit is lowered: our descriptors may lie above it.
    rlimit ours{};
    const rlim_t descriptor_limit =
        ::getrlimit(RLIMIT_NOFILE, &ours) == 0 && ours.rlim_cur != RLIM_INFINITY
            ? ours.rlim_cur
            : static_cast<rlim_t>(INT32_MAX);
    if (p.new_session && ::setsid() < 0) child_fail(p.error_pipe, errno);

    // A source already sitting on another standard slot would be overwritten by an earlier dup2.
    for (int i = 0; i < 3; ++i) {
        if (p.stdio[i] >= 0 && p.stdio[i] < 3 && p.stdio[i] != i) {
            p.stdio[i] = ::fcntl(p.stdio[i], F_DUPFD_CLOEXEC, 3);
            if (p.stdio[i] < 0) child_fail(p.error_pipe, errno);
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (p.stdio[i] < 0) continue;
        int r = p.stdio[i] == i ? ::fcntl(i, F_SETFD, 0) : ::dup2(p.stdio[i], i);
        if (r < 0) child_fail(p.error_pipe, errno);
    }
    // A keeper's command takes the terminal, in a session of its own (see quorvane-keeper).
    if (p.controlling_terminal && p.keeper_watch < 0 && ::ioctl(0, TIOCSCTTY, 0) < 0)
        child_fail(p.error_pipe, errno);
    if (p.cwd && ::chdir(p.cwd) < 0) child_fail(p.error_pipe, errno);
    int first_closed = 3;
    if (p.keeper_watch >= 0) {
        // Both moved above the two slots first, so that neither overwrites the other.
        int watch = ::fcntl(p.keeper_watch, F_DUPFD_CLOEXEC, 5);
        int report = ::fcntl(p.error_pipe, F_DUPFD_CLOEXEC, 5);
        if (watch < 0 || report < 0) child_fail(p.error_pipe, errno);
        if (::dup2(report, kKeeperReportFd) < 0) child_fail(p.error_pipe, errno);
        p.error_pipe = kKeeperReportFd;
        if (::dup2(watch, kKeeperWatchFd) < 0) child_fail(p.error_pipe, errno);
        first_closed = 5;
    }
    // Lowered only now: the moves above take the lowest free numbers, which lie above the
    // child's limit while we hold more descriptors than it may. Lowering cannot fail.
    if (p.open_files) ::setrlimit(RLIMIT_NOFILE, &*p.open_files);
    mark_all_cloexec_from(first_closed, descriptor_limit);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(p.path, p.argv.data(), p.envp.data());
    // A keeper's own exec is told apart from its command's, which the keeper reports.
    child_fail(p.error_pipe, p.keeper_watch >= 0 ? -errno : errno);
}

// ---------------------------------------------------------------- the clone

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QV_SHARED_CLONE 1

constexpr size_t kChildStackBytes = 64 * 1024;

// The stack the child of a shared clone runs on until exec. One is enough: every spawn runs on
// the spawner thread, which the kernel holds until the child has exec'd or exited.
void* child_stack() {
    static void* const stack = [] {
        void* p = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }();
    return stack;
}

// clone3 whose child starts on its own stack in run_child(*plan) and never returns here.
// The pid, or -errno.
long clone3_shared(clone_args* args, ChildPlan* plan) {
    long ret;
    register void (*entry)(ChildPlan*) asm("r12") = [](ChildPlan* p) { run_child(*p); };
    register ChildPlan* arg asm("r13") = plan;
    asm volatile(
        "syscall\n\t"
        "testq %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "xorl %%ebp, %%ebp\n\t"
        "movq %%r13, %%rdi\n\t"
        "callq *%%r12\n\t"
        "ud2\n"
        "1:"
        : "=a"(ret)
        : "0"(static_cast<long>(SYS_clone3)), "D"(args), "S"(sizeof *args), "r"(entry), "r"(arg)
        : "rcx", "r11", "memory", "cc");
    return ret;
}
#endif

// clone3 with a pidfd and, for a job cgroup, CLONE_INTO_CGROUP: the child is born in its job, so
// it needs no write of its own to cgroup.procs (a migration that costs milliseconds). Where it
// can, the child shares our memory until its exec (CLONE_VM | CLONE_VFORK, as posix_spawn does):
// no copy of the page tables at the clone and none to tear down at the exec, and the child runs
// at once on the CPU this thread leaves while it waits. Returns the pid in the parent (and 0 in
// the child of the plain clone); -1 with errno when clone3 is missing or refuses (then the
// caller forks instead).
pid_t clone_into(ChildPlan& plan, int& pidfd) {
    clone_args args{};
    args.flags = CLONE_PIDFD;
    args.pidfd = reinterpret_cast<uint64_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    if (plan.cgroup_dir >= 0) {
        args.flags |= CLONE_INTO_CGROUP;
        args.cgroup = static_cast<uint64_t>(plan.cgroup_dir);
    }
#ifdef QV_SHARED_CLONE
    if (void* stack = child_stack()) {
        clone_args shared = args;
        shared.flags |= CLONE_VM | CLONE_VFORK;
        shared.stack = reinterpret_cast<uint64_t>(stack);
        shared.stack_size = kChildStackBytes;
        long r = clone3_shared(&shared, &plan);
        if (r >= 0) return static_cast<pid_t>(r);
        if (-r == EAGAIN || -r == ENOMEM) {
            errno = static_cast<int>(-r);
            return -1;
        }
    }
#endif
    return static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
}

std::atomic<bool> g_plain_fork{false};

// What a child reported of its start: the errno of a failed one; none at end of file, or a
// keeper's command once it runs.
struct StartReport {
    int32_t error = 0;
    int32_t command = 0;
    uint64_t command_start = 0;
    int32_t keeper = 0;  // the command's parent, below the process started
    int32_t unused = 0;
};
StartReport read_start_report(int fd) {
    StartReport report;
    char* into = reinterpret_cast<char*>(&report);
    size_t got = 0;
    while (got < sizeof report) {
        ssize_t n = ::read(fd, into + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != sizeof report) report.command = report.keeper = 0;
    if (got < sizeof report.error) report.error = 0;
    return report;
}

}  // namespace

Status prepare_stdio(const SpawnOptions& o, ChildPlan& plan, ParentFds& fds) {
    const Stdio* streams[3] = {&o.in, &o.out, &o.err};
    for (int i = 0; i < 3; ++i) {
        switch (streams[i]->kind) {
            case Stdio::Kind::fd:
                if (streams[i]->fd < 0) return fail_os(EBADF);
                plan.stdio[i] = streams[i]->fd;
                break;
            case Stdio::Kind::null:
                if (!fds.null_dev) {
                    fds.null_dev = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
                    if (!fds.null_dev) return fail_os(errno);
                }
                plan.stdio[i] = fds.null_dev.get();
                break;
            case Stdio::Kind::pipe: {
                int p[2];
                if (::pipe2(p, O_CLOEXEC) < 0) return fail_os(errno);
                // Standard input: the child reads p[0]; output: the child writes p[1].
                int child = i == 0 ? p[0] : p[1];
                int ours = i == 0 ? p[1] : p[0];
                fds.child_ends[i] = UniqueFd(child);
                fds.our_ends[i] = UniqueFd(ours);
                plan.stdio[i] = child;
                break;
            }
        }
    }
    return {};
}

void reap(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

ForkOutcome fork_and_exec(ChildPlan& plan) {
    int ep[2];
    if (::pipe2(ep, O_CLOEXEC) < 0) return {-1, errno, {}};
    UniqueFd err_read(ep[0]);
    UniqueFd err_write(ep[1]);
    plan.error_pipe = err_write.get();
    plan.owner = ::getpid();

    // Neither clone3 nor _Fork runs atfork handlers: nothing but the plan runs in the child.
    int pidfd = -1;
    pid_t pid = -1;
    int error = ENOSYS;
    if (!g_plain_fork.load()) {
        pid = clone_into(plan, pidfd);
        error = errno;
    }
    UniqueFd procs;
    if (pid < 0) {
        // A failed clone3 leaves the older way open when it is missing (old kernel, a filter) or
        // refuses the cgroup; not when the system is out of processes or memory.
        if (error == EAGAIN || error == ENOMEM) return {-1, error, {}};
        pidfd = -1;
        if (plan.cgroup_dir >= 0) {
            procs = UniqueFd(::openat(plan.cgroup_dir, "cgroup.procs", O_WRONLY | O_CLOEXEC));
            if (!procs) return {-1, errno, {}};
            plan.cgroup_procs = procs.get();
        }
        pid = ::_Fork();
        if (pid < 0) return {-1, errno, {}};
    }
    if (pid == 0) run_child(plan);
    UniqueFd owned_pidfd(pidfd);

    err_write.reset();
    StartReport report = read_start_report(err_read.get());
    if (report.error != 0) {
        reap(pid);
        ForkOutcome failed{-1, report.error < 0 ? -report.error : report.error, {}};
        failed.keeper_failed = report.error < 0;
        return failed;
    }
    return {pid, 0, std::move(owned_pidfd), report.command, report.command_start, report.keeper};
}

}  // namespace qv::child_start

namespace qv {

void force_plain_fork(bool on) {
    child_start::g_plain_fork.store(on);
}

}  // namespace qv
