/*
 * Tests the argument count before indexing, so a missing or extra argument falls through to
 * Refused; a relative path after --connection-file ends there too.
 */
#include "bridge/command_line.hpp"

namespace qv {

CommandLine parse_command_line(const std::vector<std::string>& args) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version"))
        return {CommandLine::Kind::Usage, {}};
    if (args.size() == 2 && args[0] == "--connection-file" && is_absolute_path(args[1]))
        return {CommandLine::Kind::Serve, args[1]};
    return {CommandLine::Kind::Refused, {}};
}

bool is_absolute_path(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

}  // namespace qv
