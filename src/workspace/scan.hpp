#pragma once
// Project detection: what a folder holds (a Cargo manifest, a package.json with its scripts and
// dependencies, Python markers), the command that would run it and the framework it is built
// with; the runnable projects directly inside a folder; and many folders' frameworks at once.
// Only reads: nothing is written, started or cached.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace qv {

struct DetectedCommand {
    bool cargo = false;
    std::vector<std::string> npm_scripts;  // ascending byte order
    std::optional<std::string> suggestion;
    std::optional<std::string> framework;  // one of the framework keys
};

struct DetectedService {
    std::string name;
    std::string path;
    std::optional<std::string> suggestion;
};

// {"cargo", "npm_scripts", "suggestion", "framework"}.
OrderedJson to_json(const DetectedCommand& detected);
// {"name", "path", "suggestion"}.
OrderedJson to_json(const DetectedService& service);

inline constexpr const char* kNotADirectoryText = "path is not a directory";

// What `folder` holds. Fails only on a package.json that cannot be read or is not JSON.
Result<DetectedCommand> detect_project(const std::string& folder);

// detect_project for a path that must be a folder.
Result<DetectedCommand> detect_command(const std::string& path);

// The sub-folders of `path` holding a Cargo.toml or a package.json, sorted by name in byte order.
Result<std::vector<DetectedService>> scan_services(const std::string& path);

// Each distinct path's framework key; paths without one are left out.
std::map<std::string, std::string> detect_frameworks(const std::vector<std::string>& paths);

}  // namespace qv
