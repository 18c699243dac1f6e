// Download and verification throughput of a 50 MB release over loopback, next to curl fetching
// the same file from the same server in the same run, and the signature check alone.

#include <benchmark/benchmark.h>

#include <cstdio>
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

// A multiple of 8, so the fill loop in Release(), which writes 8 bytes a step, reaches the last
// byte: 50,000,000 / 8 = 6,250,000 steps.
constexpr size_t kReleaseBytes = 50'000'000;

// True only for exit code 0: a failed start, a missing exit status and a non-zero code all come
// back as false. The wait is limited to 60 s.
bool run(const std::string& program, const std::vector<std::string>& args) {
    SpawnOptions o;
    o.program = program;
    o.args = args;
    auto r = run_captured(o, std::chrono::milliseconds(60000));
    return r && r->status && r->status->code == 0;
}

// The -w0 keeps the text on one line. A failed run gives an empty string, which Release() takes as
// a reason to leave ok false.
std::string base64_file(const fs::path& p) {
    SpawnOptions o;
    o.program = "base64";
    o.args = {"-w0", p.string()};
    auto r = run_captured(o, std::chrono::milliseconds(10000));
    return r ? r->out : "";
}

// One server, key, release and signature for the whole run.
struct Release {
    // The order matters: the release file must be on disk before minisign signs it, and both
    // minisign runs must be over before the key and signature are read back.
    Release() {
        dir = fs::temp_directory_path() / ("qv-update-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        bytes.resize(kReleaseBytes);
        // The fixed seed gives the same bytes in every run, so results stay comparable.
        std::mt19937_64 rng(7);
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when minisign opens it.
        std::ofstream(dir / "release.tar.gz", std::ios::binary) << bytes;
        // -W makes a key without a password, so nothing waits for input. The -t text goes into the
        // signature as its trusted comment; BM_VerifyOnly passes the same text, so change both
        // together.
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
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    fs::path dir;
    std::string bytes, public_key, signature, url;
    test::ReleaseServer server;
    bool ok = false;
};

// Built on the first call and then shared. The benchmarks call it before their timed loops, so
// making the key, file and signature is not measured.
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
        // Starts again at zero for each download, so the counter shows the chunks of the last one,
        // not a sum.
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

// Each iteration includes starting a curl process. With -f an HTTP error status becomes a non-zero
// exit, so run() reports it.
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
// Real time is needed here: curl works in a child process, whose CPU time is not in this thread's.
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

// The kB value of one /proc/self/status line ("VmRSS", "VmHWM").
long status_kib(const char* name) {
    // The colon in the prefix makes the whole field name match. stol skips the blanks and stops at
    // the unit: "VmRSS:   2048 kB" gives 2048. Without a matching line the result is -1.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(std::string(name) + ":", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// A 600 MB release sent without a Content-Length (close-delimited, 64 KiB at a time) by a
// server in another process, refused by the 512 MiB limit: what the download held at its peak
// above the memory it started with.
void BM_OversizedReleaseWithoutLength(benchmark::State& state) {
    // Port 0 lets the kernel pick a free port, which the script prints once it is listening. It
    // offers 9155 * 65536 = 599,982,080 bytes, above 512 MiB (536,870,912). Catching OSError lets
    // it go on to the next connection when the client hangs up early.
    const char* serve =
        "python3 -c 'import socket\n"
        "s=socket.socket(); s.bind((\"127.0.0.1\",0)); s.listen(4)\n"
        "print(s.getsockname()[1], flush=True)\n"
        "chunk=bytes(65536)\n"
        "for _ in range(3):\n"
        "  c,_=s.accept(); c.recv(65536)\n"
        "  try:\n"
        "    c.sendall(b\"HTTP/1.1 200 OK\\r\\nConnection: close\\r\\n\\r\\n\")\n"
        "    for i in range(9155): c.sendall(chunk)\n"
        "  except OSError: pass\n"
        "  c.close()\n'";
    FILE* server = ::popen(serve, "r");
    char port[32] = {};
    if (!server || !std::fgets(port, sizeof port, server))
        return state.SkipWithError("no python3 server");
    ReleaseSettings s;
    s.allow_http = true;
    ReleasePlugin plugin(s);
    // fgets keeps the newline, so the last character is cut: "40123\n" becomes "40123".
    UpdateRecord record{
        "1.4.0", "http://127.0.0.1:" + std::string(port, std::strlen(port) - 1) + "/r", "sig"};
    double peak = 0;
    for (auto _ : state) {
        // Writing 5 resets the peak, VmHWM, to the present resident size. Without it, memory used
        // by earlier benchmarks would count as this download's peak.
        std::ofstream("/proc/self/clear_refs") << "5";
        long before = status_kib("VmRSS");
        auto bytes = plugin.download(record, {});
        if (bytes) return state.SkipWithError("the oversized release was not refused");
        // Keeps the worst iteration; the difference is in KiB, so 1024 turns it into MiB.
        peak = std::max(peak, static_cast<double>(status_kib("VmHWM") - before) / 1024.0);
    }
    state.counters["peak_MiB"] = peak;
    state.counters["limit_MiB"] = static_cast<double>(s.max_release_bytes >> 20);
    // Three connections in all: the server ends once each was served.
    for (int64_t left = 3 - static_cast<int64_t>(state.iterations()); left > 0; --left)
        (void)plugin.download(record, {});
    ::pclose(server);
}
// The 3 must agree with range(3) in the script and the 3 in the loop that uses up leftover
// connections, since pclose waits for the server to end.
BENCHMARK(BM_OversizedReleaseWithoutLength)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
