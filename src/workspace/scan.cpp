#include "workspace/scan.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/utf8.hpp"
#include "platform/dir_listing.hpp"
#include "platform/files.hpp"
#include "workspace/paths.hpp"

namespace qv {

namespace {

namespace fs = std::filesystem;

// Package name in "dependencies" or "devDependencies" to framework key, tried in this order.
constexpr std::array<std::pair<const char*, const char*>, 9> kFrameworks = {{
    {"next", "nextjs"},
    {"nuxt", "nuxt"},
    {"@angular/core", "angular"},
    {"astro", "astro"},
    {"svelte", "svelte"},
    {"vue", "vue"},
    {"react", "react"},
    {"@nestjs/core", "nestjs"},
    {"express", "express"},
}};

constexpr std::array<const char*, 4> kPythonMarkers = {"pyproject.toml", "requirements.txt",
                                                       "manage.py", "Pipfile"};

// Links followed; a folder of that name does not count.
bool is_file(const std::string& path) {
    std::error_code ec;
    return !holds_nul(path) && fs::is_regular_file(path, ec);
}

bool is_folder(const std::string& path) {
    std::error_code ec;
    return !holds_nul(path) && fs::is_directory(path, ec);
}

bool has_key(const Json& document, const char* section, const char* key) {
    auto it = document.find(section);
    return it != document.end() && it->is_object() && it->contains(key);
}

std::optional<std::string> framework_of(const Json& document) {
    for (const auto& [package, key] : kFrameworks)
        if (has_key(document, "dependencies", package) ||
            has_key(document, "devDependencies", package))
            return std::string(key);
    return std::nullopt;
}

std::optional<std::string> npm_suggestion(const std::vector<std::string>& scripts) {
    if (scripts.empty()) return std::nullopt;
    for (const char* preferred : {"dev", "start"})
        if (std::find(scripts.begin(), scripts.end(), preferred) != scripts.end())
            return "npm run " + std::string(preferred);
    return "npm run " + scripts.front();
}

}  // namespace

OrderedJson to_json(const DetectedCommand& detected) {
    OrderedJson j = OrderedJson::object();
    j["cargo"] = detected.cargo;
    j["npm_scripts"] = detected.npm_scripts;
    j["suggestion"] = optional_value(detected.suggestion);
    j["framework"] = optional_value(detected.framework);
    return j;
}

OrderedJson to_json(const DetectedService& service) {
    OrderedJson j = OrderedJson::object();
    j["name"] = service.name;
    j["path"] = service.path;
    j["suggestion"] = optional_value(service.suggestion);
    return j;
}

Result<DetectedCommand> detect_project(const std::string& folder) {
    DetectedCommand detected;
    detected.cargo = is_file(join_path(folder, "Cargo.toml"));
    bool has_package = false;
    const std::string package = join_path(folder, "package.json");
    if (is_file(package)) {
        auto text = read_file(package);
        if (!text) return fail("cannot read package.json: " + text.error());
        if (!is_valid_utf8(*text))
            return fail("cannot read package.json: stream did not contain valid UTF-8");
        auto document = parse_json(*text);
        if (!document) return fail("package.json is not valid JSON: " + document.error());
        has_package = true;
        if (document->is_object()) {
            if (auto scripts = document->find("scripts");
                scripts != document->end() && scripts->is_object()) {
                // Keys of a Json object come in byte order already.
                for (const auto& [name, _] : scripts->items()) detected.npm_scripts.push_back(name);
            }
            detected.framework = framework_of(*document);
        }
    }
    if (detected.cargo) {
        detected.suggestion = "cargo run";
        if (!detected.framework) detected.framework = "rust";
        return detected;
    }
    detected.suggestion = npm_suggestion(detected.npm_scripts);
    if (!detected.framework) {
        bool python =
            std::any_of(kPythonMarkers.begin(), kPythonMarkers.end(),
                        [&](const char* marker) { return is_file(join_path(folder, marker)); });
        if (python)
            detected.framework = "python";
        else if (has_package)
            detected.framework = "node";
    }
    return detected;
}

Result<DetectedCommand> detect_command(const std::string& path) {
    if (!is_folder(path)) return fail(kNotADirectoryText);
    return detect_project(path);
}

Result<std::vector<DetectedService>> scan_services(const std::string& path) {
    if (!is_folder(path)) return fail(kNotADirectoryText);
    auto dir = DirListing::open(path);
    if (!dir) return fail("cannot read this folder: " + dir.error().message);
    std::vector<DetectedService> found;
    while (auto entry = dir->next()) {
        if (!dir->is_folder(*entry) || !is_valid_utf8(entry->name)) continue;
        if (entry->name == ".git" || entry->name == "node_modules") continue;
        const std::string child = join_path(path, entry->name);
        if (!is_file(join_path(child, "Cargo.toml")) && !is_file(join_path(child, "package.json")))
            continue;
        auto detected = detect_project(child);
        if (!detected) continue;
        found.push_back(DetectedService{entry->name, child, detected->suggestion});
    }
    std::stable_sort(
        found.begin(), found.end(),
        [](const DetectedService& a, const DetectedService& b) { return a.name < b.name; });
    return found;
}

std::map<std::string, std::string> detect_frameworks(const std::vector<std::string>& paths) {
    std::map<std::string, std::string> result;
    for (const auto& path : paths) {
        if (result.count(path)) continue;
        auto detected = detect_command(path);
        if (detected && detected->framework) result[path] = *detected->framework;
    }
    return result;
}

}  // namespace qv
