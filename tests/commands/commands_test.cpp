// The program's rows in-process: their keys and order, and the save road with what it leaves
// behind in the gate, the file, the events and the recorder.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

#include "app/program_commands.hpp"
#include "app/start.hpp"
#include "config/config_owner.hpp"
#include "diagnostics/recorder.hpp"
#include "services/admission.hpp"
#include "services/process.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

// The managed state as start-up builds it, but with a recorder whose channel the test drains.
class Rows : public ::testing::Test {
  protected:
    // The fixture registers the manager, its recorder handle and the diagnostics before it opens
    // the owner. The owner has no manage call here: opening it against the shell is what lets the
    // configuration commands find it, since a shell that never went through that call answers
    // "Configuration owner unavailable."
    Rows() {
        folders_ = AppFolders{dir_ / "config" / kAppIdentifier, dir_ / "data", dir_ / "run"};
        shell_ = std::make_shared<RecordingShell>(folders_);
        manager_ = std::make_shared<ProcessManager>();
        shell_->manage<ProcessManager>(manager_);
        DiagnosticsParts parts = create_diagnostics();
        // The receiving end stays with the fixture, so recorded messages wait in the channel until
        // config_operations() takes them out.
        receiver_ = std::make_unique<WriterReceiver>(std::move(parts.receiver));
        manager_->set_recorder(parts.handle);
        shell_->manage<Diagnostics>(std::make_shared<Diagnostics>(parts.handle));
        auto owner = open_config_owner(*shell_);
        EXPECT_TRUE(owner.ok());
        owner_ = *owner;
    }
    // The destructor body runs before any member is destroyed, so the manager shuts down while the
    // shell, the receiver and the temporary folder still exist.
    ~Rows() override { manager_->shutdown(); }

    // The answer: the reply's JSON text, or "reject:" followed by the rejection's JSON text.
    std::string call(const std::string& name, const Json& args) {
        // The promise bridges both modes: a command may answer inside dispatch_command or later
        // from a task, and in either case the text is picked up from the future below.
        std::promise<std::string> answer;
        ReplyChannel ch([&](Answer a) {
            // Everything the command emitted has been emitted by the time it answers.
            emitted_at_answer_ = shell_->events().size();
            answer.set_value(a.ok ? a.json : "reject:" + a.json);
        });
        dispatch_command(shell_, Invocation{name, args, ch});
        // Taking the future after the dispatch loses nothing, because the promise keeps a value
        // that was set earlier.
        auto f = answer.get_future();
        // The time limit turns a command that never answers into a text that an exact comparison
        // reports, where a plain get() would hang the run.
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<no answer>";
        return f.get();
    }

    // The config.operation events recorded since the last call, as "outcome" texts.
    std::vector<std::string> config_operations(std::set<std::string>* operation_ids = nullptr) {
        // Reading empties the channel, and messages of other kinds are dropped for good on the
        // way. A second call therefore sees only what was recorded after the first, which lets a
        // test check each save separately.
        std::vector<std::string> out;
        while (auto m = receiver_->try_receive()) {
            auto* e = std::get_if<EventMessage>(&*m);
            if (!e || e->event.event != EventName::ConfigOperation) continue;
            EXPECT_EQ(e->event.facts.at("kind"), "save");
            out.emplace_back(to_text(e->event.outcome));
            // A set folds repeated ids together: three events of one save leave one entry, while
            // an event without an operation id adds none.
            if (operation_ids && e->event.operation) operation_ids->insert(*e->event.operation);
        }
        return out;
    }

    // Builds arguments that a save accepts when the revision is current and the write id is a
    // UUID. The epoch is taken from the owner at the time of the call, so a refusal in a test
    // comes from the field that test varies.
    Json save_args(const std::string& revision, const std::string& write_id) {
        auto snap = owner_->snapshot_reply();
        return Json{{"config", {{"projects", Json::array({{{"id", "p1"}, {"name", "Demo"}}})}}},
                    {"storeEpoch", snap->store_epoch},
                    {"expectedRevision", revision},
                    {"uiWriteId", write_id}};
    }
    std::string file_text() {
        auto p = folders_.config / kConfigFileName;
        return std::filesystem::exists(p) ? test::read_text(p) : "<none>";
    }

    // Members are destroyed in reverse order of declaration, so the folder declared first outlives
    // the shell, manager and owner that work inside it.
    test::TempDir dir_;
    AppFolders folders_;
    std::shared_ptr<RecordingShell> shell_;
    std::shared_ptr<ProcessManager> manager_;
    std::unique_ptr<WriterReceiver> receiver_;
    std::shared_ptr<ConfigOwner> owner_;
    // The number of events the shell held when the latest answer arrived. If it equals the count
    // after call() returns, nothing was emitted behind the answer.
    size_t emitted_at_answer_ = 0;
};

// Rejections reach call() as JSON text, so the expected message has to be quoted too:
// state-changed becomes reject:"state-changed" with the quotes included.
std::string rejected(const std::string& text) {
    return "reject:" + json_quote(text);
}
// For stop_service and serviceId this gives the rejection: invalid args `serviceId` for command
// `stop_service`: command stop_service missing required key serviceId.
std::string missing(const std::string& name, const std::string& key) {
    return rejected("invalid args `" + key + "` for command `" + name + "`: command " + name +
                    " missing required key " + key);
}

// The table row by row: every command's parameters, as the dispatcher extracts them (managed
// state by its key, arguments as key:kind, "?" when optional; the application handle is no
// parameter here), and whether it runs on the main thread or as a task. A record argument is
// written by its type's name; the table holds its reader, so any record kind reads "record".
TEST(CommandTable, EveryRowWithItsParametersInOrderAndItsMode) {
    const std::string kMain = "main", kTask = "task";
    // One expected row. The params text names record types for the reader's benefit; the
    // comparison below reduces those names to "record" before it looks at the table.
    struct Row {
        const char* name;
        const char* params;
        std::string mode;
    };
    const Row rows[] = {
        {"load_config", "", kMain},
        {"load_config_snapshot", "", kMain},
        // The configuration is read by its own record readers, so a value they refuse is an
        // argument error naming "config".
        {"save_config_snapshot",
         "config:AppConfig; storeEpoch:text; expectedRevision:text; uiWriteId:text", kMain},
        {"diagnostics_status", "d", kMain},
        {"diagnostics_set_enabled", "d; enabled:boolean", kMain},
        {"diagnostics_clear", "d", kMain},
        {"diagnostics_scopes", "d", kMain},
        {"diagnostics_prepare_snapshot", "d; selection:any", kMain},
        {"diagnostics_read_snapshot", "d; id:text", kMain},
        {"diagnostics_discard_snapshot", "d; id:text", kMain},
        {"diagnostics_frontend_event", "d; input:text", kMain},
        {"terminal_read", "manager; id:text; after:u64", kMain},
        {"terminal_write", "manager; id:text; generation:u64; bytes:list of bytes", kMain},
        {"terminal_resize", "manager; id:text; generation:u64; cols:u16; rows:u16", kMain},
        {"start_runner", "manager; id:text; path:text; projectId:text?; n:u32", kMain},
        {"stop_runner", "manager; id:text", kMain},
        {"runner_cd", "manager; id:text; generation:u64; path:text", kMain},
        {"runner_cwd", "manager; id:text", kMain},
        {"runner_sessions", "manager", kMain},
        {"start_service", "manager; service:Service", kMain},
        {"stop_service", "manager; serviceId:text", kMain},
        {"restart_service", "manager; service:Service", kTask},
        {"restart_services", "manager; services:list of Service", kTask},
        {"start_project", "manager; projectId:text; services:list of Service", kMain},
        {"stop_project", "manager; projectId:text; serviceIds:list of text", kMain},
        {"recover_service",
         "manager; serviceId:text; generation:u64; issueRevision:u64?; action:text", kTask},
        {"recovery_save_failed", "manager; serviceId:text; generation:u64; action:text", kMain},
        {"dismiss_service_crash", "manager; serviceId:text; generation:u64; revision:u64", kMain},
        {"remove_service_state", "manager; serviceId:text", kMain},
        {"clear_service_logs", "manager; serviceId:text", kMain},
        {"get_service_logs", "manager; serviceId:text", kMain},
        {"get_statuses", "manager", kMain},
        {"get_ports", "manager", kMain},
        {"get_metrics", "manager", kMain},
        {"get_cpu_history", "manager", kMain},
        {"run_action", "manager; action:ProjectAction", kMain},
        {"stop_action", "manager; actionId:text", kMain},
        {"get_action_runs", "manager", kMain},
        {"read_folder", "path:text", kTask},
        {"search_folders", "search; root:text; query:text", kTask},
        {"folder_exists", "path:text", kMain},
        {"installed_editors", "", kTask},
        {"open_in_editor", "path:text; editor:text", kMain},
        {"show_in_finder", "path:text", kMain},
        {"detect_command", "path:text", kMain},
        {"detect_frameworks", "paths:list of text", kMain},
        {"scan_services", "path:text", kMain},
        {"store_project_logo", "projectId:text; sourcePath:text", kMain},
        {"read_project_logo", "fileName:text", kMain},
        {"site_capture_surface", "", kMain},
        // Every update command takes the updater as declared state; start-up registers it
        // before the page can call, so the four whose bodies could reach it through the
        // application handle answer the same either way.
        {"update_state", "updater", kMain},
        {"check_for_update", "updater", kMain},
        {"install_update", "updater", kMain},
        {"finish_update", "updater; attemptId:text; mode:enumeration; reason:enumeration?", kMain},
        {"restart_for_update", "updater", kMain},
        {"mcp_state", "", kMain},
        {"mcp_enable", "enabled:boolean", kMain},
        {"mcp_pair", "label:text; grants:Grants", kMain},
        {"mcp_edit", "id:text; grants:Grants", kMain},
        {"mcp_revoke", "id:text", kMain},
        {"mcp_configuration", "id:text; client:McpClient?", kMain},
        {"mcp_local_configuration", "client:McpClient?", kMain},
    };
    // These words have to match the ones used in the rows above, because the two sides are
    // compared as plain text. A value outside the listed kinds comes out as "?" and so shows up as
    // a mismatch.
    auto kind_text = [](ArgKind kind) -> std::string {
        switch (kind) {
            case ArgKind::Text:
                return "text";
            case ArgKind::Bool:
                return "boolean";
            case ArgKind::U64:
                return "u64";
            case ArgKind::U32:
                return "u32";
            case ArgKind::U16:
                return "u16";
            case ArgKind::TextList:
                return "list of text";
            case ArgKind::ByteList:
                return "list of bytes";
            case ArgKind::Any:
                return "any";
            case ArgKind::Record:
                return "record";
        }
        return "?";
    };
    // Writes a command's parameters in the notation of the rows. Managed state prints its key
    // alone and an argument adds its kind, so a state "manager" followed by a required text
    // "actionId" gives "manager; actionId:text", and an optional argument ends in "?".
    auto as_written = [&](const std::vector<ParamSpec>& params) {
        std::string out;
        for (const ParamSpec& p : params) {
            if (!out.empty()) out += "; ";
            out += p.key;
            if (p.source == ParamSpec::Source::Arg)
                out += ":" + kind_text(p.kind) + (p.optional ? "?" : "");
        }
        return out;
    };
    // Kinds named by a record type read as "record".
    const std::regex record_type(
        R"(:(AppConfig|Service|list of Service|ProjectAction|Grants|McpClient|enumeration))");
    const CommandTable& table = program_commands();
    std::set<std::string> expected_names;
    size_t tasks = 0;
    for (const Row& row : rows) {
        expected_names.insert(row.name);
        const CommandSpec* spec = table.find(row.name);
        // This check must stop the test, since the lines after it dereference the pointer.
        ASSERT_NE(spec, nullptr) << row.name;
        // The replacement turns "services:list of Service" into "services:record" and
        // "mode:enumeration; reason:enumeration?" into "mode:record; reason:record?". The question
        // mark lies outside the match, so whether a record is optional is still compared, and
        // "id:text" passes through untouched.
        EXPECT_EQ(as_written(spec->params), std::regex_replace(row.params, record_type, ":record"))
            << row.name;
        EXPECT_EQ(spec->mode == CommandMode::Task ? kTask : kMain, row.mode) << row.name;
        // The comparison adds 0 or 1, which counts the rows expected to run as tasks.
        tasks += row.mode == kTask;
    }
    EXPECT_EQ(std::size(rows), 62u);
    EXPECT_EQ(tasks, 6u);
    const std::vector<std::string> names = table.names();
    // The loop proved that each listed command is in the table. This equality proves the reverse,
    // so a command added to the table without a row here fails. Being sets, the two sides say
    // nothing about the order of the names.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected_names);
}

// Each case supplies the keys up to some point and expects the error to name the next one. With id
// and generation given, terminal_resize complains about "cols" although "rows" is missing as well,
// so extraction stops at the first gap in the table's order.
TEST_F(Rows, KeysAreTakenInTheTablesOrder) {
    struct Case {
        const char* name;
        Json args;
        const char* missing_key;  // null: answered normally
    } cases[] = {
        {"load_config", Json::object(), nullptr},
        {"load_config_snapshot", Json::object(), nullptr},
        {"save_config_snapshot", Json::object(), "config"},
        {"save_config_snapshot", {{"config", Json::object()}}, "storeEpoch"},
        {"save_config_snapshot",
         {{"config", Json::object()}, {"storeEpoch", "e"}},
         "expectedRevision"},
        {"save_config_snapshot",
         {{"config", Json::object()}, {"storeEpoch", "e"}, {"expectedRevision", "0"}},
         "uiWriteId"},
        {"terminal_read", Json::object(), "id"},
        {"terminal_read", {{"id", "x"}}, "after"},
        {"terminal_write", {{"id", "x"}}, "generation"},
        {"terminal_write", {{"id", "x"}, {"generation", 1}}, "bytes"},
        {"terminal_resize", {{"id", "x"}, {"generation", 1}}, "cols"},
        {"terminal_resize", {{"id", "x"}, {"generation", 1}, {"cols", 80}}, "rows"},
        {"start_service", Json::object(), "service"},
        {"stop_service", Json::object(), "serviceId"},
        {"stop_project", Json::object(), "projectId"},
        {"stop_project", {{"projectId", "p"}}, "serviceIds"},
        {"clear_service_logs", Json::object(), "serviceId"},
        {"get_service_logs", Json::object(), "serviceId"},
        {"get_statuses", Json::object(), nullptr},
    };
    for (const auto& c : cases) {
        std::string answer = call(c.name, c.args);
        if (c.missing_key) {
            EXPECT_EQ(answer, missing(c.name, c.missing_key)) << c.name;
        } else {
            // Only the absence of a rejection matters here; the content of these replies is not
            // compared.
            EXPECT_NE(answer.rfind("reject:", 0), 0u) << c.name << ": " << answer;
        }
    }
    // A record that does not read is an argument error naming its key.
    std::string bad = call("start_service", {{"service", {{"id", "s"}}}});
    // The reader's own message follows the prefix, so only the beginning is compared. "reject:"
    // has 7 characters, the opening quote 1 and the message up to its colon and space 52; cutting
    // at 60 drops just the closing quote that json_quote adds.
    EXPECT_EQ(
        bad.rfind(rejected("invalid args `service` for command `start_service`: ").substr(0, 60),
                  0),
        0u)
        << bad;
    // Raw bytes: a command without arguments ignores them, one with arguments refuses them.
    auto raw = [&](const std::string& name) {
        // Same bridge as call(), but the invocation carries two raw bytes in place of a JSON
        // object, which call() cannot send.
        std::promise<std::string> answer;
        ReplyChannel ch([&](Answer a) { answer.set_value(a.ok ? a.json : "reject:" + a.json); });
        dispatch_command(shell_, Invocation{name, RawBytes{1, 2}, ch});
        return answer.get_future().get();
    };
    // A fresh configuration starts with an empty project list. The command takes no arguments, so
    // the payload's kind is never looked at.
    EXPECT_EQ(raw("load_config").rfind("{\"projects\":[]", 0), 0u);
    // The wording differs from that of a missing key: the key cannot be looked up at all in a
    // bytes payload.
    EXPECT_EQ(raw("stop_service"),
              rejected("invalid args `serviceId` for command `stop_service`: command stop_service "
                       "expected a value for key serviceId but the IPC call used a bytes payload"));
    // Nothing is answered for a service that never had a session or lines.
    EXPECT_EQ(call("terminal_read", {{"id", "none"}, {"after", 0}}), "null");
    EXPECT_EQ(call("clear_service_logs", {{"serviceId", "none"}}), "null");
    // Reading or clearing an unknown id has a harmless answer, but bytes written to it have
    // nowhere to go, so the write is rejected. The arguments themselves are complete, so this
    // refusal comes from the command and not from their extraction.
    EXPECT_EQ(call("terminal_write", {{"id", "none"}, {"generation", 1}, {"bytes", {65}}}),
              rejected("terminal session is unavailable"));
}

TEST_F(Rows, MissingStateIsNamedBeforeArguments) {
    // This shell shares the folders but has nothing registered, neither the manager nor an owner.
    auto bare = std::make_shared<RecordingShell>(folders_);
    std::promise<std::string> answer;
    ReplyChannel ch([&](Answer a) { answer.set_value(a.json); });
    // The arguments are empty too, so serviceId is also missing. The answer names `manager`, which
    // shows that state is resolved before arguments.
    dispatch_command(bare, Invocation{"stop_service", Json::object(), ch});
    EXPECT_EQ(
        answer.get_future().get(),
        json_quote("state not managed for field `manager` on command `stop_service`. You must "
                   "call `.manage()` before using this command"));
    // The configuration commands look the owner up themselves.
    std::promise<std::string> load;
    // A promise can be set only once, so the second dispatch needs its own promise and channel.
    ReplyChannel ch2([&](Answer a) { load.set_value(a.json); });
    dispatch_command(bare, Invocation{"load_config", Json::object(), ch2});
    EXPECT_EQ(load.get_future().get(), json_quote("Configuration owner unavailable."));
}

TEST_F(Rows, SaveCommitsRecordsAndSettles) {
    // Braces are not part of the usual form of a UUID, so any rewriting of the id between request,
    // reply and event would show in the comparisons below.
    const std::string braced = "{67e55044-10b1-426f-9247-bb680e5fe0c8}";
    std::string reply = call("save_config_snapshot", save_args("0", braced));
    // The ordered parser keeps the keys as they were written; a parser that sorted them would
    // defeat the comparison of key order below.
    auto parsed = parse_ordered_json(reply);
    ASSERT_TRUE(parsed.ok()) << reply;
    EXPECT_EQ((*parsed)["revision"], "1");
    EXPECT_EQ((*parsed)["ui_write_id"], braced);  // exactly as sent
    std::vector<std::string> keys;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"config", "store_epoch", "revision", "ui_write_id"}));

    // "config-changed" before the answer, with the write id as sent.
    auto changed = shell_->events_named("config-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(emitted_at_answer_, shell_->events().size());
    EXPECT_EQ(dump_json(changed[0].payload),
              R"({"store_epoch":")" + owner_->snapshot_reply()->store_epoch +
                  R"(","revision":"1","origin":"ui","ui_write_id":")" + braced + R"("})");
    std::set<std::string> ids;
    // This call also empties the channel, so the check after the stale save sees that save's
    // events alone.
    EXPECT_EQ(config_operations(&ids),
              (std::vector<std::string>{"requested", "accepted", "succeeded"}));
    // One id across the three events ties them to a single operation.
    EXPECT_EQ(ids.size(), 1u);
    auto gate = manager_->admission->snapshot();
    // The write is counted in the gate only while it runs; after the answer the count is back at
    // zero.
    EXPECT_EQ(gate.configuration_writes, 0u);
    EXPECT_TRUE(manager_->admission->definitions_settled());
    EXPECT_NE(file_text().find("\"revision\": \"1\""), std::string::npos);

    // A stale revision: refused, recorded as failed, nothing written, definitions unsettled.
    std::string before = file_text();
    // The owner stands at revision "1". "01" has the same numeric value but is refused, so a
    // revision must be given in its exact text.
    EXPECT_EQ(call("save_config_snapshot", save_args("01", braced)), rejected("state-changed"));
    EXPECT_EQ(config_operations(), (std::vector<std::string>{"requested", "accepted", "failed"}));
    // The successful save had left the definitions settled, and a save that fails after being
    // accepted takes that back.
    EXPECT_FALSE(manager_->admission->definitions_settled());
    EXPECT_EQ(file_text(), before);
    // The one event is still that of the first save.
    EXPECT_EQ(shell_->events_named("config-changed").size(), 1u);

    // The file changed behind the owner's back.
    std::filesystem::remove(folders_.config / kConfigFileName);
    // The revision is the current one this time, so the refusal can only come from the missing
    // file and not from a stale request.
    EXPECT_EQ(call("save_config_snapshot", save_args("1", braced)),
              rejected("config-external-change"));
    // The refused save does not recreate the file.
    EXPECT_EQ(file_text(), "<none>");
    EXPECT_EQ(config_operations(), (std::vector<std::string>{"requested", "accepted", "failed"}));
}

TEST_F(Rows, WriteIdsInTheFourFormsAreCarriedAsSent) {
    const char* accepted[] = {
        "67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"};
    // Each accepted save must name the revision its predecessor left, so the counter runs 0, 1, 2,
    // 3 and ends at 4.
    int revision = 0;
    for (const char* id : accepted) {
        std::string reply = call("save_config_snapshot", save_args(std::to_string(revision), id));
        auto parsed = parse_ordered_json(reply);
        ASSERT_TRUE(parsed.ok()) << id << ": " << reply;
        EXPECT_EQ((*parsed)["ui_write_id"], id);
        EXPECT_EQ(shell_->events_named("config-changed").back().payload["ui_write_id"], id);
        ++revision;
    }
    // The URN prefix is lower case only; a form that is not whole is no UUID either.
    const char* refused[] = {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
                             "urn:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
                             "{67e55044-10b1-426f-9247-bb680e5fe0c8",
                             "67e55044-10b1-426f-9247-bb680e5fe0cg"};
    // The third form lacks its closing brace and the fourth ends in "g", which is no hexadecimal
    // digit. All are sent with the current revision, so the write id is the only reason to refuse
    // them.
    for (const char* id : refused) {
        EXPECT_EQ(call("save_config_snapshot", save_args(std::to_string(revision), id)),
                  rejected("invalid-argument"))
            << id;
    }
    // Still 4: the accepted forms raised the revision once each and the refused ones left it
    // alone.
    EXPECT_EQ(owner_->snapshot()->native.revision, std::to_string(revision));
}

// The page may send values for fields that belong to the owner. The flag sent as true and the
// section claiming revision 99 are both ignored, while the project in the same request is stored.
TEST_F(Rows, SaveKeepsTheOwnersFlagAndSection) {
    Json args = save_args("0", "67e55044-10b1-426f-9247-bb680e5fe0c8");
    args["config"]["menu_bar_notice_sent"] = true;
    args["config"]["_quorvane_native"] = {{"revision", "99"}, {"store_epoch", "x"}};
    // A successful reply is a JSON object and starts with a brace, whereas a rejection starts with
    // "reject:".
    ASSERT_EQ(call("save_config_snapshot", args).rfind("{", 0), 0u);
    auto state = owner_->snapshot();
    EXPECT_FALSE(state->config.menu_bar_notice_sent);
    // The owner counted from 0 to 1 by itself, regardless of the 99 that was sent.
    EXPECT_EQ(state->native.revision, "1");
    EXPECT_EQ(state->config.projects.size(), 1u);
    // A reply never carries the flag.
    std::string loaded = call("load_config_snapshot", Json::object());
    // Searching the whole text finds the key at any depth of the reply.
    EXPECT_EQ(loaded.find("menu_bar_notice_sent"), std::string::npos) << loaded;
}

TEST_F(Rows, SaveRefusalsBeforeTheCommitTouchNothing) {
    // Not a UUID: refused before the gate, the lock and the recorder.
    EXPECT_EQ(call("save_config_snapshot", save_args("0", "not-a-uuid")),
              rejected("invalid-argument"));
    EXPECT_TRUE(config_operations().empty());
    // Contrast this with a stale revision, which is refused later on the road and leaves the
    // definitions unsettled.
    EXPECT_TRUE(manager_->admission->definitions_settled());

    // A configuration that does not read is the dispatcher's argument error for "config".
    Json both = save_args("0", "67e55044-10b1-426f-9247-bb680e5fe0c8");
    // A configuration with both "projects" and "groups" is refused by its reader, even when both
    // lists are empty.
    both["config"] = {{"projects", Json::array()}, {"groups", Json::array()}};
    std::string answer = call("save_config_snapshot", both);
    EXPECT_EQ(
        answer.rfind("reject:\"invalid args `config` for command `save_config_snapshot`: ", 0), 0u)
        << answer;
    Json number_epoch = save_args("0", "67e55044-10b1-426f-9247-bb680e5fe0c8");
    // The parameter is of the text kind, and a number is refused rather than converted.
    number_epoch["storeEpoch"] = 5;
    answer = call("save_config_snapshot", number_epoch);
    EXPECT_EQ(
        answer.rfind("reject:\"invalid args `storeEpoch` for command `save_config_snapshot`: ", 0),
        0u)
        << answer;

    // Update finalization has begun: the gate refuses before anything is locked or recorded.
    ASSERT_TRUE(
        manager_->admission->begin_finalization(false, [] { return std::vector<UpdateBlocker>{}; })
            .ok());
    // These arguments would be accepted on a fresh owner, so the refusal comes from the gate
    // alone.
    EXPECT_EQ(call("save_config_snapshot", save_args("0", "67e55044-10b1-426f-9247-bb680e5fe0c8")),
              rejected("Update finalization is in progress."));
    // The channel was last emptied after the first refusal, so this covers the two argument errors
    // as well as the gate's refusal.
    EXPECT_TRUE(config_operations().empty());
    EXPECT_EQ(file_text(), "<none>");
    EXPECT_TRUE(shell_->events_named("config-changed").empty());
    // The lock can still be taken after all the refusals. Its result is a temporary, so it is gone
    // again at the end of this statement.
    EXPECT_TRUE(manager_->definitions_lock.lock().ok());
}

}  // namespace
}  // namespace qv
