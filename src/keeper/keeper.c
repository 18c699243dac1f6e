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
// Descriptor 3: the program's watch. Descriptor 4: the start report (the errno of a failed exec
// of PATH, or end of file once it runs). A tiny program on purpose: no allocation, no library
// beyond libc.

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { kWatchFd = 3, kReportFd = 4, kMaxProcs = 32768 };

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
    char path[40];
    int n = 0;
    memcpy(path, "/proc/", 6);
    n = 6;
    char digits[12];
    int d = 0;
    for (int32_t v = pid; v > 0 && d < 11; v /= 10) digits[d++] = (char)('0' + v % 10);
    while (d > 0) path[n++] = digits[--d];
    memcpy(path + n, "/stat", 6);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t got = read(fd, g_stat, sizeof g_stat - 1);
    close(fd);
    if (got <= 0) return 0;
    g_stat[got] = '\0';
    char* p = strrchr(g_stat, ')');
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

// Every process of /proc; the count. Entries it may not read are left out.
static int scan(void) {
    int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    int count = 0;
    long n;
    while ((n = syscall(SYS_getdents64, dir, g_dents, sizeof g_dents)) > 0) {
        for (long at = 0; at < n;) {
            struct dirent64* e = (struct dirent64*)(g_dents + at);
            at += e->d_reclen;
            int32_t pid = 0;
            const char* c = e->d_name;
            if (*c < '1' || *c > '9') continue;
            for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (*c || count >= kMaxProcs) continue;
            struct proc p = {0};
            if (read_stat(pid, &p)) g_procs[count++] = p;
        }
    }
    close(dir);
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
    if (m->ppid == self) return kill(m->pid, SIGKILL) == 0;
    int fd = (int)syscall(SYS_pidfd_open, m->pid, 0);
    if (fd < 0) return 0;
    struct proc again = {0};
    int ok = read_stat(m->pid, &again) && again.start == m->start && !gone_state(again.state) &&
             syscall(SYS_pidfd_send_signal, fd, SIGKILL, NULL, 0) == 0;
    close(fd);
    return ok;
}

// Kills every descendant until none is alive; reaps none of them.
static void end_tree(void) {
    // No child at all (the command reaped, no orphan): a descendant would have an ancestor
    // among the children, so there is none, and no scan is needed.
    siginfo_t info;
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return;
    const int32_t self = getpid();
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
        nanosleep(&pause, NULL);
    }
}

// Reaps every child that has ended; the command's status when it is one of them.
static void reap_ended(pid_t command, int* status, int* command_ended) {
    for (;;) {
        int st;
        pid_t got = waitpid(-1, &st, WNOHANG);
        if (got <= 0) return;
        if (got == command) {
            *status = st;
            *command_ended = 1;
        }
    }
}

static void send_report(int error) {
    ssize_t n = write(kReportFd, &error, sizeof error);
    (void)n;
}

// Exits as the command did.
static void mirror(int status) {
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);  // the command's dump, if any, was its own
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        kill(getpid(), sig);
        sigprocmask(SIG_UNBLOCK, &one, NULL);
        _exit(128 + sig);
    }
    _exit(1);
}

int main(int argc, char** argv) {
    if (argc < 3) return 127;
    fcntl(kWatchFd, F_SETFD, FD_CLOEXEC);
    fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &all, NULL);
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGCHLD);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGHUP);
    int sfd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        send_report(errno);
        return 127;
    }

    // The command takes the terminal's foreground when the keeper holds it now.
    const int terminal = tcgetpgrp(0) == getpgrp();
    int started[2];
    if (pipe2(started, O_CLOEXEC) < 0) {
        send_report(errno);
        return 127;
    }
    // The child shares the keeper's memory until its exec, as posix_spawn's does.
    pid_t command = vfork();
    if (command < 0) {
        send_report(errno);
        return 127;
    }
    if (command == 0) {
        setpgid(0, 0);
        if (terminal) tcsetpgrp(0, getpid());  // SIGTTOU is still blocked here
        // It dies with the keeper, should the keeper be killed outright.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        sigprocmask(SIG_SETMASK, &none, NULL);
        execve(argv[1], argv + 2, environ);
        int error = errno;
        ssize_t n = write(started[1], &error, sizeof error);
        (void)n;
        _exit(127);
    }
    setpgid(command, command);
    close(started[1]);
    int error = 0;
    ssize_t n;
    do {
        n = read(started[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    close(started[0]);
    if (n == (ssize_t)sizeof error) {
        send_report(error);
        int status;
        waitpid(command, &status, 0);
        return 127;
    }
    close(kReportFd);
    // Only the tree holds its streams from now on: they end when its last process lets go.
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int i = 0; i < 3 && null_fd >= 0; ++i) dup2(null_fd, i);
    if (null_fd > 2) close(null_fd);

    int status = 0;
    int command_ended = 0;
    for (;;) {
        struct pollfd fds[2] = {{sfd, POLLIN, 0}, {kWatchFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;  // the program is gone
        int asked = 0;
        struct signalfd_siginfo si;
        while (read(sfd, &si, sizeof si) == (ssize_t)sizeof si) {
            if (si.ssi_signo == SIGTERM) asked = 1;
            if (si.ssi_signo == SIGHUP && !command_ended) {
                // A hang-up of the terminal reaches the keeper as the session's leader.
                kill(-command, SIGHUP);
                kill(-command, SIGCONT);
            }
        }
        // Orphans that ended are reaped while the tree runs; the command's end is the tree's.
        reap_ended(command, &status, &command_ended);
        if (asked || command_ended) break;
    }
    end_tree();
    reap_ended(command, &status, &command_ended);
    mirror(command_ended ? status : (SIGKILL & 0x7f));
    return 1;
}
