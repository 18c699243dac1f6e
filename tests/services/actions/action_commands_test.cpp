// The action, restart and project-start rows through invoke_handler: their keys, their replies
// and rejections as the front end receives them, task rows answered from their task.

#include "support/actions_fixture.hpp"

namespace qv::test {
namespace {

class ActionRows : public ActionsTest {
  protected:
    void SetUp() override {
        ActionsTest::SetUp();
        enable_task_rows();
    }
    Json action_json(const std::string& id, const std::string& command) {
        return Json{
            {"id", id},   {"name", "Build"},  {"command", command}, {"path", dir.path().string()},
            {"icon", ""}, {"confirm", false}, {"group_id", ""}};
    }
    Json service_json(const std::string& id, const std::string& command) {
        return Json{{"id", id},           {"project_id", "proj"}, {"name", id},
                    {"path", dir.path()}, {"command", command},   {"readiness", nullptr}};
    }
};

TEST_F(ActionRows, RunStopAndListActions) {
    EXPECT_EQ(call("get_action_runs", Json::object()), "{}");
    const std::string slow = "echo up; exec -a " + marker() + " sleep 30";
    EXPECT_EQ(call("run_action", {{"action", action_json("b1", slow)}}), "null");
    EXPECT_EQ(call("run_action", {{"action", action_json("b1", slow)}}),
              R"(reject:"`Build` is already running")");
    ASSERT_TRUE(eventually([&] { return stored_has("b1", "stdout:up"); }));
    EXPECT_EQ(call("get_action_runs", Json::object()),
              R"({"b1":{"action_id":"b1","running":true,"exit_code":null}})");

    EXPECT_EQ(call("stop_action", {{"actionId", "b1"}}), "null");
    ASSERT_TRUE(wait_run_end("b1"));
    EXPECT_EQ(call("get_action_runs", Json::object()),
              R"({"b1":{"action_id":"b1","running":false,"exit_code":1}})");
    EXPECT_EQ(call("stop_action", {{"actionId", "b1"}}), "null");
    EXPECT_EQ(call("stop_action", {{"actionId", "never-ran"}}), "null");

    // Argument errors, before any body runs.
    EXPECT_EQ(call("stop_action", Json::object()),
              "reject:\"invalid args `actionId` for command `stop_action`: command stop_action "
              "missing required key actionId\"");
    auto bad = call("run_action", {{"action", {{"id", "x"}}}});
    EXPECT_EQ(bad.rfind("reject:\"invalid args `action` for command `run_action`: ", 0), 0u) << bad;
    EXPECT_EQ(runs_of("x").size(), 0u);
}

TEST_F(ActionRows, RestartAndProjectStartRows) {
    EXPECT_EQ(call("restart_service", {{"service", service_json("web", long_sleep())}}), "null");
    auto first = wait_status("web", "running");
    ASSERT_TRUE(first);
    EXPECT_EQ(call("restart_services", {{"services", Json::array()}}), "null");
    EXPECT_EQ(
        call("restart_services", {{"services", Json::array({service_json("web", long_sleep())})}}),
        "null");
    auto second = shell->wait_for_match(
        "service-status",
        [&](const OrderedJson& p) {
            return p["status"] == "running" && p["generation"] != (*first)["generation"];
        },
        5000);
    ASSERT_TRUE(second);

    Json bad = service_json("bad", "true");
    bad["readiness"] = {{"mode", "http"}, {"url", "http://example.com/"}};
    EXPECT_EQ(call("restart_service", {{"service", bad}}), R"(reject:"invalid-readiness")");
    EXPECT_EQ(call("restart_services", {{"services", "web"}})
                  .rfind("reject:\"invalid args `services` for command `restart_services`: ", 0),
              0u);

    EXPECT_EQ(
        call("start_project", {{"projectId", "proj"},
                               {"services", Json::array({service_json("api", long_sleep())})}}),
        "null");
    EXPECT_TRUE(wait_status("api", "running"));
    EXPECT_EQ(call("start_project", {{"services", Json::array()}}),
              "reject:\"invalid args `projectId` for command `start_project`: command "
              "start_project missing required key projectId\"");
}

}  // namespace
}  // namespace qv::test
