// One pass of the metrics sampler over 20 running services, each an owned tree of three
// processes (bash and two sleeps): snapshot, job listing, /proc reads, sums and the history. For
// both tree backends (0 cgroup, 1 session); the session backend scans every process to list a job.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "host/app_shell.hpp"
#include "platform/process_tree.hpp"
#include "platform/spawn.hpp"
#include "services/metrics.hpp"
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

void BM_SampleTwentyServices(benchmark::State& state) {
    qv::force_session_backend(state.range(0) == 1);
    auto manager = std::make_shared<qv::ProcessManager>();
    NullShell shell;
    std::vector<qv::Child> children;
    std::vector<uint32_t> roots;
    for (int i = 0; i < kServices; ++i) {
        uint32_t root = start_tree(children);
        if (root == 0) {
            state.SkipWithError("a tree could not be started");
            break;
        }
        roots.push_back(root);
        qv::ServiceRuntime r = qv::new_service_runtime("project-" + std::to_string(i % 4));
        r.generation = manager->next_generation();
        r.process_status = qv::ProcessStatus::Running;
        r.pid = root;
        (**manager->services.lock())["service-" + std::to_string(i)] = std::move(r);
    }
    int processors = qv::logical_processors();
    qv::ProcessTable table(processors);
    table.refresh({});
    for (auto _ : state) qv::sample_metrics(*manager, shell, table, processors);
    size_t measured = 0;
    for (const auto& [id, r] : **manager->services.lock()) measured += r.metrics.has_value();
    state.counters["services_sampled"] = static_cast<double>(measured);
    for (uint32_t root : roots) (void)qv::kill_process_tree(qv::TreeRef(root, 0));
    for (auto& c : children) (void)c.wait();
}
BENCHMARK(BM_SampleTwentyServices)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
