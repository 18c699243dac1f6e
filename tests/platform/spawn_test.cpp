#include "platform/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/child_env.hpp"
#include "platform/proc.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::eventually;

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// A child of ours that is neither running nor a zombie any more.
bool reaped(pid_t pid) {
    return !read_proc_stat(pid).has_value();
}

// The "Key:\tvalue" line of /proc/PID/status text.
std::string status_field(const std::string& text, const std::string& key) {
    auto at = text.find(key + ":\t");
    if (at == std::string::npos) return "";
    auto start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

TEST(Spawn, PipesWorkingFolderEnvironmentAndExitCode) {
    test::TempDir dir;
    SpawnOptions o;
    o.program = "sh";
    o.args = {"-c",
              "pwd; echo \"$GREETING\"; echo oops >&2; read line; echo \"got $line\"; exit 3"};
    o.cwd = dir.path().string();
    o.env = std::vector<std::string>{"GREETING=hello", "PATH=/usr/bin:/bin"};
    o.in = Stdio::pipe();
    o.out = Stdio::pipe();
    o.err = Stdio::pipe();
    auto s = spawn_process(o);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(::write(s->in.get(), "ping\n", 5), 5);
    s->in.reset();
    EXPECT_EQ(read_all(s->out.get()), dir.path().string() + "\nhello\ngot ping\n");
    EXPECT_EQ(read_all(s->err.get()), "oops\n");
    auto st = s->child.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 3);
    EXPECT_EQ(st->signal, 0);
    EXPECT_TRUE(reaped(s->child.pid()));
}

// A desktop session starts programs with a soft limit of 1024 open files. The program raises
// its own to the hard limit; its children get the 1024 back.
TEST(Spawn, ChildrenGetTheOpenFileLimitTheProgramStartedWith) {
    rlimit started{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &started), 0);
    if (started.rlim_max <= 2048)
        GTEST_SKIP() << "needs a hard open-file limit above 2048; here it is " << started.rlim_max;
    rlimit desktop{1024, started.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);

    auto raised = raise_open_file_limit();
    ASSERT_TRUE(raised) << raised.error();
    EXPECT_EQ(raised->soft, started.rlim_max);
    EXPECT_EQ(raised->hard, started.rlim_max);
    EXPECT_EQ(raised->children, 1024u);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, started.rlim_max);
    EXPECT_EQ(raise_open_file_limit()->children, 1024u) << "the first limit is the one kept";

    for (bool plain_fork : {false, true}) {
        force_plain_fork(plain_fork);
        SpawnOptions o;
        o.program = "sh";
        o.args = {"-c", "ulimit -Sn; ulimit -Hn"};
        o.out = Stdio::pipe();
        auto s = spawn_process(o);
        ASSERT_TRUE(s) << s.error();
        std::string out = read_all(s->out.get());
        ASSERT_TRUE(s->child.wait());
        EXPECT_EQ(out, "1024\n" + std::to_string(started.rlim_max) + "\n") << plain_fork;
    }
    force_plain_fork(false);
}

// Values set for libraries (WebKit reads its painting and collecting choices from our
// environment) reach no child we start, by either way a child gets our environment, all of them
// at once; a value the user set stays theirs and reaches every child.
TEST(Spawn, ValuesSetForLibrariesReachNoChildUnlessTheUserSetThem) {
    struct Case {
        const char* name;
        const char* users;  // the user's own value, if any
        std::string child_sees;
    } cases[] = {
        {"QV_TEST_USERS_CHOICE", "0", "0"},
        {"QV_TEST_LIBRARY_CHOICE", nullptr, "unset"},
        {"QV_TEST_OTHER_LIBRARY_CHOICE", nullptr, "unset"},
    };
    std::string script, expected;
    LibraryVariables library_only;
    for (const auto& c : cases) {
        if (c.users) ::setenv(c.name, c.users, 1);
        set_environment_for_libraries(library_only, c.name, "1");
        EXPECT_STREQ(::getenv(c.name), c.users ? c.users : "1") << c.name;
        script += std::string("echo ${") + c.name + "-unset}; ";
        expected += c.child_sees + "\n";
    }

    SpawnOptions o;
    o.program = "sh";
    o.args = {"-c", script};
    o.out = Stdio::pipe();
    o.library_only = library_only;
    auto s = spawn_process(o);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(read_all(s->out.get()), expected);
    ASSERT_TRUE(s->child.wait());
    auto own = current_environment(library_only);
    for (const auto& c : cases) {
        auto found =
            std::find_if(own.begin(), own.end(), [&](const auto& v) { return v.first == c.name; });
        EXPECT_EQ(found == own.end() ? "unset" : found->second, c.child_sees) << c.name;
        ::unsetenv(c.name);
    }
}

TEST(Spawn, FailuresBeforeExecAreReportedSynchronously) {
    test::TempDir dir;
    std::string plain = (dir / "plain").string();
    test::write_text(plain, "not a program\n");
    std::filesystem::permissions(
        plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct Case {
        std::string program;
        std::string cwd;
        std::string error;
    } cases[] = {
        {"sh", "/no/such/folder", "No such file or directory (os error 2)"},
        {"no-such-program-qv", "/", "No such file or directory (os error 2)"},
        {plain, "/", "Permission denied (os error 13)"},
        {"sh", plain, "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SpawnOptions o;
        o.program = c.program;
        o.args = {"-c", "exit 0"};
        o.cwd = c.cwd;
        auto s = spawn_process(o);
        ASSERT_FALSE(s) << c.program << " in " << c.cwd;
        EXPECT_EQ(s.error(), c.error) << c.program << " in " << c.cwd;
    }
    SpawnOptions o;
    o.program = "true";
    o.out = Stdio::from_fd(-1);
    auto s = spawn_process(o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Bad file descriptor (os error 9)");
}

// The kernel's form of a signal disposition: glibc's sigaction refuses the two signals it
// keeps for itself (32 and 33), which a parent such as make may hand down ignored.
struct KernelSigaction {
    void* handler = nullptr;
    unsigned long flags = 0;
    void* restorer = nullptr;
    uint64_t mask = 0;
};

KernelSigaction set_kernel_disposition(int sig, void* handler) {
    KernelSigaction next, old;
    next.handler = handler;
    EXPECT_EQ(::syscall(SYS_rt_sigaction, sig, &next, &old, sizeof next.mask), 0) << sig;
    return old;
}

TEST(Spawn, ChildStartsWithDefaultSignalsNoMaskAndNoInheritedDescriptors) {
    // What this program does to itself must not reach its children.
    ::signal(SIGPIPE, SIG_IGN);
    void* ignore = reinterpret_cast<void*>(SIG_IGN);
    KernelSigaction old32 = set_kernel_disposition(32, ignore);
    KernelSigaction old33 = set_kernel_disposition(33, ignore);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 0);
    ASSERT_GE(::dup2(leaked, 57), 0);

    SpawnOptions o;
    o.program = "sh";
    o.args = {"-c", "cat /proc/self/status; ls /proc/self/fd"};
    o.out = Stdio::pipe();
    auto s = spawn_process(o);
    ASSERT_TRUE(s) << s.error();
    std::string out = read_all(s->out.get());
    ASSERT_TRUE(s->child.wait());
    ::close(57);
    ::close(leaked);
    ::signal(SIGPIPE, SIG_DFL);
    ::syscall(SYS_rt_sigaction, 32, &old32, nullptr, sizeof old32.mask);
    ::syscall(SYS_rt_sigaction, 33, &old33, nullptr, sizeof old33.mask);
    pthread_sigmask(SIG_UNBLOCK, &block, nullptr);

    EXPECT_EQ(status_field(out, "SigBlk"), "0000000000000000");
    EXPECT_EQ(status_field(out, "SigIgn"), "0000000000000000");
    EXPECT_EQ(out.find("\n57\n"), std::string::npos) << out;
}

// In a process of its own (the filter cannot be taken back): close_range refused as an old
// kernel refuses it, a descriptor without close-on-exec above 65536, and a child that looks
// for it. Exits 0 when the child did not get it.
[[noreturn]] void spawn_without_close_range(int high) {
    rlimit now{};
    rlimit wide{rlim_t(high) + 1, rlim_t(high) + 1};
    if (::getrlimit(RLIMIT_NOFILE, &now) == 0)
        wide.rlim_max = std::max(wide.rlim_max, now.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &wide) != 0) ::_exit(2);
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(code)), code};
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) != 0)
        ::_exit(3);
    if (::syscall(SYS_close_range, high + 5, high + 5, 0) == 0 || errno != ENOSYS) ::_exit(4);
    if (::fcntl(0, F_DUPFD, high) != high) ::_exit(5);
    SpawnOptions o;
    o.program = "sh";
    o.args = {"-c", "[ -e /proc/$$/fd/" + std::to_string(high) + " ] && exit 1; exit 0"};
    auto s = spawn_process(o);
    if (!s) ::_exit(6);
    auto st = s->child.wait();
    ::_exit(st && st->code == 0 ? 0 : 1);
}

// Where close_range is missing (before Linux 5.11, or refused by a filter) every descriptor
// under the limit still closes at exec, however high: a raised limit can reach far past 65536.
TEST(Spawn, WithoutCloseRangeEveryDescriptorUnderTheLimitClosesAtExec) {
    int high = 70000;
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    // Raising the hard limit takes CAP_SYS_RESOURCE (bit 24 of the effective set); without it,
    // as high as the hard limit allows.
    std::string caps = status_field(test::read_text("/proc/self/status"), "CapEff");
    if (now.rlim_max <= rlim_t(high) && !((std::stoull(caps, nullptr, 16) >> 24) & 1))
        high = static_cast<int>(now.rlim_max) - 1;
    if (high < 4096) GTEST_SKIP() << "a descriptor above 4096 needs a hard limit above it";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(spawn_without_close_range(high), testing::ExitedWithCode(0), "");
}

TEST(Spawn, NewSessionWithControllingTerminal) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);

    SpawnOptions o;
    o.program = "cat";
    o.args = {"/proc/self/stat"};
    o.in = o.out = o.err = Stdio::from_fd(slave);
    o.controlling_terminal = true;
    auto s = spawn_process(o);
    ASSERT_TRUE(s) << s.error();
    ::close(slave);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(master);
    ASSERT_TRUE(s->child.wait());

    auto st = parse_proc_stat(text);
    ASSERT_TRUE(st) << text;
    EXPECT_EQ(st->pid, s->child.pid());
    EXPECT_EQ(st->session, st->pid);
    // Field 7, tty_nr: non-zero once the pty is the controlling terminal.
    std::string rest = text.substr(text.rfind(')') + 2);
    int tty_nr = 0;
    ASSERT_EQ(std::sscanf(rest.c_str(), "%*c %*d %*d %*d %d", &tty_nr), 1);
    EXPECT_NE(tty_nr, 0);
}

TEST(Spawn, DroppedChildIsReapedAndKillReachesOnlyTheChild) {
    pid_t quick;
    {
        SpawnOptions o;
        o.program = "true";
        auto s = spawn_process(o);
        ASSERT_TRUE(s) << s.error();
        quick = s->child.pid();
    }  // dropped unwaited: the reaper takes it
    EXPECT_TRUE(eventually([&] { return reaped(quick); }));

    SpawnOptions o;
    o.program = "sleep";
    o.args = {"30"};
    auto s = spawn_process(o);
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->child.wait_for(50ms));
    s->child.kill();
    auto st = s->child.wait_for(5s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_FALSE(st->code);
    s->child.kill();  // after the reap: the pidfd can hit nothing else
}

// The parent-death signal fires when the thread that forked ends: a child spawned at the
// request of a short-lived thread must outlive that thread, and end with its owner process.
TEST(Spawn, ChildOutlivesTheRequestingThreadButNotItsOwner) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        pid_t bound = -1, free = -1;
        std::thread requester([&] {
            SpawnOptions o;
            o.program = "sleep";
            o.args = {"300"};
            if (auto s = spawn_process(o)) {
                bound = s->child.pid();
                s->child.release();
            }
            o.die_with_owner = false;
            if (auto s = spawn_process(o)) {
                free = s->child.pid();
                s->child.release();
            }
        });
        requester.join();
        std::this_thread::sleep_for(200ms);  // time for a signal tied to that thread to land
        std::string line = std::to_string(bound) + " " + std::to_string(free) + " " +
                           (test::process_gone(bound) ? "gone" : "alive") + "\n";
        [[maybe_unused]] auto n = ::write(report[1], line.data(), line.size());
        for (;;) ::pause();
    }
    ::close(report[1]);
    std::string text;
    char buf[128];
    ssize_t n;
    while (text.find('\n') == std::string::npos && (n = ::read(report[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    pid_t bound = -1, free = -1;
    std::string state;
    std::istringstream(text) >> bound >> free >> state;

    ::kill(owner, SIGKILL);
    int status = 0;
    ::waitpid(owner, &status, 0);
    ASSERT_GT(bound, 0) << text;
    ASSERT_GT(free, 0) << text;
    EXPECT_EQ(state, "alive") << "the child ended with the thread that asked for it";
    EXPECT_TRUE(eventually([&] { return test::process_gone(bound); }))
        << "the child outlived its owner";
    EXPECT_FALSE(test::process_gone(free)) << "die_with_owner = false";
    ::kill(free, SIGKILL);
}

TEST(Spawn, FindOnPathSkipsRelativeEntriesAndNonExecutables) {
    test::TempDir dir;
    auto a = dir / "a";
    auto b = dir / "b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    test::write_text(a / "tool", "#!/bin/sh\n");  // not executable
    test::write_text(b / "tool", "#!/bin/sh\n");
    std::filesystem::permissions(b / "tool", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(b / "dir-tool");

    std::string path = "relative:" + a.string() + "::" + b.string() + "/";
    EXPECT_EQ(find_on_path("tool", path), (b / "tool").string());
    EXPECT_EQ(find_on_path("dir-tool", path), std::nullopt);
    EXPECT_EQ(find_on_path("missing", path), std::nullopt);
    EXPECT_EQ(find_on_path("a/tool", path), std::nullopt);
}

TEST(CapturedRun, CollectsOutputAndStatus) {
    SpawnOptions o;
    o.program = "sh";
    o.args = {"-c", "printf 'out'; printf 'err' >&2; exit 4"};
    auto r = run_captured(o, 5s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timed_out);
    ASSERT_TRUE(r->status);
    EXPECT_EQ(r->status->code, 4);
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");

    o.args = {"-c", "head -c 100000 /dev/zero"};
    r = run_captured(o, 5s, 1000);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out.size(), 1000u);
    EXPECT_EQ(r->status->code, 0);
}

std::vector<ProcStat> our_children_named(const std::string& name) {
    std::vector<ProcStat> out;
    for (auto& p : list_processes()) {
        if (p.ppid == ::getpid() && p.comm == name) out.push_back(p);
    }
    return out;
}

TEST(CapturedRun, TimeLimitKillsAndReapsTheChild) {
    SpawnOptions o;
    o.program = "sleep";
    o.args = {"10"};
    auto started = std::chrono::steady_clock::now();
    auto r = run_captured(o, 300ms);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->status);
    EXPECT_LT(took, 3s);
    // No sleep of ours is left, running or as a zombie.
    EXPECT_TRUE(our_children_named("sleep").empty());
}

TEST(CapturedRun, TimeLimitAlsoEndsTheChildsGroup) {
    SpawnOptions o;
    o.program = "sh";
    o.args = {"-c", "sleep 10 & echo $!; sleep 10"};
    auto r = run_captured(o, 300ms);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timed_out);
    pid_t grandchild = std::atoi(r->out.c_str());
    ASSERT_GT(grandchild, 0) << r->out;
    EXPECT_TRUE(eventually([&] { return !process_alive(static_cast<uint32_t>(grandchild)); }));
}

TEST(CapturedRun, HangupGraceLetsAShellRunItsExitTrap) {
    test::TempDir dir;
    for (bool grace : {true, false}) {
        auto mark = dir / (grace ? "with-grace" : "without-grace");
        SpawnOptions o;
        o.program = "bash";
        o.args = {"-c",
                  "trap 'echo cleaned > " + mark.string() + "' EXIT; sleep 10 & echo $!; sleep 10"};
        o.new_session = true;
        auto r = run_captured(o, 300ms, kMaxCapturedOutput, grace ? 2000ms : 0ms);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->timed_out);
        EXPECT_EQ(std::filesystem::exists(mark), grace) << mark;
        pid_t background = std::atoi(r->out.c_str());
        ASSERT_GT(background, 0) << r->out;
        EXPECT_TRUE(eventually([&] { return !process_alive(static_cast<uint32_t>(background)); }));
    }
}

}  // namespace
}  // namespace qv
