// The two passes that run every 2 s while services idle, over 20 running services, each an owned
// tree of three processes (bash and two sleeps):
//   metrics: snapshot, job listing, /proc reads, sums and the history;
//   ports:   snapshot, job listing, the listening sockets and the trees' descriptors, the stored
//            observation (no docker client: its process is not the pass's own cost).
// For both tree backends (first argument: 0 cgroup, 1 session); the session backend scans every
// process to list a job. CPU is the whole process's, as the passes of the program run on a thread
// of its runtime.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "host/app_shell.hpp"
#include "platform/keeper_program.hpp"
#include "platform/process_tree.hpp"
#include "platform/spawn.hpp"
#include "services/metrics.hpp"
#include "services/port_monitor.hpp"
#include "services/process.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kServices = 20;
constexpr size_t kTreeSize = 3;

// Events go nowhere: the pass is measured, not the shell.
class NullShell : public qv::AppShell {
  public:
    void emit(const std::string&, const qv::OrderedJson&) override {}
    qv::WindowState main_window() const override { return {}; }
    void notify(const std::string&, const std::string&) override {}
    const qv::AppFolders& folders() const override { return folders_; }

  private:
    qv::AppFolders folders_;
};

// An owned tree of bash and two sleeps, with every member listed; its root's pid, or 0.
uint32_t start_tree(std::vector<qv::Child>& keep) {
    qv::SpawnOptions o;
    o.program = "bash";
    o.args = {"-c", "sleep 300 & sleep 300 & wait"};
    o.new_tree = true;
    o.keeper = qv::find_keeper_program();
    auto s = qv::spawn_process(o);
    if (!s) return 0;
    uint32_t root = static_cast<uint32_t>(s->child.pid());
    if (!qv::own_process_tree(root)) return 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (qv::job_process_ids({root}).size() < kTreeSize &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    keep.push_back(std::move(s->child));
    return root;
}

// The second argument: milliseconds asleep before each pass, as the program's passes come 2 s
// apart, when what they touch is no longer in the caches; 0 for passes back to back.
void idle_between(benchmark::State& state) {
    if (state.range(1) == 0) return;
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(state.range(1)));
    state.ResumeTiming();
}

// Twenty running services of four projects, each an owned tree; stopped again at its end.
class TwentyServices {
  public:
    explicit TwentyServices(const std::shared_ptr<qv::ProcessManager>& manager) {
        for (int i = 0; i < kServices; ++i) {
            uint32_t root = start_tree(children_);
            if (root == 0) return;
            roots_.push_back(root);
            qv::ServiceRuntime r = qv::new_service_runtime("project-" + std::to_string(i % 4));
            r.generation = manager->next_generation();
            r.process_status = qv::ProcessStatus::Running;
            r.pid = root;
            r.folder = "/tmp";
            (**manager->services.lock())["service-" + std::to_string(i)] = std::move(r);
        }
        started_ = true;
    }
    ~TwentyServices() {
        for (uint32_t root : roots_) (void)qv::kill_process_tree(qv::TreeRef(root, 0));
        for (auto& c : children_) (void)c.wait();
    }
    bool started() const { return started_; }

  private:
    std::vector<qv::Child> children_;
    std::vector<uint32_t> roots_;
    bool started_ = false;
};

void BM_SampleTwentyServices(benchmark::State& state) {
    qv::force_session_backend(state.range(0) == 1);
    auto manager = std::make_shared<qv::ProcessManager>();
    NullShell shell;
    TwentyServices services(manager);
    if (!services.started()) {
        state.SkipWithError("a tree could not be started");
        return;
    }
    int processors = qv::logical_processors();
    qv::ProcessTable table(processors);
    table.refresh({});
    for (auto _ : state) {
        idle_between(state);
        qv::sample_metrics(*manager, shell, table, processors);
    }
    size_t measured = 0;
    for (const auto& [id, r] : **manager->services.lock()) measured += r.metrics.has_value();
    state.counters["services_sampled"] = static_cast<double>(measured);
}
BENCHMARK(BM_SampleTwentyServices)
    ->Args({0, 0})
    ->Args({1, 0})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleTwentyServices)
    ->Args({0, 200})
    ->Iterations(50)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

void BM_PortPassTwentyServices(benchmark::State& state) {
    qv::force_session_backend(state.range(0) == 1);
    auto manager = std::make_shared<qv::ProcessManager>();
    auto shell = std::make_shared<NullShell>();
    TwentyServices services(manager);
    if (!services.started()) {
        state.SkipWithError("a tree could not be started");
        return;
    }
    qv::PortSources sources =
        qv::platform_port_sources(manager->timings(), manager->library_only());
    sources.docker = [] { return std::optional<std::string>(); };
    qv::PortMonitorState monitor = qv::default_port_monitor_state();
    for (auto _ : state) {
        idle_between(state);
        qv::spawn_handle(manager->runtime(),
                         qv::port_monitor_pass(shell, manager, sources, monitor))
            .join_blocking();
    }
    size_t observed = 0;
    for (const auto& [id, r] : **manager->services.lock()) observed += r.ports_observed;
    state.counters["services_observed"] = static_cast<double>(observed);
}
BENCHMARK(BM_PortPassTwentyServices)
    ->Args({0, 0})
    ->Args({1, 0})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PortPassTwentyServices)
    ->Args({0, 200})
    ->Iterations(50)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
