#include "agent/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace qv {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kRedactedKey = "[redacted private key]";

// A JSON Web Token: three base64url parts joined by dots, the first beginning "eyJ". When a part's
// run of characters is not followed by its dot, no token can start inside that run either, so
// the search skips past it: a long run of "eyJ-" costs one scan instead of one per "eyJ".
constexpr std::string_view kJsonWebToken =
    R"re(\beyJ[A-Za-z0-9_-]{5,}+(?:\.|(*SKIP)(*FAIL))[A-Za-z0-9_-]{8,}+(?:\.|(*SKIP)(*FAIL))[A-Za-z0-9_-]{8,}\b)re";

// Bounds on one match attempt besides its step limit.
constexpr uint32_t kDepthLimit = 100'000;
constexpr uint32_t kHeapLimitKiB = 64 * 1024;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "quorvane: redaction pattern: %s\n", what);
    std::abort();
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
        int rc = pcre2_match(pattern.code(), subject, text.size(), start, 0, md, pattern.limits());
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

std::vector<RedactionPattern> compile_set(std::initializer_list<std::string> sources) {
    std::vector<RedactionPattern> set;
    set.reserve(sources.size());
    for (const std::string& s : sources) set.emplace_back(s);
    return set;
}

// The assignment pattern: a setting whose name contains one of the credential words, or ends in
// one after an underscore (DB_PASS, STRIPE_KEY), or the word authorization; unquoted with "="
// or ":", quoted with ":" (JSON, YAML), or with white space after the underscore forms only
// (aws_secret_access_key VALUE). A possessive lookahead first checks that a separator follows
// the run of name characters, which costs no backtracking steps; only then does a lazy lookahead
// look for the word, and the name is taken in one possessive run. A long run is thus scanned a
// few times instead of backtracked over at every split.
std::string assignment_pattern() {
    const std::string name_char = "[A-Z0-9_]";
    const std::string word =
        "(?:(?=" + name_char +
        "*?(?:TOKEN|SECRET|PASSWORD|PASSWD|API_KEY|ACCESS_KEY|_(?:PASS|PWD|KEY)(?!" + name_char +
        ")))" + name_char + "++|authorization)";
    auto quoted_name = [&](const std::string& quote) {
        return quote + "(?=" + name_char + "++" + quote + "\\s*+:)" + word + quote;
    };
    const std::string white_after = "(?<=_PASS|_PWD|_SECRET|_TOKEN|_KEY)\\s";
    // A quoted value, or the start of the unquoted one. In JSON an unquoted value (a number,
    // true, null) ends at the next member too.
    const std::string quoted = R"((?:"[^"]*+"|'[^']*+')|)";
    return "(?i)(?:\\b(?=" + name_char + "++(?:\\s*+[=:]|" + white_after + "))" + word +
           "(?:\\s*+[=:]|" + white_after + "++)\\s*+(?:" + quoted +
           "[^\\s;&]++)|(?:" + quoted_name("\"") + "|" + quoted_name("'") +
           ")\\s*+:\\s*+(?:" + quoted + "[^\\s;&,}]++))";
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

// The end of a private key's label: PEM ("... PRIVATE KEY-----") or PGP ("... PRIVATE KEY
// BLOCK-----").
bool holds_private_key_label(std::string_view line) {
    return line.find("PRIVATE KEY-----") != std::string_view::npos ||
           line.find("PRIVATE KEY BLOCK-----") != std::string_view::npos;
}

bool opens_key_block(std::string_view line) {
    return line.find("-----BEGIN") != std::string_view::npos && holds_private_key_label(line);
}

bool closes_key_block(std::string_view line) {
    return line.find("-----END") != std::string_view::npos && holds_private_key_label(line);
}

}  // namespace

RedactionPattern::RedactionPattern(std::string_view source, uint32_t match_limit) {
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
    limits_ = pcre2_match_context_create(nullptr);
    if (!limits_) die("no memory");
    pcre2_set_match_limit(limits_, match_limit);
    pcre2_set_depth_limit(limits_, kDepthLimit);
    pcre2_set_heap_limit(limits_, kHeapLimitKiB);
}

RedactionPattern::~RedactionPattern() {
    pcre2_match_context_free(limits_);
    pcre2_code_free(code_);
}

RedactionPattern::RedactionPattern(RedactionPattern&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)), limits_(std::exchange(other.limits_, nullptr)) {}

const std::vector<RedactionPattern>& redaction_patterns_credentials() {
    // The bearer pattern and the authorization-with-a-scheme pattern run before the assignment
    // pattern: otherwise the assignment takes "Authorization: Basic" as a name and a value and
    // leaves the credential itself behind. Possessive repeats stand where the next item can never
    // match what they gave back, so they change no match and spare the backtracking.
    static const std::vector<RedactionPattern> set = compile_set({
        R"re((?i)(?:https?|postgres(?:ql)?|mysql|redis|amqp)://[^\s/@]++@)re",
        // The password of a URL of any other scheme (mongodb+srv, rediss, amqps, ...); a scheme
        // is read from its first character only, so a long run is scanned once.
        R"re((?i)(?<![a-z0-9+.-])[a-z][a-z0-9+.-]*+://[^\s/@:]*+:\K[^\s/@]++(?=@))re",
        R"re((?i)\bBearer\s++[A-Za-z0-9._~+/-]++=*)re",
        R"re((?i)\bauthorization\s*+[=:]\s*+[A-Za-z][A-Za-z0-9-]*+\s++[^\s;&"']++)re",
        assignment_pattern(),
        R"re(\b(?:sk-[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9_]+|github_pat_[A-Za-z0-9_]+|AKIA[A-Z0-9]{16}|(?:sk_live|sk_test|rk_live)_[A-Za-z0-9]+|xox[abprs]-[A-Za-z0-9-]+)\b)re",
        std::string(kJsonWebToken),
        R"re((?i)(?:--(?:token|password|secret|api-key))(?:\s++|=)[^\s;&]++)re",
        // A password glued to -p in a mysql or mariadb command (-P is the port).
        R"re(\b(?:mysql|mariadb)[a-z-]*+(?:\s++[^\s;&|]++)*?\s++\K-p(?:"[^"]*+"|'[^']*+'|[^\s;&]++))re",
    });
    return set;
}

const std::vector<RedactionPattern>& redaction_patterns_headers() {
    static const std::vector<RedactionPattern> set = compile_set({
        R"re((?i)(?:set-cookie|cookie)\s*[:=].*)re",
        std::string(kJsonWebToken),
        // A boundary anywhere in a line, up to the line's last label end. When none follows a
        // run of five hyphens, none follows any later one in that line either: skip to its end.
        R"re(-----(?:[^\r\n]*PRIVATE KEY(?: BLOCK)?-----|[^\r\n]*+(*SKIP)(*FAIL)))re",
        R"re([A-Za-z0-9+/]{48,}={0,2})re",
    });
    return set;
}

RedactedText replace_all_redacted(const RedactionPattern& pattern, std::string_view text) {
    MatchData md = new_match_data();
    return replace_all(pattern, text, md.get()).result;
}

RedactedText redact_with(const std::vector<RedactionPattern>& set, std::string_view text) {
    MatchData md = new_match_data();
    std::string out(text);
    apply_set(set, out, md.get());
    bool changed = out != text;
    return {std::move(out), changed};
}

RedactedText redact_secrets(std::string_view text) {
    return redact_with(redaction_patterns_credentials(), text);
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
