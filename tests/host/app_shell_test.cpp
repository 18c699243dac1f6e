#include "host/app_shell.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qv {
namespace {

struct Counter {
    int value = 0;
};
struct Other {};

TEST(AppShellState, LookedUpByTypeAndTheFirstRegistrationWins) {
    RecordingShell shell;
    EXPECT_EQ(shell.state<Counter>(), nullptr);
    auto first = std::make_shared<Counter>(Counter{1});
    EXPECT_TRUE(shell.manage(first));
    EXPECT_FALSE(shell.manage(std::make_shared<Counter>(Counter{2})));
    EXPECT_EQ(shell.state<Counter>(), first);
    EXPECT_EQ(shell.state<Counter>()->value, 1);
    EXPECT_EQ(shell.state<Other>(), nullptr);  // another type is not found under this one
}

TEST(RecordingShell, KeepsEventsInEmitOrderAndWaitsForThem) {
    RecordingShell shell;
    std::thread emitter([&] {
        shell.emit("a", OrderedJson{{"n", 1}});
        shell.emit("b", OrderedJson::object());
        shell.emit("a", OrderedJson{{"n", 2}});
    });
    EXPECT_TRUE(shell.wait_for("a", 2, 5000));
    emitter.join();
    auto all = shell.events();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].event, "a");
    EXPECT_EQ(all[1].event, "b");
    EXPECT_EQ(all[2].payload["n"], 2);
    EXPECT_EQ(shell.events_named("a").size(), 2u);
    EXPECT_FALSE(shell.wait_for("c", 1, 10));
    auto second = shell.wait_for_match(
        "a", [](const OrderedJson& p) { return p["n"] == 2; }, 10);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->payload["n"], 2);

    shell.notify("Title", "Body");
    ASSERT_EQ(shell.notifications().size(), 1u);
    EXPECT_EQ(shell.notifications()[0].body, "Body");
    shell.clear();
    EXPECT_TRUE(shell.events().empty());
    EXPECT_TRUE(shell.notifications().empty());
}

}  // namespace
}  // namespace qv
