#pragma once
// The diagnostics store: the private folder "diagnostics-v1" holding six size-capped files of
// checksummed frames and the empty "owner" lock file, and all the writer thread does with it:
// the file primitives (frames, positioned writes under the folder limit, the staging
// replacement with read-back checks), the metadata record, the two event pools with their slot
// index and retention, the incident of an unclean exit, the one prepared snapshot, and the
// opening of the store at start-up. Only the writer thread calls these; the panic marker
// (panic.hpp) writes its one frame into an area of "metadata" that nothing here touches.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "diagnostics/event.hpp"
#include "diagnostics/recorder.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

// ---- files and frames -----------------------------------------------------------------------

inline constexpr const char* kStoreFolderName = "diagnostics-v1";
inline constexpr const char* kOwnerFileName = "owner";

struct StoreFile {
    std::string_view name;
    uint64_t capacity;
};
// The file table, in the order a wipe removes them.
inline constexpr std::array<StoreFile, 6> kStoreFiles = {{
    {"normal", 196608},
    {"failure", 196608},
    {"incident", 262144},
    {"snapshot", 262144},
    {"metadata", 65536},
    {"staging", 65536},
}};
// The sum of the six capacities; every entry of the folder counts towards it.
inline constexpr uint64_t kStoreLimit = 1048576;

inline constexpr uint64_t kSlotBytes = 2048;
inline constexpr size_t kPoolSlots = 96;
inline constexpr uint64_t kSlotPayloadMax = kSlotBytes - kFrameHeaderBytes;
inline constexpr uint64_t kRecordPayloadMax = 262144 - kFrameHeaderBytes;
inline constexpr uint64_t kStagingChunk = 65536;
inline constexpr uint64_t kPanicOffset = 61440;
inline constexpr uint64_t kPanicPayloadMax = 64;
inline constexpr size_t kPanicMarkerBytes = 128;
inline constexpr uint32_t kFrameMagic = 0x31304443;  // "CD01" read as little-endian

inline constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// 64-bit FNV-1a. Plain arithmetic: the panic marker computes it inside a signal handler.
inline uint64_t fnv1a64(const unsigned char* bytes, size_t size,
                        uint64_t state = kFnvBasis) noexcept {
    for (size_t i = 0; i < size; ++i) {
        state ^= bytes[i];
        state *= kFnvPrime;
    }
    return state;
}
inline uint64_t fnv1a64(std::string_view bytes, uint64_t state = kFnvBasis) noexcept {
    return fnv1a64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), state);
}

// Writes the 24-byte header of a frame (magic, payload length, value, checksum) into out.
void frame_header_into(unsigned char* out, const unsigned char* payload, uint32_t length,
                       uint64_t value) noexcept;
std::string frame_header(std::string_view payload, uint64_t value);

struct Frame {
    uint64_t value = 0;
    std::string_view payload;
};
// The frame at the start of the region, or nothing when it holds no valid frame.
std::optional<Frame> decode_frame(std::string_view region, uint64_t max_payload);

enum class StoreErrorKind { TooLarge, StoreFull, Corrupt, LockBusy, System };
struct StoreError {
    StoreErrorKind kind = StoreErrorKind::System;
    std::string detail;
};
using StoreStatus = Result<void, StoreError>;
template <class T>
using StoreResult = Result<T, StoreError>;

// The capacity of a store file, or nothing for any other name.
std::optional<uint64_t> store_file_capacity(std::string_view name);

// The primitives, each on the open store's folder.
StoreStatus write_store_file_at(const std::filesystem::path& folder, std::string_view name,
                                uint64_t offset, std::string_view bytes);
StoreStatus remove_store_file(const std::filesystem::path& folder, std::string_view name);
StoreResult<uint64_t> store_size(const std::filesystem::path& folder);
// The size of one entry of the folder; none when it is missing or cannot be read.
std::optional<uint64_t> store_entry_size(const std::filesystem::path& folder,
                                         std::string_view name);
StoreResult<std::string> read_store_file(const std::filesystem::path& folder,
                                         std::string_view name);
struct StoredFrame {
    uint64_t value = 0;
    std::string payload;
};
StoreResult<std::optional<StoredFrame>> read_framed_file(const std::filesystem::path& folder,
                                                         std::string_view name);
StoreStatus sync_store_file(const std::filesystem::path& folder, std::string_view name);
// Replaces the frame at offset 0 through "staging"; on any failure the file holds no valid
// frame (its header is zero).
StoreStatus replace_store_file(const std::filesystem::path& folder, std::string_view name,
                               std::string_view payload, uint64_t value);

// ---- the metadata record --------------------------------------------------------------------

struct Metadata {
    uint8_t v = 1;
    bool enabled = true;
    bool active = true;
    std::string session;
    uint64_t at = 0;
    std::string version;
    uint64_t epoch = 0;
    std::map<std::string, std::string> versions;
    std::optional<uint64_t> last_paused_at;
    std::optional<uint64_t> last_resumed_at;
    std::optional<uint64_t> last_cleared_at;
    uint64_t dropped = 0;
    uint64_t invalid = 0;
    std::string interval = "active";
};
inline constexpr size_t kMaxVersions = 8;

// Compact text in field order; the three times always written (null when absent).
std::string to_json_text(const Metadata& record);
// Strict: unknown or repeated keys, null outside the three times, and wrong kinds refuse it;
// a missing "epoch" reads as 0, missing "versions" as empty, missing times as null.
Result<Metadata> read_metadata(std::string_view text);
// The start-up checks: v 1, a session of at most 128 bytes, version tokens, at most 8 versions.
bool metadata_valid(const Metadata& record);

// ---- incidents and snapshots ----------------------------------------------------------------

struct Incident {
    uint8_t v = 1;
    uint64_t at = 0;
    std::string kind;  // "unclean_exit" or "known_panic"
    std::map<std::string, std::string> versions;
    std::vector<Event> events;
};
Result<std::string> to_json_text(const Incident& incident);
Result<Incident> read_incident(std::string_view text);
bool incident_usable(const Incident& incident);

struct Frozen {
    uint8_t v = 1;
    std::string id;
    std::string payload;  // the snapshot document, compact JSON
    SnapshotSummary summary;
};
std::string to_json_text(const Frozen& frozen);
Result<Frozen> read_frozen(std::string_view text);
bool frozen_usable(const Frozen& frozen);

// The lifetime of the event overlaps [from, to], it carries the selection's scope (any event,
// for an app scope) and, when the selection names a run, that run.
bool selection_matches(const Event& event, const Selection& selection, uint64_t from, uint64_t to);

// ---- the writer's state ---------------------------------------------------------------------

// What makes two events repeats of one another.
struct RepeatKey {
    EventName event = EventName::SessionStarted;
    std::vector<Scope> scope;
    std::optional<std::string> run;
    std::optional<std::string> operation;
    Severity severity = Severity::Info;
    Outcome outcome = Outcome::Observed;
    uint64_t facts_digest = 0;
    bool operator==(const RepeatKey&) const = default;
};

struct HeldEvent {
    Event event;  // as stored; later occurrences are counted into it
    RepeatKey key;
    SteadyTime held_at{};
};

struct RateBucket {
    std::optional<std::vector<Scope>> key;  // none: the one "overflow" bucket
    SteadyTime refilled{};
    double tokens = 40.0;
};

enum class PoolId : uint8_t { Normal = 0, Failure = 1 };
inline std::string_view pool_file(PoolId pool) {
    return pool == PoolId::Normal ? "normal" : "failure";
}

struct HeldSnapshot {
    Frozen frozen;
};

struct WriterState {
    std::shared_ptr<DiagnosticsShared> shared;

    // The store: absent when it could not be opened or after the exit flush.
    std::optional<std::filesystem::path> folder;
    UniqueFd owner;  // holds the store's lock for the life of the state
    std::string health = "healthy";

    // What the metadata record is made of.
    std::string session;
    std::string version;
    std::map<std::string, std::string> versions;
    uint64_t metadata_at = 0;
    uint64_t metadata_writes = 0;
    std::string marker = "active";  // written as "interval"
    uint64_t generation = 1;        // written as "epoch"
    bool enabled = true;
    bool active = true;
    std::optional<uint64_t> last_paused_at;
    std::optional<uint64_t> last_resumed_at;
    std::optional<uint64_t> last_cleared_at;

    // The two pools in ascending seq, and (pool, seq) -> slot of every listed event.
    std::array<std::vector<Event>, 2> pools;
    std::map<std::pair<uint8_t, uint64_t>, uint32_t> slot_index;

    std::vector<HeldEvent> held;
    std::vector<RateBucket> buckets;
    double frontend_tokens = 20.0;
    SteadyTime frontend_refilled{};
    SteadyTime last_maintenance{};

    std::optional<Incident> incident;
    bool incident_incomplete = false;
    std::optional<Frozen> snapshot;

    std::vector<Event>& pool(PoolId id) { return pools[static_cast<size_t>(id)]; }
    const std::vector<Event>& pool(PoolId id) const { return pools[static_cast<size_t>(id)]; }
};

// Wall-clock ms since 1970 (0 before) and monotonic now, from the shared clock.
uint64_t wall_now(const WriterState& state);
SteadyTime steady_now(const WriterState& state);

// The store failure rule: health "disk" and degraded, both for the rest of the run.
void store_failed(WriterState& state);

// The next sequence number: seq_counter + 1, staying at 2^64 - 1 once there.
uint64_t next_seq(DiagnosticsShared& shared);

// Copies the counters, stamps the time and writes the record into the next metadata slot.
StoreStatus write_metadata(WriterState& state);
Metadata current_metadata(const WriterState& state);

// Error events go to the failure pool with up to 16 related events of the normal pool; every
// other event to the normal pool.
StoreStatus store_event(WriterState& state, const Event& event);
StoreStatus append_to_pool(WriterState& state, PoolId pool, Event event);
// Drops expired events (rewriting a pool file that shrank) and an expired incident.
StoreStatus apply_retention(WriterState& state);
// Stores again the held events whose hold has ended (all with flush_all) that saw a repeat.
StoreStatus release_held_events(WriterState& state, bool flush_all);

// The incident of the lost run: its events moved out of the pools into "incident".
StoreStatus make_incident(WriterState& state, const Metadata& lost);
// Freezes and stores the selected events as the held snapshot.
Result<Frozen, DiagnosticsError> freeze_snapshot(WriterState& state, const Selection& selection);
StoreStatus write_snapshot(WriterState& state, const Frozen& frozen);
StoreStatus discard_snapshot(WriterState& state);

// Takes the folder, reads back what the previous runs left and starts this run's session.
// Never fails as a whole: the health says how it went ("healthy", "ownership" or "disk").
WriterState open_store(const std::filesystem::path& folder, std::string version,
                       std::shared_ptr<DiagnosticsShared> shared);

}  // namespace qv
