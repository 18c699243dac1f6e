#pragma once
// Redaction fixtures the tests and the benchmark share (header-only): spans and hostile texts.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/redaction.hpp"

namespace qv::testing {

// What the rules of e992cdb took as a credential where a plain word stood after a name and white
// space.
inline constexpr const char* kCredentialLikeE992cdb =
    R"re((?![/~.])(?=[A-Za-z0-9+/_.~-]*?[0-9])(?=[A-Za-z0-9+/_.~-]*?[A-Za-z])[A-Za-z0-9+/_.~-]{6,}+={0,2})re";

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
                                                          "\u2003",
                                                          "<password>",
                                                          "<password x",
                                                          "key=\"password\" ",
                                                          "\\r\\nauthorization;",
                                                          "AUTH PLAIN ;",
                                                          "334 UGFzc3dvcmQ6 ",
                                                          "requirepass is ",
                                                          "htpasswd -b ",
                                                          "a login ",
                                                          "?sig",
                                                          "auth: rejected ",
                                                          "artisan session:flush ",
                                                          "session::",
                                                          "'a' => ",
                                                          "AGE-SECRET-KEY-1",
                                                          "PASS: a b ",
                                                          "--- PASS: T (1s) ",
                                                          "PASS a/b.ts ",
                                                          "pass:\"\" ",
                                                          "htpasswd -b -c ",
                                                          "a.b/",
                                                          "a/b.c:1 ",
                                                          "a := ",
                                                          "proxy_set_header Authorization \"",
                                                          "jdbc:oracle:thin:a/",
                                                          "sqlplus / ",
                                                          "echo 'a:",
                                                          "AWS4-HMAC-SHA256 ",
                                                          "code=a ",
                                                          "SAMLResponse ",
                                                          "Unseal Key ",
                                                          "session = $1 "};

// Prefixes that each hold a secret: repeated, a rule takes every one (a name ending in key, each
// followed by the next as its value, quoted or not).
inline const std::vector<std::string> kHostileSecretPrefixes = {"\"a_key\":",
                                                                "password=x ",
                                                                "a_key=",
                                                                "<password>x",
                                                                "requirepass x\n",
                                                                "pass: x\n",
                                                                "\\r\\nauthorization: ",
                                                                "pass:\"",
                                                                "pass:",
                                                                "zip -P ",
                                                                "rabbitmqctl add_user a ",
                                                                "poetry config http-basic.a b ",
                                                                "?code=",
                                                                "Unseal Key 1:",
                                                                "::add-mask::",
                                                                "xapp-1-",
                                                                "a/"};

// The prefix repeated up to `size` bytes.
inline std::string repeated(const std::string& prefix, size_t size) {
    std::string text;
    while (text.size() + prefix.size() <= size) text += prefix;
    return text;
}

}  // namespace qv::testing
