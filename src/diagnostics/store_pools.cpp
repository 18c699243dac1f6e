// The writer's state and the two event pools: slots, retention and the held repeats.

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

// ---- the writer's state ---------------------------------------------------------------------

uint64_t wall_now(const WriterState& state) {
    int64_t ms = state.shared->clock->wall_ms();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

SteadyTime steady_now(const WriterState& state) {
    return state.shared->clock->steady();
}

void store_failed(WriterState& state) {
    state.health = "disk";
    state.shared->degraded.store(true, std::memory_order_release);
}

const fs::path& folder_of(const WriterState& state) {
    return *state.folder;
}

StoreStatus require_folder(const WriterState& state) {
    if (!state.folder) return system_fail("the store is not open");
    return {};
}

uint64_t retention_ms(const WriterState& state) {
    return static_cast<uint64_t>(state.shared->timings.diagnostics_event_retention.count());
}

uint64_t next_seq(DiagnosticsShared& shared) {
    saturating_add(shared.seq_counter);
    return shared.seq_counter.load(std::memory_order_acquire);
}

Metadata current_metadata(const WriterState& state) {
    Metadata m;
    m.enabled = state.enabled;
    m.active = state.active;
    m.session = state.session;
    m.at = state.metadata_at;
    m.version = state.version;
    m.epoch = state.generation;
    m.versions = state.versions;
    m.last_paused_at = state.last_paused_at;
    m.last_resumed_at = state.last_resumed_at;
    m.last_cleared_at = state.last_cleared_at;
    m.dropped = state.shared->dropped.load(std::memory_order_acquire);
    m.invalid = state.shared->invalid.load(std::memory_order_acquire);
    m.interval = state.marker;
    return m;
}

StoreStatus write_metadata(WriterState& state) {
    if (auto st = require_folder(state); !st) return st;
    state.metadata_at = wall_now(state);
    std::string text = to_json_text(current_metadata(state));
    // Advanced even when the write below fails: the next write then goes to the other slot.
    state.metadata_writes = add_saturating(state.metadata_writes, 1);
    if (text.size() > kSlotPayloadMax)
        return store_fail(StoreErrorKind::TooLarge, "metadata record too large");
    uint64_t offset = (state.metadata_writes % 2) * kSlotBytes;
    if (auto st = write_frame_at(folder_of(state), "metadata", offset, text, state.metadata_writes);
        !st)
        return st;
    return sync_store_file(folder_of(state), "metadata");
}

// ---- pools ----------------------------------------------------------------------------------

SlotKey slot_key(PoolId pool, uint64_t seq) {
    return {static_cast<uint8_t>(pool), seq};
}

namespace {

StoreStatus write_slot(WriterState& state, PoolId pool, uint32_t slot, const Event& event) {
    auto text = to_json_text(event);
    if (!text || text->size() > kSlotPayloadMax)
        return store_fail(StoreErrorKind::TooLarge, "event too large for a slot");
    return write_frame_at(folder_of(state), pool_file(pool), slot * kSlotBytes, *text, event.seq);
}

std::optional<uint32_t> free_slot(const WriterState& state, PoolId pool) {
    std::bitset<kPoolSlots> used;
    auto first = state.slot_index.lower_bound(slot_key(pool, 0));
    for (auto it = first; it != state.slot_index.end() && it->first.first == first->first.first;
         ++it)
        if (it->second < kPoolSlots) used.set(it->second);
    for (uint32_t slot = 0; slot < kPoolSlots; ++slot)
        if (!used.test(slot)) return slot;
    return std::nullopt;
}

// The victim for a new event, as an index into the pool's list.
std::optional<size_t> choose_victim(const std::vector<Event>& list, PoolId pool,
                                    const Event& event) {
    if (pool == PoolId::Failure && !list.empty()) {
        uint64_t count = 0;
        std::optional<size_t> oldest_same;
        for (size_t i = 0; i < list.size(); ++i) {
            uint64_t next = Event::same_subject(count, list[i], event);
            if (next != count && !oldest_same) oldest_same = i;
            count = next;
        }
        if (count >= kSubjectLimit) return oldest_same;
    }
    if (list.size() >= kPoolSlots) return 0;
    return std::nullopt;
}

void insert_by_seq(std::vector<Event>& list, Event event) {
    auto at = std::upper_bound(list.begin(), list.end(), event.seq,
                               [](uint64_t seq, const Event& e) { return seq < e.seq; });
    list.insert(at, std::move(event));
}

bool related(const Event& candidate, const Event& error) {
    if (candidate.operation && error.operation && *candidate.operation == *error.operation)
        return true;
    return candidate.run && error.run && *candidate.run == *error.run &&
           candidate.scope == error.scope;
}

}  // namespace

StoreStatus append_to_pool(WriterState& state, PoolId pool, Event event) {
    if (auto st = require_folder(state); !st) return st;
    auto& list = state.pool(pool);
    // A record stored again keeps its slot: its index entry stays and is reused below.
    auto same =
        std::find_if(list.begin(), list.end(), [&](const Event& e) { return e.seq == event.seq; });
    if (same != list.end()) list.erase(same);

    if (auto victim = choose_victim(list, pool, event)) {
        uint64_t gone = list[*victim].seq;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(*victim));
        auto entry = state.slot_index.find(slot_key(pool, gone));
        if (entry != state.slot_index.end()) {
            uint32_t slot = entry->second;
            state.slot_index.erase(entry);
            if (auto st = write_store_file_at(folder_of(state), pool_file(pool), slot * kSlotBytes,
                                              zero_header());
                !st)
                return st;
        }
        saturating_add(state.shared->dropped);
    }

    std::optional<uint32_t> slot;
    if (auto entry = state.slot_index.find(slot_key(pool, event.seq));
        entry != state.slot_index.end())
        slot = entry->second;
    else
        slot = free_slot(state, pool);
    if (!slot) return store_fail(StoreErrorKind::Corrupt, "no free slot in the pool");
    if (auto st = write_slot(state, pool, *slot, event); !st) return st;
    state.slot_index[slot_key(pool, event.seq)] = *slot;
    insert_by_seq(list, std::move(event));
    return {};
}

StoreStatus store_event(WriterState& state, const Event& event) {
    if (event.severity != Severity::Error) return append_to_pool(state, PoolId::Normal, event);
    // The newest related events of the normal pool, stored oldest first before the error.
    std::vector<Event> context;
    const auto& normal = state.pool(PoolId::Normal);
    for (auto it = normal.rbegin(); it != normal.rend() && context.size() < kRelatedLimit; ++it)
        if (related(*it, event)) context.push_back(*it);
    for (auto it = context.rbegin(); it != context.rend(); ++it)
        if (auto st = append_to_pool(state, PoolId::Failure, std::move(*it)); !st) return st;
    return append_to_pool(state, PoolId::Failure, event);
}

namespace {

bool retained(const WriterState& state, const Event& e, uint64_t now, uint64_t up) {
    uint64_t keep = retention_ms(state);
    if (e.last_at > now || now - e.last_at >= keep) return false;
    if (e.session != state.shared->session_id) return true;
    uint64_t behind = up > e.elapsed_ms ? up - e.elapsed_ms : 0;
    return behind < keep;
}

// Rewrites a pool from slot 0 with the kept events.
StoreStatus rewrite_pool(WriterState& state, PoolId pool, std::vector<Event> kept) {
    if (auto st = remove_store_file(folder_of(state), pool_file(pool)); !st) return st;
    uint8_t id = static_cast<uint8_t>(pool);
    std::erase_if(state.slot_index, [id](const auto& entry) { return entry.first.first == id; });
    auto& list = state.pool(pool);
    list.clear();
    for (uint32_t slot = 0; slot < kept.size(); ++slot) {
        if (auto st = write_slot(state, pool, slot, kept[slot]); !st) return st;
        state.slot_index[slot_key(pool, kept[slot].seq)] = slot;
        list.push_back(std::move(kept[slot]));
    }
    return {};
}

bool incident_expired(const WriterState& state, uint64_t now) {
    uint64_t at = state.incident->at;
    auto expiry =
        static_cast<uint64_t>(state.shared->timings.diagnostics_incident_retention.count());
    return at > now || now - at >= expiry;
}

}  // namespace

StoreStatus apply_retention(WriterState& state) {
    if (auto st = require_folder(state); !st) return st;
    uint64_t now = wall_now(state);
    uint64_t up = elapsed_ms(state.shared->started, steady_now(state));
    for (PoolId pool : {PoolId::Normal, PoolId::Failure}) {
        const auto& list = state.pool(pool);
        std::vector<Event> kept;
        std::copy_if(list.begin(), list.end(), std::back_inserter(kept),
                     [&](const Event& e) { return retained(state, e, now, up); });
        if (kept.size() == list.size()) continue;
        if (auto st = rewrite_pool(state, pool, std::move(kept)); !st) return st;
    }
    if (state.incident && incident_expired(state, now)) {
        if (auto st = remove_store_file(folder_of(state), "incident"); !st) return st;
        state.incident.reset();
    }
    return {};
}

StoreStatus release_held_events(WriterState& state, bool flush_all) {
    SteadyTime now = steady_now(state);
    auto window = static_cast<uint64_t>(state.shared->timings.diagnostics_repeat_window.count());
    size_t i = 0;
    while (i < state.held.size()) {
        if (!flush_all && elapsed_ms(state.held[i].held_at, now) < window) {
            ++i;
            continue;
        }
        Event event = std::move(state.held[i].event);
        state.held.erase(state.held.begin() + static_cast<std::ptrdiff_t>(i));
        // Without a repeat, the first occurrence already stored says it all.
        if (event.repeat < 2) continue;
        if (auto st = store_event(state, event); !st) return st;
    }
    return {};
}

}  // namespace qv
