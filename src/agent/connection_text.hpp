#pragma once
// The connection text a user pastes into an agent's client so that the client starts the bridge
// program with one connection's profile: a TOML table for codex, an indented JSON object for
// claude-desktop. Also where the bridge program is found: beside the running executable, as a
// plain file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qv {

enum class McpClient { Codex, ClaudeDesktop };

// "codex" or "claude-desktop".
const char* mcp_client_name(McpClient client);
std::optional<McpClient> mcp_client_from_text(std::string_view text);

inline constexpr const char* kBridgeProgramName = "quorvane-mcp";
inline constexpr const char* kHelperUnavailableText =
    "MCP helper unavailable. Build the helper before pairing.";

// The running executable's path ("unavailable" when the system cannot say).
Result<std::filesystem::path> running_executable();

// The bridge program beside `executable`, as formed (not resolved). A missing entry, a folder or
// a link is kHelperUnavailableText; a location that cannot be resolved, or that resolves outside
// the executable's own folder, is "unavailable".
Result<std::filesystem::path> locate_bridge_program(const std::filesystem::path& executable);

// A TOML string holding text: the first of basic, literal, multi-line basic and multi-line
// literal that needs no escape, else a basic string with escapes (multi-line when it holds a
// line break). Text that is not valid UTF-8 has no TOML form: "unavailable".
Result<std::string> toml_string(std::string_view text);

// The text for this client; "unavailable" when a path cannot be written in it.
Result<std::string> connection_text(const std::filesystem::path& bridge,
                                    const std::filesystem::path& profile, McpClient client);

}  // namespace qv
