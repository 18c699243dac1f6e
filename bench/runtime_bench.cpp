// Service lifecycle latency with real processes in real pseudo-terminals: the reply time of
// start_service, start to "running", and stop to "stopped", each as median and 95th percentile
// of 50 runs (reported as counters, in microseconds).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app_shell.hpp"
#include "services/process.hpp"
#include "services/service_start.hpp"
#include "services/service_stop.hpp"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

// Stamps the moment a "service-status" with a given displayed status arrives.
class StatusWatch {
  public:
    void on_event(const RecordingShell::Emitted& e) {
        if (e.event != "service-status") return;
        std::lock_guard<std::mutex> lock(mutex_);
        last_status_ = e.payload["status"].get<std::string>();
        at_ = Clock::now();
        changed_.notify_all();
    }
    // Waits for `status`; the instant it arrived, or nothing when it did not come in time.
    std::optional<Clock::time_point> wait(const std::string& status) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return last_status_ == status; })) {
            return std::nullopt;
        }
        return at_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string last_status_;
    Clock::time_point at_;
};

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

void BM_ServiceLifecycle(benchmark::State& state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::filesystem::path dir = tmpl;
    auto shell = std::make_shared<RecordingShell>(AppFolders{dir / "c", dir / "d", dir / "r"});
    auto manager = std::make_shared<ProcessManager>(std::make_shared<Runtime>());
    shell->manage(manager);
    StatusWatch watch;
    shell->set_listener([&](const RecordingShell::Emitted& e) { watch.on_event(e); });

    Service s;
    s.id = "bench";
    s.project_id = "p";
    s.name = "bench";
    s.path = dir.string();
    s.command = "sleep 30";

    auto cycle = [&](std::vector<double>* reply, std::vector<double>* running,
                     std::vector<double>* stopped) {
        auto t0 = Clock::now();
        auto started = start_service(shell, manager, s);
        auto t1 = Clock::now();
        if (!started) return false;
        auto t_running = watch.wait("running");
        if (!t_running) return false;
        auto t2 = Clock::now();
        if (!stop_service(shell, manager, s.id)) return false;
        auto t_stopped = watch.wait("stopped");
        if (!t_stopped) return false;
        if (reply) reply->push_back(micros(t1 - t0));
        if (running) running->push_back(micros(*t_running - t0));
        if (stopped) stopped->push_back(micros(*t_stopped - t2));
        shell->clear();
        return true;
    };

    for (auto _ : state) {
        if (!cycle(nullptr, nullptr,
                   nullptr)) {  // warm-up: the login-shell environment is captured
            state.SkipWithError("the warm-up start or stop failed");
            break;
        }
        std::vector<double> reply, running, stopped;
        for (int i = 0; i < 50; ++i) {
            if (!cycle(&reply, &running, &stopped)) {
                state.SkipWithError("a start or stop failed");
                break;
            }
        }
        if (reply.size() == 50) {
            report(state, "start_reply", reply);
            report(state, "start_to_running", running);
            report(state, "stop_to_stopped", stopped);
        }
    }
    manager->shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_ServiceLifecycle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
