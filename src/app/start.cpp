#include "app/start.hpp"

#include <memory>

#include "agent/mcp_commands.hpp"
#include "commands/dispatcher.hpp"
#include "config/config_owner.hpp"
#include "diagnostics/panic.hpp"
#include "diagnostics/recorder.hpp"
#include "diagnostics/writer.hpp"
#include "platform/spawn.hpp"
#include "services/metrics.hpp"
#include "services/port_monitor.hpp"
#include "services/process.hpp"
#include "workspace/folders.hpp"

namespace qv {

namespace {

DiagnosticsStart start_recorder(const AppShell& app, const CoreOptions& options) {
    DiagnosticsStartOptions d;
    if (!app.folders().data.empty()) d.data_folder = app.folders().data;
    d.version = options.version;
    d.timings = options.timings;
    DiagnosticsStart started = start_diagnostics(std::move(d));
    // The writer runs until the exit flush or until every handle is gone; nobody joins it.
    if (started.writer.joinable()) started.writer.detach();
    return started;
}

}  // namespace

Status start_core(AppShell& app, const CoreOptions& options) {
    // Before the first child: each service holds several descriptors, so the limit a desktop
    // session starts programs with would stop starts at about a hundred services. A limit that
    // cannot be raised leaves the program as it was started.
    (void)raise_open_file_limit();
    auto manager = std::make_shared<ProcessManager>(nullptr, options.timings, options.trees,
                                                    options.library_only, options.keeper);
    app.manage<ProcessManager>(manager);
    // Task-mode commands run where blocking is allowed: the runtime's blocking pool.
    app.manage<TaskSpawner>(
        std::make_shared<TaskSpawner>(TaskSpawner{[manager](std::function<void()> task) {
            manager->runtime().post_blocking(std::move(task));
        }}));

    // The generation counter every folder search shares.
    app.manage<FolderSearch>(std::make_shared<FolderSearch>());

    DiagnosticsStart diagnostics = start_recorder(app, options);
    manager->set_recorder(diagnostics.handle);
    manager->set_terminal_recorder(diagnostics.handle);
    app.manage<Diagnostics>(std::make_shared<Diagnostics>(diagnostics.handle));
    // The login shell's environment is captured now, so no start has to wait for it; once the
    // recorder is set, since a failed capture is said once, its diagnostics event with it.
    if (options.capture_login_environment) manager->child_environment.start_watching();
    // Waits for the store to open (bounded by the status deadline); no hook unless healthy.
    if (diagnostics.store_folder) arm_panic_marker(diagnostics.handle, *diagnostics.store_folder);

    auto owner = open_config_owner(app);
    if (!owner) return fail(owner.error());
    return {};
}

Status start_core(const std::shared_ptr<AppShell>& app, const CoreOptions& options) {
    if (auto started = start_core(*app, options); !started) return started;
    start_agent_endpoint(app);
    if (auto manager = app->state<ProcessManager>()) {
        start_port_monitor(app, manager);
        start_metrics_sampler(app, manager);
    }
    return {};
}

void shutdown_core(AppShell& app) {
    shutdown_agent_endpoint(app);
    if (auto manager = app.state<ProcessManager>()) {
        manager->shutdown();
        (void)manager->end_watchers(std::chrono::steady_clock::now() +
                                    manager->timings().shutdown_task_wait);
    }
    if (auto diagnostics = app.state<Diagnostics>()) diagnostics->flush();
}

}  // namespace qv
