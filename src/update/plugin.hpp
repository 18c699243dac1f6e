#pragma once
// What the updater asks of its plug-in: the check, the download with its verification, and
// the install. The updater never looks into the plug-in's errors; it only tells success from
// failure. ReleasePlugin (release_plugin.hpp) is the one the program uses; tests script others.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "update/release_manifest.hpp"

namespace qv {

struct DownloadProgress {
    // Each received chunk's length, with the response's Content-Length when it gives one.
    std::function<void(uint64_t chunk, std::optional<uint64_t> content_length)> chunk;
    // Once, when the body has arrived whole, before the verification.
    std::function<void()> finished;
};

// Why an install failed: the text for the error stream, the failure category its diagnostics
// operation records ("io", "spawn", "invalid", "timeout"; none when empty) and the check that
// refused it (one of the diagnostics registry's words for the fact "reason"; none when empty).
// Neither word carries a path or a program's words; the text does, and goes only to the error
// stream.
struct InstallFailure {
    InstallFailure(std::string text, std::string category = {}, std::string reason = {})
        : text(std::move(text)), category(std::move(category)), reason(std::move(reason)) {}
    std::string text;
    std::string category;
    std::string reason;
};
using InstallStatus = Result<void, InstallFailure>;

class UpdatePlugin {
  public:
    virtual ~UpdatePlugin() = default;

    // Asks the update server: none when it offers nothing newer.
    virtual Result<std::optional<UpdateRecord>> check() = 0;

    // Downloads the record's release and verifies its signature: the verified bytes.
    virtual Result<std::string> download(const UpdateRecord& record,
                                         const DownloadProgress& progress) = 0;

    // Installs the verified release and starts it in place of this process, after calling
    // before_exit. Returns an error when it cannot install, and returns without one only when
    // no exit was needed.
    virtual InstallStatus install(const UpdateRecord& record, const std::string& bytes,
                                  const std::function<void()>& before_exit) = 0;
};

}  // namespace qv
