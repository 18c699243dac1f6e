// Processes that hide whose they are, through the real back end (qv-ipc) on the session back end
// (forced), each beside the same on the cgroup back end where one can be made: a daemon that
// writes its title over its environment, ssh-agent, a daemon started with an empty environment
// in a session of its own, one that took another tree's former mark. Nothing of a tree lives on
// after its stop, its root's own exit, or the program's exit; a process of the user's outside
// every tree (the canary) is never touched.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "platform/process_tree.hpp"
#include "platform/spawn.hpp"
#include "support/ipc_session.hpp"
#include "support/listen_support.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::IpcSession;

constexpr const char* kEpoch = "2b7e4c1d-9a3f-4e8b-b6d5-0c1f2e3d4a5b";

std::string title_writer() {
    return std::string(QUORVANE_BINARY_DIR) + "/tests/tools/title-writer/title-writer";
}

std::string json_text(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string service_json(const std::string& id, const std::string& command) {
    return R"({"id":")" + id + R"(","project_id":"p1","name":")" + id +
           R"(","path":"/tmp","command":")" + json_text(command) + R"(","readiness":null})";
}

int pid_in(const fs::path& file) {
    std::ifstream in(file);
    int pid = 0;
    in >> pid;
    return pid;
}

// A pid written to `file`, once there is one.
int wait_pid_in(const fs::path& file) {
    int pid = 0;
    test::eventually([&] { return (pid = pid_in(file)) > 0; }, 15s);
    return pid;
}

bool ends(int pid) {
    return test::eventually([&] { return test::process_gone(pid); }, 10s);
}

// What a service does, in shell: leave a daemon behind whose pid goes to `pid_file`. `other` is
// the pid of another service's root (for the row that takes that tree's mark).
struct Row {
    const char* name;
    std::function<std::string(const fs::path& dir, const fs::path& pid_file, int other)> daemon;
    std::function<std::optional<std::string>()> skip;
    bool needs_other = false;
    // qv-ipc runs as nobody (when the test runs as root): ssh-agent then hides its environment
    // from the program's own user, as Debian's does.
    bool plain_user = false;
};

std::optional<std::string> always() {
    return std::nullopt;
}

// gpg-agent daemonizes away from what started it, as gpg, `git commit -S` or sops start it.
std::string gpg_agent(const fs::path& dir, const fs::path& pid_file, int) {
    const std::string home = (dir / "gnupg").string();
    return "export GNUPGHOME=" + home + "; mkdir -m 700 -p " + home +
           "; gpg-agent --daemon >/dev/null 2>&1; gpg-connect-agent 'getinfo pid' /bye | "
           "sed -n 's/^D //p' > " +
           pid_file.string();
}

std::optional<std::string> gpg_agent_missing() {
    if (find_on_path("gpg-agent", "/usr/bin:/bin") &&
        find_on_path("gpg-connect-agent", "/usr/bin:/bin"))
        return std::nullopt;
    return "gpg-agent is not installed here";
}

// Debian's nginx, unpacked for the tests (scripts/ensure-nginx.sh), not installed as a service.
std::string nginx_program() {
    return std::string(QUORVANE_TOOLS_DIR) + "/nginx/usr/sbin/nginx";
}

const Row kRows[] = {
    {"TitleWriter",
     [](const fs::path&, const fs::path& pid_file, int) {
         return title_writer() + " " + pid_file.string() + " 'worker process'";
     },
     always},
    {"NginxInItsOwnDaemonMode",
     [](const fs::path& dir, const fs::path& pid_file, int) {
         // Debian's nginx takes no port 0: a real free one, and its temporary folders here
         // rather than in /var/lib/nginx.
         const uint16_t port = test::listen_here("127.0.0.1").port;
         std::ofstream conf(dir / "nginx.conf");
         conf << "pid " << pid_file.string() << ";\nerror_log " << (dir / "error.log").string()
              << ";\nevents {}\nhttp {\n  access_log off;\n";
         for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
             conf << "  " << temp << "_temp_path " << (dir / temp).string() << ";\n";
         conf << "  server { listen 127.0.0.1:" << port << "; }\n}\n";
         return nginx_program() + " -e " + (dir / "error.log").string() + " -p " + dir.string() +
                " -c " + (dir / "nginx.conf").string();
     },
     []() -> std::optional<std::string> {
         if (::access(nginx_program().c_str(), X_OK) == 0) return std::nullopt;
         return nginx_program() + " is missing: scripts/ensure-nginx.sh, which make test's " +
                "set-up runs, unpacks it there";
     }},
    {"SshAgent",
     [](const fs::path&, const fs::path& pid_file, int) {
         return "eval $(ssh-agent -s) >/dev/null; echo $SSH_AGENT_PID > " + pid_file.string();
     },
     []() -> std::optional<std::string> {
         if (find_on_path("ssh-agent", "/usr/bin:/bin")) return std::nullopt;
         return "ssh-agent is not installed here";
     }},
    {"SshAgentOfAPlainUser",
     [](const fs::path&, const fs::path& pid_file, int) {
         return "eval $(ssh-agent -s) >/dev/null; echo $SSH_AGENT_PID > " + pid_file.string();
     },
     []() -> std::optional<std::string> {
         if (::geteuid() != 0) return "the test runs as a plain user already (see SshAgent)";
         if (find_on_path("ssh-agent", "/usr/bin:/bin")) return std::nullopt;
         return "ssh-agent is not installed here";
     },
     false, true},
    {"GpgAgent", gpg_agent, gpg_agent_missing},
    {"GpgAgentOfAPlainUser", gpg_agent,
     []() -> std::optional<std::string> {
         if (::geteuid() != 0) return "the test runs as a plain user already (see GpgAgent)";
         return gpg_agent_missing();
     },
     false, true},
    {"EmptyEnvironmentInASessionOfItsOwn",
     [](const fs::path&, const fs::path& pid_file, int) {
         return "env -i setsid -f sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 300'";
     },
     always},
    {"AnotherTreesMark",
     [](const fs::path&, const fs::path& pid_file, int other) {
         return "m=$(tr '\\0' '\\n' < /proc/" + std::to_string(other) +
                "/environ | grep '^QUORVANE_TREE='); env ${m:+\"$m\"} setsid -f sh -c 'echo $$ > " +
                pid_file.string() + "; exec sleep 300'";
     },
     always, true},
};

enum class Phase { stop, own_exit, program_exit };

struct Case {
    const Row* row;
    TreeBackend backend;
    Phase phase;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    const char* phase = c.phase == Phase::stop       ? "AfterItsStop"
                        : c.phase == Phase::own_exit ? "AfterItsRootsExit"
                                                     : "AfterTheProgramsExit";
    return std::string(c.backend == TreeBackend::session ? "Session" : "Cgroup") + c.row->name +
           phase;
}

std::vector<Case> all_cases() {
    std::vector<Case> out;
    for (const Row& row : kRows)
        for (TreeBackend b : {TreeBackend::session, TreeBackend::cgroup})
            for (Phase p : {Phase::stop, Phase::own_exit, Phase::program_exit})
                // A plain user's row on the cgroup back end: its control is the SshAgent row's.
                if (b == TreeBackend::session || !row.plain_user) out.push_back({&row, b, p});
    return out;
}

class TreeEscape : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        const Case& c = GetParam();
        if (auto why = c.row->skip()) GTEST_SKIP() << *why;
        if (c.backend == TreeBackend::cgroup) {
            if (auto why = test::why_no_cgroup())
                GTEST_SKIP() << "the cgroup back end cannot run here: " << *why;
        }
        env_ = test::ipc_folders(dir_.path(), kEpoch);
        if (c.row->plain_user) {
            plain_ = test::as_plain_user(dir_.path());
            ASSERT_FALSE(plain_.program.empty()) << "the harness could not be copied for nobody";
        }
        // A process of the user's, outside every tree.
        canary_.emplace();
    }
    void TearDown() override {
        canary_.reset();
        for (int pid : leftovers_)
            if (!test::process_gone(pid)) kill(pid, SIGKILL);
    }

    std::unique_ptr<IpcSession> start_qv_ipc() {
        std::vector<std::string> args;
        if (GetParam().backend == TreeBackend::session) args.push_back("--session-trees");
        if (plain_.program.empty()) return std::make_unique<IpcSession>(env_, args);
        return std::make_unique<IpcSession>(env_, args, plain_.prefix, "", plain_.program);
    }
    static void call(IpcSession& ipc, const std::string& line) {
        ipc.send(line);
        std::string got = ipc.next_answer();
        auto parsed = parse_ordered_json(got);
        EXPECT_TRUE(parsed && parsed->contains("reply")) << line << "\n  answered: " << got;
    }
    static void start(IpcSession& ipc, const std::string& id, const std::string& command) {
        call(ipc,
             R"({"cmd":"start_service","args":{"service":)" + service_json(id, command) + "}}");
    }
    static std::optional<OrderedJson> reached(IpcSession& ipc, const std::string& id,
                                              const std::string& status) {
        auto event = ipc.wait_event(
            "service-status",
            [&](const OrderedJson& p) { return p["service_id"] == id && p["status"] == status; },
            20000);
        if (!event) return std::nullopt;
        return event->payload;
    }

    test::TempDir dir_;
    std::map<std::string, std::string> env_;
    std::optional<test::Canary> canary_;
    std::vector<int> leftovers_;
    test::PlainUser plain_;
};

TEST_P(TreeEscape, NothingOfTheTreeLivesOn) {
    const Case& c = GetParam();
    auto ipc = start_qv_ipc();
    ASSERT_TRUE(ipc->started());
    int other = 0;
    if (c.row->needs_other) {
        start(*ipc, "other", "exec sleep 300");
        // Its root's pid, from the "started" line.
        const std::string started = "started `exec sleep 300` (pid ";
        auto line = ipc->wait_event(
            "service-log",
            [&](const OrderedJson& p) { return dump_json(p).find(started) != std::string::npos; },
            20000);
        ASSERT_TRUE(line);
        std::string text = dump_json(line->payload);
        other = std::atoi(text.c_str() + text.find(started) + started.size());
        ASSERT_GT(other, 0);
    }
    const fs::path pid_file = dir_.path() / "daemon.pid";
    // The root waits for the daemon's pid before it goes on (or ends).
    std::string command = c.row->daemon(dir_.path(), pid_file, other) + "; while [ ! -s " +
                          pid_file.string() + " ]; do sleep 0.01; done";
    if (c.phase != Phase::own_exit) command += "; exec sleep 300";
    start(*ipc, "web", command);
    const int daemon = wait_pid_in(pid_file);
    ASSERT_GT(daemon, 0) << "no daemon was started";
    leftovers_.push_back(daemon);

    switch (c.phase) {
        case Phase::stop:
            ASSERT_TRUE(reached(*ipc, "web", "running"));
            call(*ipc, R"({"cmd":"stop_service","args":{"serviceId":"web"}})");
            EXPECT_TRUE(reached(*ipc, "web", "stopped"));
            break;
        case Phase::own_exit:
            EXPECT_TRUE(reached(*ipc, "web", "stopped"));
            break;
        case Phase::program_exit:
            ASSERT_TRUE(reached(*ipc, "web", "running"));
            EXPECT_EQ(ipc->finish(), 0);
            break;
    }
    EXPECT_TRUE(ends(daemon)) << "the daemon outlived its tree";
    if (other > 0 && c.phase != Phase::program_exit) {
        EXPECT_FALSE(test::process_gone(other)) << "the other service's tree was ended";
    }
    EXPECT_TRUE(canary_->alive()) << "a process outside every tree was ended";
}

INSTANTIATE_TEST_SUITE_P(Rows, TreeEscape, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace qv
