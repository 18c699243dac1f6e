#include "services/notify.hpp"

#include <fmt/format.h>

namespace qv {

NotificationText crash_notification_text(const std::vector<CrashRecord>& records) {
    if (records.size() == 1) {
        const auto& r = records.front();
        return {fmt::format("{} crashed", r.name),
                r.exit_code ? fmt::format("Exited with code {}", *r.exit_code)
                            : std::string("Terminated by signal")};
    }
    std::string listed;
    size_t shown = std::min<size_t>(records.size(), 4);
    for (size_t i = 0; i < shown; ++i) {
        const auto& r = records[i];
        if (i > 0) listed += ", ";
        listed += r.exit_code ? fmt::format("{} (exit {})", r.name, *r.exit_code)
                              : fmt::format("{} (signal)", r.name);
    }
    std::string body =
        records.size() > 4 ? fmt::format("{}, and {} more", listed, records.size() - 4) : listed;
    return {fmt::format("{} services crashed", records.size()), std::move(body)};
}

bool PendingCrashes::push(CrashRecord record) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::move(record));
    }
    return !task_scheduled_.exchange(true);
}

std::vector<CrashRecord> PendingCrashes::take_all() {
    // Cleared before the list is taken, so a crash queued from now on starts the next task.
    task_scheduled_.store(false);
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(records_, {});
}

namespace {

Task<void> crash_notification_task(std::shared_ptr<AppShell> app,
                                   std::shared_ptr<PendingCrashes> pending,
                                   std::chrono::milliseconds delay) {
    try {
        co_await sleep_for(delay);
    } catch (...) {
        // Cancelled by a shut-down: the queue is dropped and the flag cleared, so crashes after
        // an aborted update are announced again.
        (void)pending->take_all();
        throw;
    }
    auto records = pending->take_all();
    if (records.empty()) co_return;
    // A window that does not exist or cannot be asked counts as not focused.
    WindowState window = app->main_window();
    if (window.exists && window.focused) co_return;
    auto text = crash_notification_text(records);
    app->notify(text.title, text.body);
}

}  // namespace

void notify_crash(const std::shared_ptr<AppShell>& app,
                  const std::function<void(Task<void>)>& spawn,
                  const std::shared_ptr<PendingCrashes>& pending, std::chrono::milliseconds delay,
                  std::string name, std::optional<int32_t> exit_code) {
    if (pending->push({std::move(name), exit_code})) {
        spawn(crash_notification_task(app, pending, delay));
    }
}

}  // namespace qv
