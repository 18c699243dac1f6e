// Opening the store: taking the folder, reading back what earlier runs left, starting a session.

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

// ---- opening --------------------------------------------------------------------------------

namespace {

bool sweep_keeps(const SizedEntry& entry) {
    if (entry.name == kOwnerFileName) return true;
    auto capacity = store_file_capacity(entry.name);
    return capacity && entry.size <= *capacity;
}

// Creates and locks the folder, deletes what does not belong, and checks the folder limit.
StoreStatus take_folder(WriterState& state, const fs::path& folder) {
    if (auto st = ensure_dir(folder); !st) return system_fail(st.error());
    auto owner = open_lock_file(folder / kOwnerFileName);
    if (!owner) return system_fail(owner.error());
    if (auto st = try_lock_exclusive(owner->get()); !st)
        return store_fail(StoreErrorKind::LockBusy, st.error());
    auto entries = list_entry_sizes(folder);
    if (!entries) return system_fail(entries.error());
    for (const auto& entry : *entries) {
        if (sweep_keeps(entry)) continue;
        auto removed = remove_file(folder / entry.name);
        if (!removed) return system_fail(entry.name + ": " + removed.error());
    }
    if (auto st = set_file_length(owner->get(), 0); !st) return system_fail(st.error());
    auto total = store_size(folder);
    if (!total) return fail_with(total.error());
    if (*total > kStoreLimit) return store_fail(StoreErrorKind::StoreFull, "store full");
    state.owner = std::move(*owner);
    return {};
}

struct MetadataSlot {
    Metadata record;
    uint64_t value = 0;
};

// The slot with the greater write number wins; slot 1 on a tie.
StoreResult<std::optional<MetadataSlot>> newest_metadata(const std::string& bytes) {
    std::optional<MetadataSlot> winner;
    for (uint64_t slot = 0; slot < 2; ++slot) {
        if (bytes.size() <= slot * kSlotBytes) break;
        auto frame = decode_frame(std::string_view(bytes).substr(slot * kSlotBytes, kSlotBytes),
                                  kSlotPayloadMax);
        if (!frame) continue;
        auto record = read_metadata(frame->payload);
        if (!record) continue;
        if (!winner || frame->value >= winner->value)
            winner = MetadataSlot{std::move(*record), frame->value};
    }
    return winner;
}

StoreStatus wipe_store(const fs::path& folder) {
    for (const auto& file : kStoreFiles)
        if (auto st = remove_store_file(folder, file.name); !st) return st;
    return {};
}

std::optional<Event> slot_event(std::string_view region) {
    auto frame = decode_frame(region, kSlotPayloadMax);
    if (!frame) return std::nullopt;
    auto event = parse_event(frame->payload);
    if (!event || event->seq != frame->value || !validate_event(*event)) return std::nullopt;
    return std::move(*event);
}

// Rebuilds one pool's list and its slot index; a damaged slot is erased and counted.
StoreStatus load_pool(WriterState& state, PoolId pool) {
    auto bytes = read_store_file(folder_of(state), pool_file(pool));
    if (!bytes) return fail_with(bytes.error());
    auto& list = state.pool(pool);
    std::string_view all(*bytes);
    for (uint32_t slot = 0; slot < kPoolSlots && (slot + 1) * kSlotBytes <= all.size(); ++slot) {
        std::string_view region = all.substr(slot * kSlotBytes, kSlotBytes);
        auto event = slot_event(region);
        // A second slot with a seq already listed would break the one-slot-per-event index.
        if (event && !state.slot_index.count(slot_key(pool, event->seq))) {
            state.slot_index[slot_key(pool, event->seq)] = slot;
            list.push_back(std::move(*event));
            continue;
        }
        if (region.find_first_not_of('\0') == std::string_view::npos) continue;
        if (auto st = write_store_file_at(folder_of(state), pool_file(pool), slot * kSlotBytes,
                                          zero_header());
            !st)
            return st;
        saturating_add(state.shared->dropped);
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const Event& a, const Event& b) { return a.seq < b.seq; });
    return {};
}

uint64_t greatest_last_seq(const std::vector<Event>& events, uint64_t at_least) {
    for (const auto& e : events) at_least = std::max(at_least, e.last_seq);
    return at_least;
}

StoreStatus load_incident(WriterState& state) {
    auto bytes = read_store_file(folder_of(state), "incident");
    if (!bytes) return fail_with(bytes.error());
    if (auto frame = decode_frame(*bytes, kRecordPayloadMax)) {
        auto incident = read_incident(frame->payload);
        if (incident && incident_usable(*incident)) state.incident = std::move(*incident);
    }
    state.incident_incomplete = !bytes->empty() && !state.incident;
    return {};
}

StoreStatus load_snapshot(WriterState& state) {
    auto frame = read_framed_file(folder_of(state), "snapshot");
    if (!frame) return fail_with(frame.error());
    if (*frame) {
        auto frozen = read_frozen((*frame)->payload);
        if (frozen && frozen_usable(*frozen)) {
            state.snapshot = std::move(*frozen);
            return {};
        }
    }
    return remove_store_file(folder_of(state), "snapshot");
}

void take_over(WriterState& state, const Metadata& record) {
    state.enabled = record.enabled;
    state.marker = record.interval;
    state.versions = record.versions;
    state.last_paused_at = record.last_paused_at;
    state.last_resumed_at = record.last_resumed_at;
    state.last_cleared_at = record.last_cleared_at;
    DiagnosticsShared& shared = *state.shared;
    shared.enabled.store(record.enabled, std::memory_order_release);
    // Added, not stored over: the damaged slots counted a moment ago, and whatever the
    // recorders counted while the store was opening, stay counted.
    saturating_add(shared.dropped, record.dropped);
    saturating_add(shared.invalid, record.invalid);
}

Event session_started(const WriterState& state, uint64_t seq, uint64_t now) {
    // "other": the platform list has no Linux entry, and this is not Windows.
    Event e = new_event(EventName::SessionStarted, {app_scope()}, Severity::Info, Outcome::Observed)
                  .with_fact("platform", "other");
    e.session = state.session;
    e.seq = e.last_seq = seq;
    e.at = e.last_at = now;
    return e;
}

// Reads back what the previous runs left, then starts this run's session.
StoreStatus read_back_and_start(WriterState& state) {
    const fs::path& folder = folder_of(state);
    auto bytes = read_store_file(folder, "metadata");
    if (!bytes) return fail_with(bytes.error());
    auto newest = newest_metadata(*bytes);
    if (!newest) return fail_with(newest.error());
    std::optional<MetadataSlot>& found = *newest;
    if (found) state.metadata_writes = found->value;
    if ((!found && !bytes->empty()) || (found && !metadata_valid(found->record))) {
        if (auto st = wipe_store(folder); !st) return st;
        found.reset();
        state.metadata_writes = 0;
    }

    for (PoolId pool : {PoolId::Normal, PoolId::Failure})
        if (auto st = load_pool(state, pool); !st) return st;
    uint64_t greatest = greatest_last_seq(state.pool(PoolId::Normal),
                                          greatest_last_seq(state.pool(PoolId::Failure), 0));
    if (auto st = load_incident(state); !st) return st;
    // Numbers keep rising past those of a held incident, so they stay unique in the store.
    if (state.incident) greatest = greatest_last_seq(state.incident->events, greatest);
    state.shared->seq_counter.store(greatest, std::memory_order_release);
    if (auto st = load_snapshot(state); !st) return st;
    if (auto st = remove_store_file(folder, "staging"); !st) return st;

    if (found) {
        take_over(state, found->record);
        if (found->record.active && found->record.enabled)
            if (auto st = make_incident(state, found->record); !st) return st;
    }

    state.session = state.shared->session_id;
    state.active = state.enabled;
    while (state.versions.size() >= kMaxVersions) state.versions.erase(state.versions.begin());
    state.versions[state.session] = state.version;
    if (auto st = apply_retention(state); !st) return st;
    if (auto st = write_metadata(state); !st) return st;
    if (!state.enabled) return {};
    return store_event(state, session_started(state, next_seq(*state.shared), wall_now(state)));
}

}  // namespace

WriterState open_store(const fs::path& folder, std::string version,
                       std::shared_ptr<DiagnosticsShared> shared) {
    WriterState state;
    state.shared = std::move(shared);
    state.version = std::move(version);
    state.metadata_at = wall_now(state);
    SteadyTime opened = steady_now(state);
    state.frontend_refilled = opened;
    state.last_maintenance = opened;

    if (auto taken = take_folder(state, folder); !taken) {
        state.health = taken.error().kind == StoreErrorKind::LockBusy ? "ownership" : "disk";
        state.owner.reset();
        state.shared->degraded.store(true, std::memory_order_release);
        return state;
    }
    state.folder = folder;
    if (!read_back_and_start(state)) store_failed(state);
    return state;
}

}  // namespace qv
