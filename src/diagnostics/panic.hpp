#pragma once
// The panic marker: one 128-byte frame that the process's panic hook writes into the panic
// area of the store's "metadata" file, at most once per run and only while recording is on and
// the store healthy, so the next start can tell a known panic from any other unclean end. The
// hook is the program's only fatal-error hook (platform/fatal_signals.hpp): it runs on the
// dying thread with async-signal-safe calls alone, then hands over to the previous handler.

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>

#include "diagnostics/recorder.hpp"
#include "diagnostics/storage.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

class PanicMarker {
  public:
    // The marker image for this run's session; none when the session id is longer than 64
    // bytes (panics then keep the default report).
    static std::unique_ptr<PanicMarker> prepare(UniqueFd metadata,
                                                std::shared_ptr<DiagnosticsShared> shared);

    // Writes the marker with the current generation, once, when recording is enabled and not
    // degraded; true when this call made the write. Allocates nothing and takes no lock.
    bool write() noexcept;

    const std::array<unsigned char, kPanicMarkerBytes>& image() const { return image_; }

  private:
    PanicMarker() = default;
    UniqueFd metadata_;
    std::shared_ptr<DiagnosticsShared> shared_;
    std::array<unsigned char, kPanicMarkerBytes> image_{};
    uint32_t length_ = 0;
    std::atomic<bool> written_{false};
};

// Installs the marker as the process's panic hook, for the rest of the run. False when none was
// installed (a session id over 64 bytes, or a hook already in place).
bool install_panic_marker(UniqueFd metadata, std::shared_ptr<DiagnosticsShared> shared);

// The last start-up step: only when the writer reports the store healthy, opens the existing
// "metadata" file for writing and installs the marker. True when the hook was installed.
bool arm_panic_marker(const Diagnostics& diagnostics, const std::filesystem::path& store_folder);

}  // namespace qv
