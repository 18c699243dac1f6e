// The bridge against the real back end: the headless harness runs the desktop program's core
// with MCP switched on, the bridge is started with the connection file as the program keeps it,
// and an agent's whole road runs through both: initialize, the tool list, a read tool, a real
// `sleep 60` service started and stopped, and a creation previewed and applied.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/storage.hpp"
#include "bridge_support.hpp"
#include "platform/folders.hpp"
#include "protocol/envelope.hpp"
#include "support/ipc_session.hpp"
#include "support/processes.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::BridgeProcess;
using test::envelope_of;
using test::error_code_of;
using test::request;
using test::tool_call;

// RealProgram writes both ids into config.json itself, so the tests can name the project and the
// service without looking them up first.
constexpr const char* kProject = "11111111-1111-4111-8111-111111111111";
constexpr const char* kService = "aaaaaaaa-0000-4000-8000-000000000001";

// The desktop back end on a temporary folder, with MCP on and the one local connection, whose
// connection file lies in the storage folder as pairing leaves it. The configuration holds one
// project with one service, `sleep 60`.
class RealProgram {
  public:
    // The registry and the connection file are filled separately: the registry keeps the hash of
    // kToken whatever is passed, while `token` goes only into the connection file. Passing 64
    // times 'b' therefore gives a bridge whose token does not match the registered hash.
    explicit RealProgram(const std::string& token = test::kToken) {
        // The folders built here must agree with the XDG variables given to the session below:
        // XDG_CONFIG_HOME is `config` and XDG_DATA_HOME is `data`, each with the application
        // identifier beneath it.
        const auto config = dir_ / "config" / kAppIdentifier;
        storage_ = dir_ / "data" / kAppIdentifier / kAgentStorageFolder;
        for (const std::filesystem::path& d :
             {config, storage_, dir_ / "run", dir_ / "home", dir_ / "work"})
            std::filesystem::create_directories(d);
        ::chmod((dir_ / "run").c_str(), 0700);
        ::chmod(storage_.c_str(), 0700);
        Json projects = Json::array({Json{{"id", kProject}, {"name", "Bridge"}}});
        Json services = Json::array({Json{{"id", kService},
                                          {"project_id", kProject},
                                          {"name", "sleeper"},
                                          {"path", work_folder()},
                                          {"command", "sleep 60"}}});
        // The same store epoch goes into this configuration, the registry, its connection and the
        // connection file. Change it in all of them together.
        test::write_text(
            config / "config.json",
            R"({"projects":)" + dump_json(projects) + R"(,"services":)" + dump_json(services) +
                R"(,"_quorvane_native":{"schema_version":1,"store_epoch":")" + test::kStoreEpoch +
                R"(","revision":"0","creation_receipts":[],"created_projects":{}}})");
        Connection local;
        local.trusted_local = true;
        local.id = test::kConnectionId;
        local.label = "Local MCP";
        local.created_at = "2026-03-01T12:00:00Z";
        local.token_hash = sha256_hex(test::kToken);
        local.store_epoch = test::kStoreEpoch;
        test::write_private(storage_ / kRegistryFileName,
                            dump_json(to_json(Registry{false, test::kStoreEpoch, {local}})));

        // The session starts only after the configuration and the registry are on disk. Its four
        // variables point below the temporary folder, which keeps the test apart from the
        // configuration and data of whoever runs it.
        ipc_ = std::make_unique<test::IpcSession>(
            std::map<std::string, std::string>{{"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                               {"XDG_DATA_HOME", (dir_ / "data").string()},
                                               {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                                               {"HOME", (dir_ / "home").string()}});
        // The answer is searched as text and a refusal does not throw, so each test asserts
        // enabled() before it starts a bridge.
        ipc_->send(R"({"cmd":"mcp_enable","args":{"enabled":true}})");
        enabled_ = ipc_->next_answer().find(R"("enabled":true)") != std::string::npos;
        test::write_private(
            profile(),
            dump_json(to_json(Profile{test::kConnectionId, token, kAppIdentifier, test::kStoreEpoch,
                                      (storage_ / kDescriptorFileName).string()})));
    }
    // Tests declare the bridge after the program, so it is destroyed first and the program ends
    // with no bridge still running. An exit status other than 0 fails the test even when its body
    // passed.
    ~RealProgram() { EXPECT_EQ(ipc_->finish(), 0); }

    bool enabled() const { return enabled_; }
    std::string profile() const {
        return (storage_ / (std::string(test::kConnectionId) + ".json")).string();
    }
    std::string work_folder() const { return (dir_ / "work").string(); }
    int pid() const { return ipc_->pid(); }
    // Read from the descriptor file at each call, independently of what the bridge reports; empty
    // when the file does not parse or lacks the field.
    std::string app_instance_id() const {
        auto d = parse_json(test::read_text(storage_ / kDescriptorFileName));
        return d ? d->value("app_instance_id", "") : "";
    }

  private:
    // Declared before ipc_ and so destroyed after it: the folder must outlast the session that
    // works in it.
    test::TempDir dir_;
    std::filesystem::path storage_;
    std::unique_ptr<test::IpcSession> ipc_;
    bool enabled_ = false;
};

TEST(BridgeEndToEnd, AgainstTheRealEndpoint) {
    RealProgram program;
    ASSERT_TRUE(program.enabled());
    BridgeProcess bridge = BridgeProcess::serving(program.profile());
    EXPECT_EQ(bridge.initialize("2025-11-25")["result"]["serverInfo"]["name"], "quorvane-mcp");
    // An exact count, so adding or removing a tool means changing this number too.
    EXPECT_EQ(bridge.ask(request(1, "tools/list"))["result"]["tools"].size(), 14u);

    // The read tool's answer comes from the program, for this listening period.
    Json envelope = envelope_of(bridge.ask(tool_call(2, "get_capabilities")));
    EXPECT_EQ(envelope["ok"], true) << envelope;
    EXPECT_EQ(envelope["app_instance_id"], program.app_instance_id());
    EXPECT_EQ(envelope["data"]["control_available"], true);
    // End of input is what tells the bridge to finish. wait_exit gives no value on a timeout,
    // which also differs from 0, so a bridge that hangs fails here.
    bridge.close_input();
    EXPECT_EQ(bridge.wait_exit(), 0);
}

TEST(BridgeEndToEnd, WrongTokenIsRefusedByTheProgram) {
    RealProgram program(std::string(64, 'b'));
    ASSERT_TRUE(program.enabled());
    BridgeProcess bridge = BridgeProcess::serving(program.profile());
    bridge.initialize();
    EXPECT_EQ(error_code_of(bridge.ask(tool_call(1, "get_capabilities"))), "unauthorized");
}

// The pids of running `sleep 60` processes below root.
std::set<int> sleepers_below(int root) {
    std::set<int> out;
    for (int pid : test::process_tree(root)) {
        std::string cmdline = test::read_text("/proc/" + std::to_string(pid) + "/cmdline");
        // The kernel separates arguments with NUL bytes, so the length is explicit: 5 + 1 + 2 + 1
        // = 9. The literal is split because `\060` in one piece would be read as a single octal
        // escape. Comparing the whole text leaves out a shell that merely has `sleep 60` among its
        // arguments.
        if (cmdline == std::string("sleep\0"
                                   "60\0",
                                   9))
            out.insert(pid);
    }
    return out;
}

TEST(BridgeEndToEnd, StartAndStopARealServiceThroughTheBridge) {
    RealProgram program;
    ASSERT_TRUE(program.enabled());
    BridgeProcess bridge = BridgeProcess::serving(program.profile());
    bridge.initialize();
    const Json ids{{"project_id", kProject}, {"service_id", kService}};

    // The expectations of the start come from the service's current status.
    Json status = envelope_of(bridge.ask(tool_call(1, "get_service_status", ids)));
    ASSERT_EQ(status["ok"], true) << status;
    Json control = ids;
    control["expected_app_instance_id"] = status["app_instance_id"];
    control["expected_revision"] = status["config_revision"];
    control["expected_generation"] = status["data"]["generation"];
    Json started = envelope_of(bridge.ask(tool_call(2, "start_service", control)));
    ASSERT_EQ(started["ok"], true) << started;
    EXPECT_EQ(started["data"]["operation"], "start");

    std::set<int> sleepers;
    // Each try replaces the set, so it ends up holding the pids of the first try that found any;
    // the check after the stop needs them.
    ASSERT_TRUE(test::eventually(
        [&] {
            sleepers = sleepers_below(program.pid());
            return !sleepers.empty();
        },
        10s));
    // Every poll is a request of its own and takes a fresh id, starting beyond the 1 and 2 already
    // used.
    int id = 10;
    ASSERT_TRUE(test::eventually(
        [&] {
            Json now = envelope_of(bridge.ask(tool_call(id++, "get_service_status", ids)));
            return now["data"]["status"] == "running";
        },
        10s));

    // The stop names the generation the start gave.
    control["expected_generation"] = started["data"]["generation"];
    // The instance id from the first status stays in `control`, since the same program is still
    // running; only the generation and the revision are taken from the start's answer.
    control["expected_revision"] = started["config_revision"];
    Json stopped = envelope_of(bridge.ask(tool_call(100, "stop_service", control)));
    ASSERT_EQ(stopped["ok"], true) << stopped;
    EXPECT_EQ(stopped["data"]["operation"], "stop");
    // Looks for the very pids seen before the stop, so a successful answer is not enough: the
    // processes themselves must have ended.
    EXPECT_TRUE(test::all_gone(sleepers, 10000));
}

TEST(BridgeEndToEnd, CreationPreviewedAndAppliedThroughTheBridge) {
    RealProgram program;
    ASSERT_TRUE(program.enabled());
    BridgeProcess bridge = BridgeProcess::serving(program.profile());
    bridge.initialize();
    Json creation{
        {"mode", "preview"},
        {"request_key", uuid_v4()},
        {"request_created_at", utc_timestamp()},
        {"name", "Bridge demo"},
        {"services",
         {{{"name", "sleeper"}, {"path", program.work_folder()}, {"command", "sleep 60"}}}}};
    Json preview = envelope_of(bridge.ask(tool_call(1, "create_project", creation)));
    ASSERT_EQ(preview["ok"], true) << preview;
    EXPECT_EQ(preview["data"]["persisted"], false);

    // The apply repeats the previewed request, with the same request key, creation time and
    // services; only the mode changes and the preview's token is added.
    creation["mode"] = "apply";
    creation["preview_token"] = preview["data"]["preview_token"];
    Json applied = envelope_of(bridge.ask(tool_call(2, "create_project", creation)));
    ASSERT_EQ(applied["ok"], true) << applied;
    EXPECT_EQ(applied["data"]["started"], false);
    const Json created{{"project_id", applied["data"]["project_id"]}};
    Json project = envelope_of(bridge.ask(tool_call(3, "get_project", created)));
    ASSERT_EQ(project["ok"], true) << project;
    // Searches the whole answer for the name, so the test does not depend on where the project's
    // fields sit in it.
    EXPECT_NE(project.dump().find("Bridge demo"), std::string::npos);
}

}  // namespace
}  // namespace qv
