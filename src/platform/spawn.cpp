#include "platform/spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/os_error.hpp"
#include "platform/per_process.hpp"
#include "platform/pidfd.hpp"
#include "platform/proc.hpp"
#include "platform/process_tree.hpp"
#include "platform/tree_slot.hpp"

extern char** environ;

namespace qv {

namespace {

using SteadyClock = std::chrono::steady_clock;

// ---------------------------------------------------------------- spawner thread

// One thread that lives as long as the program and does every fork. PR_SET_PDEATHSIG fires
// when the thread that forked the child ends, so forking from a pool thread that later ends
// would kill the child. The thread blocks every signal, so no handler of ours can run in a
// child between fork and exec.
class SpawnerThread {
  public:
    bool running() const { return running_; }

    // Runs `job` there; the caller goes on at once.
    void post(std::function<void()> job) {
        std::call_once(started_, [this] {
            running_ = true;
            std::thread([this] { loop(); }).detach();
        });
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

  private:
    void loop() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        pthread_setname_np(pthread_self(), "spawner");
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }

    std::once_flag started_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::atomic<bool> running_{false};
};

PerProcess<SpawnerThread> g_spawner;

// The program's end of a keeper's asks (its descriptor 3, see quorvane-keeper): a byte asks it to
// end its tree, and its closing (this program gone) does too; at its end the keeper writes there
// the pids of what refused the kill. A socket, so that a write to a keeper that has gone fails
// with EPIPE instead of raising SIGPIPE.
Result<std::pair<UniqueFd, UniqueFd>> keeper_asks() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail_os(errno);
    return std::pair{UniqueFd(pair[0]), UniqueFd(pair[1])};
}

SpawnerThread& spawner() {
    return g_spawner.get();
}

// ---------------------------------------------------------------- reaper

// Collects children whose owner gave up the wait, so none stays a zombie. It waits on their
// pidfds and reaps exactly those pids (never waitpid(-1), which would steal other waiters'
// children).
class Reaper {
  public:
    void add(pid_t pid, std::shared_ptr<const UniqueFd> pidfd) {
        std::call_once(started_, [this] {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
                wake_read_ = UniqueFd(fds[0]);
                wake_write_ = UniqueFd(fds[1]);
            }
            std::thread([this] { loop(); }).detach();
        });
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back({pid, std::move(pidfd)});
        }
        char one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &one, 1);
    }

  private:
    struct Entry {
        pid_t pid;
        std::shared_ptr<const UniqueFd> pidfd;
    };

    void loop() {
        pthread_setname_np(pthread_self(), "reaper");
        std::vector<Entry> entries;
        std::vector<pollfd> fds;
        for (;;) {
            fds.assign(1, pollfd{wake_read_.get(), POLLIN, 0});
            for (auto& e : entries) fds.push_back({e.pidfd->get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) continue;
            if (fds[0].revents) {
                char buf[64];
                while (::read(wake_read_.get(), buf, sizeof buf) > 0) {
                }
                std::lock_guard lock(mutex_);
                for (auto& e : incoming_) entries.push_back(std::move(e));
                incoming_.clear();
            }
            std::erase_if(entries, [](Entry& e) {
                int status = 0;
                return ::waitpid(e.pid, &status, WNOHANG) != 0;  // reaped, or not ours any more
            });
        }
    }

    std::once_flag started_;
    std::mutex mutex_;
    std::vector<Entry> incoming_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
};

PerProcess<Reaper> g_reaper;

Reaper& reaper() {
    return g_reaper.get();
}

ExitStatus decode_wait_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

// ---------------------------------------------------------------- the child side

// Everything the child needs, built before the fork: after it only async-signal-safe calls.
struct ChildPlan {
    const char* path = nullptr;
    std::vector<char*> argv;
    std::vector<char*> envp;
    int stdio[3] = {-1, -1, -1};  // -1: leave the inherited stream
    bool new_session = true;
    bool controlling_terminal = false;
    bool die_with_owner = true;
    pid_t owner = 0;
    int cgroup_dir = -1;               // the job cgroup the child must be in before exec
    int cgroup_procs = -1;             // set when it was not created there: it writes itself in
    std::optional<rlimit> open_files;  // the open-file limit the child gets back
    // The child is a tree's keeper: this is its end of the asks (see keeper_asks), its
    // descriptor 3; the error pipe stays open across its exec as descriptor 4, for the keeper to
    // report its command's exec.
    int keeper_watch = -1;
    int keeper_requests = -1;  // a keeper started --ready: its socket, descriptor 5

    const char* cwd = nullptr;
    int error_pipe = -1;
};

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
                bool number = e->d_name[0] != '\0';
                for (const char* c = e->d_name; *c && number; ++c) {
                    number = *c >= '0' && *c <= '9';
                    fd = fd * 10 + (*c - '0');
                }
                if (number && fd >= first && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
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
constexpr int kKeeperRequestFd = 5;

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
        // All moved above the slots first, so that none overwrites another.
        int watch = ::fcntl(p.keeper_watch, F_DUPFD_CLOEXEC, 6);
        int report = ::fcntl(p.error_pipe, F_DUPFD_CLOEXEC, 6);
        int requests =
            p.keeper_requests >= 0 ? ::fcntl(p.keeper_requests, F_DUPFD_CLOEXEC, 6) : INT_MAX;
        if (watch < 0 || report < 0 || requests < 0) child_fail(p.error_pipe, errno);
        if (::dup2(report, kKeeperReportFd) < 0) child_fail(p.error_pipe, errno);
        p.error_pipe = kKeeperReportFd;
        if (::dup2(watch, kKeeperWatchFd) < 0) child_fail(p.error_pipe, errno);
        if (requests != INT_MAX && ::dup2(requests, kKeeperRequestFd) < 0)
            child_fail(p.error_pipe, errno);
        first_closed = 6;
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

// ---------------------------------------------------------------- the parent side

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

Result<std::string> resolve_program(const SpawnOptions& o) {
    if (o.program.empty()) return fail_os(ENOENT);
    if (o.program.find('/') != std::string::npos) return o.program;
    std::optional<std::string> path;
    if (o.env) {
        path = env_value(*o.env, "PATH");
    } else if (const char* p = ::getenv("PATH")) {
        path = p;
    }
    if (auto found = find_on_path(o.program, path.value_or("/usr/local/bin:/usr/bin:/bin"))) {
        return *found;
    }
    return fail_os(ENOENT);
}

// Descriptors the spawn opens for the child and closes again in the parent afterwards.
struct ParentFds {
    UniqueFd null_dev;
    UniqueFd child_ends[3];
    UniqueFd our_ends[3];
};

Status prepare_stdio(const SpawnOptions& o, ChildPlan& plan, ParentFds& fds) {
    const Stdio* streams[3] = {&o.in, &o.out, &o.err};
    for (int i = 0; i < 3; ++i) {
        switch (streams[i]->kind) {
            case Stdio::Kind::inherit:
                plan.stdio[i] = i;
                break;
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

struct ForkOutcome {
    pid_t pid = -1;
    int error = 0;
    UniqueFd pidfd;  // when the kernel gave one with the child
    // A keeper's command, as the keeper reported it: its pid and start time.
    pid_t command = 0;
    uint64_t command_start = 0;
    pid_t keeper = 0;
    bool keeper_failed = false;  // the error is the keeper's own exec's
};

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

void child_entry(ChildPlan* plan) {
    run_child(*plan);
}

// clone3 whose child starts on its own stack in child_entry(plan) and never returns here.
// The pid, or -errno.
long clone3_shared(clone_args* args, ChildPlan* plan) {
    long ret;
    register void (*entry)(ChildPlan*) asm("r12") = child_entry;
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

// The soft open-file limit children get back; 0 until raise_open_file_limit has run.
std::atomic<uint64_t> g_child_open_files{0};

// The limit for a child: the remembered soft limit under our current hard one.
std::optional<rlimit> child_open_files() {
    uint64_t soft = g_child_open_files.load();
    rlimit now{};
    if (soft == 0 || ::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur == soft)
        return std::nullopt;
    rlimit child = now;
    child.rlim_cur = std::min<rlim_t>(soft, now.rlim_max);
    return child;
}

// Whether a failed clone3 leaves the older way open: it is missing (old kernel, a filter) or
// refuses the cgroup; not when the system is out of processes or memory.
bool fork_instead(int error) {
    return error != EAGAIN && error != ENOMEM;
}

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

void reap(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Runs on the spawner thread.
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
        if (!fork_instead(error)) return {-1, error, {}};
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

}  // namespace

void force_plain_fork(bool on) {
    g_plain_fork.store(on);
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
    auto started = child_open_files();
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

// ---------------------------------------------------------------- the environment children get

namespace {

bool names_variable(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

void set_environment_for_libraries(LibraryVariables& variables, const char* name,
                                   const char* value) {
    if (::getenv(name)) return;  // the user's value stays theirs, in every child too
    if (::setenv(name, value, 0) == 0) variables.names.emplace_back(name);
}

std::vector<char*> environment_for_children(const LibraryVariables& library_only) {
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (std::any_of(library_only.names.begin(), library_only.names.end(),
                        [&](const std::string& name) { return names_variable(entry, name); }))
            continue;
        env.push_back(*e);
    }
    return env;
}

// ---------------------------------------------------------------- Child

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)), status_(std::move(o.status_)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        release();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::move(o.pidfd_);
        status_ = std::move(o.status_);
    }
    return *this;
}

Child::~Child() {
    release();
}

Result<ExitStatus> Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return fail_os(ECHILD);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail_os(errno);
    status_ = decode_wait_status(status);
    return *status_;
}

std::optional<ExitStatus> Child::try_wait() {
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = decode_wait_status(status);
    return status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    auto deadline = SteadyClock::now() + limit;
    for (;;) {
        if (auto s = try_wait()) return s;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{pidfd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
}

void Child::kill() {
    if (pid_ > 0 && !status_) pidfd_signal(pidfd(), SIGKILL);
}

void Child::release() {
    if (pid_ > 0 && !status_ && !try_wait()) reaper().add(pid_, std::move(pidfd_));
    pid_ = -1;
    pidfd_.reset();
    status_.reset();
}

// ---------------------------------------------------------------- spawn

std::optional<std::string> find_on_path(const std::string& name, const std::string& path_value) {
    // A NUL would end the name early in every system call below.
    if (name.empty() || name.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return std::nullopt;
    size_t start = 0;
    while (start <= path_value.size()) {
        size_t end = path_value.find(':', start);
        if (end == std::string::npos) end = path_value.size();
        std::string dir = path_value.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

namespace {

// One spawn from its preparation to its answer: the plan points into the rest, so it stays where
// it was made until the fork is over.
struct PendingSpawn {
    SpawnOptions options;
    std::string path;
    ChildPlan plan;
    ParentFds fds;
    std::optional<tree_slot::Slot> slot;
    std::string keeper;  // the program run in the root's place, when the tree has a keeper
    UniqueFd asks;       // this program's end of that keeper's asks
    UniqueFd keeper_end;
};

// Everything before the fork, on the caller's thread.
Result<std::shared_ptr<PendingSpawn>> prepare_spawn(const SpawnOptions& options) {
    auto pending = std::make_shared<PendingSpawn>();
    pending->options = options;
    const SpawnOptions& o = pending->options;
    auto path = resolve_program(o);
    if (!path) return fail(path.error());
    pending->path = std::move(*path);

    ChildPlan& plan = pending->plan;
    plan.path = pending->path.c_str();
    plan.argv.push_back(const_cast<char*>(o.program.c_str()));
    for (const auto& a : o.args) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    if (o.env) {
        for (const auto& e : *o.env) plan.envp.push_back(const_cast<char*>(e.c_str()));
    } else {
        plan.envp = environment_for_children(o.library_only);
    }
    plan.envp.push_back(nullptr);
    plan.new_session = o.new_session || o.new_tree;
    plan.controlling_terminal = o.controlling_terminal;
    plan.die_with_owner = o.die_with_owner;
    plan.cwd = o.cwd ? o.cwd->c_str() : nullptr;
    plan.open_files = child_open_files();

    if (auto s = prepare_stdio(o, plan, pending->fds); !s) return fail(s.error());

    if (o.new_tree) {
        auto opened = tree_slot::open_slot();
        if (!opened) return fail(opened.error());
        pending->slot = std::move(*opened);
        plan.cgroup_dir = pending->slot->cgroup.get();
        if (pending->slot->keeper()) {
            // Never a silent start without it: the tree would have no owner.
            auto found = keeper_program();
            auto asks = keeper_asks();
            if (!found || !asks) {
                tree_slot::abandon_slot(std::move(*pending->slot));
                pending->slot.reset();
                return fail(!found ? found.error() : asks.error());
            }
            pending->keeper = std::move(*found);
            pending->asks = std::move(asks->first);
            pending->keeper_end = std::move(asks->second);
            plan.keeper_watch = pending->keeper_end.get();
            // quorvane-keeper [--terminal] PATH ARGV0 [ARG...]
            plan.argv.insert(plan.argv.begin(), pending->path.data());
            if (plan.controlling_terminal)
                plan.argv.insert(plan.argv.begin(), const_cast<char*>("--terminal"));
            plan.argv.insert(plan.argv.begin(), pending->keeper.data());
            plan.path = pending->keeper.c_str();
        }
    }
    return pending;
}

// Everything after it, wherever the fork's outcome is.
Result<Spawned> finish_spawn(PendingSpawn& pending, ForkOutcome out) {
    auto& slot = pending.slot;
    if (out.pid < 0) {
        if (slot) tree_slot::abandon_slot(std::move(*slot));
        if (out.keeper_failed) {
            return fail(std::string(kKeeperFailure) + pending.keeper +
                        " could not be started: " + os_error_text(out.error));
        }
        return fail_os(out.error);
    }

    UniqueFd pidfd = out.pidfd ? std::move(out.pidfd) : UniqueFd(pidfd_open_fd(out.pid));
    if (!pidfd) {
        // A child we cannot track must not run on.
        int e = errno;
        ::kill(out.pid, SIGKILL);
        reap(out.pid);
        if (slot) tree_slot::abandon_slot(std::move(*slot));
        return fail_os(e);
    }
    auto shared = std::make_shared<const UniqueFd>(std::move(pidfd));
    const pid_t shown = out.command > 0 ? out.command : out.pid;
    if (slot) {
        // The keeper proper, to continue should it be stopped: its pid is its own while the
        // process started lives to reap it.
        UniqueFd keeper(out.keeper > 0 ? pidfd_open_fd(out.keeper) : -1);
        tree_slot::commit_slot(
            std::move(*slot), out.pid, shared,
            {out.command, out.command_start, std::move(pending.asks), std::move(keeper)});
    }

    Spawned s;
    s.child = Child(out.pid, std::move(shared));
    s.pid = static_cast<uint32_t>(shown);
    for (int i = 0; i < 3; ++i) pending.fds.child_ends[i].reset();
    s.in = std::move(pending.fds.our_ends[0]);
    s.out = std::move(pending.fds.our_ends[1]);
    s.err = std::move(pending.fds.our_ends[2]);
    return s;
}

// ---------------------------------------------------------------- a keeper started ahead

// A keeper started --ready on the spawner thread for the next start of a tree with a keeper, so
// that the start pays for the command's exec only. Only that thread touches it.
struct ReadyKeeper {
    std::string program;
    std::optional<rlimit> open_files;  // the limit it was given
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd requests;
    UniqueFd asks;  // this program's end of its asks
};
PerProcess<std::optional<ReadyKeeper>> g_ready_keeper;

// A ready keeper left unused is ended (it has no tree yet), and the reaper collects it.
void let_go(ReadyKeeper& k) {
    k.requests.reset();
    k.asks.reset();
    Child child(k.pid, std::move(k.pidfd));
    child.kill();
    child.release();
}

bool same_limit(const std::optional<rlimit>& a, const std::optional<rlimit>& b) {
    return a.has_value() == b.has_value() &&
           (!a || (a->rlim_cur == b->rlim_cur && a->rlim_max == b->rlim_max));
}

void make_ready_keeper(std::string program) {
    std::optional<ReadyKeeper>& ready = g_ready_keeper.get();
    if (ready) return;
    auto asks = keeper_asks();
    int pair[2];
    if (!asks || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    UniqueFd null_dev(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_dev) return;
    std::string flag = "--ready";
    ChildPlan plan;
    plan.path = program.c_str();
    plan.argv = {program.data(), flag.data(), nullptr};
    plan.envp = {nullptr};
    for (int& fd : plan.stdio) fd = null_dev.get();
    plan.open_files = child_open_files();
    plan.keeper_watch = asks->second.get();
    plan.keeper_requests = theirs.get();
    plan.cwd = "/";
    ForkOutcome out = fork_and_exec(plan);
    if (out.pid < 0) return;
    UniqueFd pidfd = out.pidfd ? std::move(out.pidfd) : UniqueFd(pidfd_open_fd(out.pid));
    if (!pidfd) {
        ::kill(out.pid, SIGKILL);
        reap(out.pid);
        return;
    }
    ready = ReadyKeeper{std::move(program), plan.open_files, out.pid,
                        std::move(pidfd),   std::move(ours), std::move(asks->first)};
}

// The file a ready keeper reads its start from (see quorvane-keeper --ready): room for the
// pointers, then the folder, PATH, the arguments and the environment.
Result<UniqueFd> start_file(const PendingSpawn& p, uint32_t& argc, uint32_t& envc,
                            uint32_t& bytes) {
    const ChildPlan& plan = p.plan;
    // plan.argv: the keeper, --terminal when asked for, PATH, the command's own, nullptr.
    const size_t first = plan.controlling_terminal ? 3 : 2;
    argc = static_cast<uint32_t>(plan.argv.size() - first - 1);
    envc = static_cast<uint32_t>(plan.envp.size() - 1);
    std::string text((argc + envc + 4) * sizeof(char*), '\0');
    auto add = [&text](const char* s) { text.append(s).push_back('\0'); };
    add(plan.cwd);
    add(p.path.c_str());
    for (uint32_t i = 0; i < argc; ++i) add(plan.argv[first + i]);
    for (uint32_t i = 0; i < envc; ++i) add(plan.envp[i]);
    UniqueFd file(::memfd_create("quorvane-start", MFD_CLOEXEC));
    if (!file) return fail_os(errno);
    for (size_t at = 0; at < text.size();) {
        ssize_t n = ::write(file.get(), text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail_os(n < 0 ? errno : EIO);
        at += static_cast<size_t>(n);
    }
    bytes = static_cast<uint32_t>(text.size());
    return file;
}

// The start handed to keeper k; nothing when k cannot take it.
std::optional<ForkOutcome> hand_over(ReadyKeeper& k, const PendingSpawn& p) {
    // A start without a folder of its own runs in ours, which a keeper made earlier may not have.
    if (k.program != p.keeper || !same_limit(k.open_files, p.plan.open_files) ||
        !p.plan.die_with_owner || !p.plan.new_session || !p.plan.cwd)
        return std::nullopt;
    // Gone or stopped meanwhile (by the user, from outside): the start forks its own.
    siginfo_t state{};
    if (::waitid(P_PIDFD, static_cast<id_t>(k.pidfd.get()), &state,
                 WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0 ||
        state.si_pid != 0)
        return std::nullopt;
    struct {
        uint32_t flags, argc, envc, bytes;
    } request{p.plan.controlling_terminal ? 1u : 0u, 0, 0, 0};
    auto file = start_file(p, request.argc, request.envc, request.bytes);
    int ep[2];
    if (!file || ::pipe2(ep, O_CLOEXEC) < 0) return std::nullopt;
    UniqueFd report_read(ep[0]);
    UniqueFd report_write(ep[1]);
    const int fds[5] = {p.plan.stdio[0], p.plan.stdio[1], p.plan.stdio[2], report_write.get(),
                        file->get()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    iovec iov{&request, sizeof request};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    if (::sendmsg(k.requests.get(), &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
        return std::nullopt;
    report_write.reset();
    file->reset();
    StartReport report = read_start_report(report_read.get());
    if (report.error != 0) {
        reap(k.pid);
        return ForkOutcome{-1, report.error, {}};
    }
    return ForkOutcome{k.pid,        0, std::move(k.pidfd), report.command, report.command_start,
                       report.keeper};
}

// The start handed to the ready keeper, when one waits that fits it; nothing when none can take
// it, and the start then forks a keeper of its own.
std::optional<ForkOutcome> start_ready_keeper(PendingSpawn& p) {
    std::optional<ReadyKeeper>& slot = g_ready_keeper.get();
    if (!slot) return std::nullopt;
    ReadyKeeper k = std::move(*slot);
    slot.reset();
    auto handed = hand_over(k, p);
    if (!handed) {
        let_go(k);
    } else {
        p.asks = std::move(k.asks);  // the tree's keeper is this one
    }
    return handed;
}

}  // namespace

void let_go_ready_keeper() {
    if (!spawner().running()) return;  // nothing was ever spawned
    spawner().post([] {
        std::optional<ReadyKeeper>& ready = g_ready_keeper.get();
        if (ready) let_go(*ready);
        ready.reset();
    });
}

void spawn_process_then(const SpawnOptions& o, std::function<void(Result<Spawned>)> done) {
    auto pending = prepare_spawn(o);
    if (!pending) {
        done(fail(pending.error()));
        return;
    }
    spawner().post([p = std::move(*pending), done = std::move(done)]() mutable {
        std::optional<ForkOutcome> handed;
        if (!p->keeper.empty()) handed = start_ready_keeper(*p);
        Result<Spawned> answer =
            finish_spawn(*p, handed ? std::move(*handed) : fork_and_exec(p->plan));
        std::string keeper = std::move(p->keeper);
        p.reset();  // the spawn's own descriptors are closed before anyone hears of it
        // The next keeper is made after the starts already asked for, and before whatever the
        // answer leads to: a let-go asked for once it is heard ends that keeper too.
        if (!keeper.empty()) spawner().post([keeper] { make_ready_keeper(keeper); });
        done(std::move(answer));
    });
}

Result<Spawned> spawn_process(const SpawnOptions& o) {
    std::promise<Result<Spawned>> answer;
    auto spawned = answer.get_future();
    spawn_process_then(o, [&answer](Result<Spawned> r) { answer.set_value(std::move(r)); });
    return spawned.get();
}

// ---------------------------------------------------------------- captured run

Result<CapturedRun> run_captured(SpawnOptions options,
                                 std::optional<std::chrono::milliseconds> limit, size_t max_output,
                                 std::chrono::milliseconds hangup_grace) {
    options.out = Stdio::pipe();
    options.err = Stdio::pipe();
    auto deadline = limit ? std::optional(SteadyClock::now() + *limit) : std::nullopt;
    auto spawned = spawn_process(options);
    if (!spawned) return fail(spawned.error());

    CapturedRun run;
    Child& child = spawned->child;
    UniqueFd* streams[2] = {&spawned->out, &spawned->err};
    std::string* sinks[2] = {&run.out, &run.err};
    bool exited = false;

    // Read until the child exits, and then what it and its tree wrote before that (no longer
    // than that: a background child that keeps our pipes open would hold the run until its
    // limit).
    bool drained = false;
    while (!drained && (streams[0]->valid() || streams[1]->valid() || !exited)) {
        int timeout = -1;
        if (deadline) {
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            if (left.count() <= 0) {
                run.timed_out = !exited;  // a child that ended keeps what it wrote
                break;
            }
            timeout = static_cast<int>(left.count());
        }
        std::vector<pollfd> fds;
        std::vector<int> which;
        for (int i = 0; i < 2; ++i) {
            if (!streams[i]->valid()) continue;
            fds.push_back({streams[i]->get(), POLLIN, 0});
            which.push_back(i);
        }
        // The exit is seen on the pidfd and the child left unreaped until the end, so that the
        // group or session it leads keeps its id for the kill of what it left running.
        if (!exited) fds.push_back({child.pidfd(), POLLIN, 0});
        const bool draining = exited;
        int ready = ::poll(fds.data(), fds.size(), draining ? 0 : timeout);
        if (ready < 0 && errno != EINTR) break;
        if (draining && ready == 0) drained = true;
        if (!exited && fds.back().revents) exited = true;
        for (size_t k = 0; k < which.size(); ++k) {
            if (!fds[k].revents) continue;
            int i = which[k];
            char buf[8192];
            ssize_t n = ::read(streams[i]->get(), buf, sizeof buf);
            if (n > 0) {
                size_t room = max_output - std::min(max_output, sinks[i]->size());
                sinks[i]->append(buf, std::min(room, static_cast<size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                streams[i]->reset();
            }
        }
    }

    const bool own_group = options.new_session || options.new_tree;
    if (run.timed_out && own_group && hangup_grace.count() > 0) {
        ::kill(-child.pid(), SIGHUP);
        ::kill(-child.pid(), SIGCONT);
        // Wait for the exit without reaping: the group id stays reserved for the kill below.
        pollfd exit_fd{child.pidfd(), POLLIN, 0};
        if (!exited) ::poll(&exit_fd, 1, static_cast<int>(hangup_grace.count()));
    }
    // Whatever the child started ends with the run, also after the child's own exit: a
    // background process holding our pipe, or one that let go of it, would outlive us. A group
    // is killed while its leader is unreaped (its id is then no one else's); an owned tree after
    // the reaping, named by its root's start time, so that a killed cgroup can be removed at once.
    const TreeRef tree = owned_tree(static_cast<uint32_t>(child.pid()));
    if (own_group && !options.new_tree) ::kill(-child.pid(), SIGKILL);
    if (run.timed_out) {
        // An owned tree's kill ends its root too (a keeper ends its tree first, then itself).
        if (options.new_tree) {
            (void)kill_process_tree(TreeRef(tree.pid, 0));  // not yet reaped
        } else {
            child.kill();
        }
    }
    auto status = child.wait();
    if (options.new_tree) (void)kill_process_tree(tree);
    if (status && !run.timed_out) run.status = *status;
    return run;
}

}  // namespace qv
