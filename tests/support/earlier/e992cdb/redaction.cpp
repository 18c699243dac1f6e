#include "agent/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstddef>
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

// A value that looks like a credential: six or more token characters, a letter and a digit among
// them, not starting like a path. The rules that take a plain word as a value (after white space,
// or for a name that is often no secret, such as a foreign key) ask this of it, so prose such as
// "GITHUB_TOKEN is not set" stays readable. The caller says what must follow it.
constexpr std::string_view kCredentialLike =
    R"re((?![/~.])(?=[A-Za-z0-9+/_.~-]*?[0-9])(?=[A-Za-z0-9+/_.~-]*?[A-Za-z])[A-Za-z0-9+/_.~-]{6,}+={0,2})re";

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

using Spans = std::vector<RedactedSpan>;

// Every match of one pattern, left to right and never overlapping. False when an attempt hit its
// limits.
bool find_all(const RedactionPattern& pattern, std::string_view text, pcre2_match_data* md,
              Spans& found) {
    found.clear();
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    size_t start = 0;
    while (start <= text.size()) {
        int rc = pcre2_match(pattern.code(), subject, text.size(), start, 0, md, pattern.limits());
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) return false;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        found.push_back({ov[0], ov[1]});
        if (ov[1] > ov[0]) {
            start = ov[1];
            continue;
        }
        // None of the fixed patterns matches empty text; step over one character all the same.
        if (ov[1] >= text.size()) break;
        start = ov[1] + 1;
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            ++start;
    }
    return true;
}

// The text with each span (in order, not overlapping) replaced by "[redacted]".
std::string render(std::string_view text, const Spans& spans) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (const RedactedSpan& s : spans) {
        out.append(text, copied, s.from - copied);
        out += kRedacted;
        copied = s.to;
    }
    out.append(text, copied);
    return out;
}

// The union of two lists of spans: spans that overlap become one; spans that only touch stay two,
// as two matches in a row do.
Spans unite(const Spans& a, const Spans& b) {
    Spans all;
    all.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(all),
               [](const RedactedSpan& x, const RedactedSpan& y) {
                   return x.from != y.from ? x.from < y.from : x.to < y.to;
               });
    Spans out;
    for (const RedactedSpan& s : all) {
        if (!out.empty() && s.from < out.back().to)
            out.back().to = std::max(out.back().to, s.to);
        else
            out.push_back(s);
    }
    return out;
}

// Matches in the text as `spans` left it, carried back to the original: an end that falls inside
// an earlier "[redacted]" takes that one's whole span.
Spans to_original(const Spans& spans, const Spans& matches) {
    Spans out;
    out.reserve(matches.size());
    const auto marker = static_cast<ptrdiff_t>(kRedacted.size());
    size_t i = 0;
    ptrdiff_t shift = 0;  // current position minus original position, before spans[i]
    auto start_of = [&](size_t k, ptrdiff_t at) {
        return static_cast<ptrdiff_t>(spans[k].from) + at;
    };
    auto step = [&](size_t k) {
        return marker - static_cast<ptrdiff_t>(spans[k].to - spans[k].from);
    };
    for (const RedactedSpan& m : matches) {
        const auto from = static_cast<ptrdiff_t>(m.from), to = static_cast<ptrdiff_t>(m.to);
        while (i < spans.size() && start_of(i, shift) + marker <= from) shift += step(i++);
        size_t original_from = i < spans.size() && start_of(i, shift) <= from
                                   ? spans[i].from
                                   : static_cast<size_t>(from - shift);
        size_t j = i;
        ptrdiff_t end_shift = shift;
        while (j < spans.size() && start_of(j, end_shift) + marker <= to) end_shift += step(j++);
        size_t original_to = j < spans.size() && start_of(j, end_shift) < to
                                 ? spans[j].to
                                 : static_cast<size_t>(to - end_shift);
        out.push_back({original_from, std::max(original_from, original_to)});
    }
    return out;
}

// A set's run over one text: the parts of the original replaced so far, and the current text.
struct Run {
    std::string_view original;
    Spans spans;
    std::string current;

    std::string_view text() const { return spans.empty() ? original : current; }
};

// Applies a set in order. False when a pattern could not finish.
bool apply_set(const std::vector<RedactionPattern>& set, Run& run, pcre2_match_data* md) {
    Spans found;
    for (const RedactionPattern& p : set) {
        if (!find_all(p, run.text(), md, found)) return false;
        if (found.empty()) continue;
        run.spans = unite(run.spans, to_original(run.spans, found));
        run.current = render(run.original, run.spans);
    }
    return true;
}

std::optional<Spans> spans_of(std::initializer_list<const std::vector<RedactionPattern>*> sets,
                              std::string_view text, pcre2_match_data* md) {
    Run run{text, {}, {}};
    for (const auto* set : sets)
        if (!apply_set(*set, run, md)) return std::nullopt;
    return std::move(run.spans);
}

// The credential set (and, for output, the header set) as it always ran, united with the added
// rules, which run over the same original text.
std::optional<Spans> union_of_runs(std::string_view text, bool output, pcre2_match_data* md) {
    std::optional<Spans> earlier =
        output
            ? spans_of({&redaction_patterns_credentials(), &redaction_patterns_headers()}, text, md)
            : spans_of({&redaction_patterns_credentials()}, text, md);
    if (!earlier) return std::nullopt;
    std::optional<Spans> added = spans_of({&redaction_patterns_added()}, text, md);
    if (!added) return std::nullopt;
    return unite(*earlier, *added);
}

RedactedText rendered(std::string_view text, const std::optional<Spans>& spans) {
    if (!spans) return {std::string(kRedacted), text != kRedacted};
    if (spans->empty()) return {std::string(text), false};
    std::string out = render(text, *spans);
    bool changed = out != text;
    return {std::move(out), changed};
}

std::vector<RedactionPattern> compile_set(std::initializer_list<std::string> sources) {
    std::vector<RedactionPattern> set;
    set.reserve(sources.size());
    for (const std::string& s : sources) set.emplace_back(s);
    return set;
}

// The setting pattern as written: a name made of letters, digits and underscores that contains
// one of the credential words, or the word authorization, then "=" or ":" and a value. A
// possessive lookahead first checks that a separator follows the run of name characters, which
// costs no backtracking steps; only then does a lazy lookahead look for the word, and the name is
// taken in one possessive run. It matches what the plain form matches, at about one step a byte.
constexpr std::string_view kSetting =
    R"re((?i)\b(?=[A-Z0-9_]++\s*+[=:])(?:(?=[A-Z0-9_]*?(?:TOKEN|SECRET|PASSWORD|PASSWD|API_KEY|ACCESS_KEY))[A-Z0-9_]++|authorization)\s*+[=:]\s*+(?:"[^"]*+"|'[^']*+'|[^\s;&]++))re";

// A quoted key followed by ":" (JSON, YAML). A name ending in a credential word takes any value
// but true, false or null (an escaped quote does not end a quoted value); a name ending in "key"
// alone (foreign_key, primaryKey, AccountKey) takes only a value that looks like a credential.
// Name and value are replaced together, as the setting pattern does.
std::string quoted_key_pattern() {
    const std::string name = R"re((["'])(?=[A-Za-z0-9_.-]++\1\s*+:)[A-Za-z0-9_.-]++)re";
    const std::string strong =
        R"re((?<=token|secret|passwd|password|_pass|-pass|_pwd|-pwd|api_key|api-key|apikey|access_key|access-key|accesskey|private_key|private-key|privatekey|"auth|'auth))re";
    const std::string weak = R"re((?<=_key|-key|(?-i:[a-z0-9]Key)))re";
    const std::string after = R"re(\1\s*+:\s*+)re";
    const std::string strong_value =
        R"re((?:"(?:[^"\\]++|\\.)*+"|'[^']*+'|(?!(?:true|false|null)(?![^\s,;&}\]]))[^\s,;&}\]]++))re";
    const std::string cred(kCredentialLike);
    const std::string weak_value =
        "(?:\"" + cred + "\"|'" + cred + "'|" + cred + "(?![^\\s,;&}\\]]))";
    return "(?i)" + name + "(?:" + strong + after + strong_value + "|" + weak + after + weak_value +
           ")";
}

// A name ending in _PASS, _PWD, _KEY, _SECRET or _TOKEN (any case): with "=" or ":" it takes any
// value but true, false or null; with white space only a next word that looks like a credential
// (aws_secret_access_key AKIA..., not "GITHUB_TOKEN is not set"). The name is taken in two
// possessive runs around its first underscore, so a text without one is passed over at once.
std::string underscore_name_pattern() {
    return R"re((?i)\b[A-Z0-9]*+_[A-Z0-9_]*+(?<=_PASS|_PWD|_KEY|_SECRET|_TOKEN)(?:\s*+[=:]\s*+(?!(?:true|false|null)(?![^\s;&,}\]]))(?:"[^"]*+"|'[^']*+'|[^\s;&]++)|\s++)re" +
           std::string(kCredentialLike) + R"re((?![^\s;&"'])))re";
}

// A flag of a command and its value, within the command's segment (up to ";", "&", "|" or the
// end). From the command word the words are walked once, in one possessive run, up to the first
// that is the flag with a value; when there is none, the search resumes after the segment, so a
// segment with many command words costs one walk, not one per word.
// A \K in the value starts the replaced part there instead.
std::string flag_pattern(const std::string& command, const std::string& flag,
                         const std::string& value) {
    std::string seen = value;  // \K may not stand in a lookahead
    for (size_t at; (at = seen.find("\\K")) != std::string::npos;) seen.erase(at, 2);
    return command + R"re((?:\s++(?!)re" + flag + seen + R"re()[^\s;&|]++)*+(?:\s++)re" + flag +
           R"re(\K)re" + value + R"re(|(*SKIP)(*FAIL)))re";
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
        std::fprintf(stderr, "quorvane: at %zu of %.*s\n", static_cast<size_t>(offset),
                     static_cast<int>(source.size()), source.data());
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
    // The bearer pattern and the authorization-with-a-scheme pattern run before the setting
    // pattern: otherwise the setting takes "Authorization: Basic" as a name and a value and
    // leaves the credential itself behind. Possessive repeats stand where the next item can never
    // match what they gave back, so they change no match and spare the backtracking.
    static const std::vector<RedactionPattern> set = compile_set({
        R"re((?i)(?:https?|postgres(?:ql)?|mysql|redis|amqp)://[^\s/@]++@)re",
        R"re((?i)\bBearer\s++[A-Za-z0-9._~+/-]++=*)re",
        R"re((?i)\bauthorization\s*+[=:]\s*+[A-Za-z][A-Za-z0-9-]*+\s++[^\s;&"']++)re",
        std::string(kSetting),
        R"re(\b(?:sk-[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9_]+|github_pat_[A-Za-z0-9_]+|AKIA[A-Z0-9]{16})\b)re",
        R"re((?i)(?:--(?:token|password|secret|api-key))(?:\s++|=)[^\s;&]++)re",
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

const std::vector<RedactionPattern>& redaction_patterns_added() {
    // Vendor forms come first, so a name before one stays readable ("SLACK_BOT=[redacted]").
    // Where a rule keeps a name, scheme or user readable, \K starts the replaced part.
    static const std::vector<RedactionPattern> set = [] {
        const std::string value = R"re((?:"[^"]*+"|'[^']*+'|[^\s;&|]++))re";
        return compile_set({
            R"re(\b(?:(?:sk_live|sk_test|rk_live)_[A-Za-z0-9]++|xox[abprs]-[A-Za-z0-9-]++|glpat-[A-Za-z0-9_-]{20,}+|npm_[A-Za-z0-9]{36,}+|pypi-[A-Za-z0-9_-]{16,}+|dckr_pat_[A-Za-z0-9_-]{20,}+|whsec_[A-Za-z0-9+/=]{24,}+))re",
            std::string(kJsonWebToken),
            // The password of a URL of any scheme (mongodb+srv, rediss, amqps, ...); a scheme is
            // read from its first character only, so a long run is scanned once.
            R"re((?i)(?<![a-z0-9+.-])[a-z][a-z0-9+.-]*+://[^\s/@:]*+:\K[^\s/@]++(?=@))re",
            // Webhook URLs: the secret last part.
            R"re(\bhooks\.slack\.com/(?:services|workflows)/(?:[A-Za-z0-9]++/)++\K[A-Za-z0-9]++)re",
            R"re((?i)\bdiscord(?:app)?\.com/api/webhooks/[0-9]++/\K[A-Za-z0-9_-]++)re",
            // A private-key block in one text, from its BEGIN boundary through its END boundary (or
            // the end of the text).
            R"re(-----BEGIN [A-Z0-9 ]*+(?<=PRIVATE KEY|PRIVATE KEY BLOCK)-----(?:[^-]++|-(?!----END ))*+(?:-----END [A-Z0-9 ]*+-----)?)re",
            // A raw private key printed in hexadecimal after its label.
            R"re((?i)\bprivate[ _-]?key\s*+[:=]\s*+\K(?:0x)?[0-9a-f]{64}+(?![0-9a-z]))re",
            // A cookie header's value up to the end of its quotation or line.
            R"re((?i)\b(?:set-)?cookie\s*+:\s*+\K[^"'\r\n]++)re",
            // A header name of hyphenated words ending in key, token or secret (X-Api-Key).
            R"re((?i)(?<![A-Za-z0-9_-])(?:[A-Za-z0-9]++-)++(?:key|token|secret)\s*+:\s*+\K[^\s"';&]++)re",
            // An API key in a URL query, and the key of a storage connection string.
            R"re((?i)[?&](?:api)?key=\K[^&#\s"']++)re",
            R"re((?i)(?<![A-Za-z0-9_])(?:Account|SharedAccess)Key=\K[^;\s"']++)re",
            quoted_key_pattern(),
            underscore_name_pattern(),
            // Passwords given to common clients: glued to -p after mysql or mariadb (-P is the
            // port; the whole option is replaced), sshpass -p, docker login -p, redis-cli -a, and
            // the password of curl -u user:password.
            flag_pattern(R"re(\b(?:mysql|mariadb)[a-z-]*+)re", "",
                         R"re(-p(?:"[^"]*+"|'[^']*+'|[^\s;&]++))re"),
            flag_pattern(R"re(\bsshpass)re", R"re(-p\s*+)re", value),
            flag_pattern(R"re(\bdocker\s++login\b)re", R"re(-p\s*+)re", value),
            flag_pattern(R"re(\bredis-cli\b)re", R"re(-a\s*+)re", value),
            flag_pattern(
                R"re(\bcurl\b)re", R"re((?:-u|--user)(?:\s++|=)?)re",
                R"re((?:'[^':]*+:\K[^']++|"[^":]*+:\K[^"]++|[^\s:'";&|]*+:\K[^\s'";&|]++))re"),
            // A .netrc line: the password after machine and login.
            R"re(\bmachine\s++\S++(?:\s++(?:login|account)\s++\S++)*+\s++password\s++\K\S++)re",
            // A .pgpass line, host:port:database:user:password: the password.
            R"re((?<![^\s"'=])[^\s:"']++:(?:[0-9]{1,5}+|\*):[^\s:]++:[^\s:]++:\K[^\s"']++)re",
        });
    }();
    return set;
}

std::optional<std::vector<RedactedSpan>> redacted_spans(const std::vector<RedactionPattern>& set,
                                                        std::string_view text) {
    MatchData md = new_match_data();
    return spans_of({&set}, text, md.get());
}

std::optional<std::vector<RedactedSpan>> secret_spans(std::string_view text) {
    MatchData md = new_match_data();
    return union_of_runs(text, false, md.get());
}

std::optional<std::vector<RedactedSpan>> output_line_spans(std::string_view line) {
    MatchData md = new_match_data();
    return union_of_runs(line, true, md.get());
}

RedactedText replace_all_redacted(const RedactionPattern& pattern, std::string_view text) {
    MatchData md = new_match_data();
    Spans found;
    if (!find_all(pattern, text, md.get(), found)) return {std::string(kRedacted), true};
    return rendered(text, found);
}

RedactedText redact_with(const std::vector<RedactionPattern>& set, std::string_view text) {
    return rendered(text, redacted_spans(set, text));
}

RedactedText redact_secrets(std::string_view text) {
    return rendered(text, secret_spans(text));
}

namespace {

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
            RedactedText text = rendered(line, union_of_runs(line, true, md.get()));
            result.changed |= text.changed;
            result.texts.push_back(std::move(text.text));
        }
        if (closes) inside_key = false;
    }
    return result;
}

}  // namespace qv
