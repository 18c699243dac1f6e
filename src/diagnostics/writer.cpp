#include "diagnostics/writer.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "platform/threads.hpp"

namespace qv {

namespace {

constexpr double kFrontendCapacity = 20.0;
constexpr double kFrontendPerSecond = 10.0;
constexpr double kScopeCapacity = 40.0;
constexpr double kScopePerSecond = 20.0;
constexpr size_t kHeldLimit = 128;
constexpr size_t kKeyedBuckets = 63;
constexpr size_t kScopeListLimit = 64;
constexpr size_t kRunsPerScope = 64;

bool degraded(const WriterState& state) {
    return state.shared->degraded.load(std::memory_order_acquire);
}

uint64_t window_ms(std::chrono::milliseconds span) {
    return static_cast<uint64_t>(span.count());
}

// Seconds since `then` as a float; 0 when the clock went back.
double seconds_since(SteadyTime then, SteadyTime now) {
    if (now <= then) return 0.0;
    return std::chrono::duration<double>(now - then).count();
}

// A token bucket: refilled for the time since its last refill, then one token taken if there is
// one. False when the event must be dropped.
bool take_token(double& tokens, SteadyTime& refilled, SteadyTime now, double per_second,
                double capacity) {
    tokens = std::min(tokens + seconds_since(refilled, now) * per_second, capacity);
    refilled = now;
    if (tokens < 1.0) return false;
    tokens -= 1.0;
    return true;
}

RepeatKey repeat_key(const Event& e) {
    auto facts = to_json_text(e.facts);
    return RepeatKey{
        e.event, e.scope, e.run, e.operation, e.severity, e.outcome, facts ? fnv1a64(*facts) : 0};
}

bool frontend_kind(EventName name) {
    return name == EventName::UiReady || name == EventName::FrontendError;
}

// Folds the event into a held entry with the same key whose window is still open.
bool fold_repeat(WriterState& state, const RepeatKey& key, const Event& event, SteadyTime now) {
    uint64_t window = window_ms(state.shared->timings.diagnostics_repeat_window);
    for (auto& held : state.held) {
        if (!(held.key == key) || elapsed_ms(held.held_at, now) >= window) continue;
        if (held.event.repeat < std::numeric_limits<uint32_t>::max()) ++held.event.repeat;
        held.event.last_at = event.at;
        held.event.last_seq = event.seq;
        return true;
    }
    return false;
}

// Makes room in the held list; false when storing the evicted entry failed.
bool evict_oldest_held(WriterState& state) {
    if (state.held.size() < kHeldLimit) return true;
    // The loop sleeps while nothing is due, so entries whose window has ended (with no repeat to
    // store) can still be held: they leave first, and never take the room of a newer one.
    if (!release_held_events(state, false)) {
        store_failed(state);
        return false;
    }
    if (state.held.size() < kHeldLimit) return true;
    Event oldest = std::move(state.held.front().event);
    state.held.erase(state.held.begin());
    if (oldest.repeat < 2) return true;
    if (store_event(state, oldest)) return true;
    store_failed(state);
    return false;
}

// The per-scope limit of non-error events; false when the event must be dropped.
bool within_scope_limit(WriterState& state, const Event& event, SteadyTime now) {
    uint64_t idle = window_ms(state.shared->timings.diagnostics_bucket_idle);
    std::erase_if(state.buckets,
                  [&](const RateBucket& b) { return elapsed_ms(b.refilled, now) >= idle; });
    auto find = [&](const std::optional<std::vector<Scope>>& key) {
        return std::find_if(state.buckets.begin(), state.buckets.end(),
                            [&](const RateBucket& b) { return b.key == key; });
    };
    std::optional<std::vector<Scope>> key = event.scope;
    auto bucket = find(key);
    if (bucket == state.buckets.end()) {
        if (state.buckets.size() >= kKeyedBuckets) {
            key.reset();  // "overflow", shared by every later scope list
            bucket = find(key);
        }
        if (bucket == state.buckets.end()) {
            state.buckets.push_back(RateBucket{key, now, kScopeCapacity});
            bucket = std::prev(state.buckets.end());
        }
    }
    return take_token(bucket->tokens, bucket->refilled, now, kScopePerSecond, kScopeCapacity);
}

}  // namespace

void handle_event(WriterState& state, EventMessage message) {
    DiagnosticsShared& shared = *state.shared;
    if (!state.enabled || degraded(state) || message.generation != state.generation) return;
    Event event = std::move(message.event);
    event.seq = event.last_seq = next_seq(shared);
    SteadyTime now = steady_now(state);

    if (frontend_kind(event.event) && !take_token(state.frontend_tokens, state.frontend_refilled,
                                                  now, kFrontendPerSecond, kFrontendCapacity)) {
        saturating_add(shared.dropped);
        return;
    }
    RepeatKey key = repeat_key(event);
    if (fold_repeat(state, key, event, now)) return;
    if (!evict_oldest_held(state)) return;
    if (event.severity != Severity::Error && !within_scope_limit(state, event, now)) {
        saturating_add(shared.dropped);
        return;
    }
    if (!store_event(state, event)) {
        store_failed(state);
        return;
    }
    state.held.push_back(HeldEvent{std::move(event), std::move(key), now});
}

// ---- requests -------------------------------------------------------------------------------

DiagnosticsStatus writer_status(const WriterState& state) {
    const DiagnosticsShared& shared = *state.shared;
    DiagnosticsStatus s;
    s.enabled = state.enabled;
    s.healthy = !degraded(state);
    s.health = state.health;
    for (const auto& file : kStoreFiles) s.pools[std::string(file.name)] = 0;
    if (state.folder) {
        s.persisted_bytes = store_size(*state.folder).value_or(0);
        for (const auto& file : kStoreFiles)
            s.pools[std::string(file.name)] =
                store_entry_size(*state.folder, file.name).value_or(0);
    }
    s.dropped = shared.dropped.load(std::memory_order_acquire);
    s.invalid = shared.invalid.load(std::memory_order_acquire);
    for (const auto& pool : state.pools) {
        for (const auto& e : pool) {
            s.retained_from = std::min(s.retained_from.value_or(e.at), e.at);
            s.retained_to = std::max(s.retained_to.value_or(e.last_at), e.last_at);
        }
    }
    if (state.incident)
        s.incident = state.incident->kind;
    else
        s.incident = state.incident_incomplete ? "incomplete" : "none";
    if (state.snapshot) s.snapshot_id = state.snapshot->id;
    s.interval = state.marker;
    s.replacement_policy = kReplacementPolicy;
    s.last_paused_at = state.last_paused_at;
    s.last_resumed_at = state.last_resumed_at;
    s.last_cleared_at = state.last_cleared_at;
    return s;
}

std::vector<ScopeEntry> writer_scopes(const WriterState& state) {
    // Keyed by (kind, id): kinds in enumeration order, then ids in byte order.
    std::map<std::pair<int, std::string>, std::set<std::string>> scopes;
    auto visit = [&](const Event& e) {
        for (const auto& s : e.scope) {
            std::pair<int, std::string> key{static_cast<int>(s.kind), s.id};
            auto it = scopes.find(key);
            if (it == scopes.end()) {
                if (scopes.size() >= kScopeListLimit) continue;
                it = scopes.emplace(std::move(key), std::set<std::string>()).first;
            }
            if (e.run && it->second.size() < kRunsPerScope) it->second.insert(*e.run);
        }
    };
    for (const auto& pool : state.pools)
        for (const auto& e : pool) visit(e);
    if (state.incident)
        for (const auto& e : state.incident->events) visit(e);
    std::vector<ScopeEntry> entries;
    for (auto& [key, runs] : scopes)
        entries.push_back(ScopeEntry{Scope{static_cast<ScopeKind>(key.first), key.second},
                                     std::vector<std::string>(runs.begin(), runs.end()),
                                     std::nullopt});
    return entries;
}

namespace {

uint64_t advance_generation(WriterState& state) {
    state.generation = state.shared->generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    return state.generation;
}

// The file step's outcome as a reply; a failure applies the store failure rule.
WriterReply done_or_degraded(WriterState& state, const StoreStatus& status) {
    if (status) return Done{};
    store_failed(state);
    return DiagnosticsError::Degraded;
}

WriterReply set_enabled(WriterState& state, bool enabled) {
    advance_generation(state);
    uint64_t now = wall_now(state);
    if (enabled) {
        state.last_resumed_at = now;
        state.marker = "active";
    } else {
        state.last_paused_at = now;
        state.marker = "paused";
    }
    state.enabled = state.active = enabled;
    state.shared->enabled.store(enabled, std::memory_order_release);
    return done_or_degraded(state, write_metadata(state));
}

WriterReply clear_store(WriterState& state) {
    advance_generation(state);
    for (std::string_view name : {"normal", "failure", "incident", "snapshot", "staging"})
        if (auto st = remove_store_file(*state.folder, name); !st)
            return done_or_degraded(state, st);
    state.pools = {};
    state.slot_index.clear();
    state.incident.reset();
    state.snapshot.reset();
    state.incident_incomplete = false;
    state.held.clear();
    state.buckets.clear();
    state.active = state.enabled;
    state.marker = "cleared";
    state.last_cleared_at = wall_now(state);
    return done_or_degraded(state, write_metadata(state));
}

SnapshotReply reply_of(const Frozen& frozen) {
    return SnapshotReply{frozen.id,
                         std::vector<uint8_t>(frozen.payload.begin(), frozen.payload.end()),
                         frozen.summary};
}

WriterReply prepare(WriterState& state, const Selection& selection) {
    if (state.snapshot) return DiagnosticsError::SnapshotExists;
    bool nothing_stored = state.pool(PoolId::Normal).empty() &&
                          state.pool(PoolId::Failure).empty() && !state.incident;
    if (!state.enabled && nothing_stored) return DiagnosticsError::Disabled;
    auto frozen = freeze_snapshot(state, selection);
    if (!frozen) return frozen.error();
    return reply_of(*frozen);
}

WriterReply discard(WriterState& state, const std::string& id) {
    if (!state.snapshot || state.snapshot->id != id) return DiagnosticsError::UnavailableRange;
    return done_or_degraded(state, discard_snapshot(state));
}

Event shutdown_event(WriterState& state) {
    Event e =
        new_event(EventName::ShutdownCompleted, {app_scope()}, Severity::Info, Outcome::Succeeded);
    e.session = state.session;
    e.seq = e.last_seq = next_seq(*state.shared);
    e.at = e.last_at = wall_now(state);
    return e;
}

// The orderly end: the last event, the pools on disk, and metadata saying the run is over.
StoreStatus flush_store(WriterState& state) {
    if (state.enabled)
        if (auto st = store_event(state, shutdown_event(state)); !st) return st;
    for (std::string_view name : {"normal", "failure"}) {
        if (!store_entry_size(*state.folder, name)) continue;
        if (auto st = sync_store_file(*state.folder, name); !st) return st;
    }
    state.active = false;
    return write_metadata(state);
}

WriterReply flush(WriterState& state) {
    WriterReply reply = DiagnosticsError::Degraded;
    if (state.folder) reply = done_or_degraded(state, flush_store(state));
    // Detached whatever happened: later requests find no store, and the lock is given up.
    state.folder.reset();
    state.owner.reset();
    return reply;
}

// The requests that work on the store's files answer "degraded" without one.
bool needs_store(const WriterRequest& request) {
    return std::holds_alternative<SetEnabledRequest>(request) ||
           std::holds_alternative<ClearRequest>(request) ||
           std::holds_alternative<PrepareSnapshotRequest>(request) ||
           std::holds_alternative<DiscardSnapshotRequest>(request);
}

}  // namespace

WriterReply answer_request(WriterState& state, const WriterRequest& request) {
    if (std::holds_alternative<FlushRequest>(request)) return flush(state);
    if (!state.folder && needs_store(request)) return DiagnosticsError::Degraded;
    return std::visit(
        [&](const auto& r) -> WriterReply {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, StatusRequest>) return writer_status(state);
            if constexpr (std::is_same_v<R, SetEnabledRequest>)
                return set_enabled(state, r.enabled);
            if constexpr (std::is_same_v<R, ClearRequest>) return clear_store(state);
            if constexpr (std::is_same_v<R, ScopesRequest>) return writer_scopes(state);
            if constexpr (std::is_same_v<R, PrepareSnapshotRequest>)
                return prepare(state, r.selection);
            if constexpr (std::is_same_v<R, ReadSnapshotRequest>) {
                if (!state.snapshot || state.snapshot->id != r.id)
                    return DiagnosticsError::UnavailableRange;
                return reply_of(*state.snapshot);
            }
            if constexpr (std::is_same_v<R, DiscardSnapshotRequest>) return discard(state, r.id);
            return DiagnosticsError::Degraded;  // Flush, answered above
        },
        request);
}

bool handle_message(WriterState& state, WriterMessage message) {
    if (auto* event = std::get_if<EventMessage>(&message)) {
        handle_event(state, std::move(*event));
        return true;
    }
    auto& request = std::get<RequestMessage>(message);
    // Every repeat count reaches the store before a request looks at it.
    if (!std::holds_alternative<StatusRequest>(request.request) && !degraded(state))
        if (!release_held_events(state, true)) store_failed(state);
    bool last = std::holds_alternative<FlushRequest>(request.request);
    request.reply.send(answer_request(state, request.request));
    return !last;
}

void end_of_pass(WriterState& state) {
    if (degraded(state)) return;
    if (!release_held_events(state, false)) {
        store_failed(state);
        return;
    }
    SteadyTime now = steady_now(state);
    auto interval = window_ms(state.shared->timings.diagnostics_maintenance_interval);
    if (elapsed_ms(state.last_maintenance, now) < interval) return;
    StoreStatus st = apply_retention(state);
    if (st) st = write_metadata(state);
    if (!st) store_failed(state);
    state.last_maintenance = now;
}

std::optional<SteadyTime> next_pass_due(const WriterState& state) {
    if (degraded(state)) return std::nullopt;
    const Timings& t = state.shared->timings;
    SteadyTime due = state.last_maintenance + t.diagnostics_maintenance_interval;
    for (const auto& held : state.held) {
        // Releasing an entry without a repeat writes nothing; any later pass may drop it.
        if (held.event.repeat >= 2) due = std::min(due, held.held_at + t.diagnostics_repeat_window);
    }
    return due;
}

namespace {

// The due instant (on the state's clock) as a deadline of the real monotonic clock.
std::chrono::steady_clock::time_point receive_deadline(const WriterState& state) {
    auto due = next_pass_due(state);
    if (!due) return std::chrono::steady_clock::time_point::max();
    auto now = std::chrono::steady_clock::now();
    SteadyTime state_now = steady_now(state);
    if (*due <= state_now) return now;
    // Whole milliseconds decide what is due: a millisecond more, so the wake finds it due.
    return now + (*due - state_now) + std::chrono::milliseconds(1);
}

}  // namespace

void run_writer(WriterState& state, WriterReceiver& receiver) {
    for (;;) {
        auto received = receiver.receive_until(receive_deadline(state));
        if (received.kind == WriterReceiver::Kind::Disconnected) return;
        if (received.kind == WriterReceiver::Kind::Message &&
            !handle_message(state, std::move(*received.message)))
            return;
        end_of_pass(state);
    }
}

// ---- start-up -------------------------------------------------------------------------------

void run_diagnostics_thread(WriterReceiver receiver, std::filesystem::path folder,
                            std::string version, std::shared_ptr<DiagnosticsShared> shared,
                            std::function<void()> before_open) {
    if (before_open) before_open();
    WriterState state = open_store(folder, std::move(version), std::move(shared));
    run_writer(state, receiver);
}

DiagnosticsStart start_diagnostics(DiagnosticsStartOptions options) {
    DiagnosticsOptions d;
    d.clock = options.clock;
    d.timings = options.timings;
    if (!options.data_folder) {
        // No store and no thread: a closed channel, and every event counted as dropped.
        d.capacity = 1;
        d.degraded = true;
        DiagnosticsParts parts = create_diagnostics(std::move(d));
        { WriterReceiver closed = std::move(parts.receiver); }
        return DiagnosticsStart{parts.handle, std::thread(), std::nullopt};
    }
    std::filesystem::path folder = *options.data_folder / kStoreFolderName;
    DiagnosticsParts parts = create_diagnostics(std::move(d));
    std::shared_ptr<DiagnosticsShared> shared = parts.handle.shared_ptr();
    try {
        std::thread writer(run_diagnostics_thread, std::move(parts.receiver), folder,
                           std::move(options.version), shared, std::move(options.before_open));
        set_thread_name(writer, "diagnostics");
        return DiagnosticsStart{parts.handle, std::move(writer), folder};
    } catch (const std::system_error&) {
        // The receiving end went with the thread's arguments: the channel is closed.
        shared->degraded.store(true, std::memory_order_release);
        return DiagnosticsStart{parts.handle, std::thread(), folder};
    }
}

}  // namespace qv
