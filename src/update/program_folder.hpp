#pragma once
// The running program's folder and the operating-system steps of an install: a sibling folder
// to extract into, the swap of the two folders in one step, the watch that puts the previous
// release back when the new one ends before its start is ready, and the start of the new program
// in place of this process. The only file of the updater that includes OS headers.

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

// The folder holding the running executable (/proc/self/exe).
Result<std::filesystem::path> running_program_folder();

// A folder a release may replace holds nothing but release files: swapping any other folder (a
// package manager's bin folder, a build tree) would throw its other files away.
Status check_program_folder(const std::filesystem::path& folder);

// A new, empty folder beside `folder` (".<name>.update-XXXXXX") with the same mode.
Result<std::filesystem::path> make_sibling_folder(const std::filesystem::path& folder);

// A new, empty, owner-only folder in the temporary folder, for a check of a new release to
// build its core in.
Result<std::filesystem::path> make_scratch_folder();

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

// The variable naming the descriptor a starting program writes one byte to once its start is
// ready: the watch of an update, or a release maker's trial.
inline constexpr const char* kReadyFdVariable = "QUORVANE_READY_FD";

// Starts the watch of the new release in `folder`, the previous one being in `old_release`: a
// small process, not our child, that outlives the exec of the new program. When this process
// ends before a byte arrives on the returned descriptor, it swaps the folders back, says so on
// the error stream and starts the previous release in its own place. Returns the descriptor to
// hand to the new program (exec_program's `ready`).
Result<UniqueFd> watch_release_start(const std::filesystem::path& folder,
                                     const std::filesystem::path& old_release,
                                     const std::string& version,
                                     const LibraryVariables& library_only);

// Replaces this process's image with `program` (no arguments, the same environment but what was
// set for libraries alone, which would read as the user's own in the new one). Every
// descriptor above 2 is closed at exec, whoever opened it, but `ready`, which stays open and is
// named in the new image's environment by kReadyFdVariable; ignored signals and the signal mask
// are reset. Returns only when the exec failed, with everything as it was.
Status exec_program(const std::filesystem::path& program, std::optional<int> ready,
                    const LibraryVariables& library_only);

// At the start of the program, before any other thread exists: the descriptor kReadyFdVariable
// names, when it is a pipe, kept from the program's children; the variable is removed.
std::optional<UniqueFd> take_ready_descriptor();

// The program's start is ready: one byte goes to the ready descriptor, which closes, and only
// then what earlier installs left beside `folder` is removed (remove_leftover_releases): the
// previous release stays until the new one has proved it starts.
void report_start_ready(std::optional<UniqueFd>& ready, const std::filesystem::path& folder);

}  // namespace qv
