/*
 * Samples CPU and memory of the services in repeated passes and reports what changed. A pass
 * copies what it needs from the records under the services lock, looks at sockets and processes
 * without it, then takes the lock again to store the samples, skipping records whose generation
 * has moved on. Events leave after the locks are released, and adopted runs found to have ended
 * are closed last. The loop owns the process table across passes, since CPU values need an earlier
 * reading to compare with.
 */
#include "services/metrics.hpp"

#include <cmath>
#include <optional>
#include <set>

#include "common/take_lock.hpp"
#include "platform/proc.hpp"
#include "platform/process_tree.hpp"

namespace qv {

namespace {

// What a pass needs of one record, read under the lock.
struct Entry {
    std::string id;
    std::string project_id;
    uint64_t generation = 0;
    bool adopted = false;
    std::optional<uint32_t> pid;  // only while running or adopted
    // An adopted run's sockets, and whether one of them still listened at this pass.
    std::vector<uint64_t> sockets;
    bool socket_held = false;
};

// Yields an entry for idle and stopped records too. They carry no pid, so nothing is measured for
// them, but apply_samples still counts their project with 0.
std::vector<Entry> snapshot(ProcessManager& m) {
    std::vector<Entry> out;
    auto services = take_lock(m.services);
    out.reserve(services->size());
    for (const auto& [id, r] : *services) {
        Entry e;
        e.id = id;
        e.project_id = r.project_id;
        e.generation = r.generation;
        e.adopted = r.process_status == ProcessStatus::Adopted;
        bool measured = r.process_status == ProcessStatus::Running ||
                        r.process_status == ProcessStatus::Adopted;
        if (measured && r.pid) e.pid = *r.pid;
        if (e.adopted) e.sockets = r.adopted_sockets.inodes;
        out.push_back(std::move(e));
    }
    return out;
}

// Looked at outside the lock. A socket that no longer listens does not come back, so a run
// found without its processes afterwards has truly ended.
void look_at_sockets(ProcessManager& m, std::vector<Entry>& entries) {
    const auto& listening = m.port_sources.sockets_listening;
    // Without this source socket_held stays false, and whether an adopted run has ended rests on
    // its process identities alone.
    if (!listening) return;
    for (auto& e : entries) {
        if (!e.sockets.empty()) e.socket_held = listening(e.sockets);
    }
}

// Nothing runs: the table and the listing let go of what they held of any process.
void forget_every_process(ProcessManager& m, ProcessTable& table, std::optional<SteadyTime> tick) {
    table.forget();
    (void)m.pass_ticks->members(tick, {});
}

std::map<uint32_t, ServiceMetrics> measure(ProcessManager& m, const std::vector<Entry>& entries,
                                           ProcessTable& table, int processors,
                                           std::optional<SteadyTime> tick) {
    // A set, so two records naming the same pid are measured once and both find the same sample.
    std::set<uint32_t> roots;
    for (const auto& e : entries)
        if (e.pid) roots.insert(*e.pid);
    if (roots.empty()) {
        forget_every_process(m, table, tick);
        return {};
    }
    auto pid_to_root = m.pass_ticks->members(tick, roots);
    std::set<uint32_t> pids;
    // Reads the members of each tree, not just its root: if root_of maps 100 and 101 to 100, both
    // are refreshed and sum_by_root puts their sum under 100.
    for (const auto& [pid, root] : pid_to_root->root_of) pids.insert(pid);
    table.refresh(pids, pid_to_root->stat);
    return sum_by_root(pid_to_root->root_of, table.processes(), processors);
}

// A pid can be reused by an unrelated process, which then shows another identity and counts as
// gone. When no identity can be read, an active pid is enough, so a doubtful case keeps the run
// adopted.
bool identity_alive(uint32_t pid, const std::string& identity) {
    if (auto now = process_identity(pid)) return *now == identity;
    return process_still_active(pid);
}

bool any_adopted_alive(const ServiceRuntime& r) {
    for (const auto& [pid, identity] : r.adopted_identities)
        if (identity_alive(pid, identity)) return true;
    return false;
}

// What finish_adoption needs once the services lock is released. The exit sender is moved out of
// the record, so the signal can be sent without the lock.
struct EndedAdoption {
    std::string id;
    std::optional<WatchSender> exit_tx;
    uint64_t generation = 0;
};

// The adopted processes have gone: the run ends as stopped. Its identities stay, so a later
// look at the record still tells what was adopted.
EndedAdoption end_adoption(ProcessManager& m, const std::string& id, ServiceRuntime& r) {
    r.process_status = ProcessStatus::Stopped;
    r.readiness.reset();
    r.failure.reset();
    r.conflict.reset();
    r.recovery.reset();
    r.pid.reset();
    r.exit_code.reset();
    r.adopted_pids.clear();
    r.metrics.reset();
    r.revision = m.next_revision();
    EndedAdoption ended{id, std::move(r.exit_tx), r.generation};
    // A moved-from optional still holds a value, so it has to be emptied explicitly.
    r.exit_tx.reset();
    return ended;
}

// Gathered under the lock for use after it. In changed, an empty optional means the service lost
// its sample; project_totals has an entry for every project with a record handled in this pass.
struct Applied {
    std::map<std::string, std::optional<ServiceMetrics>> changed;
    std::map<std::string, float> project_totals;
    std::vector<EndedAdoption> ended;
};

Applied apply_samples(ProcessManager& m, const std::vector<Entry>& entries,
                      const std::map<uint32_t, ServiceMetrics>& samples) {
    Applied out;
    auto services = take_lock(m.services);
    for (const auto& e : entries) {
        auto it = services->find(e.id);
        // The lock was free while measuring, so the record may be gone or belong to a newer run.
        // Without the generation check the old run's sample would land on the new one.
        if (it == services->end() || it->second.generation != e.generation) continue;
        ServiceRuntime& r = it->second;
        std::optional<ServiceMetrics> sample;
        if (e.pid) {
            auto s = samples.find(*e.pid);
            if (s != samples.end()) sample = s->second;
        }
        // Adding 0 for a service without a sample still creates the project's entry, which keeps
        // update_cpu_history from dropping that project's history.
        out.project_totals[e.project_id] += sample ? sample->cpu : 0.0f;
        // Workers forked after the adoption hold its socket under pids of their own.
        if (e.adopted && r.process_status == ProcessStatus::Adopted && !e.socket_held &&
            !any_adopted_alive(r)) {
            out.ended.push_back(end_adoption(m, e.id, r));
            out.changed[e.id] = std::nullopt;
            continue;
        }
        if (sample != r.metrics) {
            // No new revision is taken, so a fresh sample alone does not make the front end's view
            // of the service stale.
            r.metrics = sample;
            out.changed[e.id] = sample;
        }
    }
    return out;
}

void record_history(ProcessManager& m, AppShell& app, const std::map<std::string, float>& totals) {
    // Copied under the lock and emitted after it, and only when the change is worth telling.
    std::optional<CpuHistory> copy;
    {
        auto history = take_lock(m.cpu_history);
        if (update_cpu_history(*history, totals)) copy = *history;
    }
    if (copy) emit_cpu_history(app, *copy);
}

// The run's exit signal turns true, a stop parked in the record closes as succeeded, and the
// stopped state is recorded and published.
void finish_adoption(ProcessManager& m, AppShell& app, EndedAdoption& ended) {
    if (ended.exit_tx) ended.exit_tx->send(true);
    std::unique_ptr<Operation> parked;
    {
        auto services = take_lock(m.services);
        auto it = services->find(ended.id);
        // The lock was released after end_adoption, so a newer run may own the record now; its
        // operation must not be closed for the old one.
        if (it != services->end() && it->second.generation == ended.generation) {
            parked = std::move(it->second.operation);
        }
    }
    // Finished outside the lock; the operation was moved out of the record for this.
    if (parked) parked->finish(Outcome::Succeeded);
    record_process_state(app, m, ended.id, ProcessStatus::Stopped, std::nullopt, ended.generation);
}

}  // namespace

float machine_cpu_share(float total_percent, int processors) {
    // Fewer than one processor counts as one, which avoids a division by zero. Example: 250
    // percent on 8 processors is 31.25, times 10 is 312.5, rounded 313, so the result is 31.3.
    float n = static_cast<float>(processors < 1 ? 1 : processors);
    return std::round(total_percent / n * 10.0f) / 10.0f;
}

std::map<uint32_t, ServiceMetrics> sum_by_root(const std::map<uint32_t, uint32_t>& pid_to_root,
                                               const std::map<uint32_t, ProcessUsage>& table,
                                               int processors) {
    std::map<uint32_t, float> cpu;
    std::map<uint32_t, uint64_t> mem;
    for (const auto& [pid, usage] : table) {
        auto root = pid_to_root.find(pid);
        if (root == pid_to_root.end()) continue;
        cpu[root->second] += usage.cpu_percent;
        mem[root->second] += usage.resident_bytes;
    }
    std::map<uint32_t, ServiceMetrics> out;
    // Rounding happens once, on the sum: three processes at 0.1 percent on 4 processors give 0.1
    // together, while each alone would round to 0. Both maps were filled for the same roots, so
    // mem[root] finds its entry.
    for (const auto& [root, total] : cpu)
        out[root] = ServiceMetrics{machine_cpu_share(total, processors), mem[root]};
    return out;
}

bool update_cpu_history(CpuHistory& history, const std::map<std::string, float>& totals) {
    bool changed = false;
    for (auto it = history.begin(); it != history.end();) {
        if (totals.count(it->first)) {
            ++it;
        } else {
            // erase returns the next iterator; advancing the erased one would be invalid.
            it = history.erase(it);
            changed = true;
        }
    }
    for (const auto& [project, total] : totals) {
        auto& list = history[project];
        // Judged before the append. With 86 zeros, one more 0 leaves the list looking the same and
        // is not reported; with 85 zeros it makes the list longer and is.
        bool all_zero = list.size() == kCpuHistoryLength;
        for (float v : list) all_zero = all_zero && v == 0.0f;
        list.push_back(total);
        // Drops from the front, so the newest values stay: with 87 values the oldest one goes.
        if (list.size() > kCpuHistoryLength)
            list.erase(list.begin(), list.end() - static_cast<long>(kCpuHistoryLength));
        if (!(all_zero && total == 0.0f)) changed = true;
    }
    return changed;
}

void sample_metrics(ProcessManager& manager, AppShell& app, ProcessTable& table, int processors,
                    std::optional<SteadyTime> tick) {
    std::vector<Entry> entries = snapshot(manager);
    if (entries.empty()) {
        forget_every_process(manager, table, tick);
        return;
    }
    // Sockets are looked at before apply_samples checks the processes; the reasoning at
    // look_at_sockets depends on this order.
    look_at_sockets(manager, entries);
    auto samples = measure(manager, entries, table, processors, tick);
    Applied applied = apply_samples(manager, entries, samples);
    if (!applied.changed.empty()) emit_service_metrics(app, applied.changed);
    record_history(manager, app, applied.project_totals);
    // Comes after the metrics event, so the front end has been told the sample is gone before the
    // stopped state is published.
    for (auto& ended : applied.ended) finish_adoption(manager, app, ended);
}

Task<void> metrics_sampler_loop(std::weak_ptr<AppShell> app_ref,
                                std::weak_ptr<ProcessManager> manager_ref, int processors) {
    ProcessTable table(processors);
    table.refresh({});  // the baseline of the first CPU values
    for (;;) {
        SteadyTime tick;
        // The strong handle lives only inside this if. Held across the sleep, it would keep the
        // manager alive for up to a whole interval.
        if (auto manager = manager_ref.lock()) {
            tick = manager->pass_ticks->next_after(std::chrono::steady_clock::now(),
                                                   manager->timings().metrics_interval);
        } else {
            co_return;
        }
        co_await sleep_until(tick);
        ManagerHandle manager = manager_ref.lock();
        AppHandle app = app_ref.lock();
        // Either owner may have gone during the sleep. From here both handles are held until the
        // pass is over.
        if (!manager || !app) co_return;
        try {
            sample_metrics(*manager, *app, table, processors, tick);
        } catch (const LockFailure& e) {
            // Sampling stops for the rest of the run.
            manager->runtime().record_failure(e.what());
            co_return;
        }
    }
}

void start_metrics_sampler(const AppHandle& app, const ManagerHandle& manager) {
    // The loop takes weak references, so the detached task does not keep the shell or the manager
    // alive.
    manager->runtime().spawn(metrics_sampler_loop(app, manager, logical_processors()));
}

Result<std::map<std::string, ServiceMetrics>> get_metrics(ProcessManager& manager) {
    auto services = manager.services.lock();
    if (!services) return fail(services.error());
    std::map<std::string, ServiceMetrics> out;
    for (const auto& [id, r] : **services)
        if (r.metrics) out[id] = *r.metrics;
    return out;
}

Result<CpuHistory> get_cpu_history(ProcessManager& manager) {
    auto history = manager.cpu_history.lock();
    if (!history) return fail(history.error());
    // The copy is made while the guard is still held, so the caller can use the result without the
    // lock.
    return CpuHistory(**history);
}

OrderedJson to_json(const std::map<std::string, ServiceMetrics>& metrics) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [id, m] : metrics) out[id] = to_json(m);
    return out;
}

OrderedJson to_json(const CpuHistory& history) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [project, values] : history) {
        OrderedJson list = OrderedJson::array();
        for (float v : values) list.push_back(f32_json_number(v));
        out[project] = std::move(list);
    }
    return out;
}

// Sends the complete history each time, not just the projects that changed, so a removed project
// shows by its absence.
void emit_cpu_history(AppShell& app, const CpuHistory& history) {
    OrderedJson payload = OrderedJson::object();
    payload["history"] = to_json(history);
    app.emit("project-cpu-history", payload);
}

}  // namespace qv
