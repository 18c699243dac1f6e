/*
 * Brings the core up, then the desktop's own services, and undoes none of it on failure: setup_app
 * returns the first failed Status as it is. The tray comes after the core because its first
 * picture and menu are computed from state that the core registers. build_tray hands the memory of
 * that first content to the refresh thread, so the thread starts from what the tray already shows.
 */
#include "shell/startup.hpp"

#include <cstdlib>

#include "app/start.hpp"
#include "shell/capture_mode.hpp"
#include "update/updater.hpp"

namespace qv::shell {

Status setup_app(const std::shared_ptr<AppShell>& app, const ShellParts& parts) {
    CoreOptions core;
    core.timings = parts.timings;
    core.library_only = parts.library_only;
    if (auto started = start_core(app, core); !started) return started;
    // Once the diagnostics run, so that the failed install is recorded; before the first
    // check, which leaves it shown.
    if (parts.put_back) {
        if (auto updater = app->state<Updater>())
            note_put_back(*app, *updater, parts.put_back->version, parts.put_back->reason);
    }
    run_capture_mode(app, CaptureSettings{std::getenv(kCaptureVariable), stderr,
                                          parts.present_main_window_at_start,
                                          parts.timings.capture_present_delay});
    // A tray failure ends the start-up here, so the update check does not run without a tray.
    if (auto tray = build_tray(app, parts); !tray) return tray;
    run_startup_update_check(app);
    return {};
}

Status build_tray(const std::shared_ptr<AppShell>& app, const ShellParts& parts) {
    TrayContent content = first_tray_content(*app);
    // The tray lives in the app's state: its handlers hold the app weakly.
    std::weak_ptr<AppShell> weak = app;
    TrayEvents events{
        [weak, window = parts.window](const std::string& id) {
            if (auto a = weak.lock()) on_tray_menu_event(a, window, id);
        },
        [window = parts.window](const TrayIconEvent& event) { on_tray_icon_event(window, event); }};
    auto tray = parts.build_tray(content.picture, content.menu, std::move(events),
                                 parts.timings.tray_host_query_limit);
    if (!tray) return fail(tray.error());
    // Registered before the refresh thread starts, since each refresh cycle looks the tray up in
    // the app's state.
    app->manage<TrayIcon>(std::move(*tray));
    return start_tray_refresh(app, parts.timings.tray_refresh_interval, std::move(content.memory));
}

void shut_down(AppShell& app) {
    shutdown_core(app);
}

void note_window_hidden(AppShell& app) {
    if (auto updater = app.state<Updater>()) qv::note_window_hidden(app, *updater);
}

}  // namespace qv::shell
