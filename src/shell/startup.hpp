#pragma once
// The desktop program's start-up and exit around the core's own: setup_app brings every
// long-lived service up in a fixed order once the window exists; shut_down takes them down when
// the loop has ended.
//
// Steps whose subsystems are built by later work are named here and do nothing yet:
// start_agent_endpoint, run_capture_mode, build_tray, begin_startup_update_check,
// shutdown_agent_endpoint, note_window_hidden and send_tray_notice.

#include <memory>

#include "common/result.hpp"
#include "host/app_shell.hpp"

namespace qv::shell {

// In order: diagnostics, the configuration owner, the port monitor and the metrics thread (the
// core start-up the headless harness runs too), then the agent endpoint, the capture mode, the
// tray and the first update check. Only the configuration owner and the tray can fail it.
Status setup_app(const std::shared_ptr<AppShell>& app);

// The exit: the agent endpoint stops, the runtime shuts down (every owned tree is killed), the
// diagnostics writer gets its last request.
void shut_down(AppShell& app);

// --- steps of later subsystems: named, not run yet ---

// The agent endpoint's storage and listener (a failure prints "quorvane: MCP storage
// unavailable" and start-up goes on).
void start_agent_endpoint(AppShell& app);
void shutdown_agent_endpoint(AppShell& app);
// Starts the site-capture fixture when QUORVANE_SITE_CAPTURE asks for it.
void run_capture_mode(AppShell& app);
// The tray icon "quorvane-tray", its menu and its refresh thread.
Status build_tray(const std::shared_ptr<AppShell>& app);
// The update check with origin "startup"; its outcome is ignored.
void begin_startup_update_check(AppShell& app);
// Tells the updater the window has left the user's view.
void note_window_hidden(AppShell& app);
// The one-time close-to-tray notice.
void send_tray_notice(const std::shared_ptr<AppShell>& app);

}  // namespace qv::shell
