// Incidents made from an unclean run, and the one frozen snapshot.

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

// ---- incidents ------------------------------------------------------------------------------

namespace {

// Errors first, then the newest; an event stored in both pools is kept once.
void sort_for_keeping(std::vector<Event>& events) {
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        bool ae = a.severity == Severity::Error;
        bool be = b.severity == Severity::Error;
        if (ae != be) return ae;
        return a.seq > b.seq;
    });
}

bool known_panic(const WriterState& state, const Metadata& lost) {
    auto bytes = read_store_file(folder_of(state), "metadata");
    if (!bytes || bytes->size() < kPanicOffset) return false;
    auto marker = decode_frame(std::string_view(*bytes).substr(kPanicOffset), kPanicPayloadMax);
    return marker && marker->value == lost.epoch && marker->payload == lost.session;
}

Event incident_event(bool panic, const std::string& kind, const std::string& session, uint64_t seq,
                     uint64_t now) {
    Event head = new_event(panic ? EventName::KnownPanic : EventName::UncleanExit, {app_scope()},
                           Severity::Info, Outcome::Observed)
                     .with_fact("incident", kind);
    head.session = session;
    head.seq = head.last_seq = seq;
    head.at = head.last_at = now;
    return head;
}

}  // namespace

StoreStatus make_incident(WriterState& state, const Metadata& lost) {
    if (auto st = require_folder(state); !st) return st;
    uint64_t now = wall_now(state);
    bool panic = known_panic(state, lost);
    std::string kind = panic ? "known_panic" : "unclean_exit";

    std::vector<Event> events;
    for (PoolId pool : {PoolId::Normal, PoolId::Failure})
        for (const auto& e : state.pool(pool))
            if (e.session == lost.session && e.at <= now && now - e.at < retention_ms(state))
                events.push_back(e);
    sort_for_keeping(events);
    events.erase(std::unique(events.begin(), events.end(),
                             [](const Event& a, const Event& b) { return a.seq == b.seq; }),
                 events.end());
    uint64_t seq = next_seq(*state.shared);
    events.insert(events.begin(), incident_event(panic, kind, lost.session, seq, now));

    Incident incident{1, now, kind, lost.versions, std::move(events)};
    auto texts = compact_texts(incident.events);
    if (!texts) return system_fail(texts.error());
    std::string head = incident_head(incident);
    uint64_t size = head.size() + kIncidentTail.size();
    for (const auto& text : *texts) size += text.size() + 1;
    size -= 1;
    // The incident event stays first, whatever has to go.
    while (size > kRecordPayloadMax && texts->size() > 1) {
        size -= texts->back().size() + 1;
        texts->pop_back();
        incident.events.pop_back();
        saturating_add(state.shared->dropped);
    }

    state.incident.reset();
    state.incident_incomplete = true;
    if (auto st =
            replace_store_file(folder_of(state), "incident", join_incident(head, *texts), now);
        !st)
        return st;
    state.incident = std::move(incident);
    state.incident_incomplete = false;
    for (PoolId pool : {PoolId::Normal, PoolId::Failure})
        if (auto st = remove_store_file(folder_of(state), pool_file(pool)); !st) return st;
    state.pools = {};
    state.slot_index.clear();
    return {};
}

// ---- snapshots ------------------------------------------------------------------------------

namespace {

struct Labels {
    std::map<std::string, std::string> by_key;
    uint64_t count = 0;
    // (label, session id) of every session labelled, in labelling order.
    std::vector<std::pair<std::string, std::string>> sessions;

    std::string label(std::string_view prefix, const std::string& key) {
        auto [it, added] = by_key.try_emplace(key);
        if (added) it->second = std::string(prefix) + "-" + std::to_string(++count);
        return it->second;
    }
    std::string session(const std::string& id) {
        std::string key = "session:" + id;
        bool known = by_key.count(key) != 0;
        std::string out = label("session", key);
        if (!known) sessions.emplace_back(out, id);
        return out;
    }
    std::string scope(const Scope& s) {
        std::string kind(to_text(s.kind));
        return label(kind, kind + ":" + s.id);
    }
};

void label_event(Labels& labels, Event& e) {
    e.session = labels.session(e.session);
    for (auto& s : e.scope) s.id = labels.scope(s);
    if (e.run) e.run = labels.label("run", "run:" + *e.run);
    if (e.operation) e.operation = labels.label("operation", "op:" + *e.operation);
}

// The characters nlohmann's writer puts down for these bytes inside a JSON string.
uint64_t escaped_length(std::string_view text) {
    uint64_t n = 0;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            n += 2;
        else if (c < 0x20)
            n += 6;
        else
            n += 1;
    }
    return n;
}

struct SnapshotParts {
    std::vector<Json> events;  // labelled, in the kept order (errors first, newest first)
    std::vector<uint64_t> at;  // per event
    std::vector<uint64_t> last_at;
    Json selection;
    Json sessions;
    uint64_t window_from = 0;
    uint64_t window_to = 0;
    uint64_t omissions = 0;
    std::string id;
};

// The frozen snapshot of the first k kept events; with skeleton, its events array is empty.
Frozen build_frozen(const SnapshotParts& parts, size_t k, bool skeleton) {
    uint64_t from = parts.window_from;
    uint64_t to = parts.window_to;
    if (k > 0) {
        from = *std::min_element(parts.at.begin(), parts.at.begin() + static_cast<ptrdiff_t>(k));
        to = *std::max_element(parts.last_at.begin(),
                               parts.last_at.begin() + static_cast<ptrdiff_t>(k));
    }
    Json events = Json::array();
    if (!skeleton) {
        std::vector<const Json*> chosen;
        for (size_t i = 0; i < k; ++i) chosen.push_back(&parts.events[i]);
        std::sort(chosen.begin(), chosen.end(), [](const Json* a, const Json* b) {
            return a->at("seq").get<uint64_t>() < b->at("seq").get<uint64_t>();
        });
        for (const Json* e : chosen) events.push_back(*e);
    }
    bool truncated = k < parts.events.size();
    Json document = Json::object();
    document["events"] = std::move(events);
    document["omissions"] = parts.omissions;
    document["range"] = Json{{"from", from}, {"to", to}};
    document["selection"] = parts.selection;
    document["sessions"] = parts.sessions;
    document["truncated"] = truncated;
    document["v"] = 1;
    document["window"] = Json{{"from", parts.window_from}, {"to", parts.window_to}};
    return Frozen{1, parts.id, dump_json(document),
                  SnapshotSummary{k, truncated, from, to, parts.omissions}};
}

// The largest k whose frozen text fits, walking down from all of them.
std::optional<Frozen> fit_snapshot(const SnapshotParts& parts) {
    // The text of k events is the skeleton's plus each event's escaped text and k - 1 commas,
    // so only the final candidate is built in full.
    std::vector<uint64_t> sizes;
    for (const auto& e : parts.events) sizes.push_back(escaped_length(dump_json(e)));
    uint64_t events_size = 0;
    for (uint64_t s : sizes) events_size += s;
    for (size_t k = parts.events.size() + 1; k-- > 0;) {
        if (k < parts.events.size()) events_size -= sizes[k];
        uint64_t estimate =
            to_json_text(build_frozen(parts, k, true)).size() + events_size + (k > 0 ? k - 1 : 0);
        if (estimate > kRecordPayloadMax) continue;
        Frozen frozen = build_frozen(parts, k, false);
        if (to_json_text(frozen).size() <= kRecordPayloadMax) return frozen;
    }
    return std::nullopt;
}

bool non_app_scopes_within(const Event& e, const std::set<std::pair<int, std::string>>& scopes) {
    for (const auto& s : e.scope)
        if (s.kind != ScopeKind::App && !scopes.count({static_cast<int>(s.kind), s.id}))
            return false;
    return true;
}

// The freeze's choice of events: the directly selected events widened by their runs and
// operations, in the kept order. Empty when nothing is directly selected.
std::vector<Event> select_events(const std::vector<Event>& candidates, const Selection& selection,
                                 uint64_t from, uint64_t to) {
    std::vector<bool> direct(candidates.size());
    std::set<std::string> runs, operations;
    std::set<std::pair<int, std::string>> scopes;
    bool any = false;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const Event& e = candidates[i];
        if (!selection_matches(e, selection, from, to)) continue;
        direct[i] = any = true;
        if (e.run) runs.insert(*e.run);
        if (e.operation) operations.insert(*e.operation);
        for (const auto& s : e.scope) scopes.insert({static_cast<int>(s.kind), s.id});
    }
    if (!any) return {};
    for (const Event& e : candidates)
        if (e.run && runs.count(*e.run) && e.operation && non_app_scopes_within(e, scopes))
            operations.insert(*e.operation);
    std::vector<Event> selected;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const Event& e = candidates[i];
        bool in_window = e.last_at >= from && e.at <= to;
        bool widened =
            non_app_scopes_within(e, scopes) &&
            ((e.operation && operations.count(*e.operation)) || (e.run && runs.count(*e.run)));
        if (in_window && (direct[i] || widened)) selected.push_back(e);
    }
    sort_for_keeping(selected);
    std::set<uint64_t> seen;
    std::erase_if(selected, [&](const Event& e) { return !seen.insert(e.seq).second; });
    return selected;
}

bool selection_well_formed(const Selection& s) {
    if (s.scope.id.empty() || s.scope.id.size() > kMaxIdBytes) return false;
    if (s.run && (s.run->empty() || s.run->size() > kMaxIdBytes)) return false;
    return s.scope.kind != ScopeKind::App || s.scope.id == "app";
}

}  // namespace

Result<Frozen, DiagnosticsError> freeze_snapshot(WriterState& state, const Selection& selection) {
    if (!selection_well_formed(selection)) return fail_with(DiagnosticsError::InvalidSelection);
    std::vector<Event> candidates;
    if (selection.incident) {
        if (!state.incident) return fail_with(DiagnosticsError::UnavailableRange);
        candidates = state.incident->events;
    } else {
        for (PoolId pool : {PoolId::Normal, PoolId::Failure})
            candidates.insert(candidates.end(), state.pool(pool).begin(), state.pool(pool).end());
    }
    uint64_t now = wall_now(state);
    uint64_t base = selection.incident ? state.incident->at : now;
    auto span = static_cast<uint64_t>(state.shared->timings.diagnostics_snapshot_window.count());
    uint64_t from = selection.from.value_or(base >= span ? base - span : 0);
    uint64_t to = selection.to.value_or(base);
    if (from > to || to > now) return fail_with(DiagnosticsError::InvalidSelection);
    bool carried = std::any_of(candidates.begin(), candidates.end(), [&](const Event& e) {
        return selection.scope.kind == ScopeKind::App || carries_scope(e, selection.scope);
    });
    if (!carried) return fail_with(DiagnosticsError::UnavailableScope);
    std::vector<Event> selected = select_events(candidates, selection, from, to);
    if (selected.empty()) return fail_with(DiagnosticsError::UnavailableRange);

    SnapshotParts parts;
    parts.id = new_diagnostic_id(static_cast<int64_t>(now));
    parts.omissions = state.shared->dropped.load(std::memory_order_acquire);
    parts.window_from = from;
    parts.window_to = to;
    Labels labels;
    for (auto& e : selected) {
        label_event(labels, e);
        parts.events.push_back(to_document(e));
        parts.at.push_back(e.at);
        parts.last_at.push_back(e.last_at);
    }
    std::string scope_label = labels.scope(selection.scope);
    Json run_label = selection.run ? Json(labels.label("run", "run:" + *selection.run)) : Json();
    parts.selection =
        Json{{"incident", selection.incident},
             {"run", run_label},
             {"scope", Json{{"id", scope_label}, {"kind", to_text(selection.scope.kind)}}}};
    const auto& versions = selection.incident ? state.incident->versions : state.versions;
    parts.sessions = Json::object();
    for (const auto& [label, session] : labels.sessions) {
        auto it = versions.find(session);
        parts.sessions[label] = it == versions.end() ? std::string("unknown") : it->second;
    }
    auto frozen = fit_snapshot(parts);
    if (!frozen) return fail_with(DiagnosticsError::TooLarge);
    if (!write_snapshot(state, *frozen)) {
        store_failed(state);
        return fail_with(DiagnosticsError::Degraded);
    }
    state.snapshot = *frozen;
    return std::move(*frozen);
}

StoreStatus write_snapshot(WriterState& state, const Frozen& frozen) {
    if (auto st = require_folder(state); !st) return st;
    return replace_store_file(folder_of(state), "snapshot", to_json_text(frozen), wall_now(state));
}

StoreStatus discard_snapshot(WriterState& state) {
    if (auto st = require_folder(state); !st) return st;
    if (auto st = remove_store_file(folder_of(state), "snapshot"); !st) return st;
    state.snapshot.reset();
    return {};
}

}  // namespace qv
