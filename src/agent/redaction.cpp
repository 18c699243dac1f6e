#include "agent/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    MatchData md(pcre2_match_data_create(4, nullptr));
    if (!md) die("no memory");
    return md;
}

using Spans = std::vector<RedactedSpan>;

// How many names deep a rule looks inside the values of the names before.
constexpr int kNestingDepth = 8;

// Every match of one pattern, left to right and never overlapping. False when an attempt hit its
// limits.
bool find_all(const RedactionPattern& pattern, std::string_view text, pcre2_match_data* md,
              Spans& found) {
    found.clear();
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    size_t start = 0, last_end = 0;
    int depth = 0;
    while (start <= text.size()) {
        int rc = pcre2_match(pattern.code(), subject, text.size(), start, 0, md, pattern.limits());
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) return false;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        found.push_back({ov[0], ov[1]});
        // A match may hold another in its value ("a: X-Api-Key: v"), and that one a third; a run
        // of nested names is walked kNestingDepth times at most.
        depth = ov[0] < last_end ? depth + 1 : 0;
        last_end = std::max<size_t>(last_end, ov[1]);
        if (pattern.nests() && depth < kNestingDepth && rc > 1 && ov[2 * (rc - 1) + 1] < ov[1]) {
            start = ov[2 * (rc - 1) + 1];
            continue;
        }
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

// The credential set (and, for output, the header set) as it always ran, united with what each
// rule of the table finds in the same original text (and, for output, the header set alone).
std::optional<Spans> union_of_runs(std::string_view text, bool output, pcre2_match_data* md) {
    std::optional<Spans> earlier =
        output
            ? spans_of({&redaction_patterns_credentials(), &redaction_patterns_headers()}, text, md)
            : spans_of({&redaction_patterns_credentials()}, text, md);
    if (!earlier) return std::nullopt;
    Spans all = std::move(*earlier);
    // In output the header set also runs over the original text, so a cookie header that a
    // setting before it swallowed still takes the rest of its line.
    if (output) {
        std::optional<Spans> headers = spans_of({&redaction_patterns_headers()}, text, md);
        if (!headers) return std::nullopt;
        all = unite(all, *headers);
    }
    Spans found;
    for (const RedactionPattern& rule : redaction_patterns_added()) {
        if (!find_all(rule, text, md, found)) return std::nullopt;
        if (!found.empty()) all = unite(all, found);
    }
    return all;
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

// Words that report a state or an outcome (a test's, a login's, a token's), in any letter case:
// after a name they say how it went, never what it holds.
#define QV_STATE_WORDS                                                                            \
    "ok|pass|passed|fail|failed|failure|denied|expired|rejected|revoked|invalid|missing|granted|" \
    "accepted|valid|success|succeeded|error|skipped|pending|required"

// Words of prose after a name: "GITHUB_TOKEN is not set" says nothing of its value.
#define QV_PROSE_WORDS                                                                            \
    "is|are|was|were|be|not|no|missing|unset|set|empty|none|null|true|false|required|optional|"   \
    "disabled|enabled|invalid|expired|found|given|provided|defined|configured|ok|here|there|too|" \
    "only|again|now|instead|below|above"

// The setting pattern as written: a name made of letters, digits and underscores that contains
// one of the credential words, or the word authorization, then "=" or ":" (not "::", a path) and a
// value that is no state word and no placeholder of SQL ($1, ?, :name). A possessive lookahead
// first checks that a separator follows the run of name characters, which costs no backtracking
// steps; only then does a lazy lookahead look for the word, and the name is taken in one
// possessive run. It matches what the plain form matches, at about one step a byte.
constexpr std::string_view kSetting =
    R"re((?i)\b(?=[A-Z0-9_]++\s*+[=:])(?:(?=[A-Z0-9_]*?(?:TOKEN|SECRET|PASSWORD|PASSWD|API_KEY|ACCESS_KEY))[A-Z0-9_]++|authorization)\s*+(?:=|:(?!:))\s*+(?!(?:)re" QV_STATE_WORDS
    R"re(|\$[0-9]++|\?|:[A-Za-z_][A-Za-z0-9_]*+)(?![^\s;&]))(?:"[^"]*+"|'[^']*+'|[^\s;&]++))re";

// What a name says of its value. Its words are split at "_", "-", "." and camelCase; the last
// word decides.
enum class SecretName { none, weak, strong };

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_lower_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A word of a name in lower case. Of a long word only the end is kept, which is all any check
// reads; words are kept without allocating, as the name rules ask at every name they meet.
class Word {
  public:
    void add(char c) {
        if (size_ == sizeof text_) {
            std::memmove(text_, text_ + 1, sizeof text_ - 1);
            --size_;
        }
        text_[size_++] = c;
    }
    void clear() { size_ = 0; }
    std::string_view view() const { return {text_, size_}; }

  private:
    char text_[32];
    size_t size_ = 0;
};

// The last two words of a name, in lower case (the first empty when there is one word).
std::pair<Word, Word> last_words(std::string_view name) {
    Word before, last;
    bool in_word = false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '_' || c == '-' || c == '.') {
            in_word = false;
            continue;
        }
        // "dbPassword" and "APIKey" split before the capital that starts a word.
        bool starts_word =
            !in_word ||
            (is_upper(c) && i > 0 &&
             (is_lower_or_digit(name[i - 1]) || (is_upper(name[i - 1]) && i + 1 < name.size() &&
                                                 name[i + 1] >= 'a' && name[i + 1] <= 'z')));
        if (starts_word) {
            before = last;
            last.clear();
            in_word = true;
        }
        last.add(static_cast<char>(is_upper(c) ? c - 'A' + 'a' : c));
    }
    return {before, last};
}

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Whole words that name a secret, and endings that do even glued to another word ("csrftoken",
// "dbpassword"). "pass", "auth", "pin" and the rest only as whole words: "bypass", "oauth".
SecretName secret_name(std::string_view name) {
    if (name.size() > 256) return SecretName::none;
    const auto words = last_words(name);
    const std::string_view before = words.first.view(), last = words.second.view();
    if (last.empty()) return SecretName::none;
    if (one_of(last, {"pass", "secret", "token", "auth", "authorization", "credential",
                      "credentials", "cookie", "pin", "session", "passphrase", "sessionid",
                      "requirepass", "masterauth"}))
        return SecretName::strong;
    for (std::string_view end : {"password", "passwd", "token", "secret", "apikey", "accesskey",
                                 "privatekey", "secretkey", "passphrase"})
        if (ends_with(last, end)) return SecretName::strong;
    // PWD alone is the working folder ("_PWD" is not).
    if (last == "pwd") return name.size() == 3 ? SecretName::none : SecretName::strong;
    if ((before == "key" && last == "data") || (before == "session" && last == "id"))
        return SecretName::strong;
    if (last != "key") return SecretName::none;
    if (before.empty()) return SecretName::weak;
    // A key that names a row, a queue, a cache entry or an object, not a credential.
    if (one_of(before, {"foreign",   "primary",     "unique", "composite", "natural", "surrogate",
                        "partition", "sort",        "range",  "hash",      "shard",   "row",
                        "routing",   "cache",       "lock",   "object",    "message", "lookup",
                        "group",     "dedup",       "dedupe", "index",     "cursor",  "join",
                        "order",     "translation", "i18n",   "locale",    "map",     "public",
                        "label",     "metric",      "event",  "queue"}))
        return SecretName::none;
    return SecretName::strong;
}

// One plain word: letters only, no separator and no second word ("auth", "Session", "PIN"). The
// names of the headers that carry credentials are always keys.
bool one_plain_word(std::string_view name) {
    const auto words = last_words(name);
    const std::string_view before = words.first.view(), last = words.second.view();
    if (!before.empty() || last == "cookie" || last == "authorization") return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// The callout of the name rules: (?C<g><k>) passes when capture group g holds a name of kind k:
// 1 a secret name that takes any value, 2 one that takes only a value that looks like a
// credential, 3 one that takes any value written as an identifier (with an underscore), 4 a
// secret name of one plain word (a log line's tag as often as a key), 5 a secret name of more, 6
// any secret name (a rule's first look, so that other names cost one call).
int check_name(pcre2_callout_block* block, void*) {
    const uint32_t group = block->callout_number / 10, want = block->callout_number % 10;
    if (group >= block->capture_top || block->offset_vector[2 * group] == PCRE2_UNSET) return 1;
    const size_t from = block->offset_vector[2 * group], to = block->offset_vector[2 * group + 1];
    const std::string_view name(reinterpret_cast<const char*>(block->subject) + from, to - from);
    const SecretName kind = secret_name(name);
    bool pass = false;
    switch (want) {
        case 1:
            pass = kind == SecretName::strong;
            break;
        case 2:
            pass = kind == SecretName::weak;
            break;
        case 3:
            pass = kind == SecretName::strong && name.find('_') != std::string_view::npos;
            break;
        case 4:
            pass = kind == SecretName::strong && one_plain_word(name);
            break;
        case 5:
            pass = kind == SecretName::strong && !one_plain_word(name);
            break;
        case 6:
            pass = kind != SecretName::none;
            break;
        default:
            break;
    }
    return pass ? 0 : 1;
}

// The one list of words that are no value when they stand unquoted after a secret name in a key's
// place: they say what became of a secret or how it is kept, asked for or used, never what it
// holds (session: destroyed, session=memory, auth=oauth2, passphrase: prompt). The state words
// above and these of a lifecycle in any letter case; the words of a mode or a store in lower case
// ("Bearer" is a scheme before a credential).
// The names of stores that are also default passwords (redis, postgres, mysql, admin) are not
// among them.
#define QV_LIFECYCLE_WORDS                                                                      \
    "created|destroyed|started|ended|renewed|refreshed|cleared|closed|opened|active|inactive|"  \
    "locked|unlocked|stored|loaded|saved|restored|regenerated|flushed|rotated|issued|verified|" \
    "unverified|unknown"
#define QV_MODE_WORDS                                                                          \
    "true|false|null|nil|none|undefined|unset|empty|optional|disabled|enabled|basic|bearer|"   \
    "digest|default|off|on|yes|no|memory|cookie|cookies|file|files|database|native|jwt|oauth|" \
    "oauth2|oidc|saml|ldap|kerberos|ntlm|sso|mtls|prompt|ask|stdin|env|keychain|keyring|auto|" \
    "manual"

// Values that are never secrets: a state word, a word of a mode (true, false, null, none,
// basic...), a placeholder (<unset>), an object or array that opens, an empty quotation. After a
// key (`key_words`) the words of the list above and SQL's placeholders ($1, ? and :name) too,
// unquoted. With `quoted_words` a quoted state or mode word is none either (JSON, where every
// value is quoted); elsewhere a quoted value is always a value. The caller says what ends a value.
std::string not_a_secret(const std::string& ends, bool key_words = false,
                         bool quoted_words = true) {
    const std::string modes =
        "(?:true|false|null|nil|none|undefined|unset|empty|required|optional|disabled|enabled|"
        "basic|bearer|digest|default|off|on|yes|no|(?i:" QV_STATE_WORDS
        ")|\\*++|<[A-Za-z _-]{1,40}+>|[{\\[])";
    const std::string words =
        key_words ? "(?:" QV_MODE_WORDS "|(?i:" QV_STATE_WORDS "|" QV_LIFECYCLE_WORDS
                    ")|\\*++|<[A-Za-z _-]{1,40}+>|\\$[0-9]++|\\?|:[A-Za-z_][A-Za-z0-9_]*+|[{\\[])"
                  : modes;
    const std::string quoted = quoted_words ? "\"" + modes + "\"|'" + modes + "'|" : "";
    return "(?!(?:" + quoted + "\"\"|''|" + words + "(?![^" + ends + "])))";
}

// Rules that take a plain word as a value ask this of it: six or more token characters (a percent
// escape among them), a letter and a digit among them, not starting like a path. Each look for a
// digit or a letter passes over the others in one possessive run.
constexpr std::string_view kCredentialLike =
    R"re((?![/~.])(?=[A-Za-z+/_.~%-]*+[0-9])(?=[0-9+/_.~%-]*+[A-Za-z])[A-Za-z0-9+/_.~%-]{6,}+={0,2})re";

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

// htpasswd's password: its flags come first (-C takes a cost), in clusters or alone; with -b the
// password is an argument, after the file and the user, or after the user alone with -n. Each
// look for a flag letter walks the flags once.
std::string htpasswd_pattern(const std::string& value) {
    const std::string flags = R"re((?:\s++-(?:[A-BD-Za-z]*+C\s++[0-9]++|[A-Za-z]++))*+)re";
    auto a_flag_with = [](const char* letter) {
        return std::string(R"re((?:\s++-[A-Za-z]++(?:\s++[0-9]++)?+)*?\s++-[A-Za-z]*?)re") + letter;
    };
    const std::string word = R"re(\s++[^\s;&|-][^\s;&|]*+)re";
    return R"re(\bhtpasswd(?=)re" + a_flag_with("b") + ")(?:(?=" + a_flag_with("n") + ")" + flags +
           word + "|(?!" + a_flag_with("n") + ")" + flags + word + word + R"re()\s++\K(?!-))re" +
           value;
}

// One rule: what it hides, in words, and its pattern; a rule that takes a name and its value
// also looks for a name inside that value.
struct Rule {
    std::string_view hides;
    std::string pattern;
    bool nests = false;
};

// The rules beside the credential and header sets, top to bottom; each runs on its own. A name is
// "secret" when its last word is one of the words of secret_name(); where a rule needs its value to
// look like a credential it says so. Where a rule keeps a name, scheme or user readable, \K starts
// the replaced part.
std::vector<Rule> rules() {
    const std::string cred(kCredentialLike);
    const std::string name = R"re(([A-Za-z0-9_][A-Za-z0-9_.-]*+))re";
    // A name starts a word, follows the "--" of a flag glued to what stands before it, or follows
    // an escaped line break or tab of a quoted text ("\r\nAuthorization: ...").
    const std::string start = R"re((?:(?<![\w.\\-])|(?<=[-nrt])(?<=--|\\[nrt])))re";
    // Before a name and white space, a path does not end in a name ("internal/auth 0.02s").
    const std::string word_start = R"re((?:(?<![\w./#\\-])|(?<=[-nrt])(?<=--|\\[nrt])))re";
    const std::string any_value = R"re((?:"(?:[^"\\]++|\\.)*+"|'(?:[^'\\]++|\\.)*+'|[^\s;&]++))re";
    // A value may be a string inside an escaped one (\"hunter 2\").
    const std::string json_value =
        R"re((?:\\"(?:[^\\]++|\\(?!"))*+\\"|"(?:[^"\\]++|\\.)*+"|'(?:[^'\\]++|\\.)*+'|[^\s,;&}\]]++))re";
    const std::string word_value = R"re((?:"[^"]*+"|'[^']*+'|[^\s;&|]++))re";
    const std::string cred_value = "(?:\"" + cred + "\"|'" + cred + "'|" + cred + ")";
    // A directive's first or second word named after a secret and its quoted value that ends it.
    // Its rows begin at a line's start or at ";" and "{", which a search finds fast.
    const std::string directive =
        R"re(\h*+(?:[A-Za-z_][\w-]*+\h++)?)re" + name +
        R"re((?C11)\h++\K(?!""|'')(?:"(?:[^"\\]++|\\.)*+"|'(?:[^'\\]++|\\.)*+')(?=\h*+(?:[;#]|$)))re";
    // A quoted value whatever its shape, up to its closing quote (escaped quotes inside it), or a
    // string inside an escaped one.
    const std::string quoted_value =
        R"re((?:\\"(?:[^\\]++|\\(?!"))*+\\"|"(?:[^"\\]++|\\.)*+"|'(?:[^'\\]++|\\.)*+'))re";
    // An unquoted value glued to its name ("PIN:1234", "pass:AbCd\"rest"), escapes in it.
    const std::string glued_value = R"re((?:[^\s;&\\]++|\\.)++)re";
    // A command's namespace, a tag of lower-case letters glued to words of them, after the
    // command's word (artisan session:flush, rake auth:rotate_keys, npm run auth:dev), is no key.
    const std::string not_a_namespace =
        R"re((?!(?<=[^\s]\h)[a-z]++:[a-z]++(?:[-_:][a-z]++)*+(?![^\s;&,)\]}'"])))re";
    // The separators of an assignment: make's and Go's :=, ?= and +=, =, Ruby's => and ":" (but
    // "::", a path).
    const std::string assign = R"re((?>[:?+]=|=>?|:(?!:)))re";
    // A test runner's status, in its closed syntaxes, is no key: go test's "--- PASS: TestName
    // (0.02s)", jest's "PASS path/to/file.test.ts" and a count in a summary ("PASS: 12",
    // "# PASS:  12").
    const std::string test_status =
        R"re((?!(?<=--- )PASS:\h++\S++\h++\([0-9.]++\h?+m?s\)|PASS\h++(?:[\w.@~+-]++/)*+[\w.@~+-]++(?<=\.[A-Za-z]|\.[A-Za-z]{2}|\.[A-Za-z]{3}|\.[A-Za-z]{4})(?=\h++\(|\h*+(?:[\r\n]|\z))|PASS:[ \t]*+[0-9]++[ \t]*+(?:[\r\n,;]|\\[rn]|\z)))re";
    return {
        // (c) Value shapes, anywhere; a name before one stays readable ("SLACK_BOT=[redacted]").
        {"a provider's key or token by its published prefix",
         R"re(\b(?:(?:sk_live|sk_test|rk_live)_[A-Za-z0-9]++|xox[abprs]-[A-Za-z0-9-]++|xapp-[0-9]++-[A-Za-z0-9-]{20,}+|glpat-[A-Za-z0-9_-]{20,}+|npm_[A-Za-z0-9]{36,}+|pypi-[A-Za-z0-9_-]{16,}+|dckr_pat_[A-Za-z0-9_-]{20,}+|whsec_[A-Za-z0-9+/=]{24,}+|SG\.[A-Za-z0-9_-]{16,}+\.[A-Za-z0-9_-]{16,}+|hv[sbr]\.[A-Za-z0-9_-]{20,}+|shp(?:at|ca|pa|ss)_[A-Fa-f0-9]{32}+|AIza[0-9A-Za-z_-]{35}+|hf_[A-Za-z0-9]{30,}+|ASIA[A-Z0-9]{16}+|AGE-SECRET-KEY-1[02-9AC-HJ-NP-Z]{58}+))re"},
        {"a JSON Web Token", std::string(kJsonWebToken)},
        {"a private-key block in one text, from its BEGIN boundary through its END boundary (or "
         "the end of the text)",
         R"re(-----BEGIN [A-Z0-9 ]*+(?<=PRIVATE KEY|PRIVATE KEY BLOCK)-----(?:[^-]++|-(?!----END ))*+(?:-----END [A-Z0-9 ]*+-----)?)re"},
        {"key data in base64 that begins with a PEM boundary",
         R"re(\bLS0tLS1CRUdJTi[A-Za-z0-9+/=]*+)re"},
        {"a raw private key printed in hexadecimal after its label",
         R"re((?i)\bprivate[ _-]?key\s*+[:=]\s*+\K(?:0x)?[0-9a-f]{64}+(?![0-9a-z]))re"},
        // URLs and headers.
        {"the password of a URL of any scheme (a scheme is read from its first character only, so "
         "a long run is scanned once)",
         R"re((?i)(?<![a-z0-9+.-])[a-z][a-z0-9+.-]*+://[^\s/@:]*+:\K[^\s/@]++(?=@))re"},
        {"the password of user:password@ without a scheme (a Go DSN)",
         R"re((?<![^\s"'=(,;])(?!mailto:)[A-Za-z0-9._%+-]++:\K[^\s:@/"']++(?=@[A-Za-z0-9(\[]))re"},
        {"the password of an Oracle connection string's user part "
         "(jdbc:oracle:thin:user/password@, "
         "and sqlplus, sqlldr, expdp or impdp user/password)",
         R"re((?i)\bjdbc:oracle:[a-z0-9]++:[^\s/@:"']++/\K[^\s@"'/]++(?=@)|\b(?:sqlplus|sqlldr|expdp|impdp)(?:\h++-[A-Za-z]++)*+\h++(?:userid=)?+[^\s/@"'=-][^\s/@"'=]*+/\K[^\s@"'/]++)re"},
        {"OAuth's authorization code and code verifier in a redirect's query or a token request's "
         "body (a number after code= is a status)",
         R"re([?&](?:code|code_verifier)=\K(?![0-9]++(?![^&#\s"']))[^&#\s"']++|(?<![^\s"'])code(?:_verifier)?+=\K(?![0-9]++(?![^&#\s"']))[^&#\s"']++(?=&))re"},
        {"a SAML response posted or in a query", R"re((?<![\w-])SAMLResponse=\K[^&#\s"']++)re"},
        {"the signature of a signed request in its Authorization header (AWS Signature Version 4)",
         R"re(\bAWS4-HMAC-SHA256\h++Credential=[^\s,]++,\h*+SignedHeaders=[^\s,]++,\h*+Signature=\K[0-9A-Fa-f]++)re"},
        {"a vault's unseal and recovery keys as its init prints them (Unseal Key 1: ...)",
         R"re(\b(?:Unseal|Recovery) Key [0-9]++:\h*+\K[^\s"']++)re"},
        {"the value a CI runner is told to mask (::add-mask::VALUE), up to its line's or "
         "quotation's end",
         R"re(::add-mask::\K(?:[^\r\n"'\\]++|\\[^nr])++)re"},
        {"the secret last part of a Slack webhook URL",
         R"re(\bhooks\.slack\.com/(?:services|workflows)/(?:[A-Za-z0-9]++/)++\K[A-Za-z0-9]++)re"},
        {"the secret last part of a Discord webhook URL",
         R"re((?i)\bdiscord(?:app)?\.com/api/webhooks/[0-9]++/\K[A-Za-z0-9_-]++)re"},
        {"a cookie header's value up to the end of its quotation or line",
         R"re((?i)\b(?:set-)?cookie\s*+:\s*+\K[^"'\r\n]++)re"},
        // (a) A value after a secret name, in each syntax; name and value are replaced together,
        // as the setting pattern does.
        {"a quoted key and its value (JSON, YAML, dicts, JS objects, PHP and Ruby hashes, JSON "
         "inside an escaped string): after a secret name any value but a state or mode word, "
         "true, false, null or a placeholder; after the name \"key\" alone a value that looks "
         "like a credential",
         R"re((\\?+["'])([A-Za-z_][A-Za-z0-9_.-]*+)\1\s*+(?::|=>)(?:(?C21)\s*+)re" +
             not_a_secret("\\s,;&}\\]", true) + json_value + R"re(|(?C22)\s*+)re" + cred_value +
             R"re((?![^\s,;&}\]])))re",
         true},
        {"an unquoted name with =, :=, ?=, +=, => or : and its value (settings, make's and Go's "
         "assignments, YAML, JS objects, Ruby hashes, URL queries, connection strings), the same "
         "values as a quoted key save that a quoted one is always a value; \"::\" is a path. A "
         "name of one plain word with \":\" is as often a log line's tag or a command's namespace "
         "(auth: rejected for carol, artisan session:flush): it takes a quoted value glued or "
         "spaced, a glued value but a namespace after the command's word, after white space any "
         "value only as a key takes it (ending its line or clause), and otherwise only a value "
         "that looks like a credential. A test runner's status is no key",
         start + test_status + not_a_namespace + name +
             R"re((?=\s*+(?:[=:]|[?+]=))(?C16)(?:\s*+(?:)re" + assign +
             R"re((?C15)|(?>[:?+]=|=>?)(?C14))\s*+)re" + not_a_secret("\\s;&,}\\])", true, false) +
             any_value + R"re(|\s*+)re" + assign + R"re((?C12)\s*+)re" + cred_value +
             R"re((?![^\s;&,)\]}'"])|\s*+:(?!:)(?C14)(?:\h*+(?!""|''|\\"\\"))re" + quoted_value +
             R"re(|\h++)re" + not_a_secret("\\s;&,}\\])", true, false) +
             R"re((?:[^\s;&\\]++|\\.)++(?:(?=[;&\r\n]|\z|\h*+(?:\z|[\r\n;&|}\])#]))|(?<=,|\\n|\\r))|(?![\s:]))re" +
             not_a_secret("\\s;&,}\\])", true, false) + glued_value + R"re(|\h*+)re" + cred_value +
             R"re((?![^\s;&,)\]}'"]))))re",
         true},
        {"a secret name, white space and a value that looks like a credential (aws configure set "
         "aws_secret_access_key AKIA..., a login table's token row)",
         word_start + test_status + name +
             R"re(\s++(?![0-9.]++(?:[nuµm]?s|m|h)(?![A-Za-z0-9])))re" + cred +
             R"re((?![^\s;&|"',.:)\]}])(?C11))re",
         true},
        {"the quoted value that ends a directive named after a secret, the first or second word "
         "of its line (nginx proxy_set_header Authorization \"Basic ...\";, Apache "
         "AuthLDAPBindPassword \"...\", bind_password \"...\")",
         "(?m)^" + directive},
        {"the same after \";\" or \"{\" (a clause of one line: server { ...; ... })",
         "(?m)[;{]" + directive},
        {"a secret name written as an identifier, white space and a plain word that ends the text "
         "or a clause (REDIS_PWD mypass), never a word of prose (GITHUB_TOKEN is not set)",
         "(?m)" + word_start + name +
             R"re(\s++(?!(?:)re" QV_PROSE_WORDS
             R"re()(?![A-Za-z0-9]))[A-Za-z0-9+/_~-]++(?=[,;.)\]}]*+$|[,;.)\]}]++\s)(?C13))re"},
        {"a flag named after a secret and its value (--api-secret x, --basic_auth=user:pass, "
         "-password x); the same values as a quoted key",
         R"re((?:(?<![A-Za-z0-9_\\-])|(?<=\\[nrt]))(--?+)([A-Za-z_][A-Za-z0-9_.-]*+)(?:(?C21)(?:=|\s++))re" +
             not_a_secret("\\s;&|") +
             R"re((?!-)(?:"(?:[^"\\]++|\\.)*+"|'[^']*+'|[^\s;&]++)|(?C22)(?:=|\s++)(?!-))re" +
             cred_value + R"re((?![^\s;&|'"])))re",
         true},
        {"the value of a hyphenated header named after a secret (X-Api-Key: v), even glued to the "
         "word before it",
         R"re((?i)(?:(?<![A-Za-z0-9_\\-])|(?<=\\[nrt]))((?:[A-Za-z0-9]++-)++(?:key|token|secret))(?C11)\s*+:\s*+\K[^\s"';&]++)re"},
        {"an API key in a URL query, up to the next parameter (after \"key\" alone any value but "
         "words of lower-case letters, which name a setting: ?key=theme)",
         R"re((?i)[?&](?:api[_-]?key=\K[^&#\s"']++|key=\K(?!(?-i:[a-z]++[._-]?+)++(?![^&#\s"']))[^&#\s"']++))re"},
        {"the signature of a signed URL, up to the next parameter (a shared access signature, S3, "
         "Cloud Storage, CloudFront)",
         R"re((?i)[?&](?:sig|signature|x-amz-signature|x-goog-signature)=\K[^&#\s"']++)re"},
        {"the key of a storage connection string (AccountKey=, SharedAccessKey=) up to its \";\"",
         R"re((?i)(?<![A-Za-z0-9_])(?:Account|SharedAccess)Key=\K[^;\s"']++)re"},
        {"the text of an XML element named after a secret (<password>...</password>)",
         R"re(<([A-Za-z_][A-Za-z0-9_.-]*+)(?C11)(?:\s[^<>]*+)?+>\K)re" + not_a_secret("<") +
             R"re([^<]++(?=</\1\s*+>))re"},
        {"the value of an XML key/value attribute pair whose key is a secret name (<add "
         "key=\"MailPassword\" value=\"...\" />)",
         R"re((?<![\w-])(?:key|name)\s*+=\s*+(["'])([A-Za-z_][A-Za-z0-9_.:-]*+)\1(?C21)\s++value\s*+=\s*+(?:"\K[^"]++(?=")|'\K[^']++(?=')))re"},
        {"a request header inside an escaped text (a debug dump of a whole request): after \\r\\n "
         "or \\n the authorization header's scheme and credential; an SMTP AUTH's initial "
         "response and the answer to its password prompt",
         R"re(\\[nrt]\K(?i:(?:proxy-)?authorization)\s*+[=:]\s*+[A-Za-z][A-Za-z0-9-]*+\s++[^\s;&"'\\]++|\bAUTH\s++(?:PLAIN|LOGIN|XOAUTH2?|CRAM-MD5)\s++\K(?!(?:PLAIN|LOGIN|XOAUTH2?|CRAM-MD5|GSSAPI|NTLM|OAUTHBEARER)\b)[A-Za-z0-9+/]{4,}+={0,2}|(?:\b|(?<=\\[nrt]))334\s++UGFzc3dvcmQ6(?:\\r|\\n|\s)++\K[A-Za-z0-9+/]{4,}+={0,2})re"},
        // (b) Positional secrets of known tools.
        {"mysql or mariadb -p<password> (glued; -P is the port; the whole option)",
         flag_pattern(R"re(\b(?:mysql|mariadb)[a-z-]*+)re", "",
                      R"re(-p(?:"[^"]*+"|'[^']*+'|[^\s;&]++))re")},
        {"sshpass -p <password>", flag_pattern(R"re(\bsshpass)re", R"re(-p\s*+)re", word_value)},
        {"the password of a command-line tool's login (docker, podman, helm registry, az, cf, oc "
         "login -p <password>)",
         flag_pattern(R"re((?<=[a-z0-9]\s)(?<!-[A-Za-z]\s)login\b)re", R"re(-p\s*+)re",
                      word_value)},
        {"htpasswd -b: the password after the file and the user (after the user alone with -n), "
         "whatever other flags stand before or after -b",
         htpasswd_pattern(word_value)},
        {"the value of a configuration directive that takes a password (redis.conf requirepass and "
         "masterauth, sentinel auth-pass, keepalived auth_pass, HAProxy insecure-password), the "
         "last word of its line or clause",
         R"re((?<![\w-])(?:requirepass|masterauth|auth_pass|insecure-password|sentinel\h++auth-pass\h++[^\s;&|]++)\h++\K(?!(?:)re" QV_PROSE_WORDS
         R"re()(?![A-Za-z0-9])))re" +
             not_a_secret("\\s;&|") + word_value +
             R"re((?=\h*+(?:#[^\r\n]*+)?+(?:\z|[\r\n;&|]|\\[rn])))re"},
        {"redis-cli -a <password>",
         flag_pattern(R"re(\bredis-cli\b)re", R"re(-a\s*+)re", word_value)},
        {"ldapsearch, ldapadd and the other LDAP clients' -w <password>",
         flag_pattern(R"re(\bldap[a-z]++)re", R"re(-w\s*+)re", word_value)},
        {"the password of curl -u user:password",
         flag_pattern(
             R"re(\bcurl\b)re", R"re((?:-u|--user)(?:\s++|=)?)re",
             R"re((?:'[^':]*+:\K[^']++|"[^":]*+:\K[^"]++|[^\s:'";&|]*+:\K[^\s'";&|]++))re")},
        {"a pass phrase given as pass:<phrase> (openssl -passin, -passout, apksigner --ks-pass)",
         R"re((?<![^\s"'=])pass:\K[^\s"';&|]++)re"},
        {"zip's and unzip's -P <password>",
         flag_pattern(R"re((?<![\w./-])(?:un)?zip\b)re", R"re(-P\s*+)re", word_value)},
        {"rabbitmqctl add_user and change_password: the password after the user",
         flag_pattern(R"re(\brabbitmqctl\b)re",
                      R"re((?:add_user|change_password)\s++[^\s;&|]++\s++)re", word_value)},
        {"poetry config: http-basic.REPO's password after the user, pypi-token.REPO's token",
         flag_pattern(
             R"re(\bpoetry\b)re",
             R"re((?:http-basic\.[^\s;&|]++\s++[^\s;&|-][^\s;&|]*+|pypi-token\.[^\s;&|]++)\s++)re",
             word_value)},
        {"the password of user:password echoed into chpasswd",
         R"re(\b(?:echo|printf)\h++(?:-[a-z]++\h++)?+(["']?+)[^\s:'"|;&]++:\K[^\s'"|;&]++(?=\1\h*+\|\h*+(?:sudo\h++(?:-\S++\h++)*+)?chpasswd\b))re"},
        {"keytool's and jarsigner's store and key passwords",
         R"re((?<![^\s"'])-(?:src|dest|new)?+(?:store|key)pass\s++\K)re" + word_value},
        {"a password in SQL: PASSWORD '...' and IDENTIFIED BY '...'",
         R"re((?i)\b(?:PASSWORD|IDENTIFIED\s++BY)\s++\K'(?:[^'\\]++|\\.|'')*+')re"},
        {"the arguments of AUTH in a Redis monitor line",
         R"re((?i)"AUTH"\s++\K"(?:[^"\\]++|\\.)*+"(?:\s++"(?:[^"\\]++|\\.)*+")*+)re"},
        {"ngrok's auth token argument",
         R"re((?<![A-Za-z0-9_-])(?:add-)?authtoken\s++\K[^\s;&|'"]++)re"},
        {"a .netrc line: the password after machine and login",
         R"re(\bmachine\s++\S++(?:\s++(?:login|account)\s++\S++)*+\s++password\s++\K\S++)re"},
        {"a .pgpass line, host:port:database:user:password: the password (a MAC address is none)",
         R"re((?<![^\s"'=])(?![0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}(?![^\s"',;]))[^\s:"'=]++:(?:[0-9]{1,5}+|\*):[^\s:]++:[^\s:]++:\K[^\s"']++)re"},
    };
}

}  // namespace

RedactionPattern::RedactionPattern(std::string_view source, uint32_t match_limit, bool nests)
    : nests_(nests) {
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
    // The name rules ask of a name whether it is a secret's.
    pcre2_set_callout(limits_, check_name, nullptr);
}

RedactionPattern::~RedactionPattern() {
    pcre2_match_context_free(limits_);
    pcre2_code_free(code_);
}

RedactionPattern::RedactionPattern(RedactionPattern&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)),
      limits_(std::exchange(other.limits_, nullptr)),
      nests_(other.nests_) {}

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

// A run of 48 or more base64 characters, judged by its whole token (between white space, quotes
// or brackets): a token that reads as a file path (segments joined by "/", ending in a file name
// with an extension, optionally ":line" or ":line:col") is kept, as a traceback or a compiler
// names it; a segment holding such a run alone is none. The path is read once from the token's
// start and skipped; a run too short is skipped whole, as no run inside it is longer.
std::string base64_run() {
    const std::string segment =
        R"re((?:[A-Za-z0-9+]{1,47}+(?![A-Za-z0-9+])|[_.@~-]|[^\x00-\x7F\s"'`])++)re";
    std::string extension = "(?<=";
    for (int n = 1; n <= 12; ++n)
        extension +=
            (n > 1 ? "|" : "") + std::string(R"re(\.[A-Za-z0-9]{)re") + std::to_string(n) + "}";
    extension += ")";
    return R"re((?<![^\s"'`(\[<])/?+(?:)re" + segment + "/)++" + segment + extension +
           R"re((?::[0-9]++(?::[0-9]++)?+)?+(?=[)\]>,;:.]*+(?:[\s"'`\\]|\z))(*SKIP)(*FAIL)|[A-Za-z0-9+/]{48,}+={0,2}|[A-Za-z0-9+/]++(*SKIP)(*FAIL))re";
}

const std::vector<RedactionPattern>& redaction_patterns_headers() {
    static const std::vector<RedactionPattern> set = compile_set({
        R"re((?i)(?:set-cookie|cookie)\s*[:=].*)re",
        std::string(kJsonWebToken),
        // A boundary anywhere in a line, up to the line's last label end. When none follows a
        // run of five hyphens, none follows any later one in that line either: skip to its end.
        R"re(-----(?:[^\r\n]*PRIVATE KEY(?: BLOCK)?-----|[^\r\n]*+(*SKIP)(*FAIL)))re",
        base64_run(),
    });
    return set;
}

const std::vector<RedactionPattern>& redaction_patterns_added() {
    static const std::vector<RedactionPattern> set = [] {
        std::vector<RedactionPattern> out;
        for (const Rule& rule : rules())
            out.emplace_back(rule.pattern, kRedactionMatchLimit, rule.nests);
        return out;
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
