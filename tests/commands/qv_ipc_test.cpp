// Scripted runs of the built qv-ipc harness against golden replies: the configuration save and
// loads, a service started, read, written, resized, cleared and stopped in real pseudo-terminals,
// the dispatcher's rejections, and the protocol's own lines.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "support/ipc_session.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using test::IpcSession;

constexpr const char* kEpoch = "2b7e1f0c-5d3a-4c1e-9f6b-0a8d7c6e5f41";
constexpr const char* kWriteId = "7D444840-9DC0-41C1-B2D4-B5D3E5F4A3C1";

const std::string kService1 =
    R"({"id":"s1","project_id":"p1","name":"web","path":"/tmp","command":"echo ready; sleep 30","readiness":null})";
const std::string kService2 =
    R"({"id":"s2","project_id":"p1","name":"shell","path":"/tmp","command":"bash --norc -i","readiness":null})";

class QvIpc : public ::testing::Test {
  protected:
    QvIpc() {
        for (const char* d : {"config/com.mirtoll.quorvane", "data", "run", "home"})
            std::filesystem::create_directories(dir_ / d);
        chmod((dir_ / "run").c_str(), 0700);
        env_ = {{"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"XDG_DATA_HOME", (dir_ / "data").string()},
                {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                {"HOME", (dir_ / "home").string()}};
    }

    // A configuration at revision "0" with a known store epoch, so scripts can name it.
    void seed_config() {
        test::write_text(dir_ / "config/com.mirtoll.quorvane/config.json",
                         std::string(R"({"_quorvane_native":{"schema_version":1,"store_epoch":")") +
                             kEpoch +
                             R"(","revision":"0","creation_receipts":[],"created_projects":{}}})");
    }

    // Sends one line and matches the next answer line against the golden text.
    OrderedJson expect(IpcSession& ipc, const std::string& line, const std::string& golden) {
        ipc.send(line);
        std::string got = ipc.next_answer();
        auto parsed = parse_ordered_json(got);
        EXPECT_TRUE(parsed.ok()) << line << "\n  answered: " << got;
        if (!parsed) return OrderedJson();
        std::string why;
        EXPECT_TRUE(test::golden_match(OrderedJson::parse(golden), *parsed, why))
            << line << "\n  answered: " << got << "\n  " << why;
        return *parsed;
    }

    // Polls terminal_read until the output holds `text`; the last reply.
    OrderedJson read_until(IpcSession& ipc, const std::string& id, const std::string& text) {
        OrderedJson reply;
        for (int i = 0; i < 100; ++i) {
            reply =
                expect(ipc, R"({"cmd":"terminal_read","args":{"id":")" + id + R"(","after":0}})",
                       R"({"reply":{"generation":"<uint>","start":0,"end":"<uint>","reset":false,)"
                       R"("bytes":"<*>","alive":true,"pid":"<uint>"}})");
            std::string out;
            for (const auto& b : reply["reply"]["bytes"])
                out.push_back(static_cast<char>(b.get<int>()));
            if (out.find(text) != std::string::npos) return reply;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "terminal " << id << " never showed " << text;
        return reply;
    }

    static std::function<bool(const OrderedJson&)> status_is(const std::string& id,
                                                             const std::string& status) {
        return [id, status](const OrderedJson& p) {
            return p["service_id"] == id && p["status"] == status;
        };
    }

    test::TempDir dir_;
    std::map<std::string, std::string> env_;
};

std::string save_line(const std::string& expected_revision) {
    return std::string(
               R"({"cmd":"save_config_snapshot","args":{"config":{"projects":[{"id":"p1","name":"Demo"}],)") +
           R"("services":[)" + kService1 + "," + kService2 + R"(],"display":{"text_scale":1.15},)" +
           R"("menu_bar_notice_sent":true},"storeEpoch":")" + kEpoch + R"(","expectedRevision":")" +
           expected_revision + R"(","uiWriteId":")" + kWriteId + R"("}})";
}

// The saved configuration as the value tree of a snapshot (keys in byte order).
const std::string kSavedConfigValue =
    R"({"display":{"editor":"","flavour":"system","language":"en","project_view":"tiles","text_scale":1.15},)"
    R"("last_project_id":null,)"
    R"("projects":[{"action_groups":[],"actions":[],"banner":"","checks":[],"collapsed":[],"description":"",)"
    R"("id":"p1","links":[],"logo":null,"name":"Demo"}],)"
    R"("services":[{"command":"echo ready; sleep 30","id":"s1","name":"web","path":"/tmp","project_id":"p1","readiness":null},)"
    R"({"command":"bash --norc -i","id":"s2","name":"shell","path":"/tmp","project_id":"p1","readiness":null}]})";

std::string bytes_json(const std::string& text) {
    std::string out = "[";
    for (size_t i = 0; i < text.size(); ++i)
        out += (i ? "," : "") + std::to_string(static_cast<unsigned char>(text[i]));
    return out + "]";
}

TEST_F(QvIpc, MainRoadWithGoldenReplies) {
    seed_config();
    IpcSession ipc(env_);
    ASSERT_TRUE(ipc.started());

    // --- The configuration: loaded, saved once, refused when stale, loaded back.
    expect(
        ipc, R"({"cmd":"load_config_snapshot"})",
        std::string(
            R"({"reply":{"config":{"display":{"editor":"","flavour":"system","language":"en",)") +
            R"("project_view":"tiles","text_scale":1},"last_project_id":null,"projects":[],"services":[]},)" +
            R"("store_epoch":")" + kEpoch + R"(","revision":"0"}})");
    expect(ipc, save_line("0"),
           R"({"reply":{"config":)" + kSavedConfigValue + R"(,"store_epoch":")" + kEpoch +
               R"(","revision":"1","ui_write_id":")" + kWriteId + R"("}})");
    // "config-changed" left before the reply, so the wait window that the reply opened is empty.
    auto changed = ipc.events_named("config-changed");
    ASSERT_EQ(changed.size(), 1u);
    std::string why;
    EXPECT_TRUE(
        test::golden_match(OrderedJson::parse(std::string(R"({"store_epoch":")") + kEpoch +
                                              R"(","revision":"1","origin":"ui","ui_write_id":")" +
                                              kWriteId + R"("})"),
                           changed[0].payload, why))
        << why;
    expect(ipc, R"({"wait":{"event":"config-changed","ms":100}})", R"({"waited":false})");
    expect(ipc, save_line("0"), R"({"reject":"state-changed"})");
    // The record in declaration order; the flag the front end sent was not taken.
    expect(
        ipc, R"({"cmd":"load_config"})",
        R"({"reply":{"projects":[{"id":"p1","name":"Demo","description":"","logo":null,"checks":[],)"
        R"("actions":[],"action_groups":[],"links":[],"collapsed":[],"banner":""}],"services":[)" +
            kService1 + "," + kService2 +
            R"(],"display":{"text_scale":1.15,"flavour":"system","language":"en","project_view":"tiles",)"
            R"("editor":""},"last_project_id":null,"menu_bar_notice_sent":false}})");
    expect(ipc, R"({"cmd":"load_config_snapshot"})",
           R"({"reply":{"config":)" + kSavedConfigValue + R"(,"store_epoch":")" + kEpoch +
               R"(","revision":"1"}})");

    // --- A service: starting, then running; its output and its system line.
    expect(ipc, R"({"cmd":"start_service","args":{"service":)" + kService1 + "}}",
           R"({"reply":null})");
    ASSERT_TRUE(ipc.wait_event("service-status", status_is("s1", "running")));
    std::vector<std::string> seen;
    for (const auto& e : ipc.events_named("service-status"))
        if (e.payload["service_id"] == "s1") seen.push_back(e.payload["status"].get<std::string>());
    EXPECT_EQ(seen, (std::vector<std::string>{"starting", "running"}));
    OrderedJson read1 = read_until(ipc, "s1", "ready");
    int pid1 = read1["reply"]["pid"].get<int>();
    // The system line is stored before its "service-log" event leaves.
    ASSERT_TRUE(ipc.wait_event("service-log",
                               [](const OrderedJson& p) { return p["service_id"] == "s1"; }));
    OrderedJson logs = expect(
        ipc, R"({"cmd":"get_service_logs","args":{"serviceId":"s1"}})",
        R"({"reply":[{"stream":"system","text":"<~quorvane: *echo ready; sleep 30*>","ts":"<uint>"}]})");
    auto numbers = test::numbers_in(logs["reply"][0]["text"].get<std::string>());
    EXPECT_NE(std::find(numbers.begin(), numbers.end(), pid1), numbers.end()) << logs.dump();
    // The whole line: the command exactly as defined and the process id of the session's shell.
    EXPECT_EQ(logs["reply"][0]["text"],
              "quorvane: started `echo ready; sleep 30` (pid " + std::to_string(pid1) + ")");

    // --- A shell: resized, typed into, and its answer read back.
    expect(ipc, R"({"cmd":"start_service","args":{"service":)" + kService2 + "}}",
           R"({"reply":null})");
    ASSERT_TRUE(ipc.wait_event("service-status", status_is("s2", "running")));
    OrderedJson read2 = read_until(ipc, "s2", "");
    std::string gen2 = read2["reply"]["generation"].dump();
    int pid2 = read2["reply"]["pid"].get<int>();
    expect(ipc,
           R"({"cmd":"terminal_resize","args":{"id":"s2","generation":)" + gen2 +
               R"(,"cols":120,"rows":40}})",
           R"({"reply":null})");
    expect(ipc,
           R"({"cmd":"terminal_write","args":{"id":"s2","generation":)" + gen2 + R"(,"bytes":)" +
               bytes_json("stty size\r") + "}}",
           R"({"reply":null})");
    uint64_t shown2 = read_until(ipc, "s2", "40 120")["reply"]["end"].get<uint64_t>();
    ASSERT_TRUE(ipc.wait_event("service-log",
                               [](const OrderedJson& p) { return p["service_id"] == "s2"; }));

    // --- Clearing empties the log list and the terminal output of each. The shell may still
    // print a prompt after its answer, so its ring is checked for the cleared part only.
    auto tree1 = test::process_tree(pid1);
    auto tree2 = test::process_tree(pid2);
    for (const char* id : {"s1", "s2"}) {
        std::string sid = id;
        expect(ipc, R"({"cmd":"clear_service_logs","args":{"serviceId":")" + sid + R"("}})",
               R"({"reply":null})");
        expect(ipc, R"({"cmd":"get_service_logs","args":{"serviceId":")" + sid + R"("}})",
               R"({"reply":[]})");
    }
    expect(ipc, R"({"cmd":"terminal_read","args":{"id":"s1","after":0}})",
           R"({"reply":{"generation":"<uint>","start":"<uint>","end":"<uint>","reset":true,)"
           R"("bytes":[],"alive":true,"pid":"<uint>"}})");
    OrderedJson after2 =
        expect(ipc, R"({"cmd":"terminal_read","args":{"id":"s2","after":0}})",
               R"({"reply":{"generation":"<uint>","start":"<uint>","end":"<uint>",)"
               R"("reset":true,"bytes":"<*>","alive":true,"pid":"<uint>"}})");
    EXPECT_GE(after2["reply"]["start"].get<uint64_t>(), shown2);

    // --- Stops: the service alone, then the project; no process of either tree remains.
    expect(ipc, R"({"cmd":"stop_service","args":{"serviceId":"s1"}})", R"({"reply":null})");
    ASSERT_TRUE(ipc.wait_event("service-status", status_is("s1", "stopped")));
    EXPECT_TRUE(test::all_gone(tree1));
    expect(ipc, R"({"cmd":"stop_project","args":{"projectId":"p1","serviceIds":["s2"]}})",
           R"({"reply":null})");
    ASSERT_TRUE(ipc.wait_event("service-status", status_is("s2", "stopped")));
    EXPECT_TRUE(test::all_gone(tree2));
    expect(
        ipc, R"({"cmd":"get_statuses"})",
        R"({"reply":{"s1":{"service_id":"s1","generation":"<uint>","revision":"<uint>","process_status":"stopped",)"
        R"("config_matches":true,"status":"stopped","exit_code":"<*>","readiness":null,"failure":null,)"
        R"("conflict":null,"recovery":null},)"
        R"("s2":{"service_id":"s2","generation":"<uint>","revision":"<uint>","process_status":"stopped",)"
        R"("config_matches":true,"status":"stopped","exit_code":"<*>","readiness":null,"failure":null,)"
        R"("conflict":null,"recovery":null}}})");

    // --- The dispatcher's rejections, exactly as the front end receives them.
    expect(
        ipc, R"({"cmd":"stop_service","args":{}})",
        R"({"reject":"invalid args `serviceId` for command `stop_service`: command stop_service missing required key serviceId"})");
    expect(ipc,
           R"({"cmd":"terminal_resize","args":{"id":"s2","generation":1,"cols":70000,"rows":40}})",
           R"({"reject":"<~invalid args `cols` for command `terminal_resize`: *>"})");
    expect(ipc, R"({"cmd":"terminal_write","args":{"id":"s2","generation":-1,"bytes":[]}})",
           R"({"reject":"<~invalid args `generation` for command `terminal_write`: *>"})");
    // A value of the wrong kind: a number where the service id, a text, was expected.
    expect(ipc, R"({"cmd":"get_service_logs","args":{"serviceId":5}})",
           R"({"reject":"<~invalid args `serviceId` for command `get_service_logs`: *>"})");
    expect(ipc, R"({"cmd":"Stop_service","args":{"serviceId":"s1"}})",
           R"({"reject":"Command Stop_service not found"})");
    // A task row answers its argument errors from its task.
    expect(
        ipc, R"({"cmd":"restart_service","args":{}})",
        R"({"reject":"invalid args `service` for command `restart_service`: command restart_service missing required key service"})");

    EXPECT_EQ(ipc.finish(), 0);
}

TEST_F(QvIpc, ProtocolLinesAndShutdownAtEndOfInput) {
    IpcSession ipc(env_);
    ASSERT_TRUE(ipc.started());
    expect(ipc, "not json", R"({"error":"<~not a JSON line: *>"})");
    expect(ipc, "[1]", R"({"error":"each line must be a JSON object"})");
    expect(ipc, R"({"cmd":7})", R"({"error":"<~*cmd*>"})");
    expect(ipc, R"({"wait":{"event":"service-status"}})", R"({"error":"<~*wait*>"})");
    // A line without args is a call without arguments; a non-object payload has no members.
    expect(ipc, R"({"cmd":"get_statuses"})", R"({"reply":{}})");
    expect(
        ipc, R"({"cmd":"get_service_logs","args":[1]})",
        R"({"reject":"invalid args `serviceId` for command `get_service_logs`: command get_service_logs missing required key serviceId"})");
    expect(ipc, R"({"cmd":"terminal_read","args":{"id":"nobody","after":0}})", R"({"reply":null})");

    // A wait sees an event printed after the last reply: here the end of a short service.
    const std::string brief =
        R"({"id":"s3","project_id":"p1","name":"brief","path":"/tmp","command":"sleep 2","readiness":null})";
    expect(ipc, R"({"cmd":"start_service","args":{"service":)" + brief + "}}", R"({"reply":null})");
    ASSERT_TRUE(ipc.wait_event("service-status", status_is("s3", "running")));
    expect(ipc, R"({"cmd":"get_service_logs","args":{"serviceId":"nobody"}})", R"({"reply":[]})");
    expect(ipc, R"({"wait":{"event":"service-status","ms":10000}})", R"({"waited":true})");
    EXPECT_TRUE(ipc.wait_event("service-status", [](const OrderedJson& p) {
        return p["service_id"] == "s3" && p["status"] != "running";
    }));

    // A running service is stopped by the shut-down at the end of the input.
    expect(ipc, R"({"cmd":"start_service","args":{"service":)" + kService1 + "}}",
           R"({"reply":null})");
    ASSERT_TRUE(ipc.wait_event("service-status", status_is("s1", "running")));
    OrderedJson read = read_until(ipc, "s1", "ready");
    auto tree = test::process_tree(read["reply"]["pid"].get<int>());
    ipc.send(R"({"sleep":50})");
    EXPECT_EQ(ipc.finish(), 0);
    EXPECT_TRUE(test::all_gone(tree));
}

// With the guard, the exit also closes the owned trees and rewrites the guard's record: after
// every library's own exit clean-up has run.
TEST_F(QvIpc, WithTheTreeGuardTheEndOfInputStillExitsZero) {
    for (int services : {0, 1, 3}) {
        SCOPED_TRACE(services);
        IpcSession ipc(env_, {"--tree-guard"});
        ASSERT_TRUE(ipc.started());
        std::set<int> trees;
        for (int i = 0; i < services; ++i) {
            std::string id = "g" + std::to_string(i);
            expect(
                ipc,
                R"({"cmd":"start_service","args":{"service":{"id":")" + id +
                    R"(","project_id":"p1","name":"guarded","path":"/tmp","command":"echo ready; sleep 30","readiness":null}}})",
                R"({"reply":null})");
            ASSERT_TRUE(ipc.wait_event("service-status", status_is(id, "running")));
            auto tree = test::process_tree(read_until(ipc, id, "ready")["reply"]["pid"].get<int>());
            trees.insert(tree.begin(), tree.end());
        }
        EXPECT_EQ(ipc.finish(), 0);
        EXPECT_TRUE(test::all_gone(trees));
    }
}

TEST_F(QvIpc, StartUpStopsWhenTheConfigurationIsOwnedElsewhere) {
    IpcSession first(env_);
    ASSERT_TRUE(first.started());
    expect(first, R"({"cmd":"get_statuses"})", R"({"reply":{}})");  // started and holding the lock
    IpcSession second(env_);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.finish(), 1);
    EXPECT_TRUE(second.raw_lines().empty());
    EXPECT_EQ(first.finish(), 0);
}

}  // namespace
}  // namespace qv
