// Folder listing and search on a tree of 10,000 folders, next to find(1) doing the same walk on
// the same tree in the same run: read_folder against `find -maxdepth 1 -type d`, and a search
// that matches nothing (so it walks everything it may) against `find -maxdepth 4 -type d -iname`.
// Each of the 10,000 folders holds one subfolder, so the listing's peek and the search's second
// level both have something to read.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/spawn.hpp"
#include "workspace/folders.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 10000;

// Built once, removed when the program ends.
struct Tree {
    fs::path root;
    Tree() {
        std::string tmpl = (fs::temp_directory_path() / "qvbench-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        for (int i = 0; i < kFolders; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "project-%05d", i);
            fs::create_directories(root / name / "src");
        }
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

const fs::path& tree() {
    static Tree t;
    return t.root;
}

qv::EnvLookup no_env() {
    return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

void run_find(benchmark::State& state, std::vector<std::string> args) {
    for (auto _ : state) {
        qv::SpawnOptions options;
        options.program = "/usr/bin/find";
        options.args = args;
        auto run = qv::run_captured(options, std::chrono::seconds(60));
        if (!run || !run->status || run->status->code != 0) {
            state.SkipWithError("find failed");
            return;
        }
        benchmark::DoNotOptimize(run->out);
    }
}

void BM_ReadFolder(benchmark::State& state) {
    const std::string root = tree().string();
    size_t entries = 0;
    for (auto _ : state) {
        auto listed = qv::list_folder(root, no_env());
        if (!listed) {
            state.SkipWithError(listed.error().message.c_str());
            return;
        }
        entries = listed->size();
        benchmark::DoNotOptimize(listed);
    }
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ReadFolder)->Unit(benchmark::kMillisecond);

void BM_FindListing(benchmark::State& state) {
    run_find(state, {tree().string(), "-mindepth", "1", "-maxdepth", "1", "-type", "d"});
}
BENCHMARK(BM_FindListing)->Unit(benchmark::kMillisecond);

void BM_SearchFoldersNoMatch(benchmark::State& state) {
    const std::string root = tree().string();
    qv::FolderSearch searches;
    for (auto _ : state) {
        auto found = qv::search_folder_tree(root, "zzz", searches.counter(),
                                            searches.begin_search(), no_env());
        if (!found || !found->matches.empty()) {
            state.SkipWithError("unexpected search result");
            return;
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_SearchFoldersNoMatch)->Unit(benchmark::kMillisecond);

void BM_FindSearch(benchmark::State& state) {
    run_find(state, {tree().string(), "-mindepth", "1", "-maxdepth", "4", "-type", "d", "-iname",
                     "*zzz*"});
}
BENCHMARK(BM_FindSearch)->Unit(benchmark::kMillisecond);

// A query that reaches the cap of 200 early: the usual case while the user types.
void BM_SearchFoldersCapped(benchmark::State& state) {
    const std::string root = tree().string();
    qv::FolderSearch searches;
    for (auto _ : state) {
        auto found = qv::search_folder_tree(root, "project", searches.counter(),
                                            searches.begin_search(), no_env());
        if (!found || !found->capped) {
            state.SkipWithError("unexpected search result");
            return;
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_SearchFoldersCapped)->Unit(benchmark::kMillisecond);

}  // namespace
