#pragma once
// The port monitor: one task for the program's life that, every 2 s, finds the TCP ports each
// running or adopted service listens on (its own process tree's listeners, and the ports that
// docker publishes for containers of its folder), stores them in the service's record with what
// the readiness probe needs, and emits "service-ports" for the services whose list changed.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "ports/ports.hpp"
#include "services/process.hpp"

namespace qv {

// Service id → its ports.
using ServicePortsMap = std::map<std::string, std::vector<ServicePort>>;

// {"ports": {id: [ServicePort, ...]}} under `event` to every window; a refused emit is ignored.
void emit_service_ports(AppShell& app, const std::string& event, const ServicePortsMap& ports);

// Lists compared by port, host and container, position by position (addresses not compared).
bool same_port_list(const std::vector<ServicePort>& a, const std::vector<ServicePort>& b);

// What the monitor keeps between passes.
struct PortMonitorState {
    // Set by a failed pass, cleared by a good one: one report per series of failures.
    bool failure_reported = false;
    // Where "port probe failed: <text>\n" is written: the error stream.
    std::function<void(const std::string&)> report;
    // Whether this pass starts the docker client, after one that found no engine.
    DockerBackoff docker;
    // What the last periodic pass learnt from docker; a requested pass reuses it.
    DockerPortMap last_docker;
};

// A pass on the monitor's period, or one a readiness probe asked for in between (which looks at
// the native listeners only and keeps docker's last answer).
enum class PassKind { Periodic, Requested };

PortMonitorState default_port_monitor_state();

// One pass. The monitor holds the manager and the shell weakly (it must not keep them alive);
// a pass whose manager or shell is gone does nothing. A periodic pass names its tick, whose
// listing of the trees' members it shares with the metrics pass of the same tick.
Task<void> port_monitor_pass(std::weak_ptr<AppShell> app, std::weak_ptr<ProcessManager> manager,
                             const PortSources& sources, PortMonitorState& state,
                             PassKind kind = PassKind::Periodic,
                             std::optional<SteadyTime> tick = std::nullopt);

// The monitor task: a pass at once and then every interval (missed ticks skipped), and one
// for each request of the manager's port_scans in between, until the manager or the shell is
// gone.
Task<void> watch_service_ports(std::weak_ptr<AppShell> app, std::weak_ptr<ProcessManager> manager,
                               PortSources sources, PortMonitorState state);

// Starts the monitor with the machine's sources as a watcher of the manager, which the exit
// ends.
void start_port_monitor(const AppHandle& app, const ManagerHandle& manager);

// Body of "get_ports": a copy of every record's non-empty port list.
Result<ServicePortsMap> get_ports(ProcessManager& manager);
OrderedJson to_json(const ServicePortsMap& ports);

}  // namespace qv
