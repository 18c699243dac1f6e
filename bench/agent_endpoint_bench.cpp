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
#include "bench_endpoint.hpp"
#include "common/crypto.hpp"
#include "config/config_owner.hpp"
#include "host/app_shell.hpp"
#include "platform/unix_socket.hpp"
#include "protocol/pipe_records.hpp"
#include "services/process.hpp"
#include "socket_exchange.hpp"

namespace {

constexpr int kRoundTrips = 10000;
using bench::kConnection;
using bench::kEpoch;
using bench::kToken;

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
    // A scoped connection, and a dispatch that answers at once: the cost of the door alone.
    static bench::Endpoint endpoint([] {
        bench::EndpointSetup setup;
        setup.trusted_local = false;
        setup.options.dispatch = [](qv::ToolCall&) {
            return qv::Json{{"ok", true}, {"data", qv::Json::object()}};
        };
        return setup;
    }());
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
