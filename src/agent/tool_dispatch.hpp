#pragma once
// Tool dispatch: the checks every agent tool call shares, in a fixed order (the client is still
// there, the tool exists, its arguments match its input schema, the admission gate lets it in,
// the connection's store epoch is still the configuration's), then the tool's handler under the
// definitions lock with one configuration snapshot, then the envelope, which must fit the reply
// and match the tool's output schema. Dispatch checks no permissions: each handler checks its
// own. A handler that commits reports to the admission gate itself whether the definitions are
// settled, and only when its commit ran.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/host.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace qv {

// What the admission gate is asked before the handler runs.
enum class ToolAdmission {
    None,
    RuntimeOperation,
    ConfigurationWrite,
    // A configuration write when the argument "mode" is the text "apply"; nothing otherwise.
    ConfigurationWriteOnApply,
};

// The tool's data object, or an error code.
using ToolHandler = Result<Json> (*)(ToolCall&);

struct ToolRoute {
    std::string_view name;
    ToolAdmission admission;
    ToolHandler handler;
};

// One row per tool this program serves. A catalogue tool without a row answers "unavailable".
std::span<const ToolRoute> tool_routes();

// A compact envelope may be at most this long: 512 bytes below the reply line's limit.
inline constexpr size_t kEnvelopeLimit = 0x3FE00;

// The envelope of one call. The caller holds the host mutex (call.state is under it).
Json dispatch_tool(ToolCall& call);

// The message of a failed argument check, from the catalogue document `catalogue`: "Invalid
// <tool> arguments. Allowed fields: [<properties in byte order>]. Required: [<required in
// catalogue order>]." and a hint, cut to 500 characters.
std::string invalid_arguments_message(std::string_view catalogue, std::string_view tool);

}  // namespace qv
