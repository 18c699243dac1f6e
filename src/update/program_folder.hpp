#pragma once
// The running program's folder and the operating-system steps of an install: a sibling folder
// to extract into, the swap of the two folders in one step, the watch that puts the previous
// release back when the new one does not start well, and the start of the new program in place
// of this process. The only file of the updater that includes OS headers.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The variable naming the descriptor a starting program reports its start on: the watch of an
// update, or a release maker's trial. It writes kReadyByte once its window is up (the page
// loaded and drew), then kSettledByte when it was still well a settle time later, or
// kFailedByte when its page failed before that.
inline constexpr const char* kReadyFdVariable = "QUORVANE_READY_FD";
inline constexpr char kReadyByte = 'r';
inline constexpr char kSettledByte = 'k';
inline constexpr char kFailedByte = 'f';

// The single-instance lock an update's new program inherits (held across the exec, so a launch
// during its start finds it taken and waits or hands over to it), and the variable naming it.
inline constexpr const char* kInstanceLockFdVariable = "QUORVANE_INSTANCE_LOCK_FD";

// What a watch that put the previous release back tells it: the refused version and why.
inline constexpr const char* kPutBackVersionVariable = "QUORVANE_UPDATE_PUT_BACK";
inline constexpr const char* kPutBackReasonVariable = "QUORVANE_UPDATE_PUT_BACK_REASON";

struct StartWatchLimits {
    // The new program must report its start ready within this...
    std::chrono::milliseconds ready;
    // ...and settled within this after it.
    std::chrono::milliseconds settled;
};

// Starts the watch of the new release in `folder`, the previous one being in `old_release`: a
// small process, not our child, that outlives the exec of the new program. When this process
// ends before it reported its start settled, reports it failed, or misses a limit (it is then
// ended, SIGTERM first), the watch swaps the folders back, says why on the error stream and
// starts the previous release in its own place, telling it the version and the reason
// (kPutBackVersionVariable) and handing it `instance_lock`, which it holds meanwhile. Returns the
// descriptor to hand to the new program (exec_program's `ready`).
Result<UniqueFd> watch_release_start(const std::filesystem::path& folder,
                                     const std::filesystem::path& old_release,
                                     const std::string& version, StartWatchLimits limits,
                                     std::optional<int> instance_lock,
                                     const LibraryVariables& library_only);

// A descriptor the new image keeps, named in its environment by `variable`.
struct HandedDescriptor {
    int fd = -1;
    const char* variable = nullptr;
};

// Replaces this process's image with `program` (no arguments, the same environment but what was
// set for libraries alone, which would read as the user's own in the new one). Every
// descriptor above 2 is closed at exec, whoever opened it, but the handed ones, which stay open
// and are named in the new image's environment; ignored signals and the signal mask are reset.
// This process's children that have ended are reaped first, so none is a zombie of the new
// image. Returns only when the exec failed, with everything as it was.
Status exec_program(const std::filesystem::path& program,
                    const std::vector<HandedDescriptor>& handed,
                    const LibraryVariables& library_only);

// At the start of the program, before any other thread exists: the descriptor `variable` names,
// when it is open and of that kind (a pipe, or a regular file for the lock), kept from the
// program's children; the variable is removed.
std::optional<UniqueFd> take_ready_descriptor();
std::optional<UniqueFd> take_instance_lock_descriptor();

// The release a watch put back in place of an update that failed its start, as the watch told
// the previous release (taken out of the environment at the start, before any other thread).
struct PutBack {
    std::string version;
    // One of the reasons of start_reason_text; empty when the watch gave none.
    std::string reason;
};
std::optional<PutBack> take_put_back();

// The reasons a watch gives, and the words for each on the error stream.
inline constexpr const char* kStartEndedReason = "start-ended";
inline constexpr const char* kStartLimitReason = "start-limit";
inline constexpr const char* kPageFailedReason = "page-failed";
inline constexpr const char* kSettleEndedReason = "settle-ended";
inline constexpr const char* kSettleLimitReason = "settle-limit";
std::string start_reason_text(std::string_view reason, StartWatchLimits limits);

// The program's side of the watch. Without a descriptor (a start nobody watches), ready removes
// what earlier installs left beside `folder` at once; watched, ready tells the watch, and only
// settled, once the watch can no longer put the previous release back, removes it. Failed tells
// the watch the page failed (it then puts the previous release back when this program ends).
class StartReport {
  public:
    StartReport(std::optional<UniqueFd> descriptor, std::filesystem::path folder)
        : descriptor_(std::move(descriptor)), folder_(std::move(folder)) {}

    bool watched() const { return descriptor_.has_value(); }
    void ready();
    void settled();
    void failed();

  private:
    std::optional<UniqueFd> descriptor_;
    std::filesystem::path folder_;
};

}  // namespace qv
