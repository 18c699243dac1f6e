#pragma once
// Where the programs and folders the runtime needs are: the shell that runs services, actions
// and runners, a leading "~" in a user's path, the docker client (looked up once per run), and
// the key under which folders are compared.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders.hpp"

namespace qv {

// `pwsh` when it is on PATH (its absolute path), otherwise "/bin/bash" (not checked: a missing
// shell shows up as a spawn failure). Looked up again at every call.
std::string resolve_shell(const EnvLookup& env = process_env());

// True when `shell` (a path or a name) is PowerShell.
bool is_pwsh(const std::string& shell);

// The arguments that make `shell` run one command line: pwsh gets "-NoLogo", "-Command" and the
// command; any other shell "-c" and the command. The command is passed unchanged.
std::vector<std::string> shell_command_args(const std::string& shell, const std::string& command);

// A leading "~" expanded with HOME: "~" alone, "~/rest" and "~\rest" (HOME's trailing
// separators of that kind dropped first). Without HOME, and for any other path ("~user",
// a "~" further on), the path is returned unchanged.
std::string expand_user_path(const std::string& path, const EnvLookup& env = process_env());

// Finds docker once and remembers the answer, "not there" included; callers that ask while the
// search runs wait for it and take its answer.
class DockerLocator {
  public:
    using Search = std::function<std::optional<std::string>()>;
    explicit DockerLocator(Search search) : search_(std::move(search)) {}
    std::optional<std::string> get();

  private:
    Search search_;
    std::mutex mutex_;
    bool done_ = false;
    std::optional<std::string> path_;
};

// The absolute path of the `docker` client on our PATH, looked up once per run.
std::optional<std::string> docker_path();

// The folder key: the canonical path (links resolved) when the path exists, otherwise the text
// as given. No case folding: Linux names are case-sensitive.
std::string normalize_path_for_compare(const std::string& path);

}  // namespace qv
