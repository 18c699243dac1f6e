#pragma once
// The release archive: a gzip-compressed tar of the program folder, holding exactly the two
// programs, the keeper of their process trees and the desktop entry as regular files at its top
// level ("./" prefixes allowed). Anything else (another name, "..", an absolute path, a folder, a
// link, a device) refuses the whole archive before a single byte is written.

#include <array>
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace qv {

// The files of a program folder, which a release replaces as a whole. The desktop program is
// the one a finished install starts.
inline constexpr std::string_view kDesktopProgram = "quorvane";
inline constexpr std::string_view kBridgeProgram = "quorvane-mcp";
inline constexpr std::string_view kKeeperProgram = "quorvane-keeper";
inline constexpr std::string_view kDesktopEntry = "com.mirtoll.quorvane.desktop";
inline constexpr std::array<std::string_view, 4> kReleaseFiles = {kDesktopProgram, kBridgeProgram,
                                                                  kKeeperProgram, kDesktopEntry};
// The programs among them: each must load here, every symbol bound, before an install.
inline constexpr std::array<std::string_view, 3> kReleasePrograms = {
    kDesktopProgram, kBridgeProgram, kKeeperProgram};

// Checks every entry, then extracts into `folder` (existing and empty) with libarchive's secure
// flags: programs 0755, the desktop entry 0644, every file flushed to disk.
Status extract_release(std::string_view archive, const std::filesystem::path& folder);

}  // namespace qv
