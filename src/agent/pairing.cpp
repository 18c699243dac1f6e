#include "agent/pairing.hpp"

#include <optional>
#include <set>

#include "common/crypto.hpp"
#include "common/error_codes.hpp"
#include "common/utf8.hpp"
#include "config/config_owner.hpp"
#include "host/app_shell.hpp"
#include "platform/file_io.hpp"
#include "protocol/envelope.hpp"
#include "protocol/private_files.hpp"
#include "services/admission.hpp"
#include "services/definitions.hpp"

namespace qv {

namespace {

Result<fs::path> bridge_program(const McpHost& host) {
    if (!host.executable().empty()) return locate_bridge_program(host.executable());
    auto exe = running_executable();
    if (!exe) return fail(exe.error());
    return locate_bridge_program(*exe);
}

// The label as stored: trimmed, 1 to 80 characters, no NUL.
Result<std::string> checked_label(std::string_view label) {
    std::string_view trimmed = trim_unicode_whitespace(label);
    if (trimmed.empty() || utf8_char_count(trimmed) > kMaxLabelChars ||
        trimmed.find('\0') != std::string_view::npos)
        return fail(kInvalidArgumentText);
    return std::string(trimmed);
}

// The no-change commit that precedes a new connection, then "config-changed" with origin
// "native". The caller holds the definitions lock. The committed snapshot's store epoch.
Result<std::string> commit_for_pairing(McpHost& host) {
    auto app = host.app();
    if (!app) return fail(kUnavailableText);
    auto owner = app->state<ConfigOwner>();
    if (!owner) return fail(kUnavailableText);
    auto committed = owner->transact(CommitGuard{WriterKind::Internal, std::nullopt}, no_change());
    if (!committed) return fail(committed.error());
    (void)publish_config_changed(*app, {committed->store_epoch, committed->revision}, "native",
                                 std::nullopt);
    return committed->store_epoch;
}

// The text of a connection the caller has found; the host mutex is held.
Result<std::string> text_of(McpHost& host, std::string_view connection_id, McpClient client) {
    // Read only to prove the profile is there, private and intact.
    auto profile = read_private_json<Profile>(profile_path(host, connection_id), kPrivateJsonLimit,
                                              &read_profile);
    if (!profile) return fail(profile.error());
    auto bridge = bridge_program(host);
    if (!bridge) return fail(bridge.error());
    return connection_text(*bridge, profile_path(host, connection_id), client);
}

}  // namespace

Status validate_grants(ConfigOwner& owner, const Grants& grants) {
    auto snapshot = owner.snapshot();
    if (!snapshot) return fail(kInvalidArgumentText);
    if (grants.projects.size() > kMaxGrantsPerConnection) return fail(kInvalidArgumentText);
    if (grants.extend_created_projects && !grants.create_projects)
        return fail(kInvalidArgumentText);
    std::set<std::string_view> seen;
    for (const Grant& g : grants.projects) {
        if (!seen.insert(g.project_id).second) return fail(kInvalidArgumentText);
        if (!is_uuid_text(g.project_id)) return fail(kInvalidArgumentText);
        const auto& projects = snapshot->config.projects;
        bool configured = std::any_of(projects.begin(), projects.end(),
                                      [&](const Project& p) { return p.id == g.project_id; });
        if (!configured) return fail(kInvalidArgumentText);
        if ((g.runtime || g.definitions || g.add_services) && !g.metadata)
            return fail(kInvalidArgumentText);
    }
    return {};
}

fs::path profile_path(const McpHost& host, std::string_view connection_id) {
    return host.storage_dir() / profile_file_name(connection_id);
}

Result<Json> pair_connection(McpHost& host, HostState& state, std::string_view label,
                             const Grants& grants, const std::string& store_epoch,
                             bool trusted_local) {
    auto bridge = bridge_program(host);
    if (!bridge) return fail(bridge.error());

    Connection connection;
    connection.trusted_local = trusted_local;
    connection.id = uuid_v4();
    uint8_t secret[32];
    random_bytes(secret, sizeof secret);
    const std::string token = to_hex(secret, sizeof secret);
    connection.label = std::string(label);
    connection.created_at = utc_timestamp(host.clock().wall_ms());
    connection.token_hash = sha256_hex(token);
    connection.store_epoch = store_epoch;
    connection.grants = grants;

    const fs::path profile = profile_path(host, connection.id);
    Profile record{connection.id, token, host.identity(), store_epoch,
                   (host.storage_dir() / kDescriptorFileName).string()};
    auto text = dump_json_exact(to_json(record));
    if (!text || !replace_private_file(profile, *text)) return fail(kSaveFailedText);

    Registry next = state.registry;
    next.connections.push_back(connection);
    if (auto saved = save_registry(host.storage_dir() / kRegistryFileName, next); !saved) {
        (void)remove_file(profile);
        return fail(saved.error());
    }
    state.registry = std::move(next);
    host.record_operation("pair", true);

    auto configuration = connection_text(*bridge, profile, McpClient::Codex);
    if (!configuration) return fail(configuration.error());
    Json reply = Json::object();
    reply["configuration"] = std::move(*configuration);
    reply["id"] = connection.id;
    return reply;
}

namespace {

// Through the admission gate and under the definitions lock, both held to the end: the no-change
// commit, then the new connection. The host mutex is held.
Result<Json> admit_and_pair(McpHost& host, HostState& state, std::string_view label,
                            const Grants& grants, bool trusted_local) {
    auto admitted = admit(host.manager().admission, AdmissionKind::ConfigurationWrite);
    if (!admitted) return fail(admitted.error());
    auto definitions = host.manager().definitions_lock.lock();
    if (!definitions) return fail(definitions.error());
    auto epoch = commit_for_pairing(host);
    if (!epoch) return fail(epoch.error());
    return pair_connection(host, state, label, grants, *epoch, trusted_local);
}

}  // namespace

Result<Json> mcp_pair(McpHost& host, std::string_view label, const Grants& grants) {
    auto trimmed = checked_label(label);
    if (!trimmed) return fail(trimmed.error());

    auto lock = host.guarded().lock();
    if (!lock) return fail(lock.error());
    HostState& state = **lock;
    if (!state.registry.enabled) return fail(kUnavailableText);
    const auto scoped =
        std::count_if(state.registry.connections.begin(), state.registry.connections.end(),
                      [](const Connection& c) { return !c.trusted_local; });
    if (static_cast<size_t>(scoped) >= kMaxScopedConnections) return fail(kCapacityExceededText);

    auto app = host.app();
    auto owner = app ? app->state<ConfigOwner>() : nullptr;
    if (!owner) return fail(kUnavailableText);
    if (auto valid = validate_grants(*owner, grants); !valid) return fail(valid.error());

    return admit_and_pair(host, state, *trimmed, grants, false);
}

Result<std::string> mcp_configuration(McpHost& host, std::string_view connection_id,
                                      McpClient client) {
    auto lock = host.guarded().lock();
    if (!lock) return fail(lock.error());
    if (!find_connection((*lock)->registry.connections, connection_id)) return fail(kNotFoundText);
    return text_of(host, connection_id, client);
}

Result<std::string> mcp_local_configuration(McpHost& host, McpClient client) {
    auto lock = host.guarded().lock();
    if (!lock) return fail(lock.error());
    HostState& state = **lock;
    if (!state.registry.enabled || !state.listening) return fail(kUnavailableText);

    std::string id;
    for (const Connection& c : state.registry.connections) {
        if (c.trusted_local) {
            id = c.id;
            break;
        }
    }
    if (id.empty()) {
        auto reply = admit_and_pair(host, state, kLocalConnectionLabel, Grants{}, true);
        if (!reply) return fail(reply.error());
        auto named = reply->find("id");
        if (named == reply->end() || !named->is_string()) return fail(kUnavailableText);
        id = named->get<std::string>();
    }
    return text_of(host, id, client);
}

}  // namespace qv
