// Owned trees: how long a 40-process tree takes from kill_process_tree to "all gone", and what
// job_process_ids costs for ten owned trees; each for both backends (0 cgroup, 1 session). On
// the session back end, a tree's listing and kill beside many processes of someone else.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/keeper_program.hpp"
#include "platform/proc.hpp"
#include "platform/process_tree.hpp"
#include "platform/spawn.hpp"

namespace {

using namespace std::chrono_literals;
using qv::TreeBackend;

bool gone(pid_t pid) {
    auto st = qv::read_proc_stat(pid);
    return !st || qv::is_gone_state(st->state);
}

// A tree of `size` processes (bash and size - 1 sleeps), owned, with every member listed.
qv::Child start_tree(int size) {
    qv::SpawnOptions o;
    o.program = "bash";
    o.args = {"-c", "for i in $(seq " + std::to_string(size - 1) + "); do sleep 300 & done; wait"};
    o.new_tree = true;
    o.keeper = qv::find_keeper_program();
    auto s = qv::spawn_process(o);
    if (!s) return {};
    uint32_t root = static_cast<uint32_t>(s->child.pid());
    if (!qv::own_process_tree(root)) return {};
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (qv::job_process_ids({root}).size() < static_cast<size_t>(size) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return std::move(s->child);
}

void set_backend(const benchmark::State& state) {
    qv::force_session_backend(state.range(0) == 1);
}

void BM_KillTreeOf40UntilAllGone(benchmark::State& state) {
    set_backend(state);
    for (auto _ : state) {
        qv::Child root = start_tree(40);
        uint32_t root_pid = static_cast<uint32_t>(root.pid());
        std::vector<pid_t> members;
        for (auto [pid, r] : qv::job_process_ids({root_pid}))
            members.push_back(static_cast<pid_t>(pid));
        // The session back end's map also holds the root it is asked for: the keeper it started.
        if (members.size() < 40) {
            state.SkipWithError("the tree did not reach 40 processes");
            break;
        }
        auto start = std::chrono::steady_clock::now();
        (void)qv::kill_process_tree(qv::TreeRef(root_pid, 0));
        for (pid_t p : members) {
            while (!gone(p)) std::this_thread::yield();
        }
        auto took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        (void)root.wait();
    }
    qv::close_process_trees();
}
BENCHMARK(BM_KillTreeOf40UntilAllGone)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_JobProcessIdsTenTrees(benchmark::State& state) {
    set_backend(state);
    std::vector<qv::Child> roots;
    std::set<uint32_t> ids;
    for (int i = 0; i < 10; ++i) {
        roots.push_back(start_tree(4));
        ids.insert(static_cast<uint32_t>(roots.back().pid()));
    }
    size_t listed = 0;
    for (auto _ : state) {
        auto map = qv::job_process_ids(ids);
        listed = map.size();
        benchmark::DoNotOptimize(map);
    }
    state.counters["pids"] = static_cast<double>(listed);
    for (uint32_t r : ids) (void)qv::kill_process_tree(qv::TreeRef(r, 0));
    for (auto& r : roots) (void)r.wait();
    qv::close_process_trees();
}
BENCHMARK(BM_JobProcessIdsTenTrees)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Processes of someone else started after the tree (another program's services): `count` sleeps
// under a bash of their own. The session back end reads the environment of a process newer than
// a tree's root only where that could prove it a member.
qv::Child start_bystanders(int count) {
    qv::SpawnOptions o;
    o.program = "bash";
    o.args = {"-c", "for i in $(seq " + std::to_string(count) + "); do sleep 300 & done; wait"};
    auto s = qv::spawn_process(o);
    if (!s) return {};
    auto deadline = std::chrono::steady_clock::now() + 20s;
    const auto bash = s->child.pid();
    for (;;) {
        int children = 0;
        for (const auto& p : qv::list_processes()) children += p.ppid == bash;
        if (children >= count || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(10ms);
    }
    return std::move(s->child);
}

void end_bystanders(qv::Child& bash) {
    for (const auto& p : qv::list_processes())
        if (p.ppid == bash.pid()) ::kill(p.pid, SIGKILL);
    bash.kill();
    (void)bash.wait();
}

// One session tree's listing (a scan of /proc with the marks read), beside 0, 500 and 2000
// bystanders started after its root: what the metrics' member listing and every round of a
// kill's search cost, on the thread that asks.
void BM_SessionScanBesideBystanders(benchmark::State& state) {
    qv::force_session_backend(true);
    qv::Child root = start_tree(4);
    const auto id = static_cast<uint32_t>(root.pid());
    qv::Child bystanders = start_bystanders(static_cast<int>(state.range(0)));
    size_t listed = 0;
    for (auto _ : state) {
        auto map = qv::job_process_ids({id});
        listed = map.size();
        benchmark::DoNotOptimize(map);
    }
    state.counters["members"] = static_cast<double>(listed);
    state.counters["processes"] = static_cast<double>(qv::list_processes().size());
    (void)qv::kill_process_tree(qv::TreeRef(id, 0));
    (void)root.wait();
    end_bystanders(bystanders);
    qv::close_process_trees();
    qv::force_session_backend(false);
}
BENCHMARK(BM_SessionScanBesideBystanders)
    ->Arg(0)
    ->Arg(500)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The kill of a 4-process session tree (its search rescans until two rounds find no one new)
// beside the same bystanders, started after every tree.
void BM_SessionKillBesideBystanders(benchmark::State& state) {
    qv::force_session_backend(true);
    std::vector<qv::Child> roots;
    for (int i = 0; i < 10; ++i) roots.push_back(start_tree(4));
    qv::Child bystanders = start_bystanders(static_cast<int>(state.range(0)));
    size_t next = 0;
    for (auto _ : state) {
        if (next == roots.size()) break;
        const auto id = static_cast<uint32_t>(roots[next].pid());
        auto start = std::chrono::steady_clock::now();
        (void)qv::kill_process_tree(qv::TreeRef(id, 0));
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        (void)roots[next++].wait();
    }
    end_bystanders(bystanders);
    qv::close_process_trees();
    qv::force_session_backend(false);
}
BENCHMARK(BM_SessionKillBesideBystanders)
    ->Arg(0)
    ->Arg(500)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

// From the spawn call to the child's exec (spawn_process returns once the exec has happened),
// for /bin/true: 0 into a new job by clone3, 1 into a new job by a plain fork whose child writes
// itself into the job's cgroup.procs (where clone3 is missing), 2 without a job.
void BM_SpawnToExec(benchmark::State& state) {
    qv::force_plain_fork(state.range(0) == 1);
    const std::string keeper = qv::find_keeper_program();
    for (auto _ : state) {
        qv::SpawnOptions o;
        o.program = "/bin/true";
        o.new_tree = state.range(0) != 2;
        o.keeper = keeper;
        auto s = qv::spawn_process(o);
        if (!s) {
            state.SkipWithError("spawn failed");
            break;
        }
        state.PauseTiming();
        (void)s->child.wait();
        if (o.new_tree)
            (void)qv::kill_process_tree(qv::TreeRef(static_cast<uint32_t>(s->child.pid()), 0));
        state.ResumeTiming();
    }
    qv::force_plain_fork(false);
    qv::close_process_trees();
}
BENCHMARK(BM_SpawnToExec)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->Iterations(200);
