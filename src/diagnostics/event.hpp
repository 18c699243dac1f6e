#pragma once
// The diagnostics event record: its fields, the small builders every subsystem uses, its two
// JSON forms (compact text in field order for the store, a value tree in byte order for
// documents) and the strict reader of the compact text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace qv {

enum class EventName : uint8_t {
    SessionStarted,
    UiReady,
    ShutdownCompleted,
    UncleanExit,
    KnownPanic,
    ServiceOperation,
    ProcessState,
    StopEscalation,
    PortConflict,
    ActionOperation,
    TerminalLifecycle,
    TransportError,
    ConfigOperation,
    UpdaterOperation,
    McpOperation,
    FrontendError,
    LoginEnvironment,
};
inline constexpr size_t kEventNameCount = 17;

enum class ScopeKind : uint8_t { App, Project, Service, Action, Terminal };
enum class Severity : uint8_t { Info, Warn, Error };
enum class Outcome : uint8_t { Requested, Accepted, Succeeded, Failed, Cancelled, Observed };

// Each enumerator is written and read as its text, exactly.
std::string_view to_text(EventName value);
std::string_view to_text(ScopeKind value);
std::string_view to_text(Severity value);
std::string_view to_text(Outcome value);
std::optional<EventName> event_name_from_text(std::string_view text);
std::optional<ScopeKind> scope_kind_from_text(std::string_view text);
std::optional<Severity> severity_from_text(std::string_view text);
std::optional<Outcome> outcome_from_text(std::string_view text);

struct Scope {
    ScopeKind kind = ScopeKind::App;
    std::string id;
    bool operator==(const Scope&) const = default;
};

// The application scope: kind app, id "app".
Scope app_scope();

// Fact values are JSON values; non-negative integers are held as unsigned 64-bit.
// std::map orders the names by bytes, which is the order both JSON forms write them in.
using Facts = std::map<std::string, Json>;

struct Event {
    uint8_t v = 1;
    EventName event = EventName::SessionStarted;
    std::string session;
    uint64_t seq = 0;
    uint64_t at = 0;
    uint64_t elapsed_ms = 0;
    std::vector<Scope> scope;
    std::optional<std::string> run;
    std::optional<std::string> operation;
    Severity severity = Severity::Info;
    Outcome outcome = Outcome::Observed;
    std::optional<uint64_t> duration_ms;
    Facts facts;
    uint32_t repeat = 1;
    uint64_t last_at = 0;
    uint64_t last_seq = 0;

    // Builders: each replaces an earlier value and returns the event, so that they chain.
    Event with_run(std::string run_id) &&;
    Event with_run(std::string run_id) const&;
    Event with_operation(std::string operation_id) &&;
    Event with_operation(std::string operation_id) const&;
    Event with_fact(std::string name, Json value) &&;
    Event with_fact(std::string name, Json value) const&;

    // Inserts or replaces one fact in place.
    void set_fact(std::string name, Json value);

    // count + 1 when candidate has the same scope list (in order) and the same run as event.
    static uint64_t same_subject(uint64_t count, const Event& candidate, const Event& event);

    bool operator==(const Event&) const = default;
};

// A new event: v 1, no session, zero times and sequence numbers, no run, operation, duration
// or facts, repeat 1.
Event new_event(EventName kind, std::vector<Scope> scopes, Severity severity, Outcome outcome);

// The scopes of a service event: the project first, then the service.
std::vector<Scope> service_scopes(std::string_view project_id, std::string_view service_id);
std::vector<Scope> copy_scope_list(const std::vector<Scope>& scopes);

// Compact text: no whitespace, keys in field order, facts in byte order, absent optional
// values as null, non-ASCII written as is. Fails only on text that is not valid UTF-8.
Result<std::string> to_json_text(const Event& event);
// The length in bytes of the compact text, without building it.
std::optional<size_t> compact_json_length(const Event& event);

// The value-tree form: every object with its keys in byte order.
Json to_document(const Event& event);

// Reads one compact text back: unknown and repeated keys are refused (a repeated fact name
// keeps its last value); every key but "run", "operation" and "durationMs" is required.
Result<Event> parse_event(std::string_view text);
// The same rules on an event already parsed (one element of a document that holds events);
// the document must be read with event_read_options() so that repeated keys are refused.
Result<Event> read_event(const Json& value);
JsonReadOptions event_read_options();

// The facts exactly as the compact text writes them (names in byte order).
Result<std::string> to_json_text(const Facts& facts);

// A scope from a value tree: exactly the keys "kind" and "id".
Result<Scope> read_scope(const Json& value);

}  // namespace qv
