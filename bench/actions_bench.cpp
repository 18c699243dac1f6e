// Action output throughput: a child's output through the pipe readers into the log store and
// the 80 ms batches (a whole action run, from "run_action" to its end), next to the raw rate of
// reading the same output through a bare pipe in the same run; and the line decoder with the
// store alone, without processes.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_tree.hpp"
#include "platform/spawn.hpp"
#include "services/action_output.hpp"
#include "services/actions.hpp"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kOutputBytes = 50000000;
// 100-byte lines: 99 characters and a line feed.
const std::string kProducer =
    "yes " + std::string(99, 'x') + " | head -c " + std::to_string(kOutputBytes);

// Discards every event but the end of the action run, which it announces.
class EndWaitingShell : public AppShell {
  public:
    void emit(const std::string& event, const OrderedJson& payload) override {
        if (event != "action-run" || payload["running"] != false) return;
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    WindowState main_window() const override { return {}; }
    void notify(const std::string&, const std::string&) override {}
    const AppFolders& folders() const override { return folders_; }

    void wait_end() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return ended_; });
        ended_ = false;
    }

  private:
    AppFolders folders_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
};

// Seconds to drain the producer through a bare pipe: blocking 8192-byte reads, nothing kept.
double bare_pipe_seconds(uint64_t& bytes) {
    SpawnOptions o;
    o.program = "/bin/bash";
    o.args = {"-c", kProducer};
    o.out = Stdio::pipe();
    const auto t0 = Clock::now();
    auto spawned = spawn_process(o);
    if (!spawned) return 0;
    static char buffer[kPipeReadSize];
    bytes = 0;
    for (;;) {
        const ssize_t n = ::read(spawned->out.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        bytes += static_cast<uint64_t>(n);
    }
    (void)spawned->child.wait();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds for a whole action run of the producer; `lines` is what the store kept (its bound).
double action_seconds(ProcessManager& manager, const std::shared_ptr<EndWaitingShell>& shell,
                      const ManagerHandle& handle, size_t& lines) {
    ProjectAction action;
    action.id = "bench";
    action.name = "bench";
    action.command = kProducer;
    const auto t0 = Clock::now();
    if (!run_action(shell, handle, action)) return 0;
    shell->wait_end();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    lines = manager.logs.lines("bench").size();
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Both paths in every iteration, in alternating order, so that each pair shares the machine's
// state; the ratio is taken per pair and its median reported.
void BM_ActionOutputVsBarePipe(benchmark::State& state) {
    auto shell = std::make_shared<EndWaitingShell>();
    auto manager = std::make_shared<ProcessManager>();
    std::vector<double> action_rates, bare_rates, ratios;
    bool action_first = false;
    for (auto _ : state) {
        uint64_t bare_bytes = 0;
        size_t kept = 0;
        double action_s = 0;
        if (action_first) action_s = action_seconds(*manager, shell, manager, kept);
        const double bare_s = bare_pipe_seconds(bare_bytes);
        if (!action_first) action_s = action_seconds(*manager, shell, manager, kept);
        action_first = !action_first;
        if (action_s <= 0 || bare_s <= 0 || bare_bytes != kOutputBytes || kept != kMaxLogLines) {
            state.SkipWithError("a run failed or its output was cut short");
            break;
        }
        state.SetIterationTime(action_s);
        action_rates.push_back(static_cast<double>(kOutputBytes) / action_s / 1e6);
        bare_rates.push_back(static_cast<double>(bare_bytes) / bare_s / 1e6);
        ratios.push_back(action_rates.back() / bare_rates.back());
    }
    manager->shutdown();
    if (ratios.empty()) return;
    state.counters["action_MBps"] = median(action_rates);
    state.counters["bare_MBps"] = median(bare_rates);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_ActionOutputVsBarePipe)->Iterations(8)->Unit(benchmark::kMillisecond)->UseManualTime();

// The decoder and the store alone: 16 MB of 100-byte lines, a tenth of them coloured, pushed
// in pipe-sized reads.
void BM_DecodeIntoStore(benchmark::State& state) {
    std::string input;
    for (int i = 0; input.size() < 16000000; ++i) {
        std::string line = i % 10 == 0 ? "\x1b[32mok\x1b[0m " : "";
        line += std::string(99 - line.size(), 'x');
        input += line + "\n";
    }
    LogStore store;
    size_t lines = 0;
    for (auto _ : state) {
        OutputLineDecoder decoder("stdout");
        std::vector<LogLine> out;
        for (size_t pos = 0; pos < input.size(); pos += kPipeReadSize) {
            decoder.push(std::string_view(input).substr(pos, kPipeReadSize), out);
            lines += out.size();
            store.append_lines("bench", out);
            out.clear();
        }
        decoder.finish(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeIntoStore)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
