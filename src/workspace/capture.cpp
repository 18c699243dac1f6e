#include "workspace/capture.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "config/config_owner.hpp"
#include "platform/files.hpp"

namespace qv {

namespace {

constexpr std::string_view kFixturePrefix = "capture-";

bool is_fixture_id(const std::string& id) {
    return id.starts_with(kFixturePrefix);
}

}  // namespace

bool is_capture_fixture(const AppConfig& config) {
    if (config.projects.empty()) return false;
    return std::all_of(config.projects.begin(), config.projects.end(),
                       [](const Project& p) { return is_fixture_id(p.id); }) &&
           std::all_of(config.services.begin(), config.services.end(),
                       [](const Service& s) { return is_fixture_id(s.id); });
}

Result<std::optional<std::string>> site_capture_surface(const AppShell& app, const EnvLookup& env) {
    const std::optional<std::string> none;
    if (env(kSiteCaptureVariable) != "1") return none;
    auto config = current_config(app);
    if (!config) return fail(config.error());
    if (!is_capture_fixture(*config)) return none;
    auto path = config_file_path(app);
    if (!path) return fail(path.error());
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(*path, ec))) return none;
    auto text = read_file(*path);
    if (!text) return fail("cannot read config: " + text.error());
    if (!is_valid_utf8(*text))
        return fail("cannot read config: stream did not contain valid UTF-8");
    auto document = parse_json(*text);
    if (!document) return fail("cannot read site-capture surface: " + document.error());
    if (!document->is_object()) return none;
    auto surface = document->find("site_capture_surface");
    if (surface == document->end() || !surface->is_string()) return none;
    return std::optional<std::string>(surface->get<std::string>());
}

}  // namespace qv
