#include "config/config_commands.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "config/config_owner.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDocument =
    R"({"projects":[{"id":"p1","name":"Shop","actions":[{"id":"a1","name":"Seed","command":"make seed"},)"
    R"({"id":"a2","name":"Lint","command":"make lint"}]},{"id":"p2","name":"Blog",)"
    R"("actions":[{"id":"a3","name":"Build","command":"hugo"}]}],)"
    R"("services":[{"id":"s1","project_id":"p1","name":"api","path":"/srv","command":"run"}],)"
    R"("menu_bar_notice_sent":true,"last_project_id":"p2",)"
    R"("_quorvane_native":{"schema_version":1,"store_epoch":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
    R"("revision":"12","creation_receipts":[],"created_projects":{}}})";

struct LoadCommands : ::testing::Test {
    test::TempDir dir;
    AppFolders folders{dir / "xdg" / kAppIdentifier, dir / "data", dir / "run"};
    RecordingShell app{folders};
    DiagnosticsParts diagnostics = create_diagnostics();

    void SetUp() override { app.manage(std::make_shared<Diagnostics>(diagnostics.handle)); }

    void open_owner(const std::string& text) {
        fs::create_directories(folders.config);
        test::write_text(folders.config / kConfigFileName, text);
        auto owner = open_config_owner(app);
        ASSERT_TRUE(owner.ok()) << owner.error();
    }

    std::vector<Event> drain() {
        std::vector<Event> events;
        while (auto m = diagnostics.receiver.try_receive())
            events.push_back(std::get<EventMessage>(*m).event);
        return events;
    }

    // One "config.operation" of kind load: requested, accepted and the closing outcome.
    void expect_one_load(Outcome closing) {
        auto events = drain();
        ASSERT_EQ(events.size(), 3u);
        const Outcome outcomes[] = {Outcome::Requested, Outcome::Accepted, closing};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(events[i].event, EventName::ConfigOperation);
            EXPECT_EQ(events[i].outcome, outcomes[i]);
            EXPECT_EQ(events[i].scope, std::vector<Scope>{app_scope()});
            EXPECT_EQ(events[i].facts.at("kind"), "load");
            EXPECT_EQ(events[i].facts.at("schema"), 0);
            ASSERT_TRUE(events[i].operation.has_value());
            EXPECT_EQ(events[i].operation, events[0].operation);
        }
        EXPECT_EQ(events[2].severity,
                  closing == Outcome::Failed ? Severity::Error : Severity::Info);
        EXPECT_EQ(diagnostics.handle.shared().invalid.load(), 0u);
    }
};

TEST_F(LoadCommands, LoadConfigAnswersTheWholeConfigurationInDeclarationOrder) {
    open_owner(kDocument);
    auto reply = load_config_command(app);
    ASSERT_TRUE(reply.ok()) << reply.error();
    std::vector<std::string> keys;
    for (const auto& [key, _] : reply->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"projects", "services", "display", "last_project_id",
                                              "menu_bar_notice_sent"}));
    EXPECT_EQ(reply->at("menu_bar_notice_sent"), true);
    EXPECT_EQ(reply->at("last_project_id"), "p2");
    EXPECT_EQ(reply->at("projects").size(), 2u);
    EXPECT_EQ(reply->at("projects")[0].begin().key(), "id");
    expect_one_load(Outcome::Succeeded);
}

TEST_F(LoadCommands, SnapshotAnswersEpochAndRevisionWithoutTheNoticeFlag) {
    open_owner(kDocument);
    auto reply = load_config_snapshot_command(app);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->store_epoch, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(reply->revision, "12");
    EXPECT_FALSE(reply->config.contains("menu_bar_notice_sent"));
    EXPECT_EQ(reply->config.at("projects").size(), 2u);
    EXPECT_EQ(dump_json(to_json(*reply)).substr(0, 10), R"({"config":)");
    expect_one_load(Outcome::Succeeded);
}

TEST_F(LoadCommands, EachLoadRefreshesTheKnownActions) {
    open_owner(kDocument);
    EXPECT_EQ(diagnostics.handle.action_project("a3"), std::nullopt);
    ASSERT_TRUE(load_config_snapshot_command(app).ok());
    EXPECT_EQ(diagnostics.handle.action_project("a1"), "p1");
    EXPECT_EQ(diagnostics.handle.action_project("a2"), "p1");
    EXPECT_EQ(diagnostics.handle.action_project("a3"), "p2");

    // A commit that drops project p2 reaches the table at the next load.
    auto owner = app.state<ConfigOwner>();
    auto before = *owner->snapshot_reply();
    AppConfig config = owner->snapshot()->config;
    config.projects.pop_back();
    ASSERT_TRUE(
        owner
            ->transact({WriterKind::FrontendSave, Expectation{before.store_epoch, before.revision}},
                       frontend_save_change(config))
            .ok());
    ASSERT_TRUE(load_config_command(app).ok());
    EXPECT_EQ(diagnostics.handle.action_project("a3"), std::nullopt);
    EXPECT_EQ(diagnostics.handle.action_project("a1"), "p1");
}

TEST_F(LoadCommands, WithoutAnOwnerBothAnswerUnavailableAndTheLoadFails) {
    ASSERT_FALSE(load_config_snapshot_command(app).ok());
    expect_one_load(Outcome::Failed);
    auto reply = load_config_command(app);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Configuration owner unavailable.");
    EXPECT_EQ(load_config_snapshot_command(app).error(), "Configuration owner unavailable.");
}

TEST_F(LoadCommands, WithoutARecorderTheRepliesAreTheSame) {
    open_owner(kDocument);
    RecordingShell bare{folders};
    bare.manage(app.state<ConfigOwner>());
    auto plain = load_config_command(bare);
    auto recorded = load_config_command(app);
    ASSERT_TRUE(plain.ok() && recorded.ok());
    EXPECT_EQ(dump_json(*plain), dump_json(*recorded));
    EXPECT_EQ(load_config_snapshot_command(bare).value(),
              load_config_snapshot_command(app).value());
}

TEST_F(LoadCommands, AfterRecoveryTheSnapshotIsFreshAndEmpty) {
    open_owner("{ this is not json");
    auto reply = load_config_snapshot_command(app);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->revision, "0");
    EXPECT_TRUE(is_uuid_text(reply->store_epoch));
    EXPECT_NE(reply->store_epoch, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_TRUE(reply->config.at("projects").empty());
    EXPECT_TRUE(reply->config.at("services").empty());
}

}  // namespace
}  // namespace qv
