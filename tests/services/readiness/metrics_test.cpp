// The metrics sampler: its arithmetic, the CPU history, the process table's baselines, and passes
// over real services (owned trees and adopted processes).

#include "services/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/proc.hpp"
#include "platform/process_tree.hpp"
#include "platform/spawn.hpp"
#include "services/service_start.hpp"
#include "services/service_stop.hpp"
#include "support/runtime_fixture.hpp"

namespace qv::test {
namespace {

constexpr uint64_t MiB = 1024 * 1024;

TEST(MetricsArithmetic, ShareOfTheMachineWithOneDecimal) {
    struct Case {
        float total;  // percent of one processor, summed over the tree
        int processors;
        float share;
    };
    const Case cases[] = {
        {200.0f, 8, 25.0f},                                         // two full processors of eight
        {12.34f, 1, 12.3f}, {12.36f, 1, 12.4f}, {0.25f, 1, 0.3f},   // a half goes up
        {0.0f, 4, 0.0f},    {98.76f, 2, 49.4f}, {50.0f, 0, 50.0f},  // 0 processors count as 1
    };
    for (const auto& c : cases) {
        EXPECT_EQ(machine_cpu_share(c.total, c.processors), c.share)
            << c.total << " on " << c.processors;
    }
}

TEST(MetricsArithmetic, SumsPerRootOverTheTableOnly) {
    // Root 10 owns 11 and 12; root 20's only process is missing from the table; 30 is no
    // service's process.
    std::map<uint32_t, uint32_t> roots = {{10, 10}, {11, 10}, {12, 10}, {20, 20}};
    std::map<uint32_t, ProcessUsage> table = {
        {10, {100.0f, 10 * MiB}}, {11, {100.0f, 20 * MiB}}, {12, {0.0f, 30 * MiB}}, {30, {90, 1}}};
    auto sums = sum_by_root(roots, table, 8);
    ASSERT_EQ(sums.size(), 1u);
    EXPECT_EQ(sums[10], (ServiceMetrics{25.0f, 60 * MiB}));
}

TEST(MetricsHistory, KeepsEightySixValuesAndTellsOnlyChanges) {
    CpuHistory h;
    EXPECT_TRUE(update_cpu_history(h, {{"a", 14.5f}, {"b", 0.0f}}));
    EXPECT_EQ(h["a"], std::vector<float>{14.5f});
    EXPECT_EQ(h["b"], std::vector<float>{0.0f});

    // A project without a total in this pass goes; that alone is a change.
    EXPECT_TRUE(update_cpu_history(h, {{"a", 1.0f}}));
    EXPECT_FALSE(h.count("b"));

    h = {{"a", std::vector<float>(kCpuHistoryLength, 0.0f)}};
    EXPECT_FALSE(update_cpu_history(h, {{"a", 0.0f}}));
    EXPECT_EQ(h["a"].size(), kCpuHistoryLength);
    EXPECT_TRUE(update_cpu_history(h, {{"a", 0.1f}}));
    EXPECT_EQ(h["a"].size(), kCpuHistoryLength);
    EXPECT_EQ(h["a"].back(), 0.1f);

    // 85 zeros and a 0 make 86 zeros: still news, the list was not all zeros before.
    h = {{"a", std::vector<float>(kCpuHistoryLength - 1, 0.0f)}};
    EXPECT_TRUE(update_cpu_history(h, {{"a", 0.0f}}));

    // The 87th value drops the oldest.
    h = {{"a", {}}};
    for (int i = 1; i <= 87; ++i) update_cpu_history(h, {{"a", static_cast<float>(i)}});
    ASSERT_EQ(h["a"].size(), kCpuHistoryLength);
    EXPECT_EQ(h["a"].front(), 2.0f);
    EXPECT_EQ(h["a"].back(), 87.0f);
}

// A process table over facts the test sets.
struct FakeFacts {
    uint64_t system = 0;
    uint64_t boot = 1000;
    std::map<uint32_t, ProcessReading> procs;

    ProcessFactsSource source() {
        ProcessFactsSource s;
        s.system_ticks = [this]() -> std::optional<uint64_t> { return system; };
        s.boot_ticks = [this]() -> std::optional<uint64_t> { return boot; };
        s.read = [this](uint32_t pid, const ProcStat*) -> std::optional<ProcessReading> {
            auto it = procs.find(pid);
            if (it == procs.end()) return std::nullopt;
            return it->second;
        };
        return s;
    }
};

TEST(ProcessTableTest, GrowthOverTheSystemTotalPerProcessor) {
    FakeFacts f;
    ProcessTable table(4, f.source());
    f.system = 10'000;
    f.procs[1] = {100, 5, 4096};  // running before the baseline
    table.refresh({1});           // first sight: no baseline yet
    EXPECT_EQ(table.processes().at(1).cpu_percent, 0.0f);
    EXPECT_EQ(table.processes().at(1).resident_bytes, 4096u);

    f.system = 10'200;
    f.boot = 1100;
    f.procs[1].cpu_ticks = 150;   // 50 of 200 ticks on 4 processors
    f.procs[2] = {20, 1050, 1};   // born after the previous refresh: all of it counts
    f.procs[3] = {500, 900, 1};   // older, but never read before: no baseline
    table.refresh({1, 2, 3, 4});  // 4 cannot be read
    EXPECT_EQ(table.processes().at(1).cpu_percent, 100.0f);
    EXPECT_EQ(table.processes().at(2).cpu_percent, 40.0f);
    EXPECT_EQ(table.processes().at(3).cpu_percent, 0.0f);
    EXPECT_FALSE(table.processes().count(4));

    // Pid 1 reused by a process born since: its own ticks, not a difference with the old one's.
    f.system = 10'400;
    f.procs[1] = {10, 1150, 1};
    table.refresh({1});
    EXPECT_EQ(table.processes().at(1).cpu_percent, 20.0f);
    EXPECT_EQ(table.processes().size(), 1u);
}

class SamplerTest : public RuntimeTest {
  protected:
    // A record that runs (unowned, so its pid is its only process) or is adopted.
    void add_record(const std::string& id, const std::string& project, ProcessStatus status,
                    uint32_t pid) {
        ServiceRuntime r = new_service_runtime(project);
        r.generation = manager->next_generation();
        r.process_status = status;
        r.owned = status != ProcessStatus::Adopted;
        r.pid = pid;
        if (status == ProcessStatus::Adopted) {
            r.adopted_pids = {pid};
            r.adopted_identities = {{pid, process_identity(pid).value_or("")}};
            r.exit_tx.emplace(false);
            r.exit_rx = r.exit_tx->subscribe();
        }
        (**manager->services.lock())[id] = std::move(r);
    }
    ServiceRuntime& record(const std::string& id) { return (**manager->services.lock()).at(id); }

    size_t count(const std::string& event) { return shell->events_named(event).size(); }
    OrderedJson last(const std::string& event) { return shell->events_named(event).back().payload; }

    static Spawned sleeper() {
        SpawnOptions o;
        o.program = "sleep";
        o.args = {"30"};
        o.cwd = "/";
        auto s = spawn_process(o);
        EXPECT_TRUE(s) << s.error();
        return std::move(*s);
    }
};

TEST_F(SamplerTest, PassWithoutRecordsLeavesEverythingAlone) {
    (**manager->cpu_history.lock())["stale"] = {1.5f};
    ProcessTable table(4);
    sample_metrics(*manager, *shell, table, 4);
    EXPECT_TRUE(shell->events().empty());
    EXPECT_EQ((**manager->cpu_history.lock()).at("stale"), std::vector<float>{1.5f});
}

TEST_F(SamplerTest, ExactSumsOverAnOwnedTree) {
    std::string cmd = "(exec -a " + marker() + " sleep 30) & (exec -a " + marker() +
                      " sleep 30) & exec -a " + marker() + " sleep 30";
    ASSERT_TRUE(start_service(shell, manager, service("web", cmd)));
    ASSERT_TRUE(wait_status("web", "running"));
    uint32_t root = *record("web").pid;
    // The three sleeps alone on either back end: the keeper a session tree runs under is no
    // member.
    std::map<uint32_t, uint32_t> members;
    ASSERT_TRUE(eventually([&] {
        members = job_process_ids({root});
        return members.size() == 3 && std::all_of(members.begin(), members.end(), [](auto m) {
                   auto st = read_proc_stat(static_cast<pid_t>(m.first));
                   return st && st->comm == "sleep";
               });
    })) << members.size()
        << " members";

    FakeFacts f;
    f.system = 10'000;
    uint64_t mem = 10 * MiB;
    uint64_t total = 0;
    for (const auto& [pid, r] : members) {
        f.procs[pid] = {0, 5, mem};
        total += mem;
        mem += 10 * MiB;
    }
    ProcessTable table(8, f.source());
    sample_metrics(*manager, *shell, table, 8);  // baseline: no CPU yet
    EXPECT_EQ(*record("web").metrics, (ServiceMetrics{0.0f, total}));

    // Two full processors' worth over the interval, on eight.
    f.system = 11'000;
    auto it = members.begin();
    f.procs[it->first].cpu_ticks = 125;
    f.procs[(++it)->first].cpu_ticks = 125;
    sample_metrics(*manager, *shell, table, 8);
    EXPECT_EQ(*record("web").metrics, (ServiceMetrics{25.0f, total}));
    EXPECT_EQ(dump_json(last("service-metrics")),
              R"({"metrics":{"web":{"cpu":25.0,"mem_bytes":)" + std::to_string(total) + "}}}");
    EXPECT_EQ(dump_json(last("project-cpu-history")), R"({"history":{"proj":[0.0,25.0]}})");

    // Unchanged samples send no "service-metrics"; the history still grows.
    size_t sent = count("service-metrics");
    f.system = 12'000;
    f.procs[members.begin()->first].cpu_ticks = 250;
    f.procs[std::next(members.begin())->first].cpu_ticks = 250;
    sample_metrics(*manager, *shell, table, 8);
    EXPECT_EQ(count("service-metrics"), sent);
    EXPECT_EQ(dump_json(last("project-cpu-history")), R"({"history":{"proj":[0.0,25.0,25.0]}})");
}

TEST_F(SamplerTest, RealBusyTreeAndItsMemory) {
    // bash holds a 64 MB text and spins on one processor.
    std::string cmd = "x=$(head -c 64000000 /dev/zero | tr '\\0' a); while :; do :; done";
    ASSERT_TRUE(start_service(shell, manager, service("busy", cmd)));
    ASSERT_TRUE(wait_status("busy", "running"));
    int processors = logical_processors();
    ProcessTable table(processors);
    table.refresh({});
    std::optional<ServiceMetrics> m;
    ASSERT_TRUE(eventually(
        [&] {
            std::this_thread::sleep_for(300ms);
            sample_metrics(*manager, *shell, table, processors);
            m = record("busy").metrics;
            return m && m->mem_bytes >= 64'000'000u && m->cpu > 0.0f;
        },
        15000ms));
    std::this_thread::sleep_for(1000ms);
    sample_metrics(*manager, *shell, table, processors);
    m = record("busy").metrics;
    ASSERT_TRUE(m);
    float one_processor = 100.0f / static_cast<float>(processors);
    EXPECT_GT(m->cpu, 0.2f * one_processor);  // slack for a loaded machine
    EXPECT_LE(m->cpu, 1.1f * one_processor + 0.2f);
    EXPECT_LT(m->mem_bytes, 1'000'000'000u);

    auto metrics = get_metrics(*manager);
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->at("busy"), *m);
    auto history = get_cpu_history(*manager);
    ASSERT_TRUE(history);
    EXPECT_EQ(history->at("proj").back(), m->cpu);
}

// The listing holds its members' stat files between passes, and lets go of them once nothing
// runs: a pass with no running service holds no file of any process.
TEST_F(SamplerTest, NoStatFileIsHeldOnceNothingRuns) {
    auto held_stats = [] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
            // A process's, not the system's /proc/stat.
            n +=
                target.starts_with("/proc/") && target.ends_with("/stat") && target != "/proc/stat";
        }
        return n;
    };
    ASSERT_TRUE(start_service(shell, manager, service("web", "exec sleep 30")));
    ASSERT_TRUE(wait_status("web", "running"));
    int processors = logical_processors();
    ProcessTable table(processors);
    sample_metrics(*manager, *shell, table, processors);
    EXPECT_GT(held_stats(), 0u);
    ASSERT_TRUE(stop_service(shell, manager, "web"));
    ASSERT_TRUE(wait_status("web", "stopped"));
    sample_metrics(*manager, *shell, table, processors);
    EXPECT_EQ(held_stats(), 0u);
}

TEST_F(SamplerTest, SampleLostOnceAndReadsLeaveItOut) {
    Spawned s = sleeper();
    uint32_t pid = static_cast<uint32_t>(s.child.pid());
    add_record("gone", "p1", ProcessStatus::Running, pid);
    add_record("idle", "p2", ProcessStatus::Stopped, 0);
    record("gone").metrics = ServiceMetrics{3.0f, 100};
    FakeFacts nothing;  // none of the service's processes can be read
    ProcessTable table(2, nothing.source());

    sample_metrics(*manager, *shell, table, 2);
    EXPECT_EQ(dump_json(last("service-metrics")), R"({"metrics":{"gone":null}})");
    EXPECT_EQ(dump_json(last("project-cpu-history")), R"({"history":{"p1":[0.0],"p2":[0.0]}})");
    sample_metrics(*manager, *shell, table, 2);
    EXPECT_EQ(count("service-metrics"), 1u);
    EXPECT_EQ(dump_json(to_json(*get_metrics(*manager))), "{}");

    record("idle").metrics = ServiceMetrics{1.5f, 7};
    EXPECT_EQ(dump_json(to_json(*get_metrics(*manager))), R"({"idle":{"cpu":1.5,"mem_bytes":7}})");
    s.child.kill();
    (void)s.child.wait();
}

// An adopted service whose adopted process is gone (exited and reaped, a zombie its parent has
// not reaped, or its pid now another process) becomes stopped; a stop parked in it succeeds.
TEST_F(SamplerTest, AdoptedServiceStopsWhenItsProcessesAreGone) {
    enum class End { Reaped, Zombie, Reused, Alive };
    for (End end : {End::Reaped, End::Zombie, End::Reused, End::Alive}) {
        SCOPED_TRACE(static_cast<int>(end));
        shell->clear();
        drain_events();
        Spawned s = sleeper();
        uint32_t pid = static_cast<uint32_t>(s.child.pid());
        add_record("adopt", "proj", ProcessStatus::Adopted, pid);
        uint64_t generation = record("adopt").generation;
        WatchReceiver exited = record("adopt").exit_rx.subscribe();
        Event stop = new_event(EventName::ServiceOperation, service_scopes("proj", "adopt"),
                               Severity::Info, Outcome::Requested);
        stop.set_fact("kind", "stop");
        stop.set_fact("ownership", "adopted");
        record("adopt").operation =
            std::make_unique<Operation>(Operation::begin(manager->recorder(), stop));
        if (end == End::Reused) record("adopt").adopted_identities = {{pid, "1:0:1"}};
        if (end == End::Reaped || end == End::Zombie) s.child.kill();
        if (end == End::Reaped) (void)s.child.wait();
        if (end == End::Zombie) {
            ASSERT_TRUE(eventually([&] { return !process_alive(pid); }));
        }

        if (end == End::Alive) {
            // A start returns once the child has begun its exec; its memory shows once the
            // program is loaded.
            ASSERT_TRUE(eventually([&] {
                auto st = read_proc_stat(static_cast<pid_t>(pid));
                return st && st->rss_pages.value_or(0) > 0;
            }));
        }
        ProcessTable table(2);
        sample_metrics(*manager, *shell, table, 2);
        if (end == End::Alive) {
            EXPECT_EQ(record("adopt").process_status, ProcessStatus::Adopted);
            EXPECT_GT(record("adopt").metrics->mem_bytes, 0u);
            EXPECT_FALSE(exited.value());
            s.child.kill();
            (void)s.child.wait();
            continue;
        }
        ServiceRuntime& r = record("adopt");
        EXPECT_EQ(r.process_status, ProcessStatus::Stopped);
        EXPECT_FALSE(r.pid);
        EXPECT_TRUE(r.adopted_pids.empty());
        EXPECT_EQ(r.adopted_identities.size(), 1u);
        EXPECT_FALSE(r.metrics);
        EXPECT_FALSE(r.operation);
        EXPECT_TRUE(exited.value());
        EXPECT_EQ(dump_json(last("service-metrics")), R"({"metrics":{"adopt":null}})");
        EXPECT_EQ(last("service-status")["status"], "stopped");
        EXPECT_EQ(last("service-status")["generation"], generation);

        std::vector<Event> events;
        EXPECT_TRUE(collect_events(events, [](const std::vector<Event>& got) {
            bool finished = false, stopped = false;
            for (const auto& e : got) {
                finished |=
                    e.event == EventName::ServiceOperation && e.outcome == Outcome::Succeeded;
                stopped |= e.event == EventName::ProcessState && fact(e, "state") == "stopped" &&
                           fact(e, "ownership") == "adopted";
            }
            return finished && stopped;
        }));
        if (end == End::Zombie) (void)s.child.wait();
        if (end == End::Reused) {
            s.child.kill();
            (void)s.child.wait();
        }
    }
}

}  // namespace
}  // namespace qv::test
