// Terminal session throughput: a child's output through the pty into a session's ring, next to
// the raw rate of reading the same output through a bare pty in the same run; and the cost of
// reading a full ring.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_tree.hpp"
#include "terminal/terminal.hpp"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kOutputBytes = 200000000;
const std::vector<std::string> kProducer = {
    "-c", "head -c " + std::to_string(kOutputBytes) + " /dev/zero | tr '\\0' x"};

ChildEnvironment& quick_environment() {
    static ChildEnvironment env([] {
        ChildEnvironment::Options o;
        o.login_shell = "/bin/false";  // no user values: keeps the login shell out of the timing
        return o;
    }());
    return env;
}

// Seconds to drain the producer through a bare pty: blocking 8192-byte reads, nothing kept.
double bare_pty_seconds(uint64_t& bytes) {
    auto pty = open_pty(kInitialCols, kInitialRows);
    const int flags = ::fcntl(pty->master.fd(), F_GETFL);
    ::fcntl(pty->master.fd(), F_SETFL, flags & ~O_NONBLOCK);
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = kProducer;
    o.in = o.out = o.err = Stdio::from_fd(pty->slave.get());
    o.controlling_terminal = true;
    const auto t0 = Clock::now();
    auto spawned = spawn_process(o);
    if (!spawned) return 0;
    pty->slave.reset();
    static uint8_t buffer[kTerminalReadSize];
    bytes = 0;
    while (true) {
        const ssize_t n = ::read(pty->master.fd(), buffer, sizeof buffer);
        if (n <= 0) break;  // EIO: the child has gone
        bytes += static_cast<uint64_t>(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    (void)spawned->child.wait();
    return seconds;
}

// Seconds to drain the producer through a terminal session into its ring.
double session_seconds(uint64_t& bytes) {
    TerminalSessions sessions;
    const auto t0 = Clock::now();
    auto spawned = spawn_pty_child("/bin/sh", kProducer, "/", quick_environment());
    if (!spawned) return 0;
    const uint32_t pid = spawned->pid;
    auto generation =
        sessions.register_session("bench", pid, std::move(spawned->master), {}, std::nullopt);
    if (!generation) return 0;
    // Wait for the child without touching the session, then for the reader to drain the rest.
    (void)spawned->child.wait();
    while (sessions.terminal_read("bench", 0)->alive) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    bytes = sessions.terminal_read("bench", 0)->end;
    (void)kill_process_tree(TreeRef(pid, 0));
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Both paths in every iteration, in alternating order, so that each pair shares the machine's
// state; the ratio is taken per pair and its median reported, which other load on the machine
// disturbs least.
void BM_PtyIntoRingVsBarePty(benchmark::State& state) {
    std::vector<double> ring_rates, bare_rates, ratios;
    bool ring_first = false;
    for (auto _ : state) {
        uint64_t b = 0, r = 0;
        double ring_s = 0;
        if (ring_first) ring_s = session_seconds(r);
        const double bare_s = bare_pty_seconds(b);
        if (!ring_first) ring_s = session_seconds(r);
        ring_first = !ring_first;
        state.SetIterationTime(ring_s);
        ring_rates.push_back(static_cast<double>(r) / ring_s / 1e6);
        bare_rates.push_back(static_cast<double>(b) / bare_s / 1e6);
        ratios.push_back(ring_rates.back() / bare_rates.back());
        if (r != kOutputBytes || b != kOutputBytes) state.SkipWithError("output was cut short");
    }
    state.counters["ring_MBps"] = median(ring_rates);
    state.counters["bare_MBps"] = median(bare_rates);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_PtyIntoRingVsBarePty)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();

// A session whose ring is full: a pty whose slave side writes 300000 bytes.
struct FullRing {
    TerminalSessions sessions;
    PtyPair pty;
    uint64_t start = 0;

    FullRing() : pty(std::move(*open_pty(kInitialCols, kInitialRows))) {
        (void)sessions.register_session("full", 1, std::move(pty.master), {}, std::nullopt);
        std::thread writer([fd = pty.slave.get()] {
            const std::string chunk(1000, 'x');
            for (int i = 0; i < 300; ++i) (void)::write(fd, chunk.data(), chunk.size());
        });
        while (sessions.terminal_read("full", 0)->end < 300000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        writer.join();
        start = sessions.terminal_read("full", 0)->start;
    }
};

void BM_TerminalReadFullRing(benchmark::State& state) {
    FullRing ring;
    size_t bytes = 0;
    for (auto _ : state) {
        auto reply = ring.sessions.terminal_read("full", ring.start);
        bytes = reply->bytes.size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TerminalReadFullRing)->Unit(benchmark::kMicrosecond);

// The reply of a full ring as the command layer's JSON value.
void BM_TerminalReadReplyJsonFullRing(benchmark::State& state) {
    FullRing ring;
    auto reply = ring.sessions.terminal_read("full", ring.start);
    for (auto _ : state) {
        OrderedJson json = to_json(*reply);
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_TerminalReadReplyJsonFullRing)->Unit(benchmark::kMicrosecond);

// The same reply written directly as JSON text.
void BM_TerminalReadReplyJsonTextFullRing(benchmark::State& state) {
    FullRing ring;
    auto reply = ring.sessions.terminal_read("full", ring.start);
    for (auto _ : state) {
        std::string text = to_json_text(*reply);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_TerminalReadReplyJsonTextFullRing)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv
