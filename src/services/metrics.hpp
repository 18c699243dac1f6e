#pragma once
// The metrics sampler: every 2 s a thread of its own measures the CPU and memory of every running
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

// Start-up: the number of logical processors, then a detached thread running
// metrics_sampler_loop for the rest of the process; fails only when no thread can be made.
Status start_metrics_sampler(AppHandle app, ManagerHandle manager);

// A baseline refresh, then forever: sleep the metrics interval, one pass. A broken lock ends the
// thread (the failure is counted by the runtime).
void metrics_sampler_loop(AppHandle app, ManagerHandle manager, int processors);

// One pass. Throws LockFailure when a lock it takes is broken.
void sample_metrics(ProcessManager& manager, AppShell& app, ProcessTable& table, int processors);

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
