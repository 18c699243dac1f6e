// Download and verification throughput of a 50 MB release over loopback, next to curl fetching
// the same file from the same server in the same run, and the signature check alone.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "../tests/update/release_server.hpp"
#include "platform/spawn.hpp"
#include "update/minisign.hpp"
#include "update/release_plugin.hpp"

namespace {

using namespace qv;
namespace fs = std::filesystem;

constexpr size_t kReleaseBytes = 50'000'000;

bool run(const std::string& program, const std::vector<std::string>& args) {
    SpawnOptions o;
    o.program = program;
    o.args = args;
    auto r = run_captured(o, std::chrono::milliseconds(60000));
    return r && r->status && r->status->code == 0;
}

std::string base64_file(const fs::path& p) {
    SpawnOptions o;
    o.program = "base64";
    o.args = {"-w0", p.string()};
    auto r = run_captured(o, std::chrono::milliseconds(10000));
    return r ? r->out : "";
}

// One server, key, release and signature for the whole run.
struct Release {
    Release() {
        dir = fs::temp_directory_path() / ("qv-update-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        bytes.resize(kReleaseBytes);
        std::mt19937_64 rng(7);
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        std::ofstream(dir / "release.tar.gz", std::ios::binary) << bytes;
        ok = run("minisign",
                 {"-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()}) &&
             run("minisign", {"-S", "-s", (dir / "k.key").string(), "-m",
                              (dir / "release.tar.gz").string(), "-t", "quorvane 1.4.0"});
        public_key = base64_file(dir / "k.pub");
        signature = base64_file(dir / "release.tar.gz.minisig");
        server.route("/release.tar.gz", {200, bytes});
        url = server.url("/release.tar.gz");
        ok = ok && server.ok() && !public_key.empty() && !signature.empty();
    }
    ~Release() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    fs::path dir;
    std::string bytes, public_key, signature, url;
    test::ReleaseServer server;
    bool ok = false;
};

Release& release() {
    static Release r;
    return r;
}

void BM_DownloadAndVerify(benchmark::State& state) {
    Release& r = release();
    if (!r.ok) return state.SkipWithError("no release to serve (is minisign installed?)");
    ReleaseSettings s;
    s.public_key = r.public_key;
    s.allow_http = true;
    ReleasePlugin plugin(s);
    UpdateRecord record{"1.4.0", r.url, r.signature};
    for (auto _ : state) {
        uint64_t chunks = 0;
        DownloadProgress progress;
        progress.chunk = [&](uint64_t, std::optional<uint64_t>) { ++chunks; };
        auto bytes = plugin.download(record, progress);
        if (!bytes || bytes->size() != kReleaseBytes) return state.SkipWithError("download failed");
        state.counters["chunks"] = static_cast<double>(chunks);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReleaseBytes));
}
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_CurlSameFile(benchmark::State& state) {
    Release& r = release();
    if (!r.ok) return state.SkipWithError("no release to serve (is minisign installed?)");
    for (auto _ : state) {
        if (!run("curl", {"-s", "-f", "-o", "/dev/null", r.url})) {
            return state.SkipWithError("curl failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReleaseBytes));
}
BENCHMARK(BM_CurlSameFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_VerifyOnly(benchmark::State& state) {
    Release& r = release();
    if (!r.ok) return state.SkipWithError("no release to serve (is minisign installed?)");
    for (auto _ : state) {
        auto s = verify_release_signature(r.public_key, r.signature, r.bytes, "quorvane 1.4.0");
        if (!s) return state.SkipWithError(s.error().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReleaseBytes));
}
BENCHMARK(BM_VerifyOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
