// The project action commands.

#include "commands/rows.hpp"
#include "model/model.hpp"
#include "services/actions.hpp"

namespace qv {

namespace {

CommandSpec run_action_row() {
    return {"run_action",
            {manager_param(), record_param("action", reader_of(&read_project_action))},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return null_or_error(
                    run_action(call.app(), manager_of(call), call.arg<ProjectAction>("action")));
            }};
}

CommandSpec stop_action_row() {
    return {
        "stop_action",
        {manager_param(), text_param("actionId")},
        CommandMode::Main,
        [](CommandCall& call) -> CommandResult {
            return null_or_error(stop_action(manager_of(call), call.arg<std::string>("actionId")));
        }};
}

CommandSpec get_action_runs_row() {
    return {"get_action_runs",
            {manager_param()},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return reply_with(get_action_runs(*manager_of(call)));
            }};
}

}  // namespace

std::vector<CommandSpec> action_rows() {
    return {run_action_row(), stop_action_row(), get_action_runs_row()};
}

}  // namespace qv
