#pragma once
// Whole-file, non-waiting exclusive locks that last as long as their descriptor.
//
// The lock belongs to the open file description (flock), so a second open of the same file,
// in this process or another, is refused; the descriptor is O_CLOEXEC, so a spawned child
// never carries the lock past our exit.

#include <filesystem>

#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

// Opens (creating when missing, 0600, never truncating) a file used only for its lock. A
// symbolic link in its place is refused (ELOOP), never followed.
Result<UniqueFd> open_lock_file(const std::filesystem::path& path);

// Takes an exclusive lock on the whole file without waiting. Errors are OS error texts
// (EWOULDBLOCK when someone else holds it).
Status try_lock_exclusive(int fd);

}  // namespace qv
