#pragma once
// The agent storage folder "mcp-v1": the registry of paired connections with their token
// digests and grants, the owner-only writer that replaces any of its files in one step, and the
// value rules a registry must meet before the endpoint trusts it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace qv {

inline constexpr const char* kAgentStorageFolder = "mcp-v1";
inline constexpr const char* kRegistryFileName = "registry.json";
inline constexpr const char* kDescriptorFileName = "endpoint.json";
inline constexpr size_t kRegistryFileLimit = 2 * 1024 * 1024;
inline constexpr size_t kMaxScopedConnections = 8;
inline constexpr size_t kMaxGrantsPerConnection = 1000;
inline constexpr size_t kMaxLabelChars = 80;

struct Grant {
    std::string project_id;
    bool metadata = false;
    bool runtime = false;
    bool definitions = false;
    bool add_services = false;
};

struct Grants {
    std::vector<Grant> projects;
    bool create_projects = false;
    bool extend_created_projects = false;
};

struct Connection {
    bool trusted_local = false;
    std::string id;
    std::string label;
    std::string created_at;
    std::string token_hash;  // SHA-256 of the token, 64 lower-case hex digits
    std::string store_epoch;
    uint64_t permission_revision = 0;
    Grants grants;
};

struct Registry {
    bool enabled = false;
    std::string store_epoch;
    std::vector<Connection> connections;  // in pairing order
};

// Every key always written, in declaration order.
OrderedJson to_json(const Grant& grant);
OrderedJson to_json(const Grants& grants);
OrderedJson to_json(const Connection& connection);
OrderedJson to_json(const Registry& registry);

// Unknown keys are skipped in a registry and a connection (and dropped at the next save) but
// refuse grants and a grant; a missing trusted_local reads false; wrong JSON types refuse.
Result<Grant> read_grant(const Json& value);
Result<Grants> read_grants(const Json& value);
Result<Connection> read_connection(const Json& value);
Result<Registry> read_registry(const Json& value);
// The whole file: one value, no key repeated anywhere, nothing after it.
Result<Registry> deserialize_registry(std::string_view text);

// The value rules of a stored registry: canonical ids, connection counts, labels, digests,
// grants and their dependencies. The first broken rule, in words for tests and logs.
Status validate_registry(const Registry& registry);

// The first connection whose id has exactly these bytes.
const Connection* find_connection(const std::vector<Connection>& connections, std::string_view id);

// "<connection id>.json".
std::string profile_file_name(std::string_view connection_id);

// Replaces a file of the storage folder in one step through an owner-only temporary file
// (".tmp" + 6 letters and digits), flushed before it is moved over the target. "unavailable"
// when the path has no folder, "save-failed" for any other failure; no temporary file remains.
Status replace_private_file(const std::filesystem::path& path, std::string_view bytes);

// The registry's compact text through replace_private_file.
Status save_registry(const std::filesystem::path& path, const Registry& registry);

}  // namespace qv
