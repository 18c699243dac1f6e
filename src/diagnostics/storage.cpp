#include "diagnostics/storage.hpp"

#include <algorithm>
#include <bitset>
#include <limits>
#include <set>

#include "common/json.hpp"
#include "common/os_error.hpp"
#include "diagnostics/registry.hpp"
#include "diagnostics/store_shared.hpp"
#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"

namespace qv {

namespace fs = std::filesystem;

Unexpected<StoreError> store_fail(StoreErrorKind kind, std::string detail) {
    return fail_with(StoreError{kind, std::move(detail)});
}

Unexpected<StoreError> system_fail(std::string text) {
    return store_fail(StoreErrorKind::System, std::move(text));
}

uint64_t add_saturating(uint64_t a, uint64_t b) {
    return a > kU64Max - b ? kU64Max : a + b;
}

const std::string& zero_header() {
    static const std::string* const zeros = new std::string(kFrameHeaderBytes, '\0');
    return *zeros;
}

// A framed record at offset: the header zeroed first, the payload, then the real header, so
// an interrupted write leaves no valid frame behind.
StoreStatus write_frame_at(const fs::path& folder, std::string_view name, uint64_t offset,
                           std::string_view payload, uint64_t value) {
    if (auto st = write_store_file_at(folder, name, offset, zero_header()); !st) return st;
    if (auto st = write_store_file_at(folder, name, offset + kFrameHeaderBytes, payload); !st)
        return st;
    return write_store_file_at(folder, name, offset, frame_header(payload, value));
}

namespace {

Unexpected<StoreError> os_fail(int errnum) {
    return system_fail(os_error_text(errnum));
}

void put_le(unsigned char* out, uint64_t value, size_t bytes) noexcept {
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t get_le(const unsigned char* in, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

fs::path entry_path(const fs::path& folder, std::string_view name) {
    return folder / std::string(name);
}

}  // namespace

// ---- frames ---------------------------------------------------------------------------------

void frame_header_into(unsigned char* out, const unsigned char* payload, uint32_t length,
                       uint64_t value) noexcept {
    put_le(out, kFrameMagic, 4);
    put_le(out + 4, length, 4);
    put_le(out + 8, value, 8);
    uint64_t checksum = fnv1a64(out, 16) ^ fnv1a64(payload, length);
    put_le(out + 16, checksum, 8);
}

std::string frame_header(std::string_view payload, uint64_t value) {
    std::string header(kFrameHeaderBytes, '\0');
    frame_header_into(reinterpret_cast<unsigned char*>(header.data()),
                      reinterpret_cast<const unsigned char*>(payload.data()),
                      static_cast<uint32_t>(payload.size()), value);
    return header;
}

std::optional<Frame> decode_frame(std::string_view region, uint64_t max_payload) {
    if (region.size() < kFrameHeaderBytes) return std::nullopt;
    auto* p = reinterpret_cast<const unsigned char*>(region.data());
    if (get_le(p, 4) != kFrameMagic) return std::nullopt;
    uint64_t length = get_le(p + 4, 4);
    if (length > max_payload || region.size() - kFrameHeaderBytes < length) return std::nullopt;
    uint64_t checksum = fnv1a64(p, 16) ^ fnv1a64(p + kFrameHeaderBytes, length);
    if (checksum != get_le(p + 16, 8)) return std::nullopt;
    return Frame{get_le(p + 8, 8), region.substr(kFrameHeaderBytes, length)};
}

// ---- file primitives ------------------------------------------------------------------------

std::optional<uint64_t> store_file_capacity(std::string_view name) {
    for (const auto& file : kStoreFiles)
        if (file.name == name) return file.capacity;
    return std::nullopt;
}

StoreStatus write_store_file_at(const fs::path& folder, std::string_view name, uint64_t offset,
                                std::string_view bytes) {
    auto capacity = store_file_capacity(name);
    if (!capacity) return system_fail("not a store file: " + std::string(name));
    if (offset > *capacity || bytes.size() > *capacity - offset)
        return store_fail(StoreErrorKind::TooLarge,
                          "write past the capacity of " + std::string(name));
    auto fd = open_file(entry_path(folder, name), FileAccess::ReadWrite);
    if (!fd) return os_fail(fd.error());
    auto size = file_length(fd->get());
    if (!size) return os_fail(size.error());
    if (*size != *capacity) {
        auto total = store_size(folder);
        if (!total) return fail_with(total.error());
        uint64_t projected = *total < *size ? *capacity : add_saturating(*capacity, *total - *size);
        if (projected > kStoreLimit) return store_fail(StoreErrorKind::StoreFull, "store full");
        if (auto st = set_file_length(fd->get(), *capacity); !st) return system_fail(st.error());
        auto after = store_size(folder);
        if (!after) return fail_with(after.error());
        if (*after > kStoreLimit) return store_fail(StoreErrorKind::StoreFull, "store full");
    }
    if (auto st = write_at(fd->get(), offset, bytes); !st) return system_fail(st.error());
    return {};
}

StoreStatus remove_store_file(const fs::path& folder, std::string_view name) {
    auto removed = remove_file(entry_path(folder, name));
    if (!removed) return system_fail(removed.error());
    if (!*removed) return {};
    auto total = store_size(folder);
    if (!total) return fail_with(total.error());
    if (*total > kStoreLimit) return store_fail(StoreErrorKind::StoreFull, "store full");
    return {};
}

StoreResult<uint64_t> store_size(const fs::path& folder) {
    auto entries = list_entry_sizes(folder);
    if (!entries) return system_fail(entries.error());
    uint64_t total = 0;
    for (const auto& entry : *entries) total = add_saturating(total, entry.size);
    return total;
}

std::optional<uint64_t> store_entry_size(const fs::path& folder, std::string_view name) {
    auto size = entry_size(entry_path(folder, name));
    if (!size) return std::nullopt;
    return *size;
}

StoreResult<std::string> read_store_file(const fs::path& folder, std::string_view name) {
    auto capacity = store_file_capacity(name);
    if (!capacity) return system_fail("not a store file: " + std::string(name));
    auto fd = open_file(entry_path(folder, name), FileAccess::Read);
    if (!fd) {
        if (fd.error() == ENOENT) return std::string();
        return os_fail(fd.error());
    }
    auto size = file_length(fd->get());
    if (!size) return os_fail(size.error());
    if (*size > *capacity)
        return store_fail(StoreErrorKind::Corrupt, std::string(name) + " is over its capacity");
    auto bytes = read_to_end(fd->get());
    if (!bytes) return system_fail(bytes.error());
    if (bytes->size() > *capacity)
        return store_fail(StoreErrorKind::Corrupt, std::string(name) + " is over its capacity");
    return std::move(*bytes);
}

StoreResult<std::optional<StoredFrame>> read_framed_file(const fs::path& folder,
                                                         std::string_view name) {
    auto bytes = read_store_file(folder, name);
    if (!bytes) return fail_with(bytes.error());
    auto frame = decode_frame(*bytes, *store_file_capacity(name) - kFrameHeaderBytes);
    if (!frame) return std::optional<StoredFrame>();
    return std::optional<StoredFrame>(StoredFrame{frame->value, std::string(frame->payload)});
}

StoreStatus sync_store_file(const fs::path& folder, std::string_view name) {
    auto fd = open_file(entry_path(folder, name), FileAccess::WriteExisting);
    if (!fd) return os_fail(fd.error());
    if (auto st = sync_file(fd->get()); !st) return system_fail(st.error());
    return {};
}

StoreStatus replace_store_file(const fs::path& folder, std::string_view name,
                               std::string_view payload, uint64_t value) {
    auto capacity = store_file_capacity(name);
    if (!capacity) return system_fail("not a store file: " + std::string(name));
    if (payload.size() > *capacity - kFrameHeaderBytes)
        return store_fail(StoreErrorKind::TooLarge, "record too large for " + std::string(name));
    // From here on the old frame is invalid.
    if (auto st = write_store_file_at(folder, name, 0, zero_header()); !st) return st;
    if (auto st = sync_store_file(folder, name); !st) return st;
    for (size_t i = 0; i * kStagingChunk < payload.size(); ++i) {
        std::string_view chunk = payload.substr(i * kStagingChunk, kStagingChunk);
        if (auto st = write_store_file_at(folder, "staging", 0, chunk); !st) return st;
        auto staged = read_store_file(folder, "staging");
        if (!staged) return fail_with(staged.error());
        if (staged->size() < chunk.size() ||
            fnv1a64(std::string_view(*staged).substr(0, chunk.size())) != fnv1a64(chunk))
            return store_fail(StoreErrorKind::Corrupt, "staging read back differs");
        if (auto st =
                write_store_file_at(folder, name, kFrameHeaderBytes + i * kStagingChunk, chunk);
            !st)
            return st;
    }
    if (auto st = sync_store_file(folder, name); !st) return st;
    auto written = read_store_file(folder, name);
    if (!written) return fail_with(written.error());
    if (written->size() < kFrameHeaderBytes + payload.size() ||
        fnv1a64(std::string_view(*written).substr(kFrameHeaderBytes, payload.size())) !=
            fnv1a64(payload))
        return store_fail(StoreErrorKind::Corrupt, std::string(name) + " read back differs");
    if (auto st = write_store_file_at(folder, name, 0, frame_header(payload, value)); !st)
        return st;
    if (auto st = sync_store_file(folder, name); !st) return st;
    return remove_store_file(folder, "staging");
}

}  // namespace qv
