#include "protocol/private_files.hpp"

#include "platform/file_io.hpp"
#include "platform/owner_only.hpp"

namespace qv {

Status check_private_path(const std::filesystem::path& path, bool folder) {
    if (!path.is_absolute()) return fail(kUnauthorizedText);
    auto kind = entry_kind(path);
    if (!kind) return fail(kAppUnavailableCode);
    if (*kind != (folder ? EntryKind::Folder : EntryKind::Regular)) return fail(kUnauthorizedText);
    auto fd = open_entry(path, folder);
    if (!fd) return fail(kUnauthorizedText);
    if (!check_owner_only(fd->get(), folder)) return fail(kUnauthorizedText);
    return {};
}

Result<std::string> read_private_file(const std::filesystem::path& path, size_t limit) {
    if (!path.is_absolute() || !path.has_relative_path() || path.filename().empty())
        return fail(kUnauthorizedText);
    if (auto st = check_private_path(path.parent_path(), true); !st) return fail(st.error());
    if (auto st = check_private_path(path, false); !st) return fail(st.error());
    auto fd = open_entry(path, false);
    if (!fd) return fail(kUnauthorizedText);
    if (!check_owner_only(fd->get(), false)) return fail(kUnauthorizedText);
    auto size = file_length(fd->get());
    if (!size || *size > limit) return fail(kUnauthorizedText);
    // One byte more than the limit shows a file that grew after its size was read.
    auto bytes = read_to_end(fd->get(), limit + 1);
    if (!bytes || bytes->size() > limit) return fail(kUnauthorizedText);
    return std::move(*bytes);
}

}  // namespace qv
