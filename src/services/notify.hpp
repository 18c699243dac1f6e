#pragma once
// Crash notifications: the exit watchers queue each crash in one process-wide list; a single
// short-lived task waits a moment, takes everything queued and shows one desktop notification,
// unless the main window has the focus.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/executor.hpp"
#include "host/app_shell.hpp"

namespace qv {

struct CrashRecord {
    std::string name;
    std::optional<int32_t> exit_code;
};

struct NotificationText {
    std::string title;
    std::string body;
};

// The title and body announcing the given crashes (at least one), in queue order.
NotificationText crash_notification_text(const std::vector<CrashRecord>& records);

// The queue of crashes waiting for their notification, and the flag that says a notification
// task is already waiting. The runtime owns one; the task it starts shares it.
class PendingCrashes {
  public:
    // Appends the record; true when the caller must start the notification task.
    bool push(CrashRecord record);
    // Clears the scheduled flag, then takes every queued record.
    std::vector<CrashRecord> take_all();

  private:
    std::mutex mutex_;
    std::vector<CrashRecord> records_;
    std::atomic<bool> task_scheduled_{false};
};

// Queues a crash and starts the notification task, through `spawn` (an owner that ends it at its
// shut-down), when none is waiting. `delay` is the wait before the notification (the
// crash-notification delay of the timings).
void notify_crash(const std::shared_ptr<AppShell>& app,
                  const std::function<void(Task<void>)>& spawn,
                  const std::shared_ptr<PendingCrashes>& pending, std::chrono::milliseconds delay,
                  std::string name, std::optional<int32_t> exit_code);

}  // namespace qv
