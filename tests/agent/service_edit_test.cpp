// The service edit tool, called as dispatch calls it (host mutex and definitions lock held, the
// write admitted), against real folders and, for the restart hint, a real running service.

#include "agent/service_edit.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "config/config_owner.hpp"
#include "connections_fixture.hpp"
#include "services/admission.hpp"
#include "services/definitions.hpp"
#include "support/processes.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::kProjectApi;
using test::kProjectWeb;

constexpr const char* kLocal = "11111111-2222-4333-8444-555555555555";
constexpr const char* kScoped = "22222222-3333-4444-8555-666666666666";
constexpr const char* kSite = "7b7b7b7b-0000-4000-8000-000000000001";
constexpr const char* kDocs = "7b7b7b7b-0000-4000-8000-000000000002";

class ServiceEdit : public ::testing::Test {
  protected:
    ServiceEdit() : f({}, "run", members()) {}

    std::string members() {
        Service site =
            test::service(kSite, kProjectWeb, "site", (dir / "site").string(), "sleep 60");
        site.readiness = ReadinessConfig{"http", "http://127.0.0.1:4321/"};
        return test::config_members(
            {test::project(kProjectWeb, "web"), test::project(kProjectApi, "api")},
            {site, test::service(kDocs, kProjectWeb, "docs", (dir / "docs").string(), "make")});
    }

    void SetUp() override {
        fs::create_directories(dir / "site");
        fs::create_directories(dir / "docs");
        test::write_text(dir / "file.txt", "");
        Connection local = test::paired(kLocal, test::kTokenA, "Local MCP");
        local.trusted_local = true;
        Connection scoped = test::paired(kScoped, test::kTokenA, "all grants");
        scoped.grants = Grants{{test::grant(kProjectWeb, true, true, true, true)}, true, true};
        f.seed_registry(true, {local, scoped});
        host = f.start();
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        client.reset(pair[0]);
        peer.reset(pair[1]);
    }

    void TearDown() override { f.manager()->shutdown(); }

    Result<Json> run(const Json& changes, const char* connection = kLocal,
                     const std::string& service_id = kSite, const std::string& revision = "") {
        auto lock = host->guarded().lock();
        HostState& state = **lock;
        Json args{{"project_id", kProjectWeb},
                  {"service_id", service_id},
                  {"expected_app_instance_id", state.app_instance_id},
                  {"expected_revision", revision.empty() ? current_revision() : revision},
                  {"changes", changes}};
        const Connection c = *find_connection(state.registry.connections, connection);
        auto admitted = admit(f.manager()->admission, AdmissionKind::ConfigurationWrite);
        auto definitions = f.manager()->definitions_lock.lock();
        Request request;
        request.method = "update_service";
        request.arguments = std::move(args);
        // As dispatch does: the handler reads the state taken under the definitions lock.
        auto snapshot = f.shell()->state<ConfigOwner>()->snapshot();
        EXPECT_TRUE(snapshot.ok());
        ToolCall call{*host, state, c, request, client.get()};
        call.snapshot = &*snapshot;
        return handle_update_service(call);
    }

    std::string code(const Result<Json>& r) { return r.ok() ? "ok" : r.error(); }
    std::string current_revision() {
        return f.shell()->state<ConfigOwner>()->snapshot_reply()->revision;
    }
    Service saved(const std::string& id) {
        auto state = f.shell()->state<ConfigOwner>()->snapshot();
        for (const Service& s : state->config.services)
            if (s.id == id) return s;
        return {};
    }

    test::TempDir dir;
    test::AgentFixture f;
    std::shared_ptr<McpHost> host;
    UniqueFd client;
    UniqueFd peer;
};

TEST_F(ServiceEdit, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        Json changes;
        std::string code;
    };
    const Case cases[] = {
        {"a name of the wrong kind", {{"name", 5}}, "invalid-argument"},
        {"a readiness check on another host",
         {{"readiness", {{"mode", "http"}, {"url", "http://example.com:80/"}}}},
         "invalid-argument"},
        {"a readiness value that is no check", {{"readiness", "http"}}, "invalid-argument"},
        {"another service's name", {{"name", " docs "}}, "name-conflict"},
        {"a file as folder", {{"path", (dir / "file.txt").string()}}, "invalid-argument"},
        {"a relative folder", {{"path", "site"}}, "invalid-argument"},
        {"a blank command", {{"command", "   "}}, "invalid-argument"},
    };
    for (const Case& c : cases) EXPECT_EQ(code(run(c.changes)), c.code) << c.name;
    EXPECT_EQ(code(run({{"name", "x"}}, kScoped)), "unauthorized");
    EXPECT_EQ(code(run({{"name", "x"}}, kLocal, kSite, "9")), "state-changed");
    EXPECT_EQ(code(run({{"name", "x"}}, kLocal, uuid_v4())), "not-found-or-not-authorized");
    EXPECT_EQ(current_revision(), "0");
    EXPECT_TRUE(f.shell()->events_named("config-changed").empty());
}

TEST_F(ServiceEdit, SavesTheEditAndAnswersRedacted) {
    const std::string secret_command = "API_TOKEN=abc123 npm run dev";
    auto edited = run({{"name", "  site2 "}, {"command", secret_command}, {"readiness", nullptr}});
    ASSERT_TRUE(edited.ok()) << edited.error();
    EXPECT_EQ(dump_json(*edited),
              R"({"changed":true,"command":"[redacted] npm run dev","commit_revision":"1",)"
              R"("definition_redacted":true,"name":"site2","path":")" +
                  (dir / "site").string() + R"(","project_id":")" + kProjectWeb +
                  R"(","readiness":null,"restart_required":false,"service_id":")" + kSite +
                  R"(","started":false})");
    const Service stored = saved(kSite);
    EXPECT_EQ(stored.name, "site2");
    EXPECT_EQ(stored.command, secret_command);
    EXPECT_FALSE(stored.readiness);
    EXPECT_EQ(test::config_changes(f), std::vector<std::string>{"mcp 1"});
    EXPECT_TRUE(f.manager()->admission->definitions_settled());

    // A second edit based on the same reading is stale.
    EXPECT_EQ(code(run({{"name", "site3"}}, kLocal, kSite, "0")), "state-changed");

    // The saved values again: nothing changes, nothing is committed or announced...
    auto same = run({{"name", "site2"}, {"command", secret_command}, {"path", stored.path}});
    ASSERT_TRUE(same.ok());
    EXPECT_EQ((*same)["changed"], false);
    EXPECT_EQ((*same)["commit_revision"], "1");
    EXPECT_EQ(test::config_changes(f).size(), 1u);
    // ...but a client that has gone is still told so.
    peer.reset();
    EXPECT_EQ(code(run({{"name", "site2"}})), "unavailable");
    EXPECT_EQ(code(run({{"name", "site9"}})), "unavailable");
    EXPECT_EQ(saved(kSite).name, "site2");
}

TEST_F(ServiceEdit, RunningServiceKeepsRunningAndNeedsARestart) {
    Service site = saved(kSite);
    ASSERT_EQ(f.call("start_service", Json{{"service", to_document(site)}}), "null");
    ASSERT_TRUE(f.shell()->wait_for_match(
        "service-status",
        [](const OrderedJson& p) { return p["status"] == "running" || p["status"] == "starting"; },
        10000));

    auto edited = run({{"command", "sleep 61"}});
    ASSERT_TRUE(edited.ok()) << edited.error();
    EXPECT_EQ((*edited)["changed"], true);
    EXPECT_EQ((*edited)["restart_required"], true);
    EXPECT_EQ((*edited)["started"], false);
    auto status = one_service_status(*f.manager(), kSite);
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->status == ProcessStatus::Running ||
                status->status == ProcessStatus::Starting);
    EXPECT_FALSE(status->config_matches);

    // A service that is not running needs no restart.
    auto docs = run({{"command", "make all"}}, kLocal, kDocs);
    ASSERT_TRUE(docs.ok()) << docs.error();
    EXPECT_EQ((*docs)["restart_required"], false);
    EXPECT_EQ(f.call("stop_service", Json{{"serviceId", kSite}}), "null");
}

}  // namespace
}  // namespace qv
