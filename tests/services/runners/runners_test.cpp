// Runners: real bash shells in real pseudo-terminals, driven through the command rows as the
// front end drives them. Teardown shuts the manager down and checks no process is left.

#include "services/runners.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "support/actions_fixture.hpp"

namespace qv::test {
namespace {

class RunnerTest : public ActionsTest {
  protected:
    static Timings runner_timings() {
        Timings t = fast_timings();
        t.runner_rekill = 50ms;
        return t;
    }
    void SetUp() override { make_manager(runner_timings()); }

    std::string start(const std::string& id, const Json& extra = Json::object()) {
        Json args{{"id", id}, {"path", dir.path().string()}, {"n", 1}};
        args.update(extra);
        return call("start_runner", args);
    }
    std::string output(const std::string& id) {
        auto read = manager->terminals.terminal_read(id, 0);
        return read ? std::string(read->bytes.begin(), read->bytes.end()) : "";
    }
    uint64_t generation(const std::string& id) {
        auto read = manager->terminals.terminal_read(id, 0);
        return read ? read->generation : 0;
    }
    bool at_prompt(const std::string& id) {
        return eventually([&] { return manager->terminals.session_at_prompt(id); });
    }
    std::string type(const std::string& id, const std::string& text) {
        Json bytes = Json::array();
        for (unsigned char c : text) bytes.push_back(c);
        return call("terminal_write",
                    {{"id", id}, {"generation", generation(id)}, {"bytes", bytes}});
    }
    std::string cd(const std::string& id, const std::string& path) {
        return call("runner_cd", {{"id", id}, {"generation", generation(id)}, {"path", path}});
    }
    std::string cwd(const std::string& id) { return call("runner_cwd", {{"id", id}}); }
    static std::string quoted(const std::string& text) { return Json(text).dump(); }
    // The background job keeps a process of the shell alive with the test's marker.
    std::string background_sleep() { return "(exec -a " + marker() + " sleep 30) &\r"; }
    std::string canonical(const std::filesystem::path& p) {
        return std::filesystem::canonical(p).string();
    }
};

TEST_F(RunnerTest, StartRefusesBadIdsFoldersAndTakenIds) {
    std::ofstream(dir.path() / "file.txt") << "x";
    const std::pair<Json, std::string> refused[] = {
        {{{"id", "runner"}}, "invalid runner id"},
        {{{"id", "Runner:a"}}, "invalid runner id"},
        {{{"id", "runner:a"}, {"path", (dir.path() / "missing").string()}},
         "folder is not available"},
        {{{"id", "runner:a"}, {"path", (dir.path() / "file.txt").string()}},
         "folder is not available"},
        // Cut at the NUL, the path would name the temporary folder itself.
        {{{"id", "runner:a"}, {"path", dir.path().string() + std::string("\0/missing", 9)}},
         "folder is not available"},
    };
    for (const auto& [args, text] : refused) {
        EXPECT_EQ(start(args["id"], args), "reject:" + quoted(text)) << args.dump();
    }
    EXPECT_EQ(manager->terminals.session_pid("runner:a"), std::nullopt);

    EXPECT_EQ(start("runner:a"), "null");
    EXPECT_EQ(start("runner:a"), R"(reject:"terminal already exists")");
    EXPECT_EQ(call("start_runner", {{"id", "runner:b"}, {"path", "/"}}),
              "reject:\"invalid args `n` for command `start_runner`: command start_runner "
              "missing required key n\"");

    // The hook the shell reads is private to the user.
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "run" / "runner-prompt.bash").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    manager->shutdown();
    EXPECT_EQ(start("runner"), R"(reject:"application is quitting")");
}

TEST_F(RunnerTest, PromptFolderAndListing) {
    std::filesystem::create_directory(dir.path() / "sub");
    ASSERT_EQ(start("runner:a", {{"n", 3}}), "null");
    ASSERT_EQ(start("runner:b", {{"projectId", "p1"}, {"n", 0}}), "null");
    ASSERT_TRUE(at_prompt("runner:a")) << output("runner:a");
    ASSERT_TRUE(at_prompt("runner:b"));
    const std::string root = canonical(dir.path());
    EXPECT_EQ(cwd("runner:a"), quoted(root));
    EXPECT_EQ(call("runner_sessions", Json::object()),
              R"([{"id":"runner:a","project_id":null,"n":3,"cwd":)" + quoted(root) +
                  R"(},{"id":"runner:b","project_id":"p1","n":0,"cwd":)" + quoted(root) + "}]");

    // Typing clears the prompt flag; the next prompt sets it again.
    ASSERT_EQ(type("runner:a", "cd sub"), "null");
    EXPECT_FALSE(manager->terminals.session_at_prompt("runner:a"));
    EXPECT_EQ(cd("runner:a", root), "reject:" + quoted(kFinishInput));
    ASSERT_EQ(type("runner:a", "\r"), "null");
    EXPECT_TRUE(eventually([&] { return cwd("runner:a") == quoted(root + "/sub"); }));
    EXPECT_TRUE(at_prompt("runner:a"));

    EXPECT_EQ(cwd("runner:none"), R"(reject:"terminal is unavailable")");

    // The sessions are recorded under the runner and, when given, its project, each in a run.
    std::vector<Event> events;
    auto created = [](const std::vector<Event>& es, const std::string& id) -> const Event* {
        for (const auto& e : es)
            if (e.event == EventName::TerminalLifecycle && fact(e, "state") == "created" &&
                !e.scope.empty() && e.scope[0].id == id)
                return &e;
        return nullptr;
    };
    ASSERT_TRUE(collect_events(events, [&](const std::vector<Event>& es) {
        return created(es, "runner:a") && created(es, "runner:b");
    }));
    EXPECT_EQ(created(events, "runner:a")->scope,
              (std::vector<Scope>{{ScopeKind::Terminal, "runner:a"}}));
    EXPECT_EQ(created(events, "runner:b")->scope,
              (std::vector<Scope>{{ScopeKind::Terminal, "runner:b"}, {ScopeKind::Project, "p1"}}));
    EXPECT_TRUE(created(events, "runner:b")->run.has_value());
}

TEST_F(RunnerTest, ChangeFolderTypesAQuotedCd) {
    const auto quote_dir = dir.path() / "it's here";
    std::filesystem::create_directory(quote_dir);
    std::ofstream(dir.path() / "file.txt") << "x";
    ASSERT_EQ(start("runner:a"), "null");
    ASSERT_TRUE(at_prompt("runner:a"));

    // Refusals that type nothing. The prompt flag is set at the marker, before the shell draws
    // its prompt, so its output may still grow; held stopped, it cannot print another marker,
    // and any write (which clears the flag) would leave the flag cleared.
    // The shell itself: on the session back end the terminal's root is its keeper.
    const auto shell_pid = static_cast<pid_t>((*manager->runners.lock())->at("runner:a").shell);
    ASSERT_GT(shell_pid, 0);
    ASSERT_EQ(::kill(shell_pid, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] {
        auto st = read_proc_stat(shell_pid);
        return st && st->state == 'T';
    }));
    EXPECT_EQ(cd("runner:a", (dir.path() / "missing").string()),
              "reject:" + quoted("No such file or directory (os error 2)"));
    EXPECT_EQ(cd("runner:a", (dir.path() / "file.txt").string()),
              R"(reject:"folder is not a directory")");
    std::filesystem::create_directory(dir.path() / "a\nb");
    EXPECT_EQ(cd("runner:a", (dir.path() / "a\nb").string()),
              "reject:" + quoted(kControlCharacter));
    EXPECT_EQ(cd("runner:none", dir.path().string()), R"(reject:"terminal is unavailable")");
    EXPECT_EQ(call("runner_cd", {{"id", "runner:a"},
                                 {"generation", generation("runner:a") + 1},
                                 {"path", dir.path().string()}}),
              R"(reject:"terminal session was replaced")");
    EXPECT_TRUE(manager->terminals.session_at_prompt("runner:a"));

    // The shell reaching the folder shows the quoting held (readline redraws long echoes).
    // Still stopped, it cannot print its next prompt, before which a second change is refused.
    const std::string first = cd("runner:a", quote_dir.string());
    const std::string second = cd("runner:a", dir.path().string());
    ASSERT_EQ(::kill(shell_pid, SIGCONT), 0);
    ASSERT_EQ(first, "null");
    EXPECT_EQ(second, "reject:" + quoted(kFinishInput));
    EXPECT_TRUE(eventually([&] { return cwd("runner:a") == quoted(canonical(quote_dir)); }))
        << output("runner:a");

    // "~" is the user's home.
    ASSERT_TRUE(at_prompt("runner:a"));
    ASSERT_EQ(cd("runner:a", "~"), "null");
    EXPECT_TRUE(
        eventually([&] { return cwd("runner:a") == quoted(canonical(std::getenv("HOME"))); }));

    // A job the shell started is still its child: no change while it runs.
    ASSERT_TRUE(at_prompt("runner:a"));
    ASSERT_EQ(type("runner:a", background_sleep()), "null");
    ASSERT_TRUE(at_prompt("runner:a"));
    ASSERT_TRUE(eventually([&] { return !live_pids_with(marker()).empty(); }));
    EXPECT_EQ(cd("runner:a", dir.path().string()), "reject:" + quoted(kFinishForeground));
}

TEST_F(RunnerTest, ExitedRunnerStaysUntilStopped) {
    std::filesystem::create_directory(dir.path() / "last");
    ASSERT_EQ(start("runner:a"), "null");
    ASSERT_TRUE(at_prompt("runner:a"));
    const uint32_t pid = *manager->terminals.session_pid("runner:a");
    // The shell ends as soon as the output of its change of folder shows, before anyone asked
    // for its folder; the echo of the typed line holds no "went-2".
    ASSERT_EQ(type("runner:a", "cd last && echo went-$((1 + 1))\r"), "null");
    ASSERT_TRUE(eventually([&] {
        return output("runner:a").find("went-2\r\n") != std::string::npos;
    })) << output("runner:a");
    ASSERT_EQ(type("runner:a", "exit\r"), "null");
    ASSERT_TRUE(
        eventually([&] { return !manager->terminals.terminal_read("runner:a", 0)->alive; }));
    EXPECT_TRUE(eventually([&] { return process_gone(static_cast<pid_t>(pid)); }));

    // Ended, it is no longer listed, and its folder is the last one it was seen in.
    EXPECT_EQ(call("runner_sessions", Json::object()), "[]");
    EXPECT_EQ(cwd("runner:a"), quoted(canonical(dir.path() / "last")));
    EXPECT_EQ(start("runner:a"), R"(reject:"terminal already exists")");
    EXPECT_EQ(type("runner:a", "x"), R"(reject:"terminal session has ended")");

    EXPECT_EQ(call("stop_runner", {{"id", "runner:a"}}), "null");
    EXPECT_EQ(call("terminal_read", {{"id", "runner:a"}, {"after", 0}}), "null");
    EXPECT_TRUE((*manager->runners.lock())->empty());
    EXPECT_EQ(start("runner:a"), "null");
    EXPECT_TRUE(at_prompt("runner:a"));
}

// The counter outlives the test body: teardown's shutdown still kills through it.
class CountedRunnerTest : public RunnerTest {
  protected:
    CountedKills kills;
};

TEST_F(CountedRunnerTest, StopKillsTheTreeTwice) {
    manager->shutdown();
    make_manager(runner_timings(), kills.ops(true));
    ASSERT_EQ(start("runner:a"), "null");
    ASSERT_EQ(start("runner:b"), "null");
    ASSERT_TRUE(at_prompt("runner:a"));
    ASSERT_EQ(type("runner:a", background_sleep()), "null");
    ASSERT_TRUE(eventually([&] { return !live_pids_with(marker()).empty(); }));
    const uint32_t pid = *manager->terminals.session_pid("runner:a");

    // Ids that are not runners', or unknown ones, change nothing.
    for (const char* id : {"runner", "web", "runner:none"})
        EXPECT_EQ(call("stop_runner", {{"id", id}}), "null") << id;
    EXPECT_EQ(kills.of(pid), 0u);

    EXPECT_EQ(call("stop_runner", {{"id", "runner:a"}}), "null");
    EXPECT_EQ(call("terminal_read", {{"id", "runner:a"}, {"after", 0}}), "null");
    EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).empty(); }));
    EXPECT_TRUE(eventually([&] { return process_gone(static_cast<pid_t>(pid)); }));
    // At once, by the exit thread, and after the pause.
    EXPECT_TRUE(eventually([&] { return kills.of(pid) == 3; }));
    EXPECT_EQ(call("runner_sessions", Json::object()).find("runner:a"), std::string::npos);
    EXPECT_NE(call("runner_sessions", Json::object()).find("runner:b"), std::string::npos);

    // No thread of this test may use the counter once the test is gone.
    const uint32_t other = *manager->terminals.session_pid("runner:b");
    EXPECT_EQ(call("stop_runner", {{"id", "runner:b"}}), "null");
    EXPECT_TRUE(eventually([&] { return kills.of(other) == 3; }));
}

TEST_F(RunnerTest, ShutdownEndsRunners) {
    ASSERT_EQ(start("runner:a"), "null");
    ASSERT_TRUE(at_prompt("runner:a"));
    ASSERT_EQ(type("runner:a", background_sleep()), "null");
    ASSERT_TRUE(eventually([&] { return !live_pids_with(marker()).empty(); }));
    const uint32_t pid = *manager->terminals.session_pid("runner:a");
    manager->shutdown();
    EXPECT_TRUE(eventually([&] { return process_gone(static_cast<pid_t>(pid)); }));
    EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).empty(); }));
}

// PowerShell is not packaged here: a stand-in named pwsh on PATH records each line it is typed
// and answers with the prompt marker, as the prompt hook would.
TEST_F(RunnerTest, UnderPowerShellAFolderWithCurlyQuotesStaysOneLiteral) {
    TempDir bin;
    const std::string typed = (bin / "typed").string();
    write_text(bin / "pwsh",
               "#!/bin/bash\n"
               "printf '\\033]9;QuorvanePrompt\\007'\n"
               "while IFS= read -r line; do\n"
               "  printf '%s\\n' \"$line\" >> '" +
                   typed +
                   "'\n"
                   "  printf '\\033]9;QuorvanePrompt\\007'\n"
                   "done\n");
    ::chmod((bin / "pwsh").c_str(), 0755);
    const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
    // A name that ends a PowerShell literal early at the right quote, and then runs code.
    const std::filesystem::path folder = dir.path() / "it\u2019s $(touch pwned)";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(start("runner:p"), "null");
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(at_prompt("runner:p"));

    EXPECT_EQ(cd("runner:p", folder.string()), "null");
    const std::string expected = "Set-Location -LiteralPath '" + canonical(dir.path()) +
                                 "/it\u2019\u2019s $(touch pwned)'\n";
    EXPECT_TRUE(eventually([&] { return read_text(typed) == expected; })) << read_text(typed);
}

TEST(RunnerCommand, QuotesForEachShell) {
    EXPECT_EQ(runner_cd_command("bash", "/a/it's"), "cd -- '/a/it'\\''s'\r");
    EXPECT_EQ(runner_cd_command("pwsh", "/a/it's"), "Set-Location -LiteralPath '/a/it''s'\r");
    // PowerShell ends a single-quoted string at four more characters; each is doubled.
    for (std::string q : {"\u2018", "\u2019", "\u201A", "\u201B"}) {
        EXPECT_EQ(powershell_single_quoted("a" + q + "b;" + q), "a" + q + q + "b;" + q + q);
    }
    EXPECT_EQ(powershell_single_quoted("\u2019'\u00e9"), "\u2019\u2019''\u00e9");
    const auto pwsh = runner_shell_args("/usr/bin/pwsh", "/h");
    EXPECT_EQ(pwsh[2], "-Command");
    EXPECT_EQ(pwsh[3].size(), 332u);
    EXPECT_EQ(runner_shell_args("/bin/bash", "/run/h"),
              (std::vector<std::string>{"--rcfile", "/run/h", "-i"}));
}

}  // namespace
}  // namespace qv::test
