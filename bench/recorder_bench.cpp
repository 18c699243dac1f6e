// Cost of recording a diagnostics event: with 1 and 16 recording threads and a drain thread
// standing in for the writer (events per second and the share admitted), and the cost of an
// event refused because the queue has no room.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "diagnostics/recorder.hpp"

namespace qv {
namespace {

Event sample_event() {
    return new_event(EventName::ServiceOperation, service_scopes("project-7f3a", "service-api"),
                     Severity::Info, Outcome::Accepted)
        .with_run("r1700000000000-41")
        .with_operation("r1700000000000-42")
        .with_fact("kind", "start")
        .with_fact("ownership", "owned")
        .with_fact("exit_code", 0);
}

struct Drained {
    std::unique_ptr<DiagnosticsParts> parts;
    std::thread drain;
    std::atomic<bool> stop{false};
    uint64_t dropped_before = 0;
};
Drained* g_run = nullptr;

void start_drained(const benchmark::State&) {
    g_run = new Drained;
    g_run->parts = std::make_unique<DiagnosticsParts>(create_diagnostics());
    g_run->drain = std::thread([run = g_run] {
        // The writer's receive loop, minus the store.
        while (!run->stop.load(std::memory_order_relaxed)) {
            auto got = run->parts->receiver.receive_until(std::chrono::steady_clock::now() +
                                                          std::chrono::milliseconds(250));
            benchmark::DoNotOptimize(got);
        }
    });
    g_run->dropped_before = g_run->parts->handle.shared().dropped.load();
}

void stop_drained(const benchmark::State&) {
    g_run->stop = true;
    g_run->drain.join();
    delete g_run;
    g_run = nullptr;
}

void BM_RecordWithDrain(benchmark::State& state) {
    Diagnostics handle = g_run->parts->handle;
    const Event event = sample_event();
    for (auto _ : state) handle.record(event);
    state.SetItemsProcessed(state.iterations());
    // Every thread runs the same number of iterations and the loop ends at a barrier, so
    // thread 0 can account for all of them.
    if (state.thread_index() == 0) {
        double total = double(state.iterations()) * state.threads();
        double dropped = double(handle.shared().dropped.load() - g_run->dropped_before);
        state.counters["admitted_share"] = (total - dropped) / total;
        state.counters["invalid"] = double(handle.shared().invalid.load());
    }
}
BENCHMARK(BM_RecordWithDrain)
    ->Setup(start_drained)
    ->Teardown(stop_drained)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();

// No room: the queue already holds 128 events and nobody drains it.
void BM_RecordRefusedNoRoom(benchmark::State& state) {
    auto parts = create_diagnostics();
    Event error = sample_event();
    error.severity = Severity::Error;
    for (int i = 0; i < 128; ++i) parts.handle.record(error);
    const Event event = sample_event();
    uint64_t dropped_before = parts.handle.shared().dropped.load();
    for (auto _ : state) parts.handle.record(event);
    state.SetItemsProcessed(state.iterations());
    state.counters["refused_share"] =
        double(parts.handle.shared().dropped.load() - dropped_before) / double(state.iterations());
}
BENCHMARK(BM_RecordRefusedNoRoom);

}  // namespace
}  // namespace qv
