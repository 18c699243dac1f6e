#include "services/port_monitor.hpp"

#include <cstdio>
#include <set>

#include "common/take_lock.hpp"
#include "platform/process_tree.hpp"
#include "platform/shell.hpp"

namespace qv {

namespace {

// What a pass knows of one record. pid and folder only for a running or adopted record.
struct SnapshotEntry {
    std::string id;
    uint64_t generation = 0;
    std::optional<uint32_t> pid;
    std::optional<std::string> folder;
};

std::vector<SnapshotEntry> take_snapshot(ProcessManager& manager) {
    std::vector<SnapshotEntry> entries;
    auto services = take_lock(manager.services);
    entries.reserve(services->size());
    for (const auto& [id, r] : *services) {
        SnapshotEntry e{id, r.generation, std::nullopt, std::nullopt};
        if (r.process_status == ProcessStatus::Running ||
            r.process_status == ProcessStatus::Adopted) {
            e.pid = r.pid;
            e.folder = r.folder;
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

using NativePorts = std::map<uint32_t, std::vector<ServicePort>>;

// Each root's ports: rows of the root or of any process of its owned tree.
NativePorts attribute_rows(const std::vector<ListenerRow>& rows,
                           const std::map<uint32_t, uint32_t>& tree_of) {
    NativePorts native;
    for (const auto& row : rows) {
        if (row.pid <= 0) continue;
        auto root = tree_of.find(static_cast<uint32_t>(row.pid));
        if (root != tree_of.end()) native[root->second].push_back(row.port);
    }
    for (auto& [root, list] : native) sort_and_merge_ports(list);
    return native;
}

// The native part: none of it runs without roots. The trees are listed first, in the listing's
// own blocking job, so that the listing looks for holders among their processes only: no other
// row could be attributed, and a socket that stays with a member that stays costs no folder.
Task<Result<NativePorts>> native_part(Runtime& runtime, const PortSources& sources,
                                      std::set<uint32_t> roots, std::shared_ptr<PassTicks> ticks,
                                      std::optional<SteadyTime> tick) {
    if (roots.empty()) co_return NativePorts{};
    // Listing the owned trees reads cgroups or /proc: blocking, and never under `services`. The
    // map is read only after the job has answered, never after the time limit.
    auto tree_of = std::make_shared<std::shared_ptr<const PassTicks::Members>>();
    auto members_of = [roots = std::move(roots), tree_of, ticks, tick]() -> ListenerHolders {
        *tree_of = ticks->members(tick, roots);
        std::set<int32_t> members;
        for (const auto& [pid, root] : (*tree_of)->root_of)
            members.insert(static_cast<int32_t>(pid));
        return ListenerHolders{std::move(members), holder_trees(**tree_of)};
    };
    auto rows = co_await list_tcp_listeners_of(runtime, sources, std::move(members_of));
    if (!rows) co_return fail(rows.error());
    if (!*tree_of) co_return NativePorts{};
    co_return attribute_rows(*rows, (*tree_of)->root_of);
}

Task<void> docker_part(Runtime& runtime, PortSources sources, std::shared_ptr<DockerListing> out) {
    *out = co_await query_docker_ports(runtime, sources);
}

void mark_failed_scan(ProcessManager& manager, const std::vector<SnapshotEntry>& entries) {
    auto services = take_lock(manager.services);
    for (const auto& e : entries) {
        auto it = services->find(e.id);
        if (it == services->end() || it->second.generation != e.generation) continue;
        it->second.ports_observed = false;
        it->second.port_observations += 1;
    }
}

// The readiness probe's view of a service's own native listeners.
void store_observation(ServiceRuntime& r, const std::vector<ServicePort>* native) {
    r.localhost_ports.clear();
    r.listen_hosts.clear();
    if (native) {
        for (const auto& p : *native) {
            if (p.container) continue;
            if (p.host == "localhost") r.localhost_ports.push_back(p.port);
            r.listen_hosts[p.port] = p.addresses;
        }
    }
    r.ports_observed = true;
    r.port_observations += 1;
}

// Stores a good scan; returns the services whose list changed.
ServicePortsMap store_scan(ProcessManager& manager, const std::vector<SnapshotEntry>& entries,
                           const NativePorts& native,
                           const std::map<std::string, std::vector<ServicePort>>& docker_of) {
    ServicePortsMap changed;
    auto services = take_lock(manager.services);
    for (const auto& e : entries) {
        const std::vector<ServicePort>* own = nullptr;
        if (e.pid) {
            auto n = native.find(*e.pid);
            if (n != native.end()) own = &n->second;
        }
        std::vector<ServicePort> list = own ? *own : std::vector<ServicePort>{};
        if (auto d = docker_of.find(e.id); d != docker_of.end()) {
            list.insert(list.end(), d->second.begin(), d->second.end());
            sort_and_merge_ports(list);
        }
        auto it = services->find(e.id);
        if (it == services->end() || it->second.generation != e.generation) continue;
        auto& r = it->second;
        if (r.process_status == ProcessStatus::Running ||
            r.process_status == ProcessStatus::Adopted) {
            store_observation(r, own);
        }
        if (!same_port_list(r.ports, list)) {
            r.ports = list;
            changed.emplace(e.id, std::move(list));
        }
    }
    return changed;
}

void write_to_error_stream(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

void emit_service_ports(AppShell& app, const std::string& event, const ServicePortsMap& ports) {
    OrderedJson payload = OrderedJson::object();
    payload["ports"] = to_json(ports);
    app.emit(event, payload);
}

OrderedJson to_json(const ServicePortsMap& ports) {
    OrderedJson map = OrderedJson::object();
    for (const auto& [id, list] : ports) map[id] = to_json(list);
    return map;
}

bool same_port_list(const std::vector<ServicePort>& a, const std::vector<ServicePort>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].port != b[i].port || a[i].host != b[i].host || a[i].container != b[i].container)
            return false;
    }
    return true;
}

PortMonitorState default_port_monitor_state() {
    PortMonitorState state;
    state.report = write_to_error_stream;
    return state;
}

Task<void> port_monitor_pass(std::weak_ptr<AppShell> app_ref,
                             std::weak_ptr<ProcessManager> manager_ref, const PortSources& sources,
                             PortMonitorState& state, PassKind kind,
                             std::optional<SteadyTime> tick) {
    ManagerHandle manager = manager_ref.lock();
    if (!manager) co_return;
    auto entries = take_snapshot(*manager);
    std::set<uint32_t> roots;
    bool any_folder = false;
    for (const auto& e : entries) {
        if (e.pid) roots.insert(*e.pid);
        any_folder = any_folder || e.folder.has_value();
    }

    // Both parts at once; the pass waits for both.
    auto docker = std::make_shared<DockerListing>();
    TaskHandle docker_task;
    bool ask_docker = any_folder && kind == PassKind::Periodic &&
                      state.docker.should_ask(sources, std::chrono::steady_clock::now());
    if (ask_docker) {
        docker_task =
            spawn_handle(manager->runtime(), docker_part(manager->runtime(), sources, docker));
    }
    auto native = co_await native_part(manager->runtime(), sources, std::move(roots),
                                       manager->pass_ticks, tick);
    co_await docker_task.join();
    if (ask_docker) {
        state.docker.record(*docker, sources, std::chrono::steady_clock::now());
        state.last_docker = docker->ports;
    } else if (kind == PassKind::Requested) {
        docker->ports = state.last_docker;
    }

    if (!native) {
        mark_failed_scan(*manager, entries);
        if (!state.failure_reported) {
            if (state.report) state.report("port probe failed: " + native.error() + "\n");
            state.failure_reported = true;
        }
        co_return;
    }
    std::map<std::string, std::vector<ServicePort>> docker_of;
    for (const auto& e : entries) {
        // The folder key resolves links on disk: not for an empty map.
        if (!e.folder || docker->ports.empty()) continue;
        auto hit = docker->ports.find(normalize_path_for_compare(*e.folder));
        if (hit != docker->ports.end()) docker_of.emplace(e.id, hit->second);
    }
    auto changed = store_scan(*manager, entries, *native, docker_of);
    if (!changed.empty()) {
        if (AppHandle app = app_ref.lock()) emit_service_ports(*app, "service-ports", changed);
    }
    state.failure_reported = false;
}

namespace {

// The monitor takes requests while it runs, and no longer once it has ended.
struct Serving {
    explicit Serving(std::shared_ptr<PortScanRequests> r) : requests(std::move(r)) {
        requests->serve(true);
    }
    ~Serving() { requests->serve(false); }
    std::shared_ptr<PortScanRequests> requests;
};

}  // namespace

Task<void> watch_service_ports(std::weak_ptr<AppShell> app, std::weak_ptr<ProcessManager> manager,
                               PortSources sources, PortMonitorState state) {
    std::chrono::milliseconds period{2000};
    std::shared_ptr<PortScanRequests> requests;
    std::shared_ptr<PassTicks> ticks;
    // The first pass at once, then one every period (missed ones skipped, the rhythm kept), and
    // one whenever a request comes in between. The grid starts at the first pass.
    SteadyTime next = std::chrono::steady_clock::now();
    if (auto m = manager.lock()) {
        period = m->timings().port_monitor_interval;
        requests = m->port_scans;
        ticks = m->pass_ticks;
        ticks->restart(next);
    }
    if (!requests) co_return;
    Serving serving(requests);
    WatchReceiver wanted = requests->wanted();
    for (;;) {
        co_await wanted.wait_true_until(next);
        if (manager.expired() || app.expired()) co_return;
        auto now = std::chrono::steady_clock::now();
        PassKind kind = PassKind::Requested;
        std::optional<SteadyTime> tick;
        if (now >= next) {
            kind = PassKind::Periodic;
            tick = next;
            next = ticks->next_after(now, period);
        }
        requests->take();
        co_await port_monitor_pass(app, manager, sources, state, kind, tick);
    }
}

void start_port_monitor(const AppHandle& app, const ManagerHandle& manager) {
    // The manager's own, so that the exit ends it: its waits hold timers of the runtime, which
    // must not outlive it.
    manager->spawn_watcher(watch_service_ports(
        app, manager, platform_port_sources(manager->timings(), manager->library_only()),
        default_port_monitor_state()));
}

Result<ServicePortsMap> get_ports(ProcessManager& manager) {
    auto services = manager.services.lock();
    if (!services) return fail(services.error());
    ServicePortsMap out;
    for (const auto& [id, r] : **services) {
        if (!r.ports.empty()) out.emplace(id, r.ports);
    }
    return out;
}

}  // namespace qv
