// `list_services` through the agent socket over one project of 200 services, as an agent pages
// through it with the trusted local connection: the real endpoint with the program's own
// dispatch (catalogue validation, the definitions lock and snapshot, redaction of every path and
// command, the page cursor, the envelope's size and output-schema checks). Reports the median
// and the 99th percentile of a first page of 100 items and of a walk over all four pages of 50,
// and of a page of 100 services whose commands are hostile to redaction (runs of "TOKEN").

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/host.hpp"
#include "bench_endpoint.hpp"
#include "common/crypto.hpp"
#include "config/config_owner.hpp"
#include "host/app_shell.hpp"
#include "protocol/pipe_records.hpp"
#include "services/process.hpp"
#include "socket_exchange.hpp"

namespace {

constexpr int kRuns = 2000;
constexpr int kServices = 200;
const char* kProject = "11111111-1111-4111-8111-111111111111";
using bench::kConnection;
using bench::kEpoch;
using bench::kToken;

// One request on a new connection; the reply's envelope, or null.
qv::Json call(const std::string& path, const qv::Json& arguments) {
    qv::Request r;
    r.id = qv::uuid_v4();
    r.connection_id = kConnection;
    r.token = kToken;
    r.store_epoch = kEpoch;
    r.method = "list_services";
    r.arguments = arguments;
    const std::string line = *qv::request_line(r);
    auto got = bench::exchange_line(path, line);
    if (!got) return nullptr;
    auto reply = qv::parse_reply_line(*got);
    return reply ? reply->result : qv::Json(nullptr);
}

// The text of config.json with one project of `count` services, each in a folder of its own,
// with the command `command(i)`.
std::string project_config(const std::filesystem::path& folder, int count,
                           const std::function<std::string(int)>& command) {
    qv::Json services = qv::Json::array();
    for (int i = 0; i < count; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "aaaaaaaa-0000-4000-8000-%012d", i);
        services.push_back(
            qv::Json{{"id", id},
                     {"project_id", kProject},
                     {"name", "service " + std::to_string(i)},
                     {"path", (folder / ("packages/service-" + std::to_string(i))).string()},
                     {"command", command(i)}});
    }
    qv::Json projects = qv::Json::array({qv::Json{{"id", kProject}, {"name", "Monorepo"}}});
    return "{\"projects\":" + qv::dump_json(projects) + ",\"services\":" + qv::dump_json(services) +
           "," + bench::native_section() + "}";
}

// A project of 200 services with commands and folders as real ones look; every tenth command
// carries a credential that redaction replaces.
std::string config_text(const std::filesystem::path& folder) {
    return project_config(folder, kServices, [](int i) {
        std::string command = "npm run dev -- --port " + std::to_string(3000 + i);
        if (i % 10 == 0) command = "DATABASE_URL=postgres://app:s3cret@localhost/app " + command;
        return command;
    });
}

bench::Endpoint& endpoint() {
    static bench::Endpoint e(bench::EndpointSetup{config_text, true, {}});
    return e;
}

// A project of 100 services whose commands are 2,000 bytes of "TOKEN" without a separator, so
// that a page of all of them still fits in one envelope.
std::string hostile_config_text(const std::filesystem::path& folder) {
    std::string run;
    while (run.size() < 2000) run += "TOKEN";
    return project_config(folder, 100, [&](int i) { return run + std::to_string(i); });
}

bench::Endpoint& hostile_endpoint() {
    static bench::Endpoint e(bench::EndpointSetup{hostile_config_text, true, {}});
    return e;
}

// Times `once` per iteration; false from it ends the run with an error.
template <class F>
void measure(benchmark::State& state, F once) {
    std::vector<double> micros;
    micros.reserve(kRuns);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!once()) {
            state.SkipWithError("a call failed");
            return;
        }
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(elapsed.count());
        micros.push_back(elapsed.count() * 1e6);
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

bool page_ok(const qv::Json& envelope, size_t items) {
    return envelope.is_object() && envelope.value("ok", false) &&
           envelope["data"]["items"].size() == items;
}

void BM_ListServicesFirstPageOf100(benchmark::State& state) {
    const std::string& socket = endpoint().socket;
    const qv::Json args{{"project_id", kProject}, {"page_size", 100}};
    measure(state, [&] { return page_ok(call(socket, args), 100); });
}
BENCHMARK(BM_ListServicesFirstPageOf100)
    ->Iterations(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ListServicesAllPagesOf50(benchmark::State& state) {
    const std::string& socket = endpoint().socket;
    measure(state, [&] {
        qv::Json args{{"project_id", kProject}};
        size_t seen = 0;
        for (;;) {
            qv::Json envelope = call(socket, args);
            if (!envelope.is_object() || !envelope.value("ok", false)) return false;
            seen += envelope["data"]["items"].size();
            if (envelope["data"]["next_cursor"].is_null()) break;
            args["cursor"] = envelope["data"]["next_cursor"];
        }
        return seen == static_cast<size_t>(kServices);
    });
}
BENCHMARK(BM_ListServicesAllPagesOf50)
    ->Iterations(kRuns / 4)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ListServicesHostilePageOf100(benchmark::State& state) {
    const std::string& socket = hostile_endpoint().socket;
    const qv::Json args{{"project_id", kProject}, {"page_size", 100}};
    measure(state, [&] { return page_ok(call(socket, args), 100); });
}
BENCHMARK(BM_ListServicesHostilePageOf100)
    ->Iterations(kRuns / 10)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
