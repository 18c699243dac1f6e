#include "services/logs.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

LogLine out_line(std::string text) {
    return LogLine{"stdout", std::move(text), {}, 1};
}

TEST(LogStore, KeepsTheNewest2000LinesPerId) {
    LogStore logs;
    for (int i = 1; i <= 2001; ++i) logs.append("svc", out_line(std::to_string(i)));
    logs.append("other", out_line("x"));
    auto kept = logs.lines("svc");
    ASSERT_EQ(kept.size(), 2000u);
    EXPECT_EQ(kept.front().text, "2");
    EXPECT_EQ(kept.back().text, "2001");
    EXPECT_EQ(logs.lines("other").size(), 1u);
}

TEST(LogStore, ClearKeepsTheEntryRemoveForgetsIt) {
    LogStore logs;
    EXPECT_EQ(dump_json(*get_service_logs(logs, "none")), "[]");
    logs.append("a", out_line("1"));
    logs.append("a", out_line("2"));
    ASSERT_TRUE(clear_service_log_lines(logs, "a"));
    EXPECT_TRUE(logs.lines("a").empty());
    logs.append("a", out_line("3"));
    EXPECT_EQ(logs.lines("a").size(), 1u);
    logs.remove("a");
    logs.clear("missing");  // no entry: nothing happens
    EXPECT_TRUE(logs.lines("a").empty());
}

TEST(LogStore, LineJsonAndTheSystemLineEvent) {
    AnsiStyle red;
    red.fg = 1;
    LogLine styled{"stderr", "red", {StyledSpan{"red", red}}, 5};
    EXPECT_EQ(dump_json(to_json(styled)),
              R"({"stream":"stderr","text":"red","spans":[{"text":"red","fg":1}],"ts":5})");

    RecordingShell shell;
    LogStore logs;
    log_system_line(shell, logs, "web", "stopped");
    auto stored = logs.lines("web");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "quorvane: stopped");
    EXPECT_GT(stored[0].ts, 1'600'000'000'000u);
    auto events = shell.events_named("service-log");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(
        dump_json(events[0].payload),
        R"({"service_id":"web","lines":[{"stream":"system","text":"quorvane: stopped","ts":)" +
            std::to_string(stored[0].ts) + "}]}");
    emit_service_log(shell, "web", {});  // nothing to send
    EXPECT_EQ(shell.events_named("service-log").size(), 1u);
}

}  // namespace
}  // namespace qv
