/*
 * Connects the tray to the program's services: clicks become window calls or service operations,
 * and service states become the picture and menu. Menu clicks are resolved against the current
 * configuration, then run as a task on the process manager's runtime. In the other direction,
 * first_tray_content computes the initial content and a memory of it, and the refresh thread
 * repeats the computation and touches the tray only where it differs from that memory.
 */
#include "shell/tray.hpp"

#include <system_error>
#include <thread>

#include "common/guarded.hpp"
#include "config/config_owner.hpp"
#include "services/definitions.hpp"
#include "services/restart.hpp"
#include "services/service_start.hpp"
#include "services/service_stop.hpp"

namespace qv::shell {

void on_tray_menu_event(const AppHandle& app, const TrayWindow& window, std::string_view item_id) {
    auto click = parse_tray_item_id(item_id);
    if (!click) return;
    if (click->kind == TrayClick::Kind::Open) return window.show_main_window();
    if (click->kind == TrayClick::Kind::Quit) return window.request_exit(0);
    // The menu may be a refresh old: the runtime operation makes its own checks.
    auto config = current_config(*app);
    if (!config) return;
    const Service* service = find_saved_service(*config, click->service_id);
    // The service may have been deleted since the menu was built; the click is then ignored.
    if (!service) return;
    auto manager = app->state<ProcessManager>();
    if (!manager) return;
    manager->runtime().spawn(tray_service_action_task(app, *service, click->op));
}

void on_tray_icon_event(const TrayWindow& window, const TrayIconEvent& event) {
    if (event.kind == TrayIconEventKind::Click && event.button == TrayMouseButton::Left &&
        event.state == TrayButtonState::Up)
        window.show_main_window();
}

CloseAction close_action(AppShell& app) {
    auto tray = app.state<TrayIcon>();
    // Without a visible tray a hidden window could not be brought back from it, so closing quits
    // instead.
    return tray && tray->shown() ? CloseAction::Hide : CloseAction::Quit;
}

// Takes its parameters by value: the coroutine may outlive the caller's configuration, from which
// the service was copied.
Task<void> tray_service_action_task(AppHandle app, Service service, TrayServiceOp op) {
    auto manager = app->state<ProcessManager>();
    if (!manager) co_return;
    switch (op) {
        case TrayServiceOp::Start:
            (void)start_service(app, manager, service);
            break;
        case TrayServiceOp::Stop:
            (void)stop_service(app, manager, service.id);
            break;
        case TrayServiceOp::Restart: {
            auto restart = restart_one_service(app, manager, std::move(service));
            (void)co_await std::move(restart);
            break;
        }
    }
}

TrayContent first_tray_content(AppShell& app) {
    // Stays empty if the manager is missing or its statuses cannot be read, so the first tray can
    // still be built.
    StatusMap statuses;
    if (auto manager = app.state<ProcessManager>())
        if (auto s = all_service_statuses(*manager)) statuses = std::move(*s);
    AppConfig config = current_config(app).value_or(AppConfig{});
    TrayCounts counts = tray_counts(config, statuses);
    TrayMenuModel model = tray_menu_model(config, statuses);
    TrayMenuSignature signature = tray_menu_signature(model);
    return {render_tray_icon(counts.running, counts.crashed), build_tray_menu(model),
            TrayRefreshMemory{counts, std::move(signature)}};
}

bool tray_refresh_cycle(AppShell& app, TrayRefreshMemory& memory) {
    auto tray = app.state<TrayIcon>();
    if (!tray) return true;
    auto manager = app.state<ProcessManager>();
    if (!manager) return true;
    auto statuses = all_service_statuses(*manager);
    if (!statuses) return false;  // only a broken lock fails it
    auto config = current_config(app);
    // Returns false, which ends the refresh thread, only for a broken lock; after any other error
    // the tray stays as it is and the next cycle tries again.
    if (!config) return config.error() != kBrokenLockText;

    TrayCounts counts = tray_counts(*config, *statuses);
    if (memory.counts != counts) {
        // A failed set is not retried until the counts change again.
        (void)tray->set_icon(render_tray_icon(counts.running, counts.crashed));
        memory.counts = counts;
    }
    TrayMenuModel model = tray_menu_model(*config, *statuses);
    TrayMenuSignature signature = tray_menu_signature(model);
    // Compared separately from the counts, as the menu can change while they stay equal, for
    // instance when one service stops and another starts.
    if (memory.signature != signature) {
        (void)tray->set_menu(build_tray_menu(model));
        memory.signature = std::move(signature);
    }
    return true;
}

Status start_tray_refresh(const AppHandle& app, std::chrono::milliseconds interval,
                          TrayRefreshMemory memory) {
    try {
        std::thread([app, interval, memory = std::move(memory)]() mutable {
            // Sleeps before the first cycle because the tray has just been built with fresh
            // content.
            do std::this_thread::sleep_for(interval);
            while (tray_refresh_cycle(*app, memory));
        }).detach();
    } catch (const std::system_error& e) {
        return fail(std::string("cannot start the tray's refresh thread: ") + e.what());
    }
    return {};
}

}  // namespace qv::shell
