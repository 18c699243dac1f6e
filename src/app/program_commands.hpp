#pragma once
// The program's command table: the rows of every folder that has commands, joined once. The
// desktop program and the headless harness dispatch through it.

#include "commands/dispatcher.hpp"

namespace qv {

const CommandTable& program_commands();

// invoke_handler and dispatch_invocation over the program's table.
bool invoke_command(const AppHandle& app, Invocation invocation);
void dispatch_command(const AppHandle& app, Invocation invocation);

}  // namespace qv
