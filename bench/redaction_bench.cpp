// Redaction throughput over 10 MB of service log text: output lines as one read of the agent
// tool hands them over (200 lines a call, credential and header sets), and definitions texts
// (credential set only). Most lines hold no secret, as in real logs; some hold each kind.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/redaction.hpp"

namespace qv {
namespace {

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

void BM_RedactLogLines10MB(benchmark::State& state) {
    const auto& lines = log_lines();
    size_t bytes = 0;
    for (const auto& l : lines) bytes += l.size();
    for (auto _ : state) {
        size_t changed = 0;
        for (size_t i = 0; i < lines.size(); i += kLinesPerRead) {
            size_t n = std::min(kLinesPerRead, lines.size() - i);
            RedactedLines r = redact_log_lines(std::span<const std::string>(lines.data() + i, n));
            changed += r.changed;
        }
        benchmark::DoNotOptimize(changed);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_RedactLogLines10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RedactSecrets10MB(benchmark::State& state) {
    const auto& lines = log_lines();
    size_t bytes = 0;
    for (const auto& l : lines) bytes += l.size();
    for (auto _ : state) {
        size_t changed = 0;
        for (const auto& line : lines) changed += redact_secrets(line).changed;
        benchmark::DoNotOptimize(changed);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_RedactSecrets10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv
