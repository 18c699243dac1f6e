// A read tool's round trip through quorvane-mcp: the tools/call line into the bridge's standard
// input, its exchange with the endpoint over the socket (files read again, socket checked,
// connected, peer checked, one request and one reply), the tool result line out. Beside it, in
// the same run, the same call sent straight to the socket. The endpoint runs as start-up builds
// it, with the agent tools. Each reports the median and the 99th percentile of its
// 1000 round trips. Goals: median below 5 ms through the bridge, which adds at most 0.8 ms to
// the straight call's median. QUORVANE_BENCH_MCP names the bridge to measure (default: this
// build's); QUORVANE_BENCH_MCP_BASELINE another one measured beside it in the same run.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/host.hpp"
#include "bench_endpoint.hpp"
#include "common/crypto.hpp"
#include "config/config_owner.hpp"
#include "host/app_shell.hpp"
#include "platform/spawn.hpp"
#include "platform/stream_io.hpp"
#include "protocol/pipe_records.hpp"
#include "services/process.hpp"
#include "socket_exchange.hpp"

namespace {

constexpr int kRoundTrips = 1000;
using bench::kConnection;
using bench::kEpoch;
using bench::kToken;

// The endpoint with the trusted local connection, and its connection file.
struct Served {
    bench::Endpoint endpoint;
    std::string socket = endpoint.socket;
    std::string profile = (endpoint.storage / (std::string(kConnection) + ".json")).string();

    Served() {
        bench::write_private(
            profile,
            qv::dump_json(qv::to_json(qv::Profile{kConnection, kToken, qv::kAppIdentifier, kEpoch,
                                                  (endpoint.storage / "endpoint.json").string()})));
    }
};

Served& endpoint() {
    static Served e;
    return e;
}

// quorvane-mcp as a child, spoken to line by line.
class Bridge {
  public:
    Bridge(const std::string& program, const std::string& profile) {
        qv::ignore_broken_pipe();
        qv::SpawnOptions options;
        options.program = program;
        options.args = {"--connection-file", profile};
        options.in = qv::Stdio::pipe();
        options.out = qv::Stdio::pipe();
        auto spawned = qv::spawn_process(options);
        if (!spawned) throw std::runtime_error(spawned.error());
        child_ = std::move(spawned->child);
        in_ = std::move(spawned->in);
        out_ = std::move(spawned->out);
    }
    ~Bridge() {
        in_.reset();
        if (!child_.wait_for(std::chrono::seconds(5))) child_.kill();
        (void)child_.wait();
    }
    bool exchange(const std::string& line, std::string& answer) {
        if (!qv::write_all(in_.get(), line)) return false;
        for (;;) {
            size_t lf = pending_.find('\n');
            if (lf != std::string::npos) {
                answer = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                return true;
            }
            char buffer[65536];
            auto n = qv::read_some(out_.get(), buffer, sizeof buffer);
            if (!n || *n == 0) return false;
            pending_.append(buffer, *n);
        }
    }

  private:
    qv::Child child_;
    qv::UniqueFd in_, out_;
    std::string pending_;
};

void report(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

std::string bridge_program(const char* variable, const char* otherwise) {
    const char* value = std::getenv(variable);
    return value && *value ? value : otherwise;
}

void through_bridge(benchmark::State& state, const std::string& program) {
    if (program.empty()) {
        state.SkipWithError("QUORVANE_BENCH_MCP_BASELINE is not set");
        return;
    }
    Bridge bridge(program, endpoint().profile);
    std::string answer;
    if (!bridge.exchange(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
            R"("2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
            "\n",
            answer)) {
        state.SkipWithError("no initialize answer");
        return;
    }
    std::vector<double> micros;
    micros.reserve(kRoundTrips);
    int id = 1;
    for (auto _ : state) {
        const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                                 R"(,"method":"tools/call","params":{"name":"get_capabilities",)"
                                 R"("arguments":{}}})"
                                 "\n";
        auto start = std::chrono::steady_clock::now();
        if (!bridge.exchange(line, answer) ||
            answer.find(R"("isError":false)") == std::string::npos) {
            state.SkipWithError(("call failed: " + answer).c_str());
            return;
        }
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(elapsed.count());
        micros.push_back(elapsed.count() * 1e6);
    }
    report(state, micros);
}

void BM_ReadToolThroughBridge(benchmark::State& state) {
    through_bridge(state, bridge_program("QUORVANE_BENCH_MCP", QUORVANE_MCP_PROGRAM));
}
BENCHMARK(BM_ReadToolThroughBridge)
    ->Iterations(kRoundTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ReadToolThroughBaselineBridge(benchmark::State& state) {
    through_bridge(state, bridge_program("QUORVANE_BENCH_MCP_BASELINE", ""));
}
BENCHMARK(BM_ReadToolThroughBaselineBridge)
    ->Iterations(kRoundTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The same request straight to the socket: connect, one line, the reply line, close.
void BM_ReadToolStraightToSocket(benchmark::State& state) {
    const std::string path = endpoint().socket;
    std::vector<double> micros;
    micros.reserve(kRoundTrips);
    for (auto _ : state) {
        qv::Request r;
        r.id = qv::uuid_v4();
        r.connection_id = kConnection;
        r.token = kToken;
        r.store_epoch = kEpoch;
        r.method = "get_capabilities";
        const std::string line = *qv::request_line(r);
        auto start = std::chrono::steady_clock::now();
        auto got = bench::exchange_line(path, line);
        if (!got || got->find(R"("ok":true)") == std::string::npos) {
            state.SkipWithError("round trip failed");
            return;
        }
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(elapsed.count());
        micros.push_back(elapsed.count() * 1e6);
    }
    report(state, micros);
}
BENCHMARK(BM_ReadToolStraightToSocket)
    ->Iterations(kRoundTrips)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
