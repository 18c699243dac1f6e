// The port monitor against real services: listeners of a service's tree are attributed to it
// (others are not), what the readiness probe needs is stored, "service-ports" carries only the
// changes, failed scans are reported once, docker's ports join by folder, and a scan never
// writes into a newer run. Also the task itself, "get_ports" and the headless harness.

#include "services/port_monitor.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <sstream>

#include "app/start.hpp"
#include "services/metrics.hpp"
#include "services/pass_ticks.hpp"
#include "services/service_start.hpp"
#include "services/service_stop.hpp"
#include "support/fake_docker.hpp"
#include "support/ipc_session.hpp"
#include "support/listen_support.hpp"
#include "support/ports_fixture.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

class PortMonitorTest : public test::PortRuntimeTest {
  protected:
    void SetUp() override {
        PortRuntimeTest::SetUp();
        sources = platform_port_sources(manager->timings(), {});
        sources.docker = [path = docker.path()]() -> std::optional<std::string> { return path; };
        state.report = [this](const std::string& text) { reports.push_back(text); };
    }

    void pass() { test::run_task(*runtime, port_monitor_pass(shell, manager, sources, state)); }

    // Starts a service and waits until it runs and its output shows `count` port numbers.
    std::vector<uint16_t> start_listening(const std::string& id, const std::string& command,
                                          size_t count) {
        EXPECT_TRUE(start_service(shell, manager, service(id, command)));
        EXPECT_TRUE(wait_status(id, "running"));
        std::vector<uint16_t> ports;
        test::eventually([&] {
            ports.clear();
            auto read = manager->terminals.terminal_read(id, 0);
            if (!read) return false;
            std::istringstream text(std::string(read->bytes.begin(), read->bytes.end()));
            for (std::string line; std::getline(text, line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                    ports.push_back(static_cast<uint16_t>(std::stoi(line)));
            }
            return ports.size() == count;
        });
        EXPECT_EQ(ports.size(), count);
        return ports;
    }

    std::string listen_cmd(const std::string& args) {
        return test::qv_listen_path() + " " + args + " & ";
    }

    template <class F>
    auto with_record(const std::string& id, F&& fn) {
        auto services = manager->services.lock();
        return fn((**services).at(id));
    }

    std::vector<OrderedJson> port_events() {
        std::vector<OrderedJson> out;
        for (const auto& e : shell->events_named("service-ports")) out.push_back(e.payload);
        return out;
    }

    test::FakeDocker docker;
    PortSources sources;
    PortMonitorState state;
    std::vector<std::string> reports;
};

TEST_F(PortMonitorTest, ServiceTreeListenersAreItsPorts) {
    test::OwnSocket stranger = test::listen_here("127.0.0.1");
    auto ports = start_listening(
        "web",
        listen_cmd("127.0.0.1 0") + listen_cmd(":: 0 dual") + listen_cmd("::1 0 v6only") + "wait",
        3);
    ASSERT_EQ(ports.size(), 3u);
    pass();

    auto sorted = ports;
    std::sort(sorted.begin(), sorted.end());
    with_record("web", [&](const ServiceRuntime& r) {
        ASSERT_EQ(r.ports.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(r.ports[i].port, sorted[i]);
            EXPECT_EQ(r.ports[i].host, "localhost");
            EXPECT_FALSE(r.ports[i].container);
        }
        EXPECT_EQ(r.localhost_ports, sorted);
        // The three servers print their ports in any order: compare the loopback lists.
        using Hosts = std::vector<std::string>;
        std::multiset<Hosts> hosts;
        for (uint16_t p : sorted) hosts.insert(r.listen_hosts.at(p));
        EXPECT_EQ(hosts, (std::multiset<Hosts>{{"127.0.0.1"}, {"127.0.0.1", "::1"}, {"::1"}}));
        EXPECT_EQ(r.listen_hosts.count(stranger.port), 0u);
        EXPECT_TRUE(r.ports_observed);
        EXPECT_EQ(r.port_observations, 1u);
    });
    auto events = port_events();
    ASSERT_EQ(events.size(), 1u);
    OrderedJson expected = {{"ports", {{"web", OrderedJson::array()}}}};
    for (uint16_t p : sorted) {
        expected["ports"]["web"].push_back(
            OrderedJson{{"port", p}, {"host", "localhost"}, {"container", nullptr}});
    }
    EXPECT_EQ(events[0], expected);
    auto got = get_ports(*manager);
    ASSERT_TRUE(got);
    EXPECT_EQ(to_json(*got), expected["ports"]);

    // Nothing changed: no event, one more observation.
    pass();
    EXPECT_EQ(port_events().size(), 1u);
    with_record("web", [](const ServiceRuntime& r) { EXPECT_EQ(r.port_observations, 2u); });

    // Stopped: the list is cleared and announced; the readiness view is left alone.
    ASSERT_TRUE(stop_service(shell, manager, "web"));
    ASSERT_TRUE(wait_status("web", "stopped"));
    pass();
    events = port_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (OrderedJson{{"ports", {{"web", OrderedJson::array()}}}}));
    with_record("web", [](const ServiceRuntime& r) {
        EXPECT_TRUE(r.ports.empty());
        EXPECT_EQ(r.port_observations, 2u);
        EXPECT_EQ(r.localhost_ports.size(), 3u);
    });
    got = get_ports(*manager);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
}

// The metrics pass and the port pass of one tick take one listing of the trees' members
// between them, and each finds what a listing of its own would; a pass asked for between ticks,
// and the passes of the next tick, list again.
TEST_F(PortMonitorTest, BothPassesOfATickShareOneListingOfTheTrees) {
    auto ports = start_listening("web", listen_cmd("127.0.0.1 0") + "wait", 1);
    ASSERT_EQ(ports.size(), 1u);
    std::atomic<int> listings{0};
    manager->pass_ticks = std::make_shared<PassTicks>(std::chrono::steady_clock::now(),
                                                      [&](const std::set<uint32_t>& roots) {
                                                          ++listings;
                                                          return list_tree_members(roots);
                                                      });
    ProcessTable table(2);
    auto periodic = [&](SteadyTime tick) {
        test::run_task(*runtime,
                       port_monitor_pass(shell, manager, sources, state, PassKind::Periodic, tick));
    };
    SteadyTime tick = std::chrono::steady_clock::now();
    sample_metrics(*manager, *shell, table, 2, tick);
    periodic(tick);
    EXPECT_EQ(listings, 1);
    with_record("web", [&](const ServiceRuntime& r) {
        // The shell and the listener.
        EXPECT_TRUE(r.metrics);
        ASSERT_EQ(r.ports.size(), 1u);
        EXPECT_EQ(r.ports[0].port, ports[0]);
    });
    test::run_task(*runtime,
                   port_monitor_pass(shell, manager, sources, state, PassKind::Requested));
    EXPECT_EQ(listings, 2);
    periodic(tick + 2s);
    sample_metrics(*manager, *shell, table, 2, tick + 2s);
    EXPECT_EQ(listings, 3);
    with_record("web", [&](const ServiceRuntime& r) {
        ASSERT_EQ(r.ports.size(), 1u);
        EXPECT_EQ(r.port_observations, 3u);
    });
}

TEST(PassTicks, TicksFallOnTheGridOfTheFirstPass) {
    SteadyTime origin = std::chrono::steady_clock::now();
    PassTicks ticks(origin, [](const std::set<uint32_t>&) { return PassTicks::Members{}; });
    struct Case {
        std::chrono::milliseconds now, period, next;
    };
    for (const auto& c : std::vector<Case>{{0ms, 2000ms, 2000ms},
                                           {1999ms, 2000ms, 2000ms},
                                           {2000ms, 2000ms, 4000ms},
                                           {7100ms, 2000ms, 8000ms},
                                           {7100ms, 200ms, 7200ms},
                                           {-500ms, 2000ms, 0ms}}) {
        EXPECT_EQ(ticks.next_after(origin + c.now, c.period), origin + c.next)
            << c.now.count() << " ms, period " << c.period.count();
    }
    ticks.restart(origin + 500ms);
    EXPECT_EQ(ticks.next_after(origin + 600ms, 2000ms), origin + 2500ms);
}

TEST_F(PortMonitorTest, FailedScansAreReportedOncePerSeries) {
    start_listening("web", listen_cmd("127.0.0.1 0") + "wait", 1);
    pass();
    ASSERT_EQ(port_events().size(), 1u);
    auto listing = sources.netstat_text;
    sources.netstat_text = [](const ListenerHolders&) -> Result<std::string> {
        return fail("boom");
    };
    pass();
    pass();
    EXPECT_EQ(reports, std::vector<std::string>{"port probe failed: netstat: boom\n"});
    with_record("web", [](const ServiceRuntime& r) {
        EXPECT_FALSE(r.ports_observed);
        EXPECT_EQ(r.port_observations, 3u);
        EXPECT_EQ(r.ports.size(), 1u);  // kept
    });
    EXPECT_EQ(port_events().size(), 1u);

    sources.netstat_text = listing;
    pass();
    with_record("web", [](const ServiceRuntime& r) { EXPECT_TRUE(r.ports_observed); });
    sources.netstat_limit = 1ms;
    sources.listing_waits = true;  // a listing that can hang, such as a program's
    sources.netstat_text = [](const ListenerHolders&) -> Result<std::string> {
        std::this_thread::sleep_for(200ms);
        return std::string();
    };
    pass();
    EXPECT_EQ(reports, (std::vector<std::string>{"port probe failed: netstat: boom\n",
                                                 "port probe failed: netstat timed out\n"}));
}

TEST_F(PortMonitorTest, NothingRunningAsksNothing) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    sources.netstat_text = [calls](const ListenerHolders&) -> Result<std::string> {
        ++*calls;
        return std::string();
    };
    sources.docker = [calls]() -> std::optional<std::string> {
        ++*calls;
        return std::nullopt;
    };
    {
        auto services = manager->services.lock();
        ServiceRuntime r = new_service_runtime("proj");
        r.process_status = ProcessStatus::Stopped;
        r.ports = {ServicePort{"localhost", {}, std::nullopt, 3000}};
        (**services).emplace("old", std::move(r));
    }
    pass();
    EXPECT_EQ(calls->load(), 0);
    auto events = port_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (OrderedJson{{"ports", {{"old", OrderedJson::array()}}}}));
    with_record("old", [](const ServiceRuntime& r) { EXPECT_EQ(r.port_observations, 0u); });
    pass();
    EXPECT_EQ(port_events().size(), 1u);
}

TEST_F(PortMonitorTest, ContainersOfTheServiceFolderJoinItsPorts) {
    docker.answer("ps", "web-1\t" + dir.path().string() +
                            "\t0.0.0.0:8080->80/tcp, :::8080->80/tcp\n"
                            "other\t/qv-missing/elsewhere\t0.0.0.0:9090->80/tcp\n");
    start_listening("web", listen_cmd("127.0.0.1 0") + "wait", 1);
    pass();
    with_record("web", [](const ServiceRuntime& r) {
        // Ephemeral ports lie above 8080.
        ASSERT_EQ(r.ports.size(), 2u);
        EXPECT_EQ(r.ports[0].port, 8080);
        EXPECT_EQ(r.ports[0].host, "localhost");
        EXPECT_EQ(r.ports[0].container, "web-1");
        EXPECT_FALSE(r.ports[1].container);
        EXPECT_EQ(r.localhost_ports.size(), 1u);
        EXPECT_EQ(r.listen_hosts.count(8080), 0u);
    });
}

// A unix socket bound at path, as an engine makes it; closed (the file stays) on destruction.
struct BoundSocket {
    explicit BoundSocket(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~BoundSocket() { ::close(fd); }
    int fd = -1;
};

// After a listing that no engine answered, the passes leave the client alone until an engine
// socket appears, the client's configuration changes, or the retry time has passed; their
// docker map meanwhile is the empty one. A client that answers is asked at every pass.
TEST_F(PortMonitorTest, DockerWithoutAnEngineIsAskedAgainOnlyWhenSomethingChanged) {
    test::TempDir watched;
    sources.docker_watch = {{watched / "docker.sock", watched / "podman" / "podman.sock"},
                            watched / "config.json"};
    start_listening("web", listen_cmd("127.0.0.1 0") + "wait", 1);
    docker.answer("ps", "", 1);  // what the real client does without an engine
    for (int i = 0; i < 3; ++i) pass();
    EXPECT_EQ(docker.calls("ps"), 1u);
    with_record("web", [](const ServiceRuntime& r) {
        EXPECT_EQ(r.ports.size(), 1u);  // its own listener, nothing from docker
        EXPECT_EQ(r.port_observations, 3u);
    });

    std::vector<std::unique_ptr<BoundSocket>> sockets;
    struct Change {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Change> changes = {
        {"an engine socket appears",
         [&] { sockets.push_back(std::make_unique<BoundSocket>(watched / "docker.sock")); }},
        {"a configuration is written", [&] { test::write_text(watched / "config.json", "{}"); }},
        {"the configuration changes",
         [&] { test::write_text(watched / "config.json", R"({"currentContext": "x"})"); }},
        {"podman's socket appears",
         [&] {
             sockets.push_back(std::make_unique<BoundSocket>(watched / "podman" / "podman.sock"));
         }},
    };
    for (const auto& c : changes) {
        size_t before = docker.calls("ps");
        c.make();
        pass();
        EXPECT_EQ(docker.calls("ps"), before + 1) << c.what;
        pass();
        EXPECT_EQ(docker.calls("ps"), before + 1) << c.what << ": backs off again";
    }

    sources.docker_retry = 300ms;
    std::this_thread::sleep_for(350ms);
    docker.answer("ps", "", 0);  // a client that needs no engine
    size_t before = docker.calls("ps");
    for (int i = 0; i < 3; ++i) pass();
    EXPECT_EQ(docker.calls("ps"), before + 3);
}

TEST_F(PortMonitorTest, AScanNeverWritesIntoANewerRun) {
    start_listening("web", listen_cmd("127.0.0.1 0") + "wait", 1);
    auto listing = sources.netstat_text;
    // The service gets a new run while the listing is read.
    sources.netstat_text = [this, listing](const ListenerHolders& holders) {
        auto services = manager->services.lock();
        (**services).at("web").generation = manager->next_generation();
        return listing(holders);
    };
    pass();
    with_record("web", [](const ServiceRuntime& r) {
        EXPECT_TRUE(r.ports.empty());
        EXPECT_EQ(r.port_observations, 0u);
        EXPECT_FALSE(r.ports_observed);
    });
    EXPECT_TRUE(port_events().empty());
}

// The task: its first pass comes at once, then every interval.
TEST_F(PortMonitorTest, MonitorTaskFindsAStartedServer) {
    auto ports = start_listening("web", listen_cmd("127.0.0.1 0") + "wait", 1);
    ASSERT_EQ(ports.size(), 1u);
    auto begin = std::chrono::steady_clock::now();
    start_port_monitor(shell, manager);
    auto event = shell->wait_for_match(
        "service-ports", [](const OrderedJson& p) { return p["ports"].contains("web"); }, 5000);
    ASSERT_TRUE(event);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
    EXPECT_EQ(event->payload["ports"]["web"][0]["port"], ports[0]);
    // The next passes (every 2 s) find nothing new.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(port_events().size(), 1u);
    with_record("web", [](const ServiceRuntime& r) { EXPECT_GE(r.port_observations, 2u); });
}

// The exit ends the monitor before the manager and its runtime go: the waits of a monitor left
// running hold the runtime's timers, which would be used after the runtime is gone.
TEST_F(PortMonitorTest, TheExitEndsTheMonitorBeforeTheRuntimeGoes) {
    start_port_monitor(shell, manager);
    ASSERT_TRUE(test::eventually([&] { return manager->port_scans->request(); }));
    shutdown_core(*shell);
    EXPECT_FALSE(manager->port_scans->request()) << "the monitor still takes requests";
    EXPECT_EQ(manager->port_scans.use_count(), 1) << "the monitor still holds its requests";
}

// The readiness probe decides on what the monitor stores: a real HTTP server of the service is
// found in the service's tree and the service becomes ready.
TEST_F(PortMonitorTest, ReadinessProbeDecidesOnTheMonitorsObservation) {
    uint16_t port = test::listen_here("127.0.0.1").port;  // closed again: a free ephemeral port
    ASSERT_NE(port, 0);
    Timings t = fast_timings();
    t.login_shell_limit = 100ms;
    t.port_monitor_interval = 200ms;
    t.readiness_pause = 100ms;
    make_manager(t);
    Service svc = service(
        "web", "python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1 & wait");
    svc.readiness = ReadinessConfig{"http", "http://localhost:" + std::to_string(port) + "/"};
    start_port_monitor(shell, manager);
    ASSERT_TRUE(start_service(shell, manager, svc));
    auto ready = shell->wait_for_match(
        "service-status",
        [](const OrderedJson& p) {
            return p["service_id"] == "web" && p["readiness"].is_object() &&
                   p["readiness"]["kind"] == "ready";
        },
        15000);
    ASSERT_TRUE(ready) << dump_json(shell->events_named("service-status").back().payload);
    EXPECT_EQ(ready->payload["status"], "running");
    EXPECT_EQ(ready->payload["readiness"]["last_result"], "ready");
    EXPECT_EQ(ready->payload["readiness"]["http_status"], 200);
}

// The probe asks the monitor for scans of its own: with the monitor's next period an hour away,
// a server that starts listening after the monitor's first pass is still seen, and judged on a
// scan newer than its answer.
TEST_F(PortMonitorTest, TheReadinessProbeAsksForScansOfItsOwn) {
    uint16_t port = test::listen_here("127.0.0.1").port;
    ASSERT_NE(port, 0);
    Timings t = fast_timings();
    t.login_shell_limit = 100ms;
    t.port_monitor_interval = 1h;
    make_manager(t);
    start_port_monitor(shell, manager);
    std::string python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    Service svc = service("web", "sleep 0.3; exec " + python + " -m http.server " +
                                     std::to_string(port) + " --bind 127.0.0.1");
    svc.readiness = ReadinessConfig{"http", "http://localhost:" + std::to_string(port) + "/"};
    ASSERT_TRUE(start_service(shell, manager, svc));
    auto ready = shell->wait_for_match(
        "service-status",
        [](const OrderedJson& p) {
            return p["service_id"] == "web" && p["readiness"].is_object() &&
                   p["readiness"]["kind"] == "ready";
        },
        15000);
    ASSERT_TRUE(ready) << dump_json(shell->events_named("service-status").back().payload);
    // At least the listener's scan and the one after the answer were asked for.
    with_record("web", [](const ServiceRuntime& r) { EXPECT_GE(r.port_observations, 2u); });
}

// Driven from outside: the harness starts the monitor with the core, and "get_ports" answers.
TEST(PortMonitorHarness, ServicePortsEventAndGetPorts) {
    test::TempDir dir;
    for (const char* d : {"config", "data", "run", "home"})
        std::filesystem::create_directories(dir / d);
    ::chmod((dir / "run").c_str(), 0700);
    test::IpcSession ipc({{"XDG_CONFIG_HOME", (dir / "config").string()},
                          {"XDG_DATA_HOME", (dir / "data").string()},
                          {"XDG_RUNTIME_DIR", (dir / "run").string()},
                          {"HOME", (dir / "home").string()}});
    ASSERT_TRUE(ipc.started());
    OrderedJson svc = {{"id", "s1"},
                       {"project_id", "p1"},
                       {"name", "web"},
                       {"path", dir.path().string()},
                       {"command", test::qv_listen_path() + " 127.0.0.1 0 & wait"},
                       {"readiness", nullptr}};
    ipc.send(dump_json(OrderedJson{{"cmd", "start_service"}, {"args", {{"service", svc}}}}));
    EXPECT_EQ(ipc.next_answer(), R"({"reply":null})");
    auto event = ipc.wait_event("service-ports", [](const OrderedJson& p) {
        return p["ports"].contains("s1") && p["ports"]["s1"].size() == 1;
    });
    ASSERT_TRUE(event);
    ipc.send(R"({"cmd":"get_ports"})");
    EXPECT_EQ(ipc.next_answer(), dump_json(OrderedJson{{"reply", event->payload["ports"]}}));
    EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace qv
