#pragma once
// The agent endpoint's rows of the program's command table.

#include <vector>

#include "commands/dispatcher.hpp"

namespace qv {

std::vector<CommandSpec> agent_rows();

}  // namespace qv
