#include "model/service_status.hpp"

namespace qv {

const char* failure_kind_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::Spawn:
            return "spawn";
        case FailureKind::Terminal:
            return "terminal";
        case FailureKind::Exit:
            return "exit";
        case FailureKind::Signal:
            return "signal";
    }
    return "exit";
}

const char* process_status_name(ProcessStatus status) {
    switch (status) {
        case ProcessStatus::Idle:
            return "idle";
        case ProcessStatus::Starting:
            return "starting";
        case ProcessStatus::Running:
            return "running";
        case ProcessStatus::Adopted:
            return "adopted";
        case ProcessStatus::Stopped:
            return "stopped";
        case ProcessStatus::Crashed:
            return "crashed";
    }
    return "idle";
}

bool is_active(ProcessStatus status) {
    return status == ProcessStatus::Starting || status == ProcessStatus::Running ||
           status == ProcessStatus::Adopted;
}

OrderedJson to_json(ProcessStatus status) {
    return process_status_name(status);
}

ProcessStatus displayed_status(ProcessStatus process_status,
                               const std::optional<ReadinessState>& readiness) {
    bool live =
        process_status == ProcessStatus::Running || process_status == ProcessStatus::Adopted;
    if (live && readiness && readiness->kind == "waiting") return ProcessStatus::Starting;
    return process_status;
}

ServiceStatus idle_service_status(std::string service_id) {
    ServiceStatus s;
    s.service_id = std::move(service_id);
    s.config_matches = true;
    return s;
}

const char* recovery_action_name(RecoveryAction action) {
    switch (action) {
        case RecoveryAction::Retry:
            return "retry";
        case RecoveryAction::Adopt:
            return "adopt";
        case RecoveryAction::Replace:
            return "replace";
    }
    return "retry";
}

const char* recovery_phase_name(RecoveryPhase phase) {
    return phase == RecoveryPhase::Pending ? "pending" : "error";
}

std::optional<RecoveryAction> parse_recovery_action(std::string_view text) {
    for (auto action : {RecoveryAction::Retry, RecoveryAction::Adopt, RecoveryAction::Replace}) {
        if (text == recovery_action_name(action)) return action;
    }
    return std::nullopt;
}

namespace {

const char* holder_kind_name(PortHolderKind k) {
    switch (k) {
        case PortHolderKind::Native:
            return "native";
        case PortHolderKind::Docker:
            return "docker";
        case PortHolderKind::DockerInfra:
            return "docker-infra";
    }
    return "native";
}

const char* match_name(ConflictMatch m) {
    switch (m) {
        case ConflictMatch::Exact:
            return "exact";
        case ConflictMatch::Partial:
            return "partial";
        case ConflictMatch::None:
            return "none";
    }
    return "none";
}

const char* action_name(ConflictAction a) {
    switch (a) {
        case ConflictAction::Kill:
            return "kill";
        case ConflictAction::Adopt:
            return "adopt";
        case ConflictAction::Cancel:
            return "cancel";
    }
    return "cancel";
}

OrderedJson failure_json(const ServiceFailure& f) {
    OrderedJson j = OrderedJson::object();
    j["kind"] = failure_kind_name(f.kind);
    j["message"] = optional_value(f.message);
    return j;
}

OrderedJson recovery_json(const RecoveryState& r) {
    OrderedJson j = OrderedJson::object();
    j["operation_id"] = r.operation_id;
    j["action"] = recovery_action_name(r.action);
    j["phase"] = recovery_phase_name(r.phase);
    j["error"] = optional_value(r.error);
    return j;
}

}  // namespace

OrderedJson to_json(const ReadinessState& r) {
    OrderedJson j = OrderedJson::object();
    j["kind"] = r.kind;
    j["url"] = r.url;
    j["slow"] = r.slow;
    j["elapsed_ms"] = r.elapsed_ms;
    j["last_result"] = r.last_result;
    j["http_status"] = optional_value(r.http_status);
    return j;
}

OrderedJson to_json(const PortHolder& h) {
    OrderedJson j = OrderedJson::object();
    j["identity"] = optional_value(h.identity);
    j["pid"] = h.pid;
    j["pgid"] = h.pgid;
    j["name"] = h.name;
    j["cwd"] = optional_value(h.cwd);
    j["container"] = optional_value(h.container);
    j["workdir"] = optional_value(h.workdir);
    j["kind"] = holder_kind_name(h.kind);
    return j;
}

OrderedJson to_json(const PortConflict& c) {
    OrderedJson j = OrderedJson::object();
    j["port"] = c.port;
    OrderedJson holders = OrderedJson::array();
    for (const auto& h : c.holders) holders.push_back(to_json(h));
    j["holders"] = std::move(holders);
    j["match_kind"] = match_name(c.match_kind);
    j["default_action"] = action_name(c.default_action);
    j["issue_revision"] = c.issue_revision;
    j["config_matches"] = c.config_matches;
    return j;
}

OrderedJson to_json(const ServiceStatus& s) {
    OrderedJson j = OrderedJson::object();
    j["service_id"] = s.service_id;
    j["generation"] = s.generation;
    j["revision"] = s.revision;
    j["process_status"] = process_status_name(s.process_status);
    j["config_matches"] = s.config_matches;
    j["status"] = process_status_name(s.status);
    j["exit_code"] = optional_value(s.exit_code);
    j["readiness"] = s.readiness ? to_json(*s.readiness) : OrderedJson(nullptr);
    j["failure"] = s.failure ? failure_json(*s.failure) : OrderedJson(nullptr);
    j["conflict"] = s.conflict ? to_json(*s.conflict) : OrderedJson(nullptr);
    j["recovery"] = s.recovery ? recovery_json(*s.recovery) : OrderedJson(nullptr);
    return j;
}

std::string truncate_chars(std::string_view text, size_t n) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Every byte that is not a continuation byte begins a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == n) return std::string(text.substr(0, i));
            ++chars;
        }
    }
    return std::string(text);
}

}  // namespace qv
