// Starting, stopping and reading real services as an agent does, through the real socket: a
// `sleep 60` service started and stopped by the trusted local connection with the expectations
// it read, its output read back with a secret redacted, the control refusals in their order, and
// the output answer's limits on a service that prints many long lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/admission.hpp"
#include "support/processes.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tools_fixture.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::kLocal;
using test::kScoped;
using test::outcome;
using test::ToolsFixture;

constexpr const char* kShop = "11111111-1111-4111-8111-111111111111";
constexpr const char* kOther = "22222222-2222-4222-8222-222222222222";
constexpr const char* kWeb = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kChatty = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* kOtherService = "aaaaaaaa-0000-4000-8000-000000000003";

class ServiceTools : public ::testing::Test {
  protected:
    ServiceTools()
        : marker("qvmark" + random_alnum(12)),
          f(config(), {test::local_connection(),
                       test::scoped_connection({{kShop, true, true, true, true}})}) {}

    ~ServiceTools() override {
        f.agent().manager()->shutdown();
        EXPECT_TRUE(test::eventually([&] { return test::live_pids_with(marker).empty(); }))
            << "a service outlived the test";
    }

    std::string config() {
        const std::string dir = folder.path().string();
        // A line with a credential, then sleep 60 under the test's marker.
        const std::string web =
            "echo \"ready API_TOKEN=hunter2secret\"; exec -a " + marker + " sleep 60";
        // 300 lines of about 430 bytes, then the same sleep.
        const std::string chatty =
            "pad=$(printf '%.0s- ' $(seq 1 200)); for i in $(seq 1 300); do echo \"line $i "
            "$pad\"; done; exec -a " +
            marker + " sleep 60";
        Json projects = Json::array(
            {Json{{"id", kShop}, {"name", "Shop"}}, Json{{"id", kOther}, {"name", "Other"}}});
        Json services = Json::array({Json{{"id", kWeb},
                                          {"project_id", kShop},
                                          {"name", "web"},
                                          {"path", dir},
                                          {"command", web}},
                                     Json{{"id", kChatty},
                                          {"project_id", kShop},
                                          {"name", "chatty"},
                                          {"path", dir},
                                          {"command", chatty}},
                                     Json{{"id", kOtherService},
                                          {"project_id", kOther},
                                          {"name", "other"},
                                          {"path", dir},
                                          {"command", "true"}}});
        return "\"projects\":" + dump_json(projects) + ",\"services\":" + dump_json(services) + ",";
    }

    Json status(const char* service) {
        return f.call(kLocal, "get_service_status",
                      {{"project_id", kShop}, {"service_id", service}});
    }

    // The arguments of start_service or stop_service as the agent builds them from a status.
    Json control_args(const char* service, const Json& read) {
        return Json{{"project_id", kShop},
                    {"service_id", service},
                    {"expected_app_instance_id", read["app_instance_id"]},
                    {"expected_revision", read["config_revision"]},
                    {"expected_generation", read["data"]["generation"]}};
    }

    Json logs(const char* service, Json extra = Json::object()) {
        Json args{{"project_id", kShop}, {"service_id", service}};
        for (const auto& [k, v] : extra.items()) args[k] = v;
        return f.call(kLocal, "get_service_logs", args);
    }

    test::TempDir folder;
    std::string marker;
    ToolsFixture f;
};

TEST_F(ServiceTools, StartReadOutputAndStopAsAnAgent) {
    Json before = status(kWeb);
    ASSERT_EQ(outcome(before), "ok");
    EXPECT_EQ(before["data"]["generation"], "0");

    Json started = f.call(kLocal, "start_service", control_args(kWeb, before));
    ASSERT_EQ(outcome(started), "ok") << started.dump();
    const Json& view = started["data"];
    EXPECT_EQ(view["operation"], "start");
    EXPECT_EQ(view["accepted"], true);
    EXPECT_NE(view["generation"], "0");
    EXPECT_EQ(view["project_id"], kShop);
    EXPECT_EQ(view.size(), 15u);
    const std::string generation = view["generation"];

    // The echoed line comes back with the credential replaced.
    Json output;
    ASSERT_TRUE(test::eventually([&] {
        output = logs(kWeb);
        for (const Json& line : output["data"]["lines"])
            if (line["stream"] == "terminal" && line["text"] == "ready [redacted]") return true;
        return false;
    })) << output.dump();
    const Json& data = output["data"];
    EXPECT_EQ(data["available"], true);
    EXPECT_TRUE(data["unavailable_reason"].is_null());
    EXPECT_EQ(data["redacted"], true);
    EXPECT_EQ(data["generation"], generation);
    EXPECT_EQ(output.dump().find("hunter2secret"), std::string::npos);
    for (const Json& line : data["lines"]) {
        if (line["stream"] == "terminal")
            EXPECT_TRUE(line["timestamp_ms"].is_null());
        else
            EXPECT_GT(line["timestamp_ms"].get<uint64_t>(), 0u) << line.dump();
    }
    EXPECT_EQ(data["lines"][0]["stream"], "system");

    // Listed with its display status; a service that never ran has none.
    Json listed = f.call(kLocal, "list_services", {{"project_id", kShop}});
    ASSERT_EQ(outcome(listed), "ok");
    const Json& items = listed["data"]["items"];
    EXPECT_TRUE(items[0]["status"] == "starting" || items[0]["status"] == "running")
        << items[0].dump();
    EXPECT_FALSE(items[1].contains("status"));

    // Starting what already runs with its current generation starts nothing new. The run takes
    // the marker's name a moment after its first output.
    ASSERT_TRUE(test::eventually([&] { return test::live_pids_with(marker).size() == 1; }));
    Json running = status(kWeb);
    Json again = f.call(kLocal, "start_service", control_args(kWeb, running));
    ASSERT_EQ(outcome(again), "ok");
    EXPECT_EQ(again["data"]["generation"], generation);
    EXPECT_EQ(test::live_pids_with(marker).size(), 1u);

    // A stop based on the run before this one is refused; the current one stops it.
    EXPECT_EQ(outcome(f.call(kLocal, "stop_service", control_args(kWeb, before))), "state-changed");
    Json stopped = f.call(kLocal, "stop_service", control_args(kWeb, running));
    ASSERT_EQ(outcome(stopped), "ok") << stopped.dump();
    EXPECT_EQ(stopped["data"]["operation"], "stop");
    EXPECT_TRUE(test::eventually([&] { return status(kWeb)["data"]["status"] == "stopped"; }));
    EXPECT_TRUE(test::eventually([&] { return test::live_pids_with(marker).empty(); }));
}

TEST_F(ServiceTools, ControlRefusals) {
    Json read = status(kWeb);
    ASSERT_EQ(outcome(read), "ok");
    auto with = [&](const char* key, Json value) {
        Json args = control_args(kWeb, read);
        args[key] = std::move(value);
        return args;
    };
    struct Case {
        const char* name;
        std::string connection;
        const char* tool;
        Json args;
        const char* code;
    };
    const Case cases[] = {
        {"a scoped connection, whatever its grants", kScoped, "start_service",
         control_args(kWeb, read), "unauthorized"},
        {"another app instance", kLocal, "start_service",
         with("expected_app_instance_id", "0b0b0b0b-0b0b-4b0b-8b0b-0b0b0b0b0b0b"), "state-changed"},
        {"an older revision", kLocal, "stop_service", with("expected_revision", "5"),
         "state-changed"},
        {"a service of another project", kLocal, "start_service", with("service_id", kOtherService),
         "not-found-or-not-authorized"},
        {"a generation beyond 64 bits", kLocal, "start_service",
         with("expected_generation", "18446744073709551616"), "invalid-argument"},
        {"a generation the service never had", kLocal, "start_service",
         with("expected_generation", "7"), "state-changed"},
    };
    for (const Case& c : cases) {
        Json envelope = f.call(c.connection, c.tool, c.args);
        EXPECT_EQ(outcome(envelope), c.code) << c.name;
        EXPECT_EQ(envelope["config_revision"], "0") << c.name;
        EXPECT_EQ(envelope["error"]["retryable"], std::string(c.code) == "state-changed") << c.name;
    }

    // A configuration save that failed and was not retried leaves the definitions unsettled.
    f.host().manager().admission->set_definitions_settled(false);
    EXPECT_EQ(outcome(f.call(kLocal, "start_service", control_args(kWeb, read))), "unavailable");
    f.host().manager().admission->set_definitions_settled(true);
    // Nothing was started: the service is still at the generation it was read at, and nothing
    // runs under its marker.
    EXPECT_EQ(status(kWeb)["data"]["generation"], read["data"]["generation"]);
    EXPECT_TRUE(test::live_pids_with(marker).empty());
}

TEST_F(ServiceTools, OutputKeepsTheNewestLinesWithinItsBudget) {
    Json read = status(kChatty);
    ASSERT_EQ(outcome(f.call(kLocal, "start_service", control_args(kChatty, read))), "ok");
    Json output;
    ASSERT_TRUE(test::eventually([&] {
        output = logs(kChatty, {{"limit", 200}});
        const Json& lines = output["data"]["lines"];
        return !lines.empty() && lines.back()["text"].get<std::string>().rfind("line 300 ", 0) == 0;
    })) << output.dump().substr(0, 500);
    const Json& data = output["data"];
    EXPECT_EQ(data["truncated"], true);
    EXPECT_EQ(data["redacted"], false);
    size_t used = 0;
    for (const Json& line : data["lines"]) used += dump_json(line).size() + 1;
    EXPECT_LE(used, 65536u);
    // Nearly full: one more line of this size would not have fitted.
    EXPECT_GT(used + dump_json(data["lines"][0]).size() + 1, 65536u);
    EXPECT_LT(data["lines"].size(), 200u);

    Json newest = logs(kChatty, {{"limit", 1.0}});
    ASSERT_EQ(outcome(newest), "ok");
    ASSERT_EQ(newest["data"]["lines"].size(), 1u);
    EXPECT_EQ(newest["data"]["lines"][0]["text"].get<std::string>().rfind("line 300 ", 0), 0u);
    EXPECT_EQ(newest["data"]["truncated"], true);
}

}  // namespace
}  // namespace qv
