#pragma once
// The port-conflict watch: after a crashed run that had a terminal session, read the session's
// last output for an address-in-use message, take the port from it, find who holds that port
// and store the finding on the crashed record as a `PortConflict`, with how the holders relate
// to the service's folder and the recovery it proposes. Also the recovery's way to store a
// renewed finding (`record_port_conflict`).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/event.hpp"
#include "model/model.hpp"
#include "ports/ports.hpp"
#include "services/process.hpp"

namespace qv {

// A line whose ASCII-lower-cased text holds one of these reports an address in use.
inline constexpr std::array<std::string_view, 4> ADDRESS_IN_USE_PATTERNS = {
    "eaddrinuse", "address already in use", "os error 48", "errno 48"};

// What the exit watcher hands to the watch.
struct ConflictWatch {
    ManagerHandle manager;
    AppHandle app;
    std::string service_id;
    // The path of the definition the crashed run was started from.
    std::string folder;
    uint64_t generation = 0;
    uint64_t session_generation = 0;
    // "service.port_conflict" with result "detected", prepared while the record still had the
    // run; absent when it had moved on.
    std::optional<Event> event;
    PortSources sources;
};

// The task's body: records at most one conflict, and nothing once the run is not current.
Task<void> watch_launch_conflict(ConflictWatch watch);

// Called by the exit watcher after a crashed exit of a run with a terminal session: prepares
// the event from the record (when it still has the run) and starts the watch, detached.
void start_conflict_watch(const AppHandle& app, const ManagerHandle& manager,
                          const std::string& service_id, const std::string& folder,
                          uint64_t generation, uint64_t session_generation);

// The last port a line names: at each ":" followed by digits, the whole digit run as a decimal
// number from 1 to 65535.
std::optional<uint16_t> last_port_candidate(std::string_view line);

// The port of the first line (newest first) that holds an address-in-use pattern and a port.
std::optional<uint16_t> address_in_use_port(const std::vector<std::string>& newest_first);

struct HolderMatch {
    ConflictMatch match_kind = ConflictMatch::None;
    ConflictAction default_action = ConflictAction::Cancel;
};

// exact: a holder's folder (workdir, else cwd) is the service's folder; partial: one lies inside
// the other. Matched: adopt when the native holders are one process group, else cancel. No
// match: cancel when only docker machinery holds the port, else kill.
HolderMatch holder_folder_match(const std::string& folder, const std::vector<PortHolder>& holders);

// Stores a renewed finding while the recovery `operation_id` is pending on the record of that
// generation (and nothing runs or was asked to stop); the holders are dropped otherwise.
void record_port_conflict(AppShell& app, ProcessManager& manager, const std::string& service_id,
                          uint64_t generation, const std::string& operation_id, uint16_t port,
                          const Service& definition, std::vector<PortHolder> holders);

}  // namespace qv
