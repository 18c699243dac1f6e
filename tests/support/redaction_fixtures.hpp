#pragma once
// Redaction fixtures the tests and the benchmark share (header-only): the patterns as they stood
// at c6fe172, and hostile texts.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "agent/redaction.hpp"

namespace qv::testing {

// The patterns as they stood at c6fe172, word for word, under that time's match limit: nothing
// they hid may show now.
inline constexpr uint32_t kEarlierMatchLimit = 10'000'000;

inline constexpr const char* kEarlierCredentialSources[] = {
    R"re((?i)(?:https?|postgres(?:ql)?|mysql|redis|amqp)://[^\s/@]+@)re",
    R"re((?i)\bBearer\s+[A-Za-z0-9._~+/-]+=*)re",
    R"re((?i)\bauthorization\s*[=:]\s*[A-Za-z][A-Za-z0-9-]*\s+[^\s;&"']+)re",
    R"re((?i)\b(?:[A-Z0-9_]*(?:TOKEN|SECRET|PASSWORD|PASSWD|API_KEY|ACCESS_KEY)[A-Z0-9_]*|authorization)\s*[=:]\s*(?:"[^"]*"|'[^']*'|[^\s;&]+))re",
    R"re(\b(?:sk-[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9_]+|github_pat_[A-Za-z0-9_]+|AKIA[A-Z0-9]{16})\b)re",
    R"re((?i)(?:--(?:token|password|secret|api-key))(?:\s+|=)[^\s;&]+)re",
};

inline constexpr const char* kEarlierHeaderSources[] = {
    R"re((?i)(?:set-cookie|cookie)\s*[:=].*)re",
    R"re(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)re",
    R"re(-----[^\r\n]*PRIVATE KEY-----)re",
    R"re([A-Za-z0-9+/]{48,}={0,2})re",
};

inline std::vector<RedactionPattern> compile_earlier(
    std::initializer_list<std::span<const char* const>> lists) {
    std::vector<RedactionPattern> set;
    for (auto list : lists)
        for (const char* source : list) set.emplace_back(source, kEarlierMatchLimit);
    return set;
}

// What a definition got: the credential set.
inline const std::vector<RedactionPattern>& earlier_credentials() {
    static const std::vector<RedactionPattern> set = compile_earlier({kEarlierCredentialSources});
    return set;
}

// What an output line outside a key block got: the credential set, then the header set.
inline const std::vector<RedactionPattern>& earlier_output() {
    static const std::vector<RedactionPattern> set =
        compile_earlier({kEarlierCredentialSources, kEarlierHeaderSources});
    return set;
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

// The prefix repeated up to `size` bytes.
inline std::string repeated(const std::string& prefix, size_t size) {
    std::string text;
    while (text.size() + prefix.size() <= size) text += prefix;
    return text;
}

}  // namespace qv::testing
