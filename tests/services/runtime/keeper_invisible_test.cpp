// What a user does to the pid a card shows, and to the keeper above it, through the real back end
// (qv-ipc) on the session back end (forced), each beside the same on the cgroup back end where one
// can be made: a signal reaches the service's own handler, Ctrl-Z leaves it running, a
// deliberate SIGSTOP pauses it, a stopped keeper, or one a debugger holds, does not hold up the
// stop, and "stopped" comes once nothing of the tree lives. A process of the user's outside every
// tree (the canary) is never touched.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/proc.hpp"
#include "platform/process_tree.hpp"
#include "platform/spawn.hpp"
#include "support/ipc_session.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::IpcSession;

constexpr const char* kEpoch = "5d1e2c3b-4a5f-4e6d-8c7b-9a0f1e2d3c4b";

std::string text_of(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int pid_in(const fs::path& file) {
    int pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

char state_of(int pid) {
    auto st = read_proc_stat(pid);
    return st ? st->state : '?';
}

// A debugger attached to a process and left at its prompt (`gdb -p`, `strace -p` stopped): the
// process stays stopped, and SIGCONT does not move it on; SIGKILL still ends it. It waits for
// that end, as a debugger does, so that the process's parent then sees it too.
class Debugger {
  public:
    explicit Debugger(pid_t pid) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            int st;
            if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0 ||
                ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0 ||
                ::waitpid(pid, &st, __WALL) != pid)
                ::_exit(1);
            const char held = 1;
            (void)!::write(ready[1], &held, 1);
            // Whatever stops it next is left as it is; only its end lets it go.
            while (::waitpid(pid, &st, __WALL) == pid && !WIFEXITED(st) && !WIFSIGNALED(st)) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        char held = 0;
        holds_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1;
        ::close(ready[0]);
    }
    // Lets the process go, should it still live.
    ~Debugger() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Debugger(const Debugger&) = delete;
    Debugger& operator=(const Debugger&) = delete;
    bool holds() const { return holds_; }

  private:
    pid_t pid_ = -1;
    bool holds_ = false;
};

// What is done to the service, and to whom.
enum class Act {
    signal_shown,
    signal_keeper,
    ctrl_z,
    stop_shown,
    stop_keeper,
    hold_keeper,
    kill_keeper
};

struct Row {
    const char* name;
    Act act;
    int sig = 0;
};

const Row kRows[] = {
    {"Hup", Act::signal_shown, SIGHUP},
    {"Int", Act::signal_shown, SIGINT},
    {"Quit", Act::signal_shown, SIGQUIT},
    {"Usr1", Act::signal_shown, SIGUSR1},
    {"Usr2", Act::signal_shown, SIGUSR2},
    {"Winch", Act::signal_shown, SIGWINCH},
    {"Term", Act::signal_shown, SIGTERM},
    {"HupToTheKeeper", Act::signal_keeper, SIGHUP},
    {"IntToTheKeeper", Act::signal_keeper, SIGINT},
    {"QuitToTheKeeper", Act::signal_keeper, SIGQUIT},
    {"Usr1ToTheKeeper", Act::signal_keeper, SIGUSR1},
    {"Usr2ToTheKeeper", Act::signal_keeper, SIGUSR2},
    {"WinchToTheKeeper", Act::signal_keeper, SIGWINCH},
    {"TermToTheKeeper", Act::signal_keeper, SIGTERM},
    {"CtrlZ", Act::ctrl_z},
    {"StopOfThePidShown", Act::stop_shown},
    {"StopOfTheKeeper", Act::stop_keeper},
    {"KeeperHeldByADebugger", Act::hold_keeper},
    {"KillOfTheKeeper", Act::kill_keeper},
};

struct Case {
    const Row* row;
    TreeBackend backend;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.backend == TreeBackend::session ? "Session" : "Cgroup") +
           info.param.row->name;
}

std::vector<Case> all_cases() {
    std::vector<Case> out;
    for (const Row& row : kRows)
        for (TreeBackend b : {TreeBackend::session, TreeBackend::cgroup}) out.push_back({&row, b});
    return out;
}

std::string bytes_json(const std::string& text) {
    std::string out = "[";
    for (size_t i = 0; i < text.size(); ++i)
        out += (i ? "," : "") + std::to_string(static_cast<unsigned char>(text[i]));
    return out + "]";
}

class KeeperInvisible : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (GetParam().backend == TreeBackend::cgroup) {
            if (auto why = test::why_no_cgroup())
                GTEST_SKIP() << "the cgroup back end cannot run here: " << *why;
        }
        env_ = test::ipc_folders(dir_.path(), kEpoch);
        canary_.emplace();
    }
    void TearDown() override {
        debugger_.reset();
        canary_.reset();
        for (int pid : leftovers_)
            if (pid > 0 && !test::process_gone(pid)) kill(pid, SIGKILL);
    }

    std::optional<OrderedJson> call(IpcSession& ipc, const std::string& line) {
        ipc.send(line);
        std::string got = ipc.next_answer();
        auto parsed = parse_ordered_json(got);
        EXPECT_TRUE(parsed && parsed->contains("reply")) << line << "\n  answered: " << got;
        if (!parsed || !parsed->contains("reply")) return std::nullopt;
        return (*parsed)["reply"];
    }
    static bool reached(IpcSession& ipc, const std::string& status) {
        return ipc
            .wait_event(
                "service-status",
                [&](const OrderedJson& p) {
                    return p["service_id"] == "rec" && p["status"] == status;
                },
                20000)
            .has_value();
    }
    // The recorder: each signal's name to a file as its handler runs (TERM's handler then exits
    // 0), a daemon of its own, and its own pid written once its handlers are set.
    std::string recorder() const {
        const std::string d = dir_.path().string();
        return "cd " + d +
               "; for s in HUP INT QUIT USR1 USR2 WINCH; do trap \\\"echo $s >> got\\\" $s; done;"
               " trap 'echo TERM >> got; exit 0' TERM;"
               " setsid -f sh -c 'echo $$ > daemon; exec sleep 300';"
               " while [ ! -s daemon ]; do sleep 0.01; done;"
               " echo $$ > ready; while :; do sleep 0.05; done";
    }
    bool recorded(const std::string& name) {
        return test::eventually(
            [&] { return text_of(dir_.path() / "got").find(name + "\n") != std::string::npos; },
            10s);
    }

    test::TempDir dir_;
    std::map<std::string, std::string> env_;
    std::optional<test::Canary> canary_;
    std::optional<Debugger> debugger_;
    std::vector<int> leftovers_;
};

TEST_P(KeeperInvisible, DoesWhatItDoesInATerminal) {
    const Case& c = GetParam();
    const bool session = c.backend == TreeBackend::session;
    std::vector<std::string> args;
    if (session) args.push_back("--session-trees");
    IpcSession ipc(env_, args);
    ASSERT_TRUE(ipc.started());
    call(ipc, R"({"cmd":"start_service","args":{"service":{"id":"rec","project_id":"p1",)"
              R"("name":"rec","path":"/tmp","command":")" +
                  recorder() + R"(","readiness":null}}})");
    ASSERT_TRUE(reached(ipc, "running"));
    ASSERT_TRUE(test::eventually([&] { return pid_in(dir_.path() / "ready") > 0; }, 15s));
    const int own = pid_in(dir_.path() / "ready");  // the recorder's own pid, as it says
    const int daemon = pid_in(dir_.path() / "daemon");
    leftovers_ = {own, daemon};

    // The pid shown, everywhere it is shown, is the recorder's own.
    auto read = call(ipc, R"({"cmd":"terminal_read","args":{"id":"rec","after":0}})");
    ASSERT_TRUE(read);
    const int shown = (*read)["pid"].get<int>();
    EXPECT_EQ(shown, own) << "terminal_read shows another pid than the service's";
    const std::string started = "(pid " + std::to_string(own) + ")";
    EXPECT_TRUE(ipc.wait_event(
        "service-log",
        [&](const OrderedJson& p) { return dump_json(p).find(started) != std::string::npos; },
        5000))
        << "the started line shows another pid than the service's";
    // Its keeper (on the cgroup back end there is none: its control is the pid shown itself).
    auto st = read_proc_stat(own);
    ASSERT_TRUE(st);
    const int keeper = session ? st->ppid : own;
    if (session) {
        auto k = read_proc_stat(keeper);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->comm, "quorvane-keeper");
    }

    bool ends = false;  // the act ends the service by itself
    bool crashes = false;
    switch (c.row->act) {
        case Act::signal_shown:
        case Act::signal_keeper: {
            const int to = c.row->act == Act::signal_shown ? shown : keeper;
            ASSERT_EQ(kill(to, c.row->sig), 0);
            std::string name = sigabbrev_np(c.row->sig);
            EXPECT_TRUE(recorded(name)) << "SIG" << name << " never reached the handler";
            ends = c.row->sig == SIGTERM;
            break;
        }
        case Act::ctrl_z: {
            auto gen = (*read)["generation"].dump();
            call(ipc, R"({"cmd":"terminal_write","args":{"id":"rec","generation":)" + gen +
                          R"(,"bytes":)" + bytes_json("\x1a") + "}}");
            // Never stopped by it: a while to show it, then a signal its handler must still run.
            EXPECT_FALSE(test::eventually([&] { return state_of(own) == 'T'; }, 1s))
                << "Ctrl-Z stopped the service";
            ASSERT_EQ(kill(shown, SIGUSR1), 0);
            EXPECT_TRUE(recorded("USR1")) << "the service does not run on after Ctrl-Z";
            break;
        }
        case Act::stop_shown:
            ASSERT_EQ(kill(shown, SIGSTOP), 0);
            EXPECT_TRUE(test::eventually([&] { return state_of(own) == 'T'; }, 5s))
                << "a deliberate SIGSTOP did not pause the service";
            break;
        case Act::stop_keeper:
            ASSERT_EQ(kill(keeper, SIGSTOP), 0);
            EXPECT_TRUE(test::eventually([&] { return state_of(keeper) == 'T'; }, 5s));
            break;
        case Act::hold_keeper:
            // The stop's ask is never read: its forced stage ends what is left.
            debugger_.emplace(keeper);
            ASSERT_TRUE(debugger_->holds()) << "no debugger could hold the keeper";
            break;
        case Act::kill_keeper:
            ASSERT_EQ(kill(keeper, SIGKILL), 0);
            crashes = true;
            break;
    }

    if (crashes) {
        // The card says what happened; what the keeper left ends without a stop.
        EXPECT_TRUE(reached(ipc, "crashed"));
        EXPECT_TRUE(test::eventually([&] { return test::process_gone(daemon); }, 10s))
            << "the daemon outlived its killed keeper";
        call(ipc, R"({"cmd":"stop_service","args":{"serviceId":"rec"}})");
    } else if (ends) {
        // As its handler says: exit code 0, read as stopped.
        EXPECT_TRUE(reached(ipc, "stopped"));
        EXPECT_TRUE(ipc.wait_event(
            "service-log",
            [](const OrderedJson& p) {
                return dump_json(p).find("process exited with code 0") != std::string::npos;
            },
            5000));
    } else {
        // Nothing else ends the tree: the service still runs, and its stop ends it all.
        EXPECT_FALSE(test::process_gone(own)) << "the service ended";
        EXPECT_FALSE(test::process_gone(daemon)) << "the tree was ended";
        for (const auto& e : ipc.events_named("service-status"))
            EXPECT_NE(e.payload["status"], "crashed") << dump_json(e.payload);
        call(ipc, R"({"cmd":"stop_service","args":{"serviceId":"rec"}})");
        EXPECT_TRUE(reached(ipc, "stopped"));
    }
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(own); }, 10s));
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(daemon); }, 10s))
        << "the daemon outlived the stop";
    EXPECT_EQ(ipc.finish(), 0);
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(daemon); }, 10s))
        << "the daemon outlived the program";
    EXPECT_TRUE(canary_->alive()) << "a process outside every tree was ended";
}

INSTANTIATE_TEST_SUITE_P(Rows, KeeperInvisible, ::testing::ValuesIn(all_cases()), case_name);

// The local ports listening on 127.0.0.1, as /proc/net/tcp lists them.
bool listening_on(int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::istringstream lines(text_of("/proc/net/tcp"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") return true;
    }
    return false;
}

// A service whose root ends at once on SIGTERM, with a child that ignores it and holds a
// listening socket: once "stopped" is read, no member lives and the port is free, so a restart
// made on it can listen there again. On the session back end the keeper has reaped its tree, so
// no zombie is left either; on the cgroup back end an orphan's zombie is another process's to
// reap.
class StoppedOnceGone : public ::testing::TestWithParam<TreeBackend> {};

TEST_P(StoppedOnceGone, NoMemberNorItsSocketIsLeft) {
    const bool session = GetParam() == TreeBackend::session;
    if (!session) {
        if (auto why = test::why_no_cgroup())
            GTEST_SKIP() << "the cgroup back end cannot run here: " << *why;
    }
    if (!find_on_path("python3", "/usr/bin:/bin")) GTEST_SKIP() << "python3 is not installed";
    test::TempDir dir;
    auto env = test::ipc_folders(dir.path(), kEpoch);
    {
        std::ofstream(dir.path() / "listener.py")
            << "import os, signal, socket, time\n"
               "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
               "s = socket.socket()\n"
               "s.bind(('127.0.0.1', 0))\n"
               "s.listen()\n"
               "with open('held.tmp', 'w') as f:\n"
               "    f.write('%d %d' % (s.getsockname()[1], os.getpid()))\n"
               "os.rename('held.tmp', 'held')\n"
               "while True:\n"
               "    time.sleep(1)\n";
    }
    test::Canary canary;
    std::vector<std::string> args;
    if (session) args.push_back("--session-trees");
    IpcSession ipc(env, args);
    ASSERT_TRUE(ipc.started());
    ipc.send(R"({"cmd":"start_service","args":{"service":{"id":"held","project_id":"p1",)"
             R"("name":"held","path":"/tmp","command":"cd )" +
             dir.path().string() +
             R"( && python3 listener.py & trap 'exit 0' TERM; while :; do sleep 0.05; done",)"
             R"("readiness":null}}})");
    EXPECT_NE(ipc.next_answer().find("reply"), std::string::npos);
    int port = 0, member = 0;
    ASSERT_TRUE(test::eventually(
        [&] {
            std::ifstream(dir.path() / "held") >> port >> member;
            return port > 0 && member > 0;
        },
        15s));
    ASSERT_TRUE(listening_on(port));

    ipc.send(R"({"cmd":"stop_service","args":{"serviceId":"held"}})");
    EXPECT_NE(ipc.next_answer().find("reply"), std::string::npos);
    ASSERT_TRUE(ipc.wait_event("service-status", [](const OrderedJson& p) {
        return p["service_id"] == "held" && p["status"] == "stopped";
    }));
    // At the moment "stopped" is read.
    const bool port_held = listening_on(port);
    const auto left = read_proc_stat(member);
    EXPECT_FALSE(port_held) << "port " << port << " still listens once the service reads stopped";
    if (session) {
        EXPECT_FALSE(left) << "the member is still there (state " << left->state << ")";
    } else {
        EXPECT_TRUE(!left || left->state == 'Z')
            << "the member still lives (state " << left->state << ")";
    }
    EXPECT_EQ(ipc.finish(), 0);
    if (!test::process_gone(member)) kill(member, SIGKILL);
    EXPECT_TRUE(canary.alive()) << "a process outside every tree was ended";
}

INSTANTIATE_TEST_SUITE_P(Backends, StoppedOnceGone,
                         ::testing::Values(TreeBackend::session, TreeBackend::cgroup),
                         [](const auto& info) {
                             return info.param == TreeBackend::session ? "Session" : "Cgroup";
                         });

// Under /proc mounted hidepid=2 (a proc instance of the test's own mount namespace) with qv-ipc as
// nobody, ssh-agent (setgid, so not even its own user may read its /proc entry) started by a
// service ends at the stop and at the program's exit. Its control on a /proc that hides nothing
// is TreeEscape's SshAgentOfAPlainUser.
class HiddenProc : public ::testing::TestWithParam<bool> {};

TEST_P(HiddenProc, AnSshAgentEnds) {
    const bool at_exit = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the mount namespace and its proc";
    if (!find_on_path("ssh-agent", "/usr/bin:/bin")) GTEST_SKIP() << "ssh-agent is not installed";
    if (std::system("/usr/bin/unshare --mount --propagation private /bin/sh -c "
                    "'mount -t proc -o hidepid=2 proc /proc' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no proc instance with hidepid=2 can be mounted in a mount namespace here";
    test::TempDir dir;
    auto env = test::ipc_folders(dir.path(), kEpoch);
    const test::PlainUser plain = test::as_plain_user(dir.path());
    ASSERT_FALSE(plain.program.empty()) << "the harness could not be copied for nobody";
    std::vector<std::string> prefix = plain.prefix;
    prefix.insert(prefix.begin(),
                  {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                   "mount -t proc -o hidepid=2 proc /proc && exec \"$0\" \"$@\""});
    test::Canary canary;
    {
        IpcSession ipc(env, {"--session-trees"}, prefix, "", plain.program);
        ASSERT_TRUE(ipc.started());
        const fs::path pid_file = dir.path() / "agent.pid";
        ipc.send(R"({"cmd":"start_service","args":{"service":{"id":"rec","project_id":"p1",)"
                 R"("name":"rec","path":"/tmp","command":"eval $(ssh-agent -s) >/dev/null; echo )"
                 R"($SSH_AGENT_PID > )" +
                 pid_file.string() + R"(; exec sleep 300","readiness":null}}})");
        EXPECT_NE(ipc.next_answer().find("reply"), std::string::npos);
        ASSERT_TRUE(test::eventually([&] { return pid_in(pid_file) > 0; }, 15s));
        const int agent = pid_in(pid_file);
        ASSERT_FALSE(test::process_gone(agent));
        if (!at_exit) {
            ipc.send(R"({"cmd":"stop_service","args":{"serviceId":"rec"}})");
            EXPECT_NE(ipc.next_answer().find("reply"), std::string::npos);
            EXPECT_TRUE(ipc.wait_event("service-status", [](const OrderedJson& p) {
                return p["service_id"] == "rec" && p["status"] == "stopped";
            }));
        } else {
            EXPECT_EQ(ipc.finish(), 0);
        }
        EXPECT_TRUE(test::eventually([&] { return test::process_gone(agent); }, 10s))
            << "ssh-agent outlived the " << (at_exit ? "program's exit" : "stop");
        if (!test::process_gone(agent)) kill(agent, SIGKILL);
    }
    EXPECT_TRUE(canary.alive()) << "a process outside every tree was ended";
}

INSTANTIATE_TEST_SUITE_P(Phases, HiddenProc, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AtTheExit" : "AtTheStop"; });

// A member that became another user's (a setuid helper that took that user's ids) refuses the
// kill of a keeper run by a plain user: the stop ends the rest of the tree, and one line of the
// service names what is left (it outlives the hang-up of its session, as a daemon does). The
// harness runs as nobody and the helper is a setuid-root copy of
// setpriv the test makes, so the row needs root; the helper's process is the test's to end.
TEST(RefusedKill, WhatRefusesTheKillIsNamedInOneLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a setuid helper for the row";
    auto setpriv = find_on_path("setpriv", "/usr/bin:/bin");
    if (!setpriv) GTEST_SKIP() << "setpriv is not installed";
    test::TempDir dir;
    auto env = test::ipc_folders(dir.path(), kEpoch);
    const test::PlainUser plain = test::as_plain_user(dir.path());
    ASSERT_FALSE(plain.program.empty()) << "the harness could not be copied for nobody";
    const fs::path helper = dir.path() / "become";
    fs::copy_file(*setpriv, helper);
    ASSERT_EQ(::chmod(helper.c_str(), 04755), 0);
    const fs::path pid_file = dir.path() / "refuser";
    struct Ended {
        int pid = 0;
        ~Ended() {
            if (pid > 0 && !test::process_gone(pid)) ::kill(pid, SIGKILL);
        }
    } refuser;
    constexpr uint32_t kOther = 1;  // daemon: neither nobody nor root
    test::Canary canary;
    IpcSession ipc(env, {"--session-trees"}, plain.prefix, "", plain.program);
    ASSERT_TRUE(ipc.started());
    ipc.send(R"({"cmd":"start_service","args":{"service":{"id":"rec","project_id":"p1",)"
             R"("name":"rec","path":"/tmp","command":"(trap '' HUP; exec )" +
             helper.string() + " --reuid=" + std::to_string(kOther) +
             " --regid=" + std::to_string(kOther) + " --clear-groups sleep 300) & echo $! > " +
             pid_file.string() + R"(; exec sleep 300","readiness":null}}})");
    EXPECT_NE(ipc.next_answer().find("reply"), std::string::npos);
    ASSERT_TRUE(test::eventually(
        [&] {
            refuser.pid = pid_in(pid_file);
            return refuser.pid > 0 && read_process_uid(refuser.pid) == kOther &&
                   read_proc_stat(refuser.pid) && read_proc_stat(refuser.pid)->comm == "sleep";
        },
        15s))
        << "the helper did not become another user's";
    ipc.send(R"({"cmd":"stop_service","args":{"serviceId":"rec"}})");
    EXPECT_NE(ipc.next_answer().find("reply"), std::string::npos);
    EXPECT_TRUE(ipc.wait_event("service-status", [](const OrderedJson& p) {
        return p["service_id"] == "rec" && p["status"] == "stopped";
    }));
    const std::string named =
        "pid " + std::to_string(refuser.pid) + " (" + user_name(kOther) + ", sleep)";
    EXPECT_TRUE(ipc.wait_event(
        "service-log",
        [&](const OrderedJson& p) { return dump_json(p).find(named) != std::string::npos; }, 5000))
        << "no line names " << named;
    size_t lines = 0;
    for (const auto& e : ipc.events_named("service-log"))
        lines += dump_json(e.payload).find("the kill (another user's now)") != std::string::npos;
    EXPECT_EQ(lines, 1u) << "what is left is named in one line";
    EXPECT_FALSE(test::process_gone(refuser.pid)) << "it refused the kill, yet it ended";
    EXPECT_EQ(ipc.finish(), 0);
    EXPECT_TRUE(canary.alive()) << "a process outside every tree was ended";
}

}  // namespace
}  // namespace qv
