// A started service with a readiness configuration is probed from its launch on.

#include <gtest/gtest.h>

#include "services/service_start.hpp"
#include "services/service_stop.hpp"
#include "support/fake_monitor.hpp"
#include "support/http_server.hpp"
#include "support/runtime_fixture.hpp"

namespace qv::test {
namespace {

class LaunchProbeTest : public RuntimeTest {};

TEST_F(LaunchProbeTest, StartedServiceShowsStartingUntilItsUrlAnswers) {
    HttpTestServer server("127.0.0.1");
    ASSERT_TRUE(server.ok());
    server.answer_status(503);
    Service s = service("web", long_sleep());
    std::string url = "http://localhost:" + std::to_string(server.port()) + "/up";
    s.readiness = ReadinessConfig{"http", url};
    FakeMonitor monitor(*manager, "web", [&] { return listening(server.port(), {"127.0.0.1"}); });
    ASSERT_TRUE(start_service(shell, manager, s));

    // Running, but shown as starting while the URL answers 503.
    auto waiting = shell->wait_for_match(
        "service-status",
        [](const OrderedJson& p) {
            return p["process_status"] == "running" && p["readiness"]["http_status"] == 503;
        },
        5000);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->payload["status"], "starting");
    EXPECT_EQ(waiting->payload["readiness"]["url"], url);

    server.answer_status(200);
    auto ready = wait_status("web", "running");
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["readiness"]["kind"], "ready");
    EXPECT_EQ(server.requests().back().host, "localhost:" + std::to_string(server.port()));

    ASSERT_TRUE(stop_service(shell, manager, "web"));
    ASSERT_TRUE(wait_status("web", "stopped"));
}

}  // namespace
}  // namespace qv::test
