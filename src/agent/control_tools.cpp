#include "agent/control_tools.hpp"

#include <string>

#include "agent/access.hpp"
#include "agent/service_views.hpp"
#include "common/error_codes.hpp"
#include "config/config_owner.hpp"
#include "platform/text_lines.hpp"
#include "services/agent_runtime.hpp"

namespace qv {

Result<Json> handle_service_control(ToolCall& call) {
    const Json& args = call.request.arguments;
    const ConfigState& snapshot = *call.snapshot;
    if (!call.connection.trusted_local) return fail("unauthorized");
    if (!args.is_object()) return fail(kInvalidArgumentText);
    if (!text_argument_equals(args, "expected_app_instance_id", call.state.app_instance_id))
        return fail(kStateChangedText);
    if (!text_argument_equals(args, "expected_revision", snapshot.native.revision))
        return fail(kStateChangedText);
    if (snapshot.recovery_required) return fail(kRecoveryRequiredText);

    const Service* saved = saved_service_named(snapshot.config, args);
    if (!saved) return fail(kNotVisibleText);
    const Service service = *saved;

    const Json& expected = args.value("expected_generation", Json());
    uint64_t generation = 0;
    if (!expected.is_string() ||
        !parse_whole_number(expected.get_ref<const std::string&>(), generation))
        return fail(kInvalidArgumentText);
    // The last point at which the call can be abandoned without acting.
    if (auto connected = ensure_client_connected(call.client_fd); !connected)
        return fail(connected.error());

    const bool start = call.request.method == "start_service";
    auto app = call.host.app();
    if (!app) return fail("unavailable");
    if (auto done =
            control_service_for_agent(call.host.manager_handle(), app, service, generation, start);
        !done) {
        // The runtime's own texts (a broken lock) are no code an agent can act on.
        const std::string& code = done.error();
        if (code == kStateChangedText || code == "not-owned") return fail(code);
        return fail("unavailable");
    }

    auto view = service_status_view(call.connection, snapshot, args, call.host.manager());
    if (!view) return fail(view.error());
    (*view)["operation"] = start ? "start" : "stop";
    (*view)["accepted"] = true;
    return std::move(*view);
}

}  // namespace qv
