#pragma once
// The public runtime view of a service: `ServiceStatus` with its parts (readiness, failure,
// port conflict, recovery) and their JSON forms, written in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace qv {

// In this order: "active" means starting, running or adopted.
enum class ProcessStatus { Idle, Starting, Running, Adopted, Stopped, Crashed };

const char* process_status_name(ProcessStatus status);
bool is_active(ProcessStatus status);
// The status as a JSON string value (the agent tools' status views).
OrderedJson to_json(ProcessStatus status);

struct ReadinessState {
    std::string kind;
    std::string url;
    bool slow = false;
    uint64_t elapsed_ms = 0;
    std::string last_result;
    std::optional<uint16_t> http_status;
};

// What ended a run: its spawn, its terminal session, an exit with a code, or a signal.
enum class FailureKind { Spawn, Terminal, Exit, Signal };
const char* failure_kind_name(FailureKind kind);

struct ServiceFailure {
    FailureKind kind = FailureKind::Exit;
    std::optional<std::string> message;
};

enum class PortHolderKind { Native, Docker, DockerInfra };

// A process that holds a port's socket and that this program may not signal (pid 0: one it
// cannot see, known by its user alone), or one seen beside such a keeper.
struct PortKeeper {
    uint32_t pid = 0;
    std::string user;
    std::string name;
    bool operator==(const PortKeeper&) const = default;
};

// One process or container that holds a port a service needed.
struct PortHolder {
    std::string name;
    std::optional<std::string> identity;
    std::optional<std::string> cwd;
    std::optional<std::string> container;
    std::optional<std::string> workdir;
    uint32_t pid = 0;
    uint32_t pgid = 0;
    PortHolderKind kind = PortHolderKind::Native;
    // The other processes that serve from the same listening socket (a pre-fork server's
    // workers), with their identities: one holder with `pid`. Not written out.
    std::vector<std::pair<uint32_t, std::string>> sharers;
    // A native holder's listening sockets on the port (inodes). Not written out.
    std::vector<uint64_t> sockets;
    // The processes holding those sockets that this program may not signal: while there is
    // one, the holder can be neither adopted nor ended. Not written out.
    std::vector<PortKeeper> keepers;
    // Beside a keeper it cannot see: every process seen holding those sockets. Not written out.
    std::vector<PortKeeper> seen;
};

enum class ConflictMatch { Exact, Partial, None };
enum class ConflictAction { Kill, Adopt, Cancel };

struct PortConflict {
    std::vector<PortHolder> holders;
    uint64_t issue_revision = 0;
    uint16_t port = 0;
    bool config_matches = false;
    ConflictMatch match_kind = ConflictMatch::None;
    ConflictAction default_action = ConflictAction::Cancel;
};

enum class RecoveryAction { Retry, Adopt, Replace };
enum class RecoveryPhase { Pending, Error };

// "retry", "adopt", "replace"; "pending", "error".
const char* recovery_action_name(RecoveryAction action);
const char* recovery_phase_name(RecoveryPhase phase);
// Exactly one of the three action texts; anything else is none.
std::optional<RecoveryAction> parse_recovery_action(std::string_view text);

struct RecoveryState {
    std::string operation_id;
    RecoveryAction action = RecoveryAction::Retry;
    RecoveryPhase phase = RecoveryPhase::Pending;
    // The failure code or text, in phase "error".
    std::optional<std::string> error;
};

struct ServiceStatus {
    std::string service_id;
    uint64_t generation = 0;
    uint64_t revision = 0;
    ProcessStatus process_status = ProcessStatus::Idle;
    bool config_matches = false;
    ProcessStatus status = ProcessStatus::Idle;
    std::optional<int32_t> exit_code;
    std::optional<ReadinessState> readiness;
    std::optional<ServiceFailure> failure;
    std::optional<PortConflict> conflict;
    std::optional<RecoveryState> recovery;
};

// The status to display: a running or adopted service whose readiness is still "waiting" shows
// as starting.
ProcessStatus displayed_status(ProcessStatus process_status,
                               const std::optional<ReadinessState>& readiness);

// The idle view of a service that has no record.
ServiceStatus idle_service_status(std::string service_id);

OrderedJson to_json(const ReadinessState& r);
OrderedJson to_json(const PortHolder& h);
OrderedJson to_json(const PortConflict& c);
OrderedJson to_json(const ServiceStatus& s);

// The first n characters (Unicode scalar values) of a UTF-8 text, never cut inside a character.
std::string truncate_chars(std::string_view text, size_t n);

}  // namespace qv
