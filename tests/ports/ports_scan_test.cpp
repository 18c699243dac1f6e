// The scans on the asynchronous runtime: the listing's error texts and time limit, docker's
// listing and inspection through a fake client, and the holders of a real port.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/proc.hpp"
#include "platform/shell.hpp"
#include "ports/ports.hpp"
#include "support/fake_docker.hpp"
#include "support/listen_support.hpp"
#include "support/ports_fixture.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeDocker;
using test::ListenerChild;

template <class T>
T run(Runtime& rt, Task<T> task) {
    return test::run_task(rt, std::move(task));
}

class PortScanTest : public ::testing::Test {
  protected:
    PortScanTest() {
        sources = platform_port_sources(Timings{}, {});
        sources.docker = [path = docker.path()]() -> std::optional<std::string> { return path; };
    }

    Runtime rt;
    FakeDocker docker;
    PortSources sources;
};

TEST_F(PortScanTest, ListingErrorsAndTimeLimit) {
    sources.netstat_text = [](const ListenerHolders&) -> Result<std::string> {
        return fail("Permission denied (os error 13)");
    };
    auto failed = run(rt, list_tcp_listeners(rt, sources));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "netstat: Permission denied (os error 13)");

    sources.netstat_text = [](const ListenerHolders&) -> Result<std::string> {
        std::this_thread::sleep_for(1500ms);
        return std::string("  TCP    0.0.0.0:80  0.0.0.0:0  LISTENING  1\r\n");
    };
    sources.netstat_limit = 100ms;
    sources.listing_waits = true;  // a listing that can hang, such as a program's
    auto begin = std::chrono::steady_clock::now();
    auto late = run(rt, list_tcp_listeners(rt, sources));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "netstat timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1000ms);
}

TEST_F(PortScanTest, DockerPsArgumentsAndPublishedPorts) {
    test::TempDir compose;
    std::filesystem::create_directory(compose / "app");
    std::filesystem::create_directory_symlink(compose / "app", compose / "link");
    docker.answer("ps", "web-1\t" + (compose / "link").string() +
                            "\t0.0.0.0:8080->80/tcp, :::8080->80/tcp\n"
                            "db-1\t" +
                            (compose / "app").string() + "\t[::]:5432->5432/tcp\n");
    auto map = run(rt, list_docker_ports(rt, sources));
    std::string tmpl =
        "{{.Names}}\t{{.Label \"com.docker.compose.project.working_dir\"}}\t{{.Ports}}";
    EXPECT_EQ(tmpl.size(), 73u);
    EXPECT_EQ(docker.args("ps"), (std::vector<std::string>{"ps", "--no-trunc", "--format", tmpl}));
    // A link and its target are one folder key.
    std::string key = normalize_path_for_compare((compose / "app").string());
    ASSERT_EQ(map.size(), 1u);
    ASSERT_EQ(map.count(key), 1u);
    const auto& ports = map.at(key);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].port, 5432);
    EXPECT_EQ(ports[1].port, 8080);
    EXPECT_EQ(ports[1].container, "web-1");

    // The exit code is not examined.
    docker.answer("ps", "db-1\t" + key + "\t0.0.0.0:5432->5432/tcp\n", 1);
    EXPECT_EQ(run(rt, list_docker_ports(rt, sources)).size(), 1u);
}

TEST_F(PortScanTest, DockerFailuresLeaveTheMapEmpty) {
    docker.hang("ps");
    sources.docker_limit = 200ms;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(rt, list_docker_ports(rt, sources)).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);

    sources.docker = []() -> std::optional<std::string> { return std::nullopt; };
    EXPECT_TRUE(run(rt, list_docker_ports(rt, sources)).empty());
    sources.docker = []() -> std::optional<std::string> { return "/nonexistent/docker"; };
    EXPECT_TRUE(run(rt, list_docker_ports(rt, sources)).empty());
}

// Whether a listing counts as unanswered (no engine to talk to), which the port monitor backs
// off from: a client that could not start or ran out of time, or an error without output.
TEST_F(PortScanTest, DockerListingsThatNothingAnswered) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool failed;
    };
    const std::string row = "web\t/qv-missing/app\t0.0.0.0:9000->80/tcp\n";
    const std::vector<Case> cases = {
        {"no engine", [&] { docker.answer("ps", "", 1); }, true},
        {"a listing with an error code", [&] { docker.answer("ps", row, 1); }, false},
        {"an empty listing", [&] { docker.answer("ps", "", 0); }, false},
        {"a hang",
         [&] {
             docker.hang("ps");
             sources.docker_limit = 200ms;
         },
         true},
        {"a client that cannot start",
         [&] {
             sources.docker = []() -> std::optional<std::string> { return "/nonexistent/docker"; };
         },
         true},
        {"no client", [&] { sources.docker = []() -> std::optional<std::string> { return {}; }; },
         false},
    };
    for (const auto& c : cases) {
        c.arrange();
        EXPECT_EQ(run(rt, query_docker_ports(rt, sources)).failed, c.failed) << c.what;
    }
}

// The client found on PATH, once per run of the program (each test runs in its own process).
TEST(DockerOnPath, FakeClientIsFoundAndAsked) {
    FakeDocker docker;
    std::string path = docker.folder() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
    docker.answer("ps", "web\t/qv-missing/app\t0.0.0.0:9000->80/tcp\n");
    Runtime rt;
    auto sources = platform_port_sources(Timings{}, {});
    ASSERT_EQ(sources.docker(), docker.path());
    auto map = run(rt, list_docker_ports(rt, sources));
    ASSERT_EQ(map.count("/qv-missing/app"), 1u);
    EXPECT_EQ(map.at("/qv-missing/app")[0].port, 9000);
}

// The real client without an engine fails at once: no ports, no long wait.
TEST(DockerOnPath, RealClientWithoutEngine) {
    auto real = docker_path();
    if (!real) GTEST_SKIP() << "no docker client on PATH";
    Runtime rt;
    auto begin = std::chrono::steady_clock::now();
    auto listing = run(rt, query_docker_ports(rt, platform_port_sources(Timings{}, {})));
    EXPECT_TRUE(listing.ports.empty());
    EXPECT_TRUE(listing.failed);  // what the port monitor backs off from
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3500ms);
}

TEST_F(PortScanTest, ScanNamesTheHoldersOfOnePort) {
    ListenerChild holder({"::", "0", "dual"});
    ASSERT_TRUE(holder.ok());
    docker.answer("ps", "web\t/qv-missing/app\t0.0.0.0:9000->80/tcp\n");
    auto scan = run(rt, scan_listeners(rt, sources, holder.port()));
    ASSERT_TRUE(scan.native) << scan.native.error();
    // One socket, listed for IPv6 and for IPv4.
    ASSERT_EQ(scan.native->size(), 2u);
    for (const auto& l : *scan.native) {
        EXPECT_EQ(l.name, "qv-listen");
        EXPECT_EQ(l.pid, holder.pid());
        EXPECT_EQ(l.pgid, holder.pid());
    }
    EXPECT_EQ(scan.docker.size(), 1u);

    sources.netstat_text = [](const ListenerHolders&) -> Result<std::string> {
        return fail("boom");
    };
    auto failed = run(rt, scan_listeners(rt, sources, holder.port()));
    ASSERT_FALSE(failed.native);
    EXPECT_EQ(failed.native.error(), "netstat: boom");
    EXPECT_EQ(failed.docker.size(), 1u);  // the docker part does not depend on it
}

TEST_F(PortScanTest, NativeHolderWithFolderAndIdentity) {
    test::TempDir work;
    std::optional<ListenerChild> holder;
    holder.emplace(std::vector<std::string>{"127.0.0.1", "0"}, work.path().string());
    ASSERT_TRUE(holder->ok());
    uint16_t port = holder->port();
    auto holders = run(rt, find_port_holders(rt, sources, port));
    ASSERT_TRUE(holders) << holders.error();
    ASSERT_EQ(holders->size(), 1u);
    const auto& h = (*holders)[0];
    EXPECT_EQ(h.kind, PortHolderKind::Native);
    EXPECT_EQ(h.name, "qv-listen");
    EXPECT_EQ(h.pid, static_cast<uint32_t>(holder->pid()));
    EXPECT_EQ(h.pgid, h.pid);
    EXPECT_EQ(h.cwd, normalize_path_for_compare(work.path().string()));
    EXPECT_EQ(h.identity, process_identity(h.pid));
    EXPECT_TRUE(h.identity.has_value());
    EXPECT_FALSE(h.container || h.workdir);
    EXPECT_TRUE(docker.args("inspect").empty());

    // A port nobody listens on any more has no holders.
    holder.reset();
    auto none = run(rt, find_port_holders(rt, sources, port));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    sources.netstat_text = [](const ListenerHolders&) -> Result<std::string> {
        return fail("boom");
    };
    auto failed = run(rt, find_port_holders(rt, sources, port));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "netstat: boom");
}

// A pre-fork server's master and its two workers serve from one dual-stack socket: each of the
// socket's two lines is a holder of the master alone, carrying the workers with their
// identities; holder_identities lists the master's lines and each worker once.
TEST_F(PortScanTest, APreforkServerIsOneHolderCarryingItsWorkers) {
    test::TempDir work;
    test::PreforkServer server("::", work.path().string(), "qv-prefork");
    ASSERT_TRUE(server.ok());
    std::vector<std::pair<uint32_t, std::string>> workers;
    for (uint32_t pid : server.workers()) workers.emplace_back(pid, *process_identity(pid));
    ASSERT_EQ(workers.size(), 2u);
    auto holders = run(rt, find_port_holders(rt, sources, server.port()));
    ASSERT_TRUE(holders) << holders.error();
    ASSERT_EQ(holders->size(), 2u);
    const std::string master = *process_identity(server.pid());
    for (const auto& h : *holders) {
        EXPECT_EQ(h.pid, server.pid());
        EXPECT_EQ(h.identity, master);
        EXPECT_EQ(h.kind, PortHolderKind::Native);
        auto sharers = h.sharers;
        std::sort(sharers.begin(), sharers.end());
        std::sort(workers.begin(), workers.end());
        EXPECT_EQ(sharers, workers);
    }
    const auto& first = (*holders)[0].sharers;
    EXPECT_EQ(holder_identities(*holders),
              (std::vector<std::pair<uint32_t, std::string>>{
                  {server.pid(), master}, first[0], first[1], {server.pid(), master}}));
}

class DockerHolderTest : public PortScanTest {
  protected:
    void SetUp() override {
        std::filesystem::create_symlink(test::qv_listen_path(), links / "docker-proxy");
        proxy.emplace(std::vector<std::string>{"127.0.0.1", "0"}, std::nullopt,
                      (links / "docker-proxy").string());
        ASSERT_TRUE(proxy->ok());
    }

    std::vector<PortHolder> holders() {
        auto found = run(rt, find_port_holders(rt, sources, proxy->port()));
        EXPECT_TRUE(found);
        return found ? *found : std::vector<PortHolder>{};
    }

    void publish() {
        docker.answer("ps", "web-1\t/qv-missing/app\t0.0.0.0:" + std::to_string(proxy->port()) +
                                "->5432/tcp\n");
    }

    test::TempDir links;
    std::optional<ListenerChild> proxy;
};

TEST_F(DockerHolderTest, ContainerWithItsComposeFolderAndId) {
    publish();
    const std::string id = "4f" + std::string(62, 'a');
    docker.answer("inspect", id + "\n");
    auto found = holders();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, PortHolderKind::Docker);
    EXPECT_EQ(found[0].name, "docker-proxy");
    EXPECT_EQ(found[0].container, "web-1");
    EXPECT_EQ(found[0].workdir, "/qv-missing/app");
    EXPECT_EQ(found[0].identity, id);
    EXPECT_FALSE(found[0].cwd);
    EXPECT_EQ(docker.args("inspect"), (std::vector<std::string>{"inspect", "--type", "container",
                                                                "--format", "{{.Id}}", "web-1"}));
}

TEST_F(DockerHolderTest, NoIdWithoutAFullAnswer) {
    publish();
    docker.answer("inspect", "4f5e6d7c8b9a\n");
    auto short_id = holders();
    ASSERT_EQ(short_id.size(), 1u);
    EXPECT_FALSE(short_id[0].identity);
    docker.answer("inspect", std::string(64, 'a'), 1);
    EXPECT_FALSE(holders()[0].identity);
    docker.hang("inspect");
    sources.docker_limit = 200ms;
    EXPECT_FALSE(holders()[0].identity);
}

TEST_F(DockerHolderTest, MachineryWithoutAContainerIsInfrastructure) {
    docker.answer("ps", "");
    auto found = holders();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, PortHolderKind::DockerInfra);
    EXPECT_FALSE(found[0].container || found[0].identity || found[0].workdir || found[0].cwd);
    EXPECT_TRUE(docker.args("inspect").empty());
}

}  // namespace
}  // namespace qv
