#pragma once
// The agent tools that add definitions: `create_project` (a project with up to 32 services) and
// `add_services` (up to 32 services in a project that exists). Each works in two calls: a
// preview checks everything, keeps the outcome in the host and hands out a token; an apply that
// repeats the request with that token writes exactly the previewed outcome in one commit with a
// creation receipt. Nothing is started.
//
// The handler runs inside a dispatched request: the host mutex and the definitions lock held, an
// apply already admitted as a configuration write. It tells the admission gate whether the
// definitions are settled only after its commit ran (a refusal before the commit writes nothing
// and says nothing).

#include <string_view>

#include "agent/host.hpp"
#include "agent/storage.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "config/config_document.hpp"

namespace qv {

// Whether the connection may use the tool with these arguments: "unauthorized",
// "invalid-argument" or "not-found-or-not-authorized" when not.
Status check_creation_grant(const Connection& connection, std::string_view tool,
                            const Json& arguments, const AppConfig& config, const Native& native);

// `create_project` and `add_services` (the tool is the request's method): the PreviewResult or
// CreationResult data, or an error code.
Result<Json> handle_creation(ToolCall& call);

// `get_creation_result`: the stored CreationResult of this connection's receipt for the request
// key (replayed), "not-found" without one, or the code of the request time or the look-up.
Result<Json> get_creation_result(ToolCall& call);

}  // namespace qv
