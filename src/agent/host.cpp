#include "agent/host.hpp"

#include "agent/listener.hpp"
#include "agent/tool_dispatch.hpp"
#include "common/crypto.hpp"
#include "common/error_codes.hpp"
#include "config/config_owner.hpp"
#include "diagnostics/recorder.hpp"
#include "host/app_shell.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/owner_only.hpp"
#include "platform/unix_socket.hpp"
#include "protocol/envelope.hpp"
#include "protocol/private_files.hpp"
#include "services/admission.hpp"
#include "services/process.hpp"

namespace qv {

namespace {

constexpr const char* kStorageUnavailable = "MCP storage unavailable";

Json connection_view(const Connection& c, const std::map<std::string, std::string>& outcomes) {
    Json out = Json::object();
    out["id"] = c.id;
    out["label"] = c.label;
    out["created_at"] = c.created_at;
    // The stored record's fields; the view's keys come out in byte order.
    out["grants"] = Json(to_json(c.grants));
    out["status"] = "Paired";
    auto outcome = outcomes.find(c.id);
    out["last_outcome"] = outcome == outcomes.end() ? Json(nullptr) : Json(outcome->second);
    return out;
}

// The storage folder: created one level deep when it cannot be looked up, then it must be an
// owner-only folder of ours; its resolved path is where every later file goes.
Result<std::filesystem::path> open_storage_folder(const std::filesystem::path& folder) {
    if (!entry_kind(folder)) {
        if (!make_private_folder(folder)) return fail(kUnavailableText);
    }
    if (auto st = check_private_path(folder, true); !st) return fail(st.error());
    auto resolved = resolved_path(folder);
    if (!resolved) return fail(kUnavailableText);
    return std::move(*resolved);
}

// The stored registry, or a new disabled one for this store epoch when there is no file yet
// (nothing is written until the first change).
Result<Registry> load_registry(const std::filesystem::path& path, const std::string& epoch) {
    if (!entry_kind(path)) return Registry{false, epoch, {}};
    return read_private_json<Registry>(path, kRegistryFileLimit, &read_registry);
}

// A registry of an earlier configuration store: its profiles go, and it starts over disabled.
Status reset_storage(const std::filesystem::path& dir, Registry& registry,
                     const std::string& epoch) {
    for (const Connection& c : registry.connections)
        (void)remove_file(dir / profile_file_name(c.id));
    registry = Registry{false, epoch, {}};
    return save_registry(dir / kRegistryFileName, registry);
}

}  // namespace

// ----- McpHost ---------------------------------------------------------------------------------

McpHost::McpHost(std::weak_ptr<AppShell> app, std::shared_ptr<ProcessManager> manager,
                 std::filesystem::path storage_dir, std::filesystem::path runtime_folder,
                 HostState state, McpHostOptions options)
    : app_(std::move(app)),
      manager_(std::move(manager)),
      storage_dir_(std::move(storage_dir)),
      runtime_folder_(std::move(runtime_folder)),
      identity_(kAppIdentifier),
      cursor_key_(new_cursor_key()),
      dispatch_(options.dispatch ? std::move(options.dispatch) : ToolDispatch(dispatch_tool)),
      clock_(options.clock ? std::move(options.clock) : system_clock()),
      executable_(std::move(options.executable)),
      state_(std::move(state)) {}

McpHost::~McpHost() {
    if (listener_present()) stop_endpoint();
}

void McpHost::record_operation(std::string_view category, bool ok) const {
    auto app = app_.lock();
    if (!app) return;
    auto recorder = app->state<Diagnostics>();
    if (!recorder) return;
    recorder->record(new_event(EventName::McpOperation, {app_scope()},
                               ok ? Severity::Info : Severity::Error,
                               ok ? Outcome::Succeeded : Outcome::Failed)
                         .with_operation(new_diagnostic_id())
                         .with_fact("category", std::string(category)));
}

bool McpHost::listener_present() {
    auto lock = listener_.lock();
    return lock && (*lock)->has_value();
}

Status McpHost::start_endpoint(const std::string& app_instance_id) {
    auto lock = listener_.lock();
    if (!lock) return fail(lock.error());
    if ((*lock)->has_value()) return {};

    if (!ensure_private_dir(runtime_folder_)) return fail(kUnavailableText);
    remove_stale_sockets(runtime_folder_, kSocketNamePrefix);
    const std::filesystem::path socket = runtime_folder_ / socket_file_name(uuid_v4());
    auto listening = create_listening_socket(socket);
    if (!listening) return fail(listening.error());

    Descriptor descriptor{kApiMajor, identity_, app_instance_id, socket.string()};
    auto text = dump_json_exact(to_json(descriptor));
    Status written = text ? replace_private_file(storage_dir_ / kDescriptorFileName, *text)
                          : Status(fail("save-failed"));
    if (!written) {
        listening->reset();
        (void)remove_file(socket);
        return written;
    }

    const Timings& t = manager_->timings();
    ListenerLimits limits{t.agent_request_read, t.agent_reply_write};
    TaskHandle task =
        run_pipe_listener(manager_->runtime(), std::move(*listening), weak_from_this(), limits);
    (*lock)->emplace(RunningListener{std::move(task), socket});
    record_operation("connect", true);
    return {};
}

void McpHost::stop_endpoint() {
    if (auto lock = listener_.lock()) {
        if (std::optional<RunningListener> running = std::exchange(**lock, std::nullopt)) {
            running->task.cancel();
            (void)remove_file(running->socket);
        }
    }
    (void)remove_file(storage_dir_ / kDescriptorFileName);
}

// ----- Load ------------------------------------------------------------------------------------

Result<std::shared_ptr<McpHost>> load_mcp_host(const std::shared_ptr<AppShell>& app,
                                               McpHostOptions options) {
    auto owner = app->state<ConfigOwner>();
    auto manager = app->state<ProcessManager>();
    if (!owner || !manager) return fail(kUnavailableText);
    const AppFolders& folders = app->folders();
    if (folders.data.empty()) return fail(kUnavailableText);

    auto snapshot = owner->snapshot_reply();
    if (!snapshot) return fail(kUnavailableText);
    const std::string epoch = snapshot->store_epoch;

    auto dir = open_storage_folder(folders.data / kAgentStorageFolder);
    if (!dir) return fail(dir.error());
    auto registry = load_registry(*dir / kRegistryFileName, epoch);
    if (!registry) return fail(registry.error());
    if (!validate_registry(*registry)) return fail(kStorageUnavailable);
    if (registry->store_epoch != epoch) {
        if (auto st = reset_storage(*dir, *registry, epoch); !st) return fail(st.error());
    }

    HostState state;
    state.app_instance_id = uuid_v4();
    state.listening = registry->enabled;
    state.registry = std::move(*registry);
    auto host = std::make_shared<McpHost>(app, manager, std::move(*dir), folders.runtime,
                                          std::move(state), std::move(options));
    auto lock = host->guarded().lock();
    if (!lock) return fail(lock.error());
    if ((*lock)->registry.enabled) {
        if (auto st = host->start_endpoint((*lock)->app_instance_id); !st) return fail(st.error());
    }
    return host;
}

// ----- Commands --------------------------------------------------------------------------------

Result<Json> mcp_state_view(McpHost& host) {
    auto lock = host.guarded().lock();
    if (!lock) return fail(lock.error());
    const HostState& state = **lock;
    Json connections = Json::array();
    for (const Connection& c : state.registry.connections)
        connections.push_back(connection_view(c, state.last_outcomes));
    Json view = Json::object();
    view["supported"] = true;
    view["enabled"] = state.registry.enabled;
    view["connections"] = std::move(connections);
    return view;
}

Json mcp_state_fallback() {
    Json view = Json::object();
    view["supported"] = false;
    view["enabled"] = false;
    view["connections"] = Json::array();
    view["error"] = kStorageUnavailable;
    return view;
}

Result<Json> mcp_enable(McpHost& host, bool enabled) {
    std::optional<AdmissionGuard> admission;
    {
        auto lock = host.guarded().lock();
        if (!lock) return fail(lock.error());
        auto admitted = admit(host.manager().admission, AdmissionKind::ConfigurationWrite);
        if (!admitted) return fail(admitted.error());
        admission.emplace(std::move(*admitted));

        HostState& state = **lock;
        Registry next = state.registry;
        next.enabled = enabled;
        bool started = false;
        if (enabled && !host.listener_present()) {
            // Kept even when the start fails: the old id named a listening period that is over.
            state.app_instance_id = uuid_v4();
            if (auto st = host.start_endpoint(state.app_instance_id); !st) return fail(st.error());
            started = true;
        }
        if (auto st = save_registry(host.storage_dir() / kRegistryFileName, next); !st) {
            if (started) host.stop_endpoint();
            return fail(st.error());
        }
        state.registry = std::move(next);
        state.listening = enabled;
        state.pending_previews.clear();
        if (!enabled) host.stop_endpoint();
    }
    // The admission ends only after the reply is built.
    return mcp_state_view(host);
}

void shutdown_mcp(McpHost& host) {
    auto lock = host.guarded().lock();
    if (lock) {
        (*lock)->listening = false;
        (*lock)->pending_previews.clear();
    }
    // Even behind a broken lock the socket and the descriptor must not outlive the program.
    host.stop_endpoint();
}

}  // namespace qv
