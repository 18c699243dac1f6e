#pragma once
// The user's file manager, asked to show one item selected: the freedesktop FileManager1
// interface on the session bus (GDBus, in process), and when nothing answers there, xdg-open on
// the item's folder. Whatever is started belongs to the user's session, not to us.

#include <string>

#include "common/result.hpp"
#include "platform/folders.hpp"
#include "platform/spawn.hpp"

namespace qv {

// `path` must be absolute. The error says why both ways failed.
// The fallback, xdg-open, gets our environment without `library_only`.
Status show_in_file_manager(const std::string& path, const LibraryVariables& library_only,
                            const EnvLookup& env = process_env());

}  // namespace qv
