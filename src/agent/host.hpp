#pragma once
// McpHost: the one long-lived object of the agent endpoint. It owns the storage folder
// "mcp-v1", the state every agent request and MCP command works on (behind the host mutex), the
// per-run cursor key, and the running listener (behind the listener mutex). Built once at
// start-up by load_mcp_host; never rebuilt or reloaded.
//
// Lock order: the host mutex, then the admission gate, then the definitions lock, then the
// configuration owner. The listener mutex is only taken while the host mutex is held.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/cursors.hpp"
#include "agent/previews.hpp"
#include "agent/storage.hpp"
#include "async/executor.hpp"
#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "protocol/pipe_records.hpp"

namespace qv {

class AppShell;
class ConfigOwner;
struct ConfigState;
class ProcessManager;
class McpHost;

// Behind the host mutex.
struct HostState {
    Registry registry;
    // Names the current listening period; written into endpoint.json and every envelope.
    std::string app_instance_id;
    // Connection id to "Succeeded" or the error code of its last request; this run only.
    std::map<std::string, std::string> last_outcomes;
    // Whether the endpoint counts as open for requests.
    bool listening = false;
    // Creation previews awaiting their apply.
    std::vector<PendingPreview> pending_previews;
};

// What a tool sees: the host and its state (the host mutex is held for the whole call), a copy
// of the requesting connection, the request, and the client's socket (to see whether the client
// is still there before committing anything).
struct ToolCall {
    McpHost& host;
    HostState& state;
    const Connection& connection;
    const Request& request;
    int client_fd;
    // The configuration as dispatch found it under the definitions lock; set before a handler runs.
    const ConfigState* snapshot = nullptr;
};

// The tools: answers a call with its ResultEnvelope.
using ToolDispatch = std::function<Json(ToolCall&)>;

struct McpHostOptions {
    // The agent tools when empty.
    ToolDispatch dispatch;
    // The system clock when null.
    std::shared_ptr<Clock> clock;
    // The program whose folder holds the bridge program; the running executable when empty.
    std::filesystem::path executable;
};

// The listener task of one listening period and the socket file it serves.
struct RunningListener {
    TaskHandle task;
    std::filesystem::path socket;
};

class McpHost : public std::enable_shared_from_this<McpHost> {
  public:
    McpHost(std::weak_ptr<AppShell> app, std::shared_ptr<ProcessManager> manager,
            std::filesystem::path storage_dir, std::filesystem::path runtime_folder,
            HostState state, McpHostOptions options);
    // Stops a listener still running, so no task outlives the host's socket file.
    ~McpHost();
    McpHost(const McpHost&) = delete;
    McpHost& operator=(const McpHost&) = delete;

    Guarded<HostState>& guarded() { return state_; }
    const std::filesystem::path& storage_dir() const { return storage_dir_; }
    const std::string& identity() const { return identity_; }
    const CursorKey& cursor_key() const { return cursor_key_; }
    ProcessManager& manager() const { return *manager_; }
    const std::shared_ptr<ProcessManager>& manager_handle() const { return manager_; }
    // Null once the application is gone.
    std::shared_ptr<AppShell> app() const { return app_.lock(); }
    const ToolDispatch& dispatch() const { return dispatch_; }
    const Clock& clock() const { return *clock_; }
    // Empty: the running executable.
    const std::filesystem::path& executable() const { return executable_; }

    // One "mcp.operation" record with this category; nothing when no recorder is registered.
    void record_operation(std::string_view category, bool ok) const;

    // The endpoint. The caller holds the host mutex.
    bool listener_present();
    // A new socket file "quorvane-mcp-<uuid>" in the runtime folder, endpoint.json naming it,
    // and the listener task. Success at once when a listener runs already.
    Status start_endpoint(const std::string& app_instance_id);
    // Cancels the listener without waiting, removes its socket file and endpoint.json.
    void stop_endpoint();

  private:
    std::weak_ptr<AppShell> app_;
    std::shared_ptr<ProcessManager> manager_;
    std::filesystem::path storage_dir_;
    std::filesystem::path runtime_folder_;
    std::string identity_;
    CursorKey cursor_key_;
    ToolDispatch dispatch_;
    std::shared_ptr<Clock> clock_;
    std::filesystem::path executable_;
    Guarded<HostState> state_;
    Guarded<std::optional<RunningListener>> listener_;
};

// The start-up load: the storage folder (created owner-only when missing), the registry read
// and checked, the storage reset when the configuration has a new store epoch, the host built
// with listening equal to the registry's enabled, and the endpoint opened when enabled. Needs
// the application's ConfigOwner and ProcessManager.
Result<std::shared_ptr<McpHost>> load_mcp_host(const std::shared_ptr<AppShell>& app,
                                               McpHostOptions options = {});

// The agent state view (keys in byte order at every level); takes the host mutex itself.
Result<Json> mcp_state_view(McpHost& host);
// The view when no host exists.
Json mcp_state_fallback();

// Switches the endpoint on or off and stores the choice; the new view, or a failure text.
Result<Json> mcp_enable(McpHost& host, bool enabled);

// The exit path: not listening, the endpoint stopped; registry.json is left as it is.
void shutdown_mcp(McpHost& host);

}  // namespace qv
