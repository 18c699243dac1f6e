#include "app/program_commands.hpp"

#include "agent/agent_rows.hpp"
#include "commands/rows.hpp"

namespace qv {

const CommandTable& program_commands() {
    static const CommandTable table = [] {
        CommandTable t{command_rows()};
        for (CommandSpec& row : agent_rows()) t.add(std::move(row));
        return t;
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
