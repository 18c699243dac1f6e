// The readiness probe against a real HTTP server on loopback. The port monitor's part (the
// record's observation of the service's own listeners) is played by a small thread that stores
// an observation every few milliseconds, as the monitor does after each scan.

#include "services/readiness_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "host/app_shell.hpp"
#include "support/fake_monitor.hpp"
#include "support/http_server.hpp"
#include "support/processes.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeMonitor;
using test::HttpTestServer;
using test::listening;
using test::Observation;
namespace R = readiness_result;

class ProbeTest : public ::testing::Test {
  public:
    static Timings timings() {
        Timings t;
        t.readiness_pause = 100ms;
        t.readiness_connect_limit = 500ms;
        t.readiness_request_limit = 500ms;
        t.shutdown_second_kill = 10ms;
        return t;
    }

    void SetUp() override {
        shell = std::make_shared<RecordingShell>();
        manager = std::make_shared<ProcessManager>(runtime, timings());
    }
    void TearDown() override { manager->shutdown(); }

    // A run of `id` that is running (or adopted) and waits for readiness at url.
    uint64_t add_run(const std::string& url, ProcessStatus status = ProcessStatus::Running) {
        ServiceRuntime r = new_service_runtime("proj");
        r.generation = manager->next_generation();
        r.revision = manager->next_revision();
        r.process_status = status;
        r.owned = status == ProcessStatus::Running;
        r.pid = 4242;
        Service s;
        s.id = id;
        s.project_id = "proj";
        s.readiness = ReadinessConfig{"http", url};
        r.definition = s;
        r.readiness = initial_readiness(url);
        r.started_at = std::chrono::steady_clock::now();
        uint64_t generation = r.generation;
        auto services = manager->services.lock();
        (**services)[id] = std::move(r);
        return generation;
    }

    template <class F>
    void edit(F&& fn) {
        auto services = manager->services.lock();
        fn((**services).at(id));
    }

    // The readiness part of the latest "service-status" whose readiness satisfies pred.
    std::optional<OrderedJson> wait_readiness(const std::function<bool(const OrderedJson&)>& pred,
                                              int ms = 5000) {
        auto found = shell->wait_for_match(
            "service-status",
            [&](const OrderedJson& p) {
                return p["service_id"] == id && p["readiness"].is_object() && pred(p["readiness"]);
            },
            ms);
        if (!found) return std::nullopt;
        return found->payload;
    }
    std::optional<OrderedJson> wait_result(const std::string& result, int ms = 5000) {
        return wait_readiness([&](const OrderedJson& r) { return r["last_result"] == result; }, ms);
    }
    size_t status_count() const { return shell->events_named("service-status").size(); }

    std::string id = "web";
    std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>();
    std::shared_ptr<RecordingShell> shell;
    ManagerHandle manager;
};

std::string port_text(const HttpTestServer& s) {
    return std::to_string(s.port());
}

TEST(ReadinessHelpers, ProbeAddressHostHeaderAndProbedUrl) {
    struct Case {
        const char* host;
        std::vector<std::string> listed;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"localhost", {"127.0.0.1", "::1"}, "127.0.0.1"},
        {"localhost", {"::1"}, "[::1]"},
        {"localhost", {}, std::nullopt},
        {"127.0.0.1", {"::1"}, std::nullopt},
        {"127.0.0.1", {"127.0.0.1"}, "127.0.0.1"},
        {"[::1]", {"127.0.0.1"}, std::nullopt},
        {"[::1]", {"127.0.0.1", "::1"}, "[::1]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_probe_address(c.host, c.listed), c.address) << c.host;

    auto url = validate_readiness("http", "http://localhost:03000/a/../health");
    ASSERT_TRUE(url);
    EXPECT_EQ(readiness_host_header(*url), "localhost:3000");
    EXPECT_EQ(with_readiness_host(*url, "[::1]").href, "http://[::1]:3000/health");
    auto default_port = validate_readiness("http", "http://localhost:80");
    ASSERT_TRUE(default_port);
    EXPECT_EQ(readiness_host_header(*default_port), "localhost");
    EXPECT_EQ(with_readiness_host(*default_port, "127.0.0.1").href, "http://127.0.0.1/");
}

// The server listens at `listen`; the URL names `url_host`; the monitor sees `listed`.
TEST_F(ProbeTest, ReadyAtTheListedLoopbackWithTheConfiguredHost) {
    struct Case {
        const char* listen;
        bool v6only;
        const char* url_host;
        std::vector<std::string> listed;
        ProcessStatus status;
        const char* displayed;
    };
    const Case cases[] = {
        {"127.0.0.1", false, "localhost", {"127.0.0.1"}, ProcessStatus::Running, "running"},
        {"::1", true, "localhost", {"::1"}, ProcessStatus::Running, "running"},
        {"::", false, "127.0.0.1", {"127.0.0.1", "::1"}, ProcessStatus::Adopted, "adopted"},
        {"::1", true, "[::1]", {"::1"}, ProcessStatus::Running, "running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen + std::string(" ") + c.url_host);
        shell->clear();
        HttpTestServer server(c.listen, c.v6only);
        ASSERT_TRUE(server.ok());
        std::string host = std::string(c.url_host) + ":" + port_text(server);
        uint64_t gen = add_run("http://" + host + "/health", c.status);
        FakeMonitor monitor(*manager, id, [&] { return listening(server.port(), c.listed); });
        spawn_readiness_probe(manager, shell, id, gen);

        auto ready = wait_result(R::kReady);
        ASSERT_TRUE(ready);
        EXPECT_EQ((*ready)["status"], c.displayed);
        EXPECT_EQ((*ready)["readiness"]["kind"], "ready");
        EXPECT_EQ((*ready)["readiness"]["http_status"], 200);
        EXPECT_EQ((*ready)["readiness"]["url"], "http://" + host + "/health");
        auto seen = server.requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].host, host);
        EXPECT_EQ(seen[0].line, "GET /health HTTP/1.1");
        // Ready ends the probe.
        size_t requests = server.request_count();
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(server.request_count(), requests);
    }
}

TEST_F(ProbeTest, NoRequestWithoutAnObservedListenerOfTheService) {
    // Another program answers on the port, but the service is not seen listening there.
    HttpTestServer other("127.0.0.1");
    struct Case {
        const char* url_host;
        Observation seen;
        const char* result;
    };
    const Case cases[] = {
        {"127.0.0.1", listening(other.port(), {"::1"}), R::kNoListener},
        {"localhost", Observation{true, {}}, R::kNoListener},
        {"localhost", listening(other.port(), {}), R::kNoListener},
        {"localhost", Observation{false, {}}, R::kPortProbeUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        shell->clear();
        uint64_t gen = add_run("http://" + std::string(c.url_host) + ":" + port_text(other));
        FakeMonitor monitor(*manager, id, [&] { return c.seen; });
        spawn_readiness_probe(manager, shell, id, gen);
        auto status = wait_result(c.result);
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["status"], "starting");
        EXPECT_TRUE((*status)["readiness"]["http_status"].is_null());
        std::this_thread::sleep_for(350ms);  // several attempts
        EXPECT_EQ(other.request_count(), 0u);
        // Recording the same result again emitted nothing more.
        size_t same = 0;
        for (const auto& e : shell->events_named("service-status"))
            same += e.payload["readiness"]["last_result"] == c.result;
        EXPECT_EQ(same, 1u);
    }
}

TEST_F(ProbeTest, OtherStatusesFailuresAndTimeoutsKeepWaiting) {
    HttpTestServer server("127.0.0.1");
    server.answer_status(301);
    uint64_t gen = add_run("http://localhost:" + port_text(server) + "/");
    FakeMonitor monitor(*manager, id, [&] { return listening(server.port(), {"127.0.0.1"}); });
    spawn_readiness_probe(manager, shell, id, gen);

    auto redirected = wait_result(R::kHttpStatus);
    ASSERT_TRUE(redirected);
    EXPECT_EQ((*redirected)["readiness"]["http_status"], 301);
    EXPECT_EQ((*redirected)["readiness"]["kind"], "waiting");
    EXPECT_EQ(server.request_count(), 1u);  // the redirect was not followed

    server.hang();
    auto timed_out = wait_result(R::kTimeout);
    ASSERT_TRUE(timed_out);
    EXPECT_TRUE((*timed_out)["readiness"]["http_status"].is_null());

    server.answer_status(200);
    EXPECT_TRUE(wait_result(R::kReady));
}

TEST_F(ProbeTest, RefusedConnectionIsConnectionFailed) {
    uint16_t closed;
    {
        HttpTestServer gone("127.0.0.1");
        closed = gone.port();
    }
    uint64_t gen = add_run("http://127.0.0.1:" + std::to_string(closed));
    FakeMonitor monitor(*manager, id, [&] { return listening(closed, {"127.0.0.1"}); });
    spawn_readiness_probe(manager, shell, id, gen);
    auto failed = wait_result(R::kConnectionFailed);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["status"], "starting");
}

// A client that cannot be built (libcurl's handles) is a failed connection by the rules, and its
// reason reaches the service's output: otherwise the service would wait with no word of why.
TEST_F(ProbeTest, AClientThatCannotBeBuiltSaysWhyInTheServicesOutput) {
    const std::string why = "libcurl could not make its handles (curl_easy_init, curl_multi_init)";
    manager->make_probe_client = [&]() -> Result<std::shared_ptr<HttpProbeClient>> {
        return fail(why);
    };
    uint64_t gen = add_run("http://127.0.0.1:9");
    spawn_readiness_probe(manager, shell, id, gen);
    auto failed = wait_result(R::kConnectionFailed);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["status"], "starting");
    EXPECT_EQ((*failed)["readiness"]["kind"], "waiting");
    std::vector<std::string> sent;
    for (const auto& e : shell->events_named("service-log")) {
        if (e.payload["service_id"] != id) continue;
        for (const auto& l : e.payload["lines"])
            sent.push_back(l["stream"].get<std::string>() + ":" + l["text"].get<std::string>());
    }
    EXPECT_EQ(sent,
              std::vector<std::string>{"system:quorvane: readiness checks cannot run: " + why});
    auto stored = manager->logs.lines(id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "quorvane: readiness checks cannot run: " + why);
}

// The listener was seen when the attempt began, but the first scan after the 200 answer no
// longer shows it (or fails): the answer is not the service's.
TEST_F(ProbeTest, AnswerNotConfirmedByTheNextScan) {
    struct Case {
        Observation after;
        const char* result;
    };
    const Case cases[] = {
        {Observation{true, {}}, R::kUnattributedListener},
        {Observation{false, {}}, R::kPortProbeUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        shell->clear();
        HttpTestServer server("127.0.0.1");
        uint64_t gen = add_run("http://localhost:" + port_text(server));
        FakeMonitor monitor(*manager, id, [&] {
            return server.request_count() == 0 ? listening(server.port(), {"127.0.0.1"}) : c.after;
        });
        spawn_readiness_probe(manager, shell, id, gen);
        // Before the first scan the probe sees no observation at all; then the answer's result.
        auto status = wait_readiness([&](const OrderedJson& r) {
            return r["last_result"] == c.result && r["http_status"] == 200;
        });
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["readiness"]["kind"], "waiting");
        EXPECT_EQ(server.request_count(), 1u);
    }
}

TEST_F(ProbeTest, StopDuringAHangingRequestEndsTheProbeAtOnce) {
    HttpTestServer server("127.0.0.1");
    server.hang();
    Timings t = timings();
    t.readiness_request_limit = 10s;
    t.readiness_connect_limit = 10s;
    manager = std::make_shared<ProcessManager>(runtime, t);
    uint64_t gen = add_run("http://localhost:" + port_text(server));
    FakeMonitor monitor(*manager, id, [&] { return listening(server.port(), {"127.0.0.1"}); });
    spawn_readiness_probe(manager, shell, id, gen);
    // The request itself must hang: a connection alone may still be waiting for its request.
    ASSERT_TRUE(
        eventually([&] { return server.open_connections() == 1 && server.request_count() == 1; }));

    size_t before = status_count();
    edit([](ServiceRuntime& r) { r.stop_requested->store(true); });
    auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return server.open_connections() == 0; }, 2000ms));
    // Within a few watch periods, far inside the 10 s request limit.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 500ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(status_count(), before);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ProbeTest, ProbeEndsWithItsRun) {
    HttpTestServer server("127.0.0.1");
    server.answer_status(503);
    struct Case {
        const char* what;
        std::function<void(std::map<std::string, ServiceRuntime>&)> end;
    };
    const Case cases[] = {
        {"crashed", [](auto& m) { m.at("web").process_status = ProcessStatus::Crashed; }},
        {"new generation", [](auto& m) { m.at("web").generation += 100; }},
        {"removed", [](auto& m) { m.erase("web"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t gen = add_run("http://localhost:" + port_text(server));
        FakeMonitor monitor(*manager, id, [&] { return listening(server.port(), {"127.0.0.1"}); });
        spawn_readiness_probe(manager, shell, id, gen);
        ASSERT_TRUE(eventually([&] { return server.request_count() > 0; }));
        c.end(**manager->services.lock());
        std::this_thread::sleep_for(150ms);  // a request may have been in flight
        size_t requests = server.request_count();
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(server.request_count(), requests);
    }
}

TEST_F(ProbeTest, NoProbeWithoutReadinessOrForAnotherGeneration) {
    HttpTestServer server("127.0.0.1");
    uint64_t gen = add_run("http://localhost:" + port_text(server));
    FakeMonitor monitor(*manager, id, [&] { return listening(server.port(), {"127.0.0.1"}); });
    spawn_readiness_probe(manager, shell, id, gen + 1);
    edit([](ServiceRuntime& r) { r.definition->readiness.reset(); });
    spawn_readiness_probe(manager, shell, id, gen);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(status_count(), 0u);
}

// ----- Recording a result

TEST_F(ProbeTest, SameResultOnceSlownessAndElapsedTime) {
    uint64_t gen = add_run("http://localhost:3000");
    apply_readiness_result(*manager, *shell, id, gen, R::kNoListener, std::nullopt, std::nullopt);
    apply_readiness_result(*manager, *shell, id, gen, R::kNoListener, std::nullopt, std::nullopt);
    ASSERT_EQ(status_count(), 1u);
    auto first = shell->events_named("service-status")[0].payload;
    EXPECT_EQ(first["readiness"]["slow"], false);
    EXPECT_LT(first["readiness"]["elapsed_ms"].get<uint64_t>(), 5000u);

    // 31 s after the start the same result is news: it is slow now.
    edit([](ServiceRuntime& r) { r.started_at = std::chrono::steady_clock::now() - 31s; });
    apply_readiness_result(*manager, *shell, id, gen, R::kNoListener, std::nullopt, std::nullopt);
    ASSERT_EQ(status_count(), 2u);
    auto slow = shell->events_named("service-status")[1].payload;
    EXPECT_EQ(slow["readiness"]["slow"], true);
    EXPECT_GE(slow["readiness"]["elapsed_ms"].get<uint64_t>(), 31000u);
    EXPECT_GT(slow["revision"].get<uint64_t>(), first["revision"].get<uint64_t>());

    // The same result with another status is news too.
    apply_readiness_result(*manager, *shell, id, gen, R::kHttpStatus, 500, std::nullopt);
    apply_readiness_result(*manager, *shell, id, gen, R::kHttpStatus, 502, std::nullopt);
    EXPECT_EQ(status_count(), 4u);
}

TEST_F(ProbeTest, ReadyIsConfirmedAgainstTheRecordAndThenFinal) {
    uint64_t gen = add_run("http://localhost:3000/");
    auto probed =
        with_readiness_host(*validate_readiness("http", "http://localhost:3000/"), "127.0.0.1");
    auto other_port = *validate_readiness("http", "http://127.0.0.1:3001/");
    auto last = [&] { return shell->events_named("service-status").back().payload["readiness"]; };
    struct Case {
        Observation seen;
        std::optional<ReadinessUrl> probed;
        const char* stored;
    };
    const Case cases[] = {
        {Observation{false, {}}, probed, R::kPortProbeUnavailable},
        {listening(3000, {"::1"}), probed, R::kUnattributedListener},
        {listening(3001, {"127.0.0.1"}), probed, R::kUnattributedListener},
        {listening(3000, {"127.0.0.1"}), std::nullopt, R::kUnattributedListener},
        {listening(3000, {"127.0.0.1"}), other_port, R::kUnattributedListener},
        {listening(3000, {"127.0.0.1"}), probed, R::kReady},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Toggle the status so that every case is news.
        apply_readiness_result(*manager, *shell, id, gen, R::kTimeout, std::nullopt, std::nullopt);
        FakeMonitor::store(*manager, id, c.seen);
        apply_readiness_result(*manager, *shell, id, gen, R::kReady, 200, c.probed);
        EXPECT_EQ(last()["last_result"], c.stored);
        EXPECT_EQ(last()["http_status"], 200);
    }
    EXPECT_EQ(last()["kind"], "ready");
    EXPECT_EQ(shell->events_named("service-status").back().payload["status"], "running");

    size_t before = status_count();
    apply_readiness_result(*manager, *shell, id, gen, R::kTimeout, std::nullopt, std::nullopt);
    EXPECT_EQ(status_count(), before);
}

TEST_F(ProbeTest, ResultsForAnotherRunAreDropped) {
    uint64_t gen = add_run("http://localhost:3000");
    auto apply = [&](uint64_t g) {
        apply_readiness_result(*manager, *shell, id, g, R::kTimeout, std::nullopt, std::nullopt);
    };
    apply(gen + 1);
    edit([](ServiceRuntime& r) { r.process_status = ProcessStatus::Starting; });
    apply(gen);
    edit([](ServiceRuntime& r) {
        r.process_status = ProcessStatus::Running;
        r.stop_requested->store(true);
    });
    apply(gen);
    EXPECT_EQ(status_count(), 0u);
    edit([](ServiceRuntime& r) { r.stop_requested->store(false); });
    manager->shutdown();  // quitting
    apply(gen);
    EXPECT_EQ(status_count(), 0u);
    EXPECT_FALSE(readiness_still_waiting(*manager, id, gen));
}

}  // namespace
}  // namespace qv
