#pragma once
// What the files of the diagnostics store share among themselves: limits and small helpers.
// Private to the store; the rest of the program uses storage.hpp.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/storage.hpp"

namespace qv {

inline constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
inline constexpr size_t kMaxIdBytes = 128;
inline constexpr size_t kRelatedLimit = 16;
inline constexpr uint64_t kSubjectLimit = 24;
// What closes an incident's text after its events.
inline constexpr std::string_view kIncidentTail = "]}";

using SlotKey = std::pair<uint8_t, uint64_t>;

Unexpected<StoreError> store_fail(StoreErrorKind kind, std::string detail);
Unexpected<StoreError> system_fail(std::string text);
uint64_t add_saturating(uint64_t a, uint64_t b);
const std::string& zero_header();
// A framed record at offset: the header zeroed first, the payload, then the real header, so
// an interrupted write leaves no valid frame behind.
StoreStatus write_frame_at(const std::filesystem::path& folder, std::string_view name,
                           uint64_t offset, std::string_view payload, uint64_t value);
// The incident text up to its first event, and what closes it.
std::string incident_head(const Incident& incident);
Result<std::vector<std::string>> compact_texts(const std::vector<Event>& events);
std::string join_incident(const std::string& head, const std::vector<std::string>& texts);
bool carries_scope(const Event& event, const Scope& scope);
const std::filesystem::path& folder_of(const WriterState& state);
StoreStatus require_folder(const WriterState& state);
uint64_t retention_ms(const WriterState& state);
SlotKey slot_key(PoolId pool, uint64_t seq);

}  // namespace qv
