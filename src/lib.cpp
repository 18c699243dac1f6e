#include "lib.hpp"

#include <memory>

#include "commands.hpp"
#include "config_owner.hpp"
#include "diagnostics/recorder.hpp"
#include "metrics.hpp"
#include "process.hpp"

namespace qv {

namespace {

// The recorder without a store folder: the writer channel is closed at once and the shared
// state starts degraded, so every event is counted as dropped and every request answers
// "degraded". Recording still never fails its caller.
Diagnostics make_storeless_recorder(const CoreOptions& options) {
    DiagnosticsOptions d;
    d.capacity = 1;
    d.degraded = true;
    d.timings = options.timings;
    DiagnosticsParts parts = create_diagnostics(std::move(d));
    // Dropping the receiving end closes the channel.
    { WriterReceiver closed = std::move(parts.receiver); }
    return parts.handle;
}

}  // namespace

Status start_core(AppShell& app, const CoreOptions& options) {
    auto manager = std::make_shared<ProcessManager>(nullptr, options.timings);
    app.manage<ProcessManager>(manager);
    // Task-mode commands run where blocking is allowed: the runtime's blocking pool.
    app.manage<TaskSpawner>(
        std::make_shared<TaskSpawner>(TaskSpawner{[manager](std::function<void()> task) {
            manager->runtime().post_blocking(std::move(task));
        }}));

    Diagnostics recorder = make_storeless_recorder(options);
    manager->set_recorder(recorder);
    manager->set_terminal_recorder(recorder);
    app.manage<Diagnostics>(std::make_shared<Diagnostics>(recorder));

    auto owner = open_config_owner(app);
    if (!owner) return fail(owner.error());
    return {};
}

Status start_core(const std::shared_ptr<AppShell>& app, const CoreOptions& options) {
    if (auto started = start_core(*app, options); !started) return started;
    return start_metrics_sampler(app, app->state<ProcessManager>());
}

void shutdown_core(AppShell& app) {
    if (auto manager = app.state<ProcessManager>()) manager->shutdown();
}

}  // namespace qv
