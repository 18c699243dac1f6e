#include "notify.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "timings.hpp"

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

class CrashNotifyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        shell->set_main_window({true, true, false, false});
        PendingCrashes::instance().take_all();
    }
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    Runtime runtime;

    void wait_notifications(size_t n, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (shell->notifications().size() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
    }
};

TEST_F(CrashNotifyTest, CrashesWithinTheDelayMakeOneNotification) {
    notify_crash(shell, runtime, 100ms, "api", 2);
    notify_crash(shell, runtime, 100ms, "db", std::nullopt);
    wait_notifications(1, 2000ms);
    std::this_thread::sleep_for(150ms);
    auto shown = shell->notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "2 services crashed");
    EXPECT_EQ(shown[0].body, "api (exit 2), db (signal)");

    // A crash after the task has run starts the next one.
    notify_crash(shell, runtime, 100ms, "web", 1);
    wait_notifications(2, 2000ms);
    shown = shell->notifications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].title, "web crashed");
}

TEST_F(CrashNotifyTest, FocusedWindowDiscardsTheRecords) {
    shell->set_main_window({true, true, false, true});
    notify_crash(shell, runtime, 50ms, "web", 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(shell->notifications().empty());
    shell->set_main_window({true, true, false, false});
    notify_crash(shell, runtime, 50ms, "api", 3);
    wait_notifications(1, 2000ms);
    auto shown = shell->notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "api crashed");  // web was not kept for later
}

TEST_F(CrashNotifyTest, RealDelayIsOneAndAHalfSeconds) {
    auto start = std::chrono::steady_clock::now();
    notify_crash(shell, runtime, Timings{}.crash_notification_delay, "web", 1);
    std::this_thread::sleep_for(1300ms);
    EXPECT_TRUE(shell->notifications().empty());
    wait_notifications(1, 3000ms);
    EXPECT_EQ(shell->notifications().size(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace
}  // namespace qv
