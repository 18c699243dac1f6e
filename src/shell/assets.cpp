#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace qv::shell {

const EmbeddedAsset* find_asset(std::string_view path) {
    auto table = embedded_assets();
    auto it =
        std::lower_bound(table.begin(), table.end(), path,
                         [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
    if (it == table.end() || it->path != path) return nullptr;
    return &*it;
}

Result<std::string> asset_bytes(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    size_t written = out.size();
    auto status = BrotliDecoderDecompress(asset.compressed_size, asset.compressed, &written,
                                          reinterpret_cast<uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size)
        return fail("embedded file " + std::string(asset.path) + " does not decompress");
    return out;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".woff2", "font/woff2"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    auto ext = path.substr(dot);
    for (const auto& [e, type] : types)
        if (e == ext) return type;
    return "application/octet-stream";
}

}  // namespace qv::shell
