// A kill kept for a retry, and the pid it once named: through the real back end (qv-ipc), each
// row in a pid namespace of its own, where writing /proc/sys/kernel/ns_last_pid hands a dead
// service's pid to the next process made there, and nothing else in the machine races for it.
//
// A row's test re-runs this binary as pid 1 of a new pid namespace (unshare, as root) with only
// that row selected; the run inside does the work.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/crypto.hpp"
#include "platform/files.hpp"
#include "platform/proc.hpp"
#include "platform/process_tree.hpp"
#include "support/ipc_session.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::IpcSession;

constexpr const char* kEpoch = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";
constexpr const char* kInside = "QV_KEPT_KILLS_ROW";

enum class Reuse {
    NewServiceAfterExit,     // a service ends by itself; a new service gets its pid
    StrangerAtExit,          // ... a process of the user's gets it; the program exits in order
    StrangerAtGuardSweep,    // ... the same; the program is killed and its guard sweeps
    NewServiceAfterStopped,  // a stopped service ends late by itself; a new service gets its pid
    // A daemon of the user's made at the dead root's pid (setsid, fork, the first one exits), so
    // that its child's session is that pid and has no leader:
    DaemonAtExit,        // ... the program exits in order
    DaemonAtGuardSweep,  // ... the program is killed and its guard sweeps
    DaemonAtNextSweep,   // ... made after the program and its guard were killed together while
                         // the service ran; the next start sweeps the record left (the control:
                         // the program exited in order and left none)
    // /proc mounted hidepid=1, qv-ipc run as nobody: a stop ends a service and its setsid child
    // (the control: a plain /proc)
    StopUnderHiddenProc,
};

struct Row {
    const char* name;
    TreeBackend backend;
    Reuse reuse;
    unsigned failing_kills;        // 0: the control, where every kill takes
    const char* error = "EMFILE";  // of those kills; EPERM as for a helper we may not signal
    bool harsh = true;  // DaemonAtNextSweep, StopUnderHiddenProc: the row, not its control
};

const Row kRows[] = {
    {"SessionNewServiceAfterAFailedExitKill", TreeBackend::session, Reuse::NewServiceAfterExit, 1,
     "EPERM"},
    {"SessionNewServiceControl", TreeBackend::session, Reuse::NewServiceAfterExit, 0},
    {"SessionStrangerAtExitAfterAFailedExitKill", TreeBackend::session, Reuse::StrangerAtExit, 1,
     "EPERM"},
    {"SessionStrangerAtExitControl", TreeBackend::session, Reuse::StrangerAtExit, 0},
    {"SessionStrangerAtGuardSweepAfterAFailedExitKill", TreeBackend::session,
     Reuse::StrangerAtGuardSweep, 1, "EPERM"},
    {"SessionStrangerAtGuardSweepControl", TreeBackend::session, Reuse::StrangerAtGuardSweep, 0},
    {"SessionNewServiceAfterTwoFailedStopKills", TreeBackend::session,
     Reuse::NewServiceAfterStopped, 2},
    {"SessionNewServiceAfterStopControl", TreeBackend::session, Reuse::NewServiceAfterStopped, 0},
    {"CgroupNewServiceAfterTwoFailedStopKills", TreeBackend::cgroup, Reuse::NewServiceAfterStopped,
     2},
    {"CgroupNewServiceAfterStopControl", TreeBackend::cgroup, Reuse::NewServiceAfterStopped, 0},
    {"SessionDaemonAtExitAfterAFailedExitKill", TreeBackend::session, Reuse::DaemonAtExit, 1,
     "EPERM"},
    {"SessionDaemonAtExitControl", TreeBackend::session, Reuse::DaemonAtExit, 0},
    {"SessionDaemonAtGuardSweepAfterAFailedExitKill", TreeBackend::session,
     Reuse::DaemonAtGuardSweep, 1, "EPERM"},
    {"SessionDaemonAtGuardSweepControl", TreeBackend::session, Reuse::DaemonAtGuardSweep, 0},
    {"SessionDaemonAtTheNextStartsSweepOfALeftRecord", TreeBackend::session,
     Reuse::DaemonAtNextSweep, 0},
    {"SessionDaemonAtTheNextStartsSweepControl", TreeBackend::session, Reuse::DaemonAtNextSweep, 0,
     "EMFILE", false},
    {"SessionStopUnderHidepid1", TreeBackend::session, Reuse::StopUnderHiddenProc, 0},
    {"SessionStopUnderHidepid1Control", TreeBackend::session, Reuse::StopUnderHiddenProc, 0,
     "EMFILE", false},
};

std::string service_json(const std::string& id, const std::string& command) {
    return R"({"id":")" + id + R"(","project_id":"p1","name":")" + id +
           R"(","path":"/tmp","command":")" + command + R"(","readiness":null})";
}

// The one live process carrying marker, once there is exactly one.
int marked_pid(const std::string& marker, std::chrono::milliseconds limit = 10s) {
    int pid = -1;
    test::eventually(
        [&] {
            auto marked = test::live_pids_with_environment(marker);
            pid = marked.size() == 1 ? *marked.begin() : -1;
            return pid > 0;
        },
        limit);
    return pid;
}

// The root of the tree whose command carries marker: on the session back end the parent of the
// command's parent (the keeper proper), the process the program started.
int root_of(int marked, const Row& row) {
    if (marked <= 0 || row.backend != TreeBackend::session) return marked;
    return test::parent_of(test::parent_of(marked));
}

// The next process made in this pid namespace gets pid.
void hand_out_next(int pid) {
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
}

// `setsid sleep 300` of the user's own, as a new terminal's shell would be, made at pid.
pid_t start_stranger_at(int pid) {
    hand_out_next(pid);
    pid_t child = fork();
    if (child == 0) {
        setsid();
        execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

// A daemon of the user's own whose first process gets pid: it calls setsid, forks and exits, as
// daemon(3) does. The daemon (carrying marker) is left, in a session without its leader.
pid_t start_daemon_at(int pid, const std::string& marker) {
    std::string entry = marker;
    char* envp[] = {entry.data(), nullptr};
    hand_out_next(pid);
    pid_t first = fork();
    if (first == 0) {
        setsid();
        if (fork() == 0) {
            execle("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr), envp);
            _exit(127);
        }
        _exit(0);
    }
    if (first != pid) return -1;
    waitpid(first, nullptr, 0);
    return marked_pid(marker);
}

std::optional<pid_t> guard_pid() {
    for (const auto& p : list_processes())
        if (p.comm == "quorvane-guard" && !is_gone_state(p.state)) return p.pid;
    return std::nullopt;
}

bool guard_running() {
    return guard_pid().has_value();
}

constexpr uid_t kNobody = 65534;

class KeptKills : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        env_ = test::ipc_folders(dir_.path(), kEpoch);
        // A login shell that cannot be run: its capture makes no process but its keeper, at the
        // start, and is over once it has said so (see start_qv_ipc).
        env_["SHELL"] = (dir_.path() / "no-login-shell").string();
    }

    std::unique_ptr<IpcSession> start_qv_ipc(const Row& row) {
        std::vector<std::string> args;
        if (row.backend == TreeBackend::session) args.push_back("--session-trees");
        if (row.reuse == Reuse::StrangerAtGuardSweep || row.reuse == Reuse::DaemonAtGuardSweep ||
            row.reuse == Reuse::DaemonAtNextSweep)
            args.push_back("--tree-guard");
        if (row.failing_kills > 0) {
            args.insert(args.end(), {"--fail-tree-kills", std::to_string(row.failing_kills),
                                     "--kill-error", row.error});
        }
        if (row.reuse == Reuse::StopUnderHiddenProc) {
            chmod(dir_.path().c_str(), 0755);
            for (const char* d : {"config", "config/com.mirtoll.quorvane", "data", "run", "home"})
                EXPECT_EQ(chown((dir_.path() / d).c_str(), kNobody, kNobody), 0) << d;
            const std::string harness = test::harness_for_another_user(dir_.path());
            EXPECT_FALSE(harness.empty()) << "the harness could not be copied for nobody";
            return settled(
                std::make_unique<IpcSession>(env_, args, test::kAsNobody, errors_file(), harness));
        }
        return settled(
            std::make_unique<IpcSession>(env_, args, std::vector<std::string>{}, errors_file()));
    }
    std::string errors_file() {
        errors_ = (dir_.path() / ("errors-" + std::to_string(++runs_))).string();
        return errors_;
    }
    // Once its login shell's capture has failed, the harness makes no process in this namespace
    // but for a start.
    std::unique_ptr<IpcSession> settled(std::unique_ptr<IpcSession> ipc) {
        EXPECT_TRUE(test::eventually(
            [&] {
                return test::read_text(errors_).find(
                           "login shell's environment could not be read") != std::string::npos;
            },
            20s))
            << "no capture of the login shell ended: " << test::read_text(errors_);
        return ipc;
    }

    static OrderedJson call(IpcSession& ipc, const std::string& line) {
        ipc.send(line);
        std::string got = ipc.next_answer();
        auto parsed = parse_ordered_json(got);
        if (!parsed || !parsed->contains("reply")) {
            ADD_FAILURE() << line << "\n  answered: " << got;
            return OrderedJson();
        }
        return (*parsed)["reply"];
    }
    static void start(IpcSession& ipc, const std::string& id, const std::string& command) {
        EXPECT_EQ(call(ipc, R"({"cmd":"start_service","args":{"service":)" +
                                service_json(id, command) + "}}"),
                  OrderedJson());
    }
    static bool reaches(IpcSession& ipc, const std::string& id, const std::string& status,
                        int ms = 20000) {
        return ipc
            .wait_event(
                "service-status",
                [&](const OrderedJson& p) {
                    return p["service_id"] == id && p["status"] == status;
                },
                ms)
            .has_value();
    }
    std::string marker(const std::string& id) { return "QV_MARK_" + id + "=" + nonce_; }

    // The daemon rows: whether a daemon made at a kept or recorded root's pid outlives the
    // program's exit, its guard's sweep, or the next start's sweep.
    void run_daemon_row(const Row& row) {
        auto ipc = start_qv_ipc(row);
        ASSERT_TRUE(ipc->started());
        bool next_sweep = row.reuse == Reuse::DaemonAtNextSweep;
        start(*ipc, "old", marker("old") + (next_sweep ? " exec sleep 300" : " exec sleep 1"));
        int pid = root_of(marked_pid(marker("old")), row);
        ASSERT_GT(pid, 0);
        if (next_sweep) {
            ASSERT_TRUE(reaches(*ipc, "old", "running"));
            if (row.harsh) {
                // Together: the guard must not sweep first. The service ends with the program.
                auto guard = guard_pid();
                ASSERT_TRUE(guard);
                kill(*guard, SIGKILL);
                kill(ipc->pid(), SIGKILL);
                EXPECT_EQ(ipc->wait_exit(), 128 + SIGKILL);
                EXPECT_FALSE(
                    std::filesystem::is_empty(std::filesystem::path(env_["XDG_RUNTIME_DIR"])))
                    << "no record was left";
            } else {
                EXPECT_EQ(ipc->finish(), 0);
            }
            ipc.reset();
        } else {
            ASSERT_TRUE(reaches(*ipc, "old", "stopped"));
        }
        // A root left by a killed program is this namespace's first process's to reap.
        ASSERT_TRUE(test::eventually([&] {
            waitpid(pid, nullptr, WNOHANG);
            return !read_proc_stat(pid);
        })) << "the pid is not free";

        pid_t daemon = start_daemon_at(pid, marker("daemon"));
        ASSERT_GT(daemon, 0) << "the pid was not handed on";
        ASSERT_EQ(read_proc_stat(daemon)->session, pid);
        if (row.reuse == Reuse::DaemonAtExit) {
            EXPECT_EQ(ipc->finish(), 0);
        } else if (row.reuse == Reuse::DaemonAtGuardSweep) {
            kill(ipc->pid(), SIGKILL);
            EXPECT_EQ(ipc->wait_exit(), 128 + SIGKILL);
            EXPECT_TRUE(test::eventually([] { return !guard_running(); }, 10s));
        } else {
            auto next = start_qv_ipc(row);
            ASSERT_TRUE(next->started());
            call(*next, R"({"cmd":"get_statuses"})");  // its start-up, and so its sweep, is done
            EXPECT_EQ(next->finish(), 0);
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(test::process_gone(daemon)) << "the daemon was killed";
        kill(daemon, SIGKILL);
        test::eventually([&] { return test::process_gone(daemon); });
    }

    // A stop as nobody, with /proc hidepid=1 in the row: the service and its setsid child end.
    void run_hidden_proc_row(const Row& row) {
        if (row.harsh) {
            ASSERT_EQ(mount("proc", "/proc", "proc", MS_REMOUNT, "hidepid=1"), 0)
                << std::strerror(errno);
        }
        auto ipc = start_qv_ipc(row);
        ASSERT_TRUE(ipc->started());
        start(*ipc, "svc", "export " + marker("svc") + "; setsid sleep 300 & exec sleep 300");
        ASSERT_TRUE(test::eventually(
            [&] { return test::live_pids_with_environment(marker("svc")).size() == 2; }));
        ASSERT_TRUE(reaches(*ipc, "svc", "running"));
        EXPECT_EQ(call(*ipc, R"({"cmd":"stop_service","args":{"serviceId":"svc"}})"),
                  OrderedJson());
        EXPECT_TRUE(reaches(*ipc, "svc", "stopped", 10000));
        EXPECT_TRUE(test::eventually(
            [&] { return test::live_pids_with_environment(marker("svc")).empty(); }, 10s))
            << "left after the stop: " << test::live_pids_with_environment(marker("svc")).size();
        EXPECT_EQ(ipc->finish(), 0);
        for (int pid : test::live_pids_with_environment(marker("svc"))) kill(pid, SIGKILL);
    }

    void run_inside(const Row& row) {
        if (row.reuse == Reuse::DaemonAtExit || row.reuse == Reuse::DaemonAtGuardSweep ||
            row.reuse == Reuse::DaemonAtNextSweep)
            return run_daemon_row(row);
        if (row.reuse == Reuse::StopUnderHiddenProc) return run_hidden_proc_row(row);
        auto ipc = start_qv_ipc(row);
        ASSERT_TRUE(ipc->started());
        // The first service: it ends by itself (after a stop whose kills fail, for a stop row).
        bool stop_row = row.reuse == Reuse::NewServiceAfterStopped;
        start(*ipc, "old", marker("old") + (stop_row ? " exec sleep 7" : " exec sleep 1"));
        const int marked = marked_pid(marker("old"));
        int pid = root_of(marked, row);
        ASSERT_GT(pid, 0);
        auto stopped_at = std::chrono::steady_clock::now();
        if (stop_row) {
            EXPECT_EQ(call(*ipc, R"({"cmd":"stop_service","args":{"serviceId":"old"}})"),
                      OrderedJson());
        }
        ASSERT_TRUE(reaches(*ipc, "old", "stopped"));
        ASSERT_TRUE(test::eventually([&] { return !read_proc_stat(pid); }))
            << "the pid is not free";

        if (row.reuse == Reuse::StrangerAtExit || row.reuse == Reuse::StrangerAtGuardSweep) {
            pid_t stranger = start_stranger_at(pid);
            ASSERT_EQ(stranger, pid) << "the pid was not handed on";
            if (row.reuse == Reuse::StrangerAtExit) {
                EXPECT_EQ(ipc->finish(), 0);
            } else {
                kill(ipc->pid(), SIGKILL);
                EXPECT_EQ(ipc->wait_exit(), 128 + SIGKILL);
                EXPECT_TRUE(test::eventually([] { return !guard_running(); }, 10s));
            }
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(test::process_gone(stranger)) << "the stranger was killed";
            kill(stranger, SIGKILL);
            waitpid(stranger, nullptr, 0);
            return;
        }

        // The freed pid goes to the next process made in this namespace, which must be the new
        // start's keeper. With the capture over, nothing else starts meanwhile.
        hand_out_next(pid);
        start(*ipc, "new", marker("new") + " exec sleep 300");
        ASSERT_TRUE(reaches(*ipc, "new", "running"));
        // A kill that reached it as it started leaves none to find.
        int now = root_of(marked_pid(marker("new"), 3s), row);
        if (now > 0) {
            ASSERT_EQ(now, pid)
                << "the pid was not handed on: it is "
                << read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("gone")
                << ", parent " << test::parent_of(pid) << " (qv-ipc " << ipc->pid() << ")";
        }
        // Past a later retry of the old stop's escalation (every 5 s after the stop).
        auto until = stop_row ? stopped_at + 11s : std::chrono::steady_clock::now() + 1s;
        std::this_thread::sleep_until(until);
        auto statuses = call(*ipc, R"({"cmd":"get_statuses"})");
        EXPECT_EQ(statuses["new"]["status"], "running") << statuses.dump();
        EXPECT_EQ(test::live_pids_with_environment(marker("new")).size(), 1u)
            << "the new service's process was killed";
        EXPECT_EQ(ipc->finish(), 0);
    }

    test::TempDir dir_;
    std::map<std::string, std::string> env_;
    std::string nonce_ = random_alnum(12);
    int runs_ = 0;
    std::string errors_;
};

// A cgroup of the row's own under ours, removed with whatever is left in it: the program's sweep
// of dead instances reads owners' pids in its own pid namespace, so rows in namespaces of their
// own must not share a cgroup with each other or with other tests.
class RowCgroup {
  public:
    RowCgroup() {
        auto own = test::own_cgroup_folder();
        if (!own) return;
        std::string dir = *own + "/kept-kills-" + random_alnum(12);
        if (mkdir(dir.c_str(), 0755) == 0) dir_ = dir;
    }
    ~RowCgroup() {
        if (dir_.empty()) return;
        std::ofstream(dir_ + "/cgroup.kill") << "1";
        test::eventually([&] { return rmdir(dir_.c_str()) == 0; });
    }
    RowCgroup(const RowCgroup&) = delete;
    RowCgroup& operator=(const RowCgroup&) = delete;

    bool made() const { return !dir_.empty(); }
    // In the forked child, before its exec.
    void enter() const {
        if (made()) std::ofstream(dir_ + "/cgroup.procs") << getpid();
    }

  private:
    std::string dir_;
};

TEST_P(KeptKills, NeverReachAProcessThatIsNotTheTrees) {
    const Row& row = GetParam();
    if (std::getenv(kInside)) {
        run_inside(row);
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "a pid namespace of its own needs root";
    // A container may refuse even root a new pid namespace.
    if (std::system("/usr/bin/unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no pid namespace can be made here (unshare failed)";
    RowCgroup cgroup;
    if (row.backend == TreeBackend::cgroup && !cgroup.made())
        GTEST_SKIP() << "no cgroup2 hierarchy this user can write";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    pid_t child = fork();
    if (child == 0) {
        cgroup.enter();
        setenv(kInside, "1", 1);
        execl("/usr/bin/unshare", "unshare", "--pid", "--fork", "--mount-proc", self.c_str(),
              filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the row failed inside its namespace (output above)";
}

INSTANTIATE_TEST_SUITE_P(Rows, KeptKills, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
