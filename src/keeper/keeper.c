// quorvane-keeper: started in the place of an owned tree's root where no job cgroup can be made.
// It becomes the child subreaper, runs the command as its only child and so becomes the parent
// of every process of the tree whose parent ends: the tree is exactly its descendants, by the
// kernel's own parentage.
//
// It stands out of the user's way. The command runs in a session of its own, with the terminal
// (when there is one) as its controlling one, so the keeper is outside the terminal's session:
// the command's group is orphaned, as a root started without a keeper is, and a stop signal
// from the terminal is discarded by the kernel there too. Every signal another process sends the
// keeper (a kill, a sigqueue, a tkill) goes on to the command; only what the kernel itself
// raises (a child's end) is the keeper's own.
//
// It is two processes of this program: the one the program started stays its child and forks
// the keeper proper, whose child the command is, and waits for it. Should the keeper be killed
// outright, its orphans go to that parent, which ends them too (see last_resort).
//
// It ends the tree when the command ends, when the program asks (a byte on descriptor 3, a
// socket whose other end only the program holds, so no signal a user sends can mimic it), and
// when the program is gone (end of file there). The end needs no view of other processes: the
// keeper kills its own children, which every orphan of the tree becomes, reaps each, and does
// so again until it has none; then it exits as the command did (its code, or its signal raised
// again). What refuses the kill (it became another user's) is left, and named to the program on
// descriptor 3 by the keeper of last resort.
//
//   quorvane-keeper [--terminal] PATH ARGV0 [ARG...]
// Descriptor 3: the program's asks. Descriptor 4: the start report (the errno of a failed exec
// of PATH; once it runs, a struct command_report: the command's pid and start time).
// --terminal: the command takes its standard input, a terminal, as its controlling one.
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

enum { kAskFd = 3, kReportFd = 4 };

static char g_text[65536];

static int put_number(char* at, long v) {
    char digits[20];
    int d = 0;
    do digits[d++] = (char)('0' + v % 10), v /= 10;
    while (v > 0 && d < 20);
    int n = 0;
    while (d > 0) at[n++] = digits[--d];
    return n;
}

// A file of /proc read whole into g_text (as much as fits); its length, or -1.
static long read_text(const char* path) {
    int fd = sys_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    long total = 0;
    for (;;) {
        long got = sys_read(fd, g_text + total, sizeof g_text - 1 - (size_t)total);
        if (got == -EINTR) continue;
        if (got <= 0) break;
        total += got;
        if (total == (long)sizeof g_text - 1) break;
    }
    sys_close(fd);
    g_text[total] = '\0';
    return total;
}

// Field `want` of /proc/PID/stat (4: the parent, 22: the start time); 0 when it cannot be read.
static uint64_t stat_field(int32_t pid, int want) {
    char path[40] = "/proc/";
    int n = 6 + put_number(path + 6, pid);
    for (const char* tail = "/stat"; *tail;) path[n++] = *tail++;
    path[n] = '\0';
    if (read_text(path) <= 0) return 0;
    // The name may hold anything, a ')' too: the fields follow the last one.
    char* p = NULL;
    for (char* c = g_text; *c; ++c)
        if (*c == ')') p = c;
    if (!p) return 0;
    int field = 2;
    uint64_t value = 0;
    for (++p; *p; ++p) {
        if (*p == ' ') {
            if (field == want) return value;
            ++field;
            value = 0;
        } else if (*p >= '0' && *p <= '9') {
            value = value * 10 + (uint64_t)(*p - '0');
        }
    }
    return 0;
}

// One entry of getdents64.
struct dirent_record {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};
static char g_dents[16384];

// Where the kernel keeps no children file: the children a scan of /proc can see.
static int scanned_children(int32_t self, int32_t* out, int room) {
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
            for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (*c || pid <= 0 || count >= room) continue;
            if ((int32_t)stat_field(pid, 4) == self) out[count++] = pid;
        }
    }
    sys_close(dir);
    return count;
}

// The keeper's children, by the kernel's own record of them (its one thread's children file),
// which hidepid does not hide: its own file is always its own. At most `room`.
static int children(int32_t self, int32_t* out, int room) {
    char path[64] = "/proc/self/task/";
    int n = 16 + put_number(path + 16, self);
    for (const char* tail = "/children"; *tail;) path[n++] = *tail++;
    path[n] = '\0';
    if (read_text(path) < 0) return scanned_children(self, out, room);
    int count = 0;
    int32_t pid = 0;
    for (const char* c = g_text;; ++c) {
        if (*c >= '0' && *c <= '9') {
            pid = pid * 10 + (*c - '0');
        } else {
            if (pid > 0 && count < room) out[count++] = pid;
            pid = 0;
            if (!*c) break;
        }
    }
    return count;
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

enum { kRound = 4096 };
static int32_t g_children[kRound];

// Ends the tree: SIGKILL to each child, then its reaping, round by round until no child is
// left. A child's pid is its own until the keeper reaps it, so no kill can reach another
// process; the orphans of each round's dead are the next round's children. A child this user
// may not signal (it became another user's) is left; the rounds then end once only such remain.
// Their number, their pids in `left` (at most `room`).
static int end_tree(int command, int* status, int* command_ended, int32_t* left, int room) {
    const int32_t self = sys_getpid();
    for (;;) {
        const int count = children(self, g_children, kRound);
        int ended = 0;
        int refused = 0;
        for (int i = 0; i < count; ++i) {
            if (sys_kill(g_children[i], SIGKILL) != 0) {
                if (refused < room) left[refused] = g_children[i];
                ++refused;
                continue;
            }
            int st;
            long got;
            do got = sys4(SYS_wait4, g_children[i], (long)&st, 0, 0);
            while (got == -EINTR);
            if (got != g_children[i]) continue;
            ++ended;
            if (got == command) {
                *status = st;
                *command_ended = 1;
            }
        }
        reap_ended(command, status, command_ended);
        if (ended == 0) return refused;  // none left, or only children that refuse the kill
    }
}

// What the command's start reports once it runs.
struct command_report {
    int32_t error;  // 0
    int32_t pid;
    uint64_t start;
    int32_t keeper;  // the command's parent
    int32_t unused;
};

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
static int g_take_terminal;

__attribute__((noinline, noreturn)) static void run_command(char** argv, char** envp) {
    // A session of its own, outside the keeper's: see the top of this file.
    long r = sys0(SYS_setsid);
    if (r >= 0 && g_take_terminal) r = sys3(SYS_ioctl, 0, TIOCSCTTY, 0);
    if (r < 0) {
        exec_error = (int)-r;
        sys_exit(127);
    }
    // It dies with the keeper, should the keeper be killed outright.
    sys2(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    sys_sigmask(SIG_SETMASK, 0);
    exec_error = (int)-sys3(SYS_execve, (long)argv[1], (long)(argv + 2), (long)envp);
    sys_exit(127);
}

static int same_text(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// Standard input, output and error become /dev/null, so that this process holds none of the
// tree's streams: they end when the tree's last process lets go.
static void streams_to_null(void) {
    int null_fd = sys_open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int i = 0; i < 3 && null_fd >= 0; ++i)
        if (i != null_fd) sys3(SYS_dup3, null_fd, i, 0);
    if (null_fd > 2) sys_close(null_fd);
}

// A signal another process sent (kill, sigqueue, tkill), as against one the kernel raised.
static int sent_by_a_process(int32_t code) {
    return code == SI_USER || code == SI_QUEUE || code == SI_TKILL;
}

#ifndef QUORVANE_VERSION
#define QUORVANE_VERSION "0"
#endif

// What is left once a tree is ended: the members that refuse the kill, as int32 pids, in one
// write on the asks, for the program to name.
enum { kLeftReport = 64 };

// The keeper's parent. Every process of the tree whose parent ends goes to the keeper while it
// lives, so whatever becomes a child here is an orphan of the keeper's own end: should the
// keeper be killed outright (SIGKILL from outside, or by the program when it does not end its
// tree), what it left is ended here as the keeper would have ended it, and what refuses the kill
// (what the keeper left as well) is told on the asks. Signals from other processes go on to the
// keeper, which passes them on. It holds none of the tree's streams and reads none of the
// program's asks: they are the keeper's.
static _Noreturn void last_resort(int keeper, int sfd) {
    sys_close(kReportFd);
    streams_to_null();
    int status = 0;
    int ended = 0;
    while (!ended) {
        struct pollfd fds[1] = {{sfd, POLLIN, 0}};
        long polled = sys6(SYS_ppoll, (long)fds, 1, 0, 0, sizeof(sigbits), 0);
        if (polled < 0 && polled != -EINTR) break;
        struct signalfd_siginfo si;
        while (sys_read(sfd, &si, sizeof si) == (long)sizeof si) {
            if (si.ssi_signo != SIGCHLD && sent_by_a_process(si.ssi_code) && !ended)
                sys_kill(keeper, (int)si.ssi_signo);
        }
        reap_ended(keeper, &status, &ended);
    }
    int32_t left[kLeftReport];
    int count = end_tree(keeper, &status, &ended, left, kLeftReport);
    if (count > kLeftReport) count = kLeftReport;
    if (count > 0)
        sys6(SYS_sendto, kAskFd, (long)left, count * (long)sizeof left[0],
             MSG_NOSIGNAL | MSG_DONTWAIT, 0, 0);
    mirror(ended ? status : (SIGKILL & 0x7f));
}

static int keeper_main(int argc, char** argv, char** envp) {
    if (argc == 2 && same_text(argv[1], "--version")) {
        static const char text[] = "quorvane-keeper " QUORVANE_VERSION "\n";
        return sys_write(1, text, sizeof text - 1) == (long)sizeof text - 1 ? 0 : 1;
    }
    g_take_terminal = argc >= 2 && same_text(argv[1], "--terminal");
    // PATH ARGV0 [ARG...], after a slot no one reads (the keeper's name, or the flag).
    char** const line = argv + g_take_terminal;
    if (argc - g_take_terminal < 3) return 127;
    sys3(SYS_fcntl, kAskFd, F_SETFD, FD_CLOEXEC);
    sys3(SYS_fcntl, kReportFd, F_SETFD, FD_CLOEXEC);
    sys_sigmask(SIG_SETMASK, ~(sigbits)0);
    sys2(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);

    // Every signal that can be caught (the kernel leaves SIGKILL and SIGSTOP out).
    const sigbits handled = ~(sigbits)0;
    int sfd =
        (int)sys4(SYS_signalfd4, -1, (long)&handled, sizeof handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        send_report(-sfd);
        return 127;
    }
    // This process stays the program's child and becomes the keeper's parent, the keeper of
    // last resort: see last_resort.
    long keeper = sys2(SYS_clone, SIGCHLD, 0);
    if (keeper < 0) {
        send_report((int)-keeper);
        return 127;
    }
    if (keeper > 0) last_resort((int)keeper, sfd);
    sys2(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
    // A group of its own: a signal to the started process's group reaches the command once,
    // passed on by each.
    sys2(SYS_setpgid, 0, 0);

    long command = sys_vfork();
    if (command < 0) {
        send_report((int)-command);
        return 127;
    }
    if (command == 0) run_command(line, envp);
    if (exec_error) {
        send_report(exec_error);
        int status;
        sys4(SYS_wait4, command, (long)&status, 0, 0);
        return 127;
    }
    // Not yet reaped, so its stat is there to read.
    const struct command_report report = {0, (int32_t)command, stat_field((int32_t)command, 22),
                                          sys_getpid(), 0};
    sys_write(kReportFd, &report, sizeof report);
    sys_close(kReportFd);
    // Only the tree holds its streams from now on: they end when its last process lets go.
    streams_to_null();

    int status = 0;
    int command_ended = 0;
    for (;;) {
        struct pollfd fds[2] = {{sfd, POLLIN, 0}, {kAskFd, POLLIN, 0}};
        long polled = sys6(SYS_ppoll, (long)fds, 2, 0, 0, sizeof(sigbits), 0);
        if (polled < 0 && polled != -EINTR) break;
        if (fds[1].revents) break;  // asked to end the tree, or the program is gone
        struct signalfd_siginfo si;
        while (sys_read(sfd, &si, sizeof si) == (long)sizeof si) {
            if (si.ssi_signo != SIGCHLD && sent_by_a_process(si.ssi_code) && !command_ended)
                sys_kill((int)command, (int)si.ssi_signo);
        }
        // Orphans that ended are reaped while the tree runs; the command's end is the tree's.
        reap_ended((int)command, &status, &command_ended);
        if (command_ended) break;
    }
    // What refuses the kill goes on to the keeper of last resort, which tells of it.
    end_tree((int)command, &status, &command_ended, NULL, 0);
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
