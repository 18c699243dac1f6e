/*
 * Answers the session's requests and builds the tool results. initialize, list_tools and discover
 * answer from fixed identity and catalogue data. A tool call takes two steps: admit_call checks
 * the name and takes a permit, then run_call performs the exchange and gives the permit back. The
 * permit travels inside the AdmittedCall, so a call dropped before it runs returns it as well.
 * Both steps pass their envelopes through to_tool_result, which gives success and failure the same
 * shape.
 */
#include "bridge/request_handling.hpp"

#include "bridge/pipe_client.hpp"
#include "bridge/server_identity.hpp"
#include "common/error_codes.hpp"
#include "protocol/envelope.hpp"

namespace qv {

namespace {

Json supported_versions() {
    Json out = Json::array();
    for (const char* v : kSupportedVersions) out.push_back(v);
    return out;
}

// The version an admitted initialize is answered with: the requested one for the two
// handshake revisions; 2026-07-28 has no handshake, so its client gets the newest that has.
std::string negotiated_version(const std::string& requested) {
    return requested == kLatestProtocolVersion ? std::string("2025-11-25") : requested;
}

OrderedJson server_info_json(const ServerInfo& info) {
    return OrderedJson{{"name", info.name}, {"version", info.version}};
}

}  // namespace

McpBridge make_bridge(std::string connection_file, Timings timings) {
    return McpBridge{std::move(connection_file), std::make_shared<Permits>(kCallPermits), timings};
}

bool is_supported_version(std::string_view version) {
    for (const char* v : kSupportedVersions)
        if (version == v) return true;
    return false;
}

RpcError unsupported_version(const std::string& requested) {
    return RpcError{kUnsupportedVersion, "Unsupported protocol version",
                    Json{{"requested", requested}, {"supported", supported_versions()}}};
}

RpcResult<OrderedJson> initialize(const Json& params, std::optional<Json>& peer) {
    auto version = params.find("protocolVersion");
    // The type is tested before get, which would throw on a value that is not a string.
    if (version == params.end() || !version->is_string())
        return fail_with(RpcError{kInvalidParams, "Invalid params", std::nullopt});
    const std::string requested = version->get<std::string>();
    if (!is_supported_version(requested)) return fail_with(unsupported_version(requested));
    // Stored after both checks, so a refused request leaves the earlier peer in place.
    peer = params;
    ServerInfo info = get_info();
    OrderedJson result = OrderedJson::object();
    result["protocolVersion"] = negotiated_version(requested);
    result["capabilities"] = OrderedJson(info.capabilities);
    result["serverInfo"] = server_info_json(info);
    if (info.instructions) result["instructions"] = *info.instructions;
    return result;
}

OrderedJson list_tools() {
    OrderedJson tools = OrderedJson::array();
    for (const ToolDefinition& tool : catalog_tools()) tools.push_back(to_json(tool));
    return OrderedJson{{"tools", std::move(tools)}};
}

OrderedJson discover() {
    ServerInfo info = get_info();
    OrderedJson result = OrderedJson::object();
    result["supportedVersions"] = OrderedJson(supported_versions());
    result["capabilities"] = OrderedJson(info.capabilities);
    result["_meta"] = OrderedJson{{"io.modelcontextprotocol/serverInfo", server_info_json(info)}};
    if (info.instructions) result["instructions"] = *info.instructions;
    return result;
}

std::variant<RpcError, OrderedJson, AdmittedCall> admit_call(const McpBridge& bridge,
                                                             std::string name, Json arguments) {
    if (!find_tool(name)) return RpcError{kInvalidParams, "Unknown tool", std::nullopt};
    if (!bridge.permits->try_acquire())
        return to_tool_result(failure_envelope(kCapacityExceededText));
    // The Permit takes over the count acquired just above; from here its release or destructor
    // gives it back exactly once.
    return AdmittedCall{std::move(name), std::move(arguments), Permit(bridge.permits)};
}

OrderedJson run_call(const McpBridge& bridge, AdmittedCall call, const WakeSignal& cancel) {
    CallOutcome outcome =
        call_app(bridge.connection_file, call.name, call.arguments, cancel, bridge.timings);
    // Given back before the result is built, so a waiting client's next call can be admitted
    // sooner. The destructor then finds no owner and does nothing.
    call.permit.release();
    // Looks at the signal again after the exchange: a reply that arrived just before the
    // cancellation is dropped in favour of outcome-unknown.
    if (cancel.raised()) return to_tool_result(failure_envelope(kOutcomeUnknownText));
    return to_tool_result(outcome ? *outcome : failure_envelope(outcome.error()));
}

OrderedJson to_tool_result(const Json& envelope) {
    const std::string text = dump_json(envelope);
    OrderedJson result = OrderedJson::object();
    result["content"] = OrderedJson::array({OrderedJson{{"type", "text"}, {"text", text}}});
    // MCP carries structured content as an object only; the text above holds any other value.
    if (envelope.is_object()) result["structuredContent"] = OrderedJson(envelope);
    // Follows the envelope, so a failure reported by the desktop program and one made here are
    // both flagged.
    result["isError"] = !envelope_ok(envelope);
    return result;
}

}  // namespace qv
