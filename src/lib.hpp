#pragma once
// The back end's start-up and shut-down: the one function that builds the long-lived managed
// state in start-up order and registers it into the application shell. The desktop program
// and the headless harness both call it, so what a script sees is what the window gets.

#include <memory>

#include "app_shell.hpp"
#include "common/result.hpp"
#include "timings.hpp"

namespace qv {

struct CoreOptions {
    Timings timings;
};

// In order: the service runtime (ProcessManager), the diagnostics recorder handed to its two
// recorder slots and registered, then the configuration owner for the shell's folders. The
// first failure ends the start-up with its text (only the configuration owner can fail).
Status start_core(AppShell& app, const CoreOptions& options = {});

// The same start-up, then the metrics sampler's thread, which keeps the application handle for
// the rest of the process. The programs start with this one.
Status start_core(const std::shared_ptr<AppShell>& app, const CoreOptions& options = {});

// Quitting: the runtime shuts down (every owned process tree is killed).
void shutdown_core(AppShell& app);

}  // namespace qv
