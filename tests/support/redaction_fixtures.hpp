#pragma once
// Redaction fixtures the tests and the benchmark share (header-only): the pattern sets as they
// stood at 00719d5 and at e992cdb, copied word for word (nothing either hid may show now), and
// hostile texts.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/redaction.hpp"

namespace qv::testing {

// --- 00719d5: one credential set (and the header set for output), pattern by pattern. ---

inline std::string assignment_pattern_00719d5() {
    const std::string name_char = "[A-Z0-9_]";
    const std::string word =
        "(?:(?=" + name_char +
        "*?(?:TOKEN|SECRET|PASSWORD|PASSWD|API_KEY|ACCESS_KEY|_(?:PASS|PWD|KEY)(?!" + name_char +
        ")))" + name_char + "++|authorization)";
    auto quoted_name = [&](const std::string& quote) {
        return quote + "(?=" + name_char + "++" + quote + "\\s*+:)" + word + quote;
    };
    const std::string white_after = "(?<=_PASS|_PWD|_SECRET|_TOKEN|_KEY)\\s";
    const std::string quoted = R"((?:"[^"]*+"|'[^']*+')|)";
    return "(?i)(?:\\b(?=" + name_char + "++(?:\\s*+[=:]|" + white_after + "))" + word +
           "(?:\\s*+[=:]|" + white_after + "++)\\s*+(?:" + quoted +
           "[^\\s;&]++)|(?:" + quoted_name("\"") + "|" + quoted_name("'") +
           ")\\s*+:\\s*+(?:" + quoted + "[^\\s;&,}]++))";
}

inline constexpr const char* kJsonWebTokenEarlier =
    R"re(\beyJ[A-Za-z0-9_-]{5,}+(?:\.|(*SKIP)(*FAIL))[A-Za-z0-9_-]{8,}+(?:\.|(*SKIP)(*FAIL))[A-Za-z0-9_-]{8,}\b)re";

inline std::vector<std::string> credential_sources_00719d5() {
    return {
        R"re((?i)(?:https?|postgres(?:ql)?|mysql|redis|amqp)://[^\s/@]++@)re",
        R"re((?i)(?<![a-z0-9+.-])[a-z][a-z0-9+.-]*+://[^\s/@:]*+:\K[^\s/@]++(?=@))re",
        R"re((?i)\bBearer\s++[A-Za-z0-9._~+/-]++=*)re",
        R"re((?i)\bauthorization\s*+[=:]\s*+[A-Za-z][A-Za-z0-9-]*+\s++[^\s;&"']++)re",
        assignment_pattern_00719d5(),
        R"re(\b(?:sk-[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9_]+|github_pat_[A-Za-z0-9_]+|AKIA[A-Z0-9]{16}|(?:sk_live|sk_test|rk_live)_[A-Za-z0-9]+|xox[abprs]-[A-Za-z0-9-]+)\b)re",
        kJsonWebTokenEarlier,
        R"re((?i)(?:--(?:token|password|secret|api-key))(?:\s++|=)[^\s;&]++)re",
        R"re(\b(?:mysql|mariadb)[a-z-]*+(?:\s++[^\s;&|]++)*?\s++\K-p(?:"[^"]*+"|'[^']*+'|[^\s;&]++))re",
    };
}

// The header set, the same at both commits.
inline std::vector<std::string> header_sources_earlier() {
    return {
        R"re((?i)(?:set-cookie|cookie)\s*[:=].*)re",
        kJsonWebTokenEarlier,
        R"re(-----(?:[^\r\n]*PRIVATE KEY(?: BLOCK)?-----|[^\r\n]*+(*SKIP)(*FAIL)))re",
        R"re([A-Za-z0-9+/]{48,}={0,2})re",
    };
}

// --- e992cdb: the credential set (and headers) as above, and the added rules run beside it over
// the same text; what both took is replaced. ---

inline constexpr const char* kCredentialLikeE992cdb =
    R"re((?![/~.])(?=[A-Za-z0-9+/_.~-]*?[0-9])(?=[A-Za-z0-9+/_.~-]*?[A-Za-z])[A-Za-z0-9+/_.~-]{6,}+={0,2})re";

inline std::vector<std::string> credential_sources_e992cdb() {
    return {
        R"re((?i)(?:https?|postgres(?:ql)?|mysql|redis|amqp)://[^\s/@]++@)re",
        R"re((?i)\bBearer\s++[A-Za-z0-9._~+/-]++=*)re",
        R"re((?i)\bauthorization\s*+[=:]\s*+[A-Za-z][A-Za-z0-9-]*+\s++[^\s;&"']++)re",
        R"re((?i)\b(?=[A-Z0-9_]++\s*+[=:])(?:(?=[A-Z0-9_]*?(?:TOKEN|SECRET|PASSWORD|PASSWD|API_KEY|ACCESS_KEY))[A-Z0-9_]++|authorization)\s*+[=:]\s*+(?:"[^"]*+"|'[^']*+'|[^\s;&]++))re",
        R"re(\b(?:sk-[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9_]+|github_pat_[A-Za-z0-9_]+|AKIA[A-Z0-9]{16})\b)re",
        R"re((?i)(?:--(?:token|password|secret|api-key))(?:\s++|=)[^\s;&]++)re",
    };
}

inline std::string quoted_key_pattern_e992cdb() {
    const std::string name = R"re((["'])(?=[A-Za-z0-9_.-]++\1\s*+:)[A-Za-z0-9_.-]++)re";
    const std::string strong =
        R"re((?<=token|secret|passwd|password|_pass|-pass|_pwd|-pwd|api_key|api-key|apikey|access_key|access-key|accesskey|private_key|private-key|privatekey|"auth|'auth))re";
    const std::string weak = R"re((?<=_key|-key|(?-i:[a-z0-9]Key)))re";
    const std::string after = R"re(\1\s*+:\s*+)re";
    const std::string strong_value =
        R"re((?:"(?:[^"\\]++|\\.)*+"|'[^']*+'|(?!(?:true|false|null)(?![^\s,;&}\]]))[^\s,;&}\]]++))re";
    const std::string cred(kCredentialLikeE992cdb);
    const std::string weak_value =
        "(?:\"" + cred + "\"|'" + cred + "'|" + cred + "(?![^\\s,;&}\\]]))";
    return "(?i)" + name + "(?:" + strong + after + strong_value + "|" + weak + after + weak_value +
           ")";
}

inline std::string underscore_name_pattern_e992cdb() {
    return R"re((?i)\b[A-Z0-9]*+_[A-Z0-9_]*+(?<=_PASS|_PWD|_KEY|_SECRET|_TOKEN)(?:\s*+[=:]\s*+(?!(?:true|false|null)(?![^\s;&,}\]]))(?:"[^"]*+"|'[^']*+'|[^\s;&]++)|\s++)re" +
           std::string(kCredentialLikeE992cdb) + R"re((?![^\s;&"'])))re";
}

inline std::string flag_pattern_e992cdb(const std::string& command, const std::string& flag,
                                        const std::string& value) {
    std::string seen = value;
    for (size_t at; (at = seen.find("\\K")) != std::string::npos;) seen.erase(at, 2);
    return command + R"re((?:\s++(?!)re" + flag + seen + R"re()[^\s;&|]++)*+(?:\s++)re" + flag +
           R"re(\K)re" + value + R"re(|(*SKIP)(*FAIL)))re";
}

inline std::vector<std::string> added_sources_e992cdb() {
    const std::string value = R"re((?:"[^"]*+"|'[^']*+'|[^\s;&|]++))re";
    return {
        R"re(\b(?:(?:sk_live|sk_test|rk_live)_[A-Za-z0-9]++|xox[abprs]-[A-Za-z0-9-]++|glpat-[A-Za-z0-9_-]{20,}+|npm_[A-Za-z0-9]{36,}+|pypi-[A-Za-z0-9_-]{16,}+|dckr_pat_[A-Za-z0-9_-]{20,}+|whsec_[A-Za-z0-9+/=]{24,}+))re",
        kJsonWebTokenEarlier,
        R"re((?i)(?<![a-z0-9+.-])[a-z][a-z0-9+.-]*+://[^\s/@:]*+:\K[^\s/@]++(?=@))re",
        R"re(\bhooks\.slack\.com/(?:services|workflows)/(?:[A-Za-z0-9]++/)++\K[A-Za-z0-9]++)re",
        R"re((?i)\bdiscord(?:app)?\.com/api/webhooks/[0-9]++/\K[A-Za-z0-9_-]++)re",
        R"re(-----BEGIN [A-Z0-9 ]*+(?<=PRIVATE KEY|PRIVATE KEY BLOCK)-----(?:[^-]++|-(?!----END ))*+(?:-----END [A-Z0-9 ]*+-----)?)re",
        R"re((?i)\bprivate[ _-]?key\s*+[:=]\s*+\K(?:0x)?[0-9a-f]{64}+(?![0-9a-z]))re",
        R"re((?i)\b(?:set-)?cookie\s*+:\s*+\K[^"'\r\n]++)re",
        R"re((?i)(?<![A-Za-z0-9_-])(?:[A-Za-z0-9]++-)++(?:key|token|secret)\s*+:\s*+\K[^\s"';&]++)re",
        R"re((?i)[?&](?:api)?key=\K[^&#\s"']++)re",
        R"re((?i)(?<![A-Za-z0-9_])(?:Account|SharedAccess)Key=\K[^;\s"']++)re",
        quoted_key_pattern_e992cdb(),
        underscore_name_pattern_e992cdb(),
        flag_pattern_e992cdb(R"re(\b(?:mysql|mariadb)[a-z-]*+)re", "",
                             R"re(-p(?:"[^"]*+"|'[^']*+'|[^\s;&]++))re"),
        flag_pattern_e992cdb(R"re(\bsshpass)re", R"re(-p\s*+)re", value),
        flag_pattern_e992cdb(R"re(\bdocker\s++login\b)re", R"re(-p\s*+)re", value),
        flag_pattern_e992cdb(R"re(\bredis-cli\b)re", R"re(-a\s*+)re", value),
        flag_pattern_e992cdb(
            R"re(\bcurl\b)re", R"re((?:-u|--user)(?:\s++|=)?)re",
            R"re((?:'[^':]*+:\K[^']++|"[^":]*+:\K[^"]++|[^\s:'";&|]*+:\K[^\s'";&|]++))re"),
        R"re(\bmachine\s++\S++(?:\s++(?:login|account)\s++\S++)*+\s++password\s++\K\S++)re",
        R"re((?<![^\s"'=])[^\s:"']++:(?:[0-9]{1,5}+|\*):[^\s:]++:[^\s:]++:\K[^\s"']++)re",
    };
}

inline std::vector<RedactionPattern> compile_earlier(
    std::initializer_list<std::vector<std::string>> lists) {
    std::vector<RedactionPattern> set;
    for (const auto& list : lists)
        for (const std::string& source : list) set.emplace_back(source);
    return set;
}

// One earlier way of redacting a surface: sets run one after the other over the text, pattern
// by pattern over the previous result, each set over the original beside the others; a byte any
// set took is hidden. `patterns` holds each pattern as a set of its own.
struct EarlierSurface {
    std::vector<std::vector<RedactionPattern>> sets, patterns;
};

inline EarlierSurface earlier_surface(std::initializer_list<std::vector<std::string>> sets) {
    EarlierSurface surface;
    for (const auto& sources : sets) {
        surface.sets.push_back(compile_earlier({sources}));
        for (const std::string& source : sources)
            surface.patterns.push_back(compile_earlier({{source}}));
    }
    return surface;
}

inline std::vector<std::string> joined_sources(
    std::initializer_list<std::vector<std::string>> lists) {
    std::vector<std::string> all;
    for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
    return all;
}

inline const EarlierSurface& definitions_00719d5() {
    static const EarlierSurface surface = earlier_surface({credential_sources_00719d5()});
    return surface;
}

inline const EarlierSurface& output_00719d5() {
    static const EarlierSurface surface =
        earlier_surface({joined_sources({credential_sources_00719d5(), header_sources_earlier()})});
    return surface;
}

inline const EarlierSurface& definitions_e992cdb() {
    static const EarlierSurface surface =
        earlier_surface({credential_sources_e992cdb(), added_sources_e992cdb()});
    return surface;
}

inline const EarlierSurface& output_e992cdb() {
    static const EarlierSurface surface =
        earlier_surface({joined_sources({credential_sources_e992cdb(), header_sources_earlier()}),
                         added_sources_e992cdb()});
    return surface;
}

// The spans of the given sets in one text, in order of the sets, or nothing when a pattern could
// not finish. Over `sets` they are what the surface replaced; over `patterns` what each pattern
// finds in the original text, which leaves out what a pattern found only by reading over
// another's "[redacted]".
inline std::optional<std::vector<RedactedSpan>> earlier_spans(
    const std::vector<std::vector<RedactionPattern>>& sets, std::string_view text) {
    std::vector<RedactedSpan> all;
    for (const auto& set : sets) {
        auto spans = redacted_spans(set, text);
        if (!spans) return std::nullopt;
        all.insert(all.end(), spans->begin(), spans->end());
    }
    return all;
}

// The same spans, those that overlap joined.
inline std::vector<RedactedSpan> joined(std::vector<RedactedSpan> all) {
    std::sort(all.begin(), all.end(), [](const RedactedSpan& a, const RedactedSpan& b) {
        return a.from != b.from ? a.from < b.from : a.to < b.to;
    });
    std::vector<RedactedSpan> out;
    for (const RedactedSpan& s : all) {
        if (!out.empty() && s.from < out.back().to)
            out.back().to = std::max(out.back().to, s.to);
        else
            out.push_back(s);
    }
    return out;
}

// The text with each span replaced by "[redacted]", as the redacted copy shows it.
inline std::string with_spans(std::string_view text, const std::vector<RedactedSpan>& spans) {
    std::string out;
    size_t copied = 0;
    for (const RedactedSpan& s : spans) {
        out.append(text.substr(copied, s.from - copied));
        out += "[redacted]";
        copied = s.to;
    }
    out.append(text.substr(copied));
    return out;
}

// What an earlier surface returned for one text (the whole text "[redacted]" when a pattern could
// not finish).
inline std::string earlier_redacted(const EarlierSurface& surface, std::string_view text) {
    auto spans = earlier_spans(surface.sets, text);
    return spans ? with_spans(text, joined(*spans)) : std::string("[redacted]");
}

// Prefixes of the rules, each of which repeated holds no secret: repeated to a long text, each
// makes a rule start many times or walk far.
inline const std::vector<std::string> kHostilePrefixes = {"http://a",
                                                          "Bearer ;",
                                                          "authorization ",
                                                          "TOKEN_",
                                                          "AKIA ",
                                                          "--token;",
                                                          "cookie ",
                                                          "eyJ-",
                                                          "-----",
                                                          "abcdefghij ",
                                                          "npm_",
                                                          "sk_live ",
                                                          "a://b:",
                                                          "hooks.slack.com/services/",
                                                          "discord.com/api/webhooks/",
                                                          "-----BEGIN ",
                                                          "private key: ",
                                                          "x-",
                                                          "x-api-key ",
                                                          "?key",
                                                          "AccountKey ",
                                                          "\"password\"",
                                                          "\"a",
                                                          "'api_key' ",
                                                          "_KEY ",
                                                          "DB_KEY x ",
                                                          "mysql p ",
                                                          "mariadb p ",
                                                          "sshpass ",
                                                          "docker login ",
                                                          "redis-cli ",
                                                          "curl -u a ",
                                                          "machine x login y ",
                                                          "a:1 ",
                                                          "a:1:b:c ",
                                                          "é",
                                                          "\u2003"};

// Prefixes that each hold a secret: repeated, a rule takes every one (a name ending in key, each
// followed by the next as its value, quoted or not).
inline const std::vector<std::string> kHostileSecretPrefixes = {"\"a_key\":", "password=x ",
                                                                "a_key="};

// The prefix repeated up to `size` bytes.
inline std::string repeated(const std::string& prefix, size_t size) {
    std::string text;
    while (text.size() + prefix.size() <= size) text += prefix;
    return text;
}

}  // namespace qv::testing
