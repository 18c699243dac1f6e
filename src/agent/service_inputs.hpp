#pragma once
// The checks every service definition an agent proposes passes before it is previewed or saved:
// a trimmed name not taken in the project (names compare in Unicode NFC, letter case kept), no
// NUL, a command that is not blank, and an absolute path naming an existing folder that can be
// listed. A folder-and-command pair that repeats one of the project is a warning, not a refusal.
//
// The file-system half runs apart from the rest: probe_folders looks at every folder a request
// names on the blocking pool within one time limit, before any lock of the configuration owner
// is taken, so a folder on a hung mount holds up one agent request and never the user's saves.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/storage.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "config/config_document.hpp"

namespace qv {

class Runtime;

// What the file system says of one absolute path: its canonical form (links, "." and ".."
// resolved) and whether that is a folder that can be listed.
struct FolderFacts {
    std::optional<std::string> canonical;
    bool listable_folder = false;
};
using FolderProbe = std::map<std::string, FolderFacts>;

// realpath, stat (following links) and opendir of one path.
FolderFacts probe_folder(const std::string& path);

// Every path the check of these inputs needs: the stored paths of the project's services and
// the "path" of each element of arguments["services"]; only absolute paths without NUL.
std::vector<std::string> folders_to_probe(const std::vector<Service>& services,
                                          std::string_view project_id, const Json& arguments);

// Probes the paths on the runtime's blocking pool; "invalid-argument" when the answer takes
// longer than the limit (the probe itself runs on and is ignored).
Result<FolderProbe> probe_folders(Runtime& runtime, std::vector<std::string> paths,
                                  std::chrono::milliseconds limit);

// The trimmed name in NFC: the form names are compared in, never stored.
std::string normalized_name(std::string_view name);

bool contains_nul(std::string_view text);

// Checks arguments["services"] against the project's services; the warnings
// {"code": "same-path-command", "service_name"} in input order, or "invalid-argument" or
// "name-conflict". With no probe only the text rules and names are checked (the folder steps
// and warnings are left out).
Result<std::vector<Json>> validate_service_inputs(const std::vector<Service>& services,
                                                  std::string_view project_id,
                                                  const Json& arguments,
                                                  const FolderProbe* folders);

// Whether a project the connection may see has this name in NFC. Projects it cannot see are
// never compared, so their names cannot be probed.
bool project_name_taken(const Connection& connection, const AppConfig& config, const Native& native,
                        std::string_view name);

}  // namespace qv
