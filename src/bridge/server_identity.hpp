#pragma once
// What the bridge says about itself when a client connects, and the MCP tool definitions it
// serves: exactly the catalogue's tools, in its order, with its names, descriptions, schemas and
// annotations. The built-in catalogue is read once, on first use, and kept for the process's life.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace qv {

inline constexpr const char* kServerName = "quorvane-mcp";
inline constexpr const char* kServerVersion = QUORVANE_MCP_VERSION;
// The newest revision the server knows; an initialize answer carries the negotiated one.
inline constexpr const char* kLatestProtocolVersion = "2026-07-28";

struct ServerInfo {
    std::string name;
    std::string version;
    Json capabilities;  // {"tools": {}}: tools only, no listChanged
    std::string protocol_version;
    std::optional<std::string> instructions;  // none
};

ServerInfo get_info();

// One MCP tool definition as tools/list serves it.
struct ToolDefinition {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    Json input_schema;
    std::optional<Json> output_schema;
    std::optional<Json> annotations;
    std::optional<Json> icons;
    std::optional<Json> meta;
};

// Members in declaration order under their MCP names; absent fields are left out. The schemas'
// objects come out with their keys in byte order.
OrderedJson to_json(const ToolDefinition& tool);

// One element of the catalogue's "tools". The catalogue is part of the build: an element that is
// no valid tool definition (no "name" or "inputSchema", a field of the wrong kind) is a fault of
// the build and aborts.
ToolDefinition catalog_tool_entry(const Json& element);
// Every tool of the built-in catalogue, in its order.
const std::vector<ToolDefinition>& catalog_tools();
// The tool of exactly this name (bytes compared, no trimming or case folding), or nullptr.
const ToolDefinition* find_tool(std::string_view name);

}  // namespace qv
