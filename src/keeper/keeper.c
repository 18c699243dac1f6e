// quorvane-keeper: started in the place of an owned tree's root where no job cgroup can be made.
// It becomes the child subreaper, runs the command as its only child (in the foreground of the
// terminal, when it has one) and so becomes the parent of every process of the tree whose
// parent ends: the tree is exactly its descendants, by the kernel's own parentage.
//
// It ends the tree when the command ends, on SIGTERM (the program's kill), and when the
// program is gone (end of file on descriptor 3, whose write end only the program holds). The
// end: SIGKILL to every live descendant, again until none is left alive, reaping none of them
// meanwhile (a direct child's pid stays its own until reaped; a deeper one is signalled
// through a pidfd opened while its identity still holds); then all are reaped, and the keeper
// exits as the command did (its code, or its signal raised again).
//
//   quorvane-keeper PATH ARGV0 [ARG...]
//   quorvane-keeper --ready
// Descriptor 3: the program's watch. Descriptor 4: the start report (the errno of a failed exec
// of PATH, or end of file once it runs).
//
// Started --ready, the keeper is made before the start that needs it, so that a start pays for
// one exec (the command's) and not for the keeper's too. Its report is closed at once, and the
// start comes on descriptor 5, a socket: one message of a struct start_request with five
// descriptors (the command's standard input, output and error, its report, and a file that
// holds the rest: room for the argv and environment pointers, then the folder, PATH, the
// arguments and the environment, each ending in a NUL). Until then it ends, doing nothing, when
// the program is gone, on SIGTERM, or when the socket closes.
//
// It stands between every start and the user's program, so it starts as little as it can: on
// x86-64 it is linked without the C library and makes its system calls itself. The C library's
// own start-up asks the processor what it is dozens of times (CPUID), and in a virtual machine
// each of those traps to the host: that alone cost more than the rest of a start. Elsewhere the
// same calls go through libc's syscall(). No allocation, no library of ours.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

// ---------------------------------------------------------------- system calls
// Each returns the kernel's answer: the result, or -errno.

#if defined(__x86_64__)

static long sys6(long n, long a, long b, long c, long d, long e, long f) {
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long ret;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return ret;
}

// vfork: the child runs on this stack until its exec, so the return address is kept in a
// register across the call rather than on the stack, where the child's calls would overwrite it.
__attribute__((returns_twice)) long sys_vfork(void);
#define KEEPER_STR2(x) #x
#define KEEPER_STR(x) KEEPER_STR2(x)
__asm__(".text\n"
        ".type sys_vfork, @function\n"
        "sys_vfork:\n"
        "    pop %rdx\n"
        "    mov $" KEEPER_STR(SYS_vfork) ", %eax\n"
        "    syscall\n"
        "    push %rdx\n"
        "    ret\n"
        ".size sys_vfork, .-sys_vfork\n");

// The entry: the kernel leaves argc, argv and the environment on the stack.
__asm__(
    ".text\n"
    ".globl _start\n"
    ".type _start, @function\n"
    "_start:\n"
    "    xor %ebp, %ebp\n"
    "    mov %rsp, %rdi\n"
    "    and $-16, %rsp\n"
    "    call keeper_entry\n"
    "    hlt\n");

// What the compiler may call for a copy or a fill of a struct.
void* memset(void* to, int c, size_t n) {
    void* d = to;
    __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return to;
}
void* memcpy(void* to, const void* from, size_t n) {
    void* d = to;
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(from), "+c"(n) : : "memory");
    return to;
}

#else

#include <unistd.h>

static long sys6(long n, long a, long b, long c, long d, long e, long f) {
    long r = syscall(n, a, b, c, d, e, f);
    return r == -1 ? -errno : r;
}

// Called where the child is to run, never from a function of its own: the parent would return
// through a frame the child's calls had overwritten.
#define sys_vfork() vfork_answer(vfork())
static long vfork_answer(pid_t pid) {
    return pid < 0 ? -errno : pid;
}

#endif

static long sys0(long n) {
    return sys6(n, 0, 0, 0, 0, 0, 0);
}
static long sys1(long n, long a) {
    return sys6(n, a, 0, 0, 0, 0, 0);
}
static long sys2(long n, long a, long b) {
    return sys6(n, a, b, 0, 0, 0, 0);
}
static long sys3(long n, long a, long b, long c) {
    return sys6(n, a, b, c, 0, 0, 0);
}
static long sys4(long n, long a, long b, long c, long d) {
    return sys6(n, a, b, c, d, 0, 0);
}

static long sys_read(int fd, void* into, size_t n) {
    return sys3(SYS_read, fd, (long)into, (long)n);
}
static long sys_write(int fd, const void* from, size_t n) {
    return sys3(SYS_write, fd, (long)from, (long)n);
}
static int sys_open(const char* path, int flags) {
    return (int)sys4(SYS_openat, AT_FDCWD, (long)path, flags, 0);
}
static void sys_close(int fd) {
    sys1(SYS_close, fd);
}
static int sys_getpid(void) {
    return (int)sys0(SYS_getpid);
}
static long sys_kill(int pid, int sig) {
    return sys2(SYS_kill, pid, sig);
}
static _Noreturn void sys_exit(int code) {
    for (;;) sys1(SYS_exit_group, code);
}

// Signal sets as the kernel takes them: one bit per signal.
typedef uint64_t sigbits;
static sigbits sig_bit(int sig) {
    return (sigbits)1 << (sig - 1);
}
static long sys_sigmask(int how, sigbits set) {
    return sys4(SYS_rt_sigprocmask, how, (long)&set, 0, sizeof set);
}

// ---------------------------------------------------------------- the tree

enum { kWatchFd = 3, kReportFd = 4, kRequestFd = 5, kMaxProcs = 32768 };

struct proc {
    int32_t pid;
    int32_t ppid;
    uint64_t start;
    char state;
    char member;
};

static struct proc g_procs[kMaxProcs];
static char g_dents[16384];
static char g_stat[1024];

// Field 3 (state), 4 (ppid) and 22 (start time) of /proc/PID/stat; 0 when it cannot be read.
static int read_stat(int32_t pid, struct proc* out) {
    char path[40] = "/proc/";
    int n = 6;
    char digits[12];
    int d = 0;
    for (int32_t v = pid; v > 0 && d < 11; v /= 10) digits[d++] = (char)('0' + v % 10);
    while (d > 0) path[n++] = digits[--d];
    for (const char* tail = "/stat"; *tail;) path[n++] = *tail++;
    path[n] = '\0';
    int fd = sys_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    long got = sys_read(fd, g_stat, sizeof g_stat - 1);
    sys_close(fd);
    if (got <= 0) return 0;
    g_stat[got] = '\0';
    // The name may hold anything, a ')' too: the fields follow the last one.
    char* p = NULL;
    for (char* c = g_stat; *c; ++c)
        if (*c == ')') p = c;
    if (!p || p[1] != ' ') return 0;
    p += 2;
    out->pid = pid;
    out->state = *p;
    // After the state: ppid is the first field, the start time the 19th.
    int field = 0;
    uint64_t value = 0;
    for (++p; *p; ++p) {
        if (*p == ' ') {
            if (field == 1) out->ppid = (int32_t)value;
            if (field == 19) {
                out->start = value;
                return 1;
            }
            ++field;
            value = 0;
        } else if (*p >= '0' && *p <= '9') {
            value = value * 10 + (uint64_t)(*p - '0');
        }
    }
    return 0;
}

static int gone_state(char state) {
    return state == 'Z' || state == 'X' || state == 'x';
}

// One entry of getdents64.
struct dirent_record {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};

// Every process of /proc; the count. Entries it may not read are left out.
static int scan(void) {
    int dir = sys_open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    int count = 0;
    long n;
    while ((n = sys3(SYS_getdents64, dir, (long)g_dents, sizeof g_dents)) > 0) {
        for (long at = 0; at < n;) {
            const struct dirent_record* e = (const struct dirent_record*)(g_dents + at);
            at += e->reclen;
            int32_t pid = 0;
            const char* c = e->name;
            if (*c < '1' || *c > '9') continue;
            for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (*c || count >= kMaxProcs) continue;
            struct proc p = {0};
            if (read_stat(pid, &p)) g_procs[count++] = p;
        }
    }
    sys_close(dir);
    return count;
}
// Marks this process's descendants: a process whose parent is a member and that started no
// earlier than it. Members are few beside the processes of the machine: each pass compares every
// process with the members found so far, one pass per generation.
static int32_t g_member_pid[kMaxProcs];
static uint64_t g_member_start[kMaxProcs];

static void mark_descendants(int count, int32_t self) {
    int members = 0;
    for (int i = 0; i < count; ++i) {
        g_procs[i].member = g_procs[i].pid == self;
        if (g_procs[i].member) {
            g_member_pid[members] = self;
            g_member_start[members++] = g_procs[i].start;
        }
    }
    for (int changed = members; changed;) {
        changed = 0;
        for (int i = 0; i < count; ++i) {
            if (g_procs[i].member) continue;
            for (int j = 0; j < members; ++j) {
                if (g_member_pid[j] == g_procs[i].ppid && g_procs[i].start >= g_member_start[j]) {
                    g_procs[i].member = 1;
                    g_member_pid[members] = g_procs[i].pid;
                    g_member_start[members++] = g_procs[i].start;
                    changed = 1;
                    break;
                }
            }
        }
    }
}

// SIGKILL to one descendant; 1 when it was signalled (it is then still alive for a moment).
static int kill_member(const struct proc* m, int32_t self) {
    if (m->ppid == self) return sys_kill(m->pid, SIGKILL) == 0;
    int fd = (int)sys2(SYS_pidfd_open, m->pid, 0);
    if (fd < 0) return 0;
    struct proc again = {0};
    int ok = read_stat(m->pid, &again) && again.start == m->start && !gone_state(again.state) &&
             sys4(SYS_pidfd_send_signal, fd, SIGKILL, 0, 0) == 0;
    sys_close(fd);
    return ok;
}

// Kills every descendant until none is alive; reaps none of them.
static void end_tree(void) {
    // No child at all (the command reaped, no orphan): a descendant would have an ancestor
    // among the children, so there is none, and no scan is needed.
    siginfo_t info;
    if (sys6(SYS_waitid, P_ALL, 0, (long)&info, WEXITED | WNOHANG | WNOWAIT, 0, 0) == -ECHILD)
        return;
    const int32_t self = sys_getpid();
    struct timespec pause = {0, 1000000};
    for (int round = 0;; ++round) {
        int count = scan();
        mark_descendants(count, self);
        int alive = 0;
        for (int i = 0; i < count; ++i) {
            const struct proc* m = &g_procs[i];
            if (!m->member || m->pid == self || gone_state(m->state)) continue;
            // One this user may not signal (it became another user's) is left, as it must be.
            if (kill_member(m, self)) ++alive;
        }
        if (alive == 0) return;
        if (round > 20) pause.tv_nsec = 10000000;
        sys2(SYS_nanosleep, (long)&pause, 0);
    }
}

// Reaps every child that has ended; the command's status when it is one of them.
static void reap_ended(int command, int* status, int* command_ended) {
    for (;;) {
        int st;
        long got = sys4(SYS_wait4, -1, (long)&st, WNOHANG, 0);
        if (got <= 0) return;
        if (got == command) {
            *status = st;
            *command_ended = 1;
        }
    }
}

static void send_report(int error) {
    sys_write(kReportFd, &error, sizeof error);
}

// Exits as the command did.
static _Noreturn void mirror(int status) {
    if (WIFEXITED(status)) sys_exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        struct rlimit none = {0, 0};
        sys4(SYS_prlimit64, 0, RLIMIT_CORE, (long)&none, 0);  // the command's dump was its own
        // The kernel's sigaction: handler, flags, restorer, mask; the default needs no restorer.
        struct {
            void (*handler)(int);
            unsigned long flags;
            void (*restorer)(void);
            sigbits mask;
        } fallback = {SIG_DFL, 0, NULL, 0};
        sys4(SYS_rt_sigaction, sig, (long)&fallback, 0, sizeof(sigbits));
        sys_kill(sys_getpid(), sig);
        sys_sigmask(SIG_UNBLOCK, sig_bit(sig));
        sys_exit(128 + sig);
    }
    sys_exit(1);
}

// The child shares the keeper's memory and the keeper waits until its exec, as posix_spawn's
// does: a failed exec leaves its errno here, and no pipe is needed to learn of it. The child's
// work has a frame of its own, below the keeper's, so it writes nothing the keeper still holds.
static volatile int exec_error;

__attribute__((noinline, noreturn)) static void run_command(char** argv, char** envp) {
    // The command takes the terminal's foreground when the keeper holds it now.
    int foreground = 0;
    const int terminal = sys3(SYS_ioctl, 0, TIOCGPGRP, (long)&foreground) == 0 &&
                         foreground == (int)sys1(SYS_getpgid, 0);
    sys2(SYS_setpgid, 0, 0);
    int self = sys_getpid();
    if (terminal) sys3(SYS_ioctl, 0, TIOCSPGRP, (long)&self);  // SIGTTOU is still blocked here
    // It dies with the keeper, should the keeper be killed outright.
    sys2(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    sys_sigmask(SIG_SETMASK, 0);
    exec_error = (int)-sys3(SYS_execve, (long)argv[1], (long)(argv + 2), (long)envp);
    sys_exit(127);
}

// ---------------------------------------------------------------- a keeper started ahead

// The start as the program sends it (see --ready above).
struct start_request {
    uint32_t flags;  // kTakeTerminal
    uint32_t argc;
    uint32_t envc;
    uint32_t bytes;  // of the file
};
enum { kTakeTerminal = 1 };

static int same_text(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// The command line as the keeper was started with it, or as a ready keeper received it.
static char** g_start_argv;
static char** g_start_envp;
// A ready keeper's received start, mapped until the command has its copy (after its exec).
static char* g_start_file;
static long g_start_bytes;

// Waits for the start; then takes its streams, terminal and folder, and points argv (laid out as
// the command line: two slots before the command's own, PATH in the second) and envp into the
// file. 0 when the command is to run; an errno for the report; -1 when there is nothing to run
// (no start came, or its failure is reported already).
static int receive_start(int sfd) {
    for (;;) {
        struct pollfd fds[3] = {{sfd, POLLIN, 0}, {kWatchFd, POLLIN, 0}, {kRequestFd, POLLIN, 0}};
        long polled = sys6(SYS_ppoll, (long)fds, 3, 0, 0, sizeof(sigbits), 0);
        if (polled < 0 && polled != -EINTR) return -1;
        if (fds[0].revents || fds[1].revents) return -1;  // SIGTERM, or the program is gone
        if (fds[2].revents) break;
    }
    struct start_request req = {0};
    struct iovec iov = {&req, sizeof req};
    union {
        struct cmsghdr align;
        char buf[CMSG_SPACE(5 * sizeof(int))];
    } control;
    struct msghdr msg = {0};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    long got = sys3(SYS_recvmsg, kRequestFd, (long)&msg, MSG_CMSG_CLOEXEC);
    sys_close(kRequestFd);
    struct cmsghdr* c = got > 0 ? CMSG_FIRSTHDR(&msg) : 0;
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len != CMSG_LEN(5 * sizeof(int)))
        return -1;  // let go unused; nothing came to report to
    int fd[5];
    memcpy(fd, CMSG_DATA(c), sizeof fd);
    // The streams first: the numbers that came lie above 2, and one may be the report's slot,
    // closed before the wait. A failure on the way is told on the report where it came.
    long r = 0;
    for (int i = 0; i < 3 && r >= 0; ++i) {
        r = sys3(SYS_dup3, fd[i], i, 0);
        sys_close(fd[i]);
    }
    if (r >= 0 && fd[3] != kReportFd) r = sys3(SYS_dup3, fd[3], kReportFd, O_CLOEXEC);
    if (r < 0) {
        int error = (int)-r;
        sys_write(fd[3], &error, sizeof error);
        return -1;
    }
    if (fd[3] != kReportFd) sys_close(fd[3]);
    // From here on failures go to the report in its slot.
    if (got != (long)sizeof req || (msg.msg_flags & MSG_CTRUNC)) return EPROTO;
    const long slots = (long)req.argc + 2 + 1 + (long)req.envc + 1;
    char* file = (char*)sys6(SYS_mmap, 0, req.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd[4], 0);
    sys_close(fd[4]);
    if ((unsigned long)file > -4096UL) return (int)-(long)file;
    if (req.argc == 0 || req.bytes < slots * sizeof(char*)) return EINVAL;
    // The strings: the folder, PATH, argc arguments, envc variables.
    char** ptrs = (char**)file;
    char* at = file + slots * sizeof(char*);
    char* end = file + req.bytes;
    const long strings = 2 + (long)req.argc + (long)req.envc;
    char* cwd = 0;
    long slot = 1;  // argv[0] stays the keeper's own name
    for (long i = 0; i < strings; ++i) {
        char* text = at;
        while (at < end && *at) ++at;
        if (at == end) return EINVAL;
        ++at;
        if (i == 0) {
            cwd = text;
            continue;
        }
        if (i == 2 + (long)req.argc) ++slot;  // argv's end; envp follows
        ptrs[slot++] = text;
    }
    ptrs[2 + req.argc] = 0;
    ptrs[slots - 1] = 0;
    r = (req.flags & kTakeTerminal) ? sys3(SYS_ioctl, 0, TIOCSCTTY, 0) : 0;
    if (r == 0) r = sys1(SYS_chdir, (long)cwd);
    if (r < 0) return (int)-r;
    g_start_argv = ptrs;
    g_start_envp = ptrs + 2 + req.argc + 1;
    g_start_file = file;
    g_start_bytes = req.bytes;
    return 0;
}

static int keeper_main(int argc, char** argv, char** envp) {
    const int ready = argc == 2 && same_text(argv[1], "--ready");
    if (argc < 3 && !ready) return 127;
    sys3(SYS_fcntl, kWatchFd, F_SETFD, FD_CLOEXEC);
    sys3(SYS_fcntl, kReportFd, F_SETFD, FD_CLOEXEC);
    sys_sigmask(SIG_SETMASK, ~(sigbits)0);
    sys2(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);

    const sigbits handled = sig_bit(SIGCHLD) | sig_bit(SIGTERM) | sig_bit(SIGHUP);
    int sfd =
        (int)sys4(SYS_signalfd4, -1, (long)&handled, sizeof handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        send_report(-sfd);
        return 127;
    }
    g_start_argv = argv;
    g_start_envp = envp;
    if (ready) {
        sys_close(kReportFd);  // it runs: the program may hand it a start
        int r = receive_start(sfd);
        if (r < 0) return 0;
        if (r > 0) {
            send_report(r);
            return 127;
        }
    }

    long command = sys_vfork();
    if (command < 0) {
        send_report((int)-command);
        return 127;
    }
    if (command == 0) run_command(g_start_argv, g_start_envp);
    if (exec_error) {
        send_report(exec_error);
        int status;
        sys4(SYS_wait4, command, (long)&status, 0, 0);
        return 127;
    }
    sys_close(kReportFd);
    if (g_start_file) sys2(SYS_munmap, (long)g_start_file, g_start_bytes);
    // Only the tree holds its streams from now on: they end when its last process lets go.
    int null_fd = sys_open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int i = 0; i < 3 && null_fd >= 0; ++i)
        if (i != null_fd) sys3(SYS_dup3, null_fd, i, 0);
    if (null_fd > 2) sys_close(null_fd);

    int status = 0;
    int command_ended = 0;
    for (;;) {
        struct pollfd fds[2] = {{sfd, POLLIN, 0}, {kWatchFd, POLLIN, 0}};
        long polled = sys6(SYS_ppoll, (long)fds, 2, 0, 0, sizeof(sigbits), 0);
        if (polled < 0 && polled != -EINTR) break;
        if (fds[1].revents) break;  // the program is gone
        int asked = 0;
        struct signalfd_siginfo si;
        while (sys_read(sfd, &si, sizeof si) == (long)sizeof si) {
            if (si.ssi_signo == SIGTERM) asked = 1;
            if (si.ssi_signo == SIGHUP && !command_ended) {
                // A hang-up of the terminal reaches the keeper as the session's leader.
                sys_kill((int)-command, SIGHUP);
                sys_kill((int)-command, SIGCONT);
            }
        }
        // Orphans that ended are reaped while the tree runs; the command's end is the tree's.
        reap_ended((int)command, &status, &command_ended);
        if (asked || command_ended) break;
    }
    end_tree();
    reap_ended((int)command, &status, &command_ended);
    mirror(command_ended ? status : (SIGKILL & 0x7f));
}

#if defined(__x86_64__)
__attribute__((used, noreturn)) void keeper_entry(long* stack) {
    int argc = (int)stack[0];
    char** argv = (char**)(stack + 1);
    sys_exit(keeper_main(argc, argv, argv + argc + 1));
}
#else
int main(int argc, char** argv, char** envp) {
    return keeper_main(argc, argv, envp);
}
#endif
