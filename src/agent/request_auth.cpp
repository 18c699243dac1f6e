#include "agent/request_auth.hpp"

#include "agent/host.hpp"
#include "common/crypto.hpp"
#include "common/error_codes.hpp"
#include "protocol/envelope.hpp"

namespace qv {

namespace {

// The checks in their fixed order; the first that fails decides the code. Only a token or
// epoch mismatch is recorded.
Json authorize_and_dispatch(McpHost& host, HostState& state, const Request& request,
                            int client_fd) {
    if (request.api_major != kApiMajor) return failure_envelope("incompatible-version");
    if (!is_uuid_text(request.id)) return failure_envelope(kUnauthorizedText);
    if (!state.registry.enabled || !state.listening) return failure_envelope(kUnauthorizedText);
    const Connection* found = find_connection(state.registry.connections, request.connection_id);
    if (!found) return failure_envelope(kUnauthorizedText);
    const Connection connection = *found;

    // Both checks always run, so the time taken says nothing about which one failed.
    const bool token_ok = constant_time_equal(sha256_hex(request.token), connection.token_hash);
    const bool epoch_ok = request.store_epoch == connection.store_epoch &&
                          request.store_epoch == state.registry.store_epoch;
    if (!token_ok || !epoch_ok) {
        host.record_operation("auth", false);
        return failure_envelope(kUnauthorizedText);
    }

    ToolCall call{host, state, connection, request, client_fd};
    Json result = host.dispatch()(call);
    state.last_outcomes[connection.id] = outcome_text(result);
    host.record_operation(operation_category(request), envelope_ok(result));
    return result;
}

}  // namespace

Result<HandledRequest> handle_pipe_request(McpHost& host, Request request, int client_fd) {
    auto lock = host.guarded().lock();
    if (!lock) return fail(lock.error());
    HostState& state = **lock;

    HandledRequest out;
    if (const Connection* named =
            find_connection(state.registry.connections, request.connection_id)) {
        out.observed_permission_revision = named->permission_revision;
    }
    out.observed_app_instance_id = state.app_instance_id;
    out.result = authorize_and_dispatch(host, state, request, client_fd);
    out.id = std::move(request.id);
    out.connection_id = std::move(request.connection_id);
    return out;
}

std::string outcome_text(const Json& envelope) {
    if (envelope_ok(envelope)) return "Succeeded";
    if (envelope.is_object()) {
        auto error = envelope.find("error");
        if (error != envelope.end() && error->is_object()) {
            auto code = error->find("code");
            if (code != error->end() && code->is_string()) return code->get<std::string>();
        }
    }
    return "unavailable";
}

std::string_view operation_category(const Request& request) {
    const std::string& m = request.method;
    if (m == "create_project" || m == "add_services") {
        const Json& args = request.arguments;
        if (args.is_object()) {
            auto mode = args.find("mode");
            if (mode != args.end() && mode->is_string() && mode->get<std::string>() == "apply")
                return "apply";
        }
        return "preview";
    }
    if (m == "start_service" || m == "stop_service") return "control";
    if (m == "update_service") return "edit";
    return "read";
}

}  // namespace qv
