#include "commands/rows.hpp"

namespace qv {

std::vector<CommandSpec> command_rows() {
    std::vector<CommandSpec> rows;
    for (auto list : {config_rows(), service_rows(), action_rows(), terminal_rows(),
                      diagnostics_rows(), workspace_rows()})
        for (auto& row : list) rows.push_back(std::move(row));
    return rows;
}

}  // namespace qv
