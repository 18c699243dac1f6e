#pragma once
// The body of quorvane-mcp: the command line, then one MCP session over standard input and
// output. Its own messages go to standard error, one line each.

#include <string>
#include <vector>

#include "bridge/runtime.hpp"

namespace qv {

inline constexpr const char* kSessionEndedLine = "quorvane-mcp: protocol session ended";

// The arguments after the program's name; returns the exit status: 0 (usage, or an established
// session that ended), 1 (the session was never established), 2 (a refused command line), 101
// (the session's wake-up could not be made).
int serve_stdio(CallWorkers& runtime, const std::vector<std::string>& args);

// "Failed building the Runtime: <why>" on standard error.
void report_runtime_failure(const std::string& why);

}  // namespace qv
