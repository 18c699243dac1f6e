#include "agent/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qv {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kRedactedKey = "[redacted private key]";

// Bounds on one match attempt. Backtracking on a hostile text (a long run of "TOKEN" without an
// "=") grows with the square of its length; past these the text is redacted whole instead.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kDepthLimit = 100'000;
constexpr uint32_t kHeapLimitKiB = 64 * 1024;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "quorvane: redaction pattern: %s\n", what);
    std::abort();
}

const pcre2_match_context* match_limits() {
    static pcre2_match_context* context = [] {
        pcre2_match_context* c = pcre2_match_context_create(nullptr);
        if (!c) die("no memory");
        pcre2_set_match_limit(c, kMatchLimit);
        pcre2_set_depth_limit(c, kDepthLimit);
        pcre2_set_heap_limit(c, kHeapLimitKiB);
        return c;
    }();
    return context;
}

struct MatchDataFree {
    void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

MatchData new_match_data() {
    MatchData md(pcre2_match_data_create(1, nullptr));
    if (!md) die("no memory");
    return md;
}

struct Replaced {
    RedactedText result;
    bool finished = true;  // false: a match attempt hit its limits
};

Replaced replace_all(const RedactionPattern& pattern, std::string_view text, pcre2_match_data* md) {
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::string out;
    size_t copied = 0, start = 0;
    bool matched = false;
    while (start <= text.size()) {
        int rc = pcre2_match(pattern.code(), subject, text.size(), start, 0, md,
                             const_cast<pcre2_match_context*>(match_limits()));
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) return {{std::string(kRedacted), true}, false};
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        size_t from = ov[0], to = ov[1];
        out.append(text, copied, from - copied);
        out += kRedacted;
        copied = to;
        matched = true;
        if (to > from) {
            start = to;
            continue;
        }
        // None of the fixed patterns matches empty text; step over one character all the same.
        if (to >= text.size()) break;
        start = to + 1;
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            ++start;
    }
    if (!matched) return {{std::string(text), false}};
    out.append(text, copied);
    bool changed = out != text;
    return {{std::move(out), changed}};
}

std::vector<RedactionPattern> compile_set(std::initializer_list<std::string_view> sources) {
    std::vector<RedactionPattern> set;
    set.reserve(sources.size());
    for (std::string_view s : sources) set.emplace_back(s);
    return set;
}

// Runs a set in order over text. False when a pattern could not finish: the text is then
// redacted whole and the caller runs nothing more over it.
bool apply_set(const std::vector<RedactionPattern>& set, std::string& text, pcre2_match_data* md) {
    for (const RedactionPattern& p : set) {
        Replaced r = replace_all(p, text, md);
        if (!r.finished) {
            text = kRedacted;
            return false;
        }
        if (r.result.changed) text = std::move(r.result.text);
    }
    return true;
}

bool opens_key_block(std::string_view line) {
    return line.find("-----BEGIN") != std::string_view::npos &&
           line.find("PRIVATE KEY-----") != std::string_view::npos;
}

bool closes_key_block(std::string_view line) {
    return line.find("-----END") != std::string_view::npos &&
           line.find("PRIVATE KEY-----") != std::string_view::npos;
}

}  // namespace

RedactionPattern::RedactionPattern(std::string_view source) {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (!cc) die("no memory");
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);  // "." stops only at a line feed
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, cc);
    pcre2_compile_context_free(cc);
    if (!code_) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        die(reinterpret_cast<const char*>(message));
    }
    // Without JIT support the interpreter runs under the same limits.
    (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

RedactionPattern::~RedactionPattern() {
    pcre2_code_free(code_);
}

RedactionPattern::RedactionPattern(RedactionPattern&& other) noexcept : code_(other.code_) {
    other.code_ = nullptr;
}

const std::vector<RedactionPattern>& redaction_patterns_credentials() {
    // The bearer pattern and the authorization-with-a-scheme pattern run before the assignment
    // pattern: otherwise the assignment takes "Authorization: Basic" as a name and a value and
    // leaves the credential itself behind.
    static const std::vector<RedactionPattern> set = compile_set({
        R"re((?i)(?:https?|postgres(?:ql)?|mysql|redis|amqp)://[^\s/@]+@)re",
        R"re((?i)\bBearer\s+[A-Za-z0-9._~+/-]+=*)re",
        R"re((?i)\bauthorization\s*[=:]\s*[A-Za-z][A-Za-z0-9-]*\s+[^\s;&"']+)re",
        R"re((?i)\b(?:[A-Z0-9_]*(?:TOKEN|SECRET|PASSWORD|PASSWD|API_KEY|ACCESS_KEY)[A-Z0-9_]*|authorization)\s*[=:]\s*(?:"[^"]*"|'[^']*'|[^\s;&]+))re",
        R"re(\b(?:sk-[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9_]+|github_pat_[A-Za-z0-9_]+|AKIA[A-Z0-9]{16})\b)re",
        R"re((?i)(?:--(?:token|password|secret|api-key))(?:\s+|=)[^\s;&]+)re",
    });
    return set;
}

const std::vector<RedactionPattern>& redaction_patterns_headers() {
    static const std::vector<RedactionPattern> set = compile_set({
        R"re((?i)(?:set-cookie|cookie)\s*[:=].*)re",
        R"re(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)re",
        R"re(-----[^\r\n]*PRIVATE KEY-----)re",
        R"re([A-Za-z0-9+/]{48,}={0,2})re",
    });
    return set;
}

RedactedText replace_all_redacted(const RedactionPattern& pattern, std::string_view text) {
    MatchData md = new_match_data();
    return replace_all(pattern, text, md.get()).result;
}

RedactedText redact_secrets(std::string_view text) {
    MatchData md = new_match_data();
    std::string out(text);
    apply_set(redaction_patterns_credentials(), out, md.get());
    bool changed = out != text;
    return {std::move(out), changed};
}

RedactedLines redact_log_lines(std::span<const std::string> lines) {
    MatchData md = new_match_data();
    RedactedLines result;
    result.texts.reserve(lines.size());
    bool inside_key = false;
    for (const std::string& line : lines) {
        if (opens_key_block(line)) inside_key = true;
        bool closes = closes_key_block(line);
        if (inside_key) {
            result.texts.emplace_back(kRedactedKey);
            result.changed = true;
        } else {
            std::string text = line;
            if (apply_set(redaction_patterns_credentials(), text, md.get()))
                apply_set(redaction_patterns_headers(), text, md.get());
            result.changed |= text != line;
            result.texts.push_back(std::move(text));
        }
        if (closes) inside_key = false;
    }
    return result;
}

}  // namespace qv
