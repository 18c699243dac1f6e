#pragma once
// The bridge's command line: exactly "--connection-file" and one absolute path, or "--help" /
// "--version" alone. Arguments are compared as bytes and never converted.

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Both usage options print this line; the dash is U+2014.
inline constexpr const char* kUsageLine =
    "quorvane-mcp " QUORVANE_MCP_VERSION " \u2014 --connection-file ABSOLUTE_PROFILE_PATH";
inline constexpr const char* kRefusedLine =
    "quorvane-mcp: expected --connection-file ABSOLUTE_PROFILE_PATH";

struct CommandLine {
    enum class Kind { Usage, Refused, Serve };
    Kind kind = Kind::Refused;
    std::string connection_file;  // Serve: the path, unchanged
};

// The arguments after the program's name.
CommandLine parse_command_line(const std::vector<std::string>& args);

// A path is absolute when it begins with "/".
bool is_absolute_path(std::string_view path);

}  // namespace qv
