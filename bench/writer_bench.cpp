// Throughput of the diagnostics writer, in events written to the pool files per second: one
// event stored into a pool (its slot written as three positioned writes), the writer's whole
// per-event path (numbering, both rate limits, the repeat check, the held list, the store), and
// the real thread fed through the recorder's channel in queue-sized batches.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "diagnostics/writer.hpp"

namespace qv {
namespace {

class BenchFolder {
  public:
    BenchFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~BenchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Every event its own subject and repeat key: nothing is folded, nothing shares a bucket.
Event distinct_event(uint64_t n, Severity severity) {
    return new_event(EventName::ProcessState,
                     service_scopes("project-7f3a", "svc-" + std::to_string(n)), severity,
                     severity == Severity::Error ? Outcome::Failed : Outcome::Observed)
        .with_run("r1700000000000-" + std::to_string(n))
        .with_fact("state", "running")
        .with_fact("ownership", "owned")
        .with_fact("generation", n);
}

void BM_StoreEventIntoPool(benchmark::State& state) {
    BenchFolder dir;
    DiagnosticsOptions options;
    auto shared = create_diagnostics(options).handle.shared_ptr();
    WriterState writer = open_store(dir.path() / kStoreFolderName, "1.0.0", shared);
    uint64_t n = 0;
    for (auto _ : state) {
        Event e = distinct_event(n++, Severity::Info);
        e.session = shared->session_id;
        e.seq = e.last_seq = next_seq(*shared);
        if (!store_event(writer, e)) state.SkipWithError("store failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreEventIntoPool);

void BM_WriterHandlesEvent(benchmark::State& state) {
    BenchFolder dir;
    auto clock = std::make_shared<ManualClock>();
    DiagnosticsOptions options;
    options.clock = clock;
    DiagnosticsParts parts = create_diagnostics(options);
    auto shared = parts.handle.shared_ptr();
    WriterState writer = open_store(dir.path() / kStoreFolderName, "1.0.0", shared);
    uint64_t n = 0;
    for (auto _ : state) {
        clock->advance_ms(50);  // the shared "overflow" bucket earns one token per event
        Event e = distinct_event(n++, Severity::Info);
        e.session = shared->session_id;
        e.at = e.last_at = static_cast<uint64_t>(clock->wall_ms());
        handle_event(writer, EventMessage{std::move(e), 0, writer.generation});
    }
    if (shared->degraded.load()) state.SkipWithError("store failed");
    state.SetItemsProcessed(state.iterations());
    // Pushed out of the full normal pool once it holds 96; none refused by a limit.
    state.counters["dropped"] = static_cast<double>(shared->dropped.load());
}
BENCHMARK(BM_WriterHandlesEvent);

// Batches of 90 error events (no rate limit applies to errors; each is its own subject), each
// batch followed by a status request, which the writer answers after storing the batch.
void BM_WriterThreadThroughput(benchmark::State& state) {
    BenchFolder dir;
    DiagnosticsStartOptions options;
    options.data_folder = dir.path();
    options.version = "1.0.0";
    DiagnosticsStart started = start_diagnostics(std::move(options));
    constexpr uint64_t kBatch = 90;
    uint64_t n = 0;
    uint64_t dropped_before = started.handle.shared().dropped.load();
    for (auto _ : state) {
        for (uint64_t i = 0; i < kBatch; ++i)
            started.handle.record(distinct_event(n++, Severity::Error));
        if (!started.handle.status().healthy) state.SkipWithError("store not healthy");
    }
    uint64_t dropped = started.handle.shared().dropped.load() - dropped_before;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    // Pushed out of the full failure pool, not refused: every event reached the file.
    state.counters["pushed_out"] = static_cast<double>(dropped);
    started.handle.flush();
    started.writer.join();
}
BENCHMARK(BM_WriterThreadThroughput)->UseRealTime();

}  // namespace
}  // namespace qv
