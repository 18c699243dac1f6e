#include "services/readiness_probe.hpp"

#include <algorithm>
#include <chrono>

#include "common/take_lock.hpp"
#include "platform/http_probe.hpp"

namespace qv {

namespace R = readiness_result;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::string without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return std::string(host.substr(1, host.size() - 2));
    }
    return std::string(host);
}

const std::vector<std::string>& hosts_for(const ServiceRuntime& r, uint16_t port) {
    static const std::vector<std::string> none;
    auto it = r.listen_hosts.find(port);
    return it == r.listen_hosts.end() ? none : it->second;
}

bool probing_run(const ServiceRuntime& r, uint64_t generation) {
    return r.generation == generation &&
           (r.process_status == ProcessStatus::Running ||
            r.process_status == ProcessStatus::Adopted) &&
           !r.stop_requested->load();
}

// "ready" holds only when the record's own observation shows the probed address among the
// service's listeners on the URL's port.
std::string confirm_ready(const ServiceRuntime& r, const std::optional<ReadinessUrl>& probed) {
    auto url = validate_readiness(r.definition->readiness->mode, r.definition->readiness->url);
    uint16_t port = url->port_or_default();
    if (!r.ports_observed) return R::kPortProbeUnavailable;
    bool attributed = std::find(r.localhost_ports.begin(), r.localhost_ports.end(), port) !=
                          r.localhost_ports.end() &&
                      probed && probed->port_or_default() == port &&
                      contains(hosts_for(r, port), without_brackets(probed->host));
    return attributed ? R::kReady : R::kUnattributedListener;
}

bool has_valid_readiness(const ServiceRuntime& r) {
    return r.definition && r.definition->readiness &&
           validate_readiness(r.definition->readiness->mode, r.definition->readiness->url);
}

// One record's part of apply_readiness_result, under the lock; the status to emit when the
// readiness state changed.
std::optional<ServiceStatus> store_result(ProcessManager& m, const std::string& id,
                                          ServiceRuntime& r, std::string result,
                                          std::optional<uint16_t> http_status,
                                          const std::optional<ReadinessUrl>& probed) {
    auto now = std::chrono::steady_clock::now();
    auto elapsed = r.started_at ? now - *r.started_at : std::chrono::steady_clock::duration{};
    uint64_t ms = r.started_at ? elapsed_ms(*r.started_at, now) : 0;
    bool slow = elapsed >= m.timings().readiness_slow_mark;
    if (result == R::kReady) {
        if (!has_valid_readiness(r)) return std::nullopt;
        result = confirm_ready(r, probed);
    }
    if (!r.readiness) return std::nullopt;
    ReadinessState& s = *r.readiness;
    if (s.last_result == result && s.http_status == http_status && s.slow == slow) {
        return std::nullopt;
    }
    if (s.kind == "ready") return std::nullopt;
    s.elapsed_ms = ms;
    s.slow = slow;
    s.last_result = result;
    s.http_status = http_status;
    if (result == R::kReady) s.kind = "ready";
    r.revision = m.next_revision();
    return build_service_status(id, r);
}

// What the probe reads of the port monitor's observation for the URL's port.
struct PortView {
    bool observed = false;
    std::vector<std::string> hosts;
    uint64_t observations = 0;
};

// None when the record is gone or belongs to another run.
std::optional<PortView> port_view(ProcessManager& m, const std::string& id, uint64_t generation,
                                  uint16_t port) {
    std::optional<PortView> view;
    with_record(m, id, generation, [&](const ServiceRuntime& r) {
        view = PortView{r.ports_observed, hosts_for(r, port), r.port_observations};
    });
    return view;
}

struct Probe {
    ManagerHandle manager;
    AppHandle app;
    std::string id;
    uint64_t generation = 0;
    ReadinessUrl url;
    std::shared_ptr<HttpProbeClient> client;

    const Timings& timings() const { return manager->timings(); }
    bool waiting() const { return readiness_still_waiting(*manager, id, generation); }
    void record(const char* result, std::optional<uint16_t> status = std::nullopt,
                const std::optional<ReadinessUrl>& probed = std::nullopt) const {
        apply_readiness_result(*manager, *app, id, generation, result, status, probed);
    }
};

// Sleeps for d in slices of the watch period, so the probe notices within one slice that its
// run stopped waiting; false then.
Task<bool> pause(const Probe& p, std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
        if (!p.waiting()) co_return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= end) co_return true;
        auto slice =
            std::min<std::chrono::steady_clock::duration>(end - now, p.timings().readiness_watch);
        co_await sleep_for(slice);
    }
}

// The request, on the blocking pool; abandoned within one watch period once the run stops
// waiting.
Task<HttpProbeOutcome> request(const Probe& p, const ReadinessUrl& probed) {
    HttpProbeRequest req;
    req.url = probed.href;
    req.host_header = readiness_host_header(p.url);
    req.connect_limit = p.timings().readiness_connect_limit;
    req.total_limit = p.timings().readiness_request_limit;
    req.poll_period = p.timings().readiness_watch;
    req.keep_going = [manager = p.manager, id = p.id, gen = p.generation] {
        return readiness_still_waiting(*manager, id, gen);
    };
    auto job = [client = p.client, req = std::move(req)] { return client->get(req); };
    co_return co_await p.manager->runtime().blocking(std::move(job));
}

// Waits for a port scan stored after `mark` was read, checking every watch period that the run
// still waits. None when the probe is to end.
Task<std::optional<PortView>> newer_scan(const Probe& p, const PortView& mark) {
    uint16_t port = p.url.port_or_default();
    for (;;) {
        if (!p.waiting()) co_return std::nullopt;
        auto view = port_view(*p.manager, p.id, p.generation, port);
        if (!view) co_return std::nullopt;
        if (view->observations > mark.observations) co_return view;
        co_await sleep_for(p.timings().readiness_watch);
    }
}

// After a 2xx answer: asks for a port scan and waits until one stored after the answer, then
// judges the listener. None when the probe is to end.
Task<std::optional<const char*>> judge_after_answer(const Probe& p, const ReadinessUrl& probed) {
    auto mark = port_view(*p.manager, p.id, p.generation, p.url.port_or_default());
    if (!mark) co_return std::nullopt;
    p.manager->port_scans->request();
    auto view = co_await newer_scan(p, *mark);
    if (!view) co_return std::nullopt;
    if (!view->observed) co_return R::kPortProbeUnavailable;
    if (!contains(view->hosts, without_brackets(probed.host))) co_return R::kUnattributedListener;
    co_return R::kReady;
}

// One attempt; false when the probe is to end. It decides on a scan of its own when the port
// monitor takes requests, so a listener that came up since the last attempt is seen now rather
// than at the monitor's next period.
Task<bool> attempt(const Probe& p) {
    if (!p.waiting()) co_return false;
    auto view = port_view(*p.manager, p.id, p.generation, p.url.port_or_default());
    if (!view) co_return false;
    if (p.manager->port_scans->request()) {
        view = co_await newer_scan(p, *view);
        if (!view) co_return false;
    }
    if (!view->observed) {
        p.record(R::kPortProbeUnavailable);
        co_return co_await pause(p, p.timings().readiness_pause);
    }
    auto address = choose_probe_address(p.url.host, view->hosts);
    if (!address) {
        p.record(R::kNoListener);
        co_return co_await pause(p, p.timings().readiness_pause);
    }
    ReadinessUrl probed = with_readiness_host(p.url, *address);
    HttpProbeOutcome outcome = co_await request(p, probed);
    switch (outcome.kind) {
        case HttpProbeKind::Abandoned:
            co_return false;
        case HttpProbeKind::TimedOut:
            p.record(R::kTimeout);
            break;
        case HttpProbeKind::Failed:
            p.record(R::kConnectionFailed);
            break;
        case HttpProbeKind::Answered: {
            if (outcome.status < 200 || outcome.status > 299) {
                p.record(R::kHttpStatus, outcome.status, probed);
                break;
            }
            auto judged = co_await judge_after_answer(p, probed);
            if (!judged) co_return false;
            p.record(*judged, outcome.status, probed);
            break;
        }
    }
    if (!p.waiting()) co_return false;
    co_return co_await pause(p, p.timings().readiness_pause);
}

// The body of the probe task.
Task<void> probe_readiness(ReadinessConfig config, ManagerHandle manager, AppHandle app,
                           std::string service_id, uint64_t generation) {
    auto url = validate_readiness(config.mode, config.url);
    if (!url) co_return;
    Probe p{std::move(manager), std::move(app), std::move(service_id), generation, *url, nullptr};
    auto client = p.manager->make_probe_client();
    if (!client) {
        // The result alone would leave the service waiting with no word of why.
        if (p.waiting()) {
            log_system_line(*p.app, p.manager->logs, p.id,
                            "readiness checks cannot run: " + client.error());
        }
        p.record(R::kConnectionFailed);
        co_return;
    }
    p.client = std::move(*client);
    while (co_await attempt(p)) {
    }
}

}  // namespace

std::optional<std::string> choose_probe_address(std::string_view configured_host,
                                                const std::vector<std::string>& hosts) {
    bool v4 = contains(hosts, "127.0.0.1");
    bool v6 = contains(hosts, "::1");
    if (configured_host == "[::1]") return v6 ? std::optional<std::string>("[::1]") : std::nullopt;
    if (configured_host == "127.0.0.1") {
        return v4 ? std::optional<std::string>("127.0.0.1") : std::nullopt;
    }
    if (v4) return "127.0.0.1";
    if (v6) return "[::1]";
    return std::nullopt;
}

std::string readiness_host_header(const ReadinessUrl& url) {
    return url.port ? url.host + ":" + std::to_string(*url.port) : url.host;
}

ReadinessUrl with_readiness_host(ReadinessUrl url, std::string host) {
    url.host = std::move(host);
    url.href = "http://" + readiness_host_header(url) + url.path;
    return url;
}

bool readiness_still_waiting(ProcessManager& manager, const std::string& service_id,
                             uint64_t generation) {
    if (manager.quitting()) return false;
    try {
        auto services = take_lock(manager.services);
        auto it = services->find(service_id);
        if (it == services->end()) return false;
        const auto& r = it->second;
        return probing_run(r, generation) && r.readiness && r.readiness->kind == "waiting";
    } catch (const LockFailure&) {
        return false;  // a broken lock ends the probe
    }
}

void apply_readiness_result(ProcessManager& manager, AppShell& app, const std::string& service_id,
                            uint64_t generation, std::string_view result,
                            std::optional<uint16_t> http_status,
                            const std::optional<ReadinessUrl>& probed_url) {
    if (manager.quitting()) return;
    std::optional<ServiceStatus> status;
    try {
        auto services = take_lock(manager.services);
        auto it = services->find(service_id);
        if (it == services->end() || !probing_run(it->second, generation)) return;
        status = store_result(manager, service_id, it->second, std::string(result), http_status,
                              probed_url);
    } catch (const LockFailure&) {
        return;  // the state keeps its last recorded readiness
    }
    if (status) emit_service_status(app, *status);
}

void spawn_readiness_probe(const ManagerHandle& manager, const AppHandle& app,
                           const std::string& service_id, uint64_t generation) {
    std::optional<ReadinessConfig> config;
    try {
        with_record(*manager, service_id, generation, [&](const ServiceRuntime& r) {
            if (r.definition && r.definition->readiness) config = *r.definition->readiness;
        });
    } catch (const LockFailure&) {
        return;
    }
    if (!config) return;
    manager->spawn(probe_readiness(std::move(*config), manager, app, service_id, generation),
                   OnShutdown::Cancel);
}

}  // namespace qv
