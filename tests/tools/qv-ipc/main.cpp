// qv-ipc: drives the back end without a window. It builds the managed state with the same
// start-up function the desktop program uses, with the folders from the environment
// (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR), then speaks the protocol of harness.hpp on
// standard input and output. At the end of input it shuts the runtime down as quitting does.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>

#include "app/start.hpp"
#include "harness.hpp"
#include "platform/folders.hpp"

int main() {
    // A reader that goes away must not kill us halfway through the shut-down.
    std::signal(SIGPIPE, SIG_IGN);

    auto folders = qv::resolve_app_folders();
    if (!folders) {
        std::fprintf(stderr, "qv-ipc: %s\n", folders.error().c_str());
        return 1;
    }
    // Never destroyed: the metrics sampler's thread may still emit while the process exits.
    auto& out = *new qv::harness::Output(stdout);
    auto shell = std::make_shared<qv::harness::HarnessShell>(*folders, out);
    auto started = qv::start_core(shell);
    if (!started) {
        std::fprintf(stderr, "qv-ipc: %s\n", started.error().c_str());
        return 1;
    }
    qv::harness::run_protocol(shell, std::cin, out);
    qv::shutdown_core(*shell);
    return 0;
}
