#include "update/release_manifest.hpp"

#include "common/json.hpp"
#include "update/semver.hpp"

namespace qv {

namespace {

Result<std::string> text_member(const Json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return fail(where + " needs \"" + key + "\" as a text");
    }
    return it->get<std::string>();
}

Status optional_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it != object.end() && !it->is_string()) {
        return fail(std::string("update manifest: \"") + key + "\" must be a text");
    }
    return {};
}

}  // namespace

Result<ReleaseManifest> read_release_manifest(std::string_view text, std::string_view platform) {
    JsonReadOptions options;
    options.duplicates = DuplicateKeys::Refuse;
    auto parsed = parse_json(text, options);
    if (!parsed) return fail("update manifest: " + parsed.error());
    const Json& doc = *parsed;
    if (!doc.is_object()) return fail("update manifest: not a JSON object");

    ReleaseManifest manifest;
    auto version = text_member(doc, "version", "update manifest");
    if (!version) return fail(version.error());
    if (auto v = parse_semver(*version); !v) return fail("update manifest: " + v.error());
    manifest.version = std::move(*version);
    if (auto s = optional_text(doc, "pub_date"); !s) return fail(s.error());
    if (auto s = optional_text(doc, "notes"); !s) return fail(s.error());

    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) {
        return fail("update manifest needs \"platforms\" as an object");
    }
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end()) return manifest;
    const std::string where = "update manifest entry \"" + std::string(platform) + "\"";
    if (!entry->is_object()) return fail(where + " is not an object");
    auto url = text_member(*entry, "url", where);
    if (!url) return fail(url.error());
    auto signature = text_member(*entry, "signature", where);
    if (!signature) return fail(signature.error());
    manifest.release = UpdateRecord{manifest.version, std::move(*url), std::move(*signature)};
    return manifest;
}

Result<std::optional<UpdateRecord>> offered_update(const ReleaseManifest& manifest,
                                                   std::string_view current_version) {
    auto current = parse_semver(current_version);
    if (!current) return fail("running version: " + current.error());
    auto offered = parse_semver(manifest.version);
    if (!offered) return fail("update manifest: " + offered.error());
    if (!manifest.release || compare_semver(*offered, *current) <= 0) {
        return std::optional<UpdateRecord>();
    }
    return std::optional<UpdateRecord>(*manifest.release);
}

std::string release_trusted_comment(std::string_view version) {
    return "quorvane " + std::string(version);
}

}  // namespace qv
