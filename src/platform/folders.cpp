#include "platform/folders.hpp"

#include <unistd.h>

#include <cstdlib>

namespace qv {

namespace fs = std::filesystem;

EnvLookup process_env() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

namespace {
std::optional<fs::path> absolute_var(const EnvLookup& env, const char* name) {
    auto v = env(name);
    // XDG: a relative path is invalid and must be ignored.
    if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
    return fs::path(*v);
}

}  // namespace

// Each folder resolves on its own: without its XDG variable and without HOME it stays empty, and
// the owner of that folder takes its own branch (no configuration owner, no diagnostics store).
AppFolders resolve_app_folders(const EnvLookup& env) {
    AppFolders f;
    auto home = absolute_var(env, "HOME");
    if (auto v = absolute_var(env, "XDG_CONFIG_HOME"))
        f.config = *v / kAppIdentifier;
    else if (home)
        f.config = *home / ".config" / kAppIdentifier;
    if (auto v = absolute_var(env, "XDG_DATA_HOME"))
        f.data = *v / kAppIdentifier;
    else if (home)
        f.data = *home / ".local" / "share" / kAppIdentifier;
    if (auto rt = absolute_var(env, "XDG_RUNTIME_DIR"))
        f.runtime = *rt / kAppIdentifier;
    else
        f.runtime = fs::path("/tmp") / ("quorvane-" + std::to_string(::getuid()));
    return f;
}

fs::path legacy_config_file(const AppFolders& folders) {
    return folders.config.parent_path() / kLegacyIdentifier / "config.json";
}

Status check_socket_path(const fs::path& path) {
    if (path.native().size() > kMaxSocketPath)
        return fail("socket path is too long (" + std::to_string(path.native().size()) +
                    " bytes, at most " + std::to_string(kMaxSocketPath) + "): " + path.string());
    return {};
}

}  // namespace qv
