#pragma once
// The program's update plug-in: the manifest over HTTPS, the release archive downloaded whole
// into memory and checked against the minisign key, and the install that swaps the program
// folder with the extracted release and starts the new program in place of this process.
//
// An install fails as any other until the shut-down: a release whose programs would not start
// here is refused before the swap (check_release_starts). Past the shut-down the program cannot
// return to its state: a watch that outlives the exec (watch_release_start) sees a new program
// that cannot be started, or that ends before its start is ready, swaps the folders back and
// starts the previous release, told nothing but what is written to the error stream.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/timings.hpp"
#include "host/app_shell.hpp"
#include "platform/spawn.hpp"
#include "update/app_manifest.hpp"
#include "update/plugin.hpp"
#include "update/program_folder.hpp"
#include "update/updater.hpp"

namespace qv {

// The desktop program's check mode, "quorvane --check-start <folder>": it loads, builds its core
// in that folder, shuts it down and prints this line, with no window and exit code 0.
inline constexpr const char* kStartCheckOption = "--check-start";
inline constexpr const char* kStartCheckAnswer = "quorvane: the core started";

struct ReleaseSettings {
    std::string endpoint = kUpdateEndpoint;
    std::string public_key = kUpdatePublicKey;
    std::string platform = kUpdatePlatform;
    std::string current_version = QUORVANE_VERSION;
    // The folder an install replaces; empty when it cannot be known (installing then fails).
    std::filesystem::path program_folder;
    // A CA bundle trusted instead of the system's.
    std::optional<std::string> ca_file;
    // Plain http besides https (a test's loopback server).
    bool allow_http = false;
    uint64_t max_manifest_bytes = uint64_t{1} << 20;
    // The whole release is held in memory until it is installed.
    uint64_t max_release_bytes = uint64_t{512} << 20;
    std::chrono::milliseconds connect_limit = Timings{}.update_connect_limit;
    std::chrono::milliseconds stall_limit = Timings{}.update_stall_limit;
    std::chrono::milliseconds loader_check_limit = Timings{}.update_loader_check_limit;
    // The watch of the new program's start (watch_release_start).
    std::chrono::milliseconds start_limit = Timings{}.update_start_limit;
    std::chrono::milliseconds settled_limit = Timings{}.update_settled_limit;
    // The single-instance lock this program holds, handed to the new program across the exec.
    std::optional<int> instance_lock;
    // What the program set for libraries alone: the new release's checks and start lack it.
    LibraryVariables library_only;
};

// The program as built: the application manifest's endpoint and key, and the folder of the
// running executable.
ReleaseSettings this_program_release_settings(const Timings& timings);

class ReleasePlugin final : public UpdatePlugin {
  public:
    // The program passes this_program_release_settings(); a test its own server, key and folder.
    explicit ReleasePlugin(ReleaseSettings settings) : settings_(std::move(settings)) {}

    Result<std::optional<UpdateRecord>> check() override;
    Result<std::string> download(const UpdateRecord& record,
                                 const DownloadProgress& progress) override;
    InstallStatus install(const UpdateRecord& record, const std::string& bytes,
                          const std::function<void()>& before_exit) override;

    const ReleaseSettings& settings() const { return settings_; }

  private:
    ReleaseSettings settings_;
};

// Whether the release in `folder` would start here: the loader each program names loads it with
// every symbol bound (a keeper linked statically names none: its file is checked instead), the
// bridge answers --version with exit 0, and the desktop program answers its check mode in a
// scratch folder, each within the limit (no standard input, of our environment only PATH, LANG
// and LD_LIBRARY_PATH: none of the user's tokens).
// A refusal is "invalid", or "timeout" / "spawn" when a program did not answer or could not be
// started at all; its reason names the check ("loader", "bridge-version", "start-check").
InstallStatus check_release_starts(const std::filesystem::path& folder,
                                   std::chrono::milliseconds limit,
                                   const LibraryVariables& library_only);

// Makes the Updater over the release plug-in and registers it as managed state: the desktop
// program does this before its window exists, with this_program_release_settings(); the
// headless harness with a test's server, key and folder. What an earlier install left beside the
// program folder goes once the start is ready (report_start_ready).
// `put_back`: the release a watch put back in place of this start (take_put_back), noted at
// once, which records it only where the diagnostics already run (the harness registers after
// start_core; the desktop program, whose window needs the Updater first, has setup_app note it).
UpdaterHandle register_updater(AppShell& app, ReleaseSettings settings,
                               std::optional<PutBack> put_back = std::nullopt);

// The check mode of a release maker's trial, "quorvane --check-release <folder>": the checks an
// install runs on the release in that folder (check_release_starts), with the same limits. It
// prints kReleaseCheckAnswer and returns 0, or prints the refusal's text and returns 1.
inline constexpr const char* kReleaseCheckOption = "--check-release";
inline constexpr const char* kReleaseCheckAnswer = "quorvane: the release would be installed here";
int run_release_check(const std::filesystem::path& folder);

}  // namespace qv
