#pragma once
// The environment every terminal child starts with, built afresh at each spawn: this program's
// own environment, then the machine's values from /etc/environment, then what the user's login
// shell sets or changes (where Linux users put their PATH entries), then the terminal
// variables. The builder is a pure function of its sources; ChildEnvironment reads the real ones.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/keeper_program.hpp"
#include "platform/spawn.hpp"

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

// Why a capture of the login shell's environment gave no values.
struct CaptureFailure {
    enum class Cause : uint8_t { time_limit, exit_status, not_started, no_environment };
    Cause cause = Cause::time_limit;
    std::string text;  // what happened, for the error stream
    std::optional<int> exit_code;
};

// This process's environment as children get it (environment_for_children), in order.
EnvVars current_environment(const LibraryVariables& library_only);

// The real sources: our environment and /etc/environment read at every build, and the login
// shell's answer captured in the background. A build never waits for the login shell, except
// for the very first capture; an answer older than the cache period is still used, and a fresh
// capture starts once the child is started. With watching on, a change to one of the login shell's
// files starts a capture at once, so an edited PATH reaches the next start.
class ChildEnvironment {
  public:
    struct Options {
        std::string etc_environment = "/etc/environment";
        // The shell to ask; empty: $SHELL, else the passwd entry's shell.
        std::string login_shell;
        // How long the login shell may take, the grace between its hang-up and its kill, and
        // the age after which its answer is captured again.
        std::chrono::milliseconds login_shell_limit{3000};
        std::chrono::milliseconds login_shell_hangup_grace{300};
        std::chrono::milliseconds login_env_cache{10000};
        // What watching looks at; empty: the files a login shell reads.
        std::vector<std::filesystem::path> login_files;
        // What this program set for libraries alone: no child gets it, the login shell neither.
        LibraryVariables library_only;
        // The keeper each child's tree runs under on the session back end (the login shell's
        // too): looked for once, as this object is made.
        std::string keeper = find_keeper_program();
        // Told once per cause for the life of this object (one per program run), on the
        // thread that ran the capture.
        std::function<void(const CaptureFailure&)> on_failure;
    };
    ChildEnvironment() : ChildEnvironment(Options{}) {}
    explicit ChildEnvironment(Options options);
    // Ends the background thread, after a capture that is under way.
    ~ChildEnvironment();
    // The same, before the owner's own state goes (no failure is told after it). Idempotent.
    void stop();
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

    // Starts the first capture now, in the background, and watches the login shell's files.
    void start_watching();

    std::vector<std::string> build();
    // The keeper that the trees of children built from this environment run under.
    const std::string& keeper() const { return options_.keeper; }
    // Starts a capture in the background when the newest is older than the cache period; the
    // spawn calls it once its child runs.
    void refresh_if_stale();

    // The login shell's environment from the newest capture; waits only while none has
    // finished yet. None when the login shell failed.
    std::optional<EnvVars> login_values();
    // Whether a capture has finished, so that a build never waits.
    bool captured() const;
    // Calls `ready` once a capture has finished (at once when one has, else on the capture's
    // thread), asking for the first capture: many starts wait for one login shell without a
    // thread each. False, and `ready` is dropped, when captures cannot run in the background.
    bool when_captured(std::function<void()> ready);
    // How many captures have finished (tests).
    uint64_t captures() const;

    struct State;

  private:
    void ensure_worker(bool watch);

    Options options_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace qv
