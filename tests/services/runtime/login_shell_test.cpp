// The user's login shell as the real back end (qv-ipc, with the tree guard as the desktop program
// starts it) runs it: a stand-in given as SHELL, whose start-up leaves a child in the background.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.hpp"
#include "support/ipc_session.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::IpcSession;

constexpr const char* kEpoch = "2b7e4c1a-9d3f-4a6b-8c5e-0f1a2b3c4d5e";

// A login shell whose start-up leaves a child that holds the shell's output and loops, as a
// version manager's rehash waiting on a stale lock does; the child writes its pid to a file, which
// the shell waits for before it prints its environment and ends.
std::string lingering_shell(const test::TempDir& dir) {
    const auto path = dir / "login-shell";
    const std::string pid_file = (dir / "background").string();
    test::write_text(path, "#!/bin/bash\n(echo $BASHPID > '" + pid_file +
                               "'; while :; do sleep 0.1; done) &\n"
                               "while [ ! -s '" +
                               pid_file +
                               "' ]; do sleep 0.01; done\n"
                               "printf '\\0QV\\0FROM_LOGIN=1\\0'\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

// What the background child wrote, once it has.
pid_t background_pid(const test::TempDir& dir) {
    const auto file = dir / "background";
    pid_t pid = 0;
    test::eventually(
        [&] {
            if (std::filesystem::exists(file)) pid = std::atoi(test::read_text(file).c_str());
            return pid > 0;
        },
        30000ms);
    return pid;
}

// The capture starts with the back end; its background child must end when the capture ends (with
// its shell), or with the program when that exits first.
TEST(LoginShell, NothingItStartsOutlivesTheCaptureOrTheProgram) {
    for (bool exit_first : {false, true}) {
        SCOPED_TRACE(exit_first ? "the program exits at once" : "the capture's end");
        test::TempDir dir;
        auto env = test::ipc_folders(dir.path(), kEpoch);
        env["SHELL"] = lingering_shell(dir);
        const std::string errors = (dir / "errors").string();
        IpcSession ipc(env, {"--tree-guard"}, {}, errors);
        ASSERT_TRUE(ipc.started());
        const pid_t background = background_pid(dir);
        ASSERT_GT(background, 0) << test::read_text(errors);
        if (exit_first) {
            EXPECT_EQ(ipc.finish(), 0);
        }
        EXPECT_TRUE(test::eventually([&] { return test::process_gone(background); }, 20000ms));
        if (!exit_first) {
            EXPECT_FALSE(test::process_gone(ipc.pid()));
            EXPECT_EQ(ipc.finish(), 0);
        }
        if (!test::process_gone(background)) ::kill(background, SIGKILL);
    }
}

std::string service_json(const std::string& id, const std::string& command) {
    return R"({"id":")" + id + R"(","project_id":"p1","name":")" + id +
           R"(","path":"/tmp","command":")" + command + R"(","readiness":null})";
}

void call(IpcSession& ipc, const std::string& line) {
    ipc.send(line);
    std::string got = ipc.next_answer();
    EXPECT_NE(got.find("\"reply\""), std::string::npos) << line << "\n  answered: " << got;
}

bool reaches_one_of(IpcSession& ipc, const std::string& id, const std::set<std::string>& statuses) {
    return ipc
        .wait_event(
            "service-status",
            [&](const OrderedJson& p) {
                return p["service_id"] == id && statuses.count(p["status"].get<std::string>());
            },
            20000)
        .has_value();
}

bool reaches(IpcSession& ipc, const std::string& id, const std::string& status) {
    return reaches_one_of(ipc, id, {status});
}

std::vector<std::string> backend_args(bool session) {
    return session ? std::vector<std::string>{"--session-trees"} : std::vector<std::string>{};
}

// The capture ends when the shell ends, and keeps what it printed: a child of its start-up that
// holds its output no longer makes it time out, so the first service sees the login value.
TEST(LoginShell, AChildHoldingTheShellsOutputDoesNotCostTheLoginValues) {
    for (bool session : {true, false}) {
        if (!session && test::why_no_cgroup()) continue;
        SCOPED_TRACE(session ? "session trees" : "cgroup trees");
        test::TempDir dir;
        auto env = test::ipc_folders(dir.path(), kEpoch);
        env["SHELL"] = lingering_shell(dir);
        IpcSession ipc(env, backend_args(session));
        ASSERT_TRUE(ipc.started());
        const auto seen = dir / "seen";
        call(ipc, R"({"cmd":"start_service","args":{"service":)" +
                      service_json("web", "echo from-login=$FROM_LOGIN > " + seen.string() +
                                              "; exec sleep 300") +
                      "}}");
        ASSERT_TRUE(reaches(ipc, "web", "running"));
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(seen); }, 10000ms));
        test::eventually([&] { return test::read_text(seen).find('\n') != std::string::npos; });
        EXPECT_EQ(test::read_text(seen), "from-login=1\n");
        const pid_t background = background_pid(dir);
        EXPECT_TRUE(test::eventually([&] { return test::process_gone(background); }, 10000ms));
        if (!test::process_gone(background)) ::kill(background, SIGKILL);
        EXPECT_EQ(ipc.finish(), 0);
    }
}

// A stop while the start waits for the capture (held open by its shell until a file appears):
// the card reads "idle", the command never runs, and no "started" line is written.
TEST(LoginShell, AStopDuringTheCaptureStartsNothing) {
    for (bool session : {true, false}) {
        if (!session && test::why_no_cgroup()) continue;
        SCOPED_TRACE(session ? "session trees" : "cgroup trees");
        test::TempDir dir;
        auto env = test::ipc_folders(dir.path(), kEpoch);
        const auto release = dir / "release";
        const auto shell = dir / "held-shell";
        test::write_text(shell, "#!/bin/bash\nwhile [ ! -e '" + release.string() +
                                    "' ]; do sleep 0.02; done\n"
                                    "printf '\\0QV\\0FROM_LOGIN=1\\0'\n");
        std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
        env["SHELL"] = shell.string();
        IpcSession ipc(env, backend_args(session));
        ASSERT_TRUE(ipc.started());
        const auto ran = dir / "ran";
        call(ipc, R"({"cmd":"start_service","args":{"service":)" +
                      service_json("web", "touch " + ran.string() + "; exec sleep 300") + "}}");
        ASSERT_TRUE(reaches(ipc, "web", "starting"));
        call(ipc, R"({"cmd":"stop_service","args":{"serviceId":"web"}})");
        // Idle when the stop came while the launch waited for the capture; stopped when it came
        // before the launch task began, whose first step records that. Never a run.
        ASSERT_TRUE(reaches_one_of(ipc, "web", {"idle", "stopped"}));
        test::write_text(release, "");
        // A second start waits for the same capture: once it runs, the first start has resumed.
        call(ipc, R"({"cmd":"start_service","args":{"service":)" +
                      service_json("other", "exec sleep 300") + "}}");
        ASSERT_TRUE(reaches(ipc, "other", "running"));
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(std::filesystem::exists(ran)) << "the stopped start ran its command";
        std::string last;
        for (const auto& e : ipc.events_named("service-status"))
            if (e.payload["service_id"] == "web") last = e.payload["status"].get<std::string>();
        EXPECT_TRUE(last == "idle" || last == "stopped") << last;
        for (const auto& e : ipc.events_named("service-log")) {
            EXPECT_EQ(dump_json(e.payload).find("started `touch"), std::string::npos)
                << dump_json(e.payload);
        }
        EXPECT_EQ(ipc.finish(), 0);
    }
}

std::vector<int> pids_in(const std::filesystem::path& file) {
    std::vector<int> out;
    if (!std::filesystem::exists(file)) return out;
    std::istringstream in(test::read_text(file));
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
}

// An agent the user's profile starts (eval "$(ssh-agent -s)"), which hides its environment and
// leaves the shell's session: each capture's agent ends with that capture, three captures in a
// row (a change to the profile asks for the next). Run as root, also with the program as a plain
// user, from whom the agent hides its environment.
TEST(LoginShell, AnAgentTheProfileStartsEndsWithEachCapture) {
    if (!find_on_path("ssh-agent", "/usr/bin:/bin")) GTEST_SKIP() << "no ssh-agent here";
    for (int run = 0; run < 3; ++run) {
        const bool session = run != 1, plain = run == 2;
        if (!session && test::why_no_cgroup()) continue;
        if (plain && ::geteuid() != 0) continue;
        SCOPED_TRACE(std::string(session ? "session trees" : "cgroup trees") +
                     (plain ? ", a plain user" : ""));
        test::TempDir dir;
        auto env = test::ipc_folders(dir.path(), kEpoch);
        env["SHELL"] = "/bin/bash";
        const auto home = std::filesystem::path(env["HOME"]);
        const auto agents = home / "agents";
        const std::string profile =
            "eval \"$(ssh-agent -s)\" >/dev/null\necho $SSH_AGENT_PID >> '" + agents.string() +
            "'\n";
        test::write_text(home / ".bash_profile", profile);
        test::PlainUser user;
        if (plain) {
            user = test::as_plain_user(dir.path());
            ASSERT_FALSE(user.program.empty()) << "the harness could not be copied for nobody";
        }
        IpcSession ipc(env, backend_args(session), user.prefix, "",
                       plain ? user.program : test::qv_ipc_binary());
        ASSERT_TRUE(ipc.started());
        for (size_t capture = 1; capture <= 3; ++capture) {
            ASSERT_TRUE(
                test::eventually([&] { return pids_in(agents).size() >= capture; }, 20000ms))
                << "capture " << capture << " did not run";
            for (int agent : pids_in(agents)) {
                EXPECT_TRUE(test::eventually([&] { return test::process_gone(agent); }, 10000ms))
                    << "the agent of capture " << capture << " lives on";
            }
            test::write_text(home / ".bash_profile",
                             profile + "# change " + std::to_string(capture) + "\n");
        }
        EXPECT_EQ(ipc.finish(), 0);
        for (int agent : pids_in(agents))
            if (!test::process_gone(agent)) ::kill(agent, SIGKILL);
    }
}

// The app's diagnostics events of that name, as a snapshot of the app scope gives them. The
// diagnostics writer answers within a deadline of its own, which a loaded machine can miss
// ("degraded"): asked again then, within a generous bound.
std::vector<Json> app_events(IpcSession& ipc, const std::string& name) {
    std::string answer;
    std::optional<Json> parsed;
    const auto until = std::chrono::steady_clock::now() + 60s;
    do {
        ipc.send(R"({"cmd":"diagnostics_prepare_snapshot","args":{"selection":{"scope":)"
                 R"({"kind":"app","id":"app"}}}})");
        answer = ipc.next_answer();
        auto got = parse_json(answer);
        parsed = got ? std::optional<Json>(*got) : std::nullopt;
        if (!parsed || !parsed->contains("reject") || (*parsed)["reject"] != "degraded") break;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    std::vector<Json> found;
    if (!parsed || !parsed->contains("reply")) {
        ADD_FAILURE() << "no snapshot: " << answer;
        return found;
    }
    std::string bytes;
    for (const auto& b : (*parsed)["reply"]["bytes"])
        bytes.push_back(static_cast<char>(b.get<int>()));
    auto document = parse_json(bytes);
    if (!document) {
        ADD_FAILURE() << "the snapshot is no JSON: " << document.error();
        return found;
    }
    for (const auto& e : (*document)["events"])
        if (e["event"] == name) found.push_back(e);
    return found;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A capture that fails says why once per cause, however often it fails so: two captures (the
// start-up's, and one a change to the profile asks for) give one line on the error stream and
// one diagnostics event of the cause's category.
TEST(LoginShell, EachCauseOfAFailedCaptureIsSaidOnce) {
    struct Case {
        const char* what;
        const char* body;  // the fake shell's; empty: a file that cannot be run
        const char* line;
        const char* category;
    } cases[] = {
        {"exit 1", "#!/bin/sh\nexit 1\n", "-ilc` exited with code 1", "exit"},
        {"no environment", "#!/bin/sh\necho hello\n", "-ilc` printed no environment", "invalid"},
        {"not executable", "", "-ilc` could not be started: Permission denied (os error 13)",
         "spawn"},
        {"the time limit", "#!/bin/sh\nexec sleep 30\n", "-ilc` did not end within 3000 ms",
         "timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        auto env = test::ipc_folders(dir.path(), kEpoch);
        const auto shell = dir / "shell";
        const auto runs = dir / "runs";
        std::string body = c.body;
        // Each run it makes is counted (what cannot be run makes none).
        if (!body.empty())
            body.insert(body.find('\n') + 1, "echo run >> '" + runs.string() + "'\n");
        test::write_text(shell, body.empty() ? "not a program\n" : body);
        std::filesystem::permissions(shell, *c.body ? std::filesystem::perms::owner_all
                                                    : std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
        env["SHELL"] = shell.string();
        const auto errors = dir / "errors";
        IpcSession ipc(env, backend_args(true), {}, errors.string());
        ASSERT_TRUE(ipc.started());
        const std::string line =
            "the login shell's environment could not be read: `" + shell.string() + " " + c.line;
        ASSERT_TRUE(
            test::eventually([&] { return count_of(test::read_text(errors), line) > 0; }, 20000ms))
            << test::read_text(errors);
        // A second capture, asked for by a change to the profile, fails the same way.
        const auto profile = std::filesystem::path(env["HOME"]) / ".bash_profile";
        test::write_text(profile, "# changed\n");
        if (*c.body) {
            EXPECT_TRUE(test::eventually(
                [&] { return count_of(test::read_text(runs), "run") >= 2; }, 20000ms))
                << "no second capture";
            // Until that capture has ended (at its limit, for the shell that never ends).
            const bool limit = std::string(c.what) == "the time limit";
            std::this_thread::sleep_for(limit ? 3500ms : 500ms);
        } else {
            std::this_thread::sleep_for(1000ms);
        }
        const auto events = app_events(ipc, "app.login_environment");
        ASSERT_EQ(events.size(), 1u) << dump_json(Json(events));
        EXPECT_EQ(events[0]["severity"], "warn");
        EXPECT_EQ(events[0]["facts"]["category"], c.category);
        if (std::string(c.category) == "exit") {
            EXPECT_EQ(events[0]["facts"]["exit_code"], 1);
        } else {
            EXPECT_FALSE(events[0]["facts"].contains("exit_code"));
        }
        EXPECT_EQ(events[0]["repeat"], 1) << "recorded once, not folded into one";
        EXPECT_EQ(ipc.finish(), 0);
        EXPECT_EQ(count_of(test::read_text(errors), line), 1u) << test::read_text(errors);
        EXPECT_EQ(count_of(test::read_text(errors), "could not be read"), 1u)
            << test::read_text(errors);
    }
}

}  // namespace
}  // namespace qv
