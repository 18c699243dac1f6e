#pragma once
// The rows of the command table, one list per subsystem; each row's body sits beside its entry in
// the file of its subsystem. app/ joins them (and the rows of other folders) into the program's
// table.

#include <vector>

#include "commands/dispatcher.hpp"
#include "services/process.hpp"

namespace qv {

std::vector<CommandSpec> config_rows();
std::vector<CommandSpec> service_rows();
std::vector<CommandSpec> action_rows();
std::vector<CommandSpec> terminal_rows();
std::vector<CommandSpec> diagnostics_rows();
std::vector<CommandSpec> workspace_rows();

// Every row of this folder.
std::vector<CommandSpec> command_rows();

// The runtime, as the parameter most rows take first.
inline ParamSpec manager_param() {
    return state_param<ProcessManager>("manager");
}
inline ManagerHandle manager_of(const CommandCall& call) {
    return call.state<ProcessManager>("manager");
}

}  // namespace qv
