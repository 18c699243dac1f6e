#include "shell/scheme.hpp"

#include "shell/assets.hpp"

namespace qv::shell {

namespace {

constexpr std::string_view kOrigin = "quorvane://localhost";

}  // namespace

bool is_app_url(std::string_view url) {
    if (url.substr(0, kOrigin.size()) != kOrigin) return false;
    // The host must end here: "quorvane://localhost.evil/" is another origin.
    auto rest = url.substr(kOrigin.size());
    return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

SchemeAnswer answer_scheme_request(std::string_view url) {
    if (!is_app_url(url)) return {};
    std::string_view path = url.substr(kOrigin.size());
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedAsset* asset = find_asset(path);
    if (!asset) return {};
    auto bytes = asset_bytes(*asset);
    if (!bytes) return {};
    return {200, std::string(content_type_for(path)), std::move(*bytes)};
}

}  // namespace qv::shell
