#include "diagnostics/event.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "common/utf8.hpp"

namespace qv {

namespace {

constexpr std::array<std::string_view, kEventNameCount> kEventNames = {
    "app.session_started",    "app.ui_ready",
    "app.shutdown_completed", "app.unclean_exit",
    "app.known_panic",        "service.operation",
    "service.process_state",  "service.stop_escalation",
    "service.port_conflict",  "action.operation",
    "terminal.lifecycle",     "terminal.transport_error",
    "config.operation",       "updater.operation",
    "mcp.operation",          "frontend.error",
    "app.login_environment",
};
constexpr std::array<std::string_view, 5> kScopeKinds = {"app", "project", "service", "action",
                                                         "terminal"};
constexpr std::array<std::string_view, 3> kSeverities = {"info", "warn", "error"};
constexpr std::array<std::string_view, 6> kOutcomes = {"requested", "accepted",  "succeeded",
                                                       "failed",    "cancelled", "observed"};

template <class E, size_t N>
std::optional<E> from_text(const std::array<std::string_view, N>& texts, std::string_view text) {
    for (size_t i = 0; i < N; ++i)
        if (texts[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// Non-negative integers are kept unsigned so that every fact holds one integer form.
Json normalise_fact(Json value) {
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() >= 0)
        return Json(value.get<uint64_t>());
    return value;
}

// ---- compact writer -------------------------------------------------------------------------
// One writer for both the text and its length, so the recorder can size an event without
// building it and the two can never disagree.

struct StringSink {
    std::string out;
    void put(char c) { out.push_back(c); }
    void put(std::string_view s) { out.append(s); }
};

struct CountSink {
    size_t n = 0;
    void put(char) { ++n; }
    void put(std::string_view s) { n += s.size(); }
};

bool plain_byte(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Escapes exactly as the JSON library does, so both forms agree byte for byte.
template <class Sink>
bool write_string(Sink& sink, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    sink.put('"');
    size_t i = 0;
    while (i < text.size()) {
        size_t run = i;
        while (run < text.size() && plain_byte(static_cast<unsigned char>(text[run]))) ++run;
        if (run > i) {
            sink.put(text.substr(i, run - i));
            i = run;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                sink.put("\\\"");
                break;
            case '\\':
                sink.put("\\\\");
                break;
            case '\b':
                sink.put("\\b");
                break;
            case '\f':
                sink.put("\\f");
                break;
            case '\n':
                sink.put("\\n");
                break;
            case '\r':
                sink.put("\\r");
                break;
            case '\t':
                sink.put("\\t");
                break;
            default:
                if (c < 0x20) {
                    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                    sink.put(std::string_view(esc, 6));
                } else {
                    size_t len = utf8_sequence(text, i);
                    if (len == 0) return false;
                    sink.put(text.substr(i, len));
                    i += len;
                    continue;
                }
        }
        ++i;
    }
    sink.put('"');
    return true;
}

template <class Sink, class Int>
void write_int(Sink& sink, Int value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    sink.put(std::string_view(buf, static_cast<size_t>(end - buf)));
}

template <class Sink>
bool write_value(Sink& sink, const Json& value);

// Members in the order the range gives them (byte order for both facts and value trees).
template <class Sink, class Members>
bool write_object(Sink& sink, const Members& members) {
    sink.put('{');
    bool first = true;
    for (const auto& [key, element] : members) {
        if (!first) sink.put(',');
        first = false;
        if (!write_string(sink, key)) return false;
        sink.put(':');
        if (!write_value(sink, element)) return false;
    }
    sink.put('}');
    return true;
}

template <class Sink>
bool write_value(Sink& sink, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            sink.put("null");
            return true;
        case Json::value_t::boolean:
            sink.put(value.get<bool>() ? "true" : "false");
            return true;
        case Json::value_t::number_unsigned:
            write_int(sink, value.get<uint64_t>());
            return true;
        case Json::value_t::number_integer:
            write_int(sink, value.get<int64_t>());
            return true;
        case Json::value_t::number_float:
            sink.put(value.dump());
            return true;
        case Json::value_t::string:
            return write_string(sink, value.get_ref<const std::string&>());
        case Json::value_t::array: {
            sink.put('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) sink.put(',');
                first = false;
                if (!write_value(sink, element)) return false;
            }
            sink.put(']');
            return true;
        }
        case Json::value_t::object:
            return write_object(sink, value.items());
        default:
            return false;
    }
}

template <class Sink>
bool write_optional_text(Sink& sink, const std::optional<std::string>& text) {
    if (!text) {
        sink.put("null");
        return true;
    }
    return write_string(sink, *text);
}

template <class Sink>
bool write_compact(Sink& sink, const Event& e) {
    sink.put("{\"v\":");
    write_int(sink, unsigned(e.v));
    sink.put(",\"event\":\"");
    sink.put(to_text(e.event));
    sink.put("\",\"session\":");
    if (!write_string(sink, e.session)) return false;
    sink.put(",\"seq\":");
    write_int(sink, e.seq);
    sink.put(",\"at\":");
    write_int(sink, e.at);
    sink.put(",\"elapsedMs\":");
    write_int(sink, e.elapsed_ms);
    sink.put(",\"scope\":[");
    for (size_t i = 0; i < e.scope.size(); ++i) {
        if (i) sink.put(',');
        sink.put("{\"kind\":\"");
        sink.put(to_text(e.scope[i].kind));
        sink.put("\",\"id\":");
        if (!write_string(sink, e.scope[i].id)) return false;
        sink.put('}');
    }
    sink.put("],\"run\":");
    if (!write_optional_text(sink, e.run)) return false;
    sink.put(",\"operation\":");
    if (!write_optional_text(sink, e.operation)) return false;
    sink.put(",\"severity\":\"");
    sink.put(to_text(e.severity));
    sink.put("\",\"outcome\":\"");
    sink.put(to_text(e.outcome));
    sink.put("\",\"durationMs\":");
    if (e.duration_ms)
        write_int(sink, *e.duration_ms);
    else
        sink.put("null");
    sink.put(",\"facts\":");
    if (!write_object(sink, e.facts)) return false;
    sink.put(",\"repeat\":");
    write_int(sink, e.repeat);
    sink.put(",\"lastAt\":");
    write_int(sink, e.last_at);
    sink.put(",\"last_seq\":");
    write_int(sink, e.last_seq);
    sink.put('}');
    return true;
}

// ---- reader ---------------------------------------------------------------------------------

constexpr std::array<std::string_view, 16> kEventKeys = {
    "v",         "event",    "session", "seq",        "at",    "elapsedMs", "scope",  "run",
    "operation", "severity", "outcome", "durationMs", "facts", "repeat",    "lastAt", "last_seq",
};

Result<uint64_t> read_uint(const Json& value, std::string_view key, uint64_t max) {
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0))
        return fail("\"" + std::string(key) + "\" must be a non-negative integer");
    uint64_t n = value.get<uint64_t>();
    if (n > max) return fail("\"" + std::string(key) + "\" is out of range");
    return n;
}

Result<std::string> read_text(const Json& value, std::string_view key) {
    if (!value.is_string()) return fail("\"" + std::string(key) + "\" must be a string");
    return value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_text(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    auto text = read_text(*it, key);
    if (!text) return fail(text.error());
    return std::optional<std::string>(std::move(*text));
}

template <class E>
Result<E> read_enum(const Json& value, std::string_view key,
                    std::optional<E> (*parse)(std::string_view)) {
    if (!value.is_string()) return fail("\"" + std::string(key) + "\" must be a string");
    auto parsed = parse(value.get_ref<const std::string&>());
    if (!parsed) return fail("unknown \"" + std::string(key) + "\" text");
    return *parsed;
}

Result<std::vector<Scope>> read_scopes(const Json& value) {
    if (!value.is_array()) return fail("\"scope\" must be an array");
    std::vector<Scope> scopes;
    scopes.reserve(value.size());
    for (const auto& element : value) {
        auto scope = read_scope(element);
        if (!scope) return fail(scope.error());
        scopes.push_back(std::move(*scope));
    }
    return scopes;
}

Status read_fields(const Json& j, Event& e) {
    constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();
    auto v = read_uint(j.at("v"), "v", 255);
    if (!v) return fail(v.error());
    e.v = static_cast<uint8_t>(*v);
    auto name = read_enum<EventName>(j.at("event"), "event", event_name_from_text);
    if (!name) return fail(name.error());
    e.event = *name;
    auto session = read_text(j.at("session"), "session");
    if (!session) return fail(session.error());
    e.session = std::move(*session);
    struct {
        const char* key;
        uint64_t* field;
    } counters[] = {{"seq", &e.seq},
                    {"at", &e.at},
                    {"elapsedMs", &e.elapsed_ms},
                    {"lastAt", &e.last_at},
                    {"last_seq", &e.last_seq}};
    for (auto& c : counters) {
        auto n = read_uint(j.at(c.key), c.key, kU64);
        if (!n) return fail(n.error());
        *c.field = *n;
    }
    auto scopes = read_scopes(j.at("scope"));
    if (!scopes) return fail(scopes.error());
    e.scope = std::move(*scopes);
    auto run = read_optional_text(j, "run");
    if (!run) return fail(run.error());
    e.run = std::move(*run);
    auto operation = read_optional_text(j, "operation");
    if (!operation) return fail(operation.error());
    e.operation = std::move(*operation);
    auto severity = read_enum<Severity>(j.at("severity"), "severity", severity_from_text);
    if (!severity) return fail(severity.error());
    e.severity = *severity;
    auto outcome = read_enum<Outcome>(j.at("outcome"), "outcome", outcome_from_text);
    if (!outcome) return fail(outcome.error());
    e.outcome = *outcome;
    auto duration = j.find("durationMs");
    if (duration != j.end() && !duration->is_null()) {
        auto n = read_uint(*duration, "durationMs", kU64);
        if (!n) return fail(n.error());
        e.duration_ms = *n;
    }
    const Json& facts = j.at("facts");
    if (!facts.is_object()) return fail("\"facts\" must be an object");
    for (const auto& [fact, value] : facts.items()) e.facts.emplace(fact, value);
    auto repeat = read_uint(j.at("repeat"), "repeat", std::numeric_limits<uint32_t>::max());
    if (!repeat) return fail(repeat.error());
    e.repeat = static_cast<uint32_t>(*repeat);
    return {};
}

}  // namespace

std::string_view to_text(EventName value) {
    return kEventNames[static_cast<size_t>(value)];
}
std::string_view to_text(ScopeKind value) {
    return kScopeKinds[static_cast<size_t>(value)];
}
std::string_view to_text(Severity value) {
    return kSeverities[static_cast<size_t>(value)];
}
std::string_view to_text(Outcome value) {
    return kOutcomes[static_cast<size_t>(value)];
}

std::optional<EventName> event_name_from_text(std::string_view text) {
    return from_text<EventName>(kEventNames, text);
}
std::optional<ScopeKind> scope_kind_from_text(std::string_view text) {
    return from_text<ScopeKind>(kScopeKinds, text);
}
std::optional<Severity> severity_from_text(std::string_view text) {
    return from_text<Severity>(kSeverities, text);
}
std::optional<Outcome> outcome_from_text(std::string_view text) {
    return from_text<Outcome>(kOutcomes, text);
}

Scope app_scope() {
    return Scope{ScopeKind::App, "app"};
}

Event Event::with_run(std::string run_id) && {
    run = std::move(run_id);
    return std::move(*this);
}
Event Event::with_run(std::string run_id) const& {
    return Event(*this).with_run(std::move(run_id));
}

Event Event::with_operation(std::string operation_id) && {
    operation = std::move(operation_id);
    return std::move(*this);
}
Event Event::with_operation(std::string operation_id) const& {
    return Event(*this).with_operation(std::move(operation_id));
}

Event Event::with_fact(std::string name, Json value) && {
    set_fact(std::move(name), std::move(value));
    return std::move(*this);
}
Event Event::with_fact(std::string name, Json value) const& {
    return Event(*this).with_fact(std::move(name), std::move(value));
}

void Event::set_fact(std::string name, Json value) {
    facts.insert_or_assign(std::move(name), normalise_fact(std::move(value)));
}

uint64_t Event::same_subject(uint64_t count, const Event& candidate, const Event& event) {
    return candidate.scope == event.scope && candidate.run == event.run ? count + 1 : count;
}

Event new_event(EventName kind, std::vector<Scope> scopes, Severity severity, Outcome outcome) {
    Event e;
    e.event = kind;
    e.scope = std::move(scopes);
    e.severity = severity;
    e.outcome = outcome;
    return e;
}

std::vector<Scope> service_scopes(std::string_view project_id, std::string_view service_id) {
    return {Scope{ScopeKind::Project, std::string(project_id)},
            Scope{ScopeKind::Service, std::string(service_id)}};
}

std::vector<Scope> copy_scope_list(const std::vector<Scope>& scopes) {
    return scopes;
}

Result<std::string> to_json_text(const Event& event) {
    StringSink sink;
    sink.out.reserve(256);
    if (!write_compact(sink, event)) return fail("event text is not valid UTF-8");
    return std::move(sink.out);
}

std::optional<size_t> compact_json_length(const Event& event) {
    CountSink sink;
    if (!write_compact(sink, event)) return std::nullopt;
    return sink.n;
}

Json to_document(const Event& e) {
    Json scopes = Json::array();
    for (const auto& s : e.scope) scopes.push_back({{"kind", to_text(s.kind)}, {"id", s.id}});
    Json facts = Json::object();
    for (const auto& [name, value] : e.facts) facts[name] = value;
    Json j = Json::object();
    j["v"] = e.v;
    j["event"] = to_text(e.event);
    j["session"] = e.session;
    j["seq"] = e.seq;
    j["at"] = e.at;
    j["elapsedMs"] = e.elapsed_ms;
    j["scope"] = std::move(scopes);
    j["run"] = optional_value<Json>(e.run);
    j["operation"] = optional_value<Json>(e.operation);
    j["severity"] = to_text(e.severity);
    j["outcome"] = to_text(e.outcome);
    j["durationMs"] = e.duration_ms ? Json(*e.duration_ms) : Json();
    j["facts"] = std::move(facts);
    j["repeat"] = e.repeat;
    j["lastAt"] = e.last_at;
    j["last_seq"] = e.last_seq;
    return j;
}

Result<Scope> read_scope(const Json& value) {
    if (!value.is_object()) return fail("a scope must be an object");
    for (const auto& [key, _] : value.items())
        if (key != "kind" && key != "id") return fail("unknown scope key \"" + key + "\"");
    auto kind = value.find("kind");
    auto id = value.find("id");
    if (kind == value.end()) return fail("missing scope key \"kind\"");
    if (id == value.end()) return fail("missing scope key \"id\"");
    auto parsed = read_enum<ScopeKind>(*kind, "kind", scope_kind_from_text);
    if (!parsed) return fail(parsed.error());
    if (!id->is_string()) return fail("\"id\" must be a string");
    return Scope{*parsed, id->get<std::string>()};
}

JsonReadOptions event_read_options() {
    JsonReadOptions options;
    options.duplicates = DuplicateKeys::Refuse;
    options.keep_last_inside = {"facts"};
    return options;
}

Result<std::string> to_json_text(const Facts& facts) {
    StringSink sink;
    sink.out.reserve(128);
    if (!write_object(sink, facts)) return fail("fact text is not valid UTF-8");
    return std::move(sink.out);
}

Result<Event> parse_event(std::string_view text) {
    auto parsed = parse_json(text, event_read_options());
    if (!parsed) return fail(parsed.error());
    return read_event(*parsed);
}

Result<Event> read_event(const Json& j) {
    if (!j.is_object()) return fail("an event must be a JSON object");
    for (const auto& [key, _] : j.items()) {
        bool known = false;
        for (auto k : kEventKeys) known = known || k == key;
        if (!known) return fail("unknown key \"" + key + "\"");
    }
    for (auto key : kEventKeys) {
        bool optional = key == "run" || key == "operation" || key == "durationMs";
        if (!optional && !j.contains(key)) return fail("missing key \"" + std::string(key) + "\"");
    }
    Event e;
    auto status = read_fields(j, e);
    if (!status) return fail(status.error());
    return e;
}

}  // namespace qv
