// Restart and project start with real services: the stop, the bounded wait for the exit and the
// new run; refusals; the project start's failures, cancellation and one-after-the-other order.

#include "services/restart.hpp"

#include "services/readiness.hpp"
#include "services/service_start.hpp"
#include "services/service_stop.hpp"
#include "support/actions_fixture.hpp"

namespace qv::test {
namespace {

Task<void> sleep_task(std::chrono::milliseconds d) {
    co_await sleep_for(d);
}

class RestartTest : public ActionsTest {
  protected:
    Status restart(const Service& s) {
        return block_on(*runtime, restart_one_service(shell, manager, s));
    }

    Service bad_readiness(const std::string& id) {
        Service s = service(id, "echo never");
        s.readiness = ReadinessConfig{"http", "http://example.com/"};
        return s;
    }

    std::optional<uint32_t> pid_of(const std::string& id) {
        auto services = manager->services.lock();
        auto it = (*services)->find(id);
        if (it == (*services)->end()) return std::nullopt;
        return it->second.pid;
    }

    bool has_record(const std::string& id) {
        return manager->services.lock().value()->count(id) == 1;
    }

    // "kind/outcome" of the "service.operation" events of id.
    static std::vector<std::string> operations(const std::vector<Event>& events) {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.event == EventName::ServiceOperation)
                out.push_back(fact(e, "kind") + "/" + std::string(to_text(e.outcome)));
        return out;
    }

    // A project start whose task runs for `d`: the next start of the project waits for it.
    WatchReceiver add_busy_project_start(const std::string& project_id,
                                         std::chrono::milliseconds d) {
        ProjectOperation op;
        op.task = spawn_handle(*runtime, sleep_task(d));
        WatchReceiver cancelled = op.cancel.subscribe();
        manager->project_operations.lock().value()->emplace(project_id, std::move(op));
        return cancelled;
    }

    CountedKills kills;
    bool stubborn_ = false;

    void make_stubborn(Timings t) {
        stubborn_ = true;
        make_manager(t, kills.ops(false));
    }
    void TearDown() override {
        if (stubborn_) kills.kill_all_for_real();
        ActionsTest::TearDown();
    }
};

TEST_F(RestartTest, AServiceThatIsNotRunningIsStartedWithoutAStop) {
    ASSERT_TRUE(start_service(shell, manager, service("web", "exit 3")));
    ASSERT_TRUE(wait_status("web", "crashed"));
    drain_events();

    auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(restart(service("web", long_sleep())));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms) << "waited without a stop";
    ASSERT_TRUE(wait_status("web", "running"));
    std::vector<Event> events;
    ASSERT_TRUE(collect_events(
        events, [](const std::vector<Event>& all) { return operations(all).size() == 3; }));
    EXPECT_EQ(operations(events), (std::vector<std::string>{"restart/requested", "restart/accepted",
                                                            "restart/succeeded"}));
}

TEST_F(RestartTest, ARunningServiceIsStoppedAndStartedAgainOnceItsRunHasEnded) {
    ASSERT_TRUE(start_service(shell, manager, service("web", long_sleep())));
    auto first = wait_status("web", "running");
    ASSERT_TRUE(first);
    uint32_t old_pid = *pid_of("web");
    uint64_t g1 = (*first)["generation"];
    drain_events();
    shell->clear();

    auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(restart(service("web", long_sleep())));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms);
    // By the time the restart replies, the old run has been recorded stopped.
    auto seen = statuses_of("web");
    auto stopped = std::find_if(seen.begin(), seen.end(), [&](const OrderedJson& s) {
        return s["generation"] == g1 && s["status"] == "stopped";
    });
    ASSERT_NE(stopped, seen.end());
    auto second = shell->wait_for_match(
        "service-status",
        [&](const OrderedJson& p) { return p["status"] == "running" && p["generation"] != g1; },
        5000);
    ASSERT_TRUE(second);
    EXPECT_GT(second->payload["generation"].get<uint64_t>(), g1);
    EXPECT_NE(*pid_of("web"), old_pid);
    EXPECT_TRUE(process_gone(static_cast<pid_t>(old_pid)));
    // The launch writes its line after it has published running.
    EXPECT_TRUE(eventually([&] {
        auto lines = system_lines("web");
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                   return l.rfind("quorvane: started", 0) == 0;
               }) == 2;
    }));

    std::vector<Event> events;
    ASSERT_TRUE(collect_events(events, [](const std::vector<Event>& all) {
        auto ops = operations(all);
        return std::find(ops.begin(), ops.end(), "restart/succeeded") != ops.end() &&
               std::find(ops.begin(), ops.end(), "stop/succeeded") != ops.end();
    }));
    auto ops = operations(events);
    EXPECT_EQ(ops.front(), "restart/requested");
    auto pos = [&](const std::string& t) {
        return std::find(ops.begin(), ops.end(), t) - ops.begin();
    };
    EXPECT_LT(pos("stop/requested"), pos("restart/accepted"));
    EXPECT_LT(pos("stop/succeeded"), pos("restart/accepted"));
}

TEST_F(RestartTest, ARunThatDoesNotEndWithinTheWaitIsStillRunningForTheStart) {
    Timings t = action_timings();
    t.restart_exit_wait = 300ms;
    make_stubborn(t);
    ASSERT_TRUE(start_service(shell, manager, service("web", long_sleep())));
    ASSERT_TRUE(wait_status("web", "running"));
    auto begun = std::chrono::steady_clock::now();
    auto refused = restart(service("web", long_sleep()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "service is already running");
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
    EXPECT_GE(kills.of(*pid_of("web")), 1u);
    EXPECT_EQ(manager->admission->snapshot().runtime_operations, 0u);
}

// The real wait: 8 s.
TEST_F(RestartTest, TheDefaultWaitForTheOldRunIsEightSeconds) {
    Timings t = action_timings();
    t.restart_exit_wait = Timings{}.restart_exit_wait;
    make_stubborn(t);
    ASSERT_TRUE(start_service(shell, manager, service("web", long_sleep())));
    ASSERT_TRUE(wait_status("web", "running"));
    auto begun = std::chrono::steady_clock::now();
    auto refused = restart(service("web", long_sleep()));
    auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "service is already running");
    EXPECT_GE(took, 8000ms);
    EXPECT_LT(took, 9500ms);
}

TEST_F(RestartTest, RefusalsOfTheGateAndOfQuitting) {
    auto begun = begin_update_finalization(*manager, false, *shell);
    ASSERT_TRUE(begun && begun->empty());
    auto gate = restart(service("web", long_sleep()));
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error(), "Update finalization is in progress.");
    auto project = start_project(shell, manager, "proj", {service("web", long_sleep())});
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error(), "Update finalization is in progress.");
    auto action_refused = run_action(shell, manager, action("a", "true"));
    ASSERT_FALSE(action_refused);
    EXPECT_EQ(action_refused.error(), "Update finalization is in progress.");
    EXPECT_FALSE(has_record("web"));
    abort_update_finalization(*manager);

    manager->shutdown();
    auto quitting = restart(service("web", long_sleep()));
    ASSERT_FALSE(quitting);
    EXPECT_EQ(quitting.error(), "application is quitting");
    EXPECT_FALSE(has_record("web"));
}

TEST_F(RestartTest, RestartServicesTriesEveryServiceAndKeepsTheFirstFailure) {
    std::vector<Service> list = {service("a", long_sleep()), bad_readiness("b"),
                                 service("c", long_sleep())};
    auto result = block_on(*runtime, restart_services(shell, manager, list));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "invalid-readiness");
    EXPECT_TRUE(wait_status("a", "running"));
    EXPECT_TRUE(wait_status("c", "running"));
    EXPECT_FALSE(has_record("b"));

    // Two different failures: the first one's text, in either order.
    {
        ServiceRuntime pending = new_service_runtime("proj");
        pending.recovery =
            RecoveryState{"r1-1", RecoveryAction::Retry, RecoveryPhase::Pending, std::nullopt};
        manager->services.lock().value()->emplace("y", std::move(pending));
    }
    auto xy = block_on(
        *runtime, restart_services(shell, manager, {bad_readiness("x"), service("y", "true")}));
    ASSERT_FALSE(xy);
    EXPECT_EQ(xy.error(), "invalid-readiness");
    auto yx = block_on(
        *runtime, restart_services(shell, manager, {service("y", "true"), bad_readiness("x")}));
    ASSERT_FALSE(yx);
    EXPECT_EQ(yx.error(), "state-changed");
    EXPECT_TRUE(block_on(*runtime, restart_services(shell, manager, {})));
}

TEST_F(RestartTest, AProjectStartRecordsAFailedStartAndGoesOn) {
    ASSERT_TRUE(start_service(shell, manager, service("busy", long_sleep())));
    auto busy = wait_status("busy", "running");
    ASSERT_TRUE(busy);
    size_t busy_statuses = statuses_of("busy").size();

    ASSERT_TRUE(start_project(
        shell, manager, "proj",
        {bad_readiness("bad"), service("good", long_sleep()), service("busy", long_sleep())}));
    ASSERT_TRUE(wait_status("good", "running"));
    auto bad = wait_status("bad", "crashed");
    ASSERT_TRUE(bad);
    EXPECT_EQ(
        dump_json((*bad)["failure"]),
        R"({"kind":"spawn","message":"Invalid readiness configuration; edit the local HTTP URL before starting."})");
    EXPECT_EQ((*bad)["recovery"]["action"], "retry");
    EXPECT_EQ((*bad)["recovery"]["phase"], "error");
    EXPECT_EQ((*bad)["recovery"]["error"], "start-failed");
    EXPECT_EQ((*bad)["recovery"]["operation_id"].get<std::string>().rfind("r", 0), 0u);
    EXPECT_EQ((*bad)["generation"], 0);

    // The running service keeps its run; its status is published again, unchanged.
    ASSERT_TRUE(eventually([&] { return statuses_of("busy").size() == busy_statuses + 1; }));
    auto again = statuses_of("busy").back();
    EXPECT_EQ(dump_json(again), dump_json(*busy));
    ASSERT_TRUE(manager->project_operations.lock().value()->at("proj").task.join_blocking(
        std::chrono::steady_clock::now() + 5s));

    // An empty list: a task that does nothing.
    ASSERT_TRUE(start_project(shell, manager, "empty", {}));
    EXPECT_TRUE(manager->project_operations.lock().value()->at("empty").task.join_blocking(
        std::chrono::steady_clock::now() + 5s));
}

TEST_F(RestartTest, ASecondStartOfAProjectCancelsTheFirstAndWaitsForIt) {
    // When the first status of "two" left; shared with the listener, which may outlive the test.
    struct Seen {
        std::mutex mutex;
        std::optional<std::chrono::steady_clock::time_point> two_at;
    };
    auto seen = std::make_shared<Seen>();
    shell->set_listener([seen](const RecordingShell::Emitted& e) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        if (e.event == "service-status" && e.payload["service_id"] == "two" && !seen->two_at)
            seen->two_at = std::chrono::steady_clock::now();
    });
    WatchReceiver earliest = add_busy_project_start("proj", 400ms);
    auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_project(shell, manager, "proj", {service("one", long_sleep())}));
    EXPECT_TRUE(earliest.value()) << "the start in progress was not cancelled";
    ASSERT_TRUE(start_project(shell, manager, "proj", {service("two", long_sleep())}));

    ASSERT_TRUE(wait_status("two", "running"));
    // The second started only once the earlier tasks had ended.
    {
        std::lock_guard<std::mutex> lock(seen->mutex);
        ASSERT_TRUE(seen->two_at);
        EXPECT_GE(*seen->two_at - begun, 400ms);
    }
    // The cancelled start launched nothing.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(has_record("one"));
}

TEST_F(RestartTest, AProjectStopCancelsAStartInProgress) {
    add_busy_project_start("proj", 300ms);
    ASSERT_TRUE(start_project(shell, manager, "proj", {service("one", long_sleep())}));
    ASSERT_TRUE(stop_project(shell, manager, "proj", {}));
    EXPECT_TRUE(manager->project_operations.lock().value()->empty());
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(has_record("one"));
}

}  // namespace
}  // namespace qv::test
