// The eight diagnostics commands through the program's command table, with a real writer on a
// store in a temporary folder: reply shapes, argument errors, the seven error texts, selection
// and front-end event decoding, the front-end bucket, scope labels, and a writer that is missing
// or stalled. Also the harness end to end: a clean quit and a SIGKILL seen by the next start.

#include "diagnostics/commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/program_commands.hpp"
#include "config/config_commands.hpp"
#include "config/config_owner.hpp"
#include "diagnostics/writer.hpp"
#include "platform/file_lock.hpp"
#include "support/ipc_session.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Deadlines that a busy disk cannot overrun; the tests of deadlines shrink them instead.
Timings patient() {
    Timings t;
    t.diagnostics_status_deadline = 10s;
    t.diagnostics_request_deadline = 10s;
    return t;
}

class DiagnosticsCommands : public ::testing::Test {
  protected:
    explicit DiagnosticsCommands(bool with_store = true, Timings timings = patient(),
                                 std::function<void()> before_open = {}) {
        AppFolders folders{dir_ / "config" / kAppIdentifier, dir_ / "data", dir_ / "run"};
        shell_ = std::make_shared<RecordingShell>(folders);
        DiagnosticsStartOptions options;
        if (with_store) options.data_folder = folders.data;
        options.version = "1.0.0";
        options.timings = timings;
        options.clock = clock_;
        options.before_open = std::move(before_open);
        started_ = std::make_unique<DiagnosticsStart>(start_diagnostics(std::move(options)));
        shell_->manage<Diagnostics>(std::make_shared<Diagnostics>(started_->handle));
    }
    ~DiagnosticsCommands() override {
        started_->handle.flush();
        if (started_->writer.joinable()) started_->writer.join();
    }

    // The reply's JSON text, or "reject:" and the rejection's JSON text.
    std::string call(const std::string& name, const Json& args = Json::object()) {
        std::promise<std::string> answer;
        ReplyChannel channel(
            [&](Answer a) { answer.set_value(a.ok ? a.json : "reject:" + a.json); });
        dispatch_command(shell_, Invocation{name, args, channel});
        auto f = answer.get_future();
        if (f.wait_for(10s) != std::future_status::ready) return "<no answer>";
        return f.get();
    }
    OrderedJson reply(const std::string& name, const Json& args = Json::object()) {
        std::string text = call(name, args);
        auto parsed = parse_ordered_json(text);
        EXPECT_TRUE(parsed.ok()) << name << ": " << text;
        return parsed ? *parsed : OrderedJson();
    }
    std::string frontend(const std::string& input) {
        return call("diagnostics_frontend_event", {{"input", input}});
    }
    DiagnosticsShared& shared() { return started_->handle.shared(); }

    test::TempDir dir_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<RecordingShell> shell_;
    std::unique_ptr<DiagnosticsStart> started_;
};

Json app_selection() {
    return Json{{"scope", {{"kind", "app"}, {"id", "app"}}}};
}

TEST_F(DiagnosticsCommands, StatusAnswersEveryKeyInOrder) {
    OrderedJson status = reply("diagnostics_status");
    std::vector<std::string> keys;
    for (const auto& [key, _] : status.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"enabled", "healthy", "health", "persisted_bytes", "pools",
                                        "dropped", "invalid", "retained_from", "retained_to",
                                        "incident", "snapshot_id", "interval", "replacement_policy",
                                        "last_paused_at", "last_resumed_at", "last_cleared_at"}));
    EXPECT_EQ(status["health"], "healthy");
    EXPECT_EQ(
        dump_json(status["pools"]),
        R"({"failure":0,"incident":0,"metadata":65536,"normal":196608,"snapshot":0,"staging":0})");
}

TEST_F(DiagnosticsCommands, ArgumentsOfTheWrongKindAreTheDispatchersErrors) {
    EXPECT_EQ(call("diagnostics_set_enabled", {{"enabled", "true"}}),
              "reject:\"invalid args `enabled` for command `diagnostics_set_enabled`: invalid "
              "type: string \\\"true\\\", expected a boolean\"");
    EXPECT_EQ(call("diagnostics_prepare_snapshot"),
              "reject:\"invalid args `selection` for command `diagnostics_prepare_snapshot`: "
              "command diagnostics_prepare_snapshot missing required key selection\"");
    EXPECT_EQ(call("diagnostics_read_snapshot", {{"id", 5}}).rfind("reject:\"invalid args `id`", 0),
              0u);
}

TEST_F(DiagnosticsCommands, ASnapshotIsPreparedReadAndDiscardedByItsId) {
    EXPECT_EQ(call("diagnostics_set_enabled", {{"enabled", true}}), "null");
    OrderedJson prepared = reply("diagnostics_prepare_snapshot", {{"selection", app_selection()}});
    std::vector<std::string> keys;
    for (const auto& [key, _] : prepared.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "bytes", "summary"}));
    std::string payload;
    for (const auto& b : prepared["bytes"]) payload.push_back(static_cast<char>(b.get<int>()));
    auto document = parse_json(payload);
    ASSERT_TRUE(document.ok());
    EXPECT_EQ((*document)["v"], 1);
    EXPECT_EQ(dump_json(prepared["summary"]).rfind(R"({"count":1,"truncated":false,"from":)", 0),
              0u);

    const std::string id = prepared["id"];
    EXPECT_EQ(call("diagnostics_prepare_snapshot", {{"selection", app_selection()}}),
              "reject:\"snapshot_exists\"");
    EXPECT_EQ(reply("diagnostics_read_snapshot", {{"id", id}}), prepared);
    EXPECT_EQ(call("diagnostics_read_snapshot", {{"id", id + "0"}}),
              "reject:\"unavailable_range\"");
    EXPECT_EQ(call("diagnostics_discard_snapshot", {{"id", "other"}}),
              "reject:\"unavailable_range\"");
    EXPECT_EQ(reply("diagnostics_status")["snapshot_id"], id);
    EXPECT_EQ(call("diagnostics_discard_snapshot", {{"id", id}}), "null");
    EXPECT_TRUE(reply("diagnostics_status")["snapshot_id"].is_null());
    EXPECT_EQ(call("diagnostics_clear"), "null");
    EXPECT_EQ(reply("diagnostics_status")["interval"], "cleared");
    EXPECT_EQ(call("diagnostics_prepare_snapshot", {{"selection", app_selection()}}),
              "reject:\"unavailable_scope\"");
}

TEST_F(DiagnosticsCommands, MalformedSelectionsAreRefusedBeforeTheWriterSeesThem) {
    const Json scope = {{"kind", "app"}, {"id", "app"}};
    for (const Json& selection :
         {Json(5), Json::object(), Json{{"scope", scope}, {"extra", 1}},
          Json{{"scope", scope}, {"incident", nullptr}}, Json{{"scope", scope}, {"from", -1}},
          Json{{"scope", scope}, {"to", "5"}}, Json{{"scope", scope}, {"from", 1.5}},
          Json{{"scope", {{"kind", "app"}, {"id", "app"}, {"x", 1}}}},
          Json{{"scope", {{"kind", "App"}, {"id", "app"}}}}, Json{{"scope", scope}, {"run", 7}}})
        EXPECT_EQ(call("diagnostics_prepare_snapshot", {{"selection", selection}}),
                  "reject:\"invalid_selection\"")
            << dump_json(selection);
    Json absent = {{"scope", scope},
                   {"run", nullptr},
                   {"from", nullptr},
                   {"to", nullptr},
                   {"incident", false}};
    EXPECT_EQ(reply("diagnostics_prepare_snapshot", {{"selection", absent}})["summary"]["count"],
              1);
    Json oversize = {{"scope", scope}, {"extra", std::string(2048, 'x')}};
    EXPECT_EQ(call("diagnostics_prepare_snapshot", {{"selection", oversize}}),
              "reject:\"too_large\"");
}

TEST_F(DiagnosticsCommands, FrontEndEventsAreCheckedCountedAndRateLimited) {
    uint64_t invalid = shared().invalid.load();
    EXPECT_EQ(frontend(R"({"event":"service.operation"})"), "reject:\"invalid_selection\"");
    for (const char* malformed :
         {R"({"event":"app.ui_ready"} x)", R"({"event":"app.ui_ready","event":"app.ui_ready"})",
          R"({"event":"app.ui_ready","other":1})", R"({"event":"app.ui_ready","facts":null})",
          R"({"event":"app.ui_ready","facts":{"platform":"Windows"}})",
          R"({"event":"frontend.error"})", R"({"event":"no.such_event"})", "[]"})
        EXPECT_EQ(frontend(malformed), "reject:\"invalid_selection\"") << malformed;
    // 2040 bytes need no escaping, but {"input":...} around them makes 2052.
    std::string long_input = R"({"event":"app.ui_ready"})" + std::string(2040 - 24, ' ');
    EXPECT_EQ(frontend(long_input), "reject:\"too_large\"");
    EXPECT_EQ(frontend(std::string(2049, ' ')), "reject:\"too_large\"");
    EXPECT_EQ(shared().invalid.load() - invalid, 1u + 8 + 2);

    const std::string error =
        R"({"event":"frontend.error","facts":{"category":"ipc_failure","frames":["ipc_boundary"]}})";
    uint64_t dropped = shared().dropped.load();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(frontend(error), "null") << i;
    EXPECT_EQ(frontend(R"({"event":"app.ui_ready"})"), "reject:\"degraded\"");
    EXPECT_EQ(shared().dropped.load() - dropped, 1u);
    clock_->advance_ms(1000);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(frontend(error), "null") << i;
    EXPECT_EQ(frontend(error), "reject:\"degraded\"");

    EXPECT_EQ(call("diagnostics_set_enabled", {{"enabled", false}}), "null");
    invalid = shared().invalid.load();
    EXPECT_EQ(frontend("not even JSON"), "reject:\"disabled\"");
    EXPECT_EQ(shared().invalid.load(), invalid);
}

TEST(ScopeLabels, NamesFromTheConfigurationInItsOrder) {
    AppConfig config;
    Project first;
    first.id = "p1";
    first.name = "Shop";
    first.actions.push_back(ProjectAction{"a1", "Build", "make", "", "", false, ""});
    Project second;
    second.id = "p2";
    second.name = "";
    second.actions.push_back(ProjectAction{"a1", "Other build", "make", "", "", false, ""});
    config.projects = {first, second};
    config.services.push_back(Service{"s1", "p1", "web", "/tmp", "serve", std::nullopt});
    auto label = [&](ScopeKind kind, std::string id) {
        return scope_label(Scope{kind, id}, config);
    };
    EXPECT_EQ(label(ScopeKind::App, "app"), "Quorvane");
    EXPECT_EQ(label(ScopeKind::Project, "p1"), "Shop");
    EXPECT_EQ(label(ScopeKind::Project, "p2"), "");
    EXPECT_EQ(label(ScopeKind::Service, "s1"), "web");
    EXPECT_EQ(label(ScopeKind::Service, "deleted"), std::nullopt);
    EXPECT_EQ(label(ScopeKind::Action, "a1"), "Build");
    EXPECT_EQ(label(ScopeKind::Terminal, "s1"), std::nullopt);
    EXPECT_EQ(scope_label(app_scope(), AppConfig{}), "Quorvane");
}

TEST_F(DiagnosticsCommands, ScopesAreLabelledOnlyWhenTheConfigurationCanBeRead) {
    EXPECT_EQ(call("diagnostics_scopes"),
              R"([{"scope":{"kind":"app","id":"app"},"runs":[],"label":null}])");
    ASSERT_TRUE(open_config_owner(*shell_).ok());
    EXPECT_EQ(call("diagnostics_scopes"),
              R"([{"scope":{"kind":"app","id":"app"},"runs":[],"label":"Quorvane"}])");
    EXPECT_EQ(call("diagnostics_clear"), "null");
    EXPECT_EQ(call("diagnostics_scopes"), "[]");
}

class WithoutAStore : public DiagnosticsCommands {
  protected:
    WithoutAStore() : DiagnosticsCommands(false) {}
};

TEST_F(WithoutAStore, EveryCommandButStatusIsDegradedOnceItsArgumentsPass) {
    OrderedJson status = reply("diagnostics_status");
    EXPECT_EQ(status["health"], "unavailable_writer");
    EXPECT_EQ(status["healthy"], false);
    EXPECT_EQ(dump_json(status["pools"]), "{}");
    EXPECT_EQ(call("diagnostics_set_enabled", {{"enabled", false}}), "reject:\"degraded\"");
    EXPECT_EQ(call("diagnostics_clear"), "reject:\"degraded\"");
    EXPECT_EQ(call("diagnostics_scopes"), "reject:\"degraded\"");
    EXPECT_EQ(call("diagnostics_read_snapshot", {{"id", "r1-1"}}), "reject:\"degraded\"");
    EXPECT_EQ(call("diagnostics_discard_snapshot", {{"id", "r1-1"}}), "reject:\"degraded\"");
    EXPECT_EQ(frontend(R"({"event":"app.ui_ready"})"), "reject:\"degraded\"");
    // The size check comes first: exactly 2048 bytes are decoded and sent, one more are not.
    Json selection = app_selection();
    selection["run"] = "";
    size_t base = dump_json(selection).size();
    selection["run"] = std::string(2048 - base, 'r');
    ASSERT_EQ(dump_json(selection).size(), 2048u);
    EXPECT_EQ(call("diagnostics_prepare_snapshot", {{"selection", selection}}),
              "reject:\"degraded\"");
    selection["run"] = std::string(2049 - base, 'r');
    EXPECT_EQ(call("diagnostics_prepare_snapshot", {{"selection", selection}}),
              "reject:\"too_large\"");
    selection["unknown"] = true;  // malformed as well: the size still decides
    EXPECT_EQ(call("diagnostics_prepare_snapshot", {{"selection", selection}}),
              "reject:\"too_large\"");
}

struct Stall {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

Timings short_deadlines() {
    Timings t;
    t.diagnostics_request_deadline = 150ms;
    t.diagnostics_status_deadline = 100ms;
    return t;
}

class StalledWriter : public DiagnosticsCommands {
  protected:
    StalledWriter()
        : DiagnosticsCommands(true, short_deadlines(), [f = stall_->released] { f.wait(); }) {}
    ~StalledWriter() override { stall_->release.set_value(); }
    static inline std::shared_ptr<Stall> stall_;
    static void SetUpTestSuite() { stall_ = std::make_shared<Stall>(); }
};

TEST_F(StalledWriter, AnswersDegradedWhenTheDeadlinePasses) {
    for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
             {"diagnostics_set_enabled", {{"enabled", true}}},
             {"diagnostics_clear", Json::object()},
             {"diagnostics_scopes", Json::object()},
             {"diagnostics_discard_snapshot", {{"id", "r1-1"}}}}) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(call(name, args), "reject:\"degraded\"") << name;
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms) << name;
    }
    EXPECT_EQ(reply("diagnostics_status")["health"], "unavailable_writer");
}

// The same with the program's own deadline: the wrappers wait one second, not forever.
class StalledWriterDefaultDeadline : public DiagnosticsCommands {
  protected:
    StalledWriterDefaultDeadline()
        : DiagnosticsCommands(true, Timings{}, [f = stall_->released] { f.wait(); }) {}
    ~StalledWriterDefaultDeadline() override { stall_->release.set_value(); }
    static inline std::shared_ptr<Stall> stall_;
    static void SetUpTestSuite() { stall_ = std::make_shared<Stall>(); }
};

TEST_F(StalledWriterDefaultDeadline, AnswersDegradedAfterOneSecond) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call("diagnostics_clear"), "reject:\"degraded\"");
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 1000ms);
    EXPECT_LT(waited, 5000ms);
}

// ---- the harness end to end -----------------------------------------------------------------

class Harness : public ::testing::Test {
  protected:
    Harness() {
        std::filesystem::create_directories(dir_ / "run");
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
        env_ = {{"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"XDG_DATA_HOME", (dir_ / "data").string()},
                {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                {"HOME", dir_.path().string()}};
    }
    // The writer's status; asked again while a busy disk keeps it past the 500 ms deadline.
    OrderedJson status(test::IpcSession& ipc) {
        OrderedJson reply;
        for (int i = 0; i < 20; ++i) {
            ipc.send(R"({"cmd":"diagnostics_status"})");
            auto parsed = parse_ordered_json(ipc.next_answer());
            EXPECT_TRUE(parsed.ok());
            if (!parsed) break;
            reply = (*parsed)["reply"];
            if (reply["health"] != "unavailable_writer") break;
        }
        return reply;
    }
    test::TempDir dir_;
    std::map<std::string, std::string> env_;
};

TEST_F(Harness, TheNextStartTellsAQuitFromAKill) {
    {
        test::IpcSession ipc(env_);
        ASSERT_TRUE(ipc.started());
        OrderedJson first = status(ipc);
        EXPECT_EQ(first["health"], "healthy");
        EXPECT_EQ(first["incident"], "none");
        EXPECT_EQ(ipc.finish(), 0);
    }
    {
        test::IpcSession ipc(env_);
        EXPECT_EQ(status(ipc)["incident"], "none");  // the quit flushed: a clean end
        // Dropped here without a quit: the session kills it with SIGKILL.
    }
    // A child the killed harness forked a moment before shares the owner lock until its exec
    // closes it; the next start is only meant to find the lock free.
    {
        auto lock = open_lock_file(dir_ / "config" / "com.mirtoll.quorvane" / kConfigLockFileName);
        ASSERT_TRUE(lock.ok());
        auto until = std::chrono::steady_clock::now() + 5s;
        while (!try_lock_exclusive(lock->get()).ok() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
    }
    test::IpcSession ipc(env_);
    OrderedJson after = status(ipc);
    EXPECT_EQ(after["incident"], "unclean_exit");
    EXPECT_EQ(after["healthy"], true);
    EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace qv
