#include "platform/shell.hpp"

#include <limits.h>
#include <stdlib.h>

#include "platform/spawn.hpp"

namespace qv {

std::string resolve_shell(const EnvLookup& env) {
    if (auto path = env("PATH")) {
        if (auto pwsh = find_on_path("pwsh", *path)) return *pwsh;
    }
    return "/bin/bash";
}

bool is_pwsh(const std::string& shell) {
    return std::filesystem::path(shell).filename() == "pwsh";
}

std::vector<std::string> shell_command_args(const std::string& shell, const std::string& command) {
    if (is_pwsh(shell)) return {"-NoLogo", "-Command", command};
    return {"-c", command};
}

std::string expand_user_path(const std::string& path, const EnvLookup& env) {
    auto home = env("HOME");
    if (!home) return path;
    if (path == "~") return *home;
    if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
        while (!home->empty() && home->back() == path[1]) home->pop_back();
        return *home + path[1] + path.substr(2);
    }
    return path;
}

std::optional<std::string> DockerLocator::get() {
    // The one lookup runs under the lock, so concurrent callers wait for its answer.
    std::lock_guard lock(mutex_);
    if (!done_) {
        path_ = search_();
        done_ = true;
    }
    return path_;
}

std::optional<std::string> docker_path() {
    static DockerLocator locator([]() -> std::optional<std::string> {
        auto path = process_env()("PATH");
        if (!path) return std::nullopt;
        return find_on_path("docker", *path);
    });
    return locator.get();
}

std::string normalize_path_for_compare(const std::string& path) {
    char resolved[PATH_MAX];
    if (!path.empty() && ::realpath(path.c_str(), resolved)) return resolved;
    return path;
}

}  // namespace qv
