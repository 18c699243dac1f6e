#include "services/notify.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/timings.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(CrashNotification, Texts) {
    struct Case {
        std::vector<CrashRecord> records;
        const char* title;
        const char* body;
    };
    const std::vector<Case> cases = {
        {{{"web", 1}}, "web crashed", "Exited with code 1"},
        {{{"web", std::nullopt}}, "web crashed", "Terminated by signal"},
        {{{"web", -1073741510}}, "web crashed", "Exited with code -1073741510"},
        {{{"api", 2}, {"db", std::nullopt}}, "2 services crashed", "api (exit 2), db (signal)"},
        {{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}},
         "4 services crashed",
         "a (exit 1), b (exit 2), c (exit 3), d (exit 4)"},
        {{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", std::nullopt}},
         "6 services crashed",
         "a (exit 1), b (exit 2), c (exit 3), d (exit 4), and 2 more"},
    };
    for (const auto& c : cases) {
        auto t = crash_notification_text(c.records);
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.body, c.body);
    }
}

// Counts the window queries: the notification task asks once, right after it took the queue.
class WindowCountingShell : public RecordingShell {
  public:
    WindowState main_window() const override {
        ++asked;
        return RecordingShell::main_window();
    }
    mutable std::atomic<int> asked{0};
};

class CrashNotifyTest : public ::testing::Test {
  protected:
    void SetUp() override { shell->set_main_window({true, true, false, false}); }
    std::shared_ptr<WindowCountingShell> shell = std::make_shared<WindowCountingShell>();
    std::shared_ptr<PendingCrashes> pending = std::make_shared<PendingCrashes>();
    // One io thread, so a test can hold every task back while it queues crashes.
    Runtime runtime{Runtime::Options{1, 64}};
    std::function<void(Task<void>)> spawn = [this](Task<void> task) {
        runtime.spawn(std::move(task));
    };

    // Runs fn while the runtime's only io thread is busy: no task can run meanwhile.
    void with_tasks_held(const std::function<void()>& fn) {
        std::promise<void> entered;
        std::promise<void> release;
        auto released = release.get_future().share();
        asio::post(runtime.io(), [&entered, released] {
            entered.set_value();
            released.wait();
        });
        entered.get_future().wait();
        fn();
        release.set_value();
    }

    bool wait_window_queries(int n) {
        auto until = std::chrono::steady_clock::now() + 3000ms;
        while (shell->asked.load() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        return shell->asked.load() >= n;
    }

    void wait_notifications(size_t n, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (shell->notifications().size() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
    }
};

TEST_F(CrashNotifyTest, CrashesWithinTheDelayMakeOneNotification) {
    // Both are queued before the task can look, however slowly this thread runs.
    with_tasks_held([&] {
        notify_crash(shell, spawn, pending, 100ms, "api", 2);
        notify_crash(shell, spawn, pending, 100ms, "db", std::nullopt);
    });
    wait_notifications(1, 2000ms);
    std::this_thread::sleep_for(150ms);
    auto shown = shell->notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "2 services crashed");
    EXPECT_EQ(shown[0].body, "api (exit 2), db (signal)");

    // A crash after the task has run starts the next one.
    notify_crash(shell, spawn, pending, 100ms, "web", 1);
    wait_notifications(2, 2000ms);
    shown = shell->notifications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].title, "web crashed");
}

TEST_F(CrashNotifyTest, FocusedWindowDiscardsTheRecords) {
    shell->set_main_window({true, true, false, true});
    notify_crash(shell, spawn, pending, 50ms, "web", 1);
    // The task has taken the record once it asks for the window.
    ASSERT_TRUE(wait_window_queries(1));
    EXPECT_TRUE(shell->notifications().empty());
    shell->set_main_window({true, true, false, false});
    notify_crash(shell, spawn, pending, 50ms, "api", 3);
    wait_notifications(1, 2000ms);
    auto shown = shell->notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "api crashed");  // web was not kept for later
}

TEST_F(CrashNotifyTest, RealDelayIsOneAndAHalfSeconds) {
    auto start = std::chrono::steady_clock::now();
    notify_crash(shell, spawn, pending, Timings{}.crash_notification_delay, "web", 1);
    std::this_thread::sleep_for(1300ms);
    EXPECT_TRUE(shell->notifications().empty());
    wait_notifications(1, 3000ms);
    EXPECT_EQ(shell->notifications().size(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace
}  // namespace qv
