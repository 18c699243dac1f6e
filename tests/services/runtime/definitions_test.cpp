// The re-match of every service after a committed change, "config-changed" and "get_statuses".

#include "services/definitions.hpp"

#include "config/config_owner.hpp"
#include "services/service_start.hpp"
#include "support/runtime_fixture.hpp"

namespace qv::test {
namespace {

// Runs definition changes through the commit and publish path and checks what running services are
// told about them. The fixture's save commits a whole config through the ConfigOwner, then
// publishes the new epoch and revision on the shell, where the tests read back the recorded
// events. Service records live in the manager behind their own lock, so tests either start a real
// service or plant records there before saving. Events pile up in the shell until it is cleared,
// so each count covers what came since the last clear.
class DefinitionsTest : public RuntimeTest {
  protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        auto owner = open_config_owner(*shell);
        ASSERT_TRUE(owner) << owner.error();
        this->owner = *owner;
    }

    // Commits services as the front end's save would, then publishes as every committer does.
    void save(std::vector<Service> services, std::optional<std::string> write_id) {
        // Held until save returns, so the snapshot, the commit and the publish all happen under
        // one hold of the lock.
        auto lock = manager->definitions_lock.lock();
        ASSERT_TRUE(lock);
        auto snap = owner->snapshot_reply();
        ASSERT_TRUE(snap);
        AppConfig config;
        config.services = std::move(services);
        Project project;
        project.id = "proj";
        project.name = "Project";
        // The same project and action go into each save, so a test's saves differ only in their
        // services.
        ProjectAction build;
        build.id = "act";
        build.name = "Build";
        project.actions = {build};
        config.projects = {project};
        // The commit is tied to the epoch and revision just read, which is why the snapshot comes
        // first.
        CommitGuard guard{WriterKind::FrontendSave, Expectation{snap->store_epoch, snap->revision}};
        auto committed = owner->transact(guard, frontend_save_change(config));
        ASSERT_TRUE(committed) << committed.error();
        ASSERT_TRUE(publish_config_changed(*shell, {committed->store_epoch, committed->revision},
                                           "ui", write_id));
    }

    std::shared_ptr<ConfigOwner> owner;
};

TEST(DefinitionEquality, CommandPathAndReadinessOnly) {
    Service a{"id",   "p",         "name",
              "/srv", "npm start", ReadinessConfig{"http", "http://localhost:3000"}};
    Service renamed = a;
    renamed.name = "other";
    renamed.project_id = "q";
    Service moved = a;
    moved.path = "/srv2";
    Service other_url = a;
    // Copying the service copied its readiness too, so this edit leaves a's URL alone.
    other_url.readiness->url = "http://localhost:3001";
    Service no_readiness = a;
    no_readiness.readiness.reset();
    EXPECT_TRUE(service_definition_equal(a, renamed));
    EXPECT_FALSE(service_definition_equal(a, moved));
    EXPECT_FALSE(service_definition_equal(a, other_url));
    EXPECT_FALSE(service_definition_equal(a, no_readiness));
    // A missing definition equals no service, while two missing readiness configs count as equal.
    EXPECT_FALSE(service_definition_equal(std::nullopt, a));
    EXPECT_TRUE(readiness_config_equal(std::nullopt, std::nullopt));
}

TEST_F(DefinitionsTest, ASaveRematchesRunningServicesAndAnnouncesTheChange) {
    Service web = service("web", long_sleep());
    save({web}, "11111111-1111-4111-8111-111111111111");
    ASSERT_TRUE(start_service(shell, manager, web));
    ASSERT_TRUE(wait_status("web", "running"));

    auto changed = shell->events_named("config-changed");
    ASSERT_EQ(changed.size(), 1u);
    auto snap = owner->snapshot_reply();
    // The whole text is compared, so key order matters, and so does the revision being a quoted
    // string.
    EXPECT_EQ(dump_json(changed[0].payload),
              R"({"store_epoch":")" + snap->store_epoch +
                  R"(","revision":"1","origin":"ui",)"
                  R"("ui_write_id":"11111111-1111-4111-8111-111111111111"})");

    // Only the name changes: no status.
    shell->clear();
    Service renamed = web;
    renamed.name = "Web server";
    save({renamed}, std::nullopt);
    EXPECT_TRUE(shell->events_named("service-status").empty());
    auto plain = shell->events_named("config-changed");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_TRUE(plain[0].payload["ui_write_id"].is_null());
    EXPECT_EQ(plain[0].payload["revision"], "2");

    // The command changes: one status, no longer matching; the old command again: matching.
    shell->clear();
    // Copied from web, not from renamed, so the name goes back as well; only the command counts
    // towards the match.
    Service edited = web;
    edited.command = "npm run dev";
    save({edited}, std::nullopt);
    auto off = shell->events_named("service-status");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].payload["config_matches"], false);
    EXPECT_EQ(shell->events().back().event, "config-changed") << "statuses go before the change";
    // The run is held against the definition it was started with, not the last one saved, so
    // saving web again makes it match. Nothing was cleared since the edit, hence two statuses,
    // with the new one at index 1.
    save({web}, std::nullopt);
    auto back = shell->events_named("service-status");
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].payload["config_matches"], true);
    // This is the status's own numeric revision, which must grow from one status to the next; the
    // config revision above is a string.
    EXPECT_GT(back[1].payload["revision"].get<uint64_t>(),
              off[0].payload["revision"].get<uint64_t>());

    // The recorder learned the project's action.
    EXPECT_EQ(diag.handle.action_project("act"), std::optional<std::string>("proj"));
}

TEST_F(DefinitionsTest, RemovingARunningServiceFlagsItsRunToStop) {
    Service web = service("web", long_sleep());
    save({web}, std::nullopt);
    ASSERT_TRUE(start_service(shell, manager, web));
    ASSERT_TRUE(wait_status("web", "running"));
    // Drops the statuses of the start, so the single one counted below comes from the removal.
    shell->clear();
    save({}, std::nullopt);
    auto statuses = shell->events_named("service-status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].payload["config_matches"], false);
    auto services = manager->services.lock();
    // The record must outlast its definition, as at() throws for a missing key. Only the stop flag
    // is checked here, not the end of the process.
    EXPECT_TRUE((*services)->at("web").stop_requested->load());
}

TEST_F(DefinitionsTest, ARecordWithoutADefinitionNeverMatchesAndConflictsFollow) {
    {
        // The inner block gives the lock back before save re-matches these records.
        auto services = manager->services.lock();
        ServiceRuntime bare = new_service_runtime("proj");
        // Set to true by hand so that the re-match has something to turn false.
        bare.config_matches = true;
        (**services)["bare"] = std::move(bare);
        ServiceRuntime conflicted = new_service_runtime("proj");
        conflicted.definition = service("c", "npm start");
        conflicted.config_matches = true;
        conflicted.process_status = ProcessStatus::Crashed;
        conflicted.conflict = PortConflict{};
        conflicted.conflict->config_matches = true;
        (**services)["c"] = std::move(conflicted);
    }
    Service c_edited = service("c", "npm run dev");
    // The saved list does contain the id "bare", but its record holds no definition to compare, so
    // it still cannot match.
    save({service("bare", "true"), c_edited}, std::nullopt);
    auto statuses = shell->events_named("service-status");
    ASSERT_EQ(statuses.size(), 2u);
    for (const auto& s : statuses) EXPECT_EQ(s.payload["config_matches"], false);
    // Index 1 has to be c's status, after bare's, since only c was given a conflict; its flag
    // turns false along with the record's.
    EXPECT_EQ(statuses[1].payload["conflict"]["config_matches"], false);
}

TEST_F(DefinitionsTest, GetStatusesListsEveryRecordAndOneStatusFallsBackToIdle) {
    auto none = all_service_statuses(*manager);
    ASSERT_TRUE(none);
    EXPECT_EQ(dump_json(to_json(*none)), "{}");
    {
        auto services = manager->services.lock();
        (**services)["idle"] = new_service_runtime("proj");
    }
    // Only begin_start is called, which is enough for web to be listed as Starting.
    auto prepared = begin_start(manager, shell, service("web", "true"));
    ASSERT_TRUE(prepared);
    auto all = all_service_statuses(*manager);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(all->at("idle").status, ProcessStatus::Idle);
    EXPECT_EQ(all->at("web").status, ProcessStatus::Starting);
    auto json = to_json(*all);
    EXPECT_EQ(json["web"]["service_id"], "web");

    // An id without a record is not an error: it yields a status with revision and generation 0
    // that counts as matching.
    auto unknown = one_service_status(*manager, "nope");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->revision, 0u);
    EXPECT_EQ(unknown->generation, 0u);
    EXPECT_TRUE(unknown->config_matches);
}

}  // namespace
}  // namespace qv::test
