#pragma once
// The back end's start-up and shut-down: the one function that builds the long-lived managed
// state in start-up order and registers it into the application shell. The desktop program
// and the headless harness both call it, so what a script sees is what the window gets.

#include <memory>
#include <string>

#include "common/result.hpp"
#include "common/timings.hpp"
#include "host/app_shell.hpp"
#include "services/process.hpp"

namespace qv {

struct CoreOptions {
    Timings timings;
    std::string version = QUORVANE_VERSION;  // the package version the store records
    ProcessTreeOps trees = platform_process_trees();
    // Off for the check of a new release: it must not run the user's login shell.
    bool capture_login_environment = true;
    // What the program set in its environment for libraries alone: no child gets it.
    LibraryVariables library_only;
    // The keeper program of the session back end's trees, looked for as the program starts.
    std::string keeper = find_keeper_program();
};

// In order: the open-file limit raised to the hard limit (children get the one we started
// with), the service runtime (ProcessManager), diagnostics (the writer thread on the store in
// the shell's data folder, the recorder handed to the runtime's two slots and registered, the
// panic hook once the store proves healthy), then the configuration owner for the shell's
// folders. The first failure ends the start-up with its text (only the configuration owner can
// fail; diagnostics at worst runs degraded).
Status start_core(AppShell& app, const CoreOptions& options = {});

// The same start-up, then the agent endpoint (its storage loaded; on failure a notice and no
// endpoint for the run), the port monitor's task and the metrics sampler's thread, which keeps
// the application handle for the rest of the process. The programs start with this one.
Status start_core(const std::shared_ptr<AppShell>& app, const CoreOptions& options = {});

// Quitting: the agent endpoint stops listening, the runtime shuts down (every owned process
// tree is killed) and its watchers end, then diagnostics records the orderly end and gives up
// its store.
void shutdown_core(AppShell& app);

}  // namespace qv
