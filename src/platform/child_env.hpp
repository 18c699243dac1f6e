#pragma once
// The environment every terminal child starts with, built afresh at each spawn: this program's
// own environment, then the machine's values from /etc/environment, then what the user's login
// shell sets or changes (where Linux users put their PATH entries), then the terminal
// variables. The builder is a pure function of its sources; ChildEnvironment reads the real ones.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Variables in the order a source gives them.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

struct ChildEnvSources {
    EnvVars own;                   // this program's environment
    EnvVars machine;               // /etc/environment
    std::optional<EnvVars> login;  // the login shell's environment; none when it failed
};

// "NAME=value" entries in byte order of their names. Names are case-sensitive. A machine value
// named "username" in any case is skipped. Of the login shell's values only those that differ
// from our own count, without its bookkeeping (PWD, OLDPWD, SHLVL, _); its PATH comes first,
// followed by each entry of the PATH it replaces that it lacks. TERM and COLORTERM are fixed.
std::vector<std::string> build_child_env(const ChildEnvSources& sources);

// The variables of /etc/environment: NAME=value lines, "#" comments, an optional "export "
// and one pair of surrounding quotes; anything else is skipped.
EnvVars parse_etc_environment(std::string_view text);

// What a login shell printed: the NAME=value records (NUL-terminated) after the marker
// NUL "QV" NUL; none without the marker. Whatever rc files printed before it is ignored.
std::optional<EnvVars> parse_login_env_output(std::string_view output);

// The login shell's command: print the marker, then the environment.
inline constexpr std::string_view kLoginEnvCommand = "printf \"\\0QV\\0\"; env -0";

// This process's environment, in order.
EnvVars current_environment();

// The real sources: our environment and /etc/environment read at every build, the login
// shell run at most once per cache period (concurrent builders wait for that one run).
class ChildEnvironment {
  public:
    struct Options {
        std::string etc_environment = "/etc/environment";
        // The shell to ask; empty: $SHELL, else the passwd entry's shell.
        std::string login_shell;
        // How long the login shell may take, the grace between its hang-up and its kill, and
        // how long its answer is reused.
        std::chrono::milliseconds login_shell_limit{3000};
        std::chrono::milliseconds login_shell_hangup_grace{300};
        std::chrono::milliseconds login_env_cache{10000};
    };
    ChildEnvironment() : ChildEnvironment(Options{}) {}
    explicit ChildEnvironment(Options options) : options_(std::move(options)) {}

    std::vector<std::string> build();

    // The login shell's environment, from the cache while it is fresh.
    std::optional<EnvVars> login_values();

  private:
    Options options_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> captured_at_;
    std::optional<EnvVars> cached_;
};

}  // namespace qv
