#include "app/program_commands.hpp"

#include "agent/agent_rows.hpp"
#include "commands/rows.hpp"
#include "update/update_rows.hpp"

namespace qv {

const CommandTable& program_commands() {
    static const CommandTable table = [] {
        CommandTable rows{command_rows()};
        for (auto& row : agent_rows()) rows.add(std::move(row));
        for (auto& row : update_rows()) rows.add(std::move(row));
        return rows;
    }();
    return table;
}

bool invoke_command(const AppHandle& app, Invocation invocation) {
    return invoke_handler(app, std::move(invocation), program_commands());
}

void dispatch_command(const AppHandle& app, Invocation invocation) {
    dispatch_invocation(app, std::move(invocation), program_commands());
}

}  // namespace qv
