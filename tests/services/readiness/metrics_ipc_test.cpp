// The sampler thread the start-up runs, seen through the headless harness: samples of a busy
// service arrive as "service-metrics" every 2 s, and "get_metrics" and "get_cpu_history" read
// what it keeps.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/ipc_session.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using test::IpcSession;

TEST(MetricsHarness, SamplesOfARunningServiceAndTheFrontEndsReads) {
    test::TempDir dir;
    for (const char* d : {"config", "data", "run", "home"})
        std::filesystem::create_directories(dir.path() / d);
    ::chmod((dir.path() / "run").c_str(), 0700);
    IpcSession ipc({{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                    {"XDG_DATA_HOME", (dir.path() / "data").string()},
                    {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                    {"HOME", (dir.path() / "home").string()}});
    ASSERT_TRUE(ipc.started());

    ipc.send(R"({"cmd":"get_metrics"})");
    EXPECT_EQ(ipc.next_answer(), R"({"reply":{}})");
    ipc.send(R"({"cmd":"get_cpu_history"})");
    EXPECT_EQ(ipc.next_answer(), R"({"reply":{}})");

    ipc.send(R"({"cmd":"start_service","args":{"service":{"id":"spin","project_id":"p1",)"
             R"("name":"spin","path":"/tmp","command":"while :; do :; done","readiness":null}}})");
    EXPECT_EQ(ipc.next_answer(), R"({"reply":null})");
    // The first pass comes about 2 s after start-up; a sample of the spinning shell follows.
    auto sampled = ipc.wait_event(
        "service-metrics",
        [](const OrderedJson& p) {
            return p["metrics"].contains("spin") && p["metrics"]["spin"].is_object() &&
                   p["metrics"]["spin"]["cpu"].get<double>() > 0;
        },
        10000);
    ASSERT_TRUE(sampled);
    EXPECT_GT(sampled->payload["metrics"]["spin"]["mem_bytes"].get<uint64_t>(), 0u);
    ASSERT_TRUE(ipc.wait_event(
        "project-cpu-history", [](const OrderedJson& p) { return p["history"].contains("p1"); },
        5000));

    ipc.send(R"({"cmd":"get_metrics"})");
    auto metrics = parse_ordered_json(ipc.next_answer());
    ASSERT_TRUE(metrics);
    const auto& spin = (*metrics)["reply"]["spin"];
    ASSERT_TRUE(spin.is_object()) << metrics->dump();
    EXPECT_EQ(spin.begin().key(), "cpu");
    EXPECT_EQ(std::next(spin.begin()).key(), "mem_bytes");
    ipc.send(R"({"cmd":"get_cpu_history"})");
    auto history = parse_ordered_json(ipc.next_answer());
    ASSERT_TRUE(history);
    ASSERT_TRUE((*history)["reply"]["p1"].is_array()) << history->dump();
    EXPECT_GE((*history)["reply"]["p1"].size(), 1u);

    // Stopped, the service loses its sample once.
    ipc.send(R"({"cmd":"stop_service","args":{"serviceId":"spin"}})");
    EXPECT_EQ(ipc.next_answer(), R"({"reply":null})");
    EXPECT_TRUE(ipc.wait_event(
        "service-metrics",
        [](const OrderedJson& p) {
            return p["metrics"].contains("spin") && p["metrics"]["spin"].is_null();
        },
        10000));
    EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace qv
