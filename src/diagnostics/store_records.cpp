// The store's records as text: metadata, incidents and frozen snapshots, read strictly.

#include <algorithm>
#include <bitset>
#include <limits>
#include <set>

#include "common/json.hpp"
#include "common/os_error.hpp"
#include "diagnostics/registry.hpp"
#include "diagnostics/storage.hpp"
#include "diagnostics/store_shared.hpp"
#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"

namespace qv {

namespace fs = std::filesystem;

// ---- strict readers -------------------------------------------------------------------------

namespace {

std::string key_text(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

Result<uint64_t> json_uint(const Json& value, std::string_view key, uint64_t max = kU64Max) {
    bool whole =
        value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
    if (!whole) return fail(key_text(key) + " must be a non-negative integer");
    uint64_t n = value.get<uint64_t>();
    if (n > max) return fail(key_text(key) + " is out of range");
    return n;
}

Result<uint64_t> json_u64(const Json& value, std::string_view key) {
    return json_uint(value, key);
}
Result<uint64_t> json_u8(const Json& value, std::string_view key) {
    return json_uint(value, key, 255);
}

Result<std::string> json_text(const Json& value, std::string_view key) {
    if (!value.is_string()) return fail(key_text(key) + " must be a string");
    return value.get<std::string>();
}

Result<bool> json_bool(const Json& value, std::string_view key) {
    if (!value.is_boolean()) return fail(key_text(key) + " must be a boolean");
    return value.get<bool>();
}

// Refuses a key outside the list; with `required`, a missing one too.
Status check_keys(const Json& object, std::initializer_list<std::string_view> known,
                  std::initializer_list<std::string_view> required) {
    if (!object.is_object()) return fail("a record must be a JSON object");
    for (const auto& [key, _] : object.items())
        if (std::find(known.begin(), known.end(), key) == known.end())
            return fail("unknown key " + key_text(key));
    for (auto key : required)
        if (!object.contains(key)) return fail("missing key " + key_text(key));
    return {};
}

Result<std::map<std::string, std::string>> json_versions(const Json& value) {
    if (!value.is_object()) return fail("\"versions\" must be an object");
    std::map<std::string, std::string> versions;
    for (const auto& [session, version] : value.items()) {
        if (!version.is_string()) return fail("a version must be a string");
        versions.emplace(session, version.get<std::string>());
    }
    return versions;
}

bool versions_valid(const std::map<std::string, std::string>& versions) {
    if (versions.size() > kMaxVersions) return false;
    for (const auto& [_, version] : versions)
        if (!is_version_token(version)) return false;
    return true;
}

OrderedJson versions_value(const std::map<std::string, std::string>& versions) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [session, version] : versions) out[session] = version;
    return out;
}

JsonReadOptions strict_options() {
    JsonReadOptions options;
    options.duplicates = DuplicateKeys::Refuse;
    return options;
}

// Reads field `key` into `out` with `read`; the first failure stops the record.
template <class T, class Reader>
Status read_into(const Json& object, std::string_view key, T& out, Reader read) {
    auto value = read(object.at(key), key);
    if (!value) return fail(value.error());
    out = std::move(*value);
    return {};
}

// The first failure of steps already taken (every step has run).
Status first_failure(std::initializer_list<Status> steps) {
    for (const auto& step : steps)
        if (!step) return step;
    return {};
}

// Parses one record and checks its keys.
Result<Json> parse_record(std::string_view text, const JsonReadOptions& options,
                          std::initializer_list<std::string_view> known,
                          std::initializer_list<std::string_view> required) {
    auto parsed = parse_json(text, options);
    if (!parsed) return fail(parsed.error());
    if (auto keys = check_keys(*parsed, known, required); !keys) return fail(keys.error());
    return std::move(*parsed);
}

Status read_time(const Json& object, std::string_view key, std::optional<uint64_t>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    auto value = json_uint(*it, key);
    if (!value) return fail(value.error());
    out = *value;
    return {};
}

}  // namespace

// ---- metadata -------------------------------------------------------------------------------

std::string to_json_text(const Metadata& m) {
    OrderedJson j = OrderedJson::object();
    j["v"] = m.v;
    j["enabled"] = m.enabled;
    j["active"] = m.active;
    j["session"] = m.session;
    j["at"] = m.at;
    j["version"] = m.version;
    j["epoch"] = m.epoch;
    j["versions"] = versions_value(m.versions);
    j["last_paused_at"] = optional_value(m.last_paused_at);
    j["last_resumed_at"] = optional_value(m.last_resumed_at);
    j["last_cleared_at"] = optional_value(m.last_cleared_at);
    j["dropped"] = m.dropped;
    j["invalid"] = m.invalid;
    j["interval"] = m.interval;
    return dump_json(j);
}

Result<Metadata> read_metadata(std::string_view text) {
    auto parsed = parse_record(
        text, strict_options(),
        {"v", "enabled", "active", "session", "at", "version", "epoch", "versions",
         "last_paused_at", "last_resumed_at", "last_cleared_at", "dropped", "invalid", "interval"},
        {"v", "enabled", "active", "session", "at", "version", "dropped", "invalid", "interval"});
    if (!parsed) return fail(parsed.error());
    const Json& j = *parsed;
    Metadata m;
    uint64_t v = 0;
    auto fields = first_failure(
        {read_into(j, "v", v, json_u8), read_into(j, "enabled", m.enabled, json_bool),
         read_into(j, "active", m.active, json_bool), read_into(j, "session", m.session, json_text),
         read_into(j, "at", m.at, json_u64), read_into(j, "version", m.version, json_text),
         read_into(j, "dropped", m.dropped, json_u64), read_into(j, "invalid", m.invalid, json_u64),
         read_into(j, "interval", m.interval, json_text),
         read_time(j, "last_paused_at", m.last_paused_at),
         read_time(j, "last_resumed_at", m.last_resumed_at),
         read_time(j, "last_cleared_at", m.last_cleared_at)});
    if (!fields) return fail(fields.error());
    m.v = static_cast<uint8_t>(v);
    if (j.contains("epoch")) {
        if (auto st = read_into(j, "epoch", m.epoch, json_u64); !st) return fail(st.error());
    }
    if (j.contains("versions")) {
        auto versions = json_versions(j.at("versions"));
        if (!versions) return fail(versions.error());
        m.versions = std::move(*versions);
    }
    return m;
}

bool metadata_valid(const Metadata& m) {
    return m.v == 1 && m.session.size() <= kMaxIdBytes && is_version_token(m.version) &&
           versions_valid(m.versions);
}

// ---- incidents and snapshots ----------------------------------------------------------------

// The incident text up to its first event, and what closes it.
std::string incident_head(const Incident& incident) {
    return "{\"v\":" + std::to_string(incident.v) + ",\"at\":" + std::to_string(incident.at) +
           ",\"kind\":" + json_quote(incident.kind) +
           ",\"versions\":" + dump_json(versions_value(incident.versions)) + ",\"events\":[";
}

Result<std::vector<std::string>> compact_texts(const std::vector<Event>& events) {
    std::vector<std::string> texts;
    texts.reserve(events.size());
    for (const auto& event : events) {
        auto text = to_json_text(event);
        if (!text) return fail(text.error());
        texts.push_back(std::move(*text));
    }
    return texts;
}

std::string join_incident(const std::string& head, const std::vector<std::string>& texts) {
    std::string out = head;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ',';
        out += texts[i];
    }
    out += kIncidentTail;
    return out;
}

Result<std::string> to_json_text(const Incident& incident) {
    auto texts = compact_texts(incident.events);
    if (!texts) return fail(texts.error());
    return join_incident(incident_head(incident), *texts);
}

Result<Incident> read_incident(std::string_view text) {
    auto parsed =
        parse_record(text, event_read_options(), {"v", "at", "kind", "versions", "events"},
                     {"v", "at", "kind", "versions", "events"});
    if (!parsed) return fail(parsed.error());
    const Json& j = *parsed;
    Incident incident;
    uint64_t v = 0;
    auto fields =
        first_failure({read_into(j, "v", v, json_u8), read_into(j, "at", incident.at, json_u64),
                       read_into(j, "kind", incident.kind, json_text)});
    if (!fields) return fail(fields.error());
    incident.v = static_cast<uint8_t>(v);
    auto versions = json_versions(j.at("versions"));
    if (!versions) return fail(versions.error());
    incident.versions = std::move(*versions);
    const Json& events = j.at("events");
    if (!events.is_array()) return fail("\"events\" must be an array");
    for (const auto& element : events) {
        auto event = read_event(element);
        if (!event) return fail(event.error());
        incident.events.push_back(std::move(*event));
    }
    return incident;
}

bool incident_usable(const Incident& incident) {
    if (incident.v != 1 || !versions_valid(incident.versions)) return false;
    if (incident.kind != "unclean_exit" && incident.kind != "known_panic") return false;
    return std::all_of(incident.events.begin(), incident.events.end(), validate_event);
}

std::string to_json_text(const Frozen& frozen) {
    OrderedJson j = OrderedJson::object();
    j["v"] = frozen.v;
    j["id"] = frozen.id;
    j["payload"] = frozen.payload;
    j["summary"] = to_json(frozen.summary);
    return dump_json(j);
}

namespace {
Result<SnapshotSummary> read_summary(const Json& j) {
    // Unknown keys are ignored here, unlike everywhere else in the store.
    if (!j.is_object()) return fail("\"summary\" must be an object");
    for (auto key : {"count", "truncated", "from", "to", "omissions"})
        if (!j.contains(key)) return fail("missing key " + key_text(key));
    SnapshotSummary s;
    auto fields = first_failure(
        {read_into(j, "count", s.count, json_u64),
         read_into(j, "truncated", s.truncated, json_bool), read_into(j, "from", s.from, json_u64),
         read_into(j, "to", s.to, json_u64), read_into(j, "omissions", s.omissions, json_u64)});
    if (!fields) return fail(fields.error());
    return s;
}
}  // namespace

Result<Frozen> read_frozen(std::string_view text) {
    auto parsed = parse_record(text, strict_options(), {"v", "id", "payload", "summary"},
                               {"v", "id", "payload", "summary"});
    if (!parsed) return fail(parsed.error());
    const Json& j = *parsed;
    Frozen frozen;
    uint64_t v = 0;
    auto fields =
        first_failure({read_into(j, "v", v, json_u8), read_into(j, "id", frozen.id, json_text),
                       read_into(j, "payload", frozen.payload, json_text)});
    if (!fields) return fail(fields.error());
    frozen.v = static_cast<uint8_t>(v);
    auto summary = read_summary(j.at("summary"));
    if (!summary) return fail(summary.error());
    frozen.summary = *summary;
    return frozen;
}

bool frozen_usable(const Frozen& frozen) {
    if (frozen.v != 1 || frozen.id.empty() || frozen.id.size() > kMaxIdBytes) return false;
    auto document = parse_json(frozen.payload, event_read_options());
    if (!document || !document->is_object()) return false;
    auto v = document->find("v");
    auto events = document->find("events");
    return v != document->end() && v->is_number_integer() && v->get<int64_t>() == 1 &&
           events != document->end() && events->is_array();
}

bool carries_scope(const Event& event, const Scope& scope) {
    return std::find(event.scope.begin(), event.scope.end(), scope) != event.scope.end();
}

bool selection_matches(const Event& event, const Selection& selection, uint64_t from, uint64_t to) {
    if (event.last_at < from || event.at > to) return false;
    if (selection.scope.kind != ScopeKind::App && !carries_scope(event, selection.scope))
        return false;
    if (selection.run && (!event.run || *event.run != *selection.run)) return false;
    return true;
}

}  // namespace qv
