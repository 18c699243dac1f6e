#pragma once
// The program's folders, from the XDG variables (tests point them at a temporary folder):
//   config   $XDG_CONFIG_HOME/com.mirtoll.quorvane  (default ~/.config/...)
//   data     $XDG_DATA_HOME/com.mirtoll.quorvane    (default ~/.local/share/...)
//   runtime  $XDG_RUNTIME_DIR/com.mirtoll.quorvane, else /tmp/quorvane-<uid>
// A folder that neither its XDG variable (absolute) nor HOME gives stays empty.
// Nothing is created here; each owner creates its folder when it needs it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace qv {

inline constexpr const char* kAppIdentifier = "com.mirtoll.quorvane";
inline constexpr const char* kLegacyIdentifier = "com.vaskel.desktop";

struct AppFolders {
    std::filesystem::path config;
    std::filesystem::path data;
    std::filesystem::path runtime;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup process_env();

AppFolders resolve_app_folders(const EnvLookup& env = process_env());

// "<parent of the config folder>/com.vaskel.desktop/config.json".
std::filesystem::path legacy_config_file(const AppFolders& folders);

// Unix socket paths must fit sun_path (107 bytes and the terminating zero).
inline constexpr size_t kMaxSocketPath = 107;
Status check_socket_path(const std::filesystem::path& path);

}  // namespace qv
