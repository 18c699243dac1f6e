// The service and project commands: start, stop, restart, logs, statuses, ports, metrics.

#include "commands/rows.hpp"
#include "model/model.hpp"
#include "services/definitions.hpp"
#include "services/logs.hpp"
#include "services/metrics.hpp"
#include "services/port_monitor.hpp"
#include "services/recovery.hpp"
#include "services/restart.hpp"
#include "services/service_start.hpp"
#include "services/service_stop.hpp"
#include "terminal/terminal.hpp"

namespace qv {

namespace {

CommandSpec start_service_row() {
    return {"start_service",
            {manager_param(), record_param("service", reader_of(&read_service))},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return null_or_error(
                    start_service(call.app(), manager_of(call), call.arg<Service>("service")));
            }};
}

CommandSpec stop_service_row() {
    return {"stop_service",
            {manager_param(), text_param("serviceId")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return null_or_error(
                    stop_service(call.app(), manager_of(call), call.arg<std::string>("serviceId")));
            }};
}

CommandSpec stop_project_row() {
    return {"stop_project",
            {manager_param(), text_param("projectId"), arg_param("serviceIds", ArgKind::TextList)},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return null_or_error(
                    stop_project(call.app(), manager_of(call), call.arg<std::string>("projectId"),
                                 call.arg<std::vector<std::string>>("serviceIds")));
            }};
}

CommandSpec clear_service_logs_row() {
    return {"clear_service_logs",
            {manager_param(), text_param("serviceId")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                auto manager = manager_of(call);
                const auto& id = call.arg<std::string>("serviceId");
                manager->terminals.clear_service_logs(id);
                return null_or_error(clear_service_log_lines(manager->logs, id));
            }};
}

CommandSpec get_service_logs_row() {
    return {"get_service_logs",
            {manager_param(), text_param("serviceId")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return reply_with(
                    get_service_logs(manager_of(call)->logs, call.arg<std::string>("serviceId")),
                    [](OrderedJson value) { return value; });
            }};
}

CommandSpec get_statuses_row() {
    return {"get_statuses",
            {manager_param()},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return reply_with(all_service_statuses(*manager_of(call)));
            }};
}

CommandSpec get_ports_row() {
    return {
        "get_ports", {manager_param()}, CommandMode::Main, [](CommandCall& call) -> CommandResult {
            return reply_with(get_ports(*manager_of(call)));
        }};
}

CommandSpec get_metrics_row() {
    return {"get_metrics",
            {manager_param()},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return reply_with(get_metrics(*manager_of(call)));
            }};
}

CommandSpec get_cpu_history_row() {
    return {"get_cpu_history",
            {manager_param()},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                // A map of plain lists: its writer is not found by argument lookup.
                return reply_with(get_cpu_history(*manager_of(call)),
                                  [](const CpuHistory& history) { return to_json(history); });
            }};
}

// Task rows run on the blocking pool, where waiting for a task of the runtime is allowed.
CommandSpec restart_service_row() {
    return {"restart_service",
            {manager_param(), record_param("service", reader_of(&read_service))},
            CommandMode::Task,
            [](CommandCall& call) -> CommandResult {
                auto manager = manager_of(call);
                return null_or_error(block_on(
                    manager->runtime(),
                    restart_one_service(call.app(), manager, call.arg<Service>("service"))));
            }};
}

CommandSpec restart_services_row() {
    return {
        "restart_services",
        {manager_param(), record_param("services", reader_of(&read_services))},
        CommandMode::Task,
        [](CommandCall& call) -> CommandResult {
            auto manager = manager_of(call);
            return null_or_error(block_on(
                manager->runtime(),
                restart_services(call.app(), manager, call.arg<std::vector<Service>>("services"))));
        }};
}

CommandSpec start_project_row() {
    return {"start_project",
            {manager_param(), text_param("projectId"),
             record_param("services", reader_of(&read_services))},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return null_or_error(start_project(call.app(), manager_of(call),
                                                   call.arg<std::string>("projectId"),
                                                   call.arg<std::vector<Service>>("services")));
            }};
}

// Runs on the blocking pool and replies when the recovery has ended.
CommandSpec recover_service_row() {
    return {"recover_service",
            {manager_param(), text_param("serviceId"), arg_param("generation", ArgKind::U64),
             arg_param("issueRevision", ArgKind::U64, true), text_param("action")},
            CommandMode::Task,
            [](CommandCall& call) -> CommandResult {
                const uint64_t* issue = call.opt_arg<uint64_t>("issueRevision");
                return null_or_error(recover_service(
                    call.app(), manager_of(call), call.arg<std::string>("serviceId"),
                    call.arg<uint64_t>("generation"),
                    issue ? std::optional<uint64_t>(*issue) : std::nullopt,
                    call.arg<std::string>("action")));
            }};
}

CommandSpec recovery_save_failed_row() {
    return {"recovery_save_failed",
            {manager_param(), text_param("serviceId"), arg_param("generation", ArgKind::U64),
             text_param("action")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                record_recovery_failure(
                    *manager_of(call), *call.app(), call.arg<std::string>("serviceId"),
                    call.arg<uint64_t>("generation"), call.arg<std::string>("action"), kConfigSave);
                return no_result();
            }};
}

CommandSpec dismiss_service_crash_row() {
    return {"dismiss_service_crash",
            {manager_param(), text_param("serviceId"), arg_param("generation", ArgKind::U64),
             arg_param("revision", ArgKind::U64)},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return reply_with(dismiss_service_crash(
                    *call.app(), *manager_of(call), call.arg<std::string>("serviceId"),
                    call.arg<uint64_t>("generation"), call.arg<uint64_t>("revision")));
            }};
}

CommandSpec remove_service_state_row() {
    return {"remove_service_state",
            {manager_param(), text_param("serviceId")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                remove_service_state(*manager_of(call), call.arg<std::string>("serviceId"));
                return no_result();
            }};
}

}  // namespace

std::vector<CommandSpec> service_rows() {
    return {start_service_row(),       stop_service_row(),         stop_project_row(),
            clear_service_logs_row(),  get_service_logs_row(),     get_statuses_row(),
            get_ports_row(),           get_metrics_row(),          get_cpu_history_row(),
            restart_service_row(),     restart_services_row(),     start_project_row(),
            recover_service_row(),     recovery_save_failed_row(), dismiss_service_crash_row(),
            remove_service_state_row()};
}

}  // namespace qv
