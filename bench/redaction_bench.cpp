// Redaction throughput over 10 MB of service log text: output lines as one read of the agent
// tool hands them over (200 lines a call, credential and header sets), and definitions texts
// (credential set only). Most lines hold no secret, as in real logs; some hold each kind.
// And hostile texts, each redacted under the pattern sets as they were (their shapes and a match
// limit of 10,000,000 steps) and as they are, in one run: a `list_services` page of 100 services
// whose commands are long runs of "TOKEN", and one output line of 512 KiB of "eyJ-".

#include <benchmark/benchmark.h>

#include <cstdint>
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

constexpr int kPageServices = 100;

constexpr uint32_t kLimitBefore = 10'000'000;

std::vector<RedactionPattern> compiled_before(std::initializer_list<const char*> sources) {
    std::vector<RedactionPattern> patterns;
    for (const char* source : sources) patterns.emplace_back(source, kLimitBefore);
    return patterns;
}

// The pattern sets before they were reshaped, under the match limit of that time.
const std::vector<RedactionPattern>& credentials_before() {
    static const std::vector<RedactionPattern> set = compiled_before({
        R"re((?i)(?:https?|postgres(?:ql)?|mysql|redis|amqp)://[^\s/@]+@)re",
        R"re((?i)\bBearer\s+[A-Za-z0-9._~+/-]+=*)re",
        R"re((?i)\bauthorization\s*[=:]\s*[A-Za-z][A-Za-z0-9-]*\s+[^\s;&"']+)re",
        R"re((?i)\b(?:[A-Z0-9_]*(?:TOKEN|SECRET|PASSWORD|PASSWD|API_KEY|ACCESS_KEY)[A-Z0-9_]*|authorization)\s*[=:]\s*(?:"[^"]*"|'[^']*'|[^\s;&]+))re",
        R"re(\b(?:sk-[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9_]+|github_pat_[A-Za-z0-9_]+|AKIA[A-Z0-9]{16})\b)re",
        R"re((?i)(?:--(?:token|password|secret|api-key))(?:\s+|=)[^\s;&]+)re",
    });
    return set;
}

const std::vector<RedactionPattern>& headers_before() {
    static const std::vector<RedactionPattern> set = compiled_before({
        R"re((?i)(?:set-cookie|cookie)\s*[:=].*)re",
        R"re(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)re",
        R"re(-----[^\r\n]*PRIVATE KEY-----)re",
        R"re([A-Za-z0-9+/]{48,}={0,2})re",
    });
    return set;
}

// Each service's folder and command, as the page's definitions hold them: the command is the
// longest one a definition admits (8192 bytes) of "TOKEN" without a separator.
struct Definition {
    std::string path, command;
};
const std::vector<Definition>& hostile_page() {
    static const std::vector<Definition> page = [] {
        std::string run;
        while (run.size() + 5 <= 8192) run += "TOKEN";
        std::vector<Definition> out;
        for (int i = 0; i < kPageServices; ++i)
            out.push_back({"/home/dev/work/monorepo/packages/service-" + std::to_string(i),
                           run + std::to_string(i % 10)});
        return out;
    }();
    return page;
}

// Argument 0: the set as it was; 1: the set as it is.
void BM_HostileListServicesPage(benchmark::State& state) {
    const bool now = state.range(0) == 1;
    const auto& set = now ? redaction_patterns_credentials() : credentials_before();
    state.SetLabel(now ? "now" : "before");
    size_t redacted_whole = 0;
    for (auto _ : state) {
        redacted_whole = 0;
        for (const Definition& d : hostile_page()) {
            RedactedText path = redact_with(set, d.path);
            RedactedText command = redact_with(set, d.command);
            redacted_whole += command.text == "[redacted]";
            benchmark::DoNotOptimize(path);
        }
    }
    state.counters["commands_redacted_whole"] = static_cast<double>(redacted_whole);
}
BENCHMARK(BM_HostileListServicesPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 0: the sets as they were; 1: as they are.
void BM_HostileOutputLine(benchmark::State& state) {
    const bool now = state.range(0) == 1;
    state.SetLabel(now ? "now" : "before");
    std::vector<std::string> line(1);
    while (line[0].size() < 512 * 1024) line[0] += "eyJ-";
    for (auto _ : state) {
        std::string text;
        if (now) {
            text = redact_log_lines(line).texts[0];
        } else {
            text = redact_with(credentials_before(), line[0]).text;
            if (text != "[redacted]") text = redact_with(headers_before(), text).text;
        }
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_HostileOutputLine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv
