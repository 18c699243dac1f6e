// Round trips over the agent socket, one connection per request as the protocol has it:
// connect, one request line, the reply line, close. The endpoint runs as start-up builds it
// (peer check, framing, request checks, the handler on the blocking pool, the post-check) with a
// tool that answers at once. Beside it, in the same run, a bare Unix-socket echo server that
// reads one line and writes it back: the floor the socket itself sets. Each reports the median
// and the 99th percentile of its 10,000 round trips. Goal: median below 5 ms end to end.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/host.hpp"
#include "common/crypto.hpp"
#include "config/config_owner.hpp"
#include "host/app_shell.hpp"
#include "platform/unix_socket.hpp"
#include "protocol/pipe_records.hpp"
#include "services/process.hpp"
#include "socket_exchange.hpp"

namespace {

constexpr int kRoundTrips = 10000;
const char* kEpoch = "2b7e1f0c-5d3a-4c1e-9f6b-0a8d7c6e5f41";
const char* kConnection = "0d4c9a7e-21b3-4f6a-8c5d-3e2f1a0b9c8d";
const std::string kToken(64, 'a');

void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// One exchange on a new connection; false when no whole line came back.
bool round_trip(const std::string& path, const std::string& line) {
    return bench::exchange_line(path, line).has_value();
}

void measure(benchmark::State& state, const std::string& path, const std::string& line) {
    std::vector<double> micros;
    micros.reserve(kRoundTrips);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!round_trip(path, line)) {
            state.SkipWithError("round trip failed");
            return;
        }
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(elapsed.count());
        micros.push_back(elapsed.count() * 1e6);
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// The endpoint on a temporary folder with a seeded registry, listening.
struct Endpoint {
    std::filesystem::path dir;
    std::shared_ptr<qv::RecordingShell> shell;
    std::shared_ptr<qv::McpHost> host;
    std::string socket;

    Endpoint() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        dir = tmpl;
        qv::AppFolders folders{dir / "config", dir / "data", dir / "run"};
        for (const auto& d : {folders.config, folders.data / "mcp-v1", folders.runtime})
            std::filesystem::create_directories(d);
        std::filesystem::permissions(folders.runtime, std::filesystem::perms::owner_all);
        std::filesystem::permissions(folders.data / "mcp-v1", std::filesystem::perms::owner_all);
        write_file(folders.config / "config.json",
                   std::string(R"({"_quorvane_native":{"schema_version":1,"store_epoch":")") +
                       kEpoch +
                       R"(","revision":"0","creation_receipts":[],"created_projects":{}}})");
        qv::Connection c;
        c.id = kConnection;
        c.label = "bench";
        c.created_at = "2026-03-01T12:00:00Z";
        c.token_hash = qv::sha256_hex(kToken);
        c.store_epoch = kEpoch;
        const auto registry = folders.data / "mcp-v1" / "registry.json";
        write_file(registry, qv::dump_json(qv::to_json(qv::Registry{true, kEpoch, {c}})));
        std::filesystem::permissions(
            registry, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        shell = std::make_shared<qv::RecordingShell>(folders);
        shell->manage<qv::ProcessManager>(std::make_shared<qv::ProcessManager>());
        if (!qv::open_config_owner(*shell)) throw std::runtime_error("config owner");
        qv::McpHostOptions options;
        options.dispatch = [](qv::ToolCall&) {
            return qv::Json{{"ok", true}, {"data", qv::Json::object()}};
        };
        auto loaded = qv::load_mcp_host(shell, std::move(options));
        if (!loaded) throw std::runtime_error("load: " + loaded.error());
        host = *loaded;
        auto descriptor = qv::parse_record_text(
            std::string(std::istreambuf_iterator<char>(
                            std::ifstream(folders.data / "mcp-v1" / "endpoint.json").rdbuf()),
                        {}));
        socket = (*descriptor)["socket"].get<std::string>();
    }
    ~Endpoint() {
        host.reset();
        std::filesystem::remove_all(dir);
    }
};

// Accepts, reads one line, writes it back, closes: one connection at a time.
struct EchoServer {
    std::filesystem::path path;
    qv::UniqueFd listening;
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit EchoServer(std::filesystem::path p) : path(std::move(p)) {
        auto fd = qv::listen_unix_socket(path, 64);
        if (!fd) throw std::runtime_error(fd.error());
        listening = std::move(*fd);
        thread = std::thread([this] { serve(); });
    }
    void serve() {
        while (!stop) {
            pollfd p{listening.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            auto conn = qv::accept_unix_connection(listening.get());
            if (!conn) continue;
            int fd = conn->get();
            std::string got;
            char buffer[4096];
            while (got.find('\n') == std::string::npos) {
                pollfd r{fd, POLLIN, 0};
                ::poll(&r, 1, 1000);
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                got.append(buffer, static_cast<size_t>(n));
            }
            (void)!::write(fd, got.data(), got.size());
        }
    }
    ~EchoServer() {
        stop = true;
        thread.join();
        ::unlink(path.c_str());
    }
};

std::string request_text() {
    qv::Request r;
    r.id = qv::uuid_v4();
    r.connection_id = kConnection;
    r.token = kToken;
    r.store_epoch = kEpoch;
    r.method = "get_capabilities";
    return *qv::request_line(r);
}

void BM_AgentRoundTrip(benchmark::State& state) {
    static Endpoint endpoint;
    measure(state, endpoint.socket, request_text());
}
BENCHMARK(BM_AgentRoundTrip)
    ->Iterations(kRoundTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_BareUnixEcho(benchmark::State& state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvecho-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        state.SkipWithError("mkdtemp");
        return;
    }
    {
        EchoServer server(std::filesystem::path(tmpl) / "echo.sock");
        measure(state, server.path, request_text());
    }
    std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_BareUnixEcho)->Iterations(kRoundTrips)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
