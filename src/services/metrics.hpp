#pragma once
// The metrics sampler: every 2 s a task on the runtime measures the CPU and memory of every running
// or adopted service, keeps the latest sample in the service's record and a short CPU history per
// project, notices adopted services whose processes have all gone and whose sockets no longer
// listen (they become stopped), and tells the front end about changes only ("service-metrics",
// "project-cpu-history"). Also the front end's two reads of what it keeps.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/process_metrics.hpp"
#include "services/process.hpp"

namespace qv {

// 86 values at one per pass cover about 172 s.
inline constexpr size_t kCpuHistoryLength = 86;

using CpuHistory = std::map<std::string, std::vector<float>>;

// Start-up: the number of logical processors, then metrics_sampler_loop as a detached task on
// the manager's runtime.
void start_metrics_sampler(const AppHandle& app, const ManagerHandle& manager);

// A baseline refresh, then until the manager or the shell is gone: wait for the next tick of the
// metrics interval on the passes' grid, one pass. The pass runs on the event loop's thread itself:
// it reads /proc and cgroup files and waits on nobody, and a hop to another thread would cost each
// pass more wake-ups than the pass. A broken lock ends the task (the failure is counted by the
// runtime).
Task<void> metrics_sampler_loop(std::weak_ptr<AppShell> app, std::weak_ptr<ProcessManager> manager,
                                int processors);

// One pass; a pass of a tick shares that tick's listing of the trees' members. Throws LockFailure
// when a lock it takes is broken.
void sample_metrics(ProcessManager& manager, AppShell& app, ProcessTable& table, int processors,
                    std::optional<SteadyTime> tick = std::nullopt);

// Total CPU of a service in percent of one processor, as percent of the whole machine with one
// decimal: round(total / processors × 10) / 10 in 32-bit float, halves away from zero.
float machine_cpu_share(float total_percent, int processors);

// The samples of each root: the sums over the processes of the table that map to it. A root
// none of whose processes is in the table gets none.
std::map<uint32_t, ServiceMetrics> sum_by_root(const std::map<uint32_t, uint32_t>& pid_to_root,
                                               const std::map<uint32_t, ProcessUsage>& table,
                                               int processors);

// Drops the projects without a total in this pass and appends each total, keeping at most
// kCpuHistoryLength values. True when the history changed in a way worth telling: a project
// removed, or any value other than a 0 appended to a full list of zeros.
bool update_cpu_history(CpuHistory& history, const std::map<std::string, float>& totals);

// The front end's reads: services with a sample (never null), and every project's history.
Result<std::map<std::string, ServiceMetrics>> get_metrics(ProcessManager& manager);
Result<CpuHistory> get_cpu_history(ProcessManager& manager);

OrderedJson to_json(const std::map<std::string, ServiceMetrics>& metrics);
OrderedJson to_json(const CpuHistory& history);

// "project-cpu-history" {"history": {...}}.
void emit_cpu_history(AppShell& app, const CpuHistory& history);

}  // namespace qv
