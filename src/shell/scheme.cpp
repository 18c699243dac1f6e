#include "shell/scheme.hpp"

#include "shell/assets.hpp"

namespace qv::shell {

namespace {

constexpr std::string_view kOrigin = "quorvane://localhost";

// The embedded file an address of our origin names, or null.
const EmbeddedAsset* asset_at(std::string_view url) {
    if (!is_app_url(url)) return nullptr;
    std::string_view path = url.substr(kOrigin.size());
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty() || path == "/") path = "/index.html";
    return find_asset(path);
}

SchemeAnswer answer_with(const EmbeddedAsset* asset) {
    if (!asset) return {};
    auto bytes = asset_bytes(*asset);
    if (!bytes) return {};
    return {200, std::string(content_type_for(asset->path)), std::move(*bytes)};
}

}  // namespace

bool is_app_url(std::string_view url) {
    if (url.substr(0, kOrigin.size()) != kOrigin) return false;
    // The host must end here: "quorvane://localhost.evil/" is another origin.
    auto rest = url.substr(kOrigin.size());
    return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

SchemeAnswer answer_scheme_request(std::string_view url) {
    return answer_with(asset_at(url));
}

bool every_load_asks_for(std::string_view path) {
    return path.ends_with(".html") || path.ends_with(".js") || path.ends_with(".css");
}

void PreparedAnswers::prepare() {
    for (const auto& asset : embedded_assets())
        if (every_load_asks_for(asset.path) && !ready_.count(asset.path))
            ready_.emplace(asset.path, answer_with(&asset));
}

SchemeAnswer PreparedAnswers::take(std::string_view url) {
    const EmbeddedAsset* asset = asset_at(url);
    if (!asset) return {};
    auto& slot = ready_[std::string(asset->path)];
    if (!slot) return answer_with(asset);
    SchemeAnswer answer = std::move(*slot);
    slot.reset();
    return answer;
}

size_t PreparedAnswers::held() const {
    size_t n = 0;
    for (const auto& [path, answer] : ready_) n += answer.has_value();
    return n;
}

}  // namespace qv::shell
