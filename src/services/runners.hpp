#pragma once
// Runners: free interactive shells the user opens in any folder, each an ordinary terminal
// session whose id begins with "runner:". This module starts and stops them, reads and changes
// the shell's folder, lists them, and owns the prompt hook that makes the shell report when it
// waits at its prompt. Each runner has one thread that waits for its shell.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "services/process.hpp"

namespace qv {

inline constexpr const char* kInvalidRunnerId = "invalid runner id";
inline constexpr const char* kTerminalExists = "terminal already exists";
inline constexpr const char* kFolderNotAvailable = "folder is not available";
inline constexpr const char* kNotADirectory = "folder is not a directory";
inline constexpr const char* kTerminalUnavailable = "terminal is unavailable";
inline constexpr const char* kFinishInput =
    "finish the terminal input or foreground command before changing folder";
inline constexpr const char* kFinishForeground =
    "finish the foreground command before changing folder";
inline constexpr const char* kCannotInspectFolder = "cannot inspect shell folder";
inline constexpr const char* kControlCharacter = "folder path contains a control character";

// One item of "runner_sessions".
struct RunnerListing {
    std::string id;
    std::optional<std::string> project_id;
    uint32_t n = 0;
    std::string cwd;
};

// {"id", "project_id" (or null), "n", "cwd"}.
OrderedJson to_json(const RunnerListing& runner);

// The shell command of a runner: pwsh with its prompt-wrapping script, or bash with the hook
// file `hook` as its rc file.
std::vector<std::string> runner_shell_args(const std::string& shell,
                                           const std::filesystem::path& hook);

// What runner_cd types: a cd of the folder in single quotes, then a carriage return.
std::string runner_cd_command(const std::string& shell, const std::string& folder);

// The text for a PowerShell single-quoted string: each of the five characters PowerShell takes
// as a single quote (', U+2018, U+2019, U+201A, U+201B) doubled.
std::string powershell_single_quoted(std::string_view text);

// Starts the runner `id` in the folder `path` ("~" expanded). The bash hook file is written
// into `runtime_dir`.
Status start_runner(const ManagerHandle& manager, const std::filesystem::path& runtime_dir,
                    const std::string& id, const std::string& path,
                    std::optional<std::string> project_id, uint32_t n);

// Forgets the runner and kills its tree, again after timings.runner_rekill. Never fails; an id
// that is not a runner id changes nothing.
void stop_runner(ProcessManager& manager, const std::string& id);

// Types a change of folder into the runner's shell when it waits idle at its prompt.
Status runner_cd(ProcessManager& manager, const std::string& id, uint64_t generation,
                 const std::string& path);

// The shell's current folder (as of its last prompt); once the shell has ended, the folder it
// was in when its terminal last showed output.
Result<std::string> runner_cwd(ProcessManager& manager, const std::string& id);

// The runners whose folder can be read, in id order.
Result<std::vector<RunnerListing>> runner_sessions(ProcessManager& manager);

}  // namespace qv
