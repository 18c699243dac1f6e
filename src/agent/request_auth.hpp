#pragma once
// The step between the socket and the tools. Under the host mutex, for the whole request:
// the protocol version, the request id, an enabled and listening endpoint, the paired
// connection, its token (SHA-256 compared in constant time) and store epoch; then the tool,
// the connection's last outcome and the "mcp.operation" record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "protocol/pipe_records.hpp"

namespace qv {

class McpHost;

struct HandledRequest {
    // The connection's permission_revision when handling began; none when no connection had
    // the request's id.
    std::optional<uint64_t> observed_permission_revision;
    std::string id;
    Json result;  // the ResultEnvelope
    uint32_t api_major = kApiMajor;
    std::string connection_id;
    std::string observed_app_instance_id;
};

// Every refusal is an envelope; fails only when an earlier holder of the host mutex failed.
Result<HandledRequest> handle_pipe_request(McpHost& host, Request request, int client_fd);

// "Succeeded", the envelope's error code, or "unavailable".
std::string outcome_text(const Json& envelope);
// The "mcp.operation" category of a dispatched call.
std::string_view operation_category(const Request& request);

}  // namespace qv
