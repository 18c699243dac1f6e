#pragma once
// The configuration document "config.json": the configuration record AppConfig, the native
// section only the back end reads (store epoch, revision, creation receipts, created
// projects), reading and checking a document, and its one exact rendering. Also the snapshot
// {config, store_epoch, revision} handed to the front end and to agents, and the reader of
// the configuration the front end sends with a save.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "model/model.hpp"

namespace qv {

struct AppConfig {
    std::vector<Project> projects;
    std::vector<Service> services;
    DisplayPrefs display;
    std::optional<std::string> last_project_id;
    bool menu_bar_notice_sent = false;

    bool operator==(const AppConfig&) const = default;
};

// The saved service of this id, or none.
const Service* find_saved_service(const AppConfig& config, std::string_view service_id);

// The member "_quorvane_native" of config.json.
struct Native {
    uint32_t schema_version = 1;
    std::string store_epoch;     // UUID text, kept as written
    std::string revision = "0";  // canonical decimal text of an unsigned 64-bit number
    // Each a JSON object checked as a receipt and kept whole, extra members included.
    std::vector<Json> creation_receipts;
    // Project id -> id of the agent connection that created it; both UUID texts.
    std::map<std::string, std::string> created_projects;

    bool operator==(const Native&) const = default;
};

struct ConfigDocument {
    AppConfig config;
    Native native;
};

// The limits a document must keep; creations that would break them are refused beforehand.
inline constexpr uint32_t kNativeSchemaVersion = 1;
inline constexpr size_t kMaxReceiptsPerConnection = 256;
inline constexpr size_t kMaxCreationReceiptsBytes = 2'097'152;  // as compact JSON
inline constexpr size_t kMaxConfigNesting = 128;
inline constexpr std::string_view kNativeKey = "_quorvane_native";

// The configuration's UI fields from an object: every key optional, "groups" as a second name
// of "projects" (both together refuse), unknown keys skipped.
Result<AppConfig> read_app_config(const Json& value);
// The save command's "config" argument: as read_app_config, or an array of at most five values
// in field order (missing trailing values take their defaults).
Result<AppConfig> read_config_argument(const Json& value);

// The whole document value: an object; a missing native section gets a fresh one.
Result<ConfigDocument> parse_config_document(const Json& document);
// The same, taking the receipts out of the value instead of copying them.
Result<ConfigDocument> parse_config_document(Json&& document);
// The bytes of config.json: strict JSON (one value, no byte-order mark, comments, trailing
// commas or invalid UTF-8, at most 128 levels, a repeated key keeps its last value), then
// parse_config_document.
Result<ConfigDocument> read_config_document(std::string_view text);
Result<Native> read_native_section(const Json& value);

// Schema version 1, a new random store epoch (lower-case hyphenated), revision "0", no receipts.
Native new_native_section();

// The checks of the native section's parts, shared with the writers that must keep them.
std::optional<uint64_t> parse_revision_text(std::string_view text);
Status check_creation_receipt(const Json& receipt);
// Size and per-connection count limits, uniqueness of (connection_id, request_key), each receipt.
Status check_creation_receipts(const std::vector<Json>& receipts);
size_t compact_json_size(const std::vector<Json>& values);

// Document form: projects, services, display, last_project_id (null when none),
// menu_bar_notice_sent.
Json to_document(const AppConfig& config);
Json to_document(const Native& native);
// The text of config.json: two-space indentation, keys in byte order, LF line breaks, no
// final line break. Fails only on text the writer cannot encode (the commit's "save-failed").
Result<std::string> render_config_document(const AppConfig& config, const Native& native);

// The declaration-order record of the load reply (menu_bar_notice_sent included).
OrderedJson to_json(const AppConfig& config);
void append_json(const AppConfig& config, std::string& out);

// The configuration snapshot: to_document without menu_bar_notice_sent, with the store
// epoch and revision it was taken at. Never carries receipts or created projects.
struct ConfigSnapshot {
    Json config;
    std::string store_epoch;
    std::string revision;

    bool operator==(const ConfigSnapshot&) const = default;
};

ConfigSnapshot make_config_snapshot(const AppConfig& config, const Native& native);
// {"config", "revision", "store_epoch"} (a value tree: keys in byte order).
Json to_document(const ConfigSnapshot& snapshot);
// As the front end receives it: {config, store_epoch, revision}.
OrderedJson to_json(const ConfigSnapshot& snapshot);

}  // namespace qv
