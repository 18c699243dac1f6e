#pragma once
// The command rows of the updater: "update_state", "check_for_update", "install_update",
// "finish_update" and "restart_for_update", all on the main thread.

#include <vector>

#include "commands/dispatcher.hpp"

namespace qv {

std::vector<CommandSpec> update_rows();

}  // namespace qv
