#pragma once
// The desktop program's start-up and exit around the core's own: setup_app brings every
// long-lived service up in a fixed order once the window exists; shut_down takes them down when
// the loop has ended.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "common/timings.hpp"
#include "host/app_shell.hpp"
#include "platform/spawn.hpp"
#include "shell/tray.hpp"
#include "update/program_folder.hpp"

namespace qv::shell {

// What the start-up needs of the window and the desktop.
struct ShellParts {
    TrayWindow window;
    // Makes window "main" visible on every workspace, shows and focuses it; callable from any
    // thread (the capture mode's task).
    std::function<void()> present_main_window_at_start;
    // The platform tray, built on the main thread.
    std::function<Result<std::shared_ptr<TrayIcon>>(const TrayPicture&, const TrayMenu&, TrayEvents,
                                                    std::chrono::milliseconds)>
        build_tray;
    Timings timings;
    // What the program set in its environment for libraries alone: no child gets it.
    LibraryVariables library_only;
    // The release a watch put back in place of this start (take_put_back).
    std::optional<PutBack> put_back;
};

// In order: diagnostics, the configuration owner, the agent endpoint, the port monitor and the
// metrics thread (the core start-up the headless harness runs too), then the put-back's note to
// the registered Updater, the capture mode, the tray with its refresh thread and the first
// update check. Only the configuration owner and the tray can fail it.
Status setup_app(const std::shared_ptr<AppShell>& app, const ShellParts& parts);

// The tray "quorvane-tray": its first picture and menu from the state at this moment, its click
// handlers, its registration as managed state and its refresh thread.
Status build_tray(const std::shared_ptr<AppShell>& app, const ShellParts& parts);

// The exit: the agent endpoint stops, the runtime shuts down (every owned tree is killed), the
// diagnostics writer gets its last request.
void shut_down(AppShell& app);

// Tells the updater the window has left the user's view.
void note_window_hidden(AppShell& app);

}  // namespace qv::shell
