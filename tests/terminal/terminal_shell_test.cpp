// Terminal sessions with real shells in real pseudo-terminals: spawn, input, output, resize,
// the child's exit, the child environment, and one stalled child next to a healthy one.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "platform/process_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_support.hpp"
#include "terminal/terminal.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::EventLog;
using test::wait_until;

const std::vector<std::string> kQuietBash = {"--norc", "--noprofile"};

std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

size_t open_fd_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// "NAME=value" lines of `env` output read back from a terminal (CR LF line ends).
std::map<std::string, std::string> env_lines(const std::string& out) {
    std::map<std::string, std::string> vars;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find("\r\n", pos);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        if (auto eq = line.find('='); eq != std::string::npos && eq > 0) {
            vars[line.substr(0, eq)] = line.substr(eq + 1);
        }
        pos = end + 2;
    }
    return vars;
}

class ShellSessions : public ::testing::Test {
  protected:
    ShellSessions() : diag_(create_diagnostics()), events_(diag_.receiver) {
        // A stand-in login shell that answers at once with one user value.
        test::write_text(
            dir_ / "login-shell",
            "#!/bin/bash\nprintf "
            "'banner\\n\\0QV\\0USER_VALUE=from-login\\0TERM=screen\\0COLORTERM=no\\0'\n");
        std::filesystem::permissions(dir_ / "login-shell", std::filesystem::perms::owner_all);
        test::write_text(dir_ / "environment", "MACHINE_VALUE=\"from machine\"\nTERM=vt52\n");
        ChildEnvironment::Options o;
        o.etc_environment = (dir_ / "environment").string();
        o.login_shell = (dir_ / "login-shell").string();
        environment_ = std::make_unique<ChildEnvironment>(o);
        sessions_.set_recorder(diag_.handle);
    }

    ~ShellSessions() override {
        for (auto& child : children_) {
            (void)kill_process_tree(TreeRef(static_cast<uint32_t>(child.pid()), 0));
            (void)child.wait();
        }
        // The hang-up ends every reader; let them finish their last events.
        EXPECT_TRUE(wait_until([&] { return sessions_.running_readers() == 0; }));
    }

    // Spawns a child and registers it under `id`; its generation.
    uint64_t start(const std::string& id, const std::string& program,
                   const std::vector<std::string>& args) {
        auto spawned = spawn_pty_child(program, args, dir_.path().string(), *environment_);
        EXPECT_TRUE(spawned.ok()) << spawned.error();
        if (!spawned) return 0;
        const uint32_t pid = spawned->pid;
        shown_.push_back(pid);
        children_.push_back(std::move(spawned->child));
        auto generation = sessions_.register_session(
            id, pid, std::move(spawned->master), {Scope{ScopeKind::Terminal, id}}, std::nullopt);
        EXPECT_TRUE(generation.ok());
        return generation.value_or(0);
    }

    uint64_t start_bash(const std::string& id) {
        auto args = kQuietBash;
        args.push_back("-i");
        return start(id, "/bin/bash", args);
    }

    // Everything `id` printed so far, once `needle` is in it (or after 10 s).
    std::string output_with(const std::string& id, const std::string& needle) {
        std::string out;
        wait_until(
            [&] {
                auto r = sessions_.terminal_read(id, 0);
                out = r ? text(r->bytes) : "";
                return out.find(needle) != std::string::npos;
            },
            10s);
        return out;
    }

    Status type(const std::string& id, uint64_t generation, std::string_view keys) {
        return sessions_.terminal_write(id, generation, as_bytes(keys));
    }

    test::TempDir dir_;
    DiagnosticsParts diag_;
    EventLog events_;
    std::unique_ptr<ChildEnvironment> environment_;
    TerminalSessions sessions_;
    std::vector<Child> children_;
    // The pid each start shows: on the session back end the keeper's command, not the child.
    std::vector<uint32_t> shown_;
};

TEST_F(ShellSessions, TypedInputComesBackAndGenerationsRise) {
    EXPECT_EQ(start_bash("A"), 1u);
    EXPECT_EQ(start_bash("B"), 2u);
    const uint64_t generation = start_bash("A");
    EXPECT_EQ(generation, 3u);
    ASSERT_TRUE(type("A", generation, "echo hel''lo-from-A\r").ok());
    const std::string out = output_with("A", "hello-from-A\r\n");
    EXPECT_NE(out.find("echo hel''lo-from-A"), std::string::npos);  // the echo of the typing

    auto reply = sessions_.terminal_read("A", 0);
    ASSERT_TRUE(reply);
    std::vector<std::string> keys;
    const OrderedJson json = to_json(*reply);
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"generation", "start", "end", "reset", "bytes",
                                              "alive", "pid"}));
    EXPECT_EQ(reply->generation, 3u);
    EXPECT_TRUE(reply->alive);
    EXPECT_EQ(reply->pid, shown_.back());

    // The replaced session's shell is still there and still typed to by its own generation.
    EXPECT_EQ(type("A", 1, "x").error(), kSessionReplaced);
}

TEST_F(ShellSessions, StartsAt100By30AndFollowsAResize) {
    const uint64_t generation = start_bash("svc");
    ASSERT_TRUE(type("svc", generation, "stty size\r").ok());
    output_with("svc", "30 100\r\n");
    ASSERT_TRUE(sessions_.terminal_resize("svc", generation, 120, 40).ok());
    ASSERT_TRUE(type("svc", generation, "stty size\r").ok());
    EXPECT_NE(output_with("svc", "40 120\r\n").find("40 120\r\n"), std::string::npos);
}

TEST_F(ShellSessions, ChildExitEndsTheSessionOnce) {
    start("svc", "/bin/bash", {"--norc", "--noprofile", "-c", "echo bye; exit 3"});
    output_with("svc", "bye");
    ASSERT_TRUE(wait_until([&] { return !sessions_.terminal_read("svc", 0)->alive; }));
    EXPECT_EQ(children_.back().wait()->code, 3);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events_.lines(),
              (std::vector<std::string>{"terminal.lifecycle observed info state=created gen=1",
                                        "terminal.lifecycle observed info state=ended gen=1"}));
    // Ended: input is refused, output stays.
    EXPECT_EQ(type("svc", 1, "x").error(), kSessionEnded);
    EXPECT_EQ(text(sessions_.terminal_read("svc", 0)->bytes), "bye\r\n");
}

TEST_F(ShellSessions, RingOfAShellThatPrinted300000Bytes) {
    start("svc", "/bin/bash",
          {"--norc", "--noprofile", "-c", "head -c 300000 /dev/zero | tr '\\0' x"});
    ASSERT_TRUE(wait_until([&] { return !sessions_.terminal_read("svc", 0)->alive; }, 10s));
    auto r = sessions_.terminal_read("svc", 0);
    EXPECT_EQ(r->start, 37856u);
    EXPECT_EQ(r->end, 300000u);
    EXPECT_TRUE(r->reset);
    EXPECT_EQ(text(r->bytes), std::string(262144, 'x'));
}

TEST_F(ShellSessions, MissingWorkingFolderFailsAndLeavesNothing) {
    // The first spawn sets up the trees' back end, which holds its instance cgroup's lock open
    // for the program's life: set up before the count.
    (void)process_tree_backend();
    // So does the login shell's first capture, which runs in an owned tree: the table of trees
    // keeps a few descriptors in reserve from its first use on.
    (void)environment_->login_values();
    const size_t fds_before = open_fd_count();
    auto spawned = spawn_pty_child("/bin/bash", {"-c", "echo \"a b\""}, (dir_ / "missing").string(),
                                   *environment_);
    ASSERT_FALSE(spawned.ok());
    EXPECT_EQ(spawned.error(),
              "spawn `\"/bin/bash -c \\\"echo \\\\\\\"a b\\\\\\\"\\\"\"` in cwd `\"" +
                  (dir_ / "missing").string() +
                  "\"` failed: No such file or directory (os error 2)");
    EXPECT_EQ(open_fd_count(), fds_before);  // the pty is closed again
}

TEST_F(ShellSessions, ChildEnvironmentFromEverySource) {
    ::setenv("TERM", "dumb", 1);
    ::setenv("COLORTERM", "24bit", 1);
    ::setenv("QV_OWN_VALUE", "ours", 1);
    start("svc", "/bin/bash", {"--norc", "--noprofile", "-c", "env; echo END-OF-ENV"});
    auto vars = env_lines(output_with("svc", "END-OF-ENV"));
    EXPECT_EQ(vars["TERM"], "xterm-256color");
    EXPECT_EQ(vars["COLORTERM"], "truecolor");
    EXPECT_EQ(vars["MACHINE_VALUE"], "from machine");
    EXPECT_EQ(vars["USER_VALUE"], "from-login");
    EXPECT_EQ(vars["QV_OWN_VALUE"], "ours");
}

TEST_F(ShellSessions, RealLoginShellPathAndNoBanner) {
    // A home whose profile prints a banner and puts its own entry first, as version
    // managers do; Debian's /etc/profile resets PATH before it.
    const auto home = dir_ / "home";
    std::filesystem::create_directory(home);
    test::write_text(home / ".bash_profile",
                     "echo PROFILE-BANNER\nexport PATH=\"/opt/from-profile/bin:$PATH\"\n"
                     "export FROM_PROFILE=yes\n");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", ("/opt/ours-only/bin:" + std::string(::getenv("PATH"))).c_str(), 1);

    ChildEnvironment::Options o;
    o.etc_environment = (dir_ / "none").string();
    o.login_shell = "/bin/bash";
    ChildEnvironment real(o);
    auto login = real.login_values();
    ASSERT_TRUE(login.has_value()) << "the login shell did not answer";

    auto spawned = spawn_pty_child("/bin/bash", {"--norc", "--noprofile", "-c", "env; echo END"},
                                   dir_.path().string(), real);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    children_.push_back(std::move(spawned->child));
    ASSERT_TRUE(
        sessions_
            .register_session("svc", spawned->pid, std::move(spawned->master), {}, std::nullopt)
            .ok());
    const std::string out = output_with("svc", "END\r\n");
    auto vars = env_lines(out);
    EXPECT_EQ(vars["FROM_PROFILE"], "yes");
    const std::string path = vars["PATH"];
    EXPECT_TRUE(path.starts_with("/opt/from-profile/bin:")) << path;
    EXPECT_NE(path.find(":/opt/ours-only/bin"), std::string::npos) << path;
    EXPECT_EQ(out.find("PROFILE-BANNER"), std::string::npos);
}

TEST_F(ShellSessions, AStalledChildStallsOnlyItself) {
    // "stuck" never reads its input; "healthy" is an ordinary shell.
    const uint64_t stuck =
        start("stuck", "/bin/bash", {"--norc", "--noprofile", "-c", "sleep 300"});
    const uint64_t healthy = start_bash("healthy");
    output_with("healthy", "bash-");  // its prompt
    events_.clear();

    std::string paste;
    while (paste.size() < (1u << 20)) paste += std::string(99, 'p') + "\n";
    auto blocked = std::async(std::launch::async, [&] { return type("stuck", stuck, paste); });
    // Let the pending write fill the terminal and start waiting.
    ASSERT_EQ(blocked.wait_for(500ms), std::future_status::timeout);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(type("healthy", healthy, "echo still-answering\r").ok());
    EXPECT_TRUE(sessions_.terminal_read("healthy", 0).has_value());
    EXPECT_TRUE(sessions_.terminal_resize("healthy", healthy, 90, 25).ok());
    EXPECT_TRUE(sessions_.terminal_read("stuck", 0).has_value());
    const auto took = std::chrono::steady_clock::now() - t0;
    // Had they waited for the registry, they would still be waiting for the stalled write.
    EXPECT_LT(took, 1s);
    EXPECT_EQ(blocked.wait_for(0ms), std::future_status::timeout);
    output_with("healthy", "still-answering\r\n");

    Status result = blocked.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Resource temporarily unavailable (os error 11)");
    std::vector<std::string> stuck_events;
    for (const Event& e : events_.events()) {
        if (e.scope.front().id == "stuck") stuck_events.push_back(std::string(to_text(e.event)));
    }
    EXPECT_EQ(stuck_events, std::vector<std::string>{"terminal.transport_error"});
    EXPECT_EQ(events_.lines(), std::vector<std::string>{
                                   "terminal.transport_error failed error category=write gen=1"});
}

}  // namespace
}  // namespace qv
