// Real services in real pseudo-terminals: start, running, stop, crash and exit classification.

#include <signal.h>

#include <mutex>

#include "platform/process_tree.hpp"
#include "services/service_start.hpp"
#include "services/service_stop.hpp"
#include "support/runtime_fixture.hpp"

namespace qv::test {
namespace {

uint32_t pid_of(ProcessManager& m, const std::string& id) {
    auto services = m.services.lock();
    auto it = (*services)->find(id);
    return it != (*services)->end() && it->second.pid ? *it->second.pid : 0;
}

// "kind/outcome" of every event of one name, in order.
std::vector<std::string> trail(const std::vector<Event>& events, EventName name,
                               const std::string& fact_name) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.event != name) continue;
        out.push_back(fact(e, fact_name) + "/" + std::string(to_text(e.outcome)));
    }
    return out;
}

// The status that carries a spawn failure.
std::optional<OrderedJson> wait_spawn_failure(RecordingShell& shell) {
    auto found = shell.wait_for_match(
        "service-status",
        [](const OrderedJson& p) {
            return p["failure"].is_object() && p["failure"]["kind"] == "spawn";
        },
        5000);
    if (!found) return std::nullopt;
    return found->payload;
}

TEST_F(RuntimeTest, StartRunsTheCommandAndStopEndsTheWholeTree) {
    // The graceful path is under test: a loaded machine must not turn it into the forced one.
    Timings t = fast_timings();
    t.stop_escalation = Timings{}.stop_escalation;
    make_manager(t);
    const std::string command = "echo up; sleep 30";
    ASSERT_TRUE(start_service(shell, manager, service("web", command)));

    auto running = wait_status("web", "running");
    ASSERT_TRUE(running);
    auto seen = statuses_of("web");
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0]["process_status"], "starting");
    EXPECT_EQ(seen[0]["status"], "starting");
    EXPECT_EQ((*running)["process_status"], "running");
    EXPECT_EQ((*running)["config_matches"], true);
    EXPECT_GT((*running)["revision"].get<uint64_t>(), seen[0]["revision"].get<uint64_t>());
    EXPECT_EQ((*running)["generation"], seen[0]["generation"]);

    uint32_t pid = pid_of(*manager, "web");
    ASSERT_GT(pid, 0u);
    // The launch writes its system line after it has published "running".
    EXPECT_TRUE(eventually([&] { return !system_lines("web").empty(); }));
    auto lines = system_lines("web");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(),
              "quorvane: started `" + command + "` (pid " + std::to_string(pid) + ")");
    EXPECT_TRUE(eventually([&] {
        auto out = manager->terminals.terminal_read("web", 0);
        return out &&
               std::string(out->bytes.begin(), out->bytes.end()).find("up") != std::string::npos;
    }));

    // Every member of the tree, to check after the stop.
    auto members = job_process_ids({pid});
    ASSERT_FALSE(members.empty());

    ASSERT_TRUE(stop_service(shell, manager, "web"));
    auto stopped = wait_status("web", "stopped");
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["exit_code"], 1);  // our own kill reads as exit code 1
    EXPECT_TRUE((*stopped)["failure"].is_null());
    EXPECT_TRUE(eventually([&] { return system_lines("web").back() == "quorvane: stopped"; }));
    EXPECT_TRUE(eventually([&] {
        for (const auto& [member, root] : members)
            if (process_alive(member)) return false;
        return true;
    })) << "a process of the stopped tree is still alive";

    // The escalation sees the exit in time.
    std::vector<Event> events;
    EXPECT_TRUE(collect_events(events, [](const std::vector<Event>& all) {
        return trail(all, EventName::StopEscalation, "stage").size() == 2 &&
               trail(all, EventName::ProcessState, "state").size() == 3;
    }));
    EXPECT_EQ(trail(events, EventName::ServiceOperation, "kind"),
              (std::vector<std::string>{"start/requested", "start/accepted", "start/succeeded",
                                        "stop/requested", "stop/accepted", "stop/succeeded"}));
    EXPECT_EQ(
        trail(events, EventName::ProcessState, "state"),
        (std::vector<std::string>{"spawning/observed", "running/observed", "stopped/observed"}));
    std::vector<std::string> stages;
    for (const auto& e : events)
        if (e.event == EventName::StopEscalation)
            stages.push_back(fact(e, "stage") + "/" + fact(e, "result"));
    EXPECT_EQ(stages, (std::vector<std::string>{"graceful/requested", "graceful/completed"}));
}

TEST_F(RuntimeTest, ExitCodeThreeCrashesAndNotifiesOnceAfterTheDelay) {
    Timings t = fast_timings();
    t.crash_notification_delay = Timings{}.crash_notification_delay;
    make_manager(t);
    shell->set_main_window({true, true, false, false});
    // The instant the crash was published, not when this thread got to see it. Shared with the
    // listener, which outlives this test's locals.
    struct Stamp {
        std::mutex mutex;
        std::optional<std::chrono::steady_clock::time_point> at;
    };
    auto crash_stamp = std::make_shared<Stamp>();
    shell->set_listener([crash_stamp](const RecordingShell::Emitted& e) {
        if (e.event != "service-status" || e.payload["status"] != "crashed") return;
        std::lock_guard<std::mutex> lock(crash_stamp->mutex);
        if (!crash_stamp->at) crash_stamp->at = std::chrono::steady_clock::now();
    });
    auto stamped = [crash_stamp] {
        std::lock_guard<std::mutex> lock(crash_stamp->mutex);
        return crash_stamp->at;
    };

    ASSERT_TRUE(start_service(shell, manager, service("api", "exit 3")));
    auto crashed = wait_status("api", "crashed");
    ASSERT_TRUE(crashed);
    // The listener runs right after the event is stored, so it may trail this thread a little.
    ASSERT_TRUE(eventually([&] { return stamped().has_value(); }));
    auto at = *stamped();
    EXPECT_EQ((*crashed)["exit_code"], 3);
    EXPECT_EQ(dump_json((*crashed)["failure"]),
              R"({"kind":"exit","message":"Process exited with code 3"})");
    EXPECT_TRUE(eventually(
        [&] { return system_lines("api").back() == "quorvane: process exited with code 3"; }));

    std::this_thread::sleep_until(at + 1200ms);
    EXPECT_TRUE(shell->notifications().empty()) << "notified before the delay";
    ASSERT_TRUE(eventually([&] { return !shell->notifications().empty(); }, 3000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - at, 1400ms);
    std::this_thread::sleep_for(300ms);
    auto shown = shell->notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "api-name crashed");
    EXPECT_EQ(shown[0].body, "Exited with code 3");

    auto events = drain_events();
    auto states = trail(events, EventName::ProcessState, "state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), "exited/failed");
}

TEST_F(RuntimeTest, AnOutsideKillOfTheShellHasNoExitCode) {
    shell->set_main_window({true, true, false, false});
    ASSERT_TRUE(start_service(shell, manager, service("db", long_sleep())));
    ASSERT_TRUE(wait_status("db", "running"));
    uint32_t pid = pid_of(*manager, "db");
    ASSERT_GT(pid, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);

    auto crashed = wait_status("db", "crashed");
    ASSERT_TRUE(crashed);
    EXPECT_TRUE((*crashed)["exit_code"].is_null());
    EXPECT_EQ(dump_json((*crashed)["failure"]),
              R"({"kind":"signal","message":"Process terminated without an exit code"})");
    EXPECT_TRUE(eventually(
        [&] { return system_lines("db").back() == "quorvane: process terminated by signal"; }));
    // The watcher ends what the shell left behind.
    EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).empty(); }));
    ASSERT_TRUE(eventually([&] { return !shell->notifications().empty(); }));
    EXPECT_EQ(shell->notifications()[0].body, "Terminated by signal");
}

// A running service holds no thread for its exit: the waits are on the event loop, so running
// services are not limited by the blocking pool, and every exit is still seen.
TEST_F(RuntimeTest, RunningServicesHoldNoThreadForTheirExits) {
    constexpr int kServices = 24;
    auto id = [](int i) { return "s" + std::to_string(i); };
    std::string command = "exec -a " + marker() + " sleep 30";
    // The first start also waits for the login shell's first answer.
    ASSERT_TRUE(start_service(shell, manager, service(id(0), command)));
    ASSERT_TRUE(wait_status(id(0), "running"));
    for (int i = 1; i < kServices; ++i)
        ASSERT_TRUE(start_service(shell, manager, service(id(i), command)));
    for (int i = 1; i < kServices; ++i) ASSERT_TRUE(wait_status(id(i), "running")) << i;
    EXPECT_LT(runtime->blocking_threads(), size_t(kServices / 2));

    for (int i = 0; i < kServices; ++i)
        ASSERT_EQ(::kill(static_cast<pid_t>(pid_of(*manager, id(i))), SIGKILL), 0) << i;
    for (int i = 0; i < kServices; ++i) EXPECT_TRUE(wait_status(id(i), "crashed")) << i;
}

TEST_F(RuntimeTest, ACleanExitIsStoppedWithoutNotification) {
    shell->set_main_window({true, true, false, false});
    ASSERT_TRUE(start_service(shell, manager, service("job", "echo done")));
    auto stopped = wait_status("job", "stopped");
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["exit_code"], 0);
    EXPECT_TRUE((*stopped)["failure"].is_null());
    EXPECT_TRUE(eventually(
        [&] { return system_lines("job").back() == "quorvane: process exited with code 0"; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(shell->notifications().empty());
}

TEST_F(RuntimeTest, ASpawnFailureCrashesWithTheSpawnFailure) {
    Service s = service("bad", "echo never");
    s.path = (dir.path() / "missing-folder").string();
    ASSERT_TRUE(start_service(shell, manager, s));
    auto crashed = wait_spawn_failure(*shell);
    ASSERT_TRUE(crashed);
    EXPECT_EQ((*crashed)["status"], "crashed");
    EXPECT_EQ((*crashed)["failure"]["kind"], "spawn");
    std::string message = (*crashed)["failure"]["message"];
    EXPECT_EQ(message.rfind("Failed to start process: ", 0), 0u) << message;
    EXPECT_NE(message.find("(os error 2)"), std::string::npos) << message;
    // The crash is published once, with the spawn failure: never first as a crash without an
    // exit code.
    std::vector<std::string> crashes;
    for (const auto& s : statuses_of("bad")) {
        if (s["status"] == "crashed") crashes.push_back(s["failure"]["kind"]);
    }
    EXPECT_EQ(crashes, (std::vector<std::string>{"spawn"}));
    EXPECT_TRUE(eventually([&] {
        auto lines = system_lines("bad");
        return !lines.empty() &&
               lines.back().rfind("quorvane: failed to start `echo never`: ", 0) == 0;
    }));
    // The start operation closes as failed when the launch task ends.
    std::vector<Event> events;
    EXPECT_TRUE(collect_events(events, [](const std::vector<Event>& all) {
        auto ops = trail(all, EventName::ServiceOperation, "kind");
        return !ops.empty() && ops.back() != "start/accepted";
    }));
    auto ops = trail(events, EventName::ServiceOperation, "kind");
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back(), "start/failed");
}

// A service saved without a folder is started in exactly that folder: the spawn refuses it with
// a spawn failure that names the empty folder, rather than running in some other folder.
TEST_F(RuntimeTest, AnEmptyPathIsTheWorkingFolderAndFailsTheSpawn) {
    Service s = service("nowhere", "echo never");
    s.path.clear();
    ASSERT_TRUE(start_service(shell, manager, s));
    auto crashed = wait_spawn_failure(*shell);
    ASSERT_TRUE(crashed);
    EXPECT_EQ((*crashed)["status"], "crashed");
    std::string message = (*crashed)["failure"]["message"];
    EXPECT_EQ(message.rfind("Failed to start process: ", 0), 0u) << message;
    EXPECT_NE(message.find("in cwd `\"\"`"), std::string::npos) << message;
    EXPECT_NE(message.find("(os error 2)"), std::string::npos) << message;
}

TEST_F(RuntimeTest, AStartOfARunningServiceIsRefusedAndAStoppedOneStartsANewGeneration) {
    ASSERT_TRUE(start_service(shell, manager, service("web", long_sleep())));
    auto first = wait_status("web", "running");
    ASSERT_TRUE(first);
    size_t before = shell->events_named("service-status").size();
    auto again = start_service(shell, manager, service("web", long_sleep()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "service is already running");
    EXPECT_EQ(shell->events_named("service-status").size(), before);

    ASSERT_TRUE(stop_service(shell, manager, "web"));
    ASSERT_TRUE(wait_status("web", "stopped"));
    shell->clear();
    ASSERT_TRUE(start_service(shell, manager, service("web", long_sleep())));
    auto second = wait_status("web", "running");
    ASSERT_TRUE(second);
    EXPECT_GT((*second)["generation"].get<uint64_t>(), (*first)["generation"].get<uint64_t>());
    EXPECT_TRUE((*second)["exit_code"].is_null());
}

}  // namespace
}  // namespace qv::test
