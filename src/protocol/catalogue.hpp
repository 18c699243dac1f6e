#pragma once
// The tool catalogue: one JSON document built into both programs. The bridge serves its `tools`
// as they are; the desktop program compiles every tool's two schemas once and checks each call's
// arguments and each result envelope against them.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "protocol/schema.hpp"

namespace qv {

// The built-in document, byte for byte.
std::string_view catalogue_text();

struct CompiledTool {
    CompiledSchema input;
    CompiledSchema output;
};

struct ToolCatalog {
    std::map<std::string, CompiledTool, std::less<>> tools;  // by name, in byte order

    // Exact, case-sensitive lookup; nullptr for a name that is not a tool.
    const CompiledTool* find(std::string_view name) const;
};

// Whether a whole result envelope matches the tool's output schema.
inline bool output_schema_valid(const CompiledTool& tool, const Json& envelope) {
    return tool.output.valid(envelope);
}

// Parses a catalogue document and compiles each tool's input, then output schema. Fails with
// "catalog schema: ..." on a schema this validator cannot compile, a nameless or repeated tool.
Result<ToolCatalog> compile_tool_catalog(std::string_view text);

// The built-in document, compiled.
Result<ToolCatalog> tool_catalog();

// Compiles the built-in document on the first call and keeps it for the life of the process;
// concurrent first callers wait for that one compilation.
const Result<ToolCatalog>& init_tool_catalog();

}  // namespace qv
