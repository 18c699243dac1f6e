// Redaction throughput over 10 MB of service log text: output lines as one read of the agent
// tool hands them over (200 lines a call, credential and header sets), and definitions texts
// (credential set only). Most lines hold no secret, as in real logs; some hold each kind.
// And hostile texts: `list_services` pages of 100 services whose commands are 8,192 bytes of one
// rule's prefix repeated, beside a page of ordinary commands as long (each hostile page's goal:
// within 2.5x of the ordinary one), on both surfaces, under the redaction of eea8ced (before) and
// as it is (now), in one run; and a page whose commands are long runs of "TOKEN" and one output
// line of 512 KiB of "eyJ-".

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/redaction.hpp"
#include "support/earlier_redaction.hpp"
#include "support/redaction_fixtures.hpp"

namespace qv {
namespace {

// The redaction the bench compares with: as it stood at eea8ced.
const testing::EarlierRound& before() {
    return testing::round_eea8ced();
}

constexpr size_t kTotalBytes = 10 * 1024 * 1024;
constexpr size_t kLinesPerRead = 200;

// A fixed mix of log lines: deterministic, about 90 bytes on average.
const std::vector<std::string>& log_lines() {
    static const std::vector<std::string> lines = [] {
        const std::vector<std::string> plain = {
            "2026-03-01T12:00:00.123Z INFO  http GET /api/users/1234 200 12.4ms",
            "2026-03-01T12:00:00.456Z WARN  pool: 9 of 10 connections in use, waiting for a slot",
            "  VITE v5.4.2  ready in 412 ms",
            "  ➜  Local:   http://localhost:5173/",
            "[webpack] compiled successfully in 1834 ms (12 modules rebuilt)",
            "{\"level\":30,\"time\":1772366400123,\"msg\":\"request "
            "completed\",\"responseTime\":3}",
            "Traceback (most recent call last): File \"/srv/app/main.py\", line 42, in handler",
            "npm warn deprecated inflight@1.0.6: This module is not supported and leaks memory.",
        };
        const std::vector<std::string> secret = {
            "connecting to postgres://app:hunter2@db.internal:5432/app?sslmode=disable",
            "env: DATABASE_PASSWORD=s3cr3t-value API_TOKEN=\"quoted token value\"",
            "-> Authorization: Bearer "
            "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N",
            "Set-Cookie: session=0123456789abcdef; Path=/; HttpOnly",
            "artifact sha256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        };
        std::vector<std::string> out;
        size_t bytes = 0;
        for (size_t i = 0; bytes < kTotalBytes; ++i) {
            const std::string& line =
                i % 16 == 15 ? secret[(i / 16) % secret.size()] : plain[i % plain.size()];
            out.push_back(line);
            bytes += line.size() + 1;
        }
        return out;
    }();
    return lines;
}

// Argument 0: the redaction of eea8ced; 1: redaction as it is.
void BM_RedactLogLines10MB(benchmark::State& state) {
    const bool now = state.range(0) == 1;
    state.SetLabel(now ? "now" : "eea8ced");
    const auto& lines = log_lines();
    size_t bytes = 0;
    for (const auto& l : lines) bytes += l.size();
    for (auto _ : state) {
        size_t changed = 0;
        for (size_t i = 0; i < lines.size(); i += kLinesPerRead) {
            size_t n = std::min(kLinesPerRead, lines.size() - i);
            if (now) {
                changed +=
                    redact_log_lines(std::span<const std::string>(lines.data() + i, n)).changed;
                continue;
            }
            changed += before()
                           .redact_log_lines(std::span<const std::string>(lines.data() + i, n))
                           .changed;
        }
        benchmark::DoNotOptimize(changed);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_RedactLogLines10MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RedactSecrets10MB(benchmark::State& state) {
    const bool now = state.range(0) == 1;
    state.SetLabel(now ? "now" : "eea8ced");
    const auto& lines = log_lines();
    size_t bytes = 0;
    for (const auto& l : lines) bytes += l.size();
    for (auto _ : state) {
        size_t changed = 0;
        for (const auto& line : lines)
            changed += now ? redact_secrets(line).changed : before().redact_secrets(line).changed;
        benchmark::DoNotOptimize(changed);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_RedactSecrets10MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kPageServices = 100;
constexpr size_t kCommandBytes = 8192;

// Each service's folder and command, as the page's definitions hold them.
struct Definition {
    std::string path, command;
};

std::vector<Definition> page_of(const std::string& command) {
    std::vector<Definition> out;
    for (int i = 0; i < kPageServices; ++i)
        out.push_back({"/home/dev/work/monorepo/packages/service-" + std::to_string(i),
                       command + std::to_string(i % 10)});
    return out;
}

// The hostile prefixes, those that hold no secret and those that do.
const std::vector<std::string>& prefixes() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out = testing::kHostilePrefixes;
        out.insert(out.end(), testing::kHostileSecretPrefixes.begin(),
                   testing::kHostileSecretPrefixes.end());
        return out;
    }();
    return all;
}

// Row 0: ordinary commands, as long; row k: the k-th hostile prefix.
const std::vector<Definition>& page(int64_t row) {
    static const std::vector<std::vector<Definition>> pages = [] {
        std::vector<std::vector<Definition>> out;
        out.push_back(page_of(testing::repeated(
            "cd packages/api && NODE_ENV=development npx nodemon --watch src --ext ts,json "
            "--exec 'ts-node src/server.ts' -- --port 3000 | tee -a logs/dev.log; ",
            kCommandBytes - 1)));
        for (const std::string& prefix : prefixes())
            out.push_back(page_of(testing::repeated(prefix, kCommandBytes - 1)));
        return out;
    }();
    return pages[static_cast<size_t>(row)];
}

// The second argument: 0 the redaction of eea8ced, 1 redaction as it is.
bool label(benchmark::State& state) {
    const bool now = state.range(1) == 1;
    state.SetLabel(std::string(now ? "now " : "eea8ced ") +
                   (state.range(0) == 0 ? "ordinary" : prefixes()[state.range(0) - 1]));
    return now;
}

void page_rows(benchmark::internal::Benchmark* b) {
    for (size_t row = 0; row <= prefixes().size(); ++row)
        for (int64_t now = 0; now <= 1; ++now) b->Args({static_cast<int64_t>(row), now});
}

std::string definition_text(bool now, const std::string& text) {
    return now ? redact_secrets(text).text : before().redact_secrets(text).text;
}

// A page's definitions, as list_services redacts them.
void BM_DefinitionPage(benchmark::State& state) {
    const bool now = label(state);
    const auto& definitions = page(state.range(0));
    size_t redacted_whole = 0;
    for (auto _ : state) {
        redacted_whole = 0;
        for (const Definition& d : definitions) {
            std::string path = definition_text(now, d.path);
            std::string command = definition_text(now, d.command);
            redacted_whole += command == "[redacted]";
            benchmark::DoNotOptimize(path);
        }
    }
    state.counters["commands_redacted_whole"] = static_cast<double>(redacted_whole);
}
BENCHMARK(BM_DefinitionPage)->Apply(page_rows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same commands as 100 output lines of one read (no key block among them).
void BM_OutputPage(benchmark::State& state) {
    const bool now = label(state);
    std::vector<std::string> lines;
    for (const Definition& d : page(state.range(0))) lines.push_back(d.command);
    size_t redacted_whole = 0;
    for (auto _ : state) {
        std::vector<std::string> texts;
        texts = now ? redact_log_lines(lines).texts : before().redact_log_lines(lines).texts;
        redacted_whole = 0;
        for (const std::string& t : texts) redacted_whole += t == "[redacted]";
        benchmark::DoNotOptimize(texts);
    }
    state.counters["commands_redacted_whole"] = static_cast<double>(redacted_whole);
}
BENCHMARK(BM_OutputPage)->Apply(page_rows)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 0: the redaction of eea8ced; 1: redaction as it is.
void BM_HostileListServicesPage(benchmark::State& state) {
    const bool now = state.range(0) == 1;
    state.SetLabel(now ? "now" : "eea8ced");
    static const std::vector<Definition> definitions = page_of(testing::repeated("TOKEN", 8190));
    size_t redacted_whole = 0;
    for (auto _ : state) {
        redacted_whole = 0;
        for (const Definition& d : definitions) {
            std::string path = definition_text(now, d.path);
            std::string command = definition_text(now, d.command);
            redacted_whole += command == "[redacted]";
            benchmark::DoNotOptimize(path);
        }
    }
    state.counters["commands_redacted_whole"] = static_cast<double>(redacted_whole);
}
BENCHMARK(BM_HostileListServicesPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 0: the redaction of eea8ced; 1: redaction as it is.
void BM_HostileOutputLine(benchmark::State& state) {
    const bool now = state.range(0) == 1;
    state.SetLabel(now ? "now" : "eea8ced");
    std::vector<std::string> line(1);
    while (line[0].size() < 512 * 1024) line[0] += "eyJ-";
    for (auto _ : state) {
        std::string text =
            now ? redact_log_lines(line).texts[0] : before().redact_log_lines(line).texts[0];
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_HostileOutputLine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv
