// Commit latency of the configuration owner on a realistic configuration: every commit reads
// the file for its digest, renders the whole document, writes, flushes and moves it into place.
// Reports the median and 99th percentile of single commits (p50_us, p99_us) beside the mean.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_owner.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// About what a busy developer keeps: a dozen projects with actions, groups and links, and
// thirty services, a third of them with a readiness URL.
AppConfig realistic_config() {
    AppConfig config;
    for (int p = 0; p < 12; ++p) {
        Project project;
        project.id = uuid_v4();
        project.name = "Project " + std::to_string(p);
        project.description = "Front end, API and workers of product line " + std::to_string(p);
        project.logo = project.id + ".png";
        for (int g = 0; g < 2; ++g)
            project.action_groups.push_back({uuid_v4(), g == 0 ? "Build" : "Database"});
        for (int a = 0; a < 6; ++a) {
            ProjectAction action;
            action.id = uuid_v4();
            action.name = "Action " + std::to_string(a);
            action.command = "pnpm run task-" + std::to_string(a) + " --filter @app/web";
            action.path = "/home/dev/src/product-" + std::to_string(p);
            action.icon = "play";
            action.confirm = a == 5;
            action.group_id = project.action_groups[static_cast<size_t>(a % 2)].id;
            project.actions.push_back(action);
        }
        for (int l = 0; l < 3; ++l)
            project.links.push_back({uuid_v4(), "Dashboard " + std::to_string(l),
                                     "http://localhost:" + std::to_string(3000 + l)});
        config.projects.push_back(project);
    }
    for (int s = 0; s < 30; ++s) {
        Service service;
        service.id = uuid_v4();
        service.project_id = config.projects[static_cast<size_t>(s % 12)].id;
        service.name = "service-" + std::to_string(s);
        service.path = "/home/dev/src/product-" + std::to_string(s % 12) + "/apps/api";
        service.command = "npm run dev -- --port " + std::to_string(4000 + s);
        if (s % 3 == 0)
            service.readiness =
                ReadinessConfig{"http", "http://127.0.0.1:" + std::to_string(4000 + s) + "/health"};
        config.services.push_back(service);
    }
    config.last_project_id = config.projects.front().id;
    return config;
}

struct BenchFolder {
    fs::path root;
    BenchFolder() {
        std::string tmpl = (fs::temp_directory_path() / "qvbench-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) root = tmpl;
    }
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// An owner in a fresh folder whose first save stored `config`; null after SkipWithError.
std::shared_ptr<ConfigOwner> owner_with(benchmark::State& state, const BenchFolder& folder,
                                        const AppConfig& config) {
    auto owner = ConfigOwner::open(
        {folder.root / kAppIdentifier, folder.root / "data", folder.root / "run"});
    if (!owner) {
        state.SkipWithError(owner.error().c_str());
        return nullptr;
    }
    auto epoch = (*owner)->snapshot()->native.store_epoch;
    auto first = (*owner)->transact({WriterKind::FrontendSave, Expectation{epoch, "0"}},
                                    frontend_save_change(config));
    if (!first) {
        state.SkipWithError(first.error().c_str());
        return nullptr;
    }
    return *owner;
}

void commit_latency(benchmark::State& state, WriterKind writer) {
    BenchFolder folder;
    AppConfig config = realistic_config();
    auto owner = owner_with(state, folder, config);
    if (!owner) return;
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(owner->path()));
    std::vector<double> samples;
    uint64_t n = 0;
    for (auto _ : state) {
        // Each save changes something, as a user's edit would.
        config.services[n % config.services.size()].command += " ";
        auto start = std::chrono::steady_clock::now();
        Result<ConfigSnapshot> done = fail("");
        if (writer == WriterKind::FrontendSave) {
            auto now = owner->snapshot_reply();
            done = owner->transact({writer, Expectation{now->store_epoch, now->revision}},
                                   frontend_save_change(config));
        } else {
            done = owner->transact({writer, std::nullopt}, no_change());
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!done) {
            state.SkipWithError(done.error().c_str());
            return;
        }
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1e6);
        ++n;
    }
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
}

void BM_FrontEndSave(benchmark::State& state) {
    commit_latency(state, WriterKind::FrontendSave);
}
void BM_InternalCommitWithoutChange(benchmark::State& state) {
    commit_latency(state, WriterKind::Internal);
}

void BM_SnapshotReply(benchmark::State& state) {
    BenchFolder folder;
    auto owner = owner_with(state, folder, realistic_config());
    if (!owner) return;
    for (auto _ : state) benchmark::DoNotOptimize(owner->snapshot_reply());
}

BENCHMARK(BM_FrontEndSave)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InternalCommitWithoutChange)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotReply)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv
