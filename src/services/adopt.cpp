#include "services/adopt.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/take_lock.hpp"
#include "config/config_owner.hpp"
#include "platform/proc.hpp"
#include "platform/spawn.hpp"
#include "services/definitions.hpp"
#include "services/logs.hpp"
#include "services/port_conflict.hpp"
#include "services/readiness.hpp"
#include "services/readiness_probe.hpp"
#include "services/service_start.hpp"

namespace qv {

namespace {

// How often a running docker client is looked at.
constexpr std::chrono::milliseconds kChildPoll{25};

ServiceRuntime* find_record(std::map<std::string, ServiceRuntime>& services,
                            const std::string& id) {
    auto it = services.find(id);
    return it == services.end() ? nullptr : &it->second;
}

bool still_pending(const ServiceRuntime* r, const RecoveryRequest& q) {
    return recovery_still_pending(r, RecoveryExpectation{q.operation_id, q.generation});
}

// The holder is a native process that still has its identity and is its own group.
bool holder_unchanged(const PortHolder& h) {
    return h.kind == PortHolderKind::Native && h.identity && process_identity(h.pid) == h.identity;
}

// The one process group the holders form, when they can be adopted.
std::optional<uint32_t> adoptable_group(const std::vector<PortHolder>& holders) {
    std::optional<uint32_t> group;
    for (const auto& h : holders) {
        if (!holder_unchanged(h)) return std::nullopt;
        if (group && *group != h.pgid) return std::nullopt;
        group = h.pgid;
    }
    return group;
}

// Waits for a child without holding a thread; past the deadline, or when the waiting task is
// cancelled, the child is killed and reaped. None after a time-out.
Task<std::optional<ExitStatus>> wait_child_until(Child& child, SteadyTime deadline) {
    try {
        for (;;) {
            if (auto status = child.try_wait()) co_return status;
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            co_await sleep_until(std::min(deadline, now + kChildPoll));
        }
    } catch (...) {
        child.kill();
        (void)child.wait();
        throw;
    }
    child.kill();
    (void)child.wait();
    co_return std::nullopt;
}

// The listening sockets the holders hold on the port, each once.
AdoptedSockets sockets_of(uint16_t port, const std::vector<PortHolder>& holders) {
    AdoptedSockets out{port, {}};
    for (const auto& h : holders) {
        for (uint64_t inode : h.sockets) {
            if (std::find(out.inodes.begin(), out.inodes.end(), inode) == out.inodes.end())
                out.inodes.push_back(inode);
        }
    }
    return out;
}

ServiceRuntime adopted_record(const RecoveryRequest& q, const Service& d, uint64_t generation,
                              std::string run_id, std::string operation_id, uint32_t group,
                              std::vector<uint32_t> pids, uint16_t port,
                              const std::vector<PortHolder>& holders) {
    ServiceRuntime r;
    r.generation = generation;
    r.run_id = std::move(run_id);
    r.operation_id = std::move(operation_id);
    r.project_id = d.project_id;
    r.definition = d;
    r.folder = d.path;
    r.started_at = std::chrono::steady_clock::now();
    r.process_status = ProcessStatus::Adopted;
    r.owned = false;
    r.pid = group;
    r.adopted_pids = std::move(pids);
    r.adopted_identities = holder_identities(holders);
    r.adopted_sockets = sockets_of(port, holders);
    // No launch owns the run, so the record keeps the sending side of its exit signal.
    r.exit_tx.emplace(false);
    r.exit_rx = r.exit_tx->subscribe();
    if (d.readiness) r.readiness = initial_readiness(d.readiness->url);
    r.config_matches = true;
    r.revision = q.manager->next_revision();
    return r;
}

// The saved definition of the service while the recovery may go on (check_recovery_state_result).
Result<Service> check_recovery_state(const RecoveryRequest& q) {
    ProcessManager& m = *q.manager;
    if (m.quitting()) return fail(kStateChangedText);
    if (!m.admission->definitions_settled()) return fail(kConfigSave);
    auto config = current_config(*q.app);
    if (!config) return fail(kConfigSave);
    const Service* saved = find_saved_service(*config, q.service_id);
    if (!saved) return fail(kStateChangedText);
    auto services = take_lock(m.services);
    const ServiceRuntime* r = find_record(*services, q.service_id);
    if (!still_pending(r, q)) return fail(kStateChangedText);
    if (q.action != RecoveryAction::Retry) {
        // The name may differ; what runs must not.
        if (!service_definition_equal(r->definition, *saved)) return fail(kStateChangedText);
    }
    return *saved;
}

// The pid of every native holder of that group, in holder order, repeats kept.
std::vector<uint32_t> group_pids(const std::vector<PortHolder>& holders, uint32_t group) {
    std::vector<uint32_t> out;
    for (const auto& h : holders) {
        if (h.kind == PortHolderKind::Native && h.pgid == group) out.push_back(h.pid);
    }
    return out;
}

}  // namespace

Status check_recovery_state_result(const RecoveryRequest& q) {
    auto d = check_recovery_state(q);
    if (!d) return fail(d.error());
    return {};
}

Status check_and_record_conflict(const RecoveryRequest& q, uint16_t port,
                                 std::vector<PortHolder> holders) {
    auto d = check_recovery_state(q);
    if (!d) return fail(d.error());
    record_port_conflict(*q.app, *q.manager, q.service_id, q.generation, q.operation_id, port, *d,
                         std::move(holders));
    return {};
}

Status kill_conflict_holder(const RecoveryRequest& q, const PortHolder& holder) {
    ProcessManager& m = *q.manager;
    auto definitions = take_lock(m.definitions_lock);
    auto d = check_recovery_state(q);
    if (!d) return fail(d.error());
    auto services = take_lock(m.services);
    if (!still_pending(find_record(*services, q.service_id), q)) return fail(kStateChangedText);
    if (!holder.identity || process_identity(holder.pid) != holder.identity) {
        return fail(kConflictChanged);
    }
    // Ending the processes that may be ended would leave the port to the others.
    if (!holder.keepers.empty()) return fail(kNotEligible);
    // Through a pidfd checked against the identity once more: a pid reused since the test
    // above is never signalled. The holder first, so a master cannot fork a worker to replace
    // one it lost; then the processes that serve from its socket.
    if (holder.pid > 0) (void)m.trees().kill_identity(holder.pid, *holder.identity);
    for (const auto& [pid, identity] : holder.sharers) {
        if (pid > 0) (void)m.trees().kill_identity(pid, identity);
    }
    return {};
}

Status refuse_kept_port(const RecoveryRequest& q, uint16_t port,
                        const std::vector<PortHolder>& holders) {
    std::vector<PortKeeper> keepers, seen;
    auto add = [](std::vector<PortKeeper>& to, const PortKeeper& k) {
        if (std::find(to.begin(), to.end(), k) == to.end()) to.push_back(k);
    };
    for (const auto& h : holders) {
        for (const auto& k : h.keepers) add(keepers, k);
        for (const auto& k : h.seen) add(seen, k);
    }
    if (keepers.empty()) return {};
    auto process = [](const PortKeeper& k) {
        return fmt::format("pid {} ({}, {})", k.pid, k.user, k.name);
    };
    std::string named;
    for (const auto& k : keepers) {
        if (!named.empty()) named += ", ";
        named += k.pid ? process(k)
                       : fmt::format("a process of user {} that cannot be looked into", k.user);
    }
    if (!seen.empty()) {
        named += "; seen holding it: ";
        for (size_t i = 0; i < seen.size(); ++i) named += (i ? ", " : "") + process(seen[i]);
    }
    log_system_line(*q.app, q.manager->logs, q.service_id,
                    fmt::format("port :{} is also held by processes that cannot be ended from "
                                "here: {}",
                                port, named));
    return fail(kNotEligible);
}

Task<Status> docker_stop(std::function<std::optional<std::string>()> docker, std::string container,
                         std::chrono::milliseconds limit, LibraryVariables library_only) {
    auto path = docker ? docker() : std::nullopt;
    if (!path) co_return fail("docker is not available");
    SpawnOptions options;
    options.library_only = std::move(library_only);
    options.program = *path;
    options.args = {"stop", container};
    auto spawned = spawn_process(options);
    if (!spawned) co_return fail(spawned.error());
    auto status =
        co_await wait_child_until(spawned->child, std::chrono::steady_clock::now() + limit);
    if (!status) co_return fail("docker stop timed out");
    if (status->code != 0) co_return fail("docker stop failed");
    co_return Status{};
}

Task<Status> stop_container(const RecoveryRequest& q, std::string container) {
    ProcessManager& m = *q.manager;
    // Made before the co_await: g++ 12 destroys the by-value arguments of a coroutine called
    // inside a co_await expression twice.
    auto stop = docker_stop(m.port_sources.docker, std::move(container),
                            m.timings().docker_stop_limit, m.library_only());
    auto stopped = co_await std::move(stop);
    if (!stopped) co_return fail(kStopFailed);
    co_return Status{};
}

Task<void> pause(const RecoveryRequest& q) {
    co_await sleep_for(q.manager->timings().recovery_poll);
}

Status retry_start(const RecoveryRequest& q) {
    ProcessManager& m = *q.manager;
    auto definitions = take_lock(m.definitions_lock);
    auto d = check_recovery_state(q);
    if (!d) return fail(d.error());
    Operation op = Operation::begin(m.recorder(), service_operation_template(*d, "start", "owned"));
    if (d->readiness && !validate_readiness(d->readiness->mode, d->readiness->url)) {
        set_service_failure(*q.app, m, q.service_id, q.generation, FailureKind::Spawn,
                            kInvalidReadinessMessage);
        return fail(kStartFailed);  // the operation closes as failed
    }
    auto prepared = prepare_start(q.manager, q.app, *d, std::move(op),
                                  RecoveryExpectation{q.operation_id, q.generation}, std::nullopt);
    if (!prepared) return fail(prepared.error());
    m.spawn(launch_service(std::move(*prepared), q.app, *d, q.manager), OnShutdown::Await);
    return {};
}

Status adopt_holders(const RecoveryRequest& q, uint16_t port,
                     const std::vector<PortHolder>& holders) {
    ProcessManager& m = *q.manager;
    auto definitions = take_lock(m.definitions_lock);
    auto d = check_recovery_state(q);
    if (!d) return fail(d.error());
    if (auto free = refuse_kept_port(q, port, holders); !free) return free;
    auto group = adoptable_group(holders);
    if (!group) return fail(kNotEligible);

    Operation op =
        Operation::begin(m.recorder(), service_operation_template(*d, "adopt", "adopted"));
    std::string run_id = new_diagnostic_id();
    op.set_run(run_id);
    auto admitted = admit(m.admission, AdmissionKind::RuntimeOperation);
    if (!admitted) return fail(admitted.error());
    if (d->readiness && !validate_readiness(d->readiness->mode, d->readiness->url)) {
        return fail(kInvalidReadiness);
    }
    // The holders' own processes, then those that serve from their sockets.
    std::vector<uint32_t> pids = group_pids(holders, *group);
    for (const auto& [pid, identity] : holder_identities(holders)) {
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }

    uint64_t generation = 0;
    {
        auto services = take_lock(m.services);
        ServiceRuntime* r = find_record(*services, q.service_id);
        if (!still_pending(r, q)) return fail(kStateChangedText);
        // Each holder must still be the live process it was, and its own group's process.
        for (const auto& h : holders) {
            if (!holder_unchanged(h) || !process_alive(h.pid) || h.pgid != h.pid) {
                return fail(kConflictChanged);
            }
        }
        generation = m.next_generation();
        *r = adopted_record(q, *d, generation, run_id, op.id(), *group, pids, port, holders);
    }
    spawn_readiness_probe(q.manager, q.app, q.service_id, generation);
    op.accept();
    op.finish(Outcome::Succeeded);
    record_process_state(*q.app, m, q.service_id, ProcessStatus::Adopted, std::nullopt, generation);
    log_system_line(*q.app, m.logs, q.service_id,
                    fmt::format("adopted running process (pid {}) on :{} \u2014 tracking it, but "
                                "its output is not captured",
                                pids.empty() ? *group : pids.front(), port));
    return {};
}

}  // namespace qv
