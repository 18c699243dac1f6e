#include "agent/control_tools.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "agent/access.hpp"
#include "agent/service_views.hpp"
#include "common/error_codes.hpp"
#include "config/config_owner.hpp"
#include "services/agent_runtime.hpp"

namespace qv {

namespace {

bool text_equals(const Json& arguments, const char* key, const std::string& expected) {
    auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() &&
           it->get_ref<const std::string&>() == expected;
}

std::optional<uint64_t> parse_u64(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    uint64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return out;
}

}  // namespace

Result<Json> handle_service_control(ToolCall& call) {
    const Json& args = call.request.arguments;
    const ConfigState& snapshot = *call.snapshot;
    if (!call.connection.trusted_local) return fail("unauthorized");
    if (!args.is_object()) return fail(kInvalidArgumentText);
    if (!text_equals(args, "expected_app_instance_id", call.state.app_instance_id))
        return fail(kStateChangedText);
    if (!text_equals(args, "expected_revision", snapshot.native.revision))
        return fail(kStateChangedText);
    if (snapshot.recovery_required) return fail(kRecoveryRequiredText);

    const Service* saved = nullptr;
    for (const Service& s : snapshot.config.services) {
        if (text_equals(args, "project_id", s.project_id) &&
            text_equals(args, "service_id", s.id)) {
            saved = &s;
            break;
        }
    }
    const bool project_exists =
        saved && std::any_of(snapshot.config.projects.begin(), snapshot.config.projects.end(),
                             [&](const Project& p) { return p.id == saved->project_id; });
    if (!project_exists) return fail(kNotVisibleText);
    const Service service = *saved;

    auto generation = parse_u64(args.value("expected_generation", Json()));
    if (!generation) return fail(kInvalidArgumentText);
    // The last point at which the call can be abandoned without acting.
    if (auto connected = ensure_client_connected(call.client_fd); !connected)
        return fail(connected.error());

    const bool start = call.request.method == "start_service";
    auto app = call.host.app();
    if (!app) return fail("unavailable");
    if (auto done =
            control_service_for_agent(call.host.manager_handle(), app, service, *generation, start);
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
