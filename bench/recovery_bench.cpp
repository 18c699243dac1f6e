// Port-conflict recovery with real processes: a Node server started outside the program holds
// the port of a Node service, which crashes and records the conflict. Measured: "adopt" from
// the decision until the service is adopted, and "replace" from the decision until the holder
// is gone and the new run is started (the command's answer) and until it is running. Median
// and 95th percentile of 10 runs each, in microseconds.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_owner.hpp"
#include "host/app_shell.hpp"
#include "platform/spawn.hpp"
#include "services/definitions.hpp"
#include "services/process.hpp"
#include "services/recovery.hpp"
#include "services/service_stop.hpp"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void report(benchmark::State& state, const std::string& name, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    size_t p95 = static_cast<size_t>((95 * n + 99) / 100) - 1;  // nearest rank
    state.counters[name + "_median_us"] = median;
    state.counters[name + "_p95_us"] = samples[p95];
}

// Node holding an ephemeral port in its own session; killed with it.
struct Holder {
    Child child;
    uint16_t port = 0;

    explicit Holder(const std::filesystem::path& folder) {
        SpawnOptions o;
        o.program = "node";
        o.args = {"-e",
                  "const s=require('net').createServer().listen(0,()=>console.log(s.address()."
                  "port))"};
        o.cwd = folder.string();
        o.out = Stdio::pipe();
        auto s = spawn_process(o);
        if (!s) return;
        child = std::move(s->child);
        std::string line;
        char c;
        pollfd p{s->out.get(), POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0 && ::read(s->out.get(), &c, 1) == 1 && c != '\n')
            line.push_back(c);
        if (!line.empty()) port = static_cast<uint16_t>(std::stoi(line));
    }
    ~Holder() {
        if (!child.valid()) return;
        ::kill(-child.pid(), SIGKILL);
        (void)child.wait();
    }
};

class Bench {
  public:
    Bench() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) dir = tmpl;
        shell = std::make_shared<RecordingShell>(AppFolders{dir / "c", dir / "d", dir / "r"});
        manager = std::make_shared<ProcessManager>(std::make_shared<Runtime>());
        manager->port_sources.docker = [] { return std::optional<std::string>(); };
        shell->manage(manager);
        if (auto opened = open_config_owner(*shell)) owner = *opened;
        std::filesystem::create_directories(dir / "app");
        std::filesystem::create_directories(dir / "elsewhere");
    }
    ~Bench() {
        manager->shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    bool ready() const { return owner != nullptr; }

    // Saves a Node service for the port and starts it; the status with the conflict.
    std::optional<ServiceStatus> crash(const std::string& id, uint16_t port) {
        Service s;
        s.id = id;
        s.project_id = "p";
        s.name = id;
        s.path = (dir / "app").string();
        s.command =
            "node -e \"require('net').createServer().listen(" + std::to_string(port) + ")\"";
        saved.push_back(s);
        {
            auto lock = manager->definitions_lock.lock();
            auto snap = owner->snapshot_reply();
            if (!snap) return std::nullopt;
            AppConfig config;
            config.services = saved;
            CommitGuard guard{WriterKind::FrontendSave,
                              Expectation{snap->store_epoch, snap->revision}};
            if (!owner->transact(guard, frontend_save_change(config))) return std::nullopt;
        }
        if (!recover_service(shell, manager, id, 0, std::nullopt, "retry")) return std::nullopt;
        return wait_for(id, [](const ServiceStatus& s) { return s.conflict.has_value(); });
    }

    std::optional<ServiceStatus> wait_for(const std::string& id,
                                          const std::function<bool(const ServiceStatus&)>& pred) {
        for (auto end = Clock::now() + std::chrono::seconds(15); Clock::now() < end;) {
            auto s = one_service_status(*manager, id);
            if (s && pred(*s)) return *s;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::nullopt;
    }

    std::filesystem::path dir;
    std::shared_ptr<RecordingShell> shell;
    ManagerHandle manager;
    std::shared_ptr<ConfigOwner> owner;
    std::vector<Service> saved;
};

void BM_AdoptAndReplace(benchmark::State& state) {
    Bench b;
    if (!b.ready()) {
        state.SkipWithError("no configuration owner");
        return;
    }
    for (auto _ : state) {
        std::vector<double> adopt, replace_answer, replace_running;
        for (int i = 0; i < 10; ++i) {
            // Adopt: the holder works in the service's folder.
            Holder held(b.dir / "app");
            auto c = b.crash("adopt-" + std::to_string(i), held.port);
            if (!held.port || !c) {
                state.SkipWithError("no conflict to adopt");
                return;
            }
            auto t0 = Clock::now();
            auto done = recover_service(b.shell, b.manager, c->service_id, c->generation,
                                        c->conflict->issue_revision, "adopt");
            auto t1 = Clock::now();
            if (!done) {
                state.SkipWithError(("adopt failed: " + done.error()).c_str());
                return;
            }
            adopt.push_back(micros(t1 - t0));
            (void)stop_service(b.shell, b.manager, c->service_id);
        }
        for (int i = 0; i < 10; ++i) {
            Holder held(b.dir / "elsewhere");
            auto c = b.crash("replace-" + std::to_string(i), held.port);
            if (!held.port || !c) {
                state.SkipWithError("no conflict to replace");
                return;
            }
            auto t0 = Clock::now();
            auto done = recover_service(b.shell, b.manager, c->service_id, c->generation,
                                        c->conflict->issue_revision, "replace");
            auto t1 = Clock::now();
            if (!done) {
                state.SkipWithError(("replace failed: " + done.error()).c_str());
                return;
            }
            auto running = b.wait_for(c->service_id, [&](const ServiceStatus& s) {
                return s.generation > c->generation && s.status == ProcessStatus::Running;
            });
            auto t2 = Clock::now();
            if (!running) {
                state.SkipWithError("the replacing run did not come up");
                return;
            }
            replace_answer.push_back(micros(t1 - t0));
            replace_running.push_back(micros(t2 - t0));
            (void)stop_service(b.shell, b.manager, c->service_id);
        }
        report(state, "adopt", adopt);
        report(state, "replace_answer", replace_answer);
        report(state, "replace_to_running", replace_running);
    }
}

BENCHMARK(BM_AdoptAndReplace)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
