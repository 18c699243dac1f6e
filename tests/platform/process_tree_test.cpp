#include "platform/process_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "common/crypto.hpp"
#include "common/timings.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/keeper_program.hpp"
#include "platform/proc.hpp"
#include "platform/pty.hpp"
#include "platform/spawn.hpp"
#include "platform/text_lines.hpp"
#include "platform/tree_slot.hpp"
#include "support/descriptors.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::eventually;
const auto gone = test::process_gone;

// The tree of the acceptance test: a background child, one that leaves the session with setsid,
// another background child, and the shell itself.
constexpr const char* kMixedTree = "sleep 300 & setsid sleep 300 & sleep 300 & wait";

std::vector<pid_t> members_of(uint32_t root) {
    std::vector<pid_t> out;
    for (auto [pid, r] : job_process_ids({root})) {
        if (r == root) out.push_back(static_cast<pid_t>(pid));
    }
    return out;
}

// Starts `bash -c script` in a new owned tree and waits until the tree has `expect` members.
Child start_tree(const std::string& script, size_t expect) {
    SpawnOptions o;
    o.program = "bash";
    o.args = {"-c", script};
    o.new_tree = true;
    o.keeper = find_keeper_program();
    auto s = spawn_process(o);
    EXPECT_TRUE(s) << s.error();
    if (!s) return {};
    auto owned = own_process_tree(static_cast<uint32_t>(s->child.pid()));
    EXPECT_TRUE(owned) << owned.error();
    uint32_t root = static_cast<uint32_t>(s->child.pid());
    EXPECT_TRUE(eventually([&] { return members_of(root).size() >= expect; }))
        << members_of(root).size() << " members";
    return std::move(s->child);
}

// A forked child that only waits, ours to end and reap whatever the test comes to. A failed
// fork leaves nothing to kill (kill(-1) would reach every process of the user).
struct Idle {
    pid_t pid = ::fork();
    Idle() {
        if (pid == 0)
            for (;;) ::pause();
    }
    ~Idle() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// On the session back end a spawned tree's root is its keeper of last resort: no member, yet
// listed as every root a listing is given is. The keeper proper below it is not listed.
size_t keepers() {
    return process_tree_backend() == TreeBackend::session ? 1 : 0;
}
pid_t command_of(pid_t root) {
    if (!keepers()) return root;
    pid_t command = 0;
    eventually([&] {
        auto procs = list_processes();
        for (const auto& k : procs) {
            if (k.ppid != root || is_gone_state(k.state)) continue;
            for (const auto& p : procs)
                if (p.ppid == k.pid && !is_gone_state(p.state)) command = p.pid;
        }
        return command > 0;
    });
    return command;
}

class ProcessTree : public ::testing::TestWithParam<TreeBackend> {
  protected:
    void SetUp() override {
        if (auto why = test::why_no_cgroup(); why && GetParam() == TreeBackend::cgroup)
            GTEST_SKIP() << "the cgroup back end cannot run here: " << *why;
        force_session_backend(GetParam() == TreeBackend::session);
    }
    void TearDown() override {
        close_process_trees();
        force_session_backend(false);
    }
};

// Where the keeper it is given cannot be run, the session back end refuses the start and says
// why, naming the keeper: no tree is ever started without its owner.
TEST(ProcessTreeBackend, WithoutItsKeeperTheSessionBackEndRefusesTheStart) {
    test::TempDir dir;
    const fs::path empty = dir / "quorvane-keeper";
    test::write_text(empty, "");
    ::chmod(empty.c_str(), 0755);
    const std::string cannot =
        "the process keeper quorvane-keeper cannot be run, so no process tree can be owned here: ";
    struct Case {
        std::string keeper;
        std::string error;
    } cases[] = {
        {"/nonexistent/quorvane-keeper",
         cannot + "/nonexistent/quorvane-keeper: No such file or directory (os error 2)"},
        {dir.path().string(), cannot + dir.path().string() + ": Permission denied (os error 13)"},
        {"", cannot + "no place to look for it"},
        {empty.string(), "the process keeper " + empty.string() +
                             " could not be started: Exec format error (os error 8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keeper);
        SpawnOptions o;
        o.program = "sleep";
        o.args = {"30"};
        o.new_tree = true;
        o.keeper = c.keeper;
        force_session_backend(true);
        auto s = spawn_process(o);
        force_session_backend(false);
        ASSERT_FALSE(s) << "started without a keeper";
        EXPECT_EQ(s.error(), c.error);
    }
    // Given the build's keeper, the same start runs under it.
    SpawnOptions o;
    o.program = "sleep";
    o.args = {"30"};
    o.new_tree = true;
    o.keeper = find_keeper_program();
    force_session_backend(true);
    auto again = spawn_process(o);
    force_session_backend(false);
    ASSERT_TRUE(again) << again.error();
    auto root = read_proc_stat(again->child.pid());
    ASSERT_TRUE(root);
    EXPECT_EQ(root->comm, "quorvane-keeper");
    (void)kill_process_tree(TreeRef(static_cast<uint32_t>(again->child.pid()), 0));
    auto ended = again->child.wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGKILL) << "the keeper exits as its killed command did";
}

// The keeper starts the command: an exec of it that fails is the spawn's failure, with the
// kernel's reason, as a spawn without a keeper reports it, and the keeper is gone with it.
TEST(ProcessTreeBackend, AnExecTheKeeperCannotMakeFailsTheSpawnWithItsReason) {
    test::TempDir dir;
    const fs::path unrunnable = dir / "unrunnable";
    test::write_text(unrunnable, "#!/bin/sh\nexit 0\n");
    ::chmod(unrunnable.c_str(), 0644);
    const fs::path orphan_script = dir / "orphan-script";
    test::write_text(orphan_script, "#!/nonexistent/sh\nexit 0\n");
    ::chmod(orphan_script.c_str(), 0755);
    const fs::path no_format = dir / "no-format";
    test::write_text(no_format, "exit 0\n");
    ::chmod(no_format.c_str(), 0755);
    struct Case {
        fs::path program;
        const char* error;
        std::optional<fs::path> cwd;
    } cases[] = {
        {dir / "missing", "No such file or directory (os error 2)", {}},
        {unrunnable, "Permission denied (os error 13)", {}},
        {orphan_script, "No such file or directory (os error 2)", {}},
        {no_format, "Exec format error (os error 8)", {}},
        {"/bin/true", "No such file or directory (os error 2)", dir / "no-folder"},
        {"/bin/true", "No such file or directory (os error 2)", fs::path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.filename().string());
        force_session_backend(true);
        SpawnOptions o;
        o.program = c.program.string();
        o.cwd = c.cwd;
        o.new_tree = true;
        o.keeper = find_keeper_program();
        auto s = spawn_process(o);
        force_session_backend(false);
        ASSERT_FALSE(s) << "started";
        EXPECT_EQ(s.error(), c.error);
    }
    close_process_trees();
    const auto keepers_left = [] {
        size_t n = 0;
        for (const auto& p : list_processes())
            n += p.ppid == ::getpid() && p.comm == "quorvane-keeper";
        return n;
    };
    EXPECT_TRUE(eventually([&] { return keepers_left() == 0; })) << keepers_left() << " left";
}

// The keeper starts the command as it was asked for: its arguments (an empty one too), a large
// environment, its folder, its terminal as the controlling one, in the foreground, in a session
// of its own (the keeper's is another, so the command's group is orphaned as a root's without a
// keeper is), and the pid the spawn answers is the command's.
TEST(ProcessTreeBackend, TheKeeperStartsTheCommandAsAskedInASessionOfItsOwn) {
    test::TempDir dir;
    const std::string big(100000, 'x');
    {
        force_session_backend(true);
        auto pty = open_pty(80, 24);
        ASSERT_TRUE(pty) << pty.error();
        SpawnOptions o;
        o.program = "sh";
        o.args = {
            "-c",
            "printf '%s|' \"$PWD\" \"$#\" \"$1\" \"$2\" \"${#QV_BIG1}${#QV_BIG2}${#QV_BIG3}\" "
            "\"$QV_SPACED\"; cat /proc/$$/stat",
            "zero", "", "two words"};
        o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "QV_SPACED=a b", "QV_BIG1=" + big,
                                         "QV_BIG2=" + big, "QV_BIG3=" + big};
        o.cwd = dir.path();
        o.in = o.out = o.err = Stdio::from_fd(pty->slave.get());
        o.controlling_terminal = true;
        o.new_tree = true;
        o.keeper = find_keeper_program();
        auto s = spawn_process(o);
        force_session_backend(false);
        pty->slave.reset();
        ASSERT_TRUE(s) << s.error();
        const pid_t keeper = s->child.pid();
        std::string text;
        uint8_t buf[4096];
        for (auto n = pty_read(pty->master.fd(), buf); n && *n; n = pty_read(pty->master.fd(), buf))
            text.append(reinterpret_cast<const char*>(buf), *n);
        auto ended = s->child.wait();
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->code, 0);
        const size_t bar = text.rfind('|');
        ASSERT_NE(bar, std::string::npos) << text;
        EXPECT_EQ(text.substr(0, bar + 1),
                  dir.path().string() + "|2||two words|100000100000100000|a b|");
        auto st = parse_proc_stat(text.substr(bar + 1));
        ASSERT_TRUE(st) << text;
        EXPECT_EQ(st->pid, static_cast<pid_t>(s->pid));
        EXPECT_NE(st->ppid, keeper);  // the keeper proper, below the process started
        EXPECT_EQ(st->session, st->pid);
        // Fields 7 and 8: the terminal, and its foreground group, which is the command's own.
        std::string rest = text.substr(text.rfind(')') + 2);
        int tty_nr = 0, pgrp = 0, tpgid = 0;
        ASSERT_EQ(std::sscanf(rest.c_str(), "%*c %*d %d %*d %d %d", &pgrp, &tty_nr, &tpgid), 3);
        EXPECT_NE(tty_nr, 0);
        EXPECT_EQ(pgrp, st->pid);
        EXPECT_EQ(tpgid, st->pid);
    }
    close_process_trees();
}

// A start without a folder of its own runs in the program's.
TEST(ProcessTreeBackend, AStartWithoutAFolderRunsInTheProgramsFolder) {
    test::TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    force_session_backend(true);
    SpawnOptions o;
    o.program = "pwd";
    o.out = Stdio::pipe();
    o.new_tree = true;
    o.keeper = find_keeper_program();
    auto s = spawn_process(o);
    force_session_backend(false);
    ASSERT_TRUE(s) << s.error();
    auto text = read_to_end(s->out.get());
    (void)s->child.wait();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, dir.path().string() + "\n");
    fs::current_path(before);
    close_process_trees();
}

TEST(ProcessTreeBackend, CgroupBackendIsUsedWhereACgroupCanBeMade) {
    auto why = test::why_no_cgroup();
    EXPECT_EQ(process_tree_backend(), why ? TreeBackend::session : TreeBackend::cgroup)
        << why.value_or("a cgroup can be made here");
    force_session_backend(true);
    EXPECT_EQ(process_tree_backend(), TreeBackend::session);
    force_session_backend(false);
    close_process_trees();
}

// A child of a new tree is in its job cgroup when its program begins: created there by clone3,
// or, where clone3 is missing, written into the job's cgroup.procs by itself before exec.
TEST(ProcessTreeBackend, TheChildRunsInsideItsJobFromItsFirstInstruction) {
    if (auto why = test::why_no_cgroup())
        GTEST_SKIP() << "the cgroup back end cannot run here: " << *why;
    for (bool plain_fork : {false, true}) {
        force_plain_fork(plain_fork);
        SpawnOptions o;
        o.program = "cat";
        o.args = {"/proc/self/cgroup"};
        o.new_tree = true;
        o.keeper = find_keeper_program();
        o.out = Stdio::pipe();
        auto s = spawn_process(o);
        ASSERT_TRUE(s) << s.error();
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(s->out.get(), buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        auto status = s->child.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);
        std::string job = "/quorvane-" + std::to_string(::getpid()) + "-";
        EXPECT_NE(out.find("0::"), std::string::npos) << out;
        EXPECT_NE(out.find(job), std::string::npos) << plain_fork << ": " << out;
        EXPECT_NE(out.find("/job-"), std::string::npos) << plain_fork << ": " << out;
        (void)kill_process_tree(TreeRef(static_cast<uint32_t>(s->child.pid()), 0));
    }
    force_plain_fork(false);
    close_process_trees();
}

// The root and its descendants by the parent links, zombies left out: what a full listing finds
// in these trees.
std::set<pid_t> descendants_of(pid_t root) {
    std::set<pid_t> out{root};
    auto procs = list_processes();
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : procs) {
            if (!is_gone_state(p.state) && out.count(p.ppid) && out.insert(p.pid).second)
                grew = true;
        }
    }
    return out;
}

// What a listing of the tree at root finds: its descendants without the keeper proper, the
// command's parent, on the session back end.
std::set<pid_t> listed_of(pid_t root) {
    auto out = descendants_of(root);
    if (process_tree_backend() == TreeBackend::session)
        for (const auto& p : list_processes())
            if (p.ppid == root && !is_gone_state(p.state)) out.erase(p.pid);
    return out;
}

std::set<pid_t> member_set(uint32_t root, bool children_files_hidden = false) {
    std::set<pid_t> out;
    for (auto [pid, r] : list_tree_members({root}, children_files_hidden).root_of)
        if (r == root) out.insert(static_cast<pid_t>(pid));
    return out;
}

// The interpreter itself: a version manager's `python3` on PATH is a script that starts helpers
// of its own, which a test counting a tree's members would take for the tree's.
std::string python3() {
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Listings asked for every few seconds of a tree that sleeps between its changes: each change
// below comes after listings that found the tree unchanged, and the one listing after it must see
// it: a sleeping shell that wakes and forks, a member that is killed, and a thread that forks
// while its process's main thread sleeps.
TEST_P(ProcessTree, ListingsAgainSeeEveryForkAndExitOfASleepingTree) {
    test::TempDir dir;
    std::string fifo = (dir / "fork-now").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string forker =
        "import subprocess, sys, threading\n"
        "def fork():\n"
        "    open(sys.argv[1]).read()\n"
        "    subprocess.Popen(['sleep', '300'])\n"
        "    threading.Event().wait()\n"
        "t = threading.Thread(target=fork)\n"
        "t.start()\n"
        "t.join()\n";
    SpawnOptions o;
    o.program = "bash";
    o.args = {"-c",
              "while read -r l; do if [ \"$l\" = py ]; then " + python3() + " -c \"$0\" " + fifo +
                  " & else sleep 300 & fi; done",
              forker};
    o.in = Stdio::pipe();
    o.new_tree = true;
    o.keeper = find_keeper_program();
    auto s = spawn_process(o);
    ASSERT_TRUE(s) << s.error();
    uint32_t root = static_cast<uint32_t>(s->child.pid());
    ASSERT_TRUE(own_process_tree(root));
    auto settled = [&](size_t size) {
        std::set<pid_t> truth;
        EXPECT_TRUE(eventually([&] {
            truth = listed_of(static_cast<pid_t>(root));
            return truth.size() == size;
        })) << truth.size();
        // Long enough for every member to be asleep again.
        std::this_thread::sleep_for(200ms);
        return listed_of(static_cast<pid_t>(root));
    };
    auto unchanged = [&](const std::set<pid_t>& truth, const char* after) {
        for (int i = 0; i < 3; ++i) {
            TreeMembers listing = list_tree_members({root});
            std::set<pid_t> found;
            for (auto [pid, r] : listing.root_of) found.insert(static_cast<pid_t>(pid));
            EXPECT_EQ(found, truth) << after << ", listing " << i;
        }
    };
    auto send = [&](const char* line) {
        ASSERT_EQ(::write(s->in.get(), line, std::strlen(line)),
                  static_cast<ssize_t>(std::strlen(line)))
            << std::strerror(errno);
    };

    const size_t k = keepers();
    const pid_t shell = command_of(static_cast<pid_t>(root));
    auto truth = settled(1 + k);
    unchanged(truth, "the shell alone");
    send("sleep\n");
    truth = settled(2 + k);
    EXPECT_EQ(member_set(root), truth) << "after the shell forked";
    unchanged(truth, "after the shell forked");

    pid_t shell_sleep = 0;
    for (const auto& p : list_processes())
        if (p.ppid == shell && p.comm == "sleep") shell_sleep = p.pid;
    ASSERT_GT(shell_sleep, 0);
    ASSERT_EQ(::kill(shell_sleep, SIGKILL), 0);
    truth = settled(1 + k);
    EXPECT_EQ(member_set(root), truth) << "after a member was killed";

    unchanged(truth, "after a member was killed");

    send("py\n");
    truth = settled(2 + k);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(member_set(root), truth) << "with python3, " << i;
    UniqueFd to_forker(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(to_forker);
    to_forker.reset();
    truth = settled(3 + k);
    EXPECT_EQ(member_set(root), truth) << "after a thread of python3 forked";

    (void)kill_process_tree(TreeRef(root, 0));
    (void)s->child.wait();
}

// A session tree's members come from each member thread's record of the children it forked,
// or, where the kernel keeps none, from a scan of /proc: either way a child forked by a second
// thread of a member is found, and every member comes with its stat.
class SessionListing : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { force_session_backend(true); }
    void TearDown() override {
        close_process_trees();
        force_session_backend(false);
    }

    // An owned tree running python3 on `script`, given the path of a fifo it may wait on.
    void start_python(const std::string& script) {
        ASSERT_EQ(::mkfifo(go_.c_str(), 0600), 0);
        SpawnOptions o;
        o.program = "/usr/bin/python3";
        o.args = {"-c", script, go_};
        o.new_tree = true;
        o.keeper = find_keeper_program();
        auto s = spawn_process(o);
        ASSERT_TRUE(s) << s.error();
        root_ = static_cast<uint32_t>(s->child.pid());
        child_ = std::move(s->child);
        ASSERT_TRUE(own_process_tree(root_));
        python_ = static_cast<pid_t>(s->pid);
        ASSERT_EQ(python_, command_of(static_cast<pid_t>(root_)));
        auto st = read_proc_stat(python_);
        ASSERT_TRUE(st);
        keeper_ = st->ppid;
    }
    // The tree's listing, named as the program names it: by the pid shown, its command's.
    TreeMembers listing(bool hidden) const {
        return list_tree_members({static_cast<uint32_t>(python_)}, hidden);
    }
    std::set<pid_t> listed(bool hidden) const {
        std::set<pid_t> out;
        for (auto [pid, r] : listing(hidden).root_of) {
            EXPECT_EQ(r, static_cast<uint32_t>(python_));
            out.insert(static_cast<pid_t>(pid));
        }
        return out;
    }
    // Lets the script past its wait on the fifo; the sleep it then forks.
    pid_t let_go_and_find_the_fork() {
        UniqueFd w(::open(go_.c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_TRUE(w) << std::strerror(errno);
        w.reset();
        pid_t forked = 0;
        EXPECT_TRUE(eventually([&] {
            for (const auto& p : list_processes())
                if (p.ppid == python_ && p.comm == "sleep" && !is_gone_state(p.state))
                    forked = p.pid;
            return forked > 0;
        }));
        return forked;
    }
    void end_the_tree() {
        (void)kill_process_tree(TreeRef(root_, 0));
        (void)child_.wait();
    }

    test::TempDir dir_;
    std::string go_ = (dir_ / "go").string();
    Child child_;
    uint32_t root_ = 0;
    pid_t python_ = 0;
    pid_t keeper_ = 0;  // the keeper proper, python's parent
};

TEST_P(SessionListing, FindsAChildThatASecondThreadForked) {
    ASSERT_NO_FATAL_FAILURE(
        start_python("import subprocess, sys, threading\n"
                     "def fork():\n"
                     "    open(sys.argv[1]).read()\n"
                     "    subprocess.Popen(['sleep', '300'])\n"
                     "    threading.Event().wait()\n"
                     "threading.Thread(target=fork).start()\n"
                     "threading.Event().wait()\n"));
    const pid_t forked = let_go_and_find_the_fork();
    ASSERT_GT(forked, 0);
    auto st = read_proc_stat(python_);
    ASSERT_TRUE(st);
    ASSERT_GE(st->num_threads, 2) << "the fork came from the second thread";

    TreeMembers listed = listing(GetParam());
    std::set<pid_t> found;
    for (auto [pid, r] : listed.root_of) {
        EXPECT_EQ(r, static_cast<uint32_t>(python_));
        found.insert(static_cast<pid_t>(pid));
    }
    // The command's tree alone: the keepers are no members.
    EXPECT_EQ(found, descendants_of(python_));
    EXPECT_EQ(found, (std::set<pid_t>{python_, forked}));
    ASSERT_EQ(listed.stat.size(), found.size());
    for (const auto& [pid, member] : listed.stat) {
        EXPECT_EQ(member.pid, static_cast<int32_t>(pid));
        EXPECT_EQ(member.starttime, read_proc_stat(static_cast<pid_t>(pid))->starttime);
    }
    EXPECT_EQ(listed.stat.at(static_cast<uint32_t>(forked)).ppid, python_);
    end_the_tree();
}

// Listings that knew a process's second thread find the child of the thread that took its place
// (as many threads as before): the thread it knew has ended, so its threads are listed again.
TEST_P(SessionListing, FindsAChildOfAThreadThatTookAnEndedThreadsPlace) {
    ASSERT_NO_FATAL_FAILURE(
        start_python("import subprocess, sys, threading\n"
                     "def fork():\n"
                     "    subprocess.Popen(['sleep', '300'])\n"
                     "    threading.Event().wait()\n"
                     "t = threading.Thread(target=lambda: open(sys.argv[1]).read())\n"
                     "t.start()\n"
                     "t.join()\n"
                     "threading.Thread(target=fork).start()\n"
                     "threading.Event().wait()\n"));
    ASSERT_TRUE(eventually([&] {
        auto st = read_proc_stat(python_);
        return st && st->num_threads == 2;
    }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(listed(GetParam()), std::set<pid_t>{python_}) << i;

    const pid_t forked = let_go_and_find_the_fork();
    ASSERT_GT(forked, 0);
    ASSERT_EQ(read_proc_stat(python_)->num_threads, 2);
    EXPECT_EQ(listed(GetParam()), (std::set<pid_t>{python_, forked}));
    end_the_tree();
}

// The orphans of the command's tree are the keeper proper's children: they are listed with the
// command. Once the keeper proper has been killed outright (the command dies with it), they are
// the keeper of last resort's, and still listed until it ends them; it is held stopped here, so
// that it cannot end them before the listing looks.
TEST_P(SessionListing, ListsTheCommandsOrphansAlsoOnceTheKeeperProperIsKilled) {
    ASSERT_NO_FATAL_FAILURE(
        start_python("import os, subprocess, sys, threading\n"
                     "if os.fork() == 0:\n"
                     "    subprocess.Popen(['sleep', '300'])\n"
                     "    os._exit(0)\n"
                     "subprocess.Popen(['sleep', '300'])\n"
                     "threading.Event().wait()\n"));
    pid_t child = 0, orphan = 0;
    ASSERT_TRUE(eventually([&] {
        for (const auto& p : list_processes()) {
            if (p.comm != "sleep" || is_gone_state(p.state)) continue;
            if (p.ppid == python_) child = p.pid;
            if (p.ppid == keeper_) orphan = p.pid;
        }
        return child > 0 && orphan > 0;
    }));
    ASSERT_EQ(listed(GetParam()), (std::set<pid_t>{python_, child, orphan}));

    ASSERT_EQ(::kill(static_cast<pid_t>(root_), SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] {
        auto st = read_proc_stat(static_cast<pid_t>(root_));
        return st && st->state == 'T';
    }));
    ASSERT_EQ(::kill(keeper_, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
        auto a = read_proc_stat(child), b = read_proc_stat(orphan);
        return gone(python_) && a && b && a->ppid == static_cast<pid_t>(root_) &&
               b->ppid == static_cast<pid_t>(root_);
    })) << "the sleeps go to the keeper of last resort";
    TreeMembers after = listing(GetParam());
    std::set<pid_t> found;
    for (auto [pid, r] : after.root_of) found.insert(static_cast<pid_t>(pid));
    // The pid shown stays named; the keepers are not listed.
    EXPECT_EQ(found, (std::set<pid_t>{python_, child, orphan}));
    EXPECT_EQ(after.stat.size(), 2u);
    EXPECT_TRUE(after.stat.count(static_cast<uint32_t>(child)));
    EXPECT_TRUE(after.stat.count(static_cast<uint32_t>(orphan)));

    ASSERT_EQ(::kill(static_cast<pid_t>(root_), SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return gone(child) && gone(orphan); }))
        << "the keeper of last resort ends what the keeper proper left";
    end_the_tree();
}

INSTANTIATE_TEST_SUITE_P(ChildrenFiles, SessionListing, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "hidden" : "read"; });

TEST_P(ProcessTree, OwnedTreeIsListedAndKilledWhole) {
    Child root = start_tree(kMixedTree, 4);
    uint32_t root_pid = static_cast<uint32_t>(root.pid());
    auto members = members_of(root_pid);
    ASSERT_GE(members.size(), 4u);
    EXPECT_NE(std::find(members.begin(), members.end(), root.pid()), members.end());

    (void)kill_process_tree(TreeRef(root_pid, 0));
    for (pid_t p : members) EXPECT_TRUE(eventually([&] { return gone(p); })) << "pid " << p;
    auto st = root.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(tree_exit_code(root_pid, *st), 1);

    (void)kill_process_tree(TreeRef(root_pid, 0));  // harmless
    EXPECT_EQ(job_process_ids({root_pid}), (std::map<uint32_t, uint32_t>{{root_pid, root_pid}}));
}

TEST_P(ProcessTree, ProcessStartedBeforeOwningStaysOutsideAndLaterOnesJoin) {
    SpawnOptions o;
    o.program = "bash";
    o.args = {"-c", "sleep 300 & echo $!; read line; sleep 300 & echo $!; wait"};
    o.in = Stdio::pipe();
    o.out = Stdio::pipe();
    auto s = spawn_process(o);
    ASSERT_TRUE(s) << s.error();
    uint32_t root = static_cast<uint32_t>(s->child.pid());
    FILE* out = ::fdopen(s->out.release(), "r");
    int early = 0, late = 0;
    ASSERT_EQ(std::fscanf(out, "%d", &early), 1);
    ASSERT_TRUE(own_process_tree(root));
    ASSERT_EQ(::write(s->in.get(), "go\n", 3), 3);
    ASSERT_EQ(std::fscanf(out, "%d", &late), 1);
    std::fclose(out);

    auto members = members_of(root);
    EXPECT_NE(std::find(members.begin(), members.end(), late), members.end());
    (void)kill_process_tree(TreeRef(root, 0));
    EXPECT_TRUE(eventually([&] { return gone(late) && gone(static_cast<pid_t>(root)); }));
    if (GetParam() == TreeBackend::cgroup) {
        // Started before the tree was owned: outside the job, as with a job object.
        EXPECT_FALSE(gone(early));
    }
    ::kill(early, SIGKILL);
    ASSERT_TRUE(s->child.wait());
}

// A member that moved itself into a cgroup made below its job is still one of the tree's, also
// in one whose name starts with a dot; the job's folder goes with them.
TEST(ProcessTreeBackend, MembersOfANestedCgroupAreListed) {
    if (auto why = test::why_no_cgroup())
        GTEST_SKIP() << "the cgroup back end cannot run here: " << *why;
    Child root = start_tree("sleep 300 & sleep 300 & wait", 3);
    uint32_t root_pid = static_cast<uint32_t>(root.pid());
    auto members = members_of(root_pid);
    ASSERT_EQ(members.size(), 3u);
    std::vector<pid_t> movers;
    for (pid_t m : members)
        if (m != root.pid()) movers.push_back(m);
    ASSERT_EQ(movers.size(), 2u);

    auto mountinfo = read_file("/proc/self/mountinfo");
    auto cgroup = read_file("/proc/" + std::to_string(root.pid()) + "/cgroup");
    ASSERT_TRUE(mountinfo && cgroup);
    auto mount = parse_cgroup2_mount(*mountinfo);
    auto path = parse_unified_cgroup_path(*cgroup);
    ASSERT_TRUE(mount && path);
    auto job = cgroup_folder(*mount, *path);
    ASSERT_TRUE(job);
    const char* names[] = {"inner", ".inner"};
    for (size_t i = 0; i < movers.size(); ++i) {
        std::string inner = *job + "/" + names[i];
        ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0) << inner;
        int procs = ::open((inner + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(procs, 0);
        std::string text = std::to_string(movers[i]);
        EXPECT_EQ(::write(procs, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(procs);
    }

    members = members_of(root_pid);
    EXPECT_EQ(members.size(), 3u);
    for (pid_t mover : movers)
        EXPECT_NE(std::find(members.begin(), members.end(), mover), members.end()) << mover;
    (void)kill_process_tree(TreeRef(root_pid, 0));
    for (pid_t mover : movers) EXPECT_TRUE(eventually([&] { return gone(mover); }));
    ASSERT_TRUE(root.wait());
    close_process_trees();
    EXPECT_FALSE(std::filesystem::exists(*job)) << *job;
}

// A member may make its sub-folder before its job is entered in the table, while a pass lists the
// other trees: it is still found there.
TEST(ProcessTreeBackend, ASubFolderMadeBeforeTheJobIsEnteredIsLookedIn) {
    if (auto why = test::why_no_cgroup())
        GTEST_SKIP() << "the cgroup back end cannot run here: " << *why;
    auto slot = tree_slot::open_slot();
    ASSERT_TRUE(slot) << slot.error();
    ASSERT_FALSE(slot->keeper());
    std::error_code error;
    std::string dir =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(slot->cgroup.get()), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_EQ(::mkdir((dir + "/inner").c_str(), 0755), 0);
    Idle root_child, member_child;
    const pid_t root = root_child.pid, member = member_child.pid;
    ASSERT_GT(root, 0);
    ASSERT_GT(member, 0);
    auto move = [](const std::string& procs, pid_t pid) {
        int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
        std::string text = std::to_string(pid);
        bool moved =
            fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        return moved;
    };
    EXPECT_TRUE(move(dir + "/cgroup.procs", root));
    EXPECT_TRUE(move(dir + "/inner/cgroup.procs", member));

    Child other = start_tree("sleep 300", 1);  // its listing takes the folder's news
    auto pidfd =
        std::make_shared<const UniqueFd>(static_cast<int>(::syscall(SYS_pidfd_open, root, 0)));
    ASSERT_TRUE(*pidfd);
    tree_slot::commit_slot(std::move(*slot), root, std::move(pidfd), {});
    ASSERT_TRUE(own_process_tree(static_cast<uint32_t>(root)));

    auto members = members_of(static_cast<uint32_t>(root));
    EXPECT_NE(std::find(members.begin(), members.end(), member), members.end())
        << members.size() << " members";
    (void)kill_process_tree(TreeRef(static_cast<uint32_t>(root), 0));
    (void)kill_process_tree(TreeRef(static_cast<uint32_t>(other.pid()), 0));
    for (pid_t p : {root, member}) EXPECT_TRUE(eventually([&] { return gone(p); })) << p;
    ASSERT_TRUE(other.wait());
    close_process_trees();
}

// Between two listings of idle trees the listing keeps what it read of members that cannot have
// run; each tree in turn is made to change while the others sleep, and the next listing sees it.
TEST_P(ProcessTree, AMemberIsReadAgainOnceItHasRunOrJoined) {
    test::TempDir dir;
    auto ticks = [](const ProcStat& st) { return st.utime + st.stime; };
    auto asleep = [](pid_t pid) {
        return eventually([&] {
            auto st = read_proc_stat(pid);
            return st && st->state == 'S';
        });
    };
    Idle outsider;  // moved into a job from outside
    ASSERT_GT(outsider.pid, 0);
    struct Case {
        std::string name;
        std::string script;  // waits for a line on its fifo, $F
        // What the listing after it must show of the tree (the one before it, after), by the
        // root listed and the command.
        std::function<bool(pid_t root, const TreeMembers& before, const TreeMembers& after)> seen;
        Child root;
        pid_t command = 0;
    };
    auto members = [](const TreeMembers& l, uint32_t root) {
        std::set<pid_t> out;
        for (auto [pid, r] : l.root_of)
            if (r == root && l.stat.count(pid)) out.insert(static_cast<pid_t>(pid));
        return out;
    };
    std::vector<Case> cases;
    auto command = [&](pid_t root) {
        for (const auto& c : cases)
            if (c.root.pid() == root) return static_cast<uint32_t>(c.command);
        return 0u;
    };
    cases.push_back(
        {"busy, then exec",
         "read _ < $F; i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done; exec sleep 300",
         [&](pid_t root, const TreeMembers& before, const TreeMembers& after) {
             auto r = command(root);
             return after.stat.count(r) && after.stat.at(r).comm == "sleep" &&
                    ticks(after.stat.at(r)) > ticks(before.stat.at(r));
         },
         {}});
    cases.push_back({"forks",
                     "read _ < $F; sleep 300 & wait",
                     [&](pid_t root, const TreeMembers& before, const TreeMembers& after) {
                         auto r = static_cast<uint32_t>(root);
                         return members(before, r).size() == 1 && members(after, r).size() == 2;
                     },
                     {}});
    cases.push_back({"a second thread forks",
                     "exec python3 -c \"import subprocess, sys, threading\n"
                     "def fork():\n"
                     "    open(sys.argv[1]).read(); subprocess.Popen(['sleep', '300'])\n"
                     "    threading.Event().wait()\n"
                     "threading.Thread(target=fork).start(); threading.Event().wait()\" $F",
                     [&](pid_t root, const TreeMembers& before, const TreeMembers& after) {
                         auto r = static_cast<uint32_t>(root);
                         auto st = read_proc_stat(static_cast<pid_t>(command(root)));
                         return st && st->num_threads == 2 && members(before, r).size() == 1 &&
                                members(after, r).size() == 2;
                     },
                     {}});
    // The subshell that waits is an orphan, the keeper proper's child on the session back end;
    // its sleep becomes one too once it has exited.
    cases.push_back({"an orphan's child is orphaned",
                     "echo $$ > $F.command; ( ( read _ < $F; sleep 300 & ) & ); exec sleep 300",
                     [&](pid_t root, const TreeMembers& before, const TreeMembers& after) {
                         auto r = static_cast<uint32_t>(root);
                         auto was = members(before, r), now = members(after, r);
                         return was.size() == 2 && now.size() == 2 && now != was &&
                                now.count(static_cast<pid_t>(command(root)));
                     },
                     {}});
    cases.push_back({"a member exits",
                     "read _ < $F; kill $child; wait $child; exec sleep 300",
                     [&](pid_t root, const TreeMembers& before, const TreeMembers& after) {
                         auto r = static_cast<uint32_t>(root);
                         return members(before, r).size() == 2 &&
                                members(after, r) ==
                                    std::set<pid_t>{static_cast<pid_t>(command(root))};
                     },
                     {}});
    cases.push_back(
        {"memory grows, then sleeps",
         "read _ < $F; exec python3 -c \"import time; b = b'x' * (64 << 20); time.sleep(300)\"",
         [&](pid_t root, const TreeMembers& before, const TreeMembers& after) {
             auto r = command(root);
             return after.stat.count(r) && after.stat.at(r).rss_pages.value_or(0) >
                                               before.stat.at(r).rss_pages.value_or(0) + 12000;
         },
         {}});
    if (GetParam() == TreeBackend::cgroup)
        cases.push_back({"a process moved in from outside",
                         "read _ < $F; exec sleep 300",
                         [&](pid_t, const TreeMembers&, const TreeMembers& after) {
                             return after.stat.count(static_cast<uint32_t>(outsider.pid)) > 0;
                         },
                         {}});
    std::set<uint32_t> roots;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string fifo = (dir / std::to_string(i)).string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::string child = cases[i].name == "a member exits" ? "sleep 300 & child=$!; " : "";
        bool two = !child.empty() || cases[i].name == "an orphan's child is orphaned";
        cases[i].root =
            start_tree("F=" + fifo + "; " + child + cases[i].script, (two ? 2 : 1) + keepers());
        ASSERT_TRUE(cases[i].root.valid());
        // The keeper proper's child, or the one that says so where an orphan is one too.
        cases[i].command = command_of(cases[i].root.pid());
        if (std::filesystem::exists(fifo + ".command"))
            cases[i].command = std::stoi(test::read_text(fifo + ".command"));
        roots.insert(static_cast<uint32_t>(cases[i].root.pid()));
    }
    ASSERT_EQ(process_tree_backend(), GetParam());
    for (const auto& c : cases) ASSERT_TRUE(asleep(c.command)) << c.name;
    for (const auto& c : cases) {
        auto st = [&] { return read_proc_stat(c.command); };
        bool threads = c.name != "a second thread forks" ||
                       eventually([&] { return st() && st()->num_threads == 2; });
        ASSERT_TRUE(threads) << c.name;
    }
    TreeMembers before = list_tree_members(roots);
    before = list_tree_members(roots);
    for (size_t i = 0; i < cases.size(); ++i) {
        Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const pid_t root = c.root.pid();
        if (c.name == "a process moved in from outside") {
            auto job = tree_job_folder(static_cast<uint32_t>(root));
            ASSERT_TRUE(job);
            int procs = ::open((*job + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(procs, 0);
            std::string text = std::to_string(outsider.pid);
            EXPECT_EQ(::write(procs, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            ::close(procs);
        }
        int fd = ::open((dir / std::to_string(i)).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "go\n", 3), 3);
        ::close(fd);
        // Done once every member sleeps again.
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(eventually(
            [&] {
                auto l = list_tree_members(roots);
                bool done = c.seen(root, before, l);
                for (auto [pid, r] : l.root_of)
                    if (r == static_cast<uint32_t>(root) && l.stat.count(pid))
                        done = done && l.stat.at(pid).state == 'S';
                return done;
            },
            20s));
        TreeMembers after = list_tree_members(roots);
        EXPECT_TRUE(c.seen(root, before, after));
        // The trees that did nothing meanwhile are listed as before.
        for (const auto& other : cases) {
            auto r = static_cast<uint32_t>(other.root.pid());
            if (&other != &c) {
                EXPECT_EQ(members(after, r), members(before, r)) << other.name;
            }
        }
        before = std::move(after);
    }
    for (uint32_t r : roots) (void)kill_process_tree(TreeRef(r, 0));
    for (auto& c : cases) ASSERT_TRUE(c.root.wait());
    close_process_trees();
}

// Memory changes while a member sleeps (another process writes into it, reclaim): a listing
// that reads nothing else of an idle member still gives its resident pages as the kernel counts
// them now.
TEST_P(ProcessTree, AnIdleMembersMemoryIsReadAtEveryListing) {
    test::TempDir dir;
    const std::string mapped = (dir / "mapped").string(), ready = (dir / "ready").string();
    {
        // 32 MiB on disk and clean, so that its pages can be reclaimed with no swap.
        std::string text(32 << 20, 'a');
        test::write_text(mapped, text);
        int fd = ::open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::fsync(fd);
        ::close(fd);
    }
    Child root =
        start_tree("exec python3 -c \"import mmap, time; f = open('" + mapped +
                       "', 'rb'); m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ); "
                       "sum(m[i] for i in range(0, len(m), 4096)); a = mmap.mmap(-1, 16 << 20); "
                       "import ctypes; open('" +
                       ready +
                       "', 'w').write(str(ctypes.addressof(ctypes.c_char.from_buffer(a)))); "
                       "time.sleep(300)\"",
                   1 + keepers());
    ASSERT_TRUE(root.valid());
    ASSERT_EQ(process_tree_backend(), GetParam());
    const pid_t pid = command_of(root.pid());
    ASSERT_TRUE(eventually([&] {
        auto st = read_proc_stat(pid);
        return std::filesystem::exists(ready) && !test::read_text(ready).empty() && st &&
               st->state == 'S';
    }));
    auto resident_now = [&]() -> uint64_t {
        auto text = read_file("/proc/" + std::to_string(pid) + "/statm");
        return text ? parse_statm_resident_pages(*text).value_or(0) : 0;
    };
    auto listed = [&] {
        auto l = list_tree_members({static_cast<uint32_t>(root.pid())});
        auto it = l.stat.find(static_cast<uint32_t>(pid));
        return it == l.stat.end() ? 0 : it->second.rss_pages.value_or(0);
    };
    (void)listed();
    (void)listed();
    const uint64_t before = listed();
    EXPECT_EQ(before, resident_now());
    EXPECT_GT(before, 8192u);

    // 16 MiB it mapped and never touched, written from here.
    const std::string address = test::read_text(ready);
    std::string bytes(16 << 20, 'b');
    iovec local{bytes.data(), bytes.size()};
    iovec remote{reinterpret_cast<void*>(std::stoull(address)), bytes.size()};
    ASSERT_EQ(::process_vm_writev(pid, &local, 1, &remote, 1, 0),
              static_cast<ssize_t>(bytes.size()))
        << std::strerror(errno);
    const uint64_t grown = listed();
    EXPECT_EQ(grown, resident_now());
    EXPECT_GT(grown, before + 3000);
    if (::geteuid() != 0) {
        // The page-out below needs CAP_SYS_NICE.
        (void)kill_process_tree(TreeRef(static_cast<uint32_t>(root.pid()), 0));
        ASSERT_TRUE(root.wait());
        return;
    }

    // The mapping's pages go back to the disk, the member asleep all along.
    uint64_t start = 0, end = 0;
    const std::string maps = test::read_text("/proc/" + std::to_string(pid) + "/maps");
    for (auto line : split_lines(maps)) {
        if (line.find(mapped) == std::string_view::npos) continue;
        std::string range(line.substr(0, line.find(' ')));
        start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    }
    ASSERT_LT(start, end);
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_TRUE(pidfd);
    iovec range{reinterpret_cast<void*>(start), end - start};
    ASSERT_GE(::syscall(SYS_process_madvise, pidfd.get(), &range, 1, MADV_PAGEOUT, 0), 0)
        << std::strerror(errno);
    const uint64_t after = listed();
    EXPECT_EQ(after, resident_now());
    EXPECT_LT(after + 4096, grown);
    (void)kill_process_tree(TreeRef(static_cast<uint32_t>(root.pid()), 0));
    ASSERT_TRUE(root.wait());
}

TEST_P(ProcessTree, FortyProcessesAreAllListed) {
    Child root = start_tree("for i in $(seq 39); do sleep 300 & done; wait", 40 + keepers());
    uint32_t root_pid = static_cast<uint32_t>(root.pid());
    auto ids = job_process_ids({root_pid});
    EXPECT_EQ(ids.size(), 40 + keepers());
    for (auto [pid, r] : ids) EXPECT_EQ(r, root_pid);
    (void)kill_process_tree(TreeRef(root_pid, 0));
    for (auto [pid, r] : ids)
        EXPECT_TRUE(eventually([&] { return gone(static_cast<pid_t>(pid)); }));
    ASSERT_TRUE(root.wait());
}

TEST_P(ProcessTree, ExitCodeRules) {
    // A normal exit keeps its code even after our kill.
    SpawnOptions o;
    o.program = "bash";
    o.args = {"-c", "exit 7"};
    o.new_tree = true;
    o.keeper = find_keeper_program();
    auto s = spawn_process(o);
    ASSERT_TRUE(s) << s.error();
    uint32_t pid = static_cast<uint32_t>(s->child.pid());
    ASSERT_TRUE(own_process_tree(pid));
    const TreeRef tree = owned_tree(pid);
    auto st = s->child.wait();
    ASSERT_TRUE(st);
    (void)kill_process_tree(tree);
    EXPECT_EQ(tree_exit_code(pid, *st), 7);

    // Another signal, or a SIGKILL that was not ours: no code.
    for (int sig : {SIGTERM, SIGKILL}) {
        o.args = {"-c", "sleep 300"};
        auto t = spawn_process(o);
        ASSERT_TRUE(t) << t.error();
        uint32_t tp = static_cast<uint32_t>(t->child.pid());
        ASSERT_TRUE(own_process_tree(tp));
        const TreeRef named = owned_tree(tp);
        ::kill(static_cast<pid_t>(tp), sig);
        auto ts = t->child.wait();
        ASSERT_TRUE(ts);
        (void)kill_process_tree(named);  // the exit watcher's kill after the exit
        EXPECT_EQ(tree_exit_code(tp, *ts), std::nullopt) << "signal " << sig;
    }
}

TEST_P(ProcessTree, OwningAnOwnedPidAgainGivesItANewJob) {
    SpawnOptions o;
    o.program = "bash";
    o.args = {"-c", "sleep 300 & echo $!; read line; wait"};
    o.in = Stdio::pipe();
    o.out = Stdio::pipe();
    o.new_tree = true;
    o.keeper = find_keeper_program();
    auto s = spawn_process(o);
    ASSERT_TRUE(s) << s.error();
    uint32_t root = static_cast<uint32_t>(s->child.pid());
    FILE* out = ::fdopen(s->out.release(), "r");
    int first = 0;
    ASSERT_EQ(std::fscanf(out, "%d", &first), 1);
    std::fclose(out);
    ASSERT_TRUE(own_process_tree(root));  // confirms the job it was spawned into
    EXPECT_FALSE(gone(first));
    ASSERT_TRUE(own_process_tree(root));  // a new job: what is left in the old one ends
    EXPECT_FALSE(gone(static_cast<pid_t>(root)));
    if (GetParam() == TreeBackend::cgroup) {
        EXPECT_TRUE(eventually([&] { return gone(first); }));
    }
    (void)kill_process_tree(TreeRef(root, 0));
    EXPECT_TRUE(eventually([&] { return gone(first) && gone(static_cast<pid_t>(root)); }));
    ASSERT_TRUE(s->child.wait());
}

// Takes every descriptor that comes free, as the program's other threads do while services hold
// all the rest (the metrics' and the ports' reads of /proc), until it is stopped.
class DescriptorThief {
  public:
    DescriptorThief()
        : thread_([this] {
              while (!stop_) {
                  UniqueFd fd(::dup(0));
                  if (fd)
                      taken_.push_back(std::move(fd));
                  else
                      std::this_thread::yield();
              }
          }) {}
    ~DescriptorThief() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<UniqueFd> taken_;
    std::thread thread_;
};

// Out of descriptors for real, the session kill's scan of /proc and its signals still run: the
// whole tree ends (the member that left the session too) and is let go, also while another
// thread takes every descriptor that comes free.
TEST(ProcessTreeBackend, OnTheSessionBackEndOutOfDescriptorsAKillStillEndsTheTree) {
    for (bool thief : {false, true}) {
        force_session_backend(true);
        Child root = start_tree(kMixedTree, 4);
        uint32_t root_pid = static_cast<uint32_t>(root.pid());
        auto members = members_of(root_pid);
        ASSERT_GE(members.size(), 4u);

        KillStatus killed;
        {
            test::DescriptorsTaken taken;
            ASSERT_TRUE(taken.full());
            std::optional<DescriptorThief> taking;
            if (thief) taking.emplace();
            killed = kill_process_tree(TreeRef(root_pid, 0));
        }
        force_session_backend(false);

        EXPECT_TRUE(killed) << "thief " << thief << ": os error " << (killed ? 0 : killed.error());
        for (pid_t p : members)
            EXPECT_TRUE(eventually([&] { return gone(p); })) << "thief " << thief << " pid " << p;
        if (!killed) (void)kill_process_tree(TreeRef(root_pid, 0));
        auto st = root.wait();
        ASSERT_TRUE(st);
        EXPECT_EQ(tree_exit_code(root_pid, *st), 1) << "thief " << thief;
        EXPECT_EQ(job_process_ids({root_pid}), (std::map<uint32_t, uint32_t>{{root_pid, root_pid}}))
            << "thief " << thief;
    }
}

// Out of descriptors for real: cgroup.kill cannot be opened, so the kill reports EMFILE and keeps
// the job, but signals the members its held cgroup.procs lists; the next kill, with descriptors
// free again, completes it.
TEST(ProcessTreeBackend, OutOfDescriptorsTheKillSignalsTheListedMembersAndKeepsTheJob) {
    if (auto why = test::why_no_cgroup())
        GTEST_SKIP() << "the cgroup back end cannot run here: " << *why;
    ASSERT_EQ(process_tree_backend(), TreeBackend::cgroup);
    Child root = start_tree(kMixedTree, 4);
    uint32_t root_pid = static_cast<uint32_t>(root.pid());
    auto members = members_of(root_pid);
    ASSERT_GE(members.size(), 4u);

    test::DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    auto failed = kill_process_tree(TreeRef(root_pid, 0));
    taken.release();

    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), EMFILE);
    for (pid_t p : members) EXPECT_TRUE(eventually([&] { return gone(p); })) << "pid " << p;
    auto st = root.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(tree_exit_code(root_pid, *st), 1);
    EXPECT_TRUE(kill_process_tree(TreeRef(root_pid, 0))) << "the kept job is killed and let go";
    EXPECT_EQ(job_process_ids({root_pid}), (std::map<uint32_t, uint32_t>{{root_pid, root_pid}}));
    close_process_trees();
}

// Whether SIGKILL waits for pid (sent, not yet acted on).
bool kill_pending(pid_t pid) {
    auto status = read_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return false;
    for (const char* set : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
        auto at = status->find(set);
        if (at == std::string::npos) continue;
        uint64_t bits = std::stoull(status->substr(at + std::strlen(set), 16), nullptr, 16);
        if (bits & (1ull << (SIGKILL - 1))) return true;
    }
    return false;
}

// Where cgroup.kill cannot be written the table signals the members itself: a member that left
// the job between the listing and the open of its pidfd is not signalled (its pid may have gone
// to another process by then), while those still in the job are.
TEST(ProcessTreeBackend, AMemberThatLeftTheJobBeforeItsPidfdWasOpenedIsNotSignalled) {
    if (auto why = test::why_no_cgroup())
        GTEST_SKIP() << "the cgroup back end cannot run here: " << *why;
    ASSERT_EQ(process_tree_backend(), TreeBackend::cgroup);
    auto own = test::own_cgroup_folder();
    ASSERT_TRUE(own);
    Child root = start_tree("sleep 300 & sleep 300 & wait", 3);
    const uint32_t root_pid = static_cast<uint32_t>(root.pid());
    auto members = members_of(root_pid);
    ASSERT_EQ(members.size(), 3u);
    const pid_t leaver = members[0] == root.pid() ? members[1] : members[0];

    std::atomic<bool> moved{false};
    set_tree_fault([&](TreeStep step, pid_t pid) {
        if (step == TreeStep::cgroup_kill) return EACCES;
        if (step == TreeStep::member_open && pid == leaver) {
            int procs = ::open((*own + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
            const std::string text = std::to_string(leaver);
            moved = procs >= 0 &&
                    ::write(procs, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (procs >= 0) ::close(procs);
        }
        return 0;
    });
    auto failed = kill_process_tree(TreeRef(root_pid, 0));
    set_tree_fault(nullptr);
    ASSERT_TRUE(moved) << "the member could not be moved out of its job";

    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), EACCES);
    for (pid_t p : members) {
        if (p == leaver) continue;
        EXPECT_TRUE(eventually([&] { return gone(p); })) << "pid " << p;
    }
    EXPECT_FALSE(gone(leaver));
    EXPECT_FALSE(kill_pending(leaver)) << "the member that left was signalled";
    ::kill(leaver, SIGKILL);
    ASSERT_TRUE(root.wait());
    close_process_trees();
}

TEST_P(ProcessTree, RefusalsAndUnownedRoots) {
    for (uint32_t bad : {0u, 0xFFFFFFFFu, 0x80000000u}) {
        auto r = own_process_tree(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "invalid child process id");
    }
    EXPECT_TRUE(job_process_ids({}).empty());
    uint32_t me = static_cast<uint32_t>(::getpid());
    EXPECT_EQ(job_process_ids({me}), (std::map<uint32_t, uint32_t>{{me, me}}));
    (void)kill_process_tree(TreeRef(me, 0));  // not owned: nothing happens
    EXPECT_FALSE(gone(::getpid()));

    // A pid that does not exist cannot be owned.
    SpawnOptions o;
    o.program = "true";
    auto s = spawn_process(o);
    ASSERT_TRUE(s);
    pid_t pid = s->child.pid();
    ASSERT_TRUE(s->child.wait());
    auto r = own_process_tree(static_cast<uint32_t>(pid));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such process (os error 3)");
    EXPECT_EQ(job_process_ids({static_cast<uint32_t>(pid)}).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ProcessTree,
                         ::testing::Values(TreeBackend::cgroup, TreeBackend::session),
                         [](const auto& info) {
                             return info.param == TreeBackend::cgroup ? "cgroup" : "session";
                         });

// ---------------------------------------------------------------- owners in other processes

// A forked owner: starts the guard, owns kMixedTree, reports its members on a pipe, waits.
struct Owner {
    pid_t pid = -1;
    std::vector<pid_t> members;
    // Members that left the root's session (the setsid child). Once the root is gone (the
    // owner's death kills it through PR_SET_PDEATHSIG) nothing ties them to the tree any more:
    // the session backend's known gap.
    std::vector<pid_t> left_session;
    std::vector<std::pair<uint32_t, std::string>> identities;

    // The members either backend must end.
    std::vector<pid_t> must_end(TreeBackend backend) const {
        std::vector<pid_t> out;
        for (pid_t p : members) {
            bool gap = std::find(left_session.begin(), left_session.end(), p) != left_session.end();
            if (backend == TreeBackend::cgroup || !gap) out.push_back(p);
        }
        return out;
    }

    void kill_now() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }
};

[[noreturn]] void owner_main(int report, TreeBackend backend,
                             const std::filesystem::path& runtime) {
    force_session_backend(backend == TreeBackend::session);
    std::string line;
    if (auto g = start_tree_guard(runtime, Timings{}.tree_cleanup_wait); !g) {
        line = "error " + g.error();
    } else {
        SpawnOptions o;
        o.program = "bash";
        o.args = {"-c", kMixedTree};
        o.new_tree = true;
        o.keeper = find_keeper_program();
        auto s = spawn_process(o);
        if (!s || !own_process_tree(static_cast<uint32_t>(s->child.pid()))) {
            line = "error spawn";
        } else {
            uint32_t root = static_cast<uint32_t>(s->child.pid());
            eventually([&] { return members_of(root).size() >= 4; });
            line = std::to_string(root) + " ";
            for (pid_t p : members_of(root)) {
                if (p != static_cast<pid_t>(root)) line += std::to_string(p) + " ";
            }
            s->child.release();
        }
    }
    line += "\n";
    [[maybe_unused]] auto n = ::write(report, line.data(), line.size());
    for (;;) ::pause();
}

Owner fork_owner(TreeBackend backend, const std::filesystem::path& runtime) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    Owner owner;
    owner.pid = ::fork();
    if (owner.pid == 0) {
        ::close(p[0]);
        owner_main(p[1], backend, runtime);
    }
    ::close(p[1]);
    pollfd pf{p[0], POLLIN, 0};
    std::string text;
    while (text.find('\n') == std::string::npos && ::poll(&pf, 1, 10000) > 0) {
        char buf[256];
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    std::istringstream in(text);
    pid_t member;
    while (in >> member) owner.members.push_back(member);
    EXPECT_GE(owner.members.size(), 4u) << text;
    for (pid_t p : owner.members) {
        if (auto id = process_identity(static_cast<uint32_t>(p)))
            owner.identities.emplace_back(p, *id);
    }
    if (owner.members.empty()) return owner;
    // The setsid child may not have left the session yet when the members were listed. A
    // keeper's command has a session of its own, which the tree's members share.
    pid_t command_session = owner.members[0];
    for (pid_t p : owner.members) {
        auto st = read_proc_stat(p);
        auto parent = st ? read_proc_stat(st->ppid) : std::nullopt;
        if (parent && parent->ppid == owner.members[0] && st->session == p) command_session = p;
    }
    eventually([&] {
        owner.left_session.clear();
        for (pid_t p : owner.members) {
            auto st = read_proc_stat(p);
            if (st && st->session != owner.members[0] && st->session != command_session)
                owner.left_session.push_back(p);
        }
        return !owner.left_session.empty();
    });
    return owner;
}

pid_t guard_of(pid_t owner) {
    for (const auto& p : list_processes()) {
        if (p.ppid == owner && p.comm == "quorvane-guard") return p.pid;
    }
    return -1;
}

// The guard names itself after its fork, while its owner goes on: under load the owner can
// report its trees before the guard has taken its name.
pid_t wait_guard_of(pid_t owner) {
    pid_t guard = -1;
    eventually([&] { return (guard = guard_of(owner)) > 0; });
    return guard;
}

class TreeGuard : public ::testing::TestWithParam<TreeBackend> {
  protected:
    void SetUp() override {
        if (auto why = test::why_no_cgroup(); why && GetParam() == TreeBackend::cgroup)
            GTEST_SKIP() << "the cgroup back end cannot run here: " << *why;
    }
    void TearDown() override {
        for (auto* o : {&first_, &second_}) {
            o->kill_now();
            // Whatever a failed test (or the session backend's gap) left behind.
            for (const auto& [pid, identity] : o->identities) (void)kill_by_identity(pid, identity);
        }
    }
    test::TempDir runtime_;
    Owner first_, second_;
};

TEST_P(TreeGuard, OwnersDeathKillsItsTrees) {
    first_ = fork_owner(GetParam(), runtime_.path());
    ASSERT_GE(first_.members.size(), 4u);
    ASSERT_GT(wait_guard_of(first_.pid), 0);
    EXPECT_EQ(first_.left_session.size(), 1u);
    first_.kill_now();
    std::this_thread::sleep_for(1s);
    for (pid_t p : first_.must_end(GetParam()))
        EXPECT_TRUE(gone(p)) << "pid " << p << " alive 1 s later";
    // The guard cleaned up after itself: no record left.
    EXPECT_TRUE(eventually([&] { return runtime_.entries().empty(); }));
}

TEST_P(TreeGuard, SweepLeavesLiveOwnersAloneAndClearsDeadOnes) {
    first_ = fork_owner(GetParam(), runtime_.path());
    second_ = fork_owner(GetParam(), runtime_.path());
    ASSERT_GE(first_.members.size(), 4u);
    ASSERT_GE(second_.members.size(), 4u);
    // The second owner dies without its guard: only a sweep can clear its trees.
    pid_t guard = wait_guard_of(second_.pid);
    ASSERT_GT(guard, 0);
    ::kill(guard, SIGKILL);
    EXPECT_TRUE(eventually([&] { return gone(guard); }));
    second_.kill_now();

    sweep_dead_instances(
        runtime_.path(),
        Timings{}.tree_cleanup_wait);  // run by this process, a live owner of its own
    for (pid_t p : second_.must_end(GetParam()))
        EXPECT_TRUE(eventually([&] { return gone(p); })) << "pid " << p;
    for (pid_t p : first_.members) EXPECT_FALSE(gone(p)) << "pid " << p << " of the live owner";
}

// A process about to exec a new image of itself lets its guard go: the guard ends without
// killing anything, and trees the new image (same pid, same start time, so the same instance
// cgroup and record names) makes afterwards are left alone.
TEST_P(TreeGuard, ALetGoGuardSparesTheTreesOfTheNextImage) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    first_.pid = ::fork();
    if (first_.pid == 0) {
        ::close(p[0]);
        force_session_backend(GetParam() == TreeBackend::session);
        std::string line = "error";
        if (start_tree_guard(runtime_.path(), Timings{}.tree_cleanup_wait)) {
            SpawnOptions o;
            o.program = "sleep";
            o.args = {"300"};
            o.new_tree = true;
            o.keeper = find_keeper_program();
            auto before = spawn_process(o);
            auto released = release_tree_guard();
            auto after = spawn_process(o);
            if (before && released && after &&
                own_process_tree(static_cast<uint32_t>(after->child.pid()))) {
                line =
                    std::to_string(before->child.pid()) + " " + std::to_string(after->child.pid());
                before->child.release();
                after->child.release();
            }
        }
        line += "\n";
        [[maybe_unused]] auto n = ::write(p[1], line.data(), line.size());
        for (;;) ::pause();
    }
    ::close(p[1]);
    std::string text;
    char buf[128];
    pollfd pf{p[0], POLLIN, 0};
    while (text.find('\n') == std::string::npos && ::poll(&pf, 1, 10000) > 0) {
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    std::istringstream in(text);
    pid_t before = 0, after = 0;
    in >> before >> after;
    ASSERT_GT(after, 0) << text;

    EXPECT_EQ(guard_of(first_.pid), -1) << "the guard outlived its release";
    EXPECT_TRUE(eventually([&] { return gone(before); })) << "a tree of the old image survived";
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(gone(after)) << "the old guard or cgroup took the new image's tree";
    EXPECT_TRUE(runtime_.entries().empty());

    first_.kill_now();  // the tree dies with its owner (PR_SET_PDEATHSIG)
    EXPECT_TRUE(eventually([&] { return gone(after); }));
    sweep_dead_instances(runtime_.path(), Timings{}.tree_cleanup_wait);
}

// The records name sessions to kill: a folder someone else could write into must be neither
// read by a sweep nor used by the guard, or a planted record would end processes of ours.
TEST(TreeGuardFolder, RecordsInAFolderOthersCouldWriteAreNeitherSweptNorUsed) {
    test::TempDir dir;
    SpawnOptions o;
    o.program = "sleep";
    o.args = {"300"};
    auto sleeper = spawn_process(o);
    ASSERT_TRUE(sleeper) << sleeper.error();
    pid_t pid = sleeper->child.pid();
    auto st = read_proc_stat(pid);
    ASSERT_TRUE(st);
    // A record as a dead owner would leave it (the owner's start time does not match).
    const std::string record_name = "owned-trees-" + std::to_string(pid) + "-1";
    const std::string record = std::to_string(pid) + " " + std::to_string(st->starttime) + " 1\n";

    struct Case {
        const char* what;
        std::filesystem::perms mode;
        uid_t owner;
    } cases[] = {
        {"open to others", std::filesystem::perms(0755), ::geteuid()},
        // Not nobody's when the tests run as nobody.
        {"another user's", std::filesystem::perms(0700), ::geteuid() == 65534 ? 65533u : 65534u},
    };
    bool skipped = false;
    for (const auto& c : cases) {
        if (c.owner != ::geteuid() && ::geteuid() != 0) {
            skipped = true;
            continue;
        }
        SCOPED_TRACE(c.what);
        auto folder = dir / (std::string("run-") + std::to_string(c.owner) + "-" +
                             std::to_string(static_cast<int>(c.mode)));
        std::filesystem::create_directory(folder);
        test::write_text(folder / record_name, record);
        std::filesystem::permissions(folder, c.mode);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);

        sweep_dead_instances(folder, Timings{}.tree_cleanup_wait);
        EXPECT_FALSE(gone(pid)) << "a planted record was acted on";
        EXPECT_TRUE(std::filesystem::exists(folder / record_name));

        // The guard refuses the folder (in a child: the guard must start before other threads).
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        pid_t child = ::fork();
        if (child == 0) {
            auto started = start_tree_guard(folder, Timings{}.tree_cleanup_wait);
            std::string text = started ? "started" : started.error();
            [[maybe_unused]] auto n = ::write(p[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(p[1]);
        std::string answer;
        char buf[256];
        ssize_t n;
        while ((n = ::read(p[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
        ::close(p[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_NE(answer, "started");
        EXPECT_EQ(answer.rfind(folder.string(), 0), 0u) << answer;
        EXPECT_FALSE(gone(pid)) << "the guard's sweep acted on a planted record";
    }
    sleeper->child.kill();
    ASSERT_TRUE(sleeper->child.wait());
    if (skipped) GTEST_SKIP() << "needs root to give a folder to another user";
}

// A cgroup of the test's own below ours: what runs in it sees only this test's instances.
struct ScopeCgroup {
    std::string dir;
    ScopeCgroup() {
        auto own = test::own_cgroup_folder();
        std::string made = own ? *own + "/ns-sweep-" + random_alnum(12) : "";
        if (own && ::mkdir(made.c_str(), 0755) == 0) dir = made;
    }
    ~ScopeCgroup() {
        if (dir.empty()) return;
        write_to(dir + "/cgroup.kill", "1");
        eventually([&] { return remove_all_cgroups(dir); });
    }
    // In a forked child: moves it here.
    void enter() const { write_to(dir + "/cgroup.procs", std::to_string(::getpid())); }
    static void write_to(const std::string& path, const std::string& text) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
        ::close(fd);
    }
    static bool remove_all_cgroups(const std::string& d) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(d, ec))
            if (e.is_directory()) remove_all_cgroups(e.path().string());
        return ::rmdir(d.c_str()) == 0;
    }
};

// An owner in a pid namespace of its own names its instance cgroup by the pid it has there,
// which names another process (or none) in the sweeper's namespace: its trees are left alone
// while it lives, and cleared by a sweep once it has died.
TEST(TreeGuardNamespaces, ASweepSparesALiveOwnerOfAnotherPidNamespace) {
    if (auto why = test::why_no_cgroup())
        GTEST_SKIP() << "the cgroup back end cannot run here: " << *why;
    if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace of its own needs root";
    ScopeCgroup scope;
    ASSERT_FALSE(scope.dir.empty());
    const std::string marker = "QV_NS_SWEEP=" + random_alnum(12);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t outer = ::fork();
    if (outer == 0) {
        ::close(p[0]);
        scope.enter();
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(2);
        pid_t owner = ::fork();
        if (owner == 0) {
            // pid 1 here, with a /proc of this namespace: "quorvane-1-<start>".
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
            if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) ::_exit(3);
            SpawnOptions o;
            o.program = "bash";
            o.args = {"-c", "exec env " + marker + " sleep 300"};
            o.new_tree = true;
            o.keeper = find_keeper_program();
            auto s = spawn_process(o);
            if (!s || !own_process_tree(static_cast<uint32_t>(s->child.pid())) ||
                process_tree_backend() != TreeBackend::cgroup) {
                ::_exit(4);
            }
            for (;;) ::pause();
        }
        std::string text = std::to_string(owner) + "\n";
        [[maybe_unused]] auto n = ::write(p[1], text.data(), text.size());
        int status = 0;
        ::waitpid(owner, &status, 0);
        ::_exit(0);
    }
    ::close(p[1]);
    char buf[32] = {};
    [[maybe_unused]] auto n = ::read(p[0], buf, sizeof buf - 1);
    ::close(p[0]);
    const pid_t owner = static_cast<pid_t>(std::atoi(buf));
    auto end_owner = [&] {
        if (owner > 0) ::kill(owner, SIGKILL);
        int status = 0;
        ::waitpid(outer, &status, 0);
    };
    std::set<int> tree;
    bool started =
        eventually([&] { return (tree = test::live_pids_with_environment(marker)).size() == 1; });
    if (!started) end_owner();
    ASSERT_TRUE(started) << "the owner's tree did not start";

    // The sweep of another program beside it, in the first pid namespace.
    auto sweep = [&] {
        pid_t sweeper = ::fork();
        if (sweeper == 0) {
            scope.enter();
            sweep_dead_instances(std::nullopt, 2000ms);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(sweeper, &status, 0);
    };
    auto instances = [&] {
        size_t count = 0;
        for (const auto& e : std::filesystem::directory_iterator(scope.dir))
            count += e.path().filename().string().rfind("quorvane-", 0) == 0;
        return count;
    };
    ASSERT_EQ(instances(), 1u);
    sweep();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(test::live_pids_with_environment(marker), tree) << "the live owner's tree was killed";
    EXPECT_EQ(instances(), 1u);

    end_owner();
    sweep();
    EXPECT_EQ(instances(), 0u) << "the dead owner's instance was left";
}

INSTANTIATE_TEST_SUITE_P(Backends, TreeGuard,
                         ::testing::Values(TreeBackend::cgroup, TreeBackend::session),
                         [](const auto& info) {
                             return info.param == TreeBackend::cgroup ? "cgroup" : "session";
                         });

}  // namespace
}  // namespace qv
