// Runtime shut-down and update finalization against real services.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process_tree.hpp"
#include "services/service_start.hpp"
#include "support/runtime_fixture.hpp"

namespace qv::test {
namespace {

// Runs the manager's shut-down against real processes and fabricated entries, then checks what is
// left alive, how long the call took and which starts are refused afterwards. Process trees are
// found through the fixture's marker, while service states arrive as status events or flags. Two
// tests swap in their own tree operations through make_manager to hold a launch at a chosen point
// or to record kills. The last test moves on to update finalization, whose gate refuses starts
// separately from quitting and is undone by an abort.
TEST_F(RuntimeTest, ShutdownEndsARunningAndAStartingServiceAndRefusesLaterStarts) {
    ASSERT_TRUE(start_service(shell, manager, service("running", long_sleep())));
    ASSERT_TRUE(wait_status("running", "running"));
    // The second start is still on its way to a process when the shut-down begins.
    ASSERT_TRUE(start_service(shell, manager, service("starting", long_sleep())));
    // Only the call itself is timed; the processes' end and the status changes are polled for
    // afterwards.
    auto began = std::chrono::steady_clock::now();
    manager->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2000ms);

    EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).empty(); }))
        << "a process of either tree survived the shut-down";
    EXPECT_TRUE(wait_status("running", "stopped"));
    EXPECT_TRUE(wait_status("starting", "stopped"));
    auto later = start_service(shell, manager, service("later", "true"));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "application is quitting");
}

// The start's process exists, but the launch has not recorded its id when the shut-down begins:
// the tree must still end, whichever of the two gets to it.
TEST_F(RuntimeTest, ShutdownEndsAStartWhoseProcessExistsButIsNotRecordedYet) {
    // Shared with the launch's ownership step, which may outlive this test's locals.
    struct Hold {
        // Guards pid and release. The one condition variable carries both signals, pid from the
        // launch to the test and release back again, so each waiter checks its own predicate.
        std::mutex mutex;
        std::condition_variable cv;
        // Zero until the ownership step has run; the test waits for any other value.
        uint32_t pid = 0;
        bool release = false;
        void let_go() {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
            cv.notify_all();
        }
    };
    auto hold = std::make_shared<Hold>();
    ProcessTreeOps trees;
    trees.own = [hold](uint32_t pid) -> Status {
        {
            std::unique_lock<std::mutex> lock(hold->mutex);
            hold->pid = pid;
            hold->cv.notify_all();
            // The wait gives up the mutex, so the test can read pid and let_go can set release.
            // After 10s the launch goes on even if nobody released it.
            hold->cv.wait_for(lock, 10s, [&] { return hold->release; });
        }
        return own_process_tree(pid);
    };
    trees.kill = kill_process_tree;
    // The hooks belong to the manager built here, so this comes before the start.
    make_manager(fast_timings(), trees);

    ASSERT_TRUE(start_service(shell, manager, service("starting", long_sleep())));
    bool held = [&] {
        std::unique_lock<std::mutex> lock(hold->mutex);
        return hold->cv.wait_for(lock, 10s, [&] { return hold->pid != 0; });
    }();
    if (!held || !eventually([&] { return !live_pids_with(marker()).empty(); })) {
        // FAIL returns from the test, so the launch is released first instead of sitting out its
        // 10s.
        hold->let_go();
        FAIL() << "the start never reached its process";
    }
    // Shut-down needs a thread of its own because the launch is released while it is under way.
    std::thread quitting([&] { manager->shutdown(); });
    // Seeing quitting first proves the shut-down began before the release. A failed expectation
    // does not return, so the join below still runs; destroying a joinable thread would terminate
    // the program.
    EXPECT_TRUE(eventually([&] { return manager->quitting(); }));
    hold->let_go();
    quitting.join();

    EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).empty(); }))
        << "the tree of a start caught by the shut-down survived it";
    EXPECT_TRUE(wait_status("starting", "stopped"));
}

TEST_F(RuntimeTest, ShutdownGivesAStartThatNeverSpawnsAboutItsWaitAndFlagsIt) {
    // Prepared without a launch: it never gets a process id.
    auto prepared = begin_start(manager, shell, service("stuck", "true"));
    ASSERT_TRUE(prepared);
    auto began = std::chrono::steady_clock::now();
    manager->shutdown();
    auto took = std::chrono::steady_clock::now() - began;
    // The lower bound shows that the shut-down waited for the start, the upper one that it gave up
    // on it.
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_TRUE(prepared->stop_requested->load());
}

// The second kill pass waits its pause only after the first pass killed a tree.
TEST_F(RuntimeTest, ShutdownWaitsBeforeItsSecondKillOnlyWhenItKilledSomething) {
    struct Kills {
        std::mutex mutex;
        std::vector<std::pair<uint32_t, std::chrono::steady_clock::time_point>> seen;
    };
    auto kills = std::make_shared<Kills>();
    ProcessTreeOps trees = platform_process_trees();
    // Notes the pid and time before passing the kill on, with the mutex released by then so that
    // the real kill does not run under it.
    trees.kill = [kills](TreeRef tree) {
        {
            std::lock_guard<std::mutex> lock(kills->mutex);
            kills->seen.emplace_back(tree.pid, std::chrono::steady_clock::now());
        }
        return kill_process_tree(tree);
    };
    Timings timings = fast_timings();
    // Longer than the 1500ms allowed below, so a pause taken with nothing killed would fail that
    // check.
    timings.shutdown_second_kill = 3000ms;

    make_manager(timings, trees);
    auto began = std::chrono::steady_clock::now();
    manager->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms) << "nothing to kill, yet it waited";
    EXPECT_TRUE(kills->seen.empty());

    // The first manager has already shut down, so the second half needs a new one.
    make_manager(timings, trees);
    ASSERT_TRUE(start_service(shell, manager, service("web", long_sleep())));
    ASSERT_TRUE(wait_status("web", "running"));
    manager->shutdown();
    // The two passes (the exit watcher's own clean-up may kill in between).
    std::lock_guard<std::mutex> lock(kills->mutex);
    ASSERT_GE(kills->seen.size(), 2u);
    EXPECT_EQ(kills->seen.front().first, kills->seen.back().first);
    // First and last kill are compared, so extra ones in between do not matter: kills at 0, 40 and
    // 3010ms give 3010ms and pass.
    EXPECT_GE(kills->seen.back().second - kills->seen.front().second, 3000ms);
}

TEST_F(RuntimeTest, ShutdownCancelsProjectStartsAndLeavesAdoptedServicesAlone) {
    WatchReceiver cancelled = add_project_operation("proj");
    StopFlag adopted_flag;
    {
        auto services = manager->services.lock();
        ServiceRuntime r = new_service_runtime("proj");
        r.process_status = ProcessStatus::Adopted;
        r.owned = false;
        r.adopted_pids = {1};
        // Taken before r is moved into the map, after which r must not be read.
        adopted_flag = r.stop_requested;
        (**services)["adopted"] = std::move(r);
    }
    manager->shutdown();
    EXPECT_TRUE(cancelled.value());
    EXPECT_TRUE(manager->project_operations.lock().value()->empty());
    EXPECT_FALSE(adopted_flag->load());
    EXPECT_TRUE(manager->quitting());
}

TEST_F(RuntimeTest, FinalizationSeesRunningServicesAndActions) {
    ASSERT_TRUE(start_service(shell, manager, service("web", long_sleep())));
    ASSERT_TRUE(wait_status("web", "running"));
    ActionRunState build;
    build.running = true;
    manager->action_runs.lock().value()->emplace("build", std::move(build));
    shell->set_main_window({true, true, false, false});

    auto automatic = begin_update_finalization(*manager, true, *shell);
    ASSERT_TRUE(automatic);
    EXPECT_EQ(dump_json(to_json(*automatic)), R"(["services","actions"])");
    shell->set_main_window({true, true, true, false});
    // Only the third window value differs from the call above, and it alone adds "window-hidden".
    auto minimized = begin_update_finalization(*manager, true, *shell);
    ASSERT_TRUE(minimized);
    EXPECT_EQ(dump_json(to_json(*minimized)), R"(["services","actions","window-hidden"])");

    // With false for automatic, the same running service and action are not reported, and the
    // finalization goes ahead and closes the gate to starts.
    auto manual = begin_update_finalization(*manager, false, *shell);
    ASSERT_TRUE(manual);
    EXPECT_TRUE(manual->empty());
    auto refused = start_service(shell, manager, service("other", "true"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Update finalization is in progress.");

    // The installer's shut-down, then a failed install: the gate opens and quitting clears.
    manager->shutdown();
    abort_update_finalization(*manager);
    EXPECT_FALSE(manager->quitting());
    manager->action_runs.lock().value()->clear();
    // Succeeds only if both refusals are gone, the finalization gate's and the quitting one.
    EXPECT_TRUE(start_service(shell, manager, service("again", "true")));
}

}  // namespace
}  // namespace qv::test
