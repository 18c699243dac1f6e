#include "diagnostics/panic.hpp"

#include <cstring>

#include "platform/fatal_signals.hpp"
#include "platform/file_io.hpp"

namespace qv {

std::unique_ptr<PanicMarker> PanicMarker::prepare(UniqueFd metadata,
                                                  std::shared_ptr<DiagnosticsShared> shared) {
    const std::string& session = shared->session_id;
    if (session.size() > kPanicPayloadMax) return nullptr;
    std::unique_ptr<PanicMarker> marker(new PanicMarker());
    marker->length_ = static_cast<uint32_t>(session.size());
    std::memcpy(marker->image_.data() + kFrameHeaderBytes, session.data(), session.size());
    frame_header_into(marker->image_.data(), marker->image_.data() + kFrameHeaderBytes,
                      marker->length_, 0);
    marker->metadata_ = std::move(metadata);
    marker->shared_ = std::move(shared);
    return marker;
}

bool PanicMarker::write() noexcept {
    if (!shared_->enabled.load(std::memory_order_acquire) ||
        shared_->degraded.load(std::memory_order_acquire))
        return false;
    // Claimed before the write is tried: a failed write is never repeated.
    if (written_.exchange(true, std::memory_order_acq_rel)) return false;
    unsigned char frame[kPanicMarkerBytes];
    std::memcpy(frame, image_.data(), sizeof frame);
    frame_header_into(frame, frame + kFrameHeaderBytes, length_,
                      shared_->generation.load(std::memory_order_acquire));
    (void)write_at_once(metadata_.get(), frame, sizeof frame, kPanicOffset);
    return true;
}

namespace {

// The installed marker: set once, never freed, read by the hook from any thread.
std::atomic<PanicMarker*> g_marker{nullptr};

void write_installed_marker() noexcept {
    if (PanicMarker* marker = g_marker.load(std::memory_order_acquire)) marker->write();
}

}  // namespace

bool install_panic_marker(UniqueFd metadata, std::shared_ptr<DiagnosticsShared> shared) {
    auto marker = PanicMarker::prepare(std::move(metadata), std::move(shared));
    if (!marker) return false;
    PanicMarker* expected = nullptr;
    if (!g_marker.compare_exchange_strong(expected, marker.get(), std::memory_order_acq_rel))
        return false;
    marker.release();
    return install_fatal_hook(write_installed_marker);
}

bool arm_panic_marker(const Diagnostics& diagnostics, const std::filesystem::path& store_folder) {
    if (!diagnostics.status().healthy) return false;
    auto metadata = open_file(store_folder / "metadata", FileAccess::WriteExisting);
    if (!metadata) return false;
    return install_panic_marker(std::move(*metadata), diagnostics.shared_ptr());
}

}  // namespace qv
