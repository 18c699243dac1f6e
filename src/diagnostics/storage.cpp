#include "diagnostics/storage.hpp"

#include <algorithm>
#include <bitset>
#include <limits>
#include <set>

#include "common/json.hpp"
#include "common/os_error.hpp"
#include "diagnostics/registry.hpp"
#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr size_t kMaxIdBytes = 128;
constexpr size_t kRelatedLimit = 16;
constexpr uint64_t kSubjectLimit = 24;

Unexpected<StoreError> store_fail(StoreErrorKind kind, std::string detail) {
    return fail_with(StoreError{kind, std::move(detail)});
}
Unexpected<StoreError> system_fail(std::string text) {
    return store_fail(StoreErrorKind::System, std::move(text));
}
Unexpected<StoreError> os_fail(int errnum) {
    return system_fail(os_error_text(errnum));
}

uint64_t add_saturating(uint64_t a, uint64_t b) {
    return a > kU64Max - b ? kU64Max : a + b;
}

void put_le(unsigned char* out, uint64_t value, size_t bytes) noexcept {
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t get_le(const unsigned char* in, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

fs::path entry_path(const fs::path& folder, std::string_view name) {
    return folder / std::string(name);
}

const std::string& zero_header() {
    static const std::string* const zeros = new std::string(kFrameHeaderBytes, '\0');
    return *zeros;
}

// A framed record at offset: the header zeroed first, the payload, then the real header, so
// an interrupted write leaves no valid frame behind.
StoreStatus write_frame_at(const fs::path& folder, std::string_view name, uint64_t offset,
                           std::string_view payload, uint64_t value) {
    if (auto st = write_store_file_at(folder, name, offset, zero_header()); !st) return st;
    if (auto st = write_store_file_at(folder, name, offset + kFrameHeaderBytes, payload); !st)
        return st;
    return write_store_file_at(folder, name, offset, frame_header(payload, value));
}

}  // namespace

// ---- frames ---------------------------------------------------------------------------------

void frame_header_into(unsigned char* out, const unsigned char* payload, uint32_t length,
                       uint64_t value) noexcept {
    put_le(out, kFrameMagic, 4);
    put_le(out + 4, length, 4);
    put_le(out + 8, value, 8);
    uint64_t checksum = fnv1a64(out, 16) ^ fnv1a64(payload, length);
    put_le(out + 16, checksum, 8);
}

std::string frame_header(std::string_view payload, uint64_t value) {
    std::string header(kFrameHeaderBytes, '\0');
    frame_header_into(reinterpret_cast<unsigned char*>(header.data()),
                      reinterpret_cast<const unsigned char*>(payload.data()),
                      static_cast<uint32_t>(payload.size()), value);
    return header;
}

std::optional<Frame> decode_frame(std::string_view region, uint64_t max_payload) {
    if (region.size() < kFrameHeaderBytes) return std::nullopt;
    auto* p = reinterpret_cast<const unsigned char*>(region.data());
    if (get_le(p, 4) != kFrameMagic) return std::nullopt;
    uint64_t length = get_le(p + 4, 4);
    if (length > max_payload || region.size() - kFrameHeaderBytes < length) return std::nullopt;
    uint64_t checksum = fnv1a64(p, 16) ^ fnv1a64(p + kFrameHeaderBytes, length);
    if (checksum != get_le(p + 16, 8)) return std::nullopt;
    return Frame{get_le(p + 8, 8), region.substr(kFrameHeaderBytes, length)};
}

// ---- file primitives ------------------------------------------------------------------------

std::optional<uint64_t> store_file_capacity(std::string_view name) {
    for (const auto& file : kStoreFiles)
        if (file.name == name) return file.capacity;
    return std::nullopt;
}

StoreStatus write_store_file_at(const fs::path& folder, std::string_view name, uint64_t offset,
                                std::string_view bytes) {
    auto capacity = store_file_capacity(name);
    if (!capacity) return system_fail("not a store file: " + std::string(name));
    if (offset > *capacity || bytes.size() > *capacity - offset)
        return store_fail(StoreErrorKind::TooLarge,
                          "write past the capacity of " + std::string(name));
    auto fd = open_file(entry_path(folder, name), FileAccess::ReadWrite);
    if (!fd) return os_fail(fd.error());
    auto size = file_length(fd->get());
    if (!size) return os_fail(size.error());
    if (*size != *capacity) {
        auto total = store_size(folder);
        if (!total) return fail_with(total.error());
        uint64_t projected = *total < *size ? *capacity : add_saturating(*capacity, *total - *size);
        if (projected > kStoreLimit) return store_fail(StoreErrorKind::StoreFull, "store full");
        if (auto st = set_file_length(fd->get(), *capacity); !st) return system_fail(st.error());
        auto after = store_size(folder);
        if (!after) return fail_with(after.error());
        if (*after > kStoreLimit) return store_fail(StoreErrorKind::StoreFull, "store full");
    }
    if (auto st = write_at(fd->get(), offset, bytes); !st) return system_fail(st.error());
    return {};
}

StoreStatus remove_store_file(const fs::path& folder, std::string_view name) {
    auto removed = remove_file(entry_path(folder, name));
    if (!removed) return system_fail(removed.error());
    if (!*removed) return {};
    auto total = store_size(folder);
    if (!total) return fail_with(total.error());
    if (*total > kStoreLimit) return store_fail(StoreErrorKind::StoreFull, "store full");
    return {};
}

StoreResult<uint64_t> store_size(const fs::path& folder) {
    auto entries = list_folder(folder);
    if (!entries) return system_fail(entries.error());
    uint64_t total = 0;
    for (const auto& entry : *entries) total = add_saturating(total, entry.size);
    return total;
}

std::optional<uint64_t> store_entry_size(const fs::path& folder, std::string_view name) {
    auto size = entry_size(entry_path(folder, name));
    if (!size) return std::nullopt;
    return *size;
}

StoreResult<std::string> read_store_file(const fs::path& folder, std::string_view name) {
    auto capacity = store_file_capacity(name);
    if (!capacity) return system_fail("not a store file: " + std::string(name));
    auto fd = open_file(entry_path(folder, name), FileAccess::Read);
    if (!fd) {
        if (fd.error() == ENOENT) return std::string();
        return os_fail(fd.error());
    }
    auto size = file_length(fd->get());
    if (!size) return os_fail(size.error());
    if (*size > *capacity)
        return store_fail(StoreErrorKind::Corrupt, std::string(name) + " is over its capacity");
    auto bytes = read_to_end(fd->get());
    if (!bytes) return system_fail(bytes.error());
    if (bytes->size() > *capacity)
        return store_fail(StoreErrorKind::Corrupt, std::string(name) + " is over its capacity");
    return std::move(*bytes);
}

StoreResult<std::optional<StoredFrame>> read_framed_file(const fs::path& folder,
                                                         std::string_view name) {
    auto bytes = read_store_file(folder, name);
    if (!bytes) return fail_with(bytes.error());
    auto frame = decode_frame(*bytes, *store_file_capacity(name) - kFrameHeaderBytes);
    if (!frame) return std::optional<StoredFrame>();
    return std::optional<StoredFrame>(StoredFrame{frame->value, std::string(frame->payload)});
}

StoreStatus sync_store_file(const fs::path& folder, std::string_view name) {
    auto fd = open_file(entry_path(folder, name), FileAccess::WriteExisting);
    if (!fd) return os_fail(fd.error());
    if (auto st = sync_file(fd->get()); !st) return system_fail(st.error());
    return {};
}

StoreStatus replace_store_file(const fs::path& folder, std::string_view name,
                               std::string_view payload, uint64_t value) {
    auto capacity = store_file_capacity(name);
    if (!capacity) return system_fail("not a store file: " + std::string(name));
    if (payload.size() > *capacity - kFrameHeaderBytes)
        return store_fail(StoreErrorKind::TooLarge, "record too large for " + std::string(name));
    // From here on the old frame is invalid.
    if (auto st = write_store_file_at(folder, name, 0, zero_header()); !st) return st;
    if (auto st = sync_store_file(folder, name); !st) return st;
    for (size_t i = 0; i * kStagingChunk < payload.size(); ++i) {
        std::string_view chunk = payload.substr(i * kStagingChunk, kStagingChunk);
        if (auto st = write_store_file_at(folder, "staging", 0, chunk); !st) return st;
        auto staged = read_store_file(folder, "staging");
        if (!staged) return fail_with(staged.error());
        if (staged->size() < chunk.size() ||
            fnv1a64(std::string_view(*staged).substr(0, chunk.size())) != fnv1a64(chunk))
            return store_fail(StoreErrorKind::Corrupt, "staging read back differs");
        if (auto st =
                write_store_file_at(folder, name, kFrameHeaderBytes + i * kStagingChunk, chunk);
            !st)
            return st;
    }
    if (auto st = sync_store_file(folder, name); !st) return st;
    auto written = read_store_file(folder, name);
    if (!written) return fail_with(written.error());
    if (written->size() < kFrameHeaderBytes + payload.size() ||
        fnv1a64(std::string_view(*written).substr(kFrameHeaderBytes, payload.size())) !=
            fnv1a64(payload))
        return store_fail(StoreErrorKind::Corrupt, std::string(name) + " read back differs");
    if (auto st = write_store_file_at(folder, name, 0, frame_header(payload, value)); !st)
        return st;
    if (auto st = sync_store_file(folder, name); !st) return st;
    return remove_store_file(folder, "staging");
}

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

namespace {

// The incident text up to its first event, and what closes it.
std::string incident_head(const Incident& incident) {
    return "{\"v\":" + std::to_string(incident.v) + ",\"at\":" + std::to_string(incident.at) +
           ",\"kind\":" + json_quote(incident.kind) +
           ",\"versions\":" + dump_json(versions_value(incident.versions)) + ",\"events\":[";
}
constexpr std::string_view kIncidentTail = "]}";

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

}  // namespace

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

namespace {
bool carries_scope(const Event& event, const Scope& scope) {
    return std::find(event.scope.begin(), event.scope.end(), scope) != event.scope.end();
}
}  // namespace

bool selection_matches(const Event& event, const Selection& selection, uint64_t from, uint64_t to) {
    if (event.last_at < from || event.at > to) return false;
    if (selection.scope.kind != ScopeKind::App && !carries_scope(event, selection.scope))
        return false;
    if (selection.run && (!event.run || *event.run != *selection.run)) return false;
    return true;
}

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

namespace {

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

}  // namespace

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

namespace {

using SlotKey = std::pair<uint8_t, uint64_t>;
SlotKey slot_key(PoolId pool, uint64_t seq) {
    return {static_cast<uint8_t>(pool), seq};
}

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

// Steps 5 to 8 of the freeze: the directly selected events widened by their runs and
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

// ---- opening --------------------------------------------------------------------------------

namespace {

bool sweep_keeps(const FolderEntry& entry) {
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
    auto entries = list_folder(folder);
    if (!entries) return system_fail(entries.error());
    for (const auto& entry : *entries) {
        if (sweep_keeps(entry)) continue;
        auto removed = remove_file(folder / entry.name);
        if (!removed) return system_fail(entry.name + ": " + removed.error());
    }
    if (auto st = truncate_file(owner->get()); !st) return system_fail(st.error());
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
