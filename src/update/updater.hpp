#pragma once
// The updater: the one record of where the program stands in updating itself, every change of
// which is published as "update-state" while its lock is held (so events leave in revision
// order), and the steps that change it: the check, the download with its verification, the
// finish (which asks the runtime's finalization gate what still holds a restart back) and the
// install task. The plug-in does the network and file work; the updater only sequences it.
//
// Lock order: the Updater before the gate (a finish asks the gate under the Updater's lock).
// The install task's failure path takes the gate, then clears quitting, then takes the Updater,
// one after the other.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "diagnostics/operation.hpp"
#include "host/app_shell.hpp"
#include "services/admission.hpp"
#include "update/plugin.hpp"

namespace qv {

using AppHandle = std::shared_ptr<AppShell>;

inline constexpr const char* kUpdatePendingText = "An update is already pending.";
inline constexpr const char* kDownloadUnavailableText = "Update download is not available.";
inline constexpr const char* kNoCandidateText = "No update candidate is available.";
inline constexpr const char* kAttemptNotReadyText = "This update attempt is no longer ready.";
inline constexpr const char* kNoVerifiedUpdateText = "No verified update is available.";
inline constexpr const char* kExplicitClickText = "Restart to update requires an explicit click.";
inline constexpr const char* kInvalidDeferralText = "Invalid update deferral.";

// The revision stops rising here (the largest integer a JavaScript number holds exactly).
inline constexpr uint64_t kMaxUpdateRevision = 9007199254740991;

enum class CheckOrigin { Startup, Manual };
enum class UpdateStage { Check, Download, Verify, Install, Restart, ConfigSave };
enum class UpdateRetry { Check, Download, Finish };
enum class FinishMode { Automatic, Manual, Defer };

const char* check_origin_name(CheckOrigin origin);
const char* update_stage_name(UpdateStage stage);
const char* update_retry_name(UpdateRetry retry);
std::optional<FinishMode> finish_mode_from_text(std::string_view text);
std::optional<UpdateBlocker> update_blocker_from_text(std::string_view text);

// The kinds of status, each with its fields in the order they are written.
namespace update_kind {
struct Idle {};
struct Checking {
    CheckOrigin origin = CheckOrigin::Manual;
};
struct UpToDate {};
struct Available {
    std::string version;
};
struct Downloading {
    std::string attempt_id;
    std::string version;
    std::optional<uint8_t> percent;  // none while the size is not known
};
struct Verifying {
    std::string attempt_id;
    std::string version;
};
struct Ready {
    std::string attempt_id;
    std::string version;
    bool manual_only = false;
    std::vector<UpdateBlocker> blocked_by;
};
struct Installing {
    std::string attempt_id;
    std::string version;
};
struct Restarting {
    std::string attempt_id;
    std::string version;
};
// The kind "error". It carries no message: why a step failed goes to diagnostics only.
struct Failed {
    UpdateStage stage = UpdateStage::Check;
    std::optional<std::string> version;
    std::optional<std::string> attempt_id;
    UpdateRetry retry = UpdateRetry::Check;
};
}  // namespace update_kind

using UpdateStatusBody =
    std::variant<update_kind::Idle, update_kind::Checking, update_kind::UpToDate,
                 update_kind::Available, update_kind::Downloading, update_kind::Verifying,
                 update_kind::Ready, update_kind::Installing, update_kind::Restarting,
                 update_kind::Failed>;

struct UpdateStatus {
    uint64_t revision = 0;
    UpdateStatusBody body;
};

// {"revision", "kind", then the kind's fields in declaration order}; every field always present.
OrderedJson to_json(const UpdateStatus& status);

// The percent a download shows: received × 100 ÷ Content-Length (saturating, at most 100), or
// none when the length is absent or zero.
std::optional<uint8_t> download_percent(uint64_t received, std::optional<uint64_t> content_length);

// The diagnostics fact "version": the version when it is 1 to 64 bytes of ASCII letters,
// digits, ".", "+" and "-"; "unknown" otherwise.
std::string update_version_fact(std::string_view version);

class Updater {
  public:
    struct State {
        UpdateStatusBody status = update_kind::Idle{};
        uint64_t revision = 0;
        // Rises only when a download starts; the attempt id is "update-" and its value.
        uint64_t attempt_counter = 0;
        // Kept for the rest of the run once a check found it.
        std::optional<UpdateRecord> candidate;
        std::optional<std::string> verified_download;
        bool manual_only = false;
        bool automatic_attempted = false;
        // The version whose start a watch found failing at this start, which put this release
        // back: shown as a failed install.
        std::optional<std::string> put_back_version;
        // The last version a watch put back, at this start or an earlier one (kept in the data
        // folder): never again finished without an explicit click.
        std::optional<std::string> refused_version;
    };

    explicit Updater(std::shared_ptr<UpdatePlugin> plugin) : plugin_(std::move(plugin)) {}

    UpdatePlugin& plugin() const { return *plugin_; }

    // The desktop program's own clean-up before it leaves for a new version: it lets go of its
    // single-instance lock and socket, so the new program does not hand over to this one.
    void set_shell_cleanup(std::function<void()> cleanup);
    void run_shell_cleanup();

    Guarded<State> state;

  private:
    std::shared_ptr<UpdatePlugin> plugin_;
    std::mutex cleanup_mutex_;
    std::function<void()> shell_cleanup_;
};

using UpdaterHandle = std::shared_ptr<Updater>;

// The body of "update_state": the current status with its revision.
Result<UpdateStatus> current_update_status(Updater& updater);

// Begins a check (status checking, the check task started) or refuses with kUpdatePendingText
// while a step is under way or a candidate is held.
Status begin_update_check(const AppHandle& app, const UpdaterHandle& updater, CheckOrigin origin);

// At the start of a release a watch put back in place of `version` (for `reason`, a word of the
// watch): the install's failure is recorded (operation "install", failed, with the reason) and
// published as an install error of that version, which a start-up check leaves shown; the
// version is kept in kRefusedUpdateFile.
void note_put_back(AppShell& app, Updater& updater, const std::string& version,
                   const std::string& reason);

// The file in the data folder that keeps the last version a watch put back, so that a later
// start, told nothing by a watch, still finishes it only by an explicit click.
inline constexpr const char* kRefusedUpdateFile = "refused-update";

// At the start: the version kept in kRefusedUpdateFile, if any, becomes the refused version.
void recall_refused_update(AppShell& app, Updater& updater);

// The last step of the desktop program's start-up: a silent check whose refusal is ignored.
void run_startup_update_check(const AppHandle& app);

// "install_update": starts a new attempt's download from available, or after a failed download.
Status install_update(const AppHandle& app, const UpdaterHandle& updater);

// "finish_update": installs, defers or reports what blocks the restart (see the texts above and
// the gate's kFinalizingText).
Status finish_update(const AppHandle& app, const UpdaterHandle& updater,
                     const std::string& attempt_id, FinishMode mode,
                     std::optional<UpdateBlocker> reason);

// "restart_for_update": a manual finish of the current attempt.
Status restart_for_update(const AppHandle& app, const UpdaterHandle& updater);

// The main window left the user's view: an attempt that is downloading, verifying or ready
// then waits for an explicit action, and a ready one is published again as blocked by
// "window-hidden".
void note_window_hidden(AppShell& app, Updater& updater);

// What runs just before the program leaves for the new version: the runtime's shut-down, the
// diagnostics exit flush, the shell's clean-up. The agent endpoint is deliberately left alone.
void before_update_exit(AppShell& app, Updater& updater);

}  // namespace qv
