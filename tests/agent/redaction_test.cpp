#include "agent/redaction.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kKey = "[redacted private key]";

TEST(Redaction, CredentialSet) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"nothing to find", "npm run dev -- --port 3000", "npm run dev -- --port 3000"},
        {"database URL", "postgres://admin:hunter2@db.local:5432/app",
         "[redacted]db.local:5432/app"},
        {"URL without user", "open https://example.com/a@b", "open https://example.com/a@b"},
        {"setting with =", "DB_PASSWORD=hunter2 npm start", "[redacted] npm start"},
        {"lower-case setting with :", "db_password: hunter2", "[redacted]"},
        {"double-quoted value with spaces", "API_TOKEN=\"two words here\" next", "[redacted] next"},
        {"single-quoted value", "SECRET_KEY='a b' x", "[redacted] x"},
        {"query string", "curl 'https://x.test/cb?code=1&access_token=abc&state=2'",
         "curl 'https://x.test/cb?code=1&[redacted]&state=2'"},
        {"value ends at ;", "PASSWD=abc;echo ok", "[redacted];echo ok"},
        {"hyphenated header name", "x-api-key: abc123", "x-api-key: abc123"},
        {"command-line option", "run --api-key abc123 --verbose", "run [redacted] --verbose"},
        {"option with =", "--api-key=s3cret;echo", "[redacted];echo"},
        {"the setting pattern comes first", "--password=s3cret", "--[redacted]"},
        {"bearer", "Bearer abc.def-ghi==", "[redacted]"},
        {"authorization header keeps no token", "curl -H 'Authorization: Bearer abc.def'",
         "curl -H '[redacted]"},
        {"authorization header with another scheme", "curl -H 'Authorization: Basic dXNlcjpwYXNz'",
         "curl -H '[redacted]'"},
        {"the word basic alone", "Basic setup done", "Basic setup done"},
        {"two settings", "A_TOKEN=1 B_SECRET=2", "[redacted] [redacted]"},
        {"OpenAI-style key", "key sk-abcdefgh12 end", "key [redacted] end"},
        {"key glued to a letter", "xsk-abcdefgh12", "xsk-abcdefgh12"},
        {"key too short", "sk-abc", "sk-abc"},
        {"GitHub classic token", "ghp_abc123 ghs_X", "[redacted] [redacted]"},
        {"GitHub fine-grained token", "github_pat_11ABC_def", "[redacted]"},
        {"AWS key id", "AKIAABCDEFGHIJKLMNOP", "[redacted]"},
        {"AWS key id one short", "AKIAABCDEFGHIJKLMNO", "AKIAABCDEFGHIJKLMNO"},
        {"vendor forms are case-sensitive", "akiaabcdefghijklmnop", "akiaabcdefghijklmnop"},
        {"a digest is no credential", "check " + kDigest, "check " + kDigest},
        {"non-ASCII value", "пароль PASSWORD=секрет", "пароль [redacted]"},
        // Unicode word boundaries: a letter before the name joins it to one word.
        {"word boundary after a non-ASCII letter", "éAPI_TOKEN=x éghp_abc",
         "éAPI_TOKEN=x éghp_abc"},
        // Unicode white space ends an unquoted value.
        {"value ends at an em space", "API_TOKEN=abc\u2003rest", "[redacted]\u2003rest"},
    };
    for (const auto& c : cases) {
        RedactedText r = redact_secrets(c.in);
        EXPECT_EQ(r.text, c.out) << c.name;
        EXPECT_EQ(r.changed, c.in != c.out) << c.name;
    }
}

TEST(Redaction, ReplaceAllTakesEveryMatchOfOnePattern) {
    const RedactionPattern& urls = redaction_patterns_credentials()[0];
    RedactedText r = replace_all_redacted(urls, "a http://u:p@h b redis://v:q@i c");
    EXPECT_EQ(r.text, "a [redacted]h b [redacted]i c");
    EXPECT_TRUE(r.changed);
    r = replace_all_redacted(urls, "no URL here");
    EXPECT_EQ(r.text, "no URL here");
    EXPECT_FALSE(r.changed);
}

// A run of "TOKEN" with no "=" makes the assignment pattern backtrack quadratically; the match
// limit stops it and the whole text is redacted rather than returned unchecked.
TEST(Redaction, MatchLimitRedactsTheWholeText) {
    std::string hostile;
    for (int i = 0; i < 20000; ++i) hostile += "TOKEN";
    RedactedText r = redact_secrets("safe prefix " + hostile);
    EXPECT_TRUE(r.text == "[redacted]") << r.text.substr(0, 40) << "...";
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(redact_secrets("TOKENTOKEN").text, "TOKENTOKEN");  // short runs finish normally

    std::vector<std::string> lines = {"before", hostile, "DB_PASSWORD=x"};
    RedactedLines out = redact_log_lines(lines);
    EXPECT_TRUE(out.texts == (std::vector<std::string>{"before", "[redacted]", "[redacted]"}));
}

TEST(Redaction, LogLines) {
    struct Case {
        const char* name;
        std::vector<std::string> in, out;
        bool changed;
    };
    const Case cases[] = {
        {"nothing to find", {"listening on :3000", ""}, {"listening on :3000", ""}, false},
        {"key block, then a normal line",
         {"start", "-----BEGIN RSA PRIVATE KEY-----", "MIIEowIBAAKCAQEA",
          "-----END RSA PRIVATE KEY-----", "Bearer abc"},
         {"start", kKey, kKey, kKey, "[redacted]"},
         true},
        {"block never closed",
         {"-----BEGIN PRIVATE KEY-----", "abc", "def"},
         {kKey, kKey, kKey},
         true},
        {"block opened before the returned lines",
         {std::string(60, 'Q'), "short", "-----END PRIVATE KEY-----", "after"},
         {"[redacted]", "short", "[redacted]", "after"},
         true},
        {"one line opens and closes",
         {"-----BEGIN PRIVATE KEY-----x-----END PRIVATE KEY-----", "after"},
         {kKey, "after"},
         true},
        {"boundaries are case-sensitive",
         {"-----begin private key-----"},
         {"-----begin private key-----"},
         false},
        {"a public key is no block",
         {"-----BEGIN PUBLIC KEY-----", "abc"},
         {"-----BEGIN PUBLIC KEY-----", "abc"},
         false},
        {"cookie to the end of the line",
         {"GET / Cookie: sid=abc; theme=dark"},
         {"GET / [redacted]"},
         true},
        {"cookie inside a longer word", {"mycookie=1"}, {"my[redacted]"}, true},
        {"JSON Web Token",
         {"token eyJhbGciOi.eyJzdWIiOiIx.SflKxwRJSMeKKF2QT4"},
         {"token [redacted]"},
         true},
        {"a digest in output", {"sha " + kDigest}, {"sha [redacted]"}, true},
        {"credentials come first", {"DB_PASSWORD=x"}, {"[redacted]"}, true},
    };
    for (const auto& c : cases) {
        RedactedLines r = redact_log_lines(c.in);
        EXPECT_EQ(r.texts, c.out) << c.name;
        EXPECT_EQ(r.changed, c.changed) << c.name;
    }
}

}  // namespace
}  // namespace qv
