#pragma once
// The running program's folder and the operating-system steps of an install: a sibling folder
// to extract into, the swap of the two folders in one step, and the start of the new program in
// place of this process. The only file of the updater that includes OS headers.

#include <filesystem>

#include "common/result.hpp"

namespace qv {

// The folder holding the running executable (/proc/self/exe).
Result<std::filesystem::path> running_program_folder();

// A folder a release may replace holds nothing but release files: swapping any other folder (a
// package manager's bin folder, a build tree) would throw its other files away.
Status check_program_folder(const std::filesystem::path& folder);

// A new, empty folder beside `folder` (".<name>.update-XXXXXX") with the same mode.
Result<std::filesystem::path> make_sibling_folder(const std::filesystem::path& folder);

// Removes what earlier installs left beside `folder`: its hidden ".<name>.update-*" siblings,
// the release an install replaced (kept until the new program started) or a staging folder
// an install did not finish. Nothing is removed beside a folder check_program_folder refuses.
void remove_leftover_releases(const std::filesystem::path& folder);

// Swaps the two names in one step (renameat2 RENAME_EXCHANGE), then flushes their parent. A
// failure leaves both names as they were.
Status exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

// Flushes a file's contents to disk.
Status flush_file(const std::filesystem::path& path);

// Removes a folder and everything in it; what cannot be removed stays.
void remove_folder(const std::filesystem::path& folder);

// Replaces this process's image with `program` (no arguments, the same environment). Every
// descriptor above 2 is closed at exec, whoever opened it, and ignored signals and the signal
// mask are reset. Returns only when the exec failed, with everything as it was.
Status exec_program(const std::filesystem::path& program);

}  // namespace qv
