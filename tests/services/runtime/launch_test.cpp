// The launch's own failure and race paths, provoked at the moment the tree is owned.

#include <atomic>

#include "platform/process_tree.hpp"
#include "services/service_start.hpp"
#include "support/runtime_fixture.hpp"

namespace qv::test {
namespace {

class LaunchTest : public RuntimeTest {
  protected:
    // Trees owned and killed for real; `at_own` runs right before ownership is confirmed,
    // while the launch holds no lock.
    void make_with_hook(std::function<Status(uint32_t)> at_own) {
        ProcessTreeOps trees;
        trees.own = [at_own](uint32_t pid) -> Status {
            auto hooked = at_own(pid);
            if (!hooked) return hooked;
            return own_process_tree(pid);
        };
        trees.kill = kill_process_tree;
        make_manager(fast_timings(), trees);
    }
};

TEST_F(LaunchTest, AFailedOwnershipKillsTheTreeAndCrashes) {
    make_with_hook([](uint32_t) -> Status { return fail("Operation not permitted (os error 1)"); });
    ASSERT_TRUE(start_service(shell, manager, service("web", long_sleep())));
    auto crashed = wait_status("web", "crashed");
    ASSERT_TRUE(crashed);
    EXPECT_EQ((*crashed)["failure"]["kind"], "signal");
    EXPECT_TRUE(eventually([&] {
        auto lines = system_lines("web");
        return !lines.empty() &&
               lines.back() ==
                   "quorvane: failed to own process tree: Operation not permitted (os error 1)";
    }));
    EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).empty(); }));
    // The start operation closes as failed when the launch task ends.
    std::vector<Event> events;
    EXPECT_TRUE(collect_events(events, [](const std::vector<Event>& all) {
        for (const auto& e : all)
            if (e.event == EventName::ServiceOperation && e.outcome == Outcome::Failed) return true;
        return false;
    }));
}

TEST_F(LaunchTest, ARecordReplacedDuringTheLaunchLosesOnlyTheOldTree) {
    std::atomic<uint64_t> newer{0};  // written by the launch's task, read here
    make_with_hook([&](uint32_t) -> Status {
        // A newer run takes the record while the old launch is between spawn and record.
        auto services = manager->services.lock();
        auto& r = (*services)->at("web");
        r.generation = manager->next_generation();
        newer = r.generation;
        r.revision = manager->next_revision();
        return {};
    });
    ASSERT_TRUE(start_service(shell, manager, service("web", long_sleep())));
    EXPECT_TRUE(eventually([&] { return newer.load() != 0; }));
    EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).empty(); }))
        << "the old run's tree was left running";
    std::this_thread::sleep_for(200ms);
    auto services = manager->services.lock();
    const auto& r = (*services)->at("web");
    EXPECT_EQ(r.generation, newer.load());
    EXPECT_EQ(r.process_status, ProcessStatus::Starting) << "the newer run was touched";
    EXPECT_TRUE(system_lines("web").empty());
}

TEST_F(LaunchTest, AStopSeenWhenThePidIsRecordedEndsTheNewTree) {
    make_with_hook([&](uint32_t) -> Status {
        auto services = manager->services.lock();
        (*services)->at("web").stop_requested->store(true);
        return {};
    });
    ASSERT_TRUE(start_service(shell, manager, service("web", long_sleep())));
    // It still announces the run, then kills it; the exit reads as stopped.
    auto stopped = wait_status("web", "stopped");
    ASSERT_TRUE(stopped);
    auto lines = system_lines("web");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("quorvane: started `", 0), 0u);
    EXPECT_TRUE(eventually([&] { return system_lines("web").back() == "quorvane: stopped"; }));
    EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).empty(); }));
    bool succeeded = false;
    for (const auto& e : drain_events())
        if (e.event == EventName::ServiceOperation && e.outcome == Outcome::Succeeded)
            succeeded = true;
    EXPECT_TRUE(succeeded) << "the start operation ends succeeded";
}

}  // namespace
}  // namespace qv::test
