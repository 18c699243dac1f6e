#pragma once
// The update manifest "updates/latest.json" and the update record a check makes of it:
//   {"version": "1.4.0", "pub_date": "...", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of .minisig>"}}}
// The manifest is not signed; the release archive is, and its trusted comment must name the
// manifest's version, so an old signed archive cannot be offered under a newer number.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qv {

// What a check found: everything the download and the install need.
struct UpdateRecord {
    std::string version;    // as the manifest writes it, in full
    std::string url;        // the release archive
    std::string signature;  // base64 of the minisign signature file
};

struct ReleaseManifest {
    std::string version;
    // The entry of the platform asked for; none when the manifest has no entry for it.
    std::optional<UpdateRecord> release;
};

// Strict JSON (repeated keys refused); "version" must be a semantic version, "platforms" an
// object; "pub_date" and "notes", when present, texts. Other platforms' entries are not read.
Result<ReleaseManifest> read_release_manifest(std::string_view text, std::string_view platform);

// The update a manifest offers to a program of current_version: its record when the manifest
// has this platform's entry and a version of higher precedence; none otherwise.
Result<std::optional<UpdateRecord>> offered_update(const ReleaseManifest& manifest,
                                                   std::string_view current_version);

// The trusted comment the release archive's signature must carry.
std::string release_trusted_comment(std::string_view version);

}  // namespace qv
