// What an agent does with a paired connection, end to end: the connection made through the
// command rows, every tool call one request on the real socket with the token from its profile,
// creations by preview and apply checked in config.json and in the events the front end gets.

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "config/config_owner.hpp"
#include "connections_fixture.hpp"
#include "protocol/envelope.hpp"
#include "support/processes.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::config_changes;
using test::grant;
using test::grants_json;
using test::kProjectWeb;
using test::outcome;
using test::replied;

// An agent holding one connection's profile.
class Agent {
  public:
    // Finds the profile the way a client would: the second entry of args in the TOML text is the
    // path, and the file there is read as a record and then as a profile. A missing path or an
    // unreadable record doesn't stop the constructor. It leaves a default Profile, so a broken
    // pairing shows up as a failed first call.
    Agent(const test::AgentFixture& f, const std::string& connection_text) : f_(f) {
        toml::table t = toml::parse(connection_text);
        auto path = t["mcp_servers"]["quorvane"]["args"][1].value<std::string>();
        auto value = parse_record_text(test::read_text(path.value_or("")));
        if (value) profile_ = read_profile(*value).value_or(Profile{});
    }

    const std::string& id() const { return profile_.connection_id; }

    // Builds the whole request from the profile, so the id, token and store epoch are the ones
    // pairing wrote to disk and not values the test already knows. A new client is opened on the
    // socket for each call, so no call depends on an earlier one's connection.
    Json call(const std::string& tool, Json arguments) {
        Request r;
        r.id = uuid_v4();
        r.connection_id = profile_.connection_id;
        r.token = profile_.token;
        r.store_epoch = profile_.store_epoch;
        r.method = tool;
        r.arguments = std::move(arguments);
        test::Client client(f_.socket_path());
        return test::reply_result(client.exchange(*request_line(r)));
    }

  private:
    // Held by reference, so the fixture must outlive the agent. It does here, since agents are
    // locals of a test body and the fixture is a member of the test.
    const test::AgentFixture& f_;
    Profile profile_;
};

Json service_input(const std::string& name, const fs::path& path, const std::string& command) {
    return Json{{"name", name}, {"path", path.string()}, {"command", command}};
}

class AgentFlow : public ::testing::Test {
  protected:
    // The configuration starts with one project and no services, so a project made by a test sits
    // at index 1 and its services start at index 0.
    AgentFlow() : f({}, "run", test::config_members({test::project(kProjectWeb, "web")})) {}

    // The two folders must exist because service paths are checked against the disk. notes.txt is
    // a plain file, there for the case where a file is given as a folder. The registry starts with
    // no connections, so an agent here gets its connection from the commands a test calls.
    void SetUp() override {
        fs::create_directories(dir / "api");
        fs::create_directories(dir / "web");
        test::write_text(dir / "notes.txt", "");
        f.seed_registry(true, {});
        host = f.start({}, clock);
    }
    void TearDown() override { f.manager()->shutdown(); }

    // The token picks the mode: none means a preview, one means an apply. The request time comes
    // from the manual clock, so a preview and its apply carry the same time as long as the test
    // hasn't advanced the clock between them. Members of extra are written last and would replace
    // a common member of the same name.
    Json creation(const std::string& key, Json extra, const std::string& token = "") {
        Json args{{"mode", token.empty() ? "preview" : "apply"},
                  {"request_key", key},
                  {"request_created_at", utc_timestamp(clock->wall_ms())}};
        if (!token.empty()) args["preview_token"] = token;
        for (auto& [k, v] : extra.items()) args[k] = v;
        return args;
    }

    std::string config_text() { return test::read_text(f.folders().config / "config.json"); }

    test::TempDir dir;
    test::AgentFixture f;
    // Starts at the present wall time in milliseconds and is then moved by advance_ms, so a wait
    // of 300 s costs the test no real time.
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
    std::shared_ptr<McpHost> host;
};

TEST_F(AgentFlow, ScopedAgentCreatesAProjectByPreviewAndApply) {
    Json paired =
        replied(f.call("mcp_pair", {{"label", "builder"},
                                    {"grants", grants_json({grant(kProjectWeb)}, true, true)}}));
    // replied() turns a rejection into null, so this check stops the test before the configuration
    // text is taken from something that isn't a pairing.
    ASSERT_TRUE(paired.is_object());
    Agent agent(f, paired["configuration"]);

    const std::string key = uuid_v4();
    const Json project{{"name", "shop"},
                       {"services", Json::array({service_input("api", dir / "api", "go run ."),
                                                 service_input("web", dir / "web", "npm start")})}};
    Json preview = agent.call("create_project", creation(key, project));
    ASSERT_EQ(outcome(preview), "ok") << preview.dump();
    EXPECT_EQ(preview["config_revision"], "1");  // pairing committed once
    // A preview commits nothing, so there is no project id to hand out yet.
    EXPECT_TRUE(preview["data"]["project_id"].is_null());
    EXPECT_EQ(preview["data"]["service_names"], Json::array({"api", "web"}));
    const std::string token = preview["data"]["preview_token"];

    // An apply must carry the token: the schema says so before the tool runs.
    Json untokened = creation(key, project);
    // creation() without a token would say preview, so the mode is overwritten by hand to get an
    // apply that lacks its preview_token.
    untokened["mode"] = "apply";
    Json refused = agent.call("create_project", untokened);
    EXPECT_EQ(outcome(refused), "invalid-argument");
    EXPECT_NE(
        refused["error"]["message"].get<std::string>().find("apply requires its matching token"),
        std::string::npos);

    // Drops the events emitted so far, pairing's included, so the count of config-changed below
    // covers the apply alone.
    f.shell()->clear();
    Json applied = agent.call("create_project", creation(key, project, token));
    ASSERT_EQ(outcome(applied), "ok") << applied.dump();
    // A reference into applied, which therefore has to stay unchanged while result is in use. The
    // expected replay further down is a copy for that reason.
    const Json& result = applied["data"];
    EXPECT_EQ(result["commit_revision"], "2");
    EXPECT_EQ(applied["config_revision"], "2");
    EXPECT_EQ(result["replayed"], false);
    EXPECT_EQ(result["started"], false);
    const std::string project_id = result["project_id"];

    auto doc = read_config_document(config_text());
    ASSERT_TRUE(doc.ok());
    ASSERT_EQ(doc->config.projects.size(), 2u);
    EXPECT_EQ(doc->config.projects[1].name, "shop");
    ASSERT_EQ(doc->config.services.size(), 2u);
    // The ids in the reply must be the ones stored on disk, since the agent uses them in later
    // calls.
    EXPECT_EQ(doc->config.services[0].id, result["services"][0]["id"]);
    EXPECT_EQ(doc->config.services[1].command, "npm start");
    auto changed = f.shell()->events_named("config-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload["origin"], "mcp");
    EXPECT_EQ(changed[0].payload["revision"], "2");

    // The same apply again: the stored result, replayed, and nothing written.
    const std::string written = config_text();
    Json replay = agent.call("create_project", creation(key, project, token));
    ASSERT_EQ(outcome(replay), "ok");
    // The whole stored result is compared with one member flipped, so a replay that made new ids
    // or reported a new revision would fail here.
    Json expected = result;
    expected["replayed"] = true;
    EXPECT_EQ(replay["data"], expected);
    EXPECT_EQ(config_text(), written);
    EXPECT_EQ(f.shell()->events_named("config-changed").size(), 1u);

    // The receipt can be looked up by key and time; a key only previewed has none.
    const std::string at = utc_timestamp(clock->wall_ms());
    Json found =
        agent.call("get_creation_result", {{"request_key", key}, {"request_created_at", at}});
    ASSERT_EQ(outcome(found), "ok") << found.dump();
    EXPECT_EQ(found["data"], expected);
    EXPECT_EQ(outcome(agent.call("get_creation_result",
                                 {{"request_key", uuid_v4()}, {"request_created_at", at}})),
              "not-found");

    // The key again with other content is a conflict.
    Json other = project;
    // Sent below as a preview under the used key. The conflict is reported already at that point,
    // before any token is involved.
    other["name"] = "shop 2";
    EXPECT_EQ(outcome(agent.call("create_project", creation(key, other))), "request-conflict");

    // A preview left for 300 s has expired.
    const std::string late = uuid_v4();
    Json stale = agent.call("create_project", creation(late, other));
    ASSERT_EQ(outcome(stale), "ok");
    // 300,000 ms is the full lifetime of a preview. The apply below also carries a request time
    // 300 s later than its preview did, and the expected answer is still the expiry and not a
    // conflict.
    clock->advance_ms(300'000);
    EXPECT_EQ(outcome(agent.call("create_project",
                                 creation(late, other, stale["data"]["preview_token"]))),
              "preview-expired");

    // Services added to the project it made: a taken name, and a file for a folder.
    Json taken{{"project_id", project_id},
               {"expected_revision", "2"},
               {"services", Json::array({service_input(" api", dir / "web", "x")})}};
    // Names are compared without the spaces around them, so " api" meets the "api" made above.
    // Revision 2 is still current because none of the calls since the apply wrote anything.
    EXPECT_EQ(outcome(agent.call("add_services", creation(uuid_v4(), taken))), "name-conflict");
    Json file{{"project_id", project_id},
              {"expected_revision", "2"},
              {"services", Json::array({service_input("docs", dir / "notes.txt", "x")})}};
    EXPECT_EQ(outcome(agent.call("add_services", creation(uuid_v4(), file))), "invalid-argument");
    EXPECT_EQ(config_text(), written);
}

TEST_F(AgentFlow, LocalAgentCreatesStartsReadsAndStopsAService) {
    // The command answers with a JSON string that holds the TOML text, or with a line starting
    // "reject:". The text is therefore unwrapped by a JSON parse before the agent reads it as
    // TOML.
    const std::string text = f.call("mcp_local_configuration");
    ASSERT_EQ(text.rfind("reject:", 0), std::string::npos) << text;
    Agent agent(f, Json::parse(text).get<std::string>());

    // A fresh marker for each run, so the log line searched for can't come from another run. The
    // sleep in the command keeps the service alive long enough to be stopped.
    const std::string marker = "flow-" + uuid_v4().substr(0, 8);
    const Json project{
        {"name", "demo"},
        {"services", Json::array({service_input("ticker", dir / "api",
                                                "echo started " + marker + "; sleep 60")})}};
    const std::string key = uuid_v4();
    Json preview = agent.call("create_project", creation(key, project));
    ASSERT_EQ(outcome(preview), "ok") << preview.dump();
    Json applied =
        agent.call("create_project", creation(key, project, preview["data"]["preview_token"]));
    ASSERT_EQ(outcome(applied), "ok") << applied.dump();
    const std::string project_id = applied["data"]["project_id"];
    const std::string service_id = applied["data"]["services"][0]["id"];
    const Json which{{"project_id", project_id}, {"service_id", service_id}};

    Json status = agent.call("get_service_status", which);
    ASSERT_EQ(outcome(status), "ok") << status.dump();
    // A control call repeats what the caller last saw: the app instance, the configuration
    // revision and the service's generation. That is why the status has to be read first.
    Json control = which;
    control["expected_app_instance_id"] = status["app_instance_id"];
    control["expected_revision"] = status["config_revision"];
    control["expected_generation"] = status["data"]["generation"];
    Json started = agent.call("start_service", control);
    ASSERT_EQ(outcome(started), "ok") << started.dump();

    // Declared outside the lambda so that a timeout prints the last reply. Output arrives some
    // time after the start, so the logs are polled. A reply without data yields no lines, and the
    // poll goes on.
    Json logs;
    ASSERT_TRUE(test::eventually([&] {
        logs = agent.call("get_service_logs", which);
        for (const Json& line : logs["data"]["lines"])
            if (line["text"] == "started " + marker) return true;
        return false;
    })) << logs.dump();

    // Read again because the start may have changed the generation, and the stop has to name the
    // run it means. The app instance id stays from the first status.
    Json running = agent.call("get_service_status", which);
    control["expected_generation"] = running["data"]["generation"];
    control["expected_revision"] = running["config_revision"];
    Json stopped = agent.call("stop_service", control);
    ASSERT_EQ(outcome(stopped), "ok") << stopped.dump();
    EXPECT_TRUE(test::eventually(
        [&] { return agent.call("get_service_status", which)["data"]["status"] == "stopped"; }));
}

}  // namespace
}  // namespace qv
