#include "commands.hpp"

#include <fmt/format.h>

#include <cassert>
#include <limits>
#include <mutex>
#include <utility>

#include "actions.hpp"
#include "agent/mcp_commands.hpp"
#include "config_commands.hpp"
#include "config_owner.hpp"
#include "config_save.hpp"
#include "definitions.hpp"
#include "diagnostics/commands.hpp"
#include "logs.hpp"
#include "metrics.hpp"
#include "model.hpp"
#include "port_monitor.hpp"
#include "process.hpp"
#include "restart.hpp"
#include "runners.hpp"
#include "service_start.hpp"
#include "service_stop.hpp"
#include "terminal.hpp"

namespace qv {

// ---------------------------------------------------------------------------------------------
// Reply channel

struct ReplyChannel::Slot {
    std::mutex mutex;
    std::function<void(Answer)> sink;
    bool answered = false;
};

ReplyChannel::ReplyChannel(std::function<void(Answer)> sink) : slot_(std::make_shared<Slot>()) {
    slot_->sink = std::move(sink);
}

void ReplyChannel::send(Answer answer) {
    assert(slot_ && "reply channel without a slot");
    std::function<void(Answer)> sink;
    {
        std::lock_guard<std::mutex> lock(slot_->mutex);
        assert(!slot_->answered && "an invocation is answered exactly once");
        if (slot_->answered) return;
        slot_->answered = true;
        sink = std::move(slot_->sink);
    }
    if (sink) sink(std::move(answer));
}

void ReplyChannel::reply(std::string json_text) {
    send(Answer{true, std::move(json_text)});
}

void ReplyChannel::reject(const OrderedJson& value) {
    send(Answer{false, dump_json(value)});
}

bool ReplyChannel::answered() const {
    if (!slot_) return false;
    std::lock_guard<std::mutex> lock(slot_->mutex);
    return slot_->answered;
}

// ---------------------------------------------------------------------------------------------
// Table

ParamSpec arg_param(std::string key, ArgKind kind, bool optional) {
    ParamSpec p;
    p.key = std::move(key);
    p.kind = kind;
    p.optional = optional;
    return p;
}

ParamSpec record_param(std::string key, RecordReader reader, bool optional) {
    ParamSpec p = arg_param(std::move(key), ArgKind::Record, optional);
    p.reader = std::move(reader);
    return p;
}

CommandTable::CommandTable(std::vector<CommandSpec> rows) {
    for (auto& row : rows) add(std::move(row));
}

void CommandTable::add(CommandSpec row) {
    std::string name = row.name;
    bool inserted = rows_.emplace(std::move(name), std::move(row)).second;
    assert(inserted && "command names are unique");
    (void)inserted;
}

const CommandSpec* CommandTable::find(const std::string& name) const {
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, row] : rows_) out.push_back(name);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Argument reading

namespace {

// How a value that does not fit looks in a reason, in the reader's words.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string:
            return fmt::format("string {}", json_quote(v.get<std::string>()));
        case Json::value_t::array:
            return "a sequence";
        case Json::value_t::object:
            return "a map";
        default:
            return "a value";
    }
}

std::string invalid_type(const Json& v, const char* expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// An unsigned integer no larger than max: a JSON number without a fraction part.
Result<uint64_t> read_unsigned(const Json& v, uint64_t max, const char* expected) {
    // The parser keeps non-negative integers unsigned, but a value built in code may hold
    // them signed.
    bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    if (whole) {
        uint64_t n = v.get<uint64_t>();
        if (n > max)
            return fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
        return n;
    }
    if (v.is_number_integer()) {
        return fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
    }
    return fail(invalid_type(v, expected));
}

Result<std::any> read_text(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return std::any(v.get<std::string>());
}

Result<std::any> read_text_list(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence of strings"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string()) return fail(invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return std::any(std::move(out));
}

Result<std::any> read_byte_list(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence of bytes"));
    RawBytes out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto b = read_unsigned(item, 255, "a byte (0 to 255)");
        if (!b) return fail(b.error());
        out.push_back(static_cast<uint8_t>(*b));
    }
    return std::any(std::move(out));
}

Result<std::any> read_arg(const ParamSpec& p, const Json& v) {
    switch (p.kind) {
        case ArgKind::Text:
            return read_text(v);
        case ArgKind::Bool:
            if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
            return std::any(v.get<bool>());
        case ArgKind::U64: {
            auto n = read_unsigned(v, std::numeric_limits<uint64_t>::max(),
                                   "an unsigned 64-bit integer");
            if (!n) return fail(n.error());
            return std::any(*n);
        }
        case ArgKind::U32: {
            auto n = read_unsigned(v, std::numeric_limits<uint32_t>::max(),
                                   "an unsigned 32-bit integer");
            if (!n) return fail(n.error());
            return std::any(static_cast<uint32_t>(*n));
        }
        case ArgKind::U16: {
            auto n = read_unsigned(v, std::numeric_limits<uint16_t>::max(),
                                   "an unsigned 16-bit integer");
            if (!n) return fail(n.error());
            return std::any(static_cast<uint16_t>(*n));
        }
        case ArgKind::TextList:
            return read_text_list(v);
        case ArgKind::ByteList:
            return read_byte_list(v);
        case ArgKind::Any:
            return std::any(v);
        case ArgKind::Record:
            assert(p.reader && "a record parameter has a reader");
            return p.reader(v);
    }
    return fail("unknown argument kind");
}

std::string args_prefix(const std::string& key, const std::string& name) {
    return fmt::format("invalid args `{}` for command `{}`: ", key, name);
}

// Takes every parameter in declaration order into the call; the first failure is the rejection.
Result<void, std::string> extract(const CommandSpec& spec, const Invocation& inv,
                                  CommandCall& call) {
    static const Json kNoMembers = Json::object();
    const RawBytes* raw = std::get_if<RawBytes>(&inv.payload);
    const Json* payload = std::get_if<Json>(&inv.payload);
    const Json& members = (payload && payload->is_object()) ? *payload : kNoMembers;

    for (const ParamSpec& p : spec.params) {
        if (p.source == ParamSpec::Source::State) {
            std::shared_ptr<void> object = p.lookup ? p.lookup(*call.app()) : nullptr;
            if (!object) {
                return fail(
                    fmt::format("state not managed for field `{}` on command `{}`. You must "
                                "call `.manage()` before using this command",
                                p.key, spec.name));
            }
            call.set_state(p.key, std::move(object));
            continue;
        }
        if (raw) {
            return fail(
                args_prefix(p.key, spec.name) +
                fmt::format("command {} expected a value for key {} but the IPC call used a "
                            "bytes payload",
                            spec.name, p.key));
        }
        auto it = members.find(p.key);
        if (it == members.end() || (p.optional && it->is_null())) {
            if (p.optional) continue;
            return fail(args_prefix(p.key, spec.name) +
                        fmt::format("command {} missing required key {}", spec.name, p.key));
        }
        auto value = read_arg(p, *it);
        if (!value) return fail(args_prefix(p.key, spec.name) + value.error());
        call.set_arg(p.key, std::move(*value));
    }
    return {};
}

// Extracts, runs the body and answers. Nothing of the call outlives this function.
void run_command(const AppHandle& app, const CommandSpec& spec, Invocation& inv) {
    CommandResult result = [&]() -> CommandResult {
        CommandCall call(app, spec.name);
        auto taken = extract(spec, inv, call);
        if (!taken) return reject_text(taken.error());
        try {
            return spec.handler(call);
        } catch (const std::exception& e) {
            // A body that met a broken lock fails alone; the call still gets its one answer.
            return reject_text(e.what());
        }
    }();
    if (!result) {
        inv.reply.reject(result.error());
        return;
    }
    if (result->encoded) {
        inv.reply.reply(std::move(*result->encoded));
        return;
    }
    auto text = encode_reply(result->value);
    if (!text) {
        inv.reply.reject(OrderedJson(text.error()));
        return;
    }
    inv.reply.reply(std::move(*text));
}

}  // namespace

Result<std::string> encode_reply(const OrderedJson& value) {
    try {
        std::string out;
        out.reserve(128);
        out += dump_json(value);
        return out;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatch

bool invoke_handler(const AppHandle& app, Invocation invocation, const CommandTable& table) {
    const CommandSpec* spec = table.find(invocation.name);
    if (!spec) return false;
    if (spec->mode == CommandMode::Main) {
        run_command(app, *spec, invocation);
        return true;
    }
    auto tasks = app->state<TaskSpawner>();
    if (!tasks || !tasks->spawn) {
        invocation.reply.reject(OrderedJson(
            fmt::format("state not managed for field `runtime` on command `{}`. You must call "
                        "`.manage()` before using this command",
                        spec->name)));
        return true;
    }
    // The task owns copies of the row and the invocation: nobody waits for it.
    tasks->spawn(
        [app, row = *spec, inv = std::move(invocation)]() mutable { run_command(app, row, inv); });
    return true;
}

bool invoke_handler(const AppHandle& app, Invocation invocation) {
    return invoke_handler(app, std::move(invocation), command_table());
}

void dispatch_invocation(const AppHandle& app, Invocation invocation, const CommandTable& table) {
    ReplyChannel reply = invocation.reply;
    std::string name = invocation.name;
    if (!invoke_handler(app, std::move(invocation), table)) {
        reply.reject(OrderedJson(fmt::format("Command {} not found", name)));
    }
}

void dispatch_invocation(const AppHandle& app, Invocation invocation) {
    dispatch_invocation(app, std::move(invocation), command_table());
}

// ---------------------------------------------------------------------------------------------
// The program's rows

namespace {

template <class T>
RecordReader reader_of(Result<T> (*read)(const Json&)) {
    return [read](const Json& value) -> Result<std::any> {
        auto record = read(value);
        if (!record) return fail(record.error());
        return std::any(std::move(*record));
    };
}

ParamSpec manager_param() {
    return state_param<ProcessManager>("manager");
}
ParamSpec text_param(std::string key) {
    return arg_param(std::move(key), ArgKind::Text);
}

ManagerHandle manager_of(const CommandCall& call) {
    return call.state<ProcessManager>("manager");
}

// ----- Configuration

CommandResult load_config_row(CommandCall& call) {
    auto config = load_config_command(*call.app());
    if (!config) return reject_text(config.error());
    return reply_value(std::move(*config));
}

CommandResult load_config_snapshot_row(CommandCall& call) {
    auto snapshot = load_config_snapshot_command(*call.app());
    if (!snapshot) return reject_text(snapshot.error());
    // Written in the snapshot's member order: config, store_epoch, revision.
    const Json& s = *snapshot;
    return reply_value(config_snapshot_record(ConfigSnapshot{s.at("config"),
                                                             s.at("store_epoch").get<std::string>(),
                                                             s.at("revision").get<std::string>()}));
}

CommandResult save_config_snapshot_row(CommandCall& call) {
    SaveRequest request{call.arg<AppConfig>("config"), call.arg<std::string>("storeEpoch"),
                        call.arg<std::string>("expectedRevision"),
                        call.arg<std::string>("uiWriteId")};
    auto saved = save_config_snapshot(call.app(), std::move(request));
    if (!saved) return reject_text(saved.error());
    return reply_value(std::move(*saved));
}

// ----- Services and projects

CommandResult start_service_row(CommandCall& call) {
    return null_or_error(start_service(call.app(), manager_of(call), call.arg<Service>("service")));
}

CommandResult stop_service_row(CommandCall& call) {
    return null_or_error(
        stop_service(call.app(), manager_of(call), call.arg<std::string>("serviceId")));
}

CommandResult stop_project_row(CommandCall& call) {
    return null_or_error(stop_project(call.app(), manager_of(call),
                                      call.arg<std::string>("projectId"),
                                      call.arg<std::vector<std::string>>("serviceIds")));
}

CommandResult clear_service_logs_row(CommandCall& call) {
    auto manager = manager_of(call);
    const auto& id = call.arg<std::string>("serviceId");
    manager->terminals.clear_service_logs(id);
    return null_or_error(clear_service_log_lines(manager->logs, id));
}

CommandResult get_service_logs_row(CommandCall& call) {
    auto lines = get_service_logs(manager_of(call)->logs, call.arg<std::string>("serviceId"));
    if (!lines) return reject_text(lines.error());
    return reply_value(std::move(*lines));
}

CommandResult get_statuses_row(CommandCall& call) {
    auto statuses = all_service_statuses(*manager_of(call));
    if (!statuses) return reject_text(statuses.error());
    return reply_value(service_statuses_json(*statuses));
}

CommandResult get_ports_row(CommandCall& call) {
    auto ports = get_ports(*manager_of(call));
    if (!ports) return reject_text(ports.error());
    return reply_value(service_ports_map_json(*ports));
}

CommandResult get_metrics_row(CommandCall& call) {
    auto metrics = get_metrics(*manager_of(call));
    if (!metrics) return reject_text(metrics.error());
    return reply_value(metrics_map_json(*metrics));
}

CommandResult get_cpu_history_row(CommandCall& call) {
    auto history = get_cpu_history(*manager_of(call));
    if (!history) return reject_text(history.error());
    return reply_value(cpu_history_json(*history));
}

// Task rows run on the blocking pool, where waiting for a task of the runtime is allowed.
CommandResult restart_service_row(CommandCall& call) {
    auto manager = manager_of(call);
    return null_or_error(
        block_on(manager->runtime(),
                 restart_one_service(call.app(), manager, call.arg<Service>("service"))));
}

CommandResult restart_services_row(CommandCall& call) {
    auto manager = manager_of(call);
    return null_or_error(block_on(
        manager->runtime(),
        restart_services(call.app(), manager, call.arg<std::vector<Service>>("services"))));
}

CommandResult start_project_row(CommandCall& call) {
    return null_or_error(start_project(call.app(), manager_of(call),
                                       call.arg<std::string>("projectId"),
                                       call.arg<std::vector<Service>>("services")));
}

// ----- Actions

CommandResult run_action_row(CommandCall& call) {
    return null_or_error(
        run_action(call.app(), manager_of(call), call.arg<ProjectAction>("action")));
}

CommandResult stop_action_row(CommandCall& call) {
    return null_or_error(stop_action(manager_of(call), call.arg<std::string>("actionId")));
}

CommandResult get_action_runs_row(CommandCall& call) {
    auto runs = get_action_runs(*manager_of(call));
    if (!runs) return reject_text(runs.error());
    return reply_value(action_runs_json(*runs));
}

// ----- Terminals

CommandResult terminal_read_row(CommandCall& call) {
    auto read = manager_of(call)->terminals.terminal_read(call.arg<std::string>("id"),
                                                          call.arg<uint64_t>("after"));
    if (!read) return no_result();
    return reply_encoded(terminal_read_reply_json_text(*read));
}

CommandResult terminal_write_row(CommandCall& call) {
    const auto& bytes = call.arg<RawBytes>("bytes");
    return null_or_error(manager_of(call)->terminals.terminal_write(
        call.arg<std::string>("id"), call.arg<uint64_t>("generation"),
        ByteView(bytes.data(), bytes.size())));
}

CommandResult terminal_resize_row(CommandCall& call) {
    return null_or_error(manager_of(call)->terminals.terminal_resize(
        call.arg<std::string>("id"), call.arg<uint64_t>("generation"), call.arg<uint16_t>("cols"),
        call.arg<uint16_t>("rows")));
}

// ----- Runners

CommandResult start_runner_row(CommandCall& call) {
    const auto* project = call.opt_arg<std::string>("projectId");
    return null_or_error(start_runner(manager_of(call), call.app()->folders().runtime,
                                      call.arg<std::string>("id"), call.arg<std::string>("path"),
                                      project ? std::optional<std::string>(*project) : std::nullopt,
                                      call.arg<uint32_t>("n")));
}

CommandResult stop_runner_row(CommandCall& call) {
    stop_runner(*manager_of(call), call.arg<std::string>("id"));
    return no_result();
}

CommandResult runner_cd_row(CommandCall& call) {
    return null_or_error(runner_cd(*manager_of(call), call.arg<std::string>("id"),
                                   call.arg<uint64_t>("generation"),
                                   call.arg<std::string>("path")));
}

CommandResult runner_cwd_row(CommandCall& call) {
    auto cwd = runner_cwd(*manager_of(call), call.arg<std::string>("id"));
    if (!cwd) return reject_text(cwd.error());
    return reply_value(OrderedJson(*cwd));
}

CommandResult runner_sessions_row(CommandCall& call) {
    auto runners = runner_sessions(*manager_of(call));
    if (!runners) return reject_text(runners.error());
    OrderedJson list = OrderedJson::array();
    for (const auto& runner : *runners) list.push_back(serialize_runner_session(runner));
    return reply_value(std::move(list));
}

// ----- Diagnostics

ParamSpec diagnostics_param() {
    return state_param<Diagnostics>("d");
}

const Diagnostics& diagnostics_of(const CommandCall& call) {
    return *call.state<Diagnostics>("d");
}

CommandResult diagnostics_rejection(DiagnosticsError error) {
    return reject_text(std::string(to_text(error)));
}

CommandResult diagnostics_null(const DiagnosticsOutcome& outcome) {
    return outcome ? no_result() : diagnostics_rejection(outcome.error());
}

CommandResult diagnostics_snapshot(const Result<SnapshotReply, DiagnosticsError>& reply) {
    if (!reply) return diagnostics_rejection(reply.error());
    return reply_encoded(snapshot_reply_json_text(*reply));
}

CommandResult diagnostics_status_row(CommandCall& call) {
    return reply_value(status_to_json(diagnostics_status(diagnostics_of(call))));
}

CommandResult diagnostics_set_enabled_row(CommandCall& call) {
    return diagnostics_null(
        diagnostics_set_enabled(diagnostics_of(call), call.arg<bool>("enabled")));
}

CommandResult diagnostics_clear_row(CommandCall& call) {
    return diagnostics_null(diagnostics_clear(diagnostics_of(call)));
}

CommandResult diagnostics_scopes_row(CommandCall& call) {
    // Labels are a convenience: a configuration that cannot be read leaves them null.
    auto config = current_config(*call.app());
    auto entries = list_scopes(diagnostics_of(call), config ? &*config : nullptr);
    if (!entries) return diagnostics_rejection(entries.error());
    return reply_value(scope_entries_json(*entries));
}

CommandResult diagnostics_prepare_snapshot_row(CommandCall& call) {
    return diagnostics_snapshot(
        prepare_snapshot(diagnostics_of(call), call.arg<Json>("selection")));
}

CommandResult diagnostics_read_snapshot_row(CommandCall& call) {
    return diagnostics_snapshot(
        read_snapshot_request(diagnostics_of(call), call.arg<std::string>("id")));
}

CommandResult diagnostics_discard_snapshot_row(CommandCall& call) {
    return diagnostics_null(
        diagnostics_discard_snapshot(diagnostics_of(call), call.arg<std::string>("id")));
}

CommandResult diagnostics_frontend_event_row(CommandCall& call) {
    return diagnostics_null(
        record_frontend_event(diagnostics_of(call), call.arg<std::string>("input")));
}

// ----- Agent endpoint

CommandResult json_or_error(const Result<Json>& result) {
    if (!result) return reject_text(result.error());
    return reply_encoded(dump_json(*result));
}

CommandResult mcp_state_row(CommandCall& call) {
    return json_or_error(mcp_state_command(*call.app()));
}

CommandResult mcp_enable_row(CommandCall& call) {
    return json_or_error(mcp_enable_command(*call.app(), call.arg<bool>("enabled")));
}

std::vector<CommandSpec> program_rows() {
    using M = CommandMode;
    return {
        {"load_config", {}, M::Main, load_config_row},
        {"load_config_snapshot", {}, M::Main, load_config_snapshot_row},
        {"save_config_snapshot",
         {record_param("config", reader_of(&read_config_argument)), text_param("storeEpoch"),
          text_param("expectedRevision"), text_param("uiWriteId")},
         M::Main,
         save_config_snapshot_row},
        {"terminal_read",
         {manager_param(), text_param("id"), arg_param("after", ArgKind::U64)},
         M::Main,
         terminal_read_row},
        {"terminal_write",
         {manager_param(), text_param("id"), arg_param("generation", ArgKind::U64),
          arg_param("bytes", ArgKind::ByteList)},
         M::Main,
         terminal_write_row},
        {"terminal_resize",
         {manager_param(), text_param("id"), arg_param("generation", ArgKind::U64),
          arg_param("cols", ArgKind::U16), arg_param("rows", ArgKind::U16)},
         M::Main,
         terminal_resize_row},
        {"start_runner",
         {manager_param(), text_param("id"), text_param("path"),
          arg_param("projectId", ArgKind::Text, true), arg_param("n", ArgKind::U32)},
         M::Main,
         start_runner_row},
        {"stop_runner", {manager_param(), text_param("id")}, M::Main, stop_runner_row},
        {"runner_cd",
         {manager_param(), text_param("id"), arg_param("generation", ArgKind::U64),
          text_param("path")},
         M::Main,
         runner_cd_row},
        {"runner_cwd", {manager_param(), text_param("id")}, M::Main, runner_cwd_row},
        {"runner_sessions", {manager_param()}, M::Main, runner_sessions_row},
        {"start_service",
         {manager_param(), record_param("service", reader_of(&deserialize_service))},
         M::Main,
         start_service_row},
        {"stop_service", {manager_param(), text_param("serviceId")}, M::Main, stop_service_row},
        {"stop_project",
         {manager_param(), text_param("projectId"), arg_param("serviceIds", ArgKind::TextList)},
         M::Main,
         stop_project_row},
        {"clear_service_logs",
         {manager_param(), text_param("serviceId")},
         M::Main,
         clear_service_logs_row},
        {"get_service_logs",
         {manager_param(), text_param("serviceId")},
         M::Main,
         get_service_logs_row},
        {"get_statuses", {manager_param()}, M::Main, get_statuses_row},
        {"get_ports", {manager_param()}, M::Main, get_ports_row},
        {"get_metrics", {manager_param()}, M::Main, get_metrics_row},
        {"get_cpu_history", {manager_param()}, M::Main, get_cpu_history_row},
        {"restart_service",
         {manager_param(), record_param("service", reader_of(&deserialize_service))},
         M::Task,
         restart_service_row},
        {"restart_services",
         {manager_param(), record_param("services", reader_of(&deserialize_services))},
         M::Task,
         restart_services_row},
        {"start_project",
         {manager_param(), text_param("projectId"),
          record_param("services", reader_of(&deserialize_services))},
         M::Main,
         start_project_row},
        {"run_action",
         {manager_param(), record_param("action", reader_of(&deserialize_project_action))},
         M::Main,
         run_action_row},
        {"stop_action", {manager_param(), text_param("actionId")}, M::Main, stop_action_row},
        {"get_action_runs", {manager_param()}, M::Main, get_action_runs_row},
        {"diagnostics_status", {diagnostics_param()}, M::Main, diagnostics_status_row},
        {"diagnostics_set_enabled",
         {diagnostics_param(), arg_param("enabled", ArgKind::Bool)},
         M::Main,
         diagnostics_set_enabled_row},
        {"diagnostics_clear", {diagnostics_param()}, M::Main, diagnostics_clear_row},
        {"diagnostics_scopes", {diagnostics_param()}, M::Main, diagnostics_scopes_row},
        {"diagnostics_prepare_snapshot",
         {diagnostics_param(), arg_param("selection", ArgKind::Any)},
         M::Main,
         diagnostics_prepare_snapshot_row},
        {"diagnostics_read_snapshot",
         {diagnostics_param(), text_param("id")},
         M::Main,
         diagnostics_read_snapshot_row},
        {"diagnostics_discard_snapshot",
         {diagnostics_param(), text_param("id")},
         M::Main,
         diagnostics_discard_snapshot_row},
        {"diagnostics_frontend_event",
         {diagnostics_param(), text_param("input")},
         M::Main,
         diagnostics_frontend_event_row},
        {"mcp_state", {}, M::Main, mcp_state_row},
        {"mcp_enable", {arg_param("enabled", ArgKind::Bool)}, M::Main, mcp_enable_row},
    };
}

}  // namespace

const CommandTable& command_table() {
    static const CommandTable table{program_rows()};
    return table;
}

}  // namespace qv
