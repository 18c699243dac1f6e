#include "platform/folders.hpp"

#include <pwd.h>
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

Result<fs::path> home_dir(const EnvLookup& env) {
    if (auto h = absolute_var(env, "HOME")) return *h;
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return fs::path(pw->pw_dir);
    return fail("no home folder: HOME is not set");
}
}  // namespace

Result<AppFolders> resolve_app_folders(const EnvLookup& env) {
    AppFolders f;
    auto config_home = absolute_var(env, "XDG_CONFIG_HOME");
    auto data_home = absolute_var(env, "XDG_DATA_HOME");
    if (!config_home || !data_home) {
        auto home = home_dir(env);
        if (!home) return fail(home.error());
        if (!config_home) config_home = *home / ".config";
        if (!data_home) data_home = *home / ".local" / "share";
    }
    f.config = *config_home / kAppIdentifier;
    f.data = *data_home / kAppIdentifier;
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
