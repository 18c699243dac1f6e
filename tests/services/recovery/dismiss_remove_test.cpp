// Dismissing a crash and removing a deleted service's runtime state, through the command rows,
// against real crashed and running services.

#include "support/recovery_fixture.hpp"

namespace qv::test {
namespace {

class DismissTest : public RecoveryTest {
  protected:
    // Starts svc (saved) and waits until it has crashed; its status then.
    OrderedJson crashed(const Service& svc) {
        EXPECT_EQ(recover(svc.id, generation_of(svc.id), std::nullopt, "retry"), "null");
        auto status = wait_status(svc.id, "crashed");
        EXPECT_TRUE(status);
        return status ? *status : OrderedJson();
    }
    // Waits until a "service-log" of id has sent a line that begins with `prefix`.
    bool sent_line(const std::string& id, const std::string& prefix) {
        return shell
            ->wait_for_match(
                "service-log",
                [&](const OrderedJson& p) {
                    if (p["service_id"] != id) return false;
                    for (const auto& l : p["lines"])
                        if (l["text"].get<std::string>().rfind(prefix, 0) == 0) return true;
                    return false;
                },
                5000)
            .has_value();
    }
    std::string dismiss(const std::string& id, uint64_t generation, uint64_t revision) {
        return call("dismiss_service_crash",
                    {{"serviceId", id}, {"generation", generation}, {"revision", revision}});
    }
};

TEST_F(DismissTest, AStaleViewIsRefusedAndTheCurrentCrashGoesBackToIdle) {
    Service web = service("web", "exit 3");
    Service up = service("up", long_sleep());
    save({web, up});
    OrderedJson c = crashed(web);
    uint64_t generation = c["generation"];
    uint64_t revision = c["revision"];

    EXPECT_EQ(dismiss("web", generation, revision - 1), R"(reject:"state-changed")");
    EXPECT_EQ(dismiss("web", generation + 1, revision), R"(reject:"state-changed")");
    save({up});
    EXPECT_EQ(dismiss("web", generation, revision), R"(reject:"state-changed")");
    save({web, up});
    auto begun = begin_update_finalization(*manager, false, *shell);
    ASSERT_TRUE(begun && begun->empty());
    EXPECT_EQ(dismiss("web", generation, revision),
              R"(reject:"Update finalization is in progress.")");
    abort_update_finalization(*manager);
    EXPECT_EQ(with_record("web", [](ServiceRuntime& r) { return r.revision; }), revision);

    // Something that runs is never dismissed.
    EXPECT_EQ(recover("up", 0, std::nullopt, "retry"), "null");
    auto running = wait_status("up", "running");
    ASSERT_TRUE(running);
    EXPECT_EQ(dismiss("up", (*running)["generation"], (*running)["revision"]),
              R"(reject:"state-changed")");
    // The crash's and the start's own events end with their system lines; after them only the
    // dismissal emits.
    ASSERT_TRUE(sent_line("web", "quorvane: process exited with code 3"));
    ASSERT_TRUE(sent_line("up", "quorvane: started"));

    const size_t before = shell->events().size();
    std::string reply = dismiss("web", generation, revision);
    auto status = parse_ordered_json(reply);
    ASSERT_TRUE(status) << reply;
    EXPECT_EQ((*status)["status"], "idle");
    EXPECT_EQ((*status)["exit_code"], nullptr);
    EXPECT_EQ((*status)["failure"], nullptr);
    EXPECT_EQ((*status)["config_matches"], true);
    uint64_t fresh = (*status)["generation"];
    EXPECT_GT(fresh, (*running)["generation"].get<uint64_t>());  // the next global generation
    EXPECT_GT((*status)["revision"].get<uint64_t>(), revision);
    // Late steps of the dismissed run see their stop flag.
    EXPECT_TRUE(with_record("web", [](ServiceRuntime& r) { return r.stop_requested->load(); }));

    auto events = shell->events();
    std::vector<std::string> sent;
    for (size_t i = before; i < events.size(); ++i)
        sent.push_back(events[i].event + " " + dump_json(events[i].payload));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "service-status " + reply);
    EXPECT_EQ(sent[1], R"(service-ports {"ports":{"web":[]}})");
    EXPECT_EQ(sent[2], R"(service-metrics {"metrics":{"web":null}})");
    // Now idle, the same view is stale.
    EXPECT_EQ(dismiss("web", fresh, (*status)["revision"]), R"(reject:"state-changed")");
    EXPECT_EQ(call("stop_service", {{"serviceId", "up"}}), "null");
}

TEST_F(DismissTest, RemovingStateKillsNothingAndDropsOnlyWhatIsNotRunning) {
    Service up = service("up", long_sleep());
    Service gone = service("gone", "echo bye; exit 1");
    save({up, gone});
    EXPECT_EQ(recover("up", 0, std::nullopt, "retry"), "null");
    ASSERT_TRUE(wait_status("up", "running"));
    crashed(gone);
    // The start's and the crash's own events end with their system lines.
    ASSERT_TRUE(sent_line("up", "quorvane: started"));
    ASSERT_TRUE(sent_line("gone", "quorvane: process exited with code 1"));
    ASSERT_TRUE(eventually([&] { return live_pids_with(marker()).size() == 2; }));
    const size_t before = shell->events().size();

    for (const std::string id : {"up", "gone", "never-seen"}) {
        EXPECT_EQ(call("remove_service_state", {{"serviceId", id}}), "null") << id;
        EXPECT_FALSE(manager->terminals.terminal_read(id, 0)) << id;
        EXPECT_TRUE(manager->logs.lines(id).empty()) << id;
    }
    EXPECT_EQ(shell->events().size(), before);  // no event
    auto statuses = parse_ordered_json(call("get_statuses", Json::object()));
    ASSERT_TRUE(statuses);
    EXPECT_TRUE(statuses->contains("up"));
    EXPECT_FALSE(statuses->contains("gone"));
    // The running service goes on, flagged to stop, until it is stopped.
    EXPECT_EQ(live_pids_with(marker()).size(), 2u);
    EXPECT_TRUE(with_record("up", [](ServiceRuntime& r) { return r.stop_requested->load(); }));
    EXPECT_EQ(call("stop_service", {{"serviceId", "up"}}), "null");
    EXPECT_TRUE(eventually([&] { return live_pids_with(marker()).empty(); }));
}

}  // namespace
}  // namespace qv::test
