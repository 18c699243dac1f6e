#include "shell/startup.hpp"

#include "app/start.hpp"

namespace qv::shell {

Status setup_app(const std::shared_ptr<AppShell>& app) {
    if (auto core = start_core(app); !core) return core;
    start_agent_endpoint(*app);
    run_capture_mode(*app);
    if (auto tray = build_tray(app); !tray) return tray;
    begin_startup_update_check(*app);
    return {};
}

void shut_down(AppShell& app) {
    shutdown_agent_endpoint(app);
    shutdown_core(app);
}

// The subsystems behind these steps do not exist yet; each is filled in where it is built.
void start_agent_endpoint(AppShell&) {}
void shutdown_agent_endpoint(AppShell&) {}
void run_capture_mode(AppShell&) {}
Status build_tray(const std::shared_ptr<AppShell>&) {
    return {};
}
void begin_startup_update_check(AppShell&) {}
void note_window_hidden(AppShell&) {}
void send_tray_notice(const std::shared_ptr<AppShell>&) {}

}  // namespace qv::shell
