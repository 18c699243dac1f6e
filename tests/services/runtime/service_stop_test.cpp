// The stop road: inactive records, a start without a process, the escalation with a job layer
// whose kill does nothing, and the agent's expectations.

#include "services/service_stop.hpp"

#include <signal.h>

#include <atomic>
#include <mutex>

#include "platform/proc.hpp"
#include "platform/process_tree.hpp"
#include "platform/spawn.hpp"
#include "services/service_exit.hpp"
#include "services/service_start.hpp"
#include "support/runtime_fixture.hpp"

namespace qv::test {
namespace {

std::vector<std::string> escalation_stages(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.event == EventName::StopEscalation)
            out.push_back(fact(e, "stage") + "/" + fact(e, "result"));
    return out;
}

std::vector<std::string> operations(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.event == EventName::ServiceOperation)
            out.push_back(fact(e, "kind") + "/" + std::string(to_text(e.outcome)));
    return out;
}

TEST_F(RuntimeTest, StopOfAnUnknownServiceDoesNothing) {
    EXPECT_TRUE(stop_service(shell, manager, "nobody"));
    EXPECT_TRUE(shell->events().empty());
    EXPECT_TRUE(drain_events().empty());
}

TEST_F(RuntimeTest, StopOfACrashedServiceClearsItAtOnce) {
    {
        auto services = manager->services.lock();
        ServiceRuntime r = new_service_runtime("proj");
        r.generation = manager->next_generation();
        r.process_status = ProcessStatus::Crashed;
        r.exit_code = 3;
        r.failure = ServiceFailure{FailureKind::Exit, "Process exited with code 3"};
        r.conflict = PortConflict{};
        (**services)["web"] = std::move(r);
    }
    ASSERT_TRUE(stop_service(shell, manager, "web"));
    auto statuses = shell->events_named("service-status");
    ASSERT_EQ(statuses.size(), 1u);
    const auto& s = statuses[0].payload;
    EXPECT_EQ(s["status"], "stopped");
    EXPECT_TRUE(s["exit_code"].is_null() && s["failure"].is_null() && s["conflict"].is_null());
    EXPECT_GT(s["revision"].get<uint64_t>(), 0u);
    EXPECT_TRUE(operations(drain_events()).empty()) << "no operation for an inactive record";
}

TEST_F(RuntimeTest, StopOfAStartWithoutAProcessMakesItIdleAndTheLaunchStopsIt) {
    Service s = service("web", "echo never");
    auto prepared = begin_start(manager, shell, s);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(stop_service(shell, manager, "web"));
    auto idle = statuses_of("web").back();
    EXPECT_EQ(idle["status"], "idle");

    // The launch that was waiting finds the stop flag and starts nothing.
    runtime->spawn(launch_service(std::move(*prepared), shell, s, manager));
    auto stopped = wait_status("web", "stopped");
    ASSERT_TRUE(stopped);
    std::vector<Event> events;
    EXPECT_TRUE(collect_events(
        events, [](const std::vector<Event>& all) { return operations(all).size() == 6; }));
    EXPECT_TRUE(system_lines("web").empty()) << "nothing was started, nothing announced";
    EXPECT_EQ(operations(events),
              (std::vector<std::string>{"start/requested", "start/accepted", "stop/requested",
                                        "stop/accepted", "stop/succeeded", "start/cancelled"}));
}

class StubbornTreeTest : public RuntimeTest {
  protected:
    // Owns trees for real; its kill only counts, so a stopped tree keeps running.
    void make_stubborn(Timings timings) {
        ProcessTreeOps trees;
        trees.own = own_process_tree;
        trees.kill = [this](TreeRef tree) -> KillStatus {
            std::lock_guard<std::mutex> lock(kills_mutex_);
            kills_.push_back(tree.pid);
            return {};
        };
        make_manager(timings, trees);
    }
    // Owns trees for real; its first `failures` kills fail (as a cgroup.kill that cannot be
    // opened for want of descriptors does), the later ones kill for real.
    void make_failing(Timings timings, int failures, int error = EMFILE) {
        ProcessTreeOps trees;
        trees.own = own_process_tree;
        auto left = std::make_shared<std::atomic<int>>(failures);
        trees.kill = [this, left, error](TreeRef tree) -> KillStatus {
            {
                std::lock_guard<std::mutex> lock(kills_mutex_);
                kills_.push_back(tree.pid);
            }
            if (left->fetch_sub(1) > 0) return fail_with(error);
            return kill_process_tree(tree);
        };
        make_manager(timings, trees);
    }
    size_t kills_of(uint32_t pid) {
        std::lock_guard<std::mutex> lock(kills_mutex_);
        return std::count(kills_.begin(), kills_.end(), pid);
    }
    uint32_t start_running(const std::string& id) {
        EXPECT_TRUE(start_service(shell, manager, service(id, long_sleep())));
        EXPECT_TRUE(wait_status(id, "running"));
        auto services = manager->services.lock();
        return *(*services)->at(id).pid;
    }
    void kill_outlives_the_root(bool session_backend) {
        Timings timings = fast_timings();
        timings.stop_escalation = 2000ms;  // the root's own end comes before the forced kill
        make_failing(timings, 2);
        ASSERT_EQ(process_tree_backend(),
                  session_backend ? TreeBackend::session : TreeBackend::cgroup);
        const std::string kept =
            "(trap '' HUP; exec -a " + marker() + " sleep 300) & exec sleep 300";
        ASSERT_TRUE(start_service(shell, manager, service("web", kept)));
        ASSERT_TRUE(wait_status("web", "running"));
        uint32_t pid = *manager->services.lock().value()->at("web").pid;
        started_.push_back(pid);
        ASSERT_TRUE(eventually([&] { return live_pids_with(marker()).size() == 1; }));
        ASSERT_TRUE(stop_service(shell, manager, "web"));
        ASSERT_EQ(kills_of(pid), 1u);
        // The root's command ends by itself (not by a kill of its tree) after the stop's kill
        // failed; on the session back end its keeper then ends.
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ASSERT_TRUE(wait_status("web", "stopped")) << statuses_of("web").back().dump();
        EXPECT_GE(kills_of(pid), 2u) << "the stop's and the exit watcher's";
        EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).empty(); }, 6000ms))
            << "what the root left runs on under \"stopped\"";
        // The retry of the exit watcher's failed kill (a keeper has ended its tree by then).
        EXPECT_TRUE(eventually([&] { return kills_of(pid) >= 3u; }, 6000ms));
    }

    void TearDown() override {
        for (uint32_t pid : started_) (void)kill_process_tree(TreeRef(pid, 0));  // the real kill
        RuntimeTest::TearDown();
    }
    std::vector<uint32_t> started_;

  private:
    std::mutex kills_mutex_;
    std::vector<uint32_t> kills_;
};

// The tree outlives both stops (the job layer's kill only counts), so the second stop always
// finds the run still active; the test then ends the tree and both escalations see the exit.
TEST_F(StubbornTreeTest, TwoStopsInQuickSuccessionCancelTheFirstParkedOperation) {
    Timings t = fast_timings();
    t.stop_escalation = 20s;  // neither escalation may time out before the real kill below
    make_stubborn(t);
    uint32_t pid = start_running("web");
    started_.push_back(pid);
    drain_events();
    ASSERT_TRUE(stop_service(shell, manager, "web"));
    ASSERT_TRUE(stop_service(shell, manager, "web"));
    EXPECT_EQ(kills_of(pid), 2u);
    (void)kill_process_tree(TreeRef(pid, 0));
    ASSERT_TRUE(wait_status("web", "stopped"));
    std::vector<Event> events;
    EXPECT_TRUE(eventually([&] {
        for (auto& e : drain_events()) events.push_back(std::move(e));
        auto ops = operations(events);
        return escalation_stages(events).size() >= 4 &&
               std::count(ops.begin(), ops.end(), "stop/succeeded") == 1;
    }));
    EXPECT_GE(escalation_stages(events).size(), 3u);
    EXPECT_EQ(escalation_stages(events),
              (std::vector<std::string>{"graceful/requested", "graceful/requested",
                                        "graceful/completed", "graceful/completed"}));
    auto ops = operations(events);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "stop/cancelled"), 1);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "stop/succeeded"), 1);
}

TEST_F(StubbornTreeTest, ATreeThatOutlivesTheStopIsKilledAgainAndRecordedForced) {
    make_stubborn(fast_timings());  // a 300 ms escalation
    uint32_t pid = start_running("web");
    started_.push_back(pid);
    drain_events();
    auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop_service(shell, manager, "web"));
    EXPECT_EQ(kills_of(pid), 1u);
    std::vector<Event> events;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : drain_events()) events.push_back(std::move(e));
        return escalation_stages(events).size() == 2;
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, 300ms);
    EXPECT_EQ(escalation_stages(events),
              (std::vector<std::string>{"graceful/requested", "forced/timeout"}));
    EXPECT_EQ(kills_of(pid), 2u);
    EXPECT_FALSE(live_pids_with(marker()).empty()) << "the stubborn kill really did nothing";
    // The record stays as it is until the exit watcher settles it.
    EXPECT_EQ(statuses_of("web").back()["process_status"], "running");

    (void)kill_process_tree(TreeRef(pid, 0));
    auto stopped = wait_status("web", "stopped");
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(eventually([&] { return system_lines("web").back() == "quorvane: stopped"; }));
}

// "stage/result" of each escalation event, with its category and OS code when it has them.
std::vector<std::string> escalation_outcomes(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.event != EventName::StopEscalation) continue;
        std::string text = fact(e, "stage") + "/" + fact(e, "result");
        if (!fact(e, "category").empty())
            text += " " + fact(e, "category") + " " + fact(e, "os_code");
        out.push_back(text);
    }
    return out;
}

// A kill that fails is never dropped: the service stays running while its tree lives, and the
// escalation tries again after each wait until the kill takes.
// The stop's kill and the exit watcher's both fail for want of descriptors while the root ends
// by itself: what the root left is still killed by a later try, on either back end.
TEST_F(StubbornTreeTest, AKillThatMayPassIsRetriedAfterTheRootEndsByItselfOnTheSessionBackEnd) {
    force_session_backend(true);
    kill_outlives_the_root(true);
    force_session_backend(false);
}

TEST_F(StubbornTreeTest, AKillThatMayPassIsRetriedAfterTheRootEndsByItselfOnTheCgroupBackEnd) {
    if (auto why = why_no_cgroup()) GTEST_SKIP() << "the cgroup back end cannot run here: " << *why;
    kill_outlives_the_root(false);
}

TEST_F(StubbornTreeTest, AFailedKillIsRecordedAndRetriedUntilItTakes) {
    make_failing(fast_timings(), 2);  // a 300 ms escalation
    uint32_t pid = start_running("web");
    // "running" comes as the shell starts, before it has run the marked sleeps.
    ASSERT_TRUE(eventually([&] { return !live_pids_with(marker()).empty(); }));
    drain_events();
    ASSERT_TRUE(stop_service(shell, manager, "web"));
    EXPECT_FALSE(live_pids_with(marker()).empty());
    EXPECT_EQ(statuses_of("web").back()["process_status"], "running");

    ASSERT_TRUE(wait_status("web", "stopped"));
    EXPECT_EQ(kills_of(pid), 4u) << "stop, two escalations, the exit watcher";
    EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).empty(); }));
    std::vector<Event> events;
    EXPECT_TRUE(collect_events(
        events, [](const std::vector<Event>& all) { return escalation_stages(all).size() == 3; }));
    EXPECT_EQ(escalation_outcomes(events),
              (std::vector<std::string>{"graceful/requested io 24", "forced/timeout io 24",
                                        "forced/timeout"}));
}

// A kill that can never take (the root is a process we may not signal) is recorded once and
// not tried again; the service stays running while its process does.
TEST_F(StubbornTreeTest, AKillRefusedForGoodIsRecordedOnceAndNotRetried) {
    make_failing(fast_timings(), 1000, EPERM);  // a 300 ms escalation
    uint32_t pid = start_running("web");
    started_.push_back(pid);
    ASSERT_TRUE(eventually([&] { return !live_pids_with(marker()).empty(); }));
    drain_events();
    ASSERT_TRUE(stop_service(shell, manager, "web"));
    std::this_thread::sleep_for(fast_timings().stop_escalation * 5);

    EXPECT_EQ(kills_of(pid), 1u) << "a refused kill was tried again";
    EXPECT_FALSE(live_pids_with(marker()).empty());
    EXPECT_EQ(statuses_of("web").back()["process_status"], "running");
    std::vector<Event> events;
    (void)collect_events(
        events, [](const std::vector<Event>& all) { return escalation_stages(all).size() > 1; },
        300ms);
    EXPECT_EQ(escalation_outcomes(events), (std::vector<std::string>{"graceful/requested io 1"}));
}

// The table's own steps on the OS fail where a row says, under the real operations the manager
// is handed, on the session back end.
class TreeFaultTest : public RuntimeTest {
  protected:
    void SetUp() override {
        force_session_backend(true);
        RuntimeTest::SetUp();
    }
    void TearDown() override {
        set_tree_fault(nullptr);
        RuntimeTest::TearDown();
        force_session_backend(false);
    }
};

// The read of a new root's stat fails. Once: the retry with the reserve let go still names the
// tree by its root's identity, and its kill ends the root. For good: the tree is unknown, and a
// process at its pid that nothing proves to be its root (as a stranger there would be) is never
// signalled, neither by the tree's name nor by its bare pid.
TEST_F(TreeFaultTest, ARootWhoseStatCannotBeReadIsNeverTakenForWhateverRunsAtItsPid) {
    struct Case {
        const char* name;
        int failures;
        bool identity_kept;
    } cases[] = {{"fails once", 1, true}, {"fails for good", 1 << 20, false}};
    for (const auto& c : cases) {
        SpawnOptions o;  // no tree of its own, so no mark in its environment
        o.program = "sleep";
        o.args = {"30"};
        auto spawned = spawn_process(o);
        ASSERT_TRUE(spawned) << spawned.error();
        const auto pid = static_cast<uint32_t>(spawned->child.pid());
        auto left = std::make_shared<std::atomic<int>>(c.failures);
        set_tree_fault([left, pid](TreeStep step, pid_t at) {
            bool hit = step == TreeStep::root_stat && at == static_cast<pid_t>(pid);
            return hit && left->fetch_sub(1) > 0 ? EMFILE : 0;
        });
        ASSERT_TRUE(manager->trees().own(pid)) << c.name;
        set_tree_fault(nullptr);

        auto stat = read_proc_stat(static_cast<pid_t>(pid));
        ASSERT_TRUE(stat) << c.name;
        TreeRef named = manager->trees().tree(pid);
        EXPECT_EQ(named.start == stat->starttime, c.identity_kept) << c.name;
        // A tree without its root's identity is unknown: its kill never reads as done.
        KillStatus by_name = manager->trees().kill(named);
        EXPECT_EQ(static_cast<bool>(by_name), c.identity_kept) << c.name;
        if (!by_name) {
            EXPECT_EQ(by_name.error(), ESRCH) << c.name;
        }
        EXPECT_TRUE(manager->trees().kill(TreeRef(pid, 0))) << c.name;
        auto ended = spawned->child.wait_for(1000ms);
        EXPECT_EQ(ended.has_value(), c.identity_kept) << c.name;
        if (ended) {
            EXPECT_EQ(ended->signal, SIGKILL) << c.name;
        }
        spawned->child.kill();
        (void)spawned->child.wait();
    }
}

// The ask to the tree's keeper fails for want of descriptors, twice: the kill reports it, so the
// tree stays owned and the stop's escalation asks again, until the keeper has ended the service
// and what it left.
TEST_F(TreeFaultTest, AnAskTheKeeperDidNotGetIsMadeAgainUntilTheTreeIsGone) {
    // The children outlive the hang-up their session's end sends.
    const std::string child = "(trap '' HUP; exec -a " + marker() + " sleep 30) & ";
    ASSERT_TRUE(start_service(shell, manager,
                              service("web", child + child + "exec -a " + marker() + " sleep 30")));
    ASSERT_TRUE(wait_status("web", "running"));
    const auto root = static_cast<pid_t>(*manager->services.lock().value()->at("web").pid);
    ASSERT_TRUE(eventually([&] { return live_pids_with(marker()).size() == 3; }));

    auto left = std::make_shared<std::atomic<int>>(2);
    set_tree_fault([left, root](TreeStep step, pid_t at) {
        bool hit = step == TreeStep::member_signal && at == root;
        return hit && left->fetch_sub(1) > 0 ? EMFILE : 0;
    });
    ASSERT_TRUE(stop_service(shell, manager, "web"));
    EXPECT_FALSE(test::process_gone(root)) << "the failed ask ended the tree";
    ASSERT_TRUE(wait_status("web", "stopped"));
    EXPECT_LE(left->load(), 0) << "the ask was not made again";
    EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).empty(); }))
        << "left: " << live_pids_with(marker()).size();
}

TEST_F(StubbornTreeTest, TheRealEscalationWaitsFiveSeconds) {
    make_stubborn(Timings{});
    uint32_t pid = start_running("web");
    started_.push_back(pid);
    drain_events();
    auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop_service(shell, manager, "web"));
    std::this_thread::sleep_for(4800ms);
    EXPECT_EQ(kills_of(pid), 1u) << "killed again before the 5 s were up";
    ASSERT_TRUE(eventually([&] { return kills_of(pid) == 2; }, 3000ms));
    auto waited = std::chrono::steady_clock::now() - stopped_at;
    EXPECT_GE(waited, 5000ms);
    EXPECT_LT(waited, 6500ms);
    std::vector<Event> events;
    EXPECT_TRUE(collect_events(
        events, [](const std::vector<Event>& all) { return escalation_stages(all).size() == 2; }));
    EXPECT_EQ(escalation_stages(events),
              (std::vector<std::string>{"graceful/requested", "forced/timeout"}));
}

TEST_F(StubbornTreeTest, WithoutARecorderTheSameKillsHappenAndNothingIsRecorded) {
    shell = std::make_shared<RecordingShell>();
    ProcessTreeOps trees;
    trees.own = own_process_tree;
    // Shared: the manager keeps calling it from the teardown's shut-down, after this body.
    auto kills = std::make_shared<std::atomic<int>>(0);
    trees.kill = [kills](TreeRef) -> KillStatus {
        ++*kills;
        return {};
    };
    manager = std::make_shared<ProcessManager>(runtime, fast_timings(), trees);
    shell->manage(manager);
    ASSERT_TRUE(start_service(shell, manager, service("web", long_sleep())));
    ASSERT_TRUE(wait_status("web", "running"));
    uint32_t pid = *manager->services.lock().value()->at("web").pid;
    started_.push_back(pid);
    ASSERT_TRUE(stop_service(shell, manager, "web"));
    EXPECT_TRUE(eventually([&] { return kills->load() == 2; }));
    EXPECT_TRUE(drain_events().empty());
}

TEST(StopExpectations, AgentStopChecks) {
    struct Case {
        const char* name;
        StopObservation seen;
        uint64_t expected;
        const char* error;  // nullptr: success
    };
    const std::vector<Case> cases = {
        {"no record, expected 0", {false, 0, false, true}, 0, nullptr},
        {"no record, expected 3", {false, 0, false, true}, 3, "state-changed"},
        {"older run", {true, 7, true, true}, 5, "state-changed"},
        {"adopted current run", {true, 7, true, false}, 7, "not-owned"},
        {"owned current run", {true, 7, true, true}, 7, nullptr},
        {"inactive current run", {true, 7, false, false}, 7, nullptr},
    };
    for (const auto& c : cases) {
        auto r = check_stop_expectation(c.seen, c.expected);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        } else {
            EXPECT_TRUE(r) << c.name;
        }
    }
}

TEST_F(RuntimeTest, AgentStopOfAnOlderGenerationChangesNothing) {
    ASSERT_TRUE(start_service(shell, manager, service("web", long_sleep())));
    auto running = wait_status("web", "running");
    ASSERT_TRUE(running);
    uint64_t gen = (*running)["generation"];
    auto refused = stop_service_sequence(manager, shell, "web", gen - 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "state-changed");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(statuses_of("web").back()["process_status"], "running");
    EXPECT_TRUE(stop_service_sequence(manager, shell, "web", gen));
    EXPECT_TRUE(wait_status("web", "stopped"));
}

TEST_F(RuntimeTest, StopProjectCancelsItsStartAndStopsTheGivenIds) {
    WatchReceiver cancelled = add_project_operation("proj");
    ASSERT_TRUE(start_service(shell, manager, service("b", long_sleep())));
    ASSERT_TRUE(wait_status("b", "running"));
    ASSERT_TRUE(stop_project(shell, manager, "proj", {"a", "b"}));
    EXPECT_TRUE(cancelled.value());
    EXPECT_TRUE(manager->project_operations.lock().value()->empty());
    EXPECT_TRUE(wait_status("b", "stopped"));
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

Child spawn_sleeper(const std::string& marker) {
    SpawnOptions o;
    o.program = "/bin/bash";
    o.args = {"-c", "exec -a " + marker + " sleep 30"};
    auto spawned = spawn_process(o);
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error());
    return std::move(spawned->child);
}

TEST_F(RuntimeTest, AnAdoptedStopKillsOnlyProcessesThatAreStillTheSame) {
    Child kept = spawn_sleeper(marker());
    Child killed = spawn_sleeper(marker());
    ASSERT_TRUE(eventually([&] { return live_pids_with(marker()).size() == 2; }));
    uint32_t kept_pid = static_cast<uint32_t>(kept.pid());
    uint32_t killed_pid = static_cast<uint32_t>(killed.pid());
    auto identity = process_identity(killed_pid);
    ASSERT_TRUE(identity);
    {
        auto services = manager->services.lock();
        ServiceRuntime r = new_service_runtime("proj");
        r.generation = manager->next_generation();
        r.process_status = ProcessStatus::Adopted;
        r.owned = false;
        r.pid = killed_pid;
        r.adopted_pids = {kept_pid, killed_pid};
        // The first identity names an earlier process that had the same pid.
        r.adopted_identities = {{kept_pid, std::to_string(kept_pid) + ":0:1"},
                                {killed_pid, *identity}};
        (**services)["adopted"] = std::move(r);
    }
    ASSERT_TRUE(stop_service(shell, manager, "adopted"));
    auto gone = killed.wait_for(3000ms);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->signal, SIGKILL);
    // The late kill (shrunk timings) also leaves the other process alone.
    std::this_thread::sleep_for(fast_timings().adopted_rekill + 200ms);
    EXPECT_TRUE(process_alive(kept_pid));
    auto ops = operations(drain_events());
    EXPECT_EQ(ops, (std::vector<std::string>{"stop/requested", "stop/accepted"}))
        << "the stop stays parked until the sampler finds the processes gone";
    kept.kill();
    EXPECT_TRUE(kept.wait_for(3000ms));
}

// The adopted stop tries again while the run has not ended: each try ends whoever holds the
// adopted sockets then, and from the second on the adopted processes again; once the run's end
// is reported, it stops trying.
// An adopted stop of process 7 whose socket 501 a worker (8) that survives every kill holds;
// each kill answers `error` (0: sent) and is recorded.
struct AdoptedStopProbe {
    explicit AdoptedStopProbe(int error = 0) {
        stop.identities = {{7, "7:0:1"}};
        stop.sockets = {501};
        stop.wait = 50ms;
        stop.kill = [this, error](uint32_t pid, std::string_view) -> KillStatus {
            std::lock_guard<std::mutex> lock(mutex);
            kills.push_back(pid);
            if (error != 0) return fail_with(error);
            return {};
        };
        stop.holders_of = [](const std::vector<uint64_t>& sockets) {
            EXPECT_EQ(sockets, std::vector<uint64_t>{501});
            return std::vector<std::pair<uint32_t, std::string>>{{8, "8:0:2"}};
        };
    }
    std::vector<uint32_t> kills_so_far() {
        std::lock_guard<std::mutex> lock(mutex);
        return kills;
    }
    AdoptedStop stop;
    std::mutex mutex;
    std::vector<uint32_t> kills;
};

TEST_F(RuntimeTest, TheAdoptedStopTriesAgainUntilTheRunEnds) {
    AdoptedStopProbe probe;
    auto count = [&] { return probe.kills_so_far().size(); };
    WatchSender exit(false);
    TaskHandle task =
        spawn_handle(*runtime, escalate_adopted_stop(*runtime, probe.stop, exit.subscribe()));
    ASSERT_TRUE(eventually([&] { return count() >= 5; }));
    exit.send(true);
    ASSERT_TRUE(task.join_blocking(std::chrono::steady_clock::now() + 2s));
    auto kills = probe.kills_so_far();
    EXPECT_EQ(std::vector<uint32_t>(kills.begin(), kills.begin() + 5),
              (std::vector<uint32_t>{8, 7, 8, 7, 8}));
    size_t ended = count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count(), ended);
}

// Once a try reaches nothing (every process gone, or refused for good), the adopted stop
// stops trying; a failure that may pass (out of descriptors) is tried again.
TEST_F(RuntimeTest, TheAdoptedStopGivesUpOnlyWhenNothingCanBeReached) {
    struct Case {
        const char* name;
        int error;  // of every kill; 0: each kill is sent
        bool retried;
    };
    for (const Case& c :
         {Case{"refused for good", EPERM, false}, Case{"gone, or its pid reused", ESRCH, false},
          Case{"out of descriptors", EMFILE, true}, Case{"sent, the worker lives on", 0, true}}) {
        AdoptedStopProbe probe(c.error);
        auto count = [&] { return probe.kills_so_far().size(); };
        WatchSender exit(false);
        TaskHandle task =
            spawn_handle(*runtime, escalate_adopted_stop(*runtime, probe.stop, exit.subscribe()));
        std::this_thread::sleep_for(probe.stop.wait * 8);
        if (c.retried) {
            EXPECT_GE(count(), 5u) << c.name;
        } else {
            EXPECT_EQ(count(), 3u) << c.name << ": the holder, then one more try of both";
        }
        exit.send(true);
        ASSERT_TRUE(task.join_blocking(std::chrono::steady_clock::now() + 2s)) << c.name;
    }
}

// A stop never kills without end. Once a try has ended a process, holders none of its tries met
// (forked by a master out of sight) end it; so does the last try. Either way one line says why.
TEST_F(RuntimeTest, TheAdoptedStopEndsWithinItsBound) {
    struct Case {
        const char* name;
        int error;    // of every kill; 0: each kill is sent
        bool forked;  // each look finds a worker none met before
        std::vector<uint32_t> kills;
        const char* note;  // the line's start; none: no line
    };
    const char* again = "port :8080 is taken again by new processes";
    const char* last = "port :8080 is still held after 4 tries";
    for (const Case& c : {
             Case{"a master out of sight forks anew", 0, true, {100, 7}, again},
             Case{"a survivor, ended again up to the last try",
                  0,
                  false,
                  {8, 7, 8, 7, 8, 7, 8},
                  last},
             Case{"out of descriptors: nothing ended, each newcomer tried",
                  EMFILE,
                  true,
                  {100, 7, 101, 7, 102, 7, 103},
                  last},
             Case{"refused for good", EPERM, false, {8, 7, 8}, nullptr},
         }) {
        SCOPED_TRACE(c.name);
        AdoptedStopProbe probe(c.error);
        probe.stop.port = 8080;
        std::vector<std::string> notes;
        probe.stop.note = [&](std::string text) {
            std::lock_guard<std::mutex> lock(probe.mutex);
            notes.push_back(std::move(text));
        };
        if (c.forked) {
            auto next = std::make_shared<uint32_t>(100);
            probe.stop.holders_of = [next](const std::vector<uint64_t>&) {
                uint32_t pid = (*next)++;
                return std::vector<std::pair<uint32_t, std::string>>{
                    {pid, std::to_string(pid) + ":0:1"}};
            };
        }
        WatchSender exit(false);
        TaskHandle task =
            spawn_handle(*runtime, escalate_adopted_stop(*runtime, probe.stop, exit.subscribe()));
        ASSERT_TRUE(task.join_blocking(std::chrono::steady_clock::now() + 5s))
            << "the stop tried on and on";
        EXPECT_EQ(probe.kills_so_far(), c.kills);
        std::lock_guard<std::mutex> lock(probe.mutex);
        if (c.note) {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0].rfind(c.note, 0), 0u) << notes[0];
        } else {
            EXPECT_TRUE(notes.empty());
        }
    }
}

}  // namespace
}  // namespace qv::test
