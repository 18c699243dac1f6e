// Project actions with real processes: captured output, exit codes and outcomes, the endless
// line, invalid UTF-8, stops, folders, a background child holding the pipes, quitting.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "config/config_commands.hpp"
#include "support/actions_fixture.hpp"

namespace qv::test {
namespace {

TEST_F(ActionsTest, BothStreamsReachTheStoreAndTheFrontEndAndTheExitCodeDecidesTheOutcome) {
    struct Case {
        int code;
        std::string outcome;
    };
    // The recorder knows build0's project, not build2's.
    Project project;
    project.id = "proj";
    project.actions = {action("build0", "true")};
    diag.handle.set_known_actions(actions_of_projects({project}));
    for (const Case& c : {Case{0, "succeeded"}, Case{2, "failed"}}) {
        shell->clear();
        const std::string id = "build" + std::to_string(c.code);
        const std::string command =
            "echo one; echo two >&2; printf 'a\\r\\nb\\rc\\n'; printf 'last'; exit " +
            std::to_string(c.code);
        ASSERT_TRUE(run_action(shell, manager, action(id, command)));
        auto end = wait_run_end(id);
        ASSERT_TRUE(end);
        EXPECT_EQ(dump_json(*end), R"({"action_id":")" + id + R"(","running":false,"exit_code":)" +
                                       std::to_string(c.code) + "}");
        auto runs = runs_of(id);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(dump_json(runs[0]),
                  R"({"action_id":")" + id + R"(","running":true,"exit_code":null})");

        auto lines = stored(id);
        ASSERT_EQ(lines.size(), 7u) << dump_json(to_json(manager->logs.lines(id)));
        EXPECT_EQ(lines.front(), "system:quorvane: running `" + command + "`");
        EXPECT_EQ(lines.back(), "system:quorvane: finished with code " + std::to_string(c.code));
        // Within one stream the order of the pipe; the streams interleave as they come.
        std::vector<std::string> out(lines.begin() + 1, lines.end() - 1);
        std::vector<std::string> stdout_lines;
        for (const auto& l : out)
            if (l.rfind("stdout:", 0) == 0) stdout_lines.push_back(l);
        EXPECT_EQ(stdout_lines, (std::vector<std::string>{"stdout:one", "stdout:a", "stdout:b\rc",
                                                          "stdout:last"}));
        EXPECT_NE(std::find(out.begin(), out.end(), "stderr:two"), out.end());
        // Everything stored was also sent, each line once (the two streams may interleave
        // differently in the batches).
        auto sent_lines = sent(id);
        std::sort(sent_lines.begin(), sent_lines.end());
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(sent_lines, lines);

        std::vector<Event> events;
        ASSERT_TRUE(collect_events(
            events, [&](const std::vector<Event>& all) { return action_trail(all).size() == 3; }));
        EXPECT_EQ(action_trail(events),
                  (std::vector<std::string>{"run/requested", "run/accepted", "run/" + c.outcome}));
        EXPECT_EQ(fact(events.back(), "exit_code"), std::to_string(c.code));
        std::vector<Scope> scopes = {{ScopeKind::Action, id}};
        if (c.code == 0) scopes.push_back({ScopeKind::Project, "proj"});
        for (const auto& e : events) EXPECT_EQ(e.scope, scopes);
    }
    auto runs = get_action_runs(*manager);
    ASSERT_TRUE(runs);
    EXPECT_EQ(dump_json(to_json(*runs)),
              R"({"build0":{"action_id":"build0","running":false,"exit_code":0},)"
              R"("build2":{"action_id":"build2","running":false,"exit_code":2}})");
}

TEST_F(ActionsTest, InvalidUtf8EndsThatStreamsCaptureWhileTheActionRunsOn) {
    // If the pipe were closed after the bad line, the later writes would kill the shell with
    // SIGPIPE and the run would end without an exit code.
    const std::string command =
        "echo before; printf 'bad \\377 line\\n'; sleep 0.3; "
        "i=0; while [ $i -lt 3000 ]; do echo \"after $i\"; i=$((i+1)); done; "
        "echo other-side >&2; exit 7";
    ASSERT_TRUE(run_action(shell, manager, action("lint", command)));
    auto end = wait_run_end("lint");
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["exit_code"], 7);
    auto lines = stored("lint");
    EXPECT_TRUE(stored_has("lint", "stdout:before"));
    EXPECT_TRUE(stored_has("lint", "stderr:other-side"));
    EXPECT_EQ(lines.back(), "system:quorvane: finished with code 7");
    // Nothing of the stream after the bad line: the stdout capture ended there.
    for (const auto& l : lines) {
        if (l.rfind("stdout:", 0) == 0) {
            EXPECT_EQ(l, "stdout:before");
        }
    }
}

TEST_F(ActionsTest, AnEndlessLineIsCutAt64KiBAndReachesTheLogWhileItIsWritten) {
    // 200000 bytes without a line feed, then a pause that keeps the line open.
    const std::string command =
        "head -c 200000 /dev/zero | tr '\\0' x; exec -a " + marker() + " sleep 30";
    ASSERT_TRUE(run_action(shell, manager, action("gen", command)));
    ASSERT_TRUE(eventually([&] { return sent("gen").size() >= 4; }))
        << "the pieces of the open line did not arrive";
    auto lines = manager->logs.lines("gen");
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(lines[i].stream, "stdout");
        EXPECT_EQ(lines[i].text, std::string(65536, 'x'));
    }
    ASSERT_TRUE(stop_action(manager, "gen"));
    auto end = wait_run_end("gen");
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["exit_code"], 1);
    // The rest of the line (200000 - 3 * 65536 bytes) is the last piece, at the end of the pipe.
    lines = manager->logs.lines("gen");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4].text, std::string(200000 - 3 * 65536, 'x'));
    EXPECT_EQ(lines[5].text, "quorvane: finished with code 1");
}

TEST_F(ActionsTest, AStopEndsTheRunWithCodeOneAndTheOperationCancelled) {
    const std::string command =
        "echo started; (exec -a " + marker() + " sleep 30) & exec -a " + marker() + " sleep 30";
    ASSERT_TRUE(run_action(shell, manager, action("serve", command)));
    ASSERT_TRUE(eventually([&] { return stored_has("serve", "stdout:started"); }));
    auto pid = action_pid("serve");
    ASSERT_TRUE(pid && *pid > 0);
    EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).size() == 2; }));

    ASSERT_TRUE(stop_action(manager, "serve"));
    auto end = wait_run_end("serve");
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["exit_code"], 1);
    EXPECT_EQ(stored("serve").back(), "system:quorvane: finished with code 1");
    EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).empty(); }));

    std::vector<Event> events;
    ASSERT_TRUE(collect_events(
        events, [&](const std::vector<Event>& all) { return action_trail(all).size() == 6; }));
    auto trail = action_trail(events);
    // The run's events and the stop's, in the order they happened.
    EXPECT_EQ(trail,
              (std::vector<std::string>{"run/requested", "run/accepted", "cancel/requested",
                                        "cancel/accepted", "run/cancelled", "cancel/succeeded"}));
    // The stop's operation is its own, with the run's id.
    EXPECT_NE(events[2].operation, events[0].operation);
    EXPECT_EQ(events[2].run, events[1].run);
    EXPECT_FALSE(manager->action_runs.lock().value()->at("serve").pid);
}

TEST_F(ActionsTest, StopActionLeavesAloneWhatItCannotStop) {
    // Unknown, and a run that is registered but has no process yet: nothing happens.
    ASSERT_TRUE(stop_action(manager, "nothing"));
    {
        ActionRunState pending;
        pending.running = true;
        manager->action_runs.lock().value()->emplace("pending", std::move(pending));
    }
    ASSERT_TRUE(stop_action(manager, "pending"));
    EXPECT_FALSE(manager->action_runs.lock().value()->at("pending").stop_requested);
    manager->action_runs.lock().value()->erase("pending");

    // A finished run stays finished.
    ASSERT_TRUE(run_action(shell, manager, action("done", "exit 0")));
    ASSERT_TRUE(wait_run_end("done"));
    ASSERT_TRUE(stop_action(manager, "done"));
    EXPECT_FALSE(manager->action_runs.lock().value()->at("done").stop_requested);
    EXPECT_EQ(runs_of("done").size(), 2u);
}

TEST_F(ActionsTest, ASecondRunWhileRunningIsRefusedAndANewRunClearsTheOldLines) {
    ASSERT_TRUE(run_action(shell, manager, action("t", "echo first")));
    ASSERT_TRUE(wait_run_end("t"));
    const std::string slow = "echo second; exec -a " + marker() + " sleep 30";
    ASSERT_TRUE(run_action(shell, manager, action("t", slow)));
    ASSERT_TRUE(eventually([&] { return stored_has("t", "stdout:second"); }));
    EXPECT_FALSE(stored_has("t", "stdout:first"));
    EXPECT_EQ(stored("t").front(), "system:quorvane: running `" + slow + "`");

    size_t runs_before = runs_of("t").size();
    auto again = run_action(shell, manager, action("t", "echo third"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "`t-name` is already running");
    EXPECT_EQ(runs_of("t").size(), runs_before);
    EXPECT_EQ(manager->admission->snapshot().runtime_operations, 0u);
    // The refused run's operation closed as failed.
    std::vector<Event> events;
    ASSERT_TRUE(collect_events(events, [&](const std::vector<Event>&) {
        auto trail = action_trail(events);
        return std::count(trail.begin(), trail.end(), "run/failed") == 1;
    }));
}

TEST_F(ActionsTest, FolderRules) {
    const std::string here = std::filesystem::current_path().string();
    std::filesystem::create_directories(dir.path() / "home" / "work");
    ASSERT_EQ(::setenv("HOME", (dir.path() / "home").c_str(), 1), 0);
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", here},
        {" \t ", here},
        {"  ~/work  ", (dir.path() / "home" / "work").string()},
        {"~", (dir.path() / "home").string()},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "pwd" + std::to_string(n++);
        ProjectAction a = action(id, "pwd");
        a.path = c.path;
        ASSERT_TRUE(run_action(shell, manager, a));
        ASSERT_TRUE(wait_run_end(id));
        EXPECT_TRUE(stored_has(id, "stdout:" + c.expected)) << "path '" << c.path << "'";
    }

    ProjectAction missing = action("missing", "pwd");
    missing.path = (dir.path() / "no-such-folder").string();
    ASSERT_TRUE(run_action(shell, manager, missing));
    auto end = wait_run_end("missing");
    ASSERT_TRUE(end);
    EXPECT_TRUE((*end)["exit_code"].is_null());
    EXPECT_EQ(stored("missing"),
              (std::vector<std::string>{
                  "system:quorvane: running `pwd`",
                  "system:quorvane: failed to run `pwd`: No such file or directory (os error 2)"}));
}

TEST_F(ActionsTest, ABackgroundChildHoldingThePipesDoesNotKeepTheRunOpen) {
    const std::string command = "(exec -a " + marker() + " sleep 30) & echo parent-done";
    auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_action(shell, manager, action("bg", command)));
    auto end = wait_run_end("bg");
    ASSERT_TRUE(end);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
    EXPECT_EQ((*end)["exit_code"], 0);
    EXPECT_TRUE(stored_has("bg", "stdout:parent-done"));
    EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).empty(); }));
}

TEST_F(ActionsTest, WhileQuittingNothingIsStarted) {
    manager->shutdown();
    ASSERT_TRUE(run_action(shell, manager, action("late", "echo never")));
    auto end = wait_run_end("late");
    ASSERT_TRUE(end);
    EXPECT_TRUE((*end)["exit_code"].is_null());
    EXPECT_EQ(stored("late"), (std::vector<std::string>{"system:quorvane: running `echo never`"}));
}

TEST_F(ActionsTest, ShutdownEndsARunningAction) {
    const std::string command = "echo up; exec -a " + marker() + " sleep 30";
    ASSERT_TRUE(run_action(shell, manager, action("srv", command)));
    ASSERT_TRUE(eventually([&] { return stored_has("srv", "stdout:up"); }));
    manager->shutdown();
    auto end = wait_run_end("srv");
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["exit_code"], 1);
    EXPECT_TRUE(live_pids_with(marker()).empty());
}

class ActionStopEscalation : public ActionsTest {
  protected:
    void TearDown() override {
        kills.kill_all_for_real();
        ActionsTest::TearDown();
    }
    CountedKills kills;
};

TEST_F(ActionStopEscalation, ATreeThatOutlivesTheStopIsKilledAgain) {
    make_manager(action_timings(), kills.ops(false));  // kills that do nothing
    const std::string command = "echo up; exec -a " + marker() + " sleep 30";
    ASSERT_TRUE(run_action(shell, manager, action("stuck", command)));
    ASSERT_TRUE(eventually([&] { return stored_has("stuck", "stdout:up"); }));
    uint32_t pid = *action_pid("stuck");
    ASSERT_TRUE(stop_action(manager, "stuck"));
    EXPECT_EQ(kills.of(pid), 1u);
    ASSERT_TRUE(eventually([&] { return kills.of(pid) == 2; }, 3000ms));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(kills.of(pid), 2u) << "killed again more than once";
    EXPECT_TRUE(manager->action_runs.lock().value()->at("stuck").running);
}

TEST_F(ActionStopEscalation, ATreeThatEndsAtTheFirstKillIsNotKilledAgain) {
    make_manager(action_timings(), kills.ops(true));
    const std::string command = "echo up; exec -a " + marker() + " sleep 30";
    ASSERT_TRUE(run_action(shell, manager, action("quick", command)));
    ASSERT_TRUE(eventually([&] { return stored_has("quick", "stdout:up"); }));
    uint32_t pid = *action_pid("quick");
    ASSERT_TRUE(stop_action(manager, "quick"));
    ASSERT_TRUE(wait_run_end("quick"));
    // The stop's kill and the run's own after the exit; the watchdog saw the end in time.
    std::this_thread::sleep_for(action_timings().stop_escalation + 300ms);
    EXPECT_EQ(kills.of(pid), 2u);
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// The real period: output leaves in batches no more often than every 80 ms.
TEST_F(ActionsTest, OutputIsSentInBatchesAtTheDefaultPeriod) {
    Timings t = action_timings();
    t.action_log_flush = Timings{}.action_log_flush;
    make_manager(t);
    const std::string command = "for i in $(seq 1 40); do echo line $i; sleep 0.01; done";
    auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_action(shell, manager, action("tick", command)));
    ASSERT_TRUE(wait_run_end("tick"));
    auto took = std::chrono::steady_clock::now() - begun;

    size_t batches = 0;
    size_t lines = 0;
    for (const auto& e : shell->events_named("service-log")) {
        if (e.payload["lines"][0]["stream"] == "system") continue;
        ++batches;
        lines += e.payload["lines"].size();
    }
    EXPECT_EQ(lines, 40u);
    // One flush at the start and one every 80 ms after it, plus the run's own last one.
    size_t ticks = static_cast<size_t>(took / 80ms) + 2;
    EXPECT_LE(batches, ticks) << "in " << std::chrono::duration<double>(took).count() << " s";
    EXPECT_GE(batches, 2u);
}

}  // namespace
}  // namespace qv::test
