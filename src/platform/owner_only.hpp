#pragma once
// Owner-only checks of files and folders: what the agent storage and the bridge trust before
// they read a token or a socket path. Nothing here follows a symbolic link, and opening never
// blocks on a FIFO.

#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

enum class EntryKind { Folder, Regular, Link, Other };

// The kind of a path's own entry (lstat); the errno when it cannot be looked up.
Result<EntryKind, int> entry_kind(const std::filesystem::path& path);

// Opens a folder or a regular file for reading: O_NOFOLLOW, O_NONBLOCK, O_CLOEXEC.
Result<UniqueFd, int> open_entry(const std::filesystem::path& path, bool folder);

// The open entry is of the expected kind, belongs to our effective user, has no group or other
// permission bits, and carries no extended ACL (neither an access ACL nor, on a folder, a
// default ACL that files created inside would inherit).
Status check_owner_only(int fd, bool folder);

// Creates one folder level 0700; the errno when it cannot.
Result<void, int> make_private_folder(const std::filesystem::path& path);

// The resolved absolute path (links and "." / ".." resolved).
Result<std::filesystem::path> resolved_path(const std::filesystem::path& path);

}  // namespace qv
