#include "platform/child_env.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process_tree.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using Block = std::vector<std::string>;

TEST(BuildChildEnv, SourcesInOrderWithTerminalVariables) {
    ChildEnvSources s;
    s.own = {{"HOME", "/root"}, {"TERM", "dumb"},     {"COLORTERM", "no"},
             {"term", "lower"}, {"USERNAME", "ours"}, {"A", "own"}};
    s.machine = {{"username", "m1"},
                 {"UserName", "m2"},
                 {"LANG", "C.UTF-8"},
                 {"A", "machine"},
                 {"TERM", "vt100"}};
    EXPECT_EQ(build_child_env(s),
              (Block{"A=machine", "COLORTERM=truecolor", "HOME=/root", "LANG=C.UTF-8",
                     "TERM=xterm-256color", "USERNAME=ours", "term=lower"}));
}

TEST(BuildChildEnv, LoginShellValuesAndThePathRule) {
    ChildEnvSources s;
    s.own = {{"PATH", "/opt/ours/bin:/usr/bin:/bin"},
             {"HOME", "/root"},
             {"KEEP", "same"},
             {"EDITOR", "vi"}};
    s.machine = {{"KEEP", "machine"}};
    s.login = EnvVars{
        {"PATH", "/root/.cargo/bin:/usr/bin:/bin:/usr/bin"},
        {"HOME", "/root"},
        {"KEEP", "same"},  // inherited unchanged: the machine value stays
        {"EDITOR", "nvim"},
        {"USERNAME", "taken"},  // no exception for the user's own values
        {"NVM_DIR", "/root/.nvm"},
        {"PWD", "/root"},
        {"OLDPWD", "/"},
        {"SHLVL", "2"},
        {"_", "/usr/bin/env"},
        {"TERM", "screen"},
    };
    EXPECT_EQ(build_child_env(s),
              (Block{"COLORTERM=truecolor", "EDITOR=nvim", "HOME=/root", "KEEP=machine",
                     "NVM_DIR=/root/.nvm", "PATH=/root/.cargo/bin:/usr/bin:/bin:/opt/ours/bin",
                     "TERM=xterm-256color", "USERNAME=taken"}));
}

TEST(BuildChildEnv, PathEdges) {
    struct Case {
        std::optional<std::string> ours;
        std::optional<std::string> machine;
        std::string login;
        std::string want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "/a:/b", "PATH=/a:/b"},
        {"/o", std::nullopt, "/a", "PATH=/a:/o"},
        // /etc/environment's PATH is the one the login shell's replaces.
        {"/o", "/m:/o", "/a", "PATH=/a:/m:/o"},
        {"/o:/a", std::nullopt, "/a:/a", "PATH=/a:/o"},
        {"/o::/x", std::nullopt, "/a", "PATH=/a:/o::/x"},
        {"/o", std::nullopt, "", "PATH=/o"},
    };
    for (const auto& c : cases) {
        ChildEnvSources s;
        if (c.ours) s.own.emplace_back("PATH", *c.ours);
        if (c.machine) s.machine.emplace_back("PATH", *c.machine);
        s.login = EnvVars{{"PATH", c.login}};
        Block block = build_child_env(s);
        auto path = std::find_if(block.begin(), block.end(),
                                 [](const std::string& e) { return e.starts_with("PATH="); });
        ASSERT_NE(path, block.end()) << c.login;
        EXPECT_EQ(*path, c.want) << c.login;
    }

    // A failed login shell: no user values, our PATH as it is.
    ChildEnvSources failed;
    failed.own = {{"PATH", "/o"}};
    EXPECT_EQ(build_child_env(failed),
              (Block{"COLORTERM=truecolor", "PATH=/o", "TERM=xterm-256color"}));
}

TEST(EtcEnvironment, Lines) {
    const std::string text =
        "# comment\n"
        "\n"
        "LANG=C.UTF-8\n"
        "  QUOTED=\"a b\"  \r\n"
        "SINGLE='x'\n"
        "export EXPORTED=yes\n"
        "EMPTY=\n"
        "HALF=\"open\n"
        "not a line\n"
        "1BAD=x\n"
        "BAD-NAME=x\n"
        "=novalue\n"
        "LAST=end";
    EXPECT_EQ(parse_etc_environment(text), (EnvVars{{"LANG", "C.UTF-8"},
                                                    {"QUOTED", "a b"},
                                                    {"SINGLE", "x"},
                                                    {"EXPORTED", "yes"},
                                                    {"EMPTY", ""},
                                                    {"HALF", "\"open"},
                                                    {"LAST", "end"}}));
}

TEST(LoginEnvOutput, OnlyWhatFollowsTheMarker) {
    using namespace std::string_literals;
    EXPECT_EQ(parse_login_env_output("banner A=1\n"s + "\0QV\0"s + "A=2\0B=x=y\0\0EMPTY=\0"s),
              (EnvVars{{"A", "2"}, {"B", "x=y"}, {"EMPTY", ""}}));
    // Multi-line values survive; a record cut short is dropped.
    EXPECT_EQ(parse_login_env_output("\0QV\0"s + "F=a\nb\0CUT=par"s), (EnvVars{{"F", "a\nb"}}));
    EXPECT_EQ(parse_login_env_output("no marker A=1\0"s), std::nullopt);
    EXPECT_EQ(parse_login_env_output("\0QV\0"s), EnvVars{});
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

using namespace std::chrono_literals;

// A stand-in login shell: counts its runs in a file, then runs `body`.
std::string fake_shell(const test::TempDir& dir, const std::string& body) {
    const auto path = dir / "shell";
    test::write_text(
        path, "#!/bin/bash\necho run >> \"" + (dir / "runs").string() + "\"\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

size_t runs(const test::TempDir& dir) {
    const auto path = dir / "runs";
    if (!std::filesystem::exists(path)) return 0;
    const std::string text = test::read_text(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A stand-in login shell that answers with the value the test keeps in a file.
std::string value_shell(const test::TempDir& dir) {
    test::write_text(dir / "value", "1");
    return fake_shell(
        dir, "printf '\\0QV\\0FROM_LOGIN=%s\\0' \"$(cat '" + (dir / "value").string() + "')\"");
}

std::optional<std::string> from_login(ChildEnvironment& env) {
    auto values = env.login_values();
    if (!values) return std::nullopt;
    for (const auto& [name, value] : *values)
        if (name == "FROM_LOGIN") return value;
    return std::nullopt;
}

TEST(ChildEnvironment, OnlyTheFirstBuildWaitsAndAStaleAnswerIsStillUsed) {
    test::TempDir dir;
    ChildEnvironment::Options o;
    o.login_shell = value_shell(dir);
    o.etc_environment = (dir / "environment").string();
    o.login_env_cache = 300ms;
    test::write_text(dir / "environment", "FROM_MACHINE=2\n");
    ChildEnvironment env(o);

    std::vector<std::string> block = env.build();  // waits for the first capture
    EXPECT_NE(std::find(block.begin(), block.end(), "FROM_LOGIN=1"), block.end());
    EXPECT_NE(std::find(block.begin(), block.end(), "FROM_MACHINE=2"), block.end());
    EXPECT_EQ(from_login(env), "1");
    EXPECT_EQ(runs(dir), 1u);

    // Past the cache period: the old answer at once, a new capture once asked for.
    test::write_text(dir / "value", "2");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(from_login(env), "1");
    EXPECT_EQ(env.captures(), 1u);
    env.refresh_if_stale();
    EXPECT_TRUE(test::eventually([&] { return env.captures() == 2; }));
    EXPECT_EQ(from_login(env), "2");
    EXPECT_EQ(runs(dir), 2u);
}

// Watching: the first capture starts by itself, and a change to one of the login shell's files
// starts the next at once, long before the cache period ends.
TEST(ChildEnvironment, AChangedLoginFileStartsACaptureAtOnce) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& home)> change;
    };
    const std::vector<Case> cases = {
        {"edited in place", [](const auto& home) { test::write_text(home / ".profile", "x"); }},
        {"replaced by a rename",
         [](const auto& home) {
             test::write_text(home / ".bashrc.new", "x");
             std::filesystem::rename(home / ".bashrc.new", home / ".bashrc");
         }},
        {"created", [](const auto& home) { test::write_text(home / ".bash_profile", "x"); }},
        {"a new file in a watched folder",
         [](const auto& home) { test::write_text(home / "profile.d" / "tool.sh", "x"); }},
        {"edited through a link",
         [](const auto& home) { test::write_text(home / "dotfiles" / "zshrc", "x"); }},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto home = dir / "home";
        std::filesystem::create_directories(home / "profile.d");
        std::filesystem::create_directories(home / "dotfiles");
        test::write_text(home / ".profile", "");
        test::write_text(home / ".bashrc", "");
        test::write_text(home / "dotfiles" / "zshrc", "");
        std::filesystem::create_symlink(home / "dotfiles" / "zshrc", home / ".zshrc");
        ChildEnvironment::Options o;
        o.login_shell = value_shell(dir);
        o.login_env_cache = 1h;
        o.login_files = {home / ".profile", home / ".bashrc", home / ".bash_profile",
                         home / ".zshrc", home / "profile.d"};
        ChildEnvironment env(o);
        env.start_watching();
        EXPECT_TRUE(test::eventually([&] { return env.captures() == 1; })) << c.what;
        EXPECT_EQ(from_login(env), "1") << c.what;

        test::write_text(dir / "value", "2");
        c.change(home);
        EXPECT_TRUE(test::eventually([&] { return from_login(env) == "2"; })) << c.what;
    }
}

TEST(ChildEnvironment, FailingOrSlowLoginShellGivesNoUserValues) {
    struct Case {
        const char* name;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"exit code", "printf '\\0QV\\0X=1\\0'; exit 1"},
        {"no marker", "printf 'X=1\\0'"},
        {"too slow", "sleep 30; printf '\\0QV\\0X=1\\0'"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        ChildEnvironment::Options o;
        o.login_shell = fake_shell(dir, c.body);
        o.login_shell_limit = 300ms;
        ChildEnvironment env(o);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(env.login_values(), std::nullopt) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << c.name;
        // The failure is cached too: a burst of spawns does not wait again.
        EXPECT_EQ(env.login_values(), std::nullopt) << c.name;
        EXPECT_EQ(runs(dir), 1u) << c.name;
    }
    ChildEnvironment::Options missing;
    missing.login_shell = "/nonexistent/shell";
    EXPECT_EQ(ChildEnvironment(missing).login_values(), std::nullopt);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

using namespace std::chrono_literals;

// A login shell whose start-up file leaves a child running in the background (a version
// manager's rehash waiting on a lock, an agent): it writes its pid to a file and loops. The
// capture ends with the shell, keeps what it printed, and ends the child, whether or not the
// child holds the shell's output (which once held the capture until its limit).
TEST(ChildEnvironment, NothingTheLoginShellStartsOutlivesItsCapture) {
    struct Case {
        const char* what;
        const char* redirect;
        bool values;
    };
    const std::vector<Case> cases = {
        {"holds the shell's output", "", true},
        {"lets go of the shell's output", " >/dev/null 2>&1", true},
    };
    for (bool session : {false, true}) {
        if (!session && test::why_no_cgroup()) continue;
        force_session_backend(session);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (session ? ", session trees" : ", cgroup trees"));
            test::TempDir dir;
            const auto pid_file = dir / "background";
            ChildEnvironment::Options o;
            o.login_shell = fake_shell(
                dir, "(echo $BASHPID > '" + pid_file.string() + "'; while :; do sleep 0.1; done)" +
                         c.redirect + " &\nwhile [ ! -s '" + pid_file.string() +
                         "' ]; do sleep 0.01; done\nprintf '\\0QV\\0FROM_LOGIN=1\\0'");
            o.login_shell_limit = 500ms;
            ChildEnvironment env(o);
            EXPECT_EQ(env.login_values().has_value(), c.values);
            const pid_t background = std::atoi(test::read_text(pid_file).c_str());
            ASSERT_GT(background, 0);
            EXPECT_TRUE(test::eventually([&] { return test::process_gone(background); }));
            if (!test::process_gone(background)) ::kill(background, SIGKILL);
        }
    }
    force_session_backend(false);
}

// Where the keeper it is given cannot be run, the login shell's capture on the session back end
// fails with a line that names the keeper: the shell is not at fault and never ran.
TEST(ChildEnvironment, AKeeperThatCannotRunIsNamedAndNotTheLoginShell) {
    test::TempDir dir;
    const auto empty = dir / "quorvane-keeper";
    test::write_text(empty, "");
    std::filesystem::permissions(empty, std::filesystem::perms::owner_all);
    const auto missing = dir / "missing" / "quorvane-keeper";
    struct Case {
        std::string keeper;
        std::string text;
    } cases[] = {
        {empty.string(), "the process keeper " + empty.string() +
                             " could not be started: Exec format error (os error 8)"},
        {missing.string(),
         "the process keeper quorvane-keeper cannot be run, so no process tree can be owned "
         "here: " +
             missing.string() + ": No such file or directory (os error 2)"},
    };
    force_session_backend(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keeper);
        struct Told {
            std::mutex mutex;
            std::vector<CaptureFailure> failures;
        };
        auto told = std::make_shared<Told>();
        ChildEnvironment::Options o;
        o.login_shell = fake_shell(dir, "printf '\\0QV\\0FROM_LOGIN=1\\0'");
        o.keeper = c.keeper;
        o.on_failure = [told](const CaptureFailure& f) {
            std::lock_guard lock(told->mutex);
            told->failures.push_back(f);
        };
        ChildEnvironment env(o);
        EXPECT_FALSE(env.login_values().has_value());
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard lock(told->mutex);
            return !told->failures.empty();
        }));
        std::lock_guard lock(told->mutex);
        ASSERT_EQ(told->failures.size(), 1u);
        EXPECT_EQ(told->failures.front().cause, CaptureFailure::Cause::not_started);
        EXPECT_EQ(told->failures.front().text, c.text);
    }
    force_session_backend(false);
    EXPECT_EQ(runs(dir), 0u) << "the login shell ran";
}

}  // namespace
}  // namespace qv
