#include "diagnostics/registry.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qv {

namespace {

// Data, not code: the kinds, their facts and the allowed values change by editing this text.
constexpr std::string_view kRegistryText = R"json({
  "v": 1,
  "frames": ["app_root", "ipc_boundary"],
  "events": {
    "app.session_started": {
      "feature": "app",
      "scopes": ["app"],
      "facts": {
        "platform": ["macos", "windows", "other"],
        "marker": ["active", "clean", "paused", "cleared"],
        "incident": ["unclean_exit", "known_panic", "incomplete"]
      },
      "required": [],
      "frontend": false,
      "severity": ["info", "warn", "error"],
      "retention": "recent"
    },
    "app.ui_ready": {
      "feature": "app",
      "scopes": ["app"],
      "facts": {
        "platform": ["macos", "windows", "other"],
        "marker": ["active", "clean", "paused", "cleared"],
        "incident": ["unclean_exit", "known_panic", "incomplete"]
      },
      "required": [],
      "frontend": true,
      "severity": ["info", "warn", "error"],
      "retention": "recent"
    },
    "app.shutdown_completed": {
      "feature": "app",
      "scopes": ["app"],
      "facts": {
        "platform": ["macos", "windows", "other"],
        "marker": ["active", "clean", "paused", "cleared"],
        "incident": ["unclean_exit", "known_panic", "incomplete"]
      },
      "required": [],
      "frontend": false,
      "severity": ["info", "warn", "error"],
      "retention": "recent"
    },
    "app.unclean_exit": {
      "feature": "app",
      "scopes": ["app"],
      "facts": {
        "platform": ["macos", "windows", "other"],
        "marker": ["active", "clean", "paused", "cleared"],
        "incident": ["unclean_exit", "known_panic", "incomplete"]
      },
      "required": [],
      "frontend": false,
      "severity": ["info", "warn", "error"],
      "retention": "recent"
    },
    "app.known_panic": {
      "feature": "app",
      "scopes": ["app"],
      "facts": {
        "platform": ["macos", "windows", "other"],
        "marker": ["active", "clean", "paused", "cleared"],
        "incident": ["unclean_exit", "known_panic", "incomplete"]
      },
      "required": [],
      "frontend": false,
      "severity": ["info", "warn", "error"],
      "retention": "recent"
    },
    "service.operation": {
      "feature": "service",
      "scopes": ["service", "project"],
      "facts": {
        "category": ["io", "spawn", "invalid", "unavailable", "timeout", "unknown"],
        "os_code": "i32",
        "exit_code": "i32",
        "kind": ["start", "stop", "restart", "adopt"],
        "ownership": ["owned", "adopted"]
      },
      "required": ["kind", "ownership"],
      "frontend": false,
      "severity": ["info", "warn", "error"],
      "retention": "recent"
    },
    "service.process_state": {
      "feature": "service",
      "scopes": ["service", "project"],
      "facts": {
        "category": ["io", "spawn", "invalid", "unavailable", "timeout", "unknown"],
        "os_code": "i32",
        "exit_code": "i32",
        "state": ["spawning", "running", "stopping", "stopped", "exited"],
        "ownership": ["owned", "adopted"],
        "generation": "u64"
      },
      "required": ["state", "ownership", "generation"],
      "frontend": false,
      "severity": ["info", "warn", "error"],
      "retention": "recent"
    },
    "service.stop_escalation": {
      "feature": "service",
      "scopes": ["service", "project"],
      "facts": {
        "category": ["io", "spawn", "invalid", "unavailable", "timeout", "unknown"],
        "os_code": "i32",
        "exit_code": "i32",
        "stage": ["graceful", "forced"],
        "result": ["requested", "completed", "timeout"]
      },
      "required": ["stage", "result"],
      "frontend": false,
      "severity": ["info", "warn", "error"],
      "retention": "recent"
    },
    "service.port_conflict": {
      "feature": "service",
      "scopes": ["service", "project"],
      "facts": {
        "category": ["io", "spawn", "invalid", "unavailable", "timeout", "unknown"],
        "os_code": "i32",
        "exit_code": "i32",
        "result": ["detected", "resolved", "failed"],
        "port": "port"
      },
      "required": ["result"],
      "frontend": false,
      "severity": ["info", "warn", "error"],
      "retention": "recent"
    },
    "action.operation": {
      "feature": "action",
      "scopes": ["action", "project"],
      "facts": {
        "category": ["io", "spawn", "invalid", "unavailable", "timeout", "unknown"],
        "os_code": "i32",
        "exit_code": "i32",
        "kind": ["run", "cancel"],
        "ownership": ["owned"]
      },
      "required": ["kind", "ownership"],
      "frontend": false,
      "severity": ["info", "warn", "error"],
      "retention": "recent"
    },
    "terminal.lifecycle": {
      "feature": "terminal",
      "scopes": ["terminal", "service", "project"],
      "facts": {
        "state": ["created", "replaced", "ended", "reset"],
        "generation": "u64"
      },
      "required": ["state", "generation"],
      "frontend": false,
      "severity": ["info", "warn", "error"],
      "retention": "recent"
    },
    "terminal.transport_error": {
      "feature": "terminal",
      "scopes": ["terminal", "service", "project"],
      "facts": {
        "category": ["read", "write", "resize", "disconnect", "stale_generation"],
        "generation": "u64",
        "os_code": "i32"
      },
      "required": ["category", "generation"],
      "frontend": false,
      "severity": ["info", "warn", "error"],
      "retention": "recent"
    },
    "config.operation": {
      "feature": "config",
      "scopes": ["app", "project"],
      "facts": {
        "kind": ["load", "save", "migrate", "recover"],
        "schema": "u32",
        "category": ["io", "spawn", "invalid", "unavailable", "timeout", "unknown"]
      },
      "required": ["kind", "schema"],
      "frontend": false,
      "severity": ["info", "warn", "error"],
      "retention": "recent"
    },
    "updater.operation": {
      "feature": "updater",
      "scopes": ["app"],
      "facts": {
        "stage": ["check", "download", "install", "relaunch", "finish", "verify"],
        "category": ["io", "spawn", "invalid", "unavailable", "timeout", "unknown"],
        "reason": ["folder", "layout", "loader", "bridge-version", "start-check", "watch",
                   "start-ended", "start-limit", "page-failed", "settle-ended", "settle-limit"],
        "version": "version"
      },
      "required": ["stage"],
      "frontend": false,
      "severity": ["info", "warn", "error"],
      "retention": "recent"
    },
    "frontend.error": {
      "feature": "frontend",
      "scopes": ["app"],
      "facts": {
        "category": ["render", "unhandled_exception", "unhandled_rejection", "ipc_failure"],
        "frames": "frames"
      },
      "required": ["category"],
      "frontend": true,
      "severity": ["info", "warn", "error"],
      "retention": "failure_context"
    },
    "mcp.operation": {
      "feature": "local-mcp",
      "scopes": ["app"],
      "facts": {
        "category": ["connect", "auth", "pair", "edit", "preview", "apply", "read", "revoke",
                     "control", "failure"]
      },
      "required": ["category"],
      "retention": "failure_context"
    },
    "app.login_environment": {
      "feature": "app",
      "scopes": ["app"],
      "facts": {
        "category": ["timeout", "exit", "spawn", "invalid"],
        "exit_code": "i32"
      },
      "required": ["category"],
      "frontend": false,
      "severity": ["warn"],
      "retention": "recent"
    }
  }
}
)json";

constexpr size_t kMaxScopes = 4;
constexpr size_t kMaxFacts = 8;
constexpr size_t kMaxIdBytes = 128;
constexpr size_t kMaxVersionBytes = 64;
constexpr size_t kMaxFrames = 16;

// A defect of the built-in document, never of the input: stop the program.
[[noreturn]] void registry_defect(const std::string& what) {
    std::fprintf(stderr, "checked diagnostic registry: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Bytes allowed in ids: ASCII letters, digits, "-", ".", ":" and "_".
constexpr std::array<bool, 256> kIdBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == ':' || c == '_';
    return table;
}();

bool is_id_byte(char c) {
    return kIdBytes[static_cast<unsigned char>(c)];
}

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdBytes) return false;
    for (char c : id)
        if (!is_id_byte(c)) return false;
    return true;
}

bool valid_version(const Json& value) {
    return value.is_string() && is_version_token(value.get_ref<const std::string&>());
}

// Integer in [lo, hi]; floats are refused even when whole.
bool integer_in(const Json& value, int64_t lo, uint64_t hi) {
    if (value.is_number_unsigned()) {
        uint64_t n = value.get<uint64_t>();
        return (lo <= 0 || n >= static_cast<uint64_t>(lo)) && n <= hi;
    }
    if (value.is_number_integer()) {
        int64_t n = value.get<int64_t>();
        return n >= lo && (n < 0 || static_cast<uint64_t>(n) <= hi);
    }
    return false;
}

bool valid_frames(const Json& value) {
    const Json& labels = diagnostic_registry().at("frames");
    if (!labels.is_array()) registry_defect("\"frames\" is not an array");
    if (!value.is_array() || value.size() > kMaxFrames) return false;
    for (const auto& frame : value) {
        bool known = false;
        for (const auto& label : labels) known = known || label == frame;
        if (!known) return false;
    }
    return true;
}

bool satisfies(const Json& declaration, const Json& value) {
    if (declaration.is_array()) {
        for (const auto& allowed : declaration)
            if (allowed == value) return true;
        return false;
    }
    if (!declaration.is_string()) return false;
    const auto& kind = declaration.get_ref<const std::string&>();
    if (kind == "i32") return integer_in(value, INT32_MIN, INT32_MAX);
    if (kind == "u64") return integer_in(value, 0, UINT64_MAX);
    if (kind == "u32") return integer_in(value, 0, UINT32_MAX);
    if (kind == "bool") return value.is_boolean();
    if (kind == "port") return integer_in(value, 1, 65535);
    if (kind == "version") return valid_version(value);
    if (kind == "frames") return valid_frames(value);
    return false;
}

bool has_primary_scope(const Event& event) {
    auto any = [&](ScopeKind kind) {
        for (const auto& s : event.scope)
            if (s.kind == kind) return true;
        return false;
    };
    switch (event.event) {
        case EventName::ServiceOperation:
        case EventName::ProcessState:
        case EventName::StopEscalation:
        case EventName::PortConflict:
            return any(ScopeKind::Service);
        case EventName::ActionOperation:
            return any(ScopeKind::Action);
        case EventName::TerminalLifecycle:
        case EventName::TransportError:
            return any(ScopeKind::Terminal);
        case EventName::ConfigOperation:
            return any(ScopeKind::App) || any(ScopeKind::Project);
        default:
            return any(ScopeKind::App);
    }
}

bool contains_text(const Json& list, std::string_view text) {
    for (const auto& item : list)
        if (item.is_string() && item.get_ref<const std::string&>() == text) return true;
    return false;
}

const Json* entry_of(EventName kind) {
    const Json& events = diagnostic_registry().at("events");
    auto it = events.find(to_text(kind));
    return it == events.end() ? nullptr : &*it;
}

}  // namespace

std::string_view diagnostic_registry_text() {
    return kRegistryText;
}

bool is_version_token(std::string_view text) {
    if (text.empty() || text.size() > kMaxVersionBytes) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

const Json& diagnostic_registry() {
    // Parsed exactly once (concurrent first callers wait for it) and never destroyed: threads
    // that outlive main, such as a terminal reader still recording, may validate during exit.
    static const Json* const document = [] {
        JsonReadOptions options;
        options.duplicates = DuplicateKeys::Refuse;
        auto parsed = parse_json(kRegistryText, options);
        if (!parsed) registry_defect(parsed.error());
        return new Json(std::move(*parsed));
    }();
    return *document;
}

bool validate_event(const Event& event) {
    // 1-2: version and counts, before any lookup in the document.
    if (event.v != 1) return false;
    if (event.scope.empty() || event.scope.size() > kMaxScopes || event.facts.size() > kMaxFacts)
        return false;
    // 3: scope ids.
    for (const auto& s : event.scope) {
        if (!valid_id(s.id)) return false;
        if (s.kind == ScopeKind::App && s.id != "app") return false;
    }
    // 4: run and operation ids, when present.
    if (event.run && !valid_id(*event.run)) return false;
    if (event.operation && !valid_id(*event.operation)) return false;
    // 5: the primary scope kind.
    if (!has_primary_scope(event)) return false;
    const Json* entry = entry_of(event.event);
    if (!entry) return false;
    // 6: every scope kind is allowed.
    auto scopes = entry->find("scopes");
    if (scopes == entry->end() || !scopes->is_array()) registry_defect("an entry without scopes");
    for (const auto& s : event.scope)
        if (!contains_text(*scopes, to_text(s.kind))) return false;
    // 7: required facts.
    auto required = entry->find("required");
    if (required == entry->end() || !required->is_array())
        registry_defect("an entry without required facts");
    for (const auto& name : *required) {
        if (!name.is_string()) registry_defect("a required fact that is not a string");
        if (!event.facts.contains(name.get_ref<const std::string&>())) return false;
    }
    // 8: every fact declared and of its kind, in fact-name order.
    auto facts = entry->find("facts");
    bool has_facts = facts != entry->end() && facts->is_object();
    for (const auto& [name, value] : event.facts) {
        if (!has_facts) return false;
        auto declaration = facts->find(name);
        if (declaration == facts->end() || !satisfies(*declaration, value)) return false;
    }
    return true;
}

bool frontend_may_submit(EventName kind) {
    const Json* entry = entry_of(kind);
    if (!entry) return false;
    auto flag = entry->find("frontend");
    return flag != entry->end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace qv
