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

// What an agent sees of one text on each surface: a definition (command, path, description: the
// credential set) and service output (line by line: credentials, headers and key blocks).
std::string as_output(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(text.substr(from, nl - from));
    lines.push_back(text.substr(from));
    const std::vector<std::string> texts = redact_log_lines(lines).texts;
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) out += (i ? "\n" : "") + texts[i];
    return out;
}

// Realistic secrets as they reach services' definitions and output, each with the text an agent
// gets on both surfaces; beside them, prose that must stay readable.
TEST(Redaction, SecretsOnEachSurface) {
    const std::string jwt =
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N";
    const std::string pgp =
        "-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: GnuPG v2\n\nlQOYBF5vXkABCAC5\n=Xk2p\n"
        "-----END PGP PRIVATE KEY BLOCK-----";
    const std::string pem =
        "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n"
        "-----END RSA PRIVATE KEY-----";
    std::string keys;
    for (int i = 0; i < 6; ++i) keys += (i ? "\n" : "") + kKey;
    struct Case {
        const char* name;
        std::string in, definition, output;
    };
    const Case cases[] = {
        // Forms that reached agents in the clear.
        {"secret after white space",
         "aws configure set aws_secret_access_key wJalrXUtnFEMI/K7MDENG",
         "aws configure set [redacted]", "aws configure set [redacted]"},
        {"URL of another scheme", "mongodb+srv://admin:S3cret@cluster0.example.net/app",
         "mongodb+srv://admin:[redacted]@cluster0.example.net/app",
         "mongodb+srv://admin:[redacted]@cluster0.example.net/app"},
        {"URL with TLS scheme", "rediss://default:AVNS_pw12@cache.example.com:6380",
         "rediss://default:[redacted]@cache.example.com:6380",
         "rediss://default:[redacted]@cache.example.com:6380"},
        {"name ending in _PASS", "DB_PASS=hunter2 node server.js", "[redacted] node server.js",
         "[redacted] node server.js"},
        {"name ending in _KEY", "STRIPE_KEY=sk_live_51H8xYzAbCdEf npm run dev",
         "[redacted] npm run dev", "[redacted] npm run dev"},
        {"Slack token", "SLACK_BOT=xoxb-1234567890-0987654321-AbCdEfGhIjKl ./bot",
         "SLACK_BOT=[redacted] ./bot", "SLACK_BOT=[redacted] ./bot"},
        {"JSON key", R"(curl -d '{"user":"bob","password":"hunter 2"}' localhost:3000/login)",
         R"(curl -d '{"user":"bob",[redacted]}' localhost:3000/login)",
         R"(curl -d '{"user":"bob",[redacted]}' localhost:3000/login)"},
        {"mysql -p", "mysql -uroot -pS3cret app", "mysql -uroot [redacted] app",
         "mysql -uroot [redacted] app"},
        {"JSON Web Token in a definition", "curl -H 'X-Session: " + jwt + "' localhost",
         "curl -H 'X-Session: [redacted]' localhost", "curl -H 'X-Session: [redacted]' localhost"},
        // Key blocks are a matter of output lines, as for PEM keys.
        {"PGP private-key block", pgp, pgp, keys},
        // More of the same forms.
        {"Stripe key alone", "curl -u sk_test_4eC39HqLyjWDarjtT1zdp7dc: https://api.stripe.com",
         "curl -u [redacted]: https://api.stripe.com",
         "curl -u [redacted]: https://api.stripe.com"},
        {"restricted Stripe key", "key rk_live_51H8xYzAbCdEf", "key [redacted]", "key [redacted]"},
        {"Slack user token", "xoxp-123-456-789-abcdef", "[redacted]", "[redacted]"},
        {"name ending in _PWD", "MYSQL_PWD=secret mysql -uroot", "[redacted] mysql -uroot",
         "[redacted] mysql -uroot"},
        {"underscore name and white space", "export GITHUB_TOKEN abc123 && run",
         "export [redacted] && run", "export [redacted] && run"},
        {"quoted YAML key", R"(  "db_pass": hunter2)", "  [redacted]", "  [redacted]"},
        {"single-quoted key", R"({'api_token': 'x y'})", "{[redacted]}", "{[redacted]}"},
        {"JSON number ends at the next member", R"({"api_token":12345,"user":"bob"})",
         R"({[redacted],"user":"bob"})", R"({[redacted],"user":"bob"})"},
        {"mariadb with a quoted password", "mariadb-dump -u root -p'pa ss' shop",
         "mariadb-dump -u root [redacted] shop", "mariadb-dump -u root [redacted] shop"},
        {"URL with an empty user", "amqps://:pw@queue:5671", "amqps://:[redacted]@queue:5671",
         "amqps://:[redacted]@queue:5671"},
        // Forms redacted before.
        {"database URL", "postgres://app:s3cret@db.internal:5432/app",
         "[redacted]db.internal:5432/app", "[redacted]db.internal:5432/app"},
        {"setting", "DATABASE_PASSWORD=s3cret rails s", "[redacted] rails s", "[redacted] rails s"},
        {"authorization header", "-> Authorization: Bearer " + jwt, "-> [redacted]",
         "-> [redacted]"},
        {"option", "deploy --token abc123", "deploy [redacted]", "deploy [redacted]"},
        {"GitHub token", "GH=ghp_16C7e42F292c6912E7710c838347Ae178B4a", "GH=[redacted]",
         "GH=[redacted]"},
        {"AWS key id", "id AKIAIOSFODNN7EXAMPLE", "id [redacted]", "id [redacted]"},
        {"AI service key", "OPENAI=sk-proj-abcdefgh12345678", "OPENAI=[redacted]",
         "OPENAI=[redacted]"},
        // The header set runs on output only.
        {"cookie", "Set-Cookie: session=0123456789abcdef; Path=/",
         "Set-Cookie: session=0123456789abcdef; Path=/", "[redacted]"},
        {"PEM private-key block", pem, pem, kKey + "\n" + kKey + "\n" + kKey},
        {"digest", "sha256 " + kDigest, "sha256 " + kDigest, "sha256 [redacted]"},
        // Hyphenated header names stay, as before.
        {"hyphenated header", "X-Api-Key: abc123", "X-Api-Key: abc123", "X-Api-Key: abc123"},
        // Prose.
        {"password in prose", "password for bob", "password for bob", "password for bob"},
        {"tokens in prose", "512 tokens in 3 s", "512 tokens in 3 s", "512 tokens in 3 s"},
        {"URLs without a password", "see https://example.com/docs or ssh://git@github.com/x",
         "see https://example.com/docs or ssh://git@github.com/x",
         "see https://example.com/docs or ssh://git@github.com/x"},
        {"sk_ inside a word", "disk_test_results task_live_report xxoxb-1",
         "disk_test_results task_live_report xxoxb-1",
         "disk_test_results task_live_report xxoxb-1"},
        {"mysql port and prompt", "mysql -uroot -P3306 -p app", "mysql -uroot -P3306 -p app",
         "mysql -uroot -P3306 -p app"},
        {"PWD without an underscore", "PWD=/srv/app OLDPWD=/srv", "PWD=/srv/app OLDPWD=/srv",
         "PWD=/srv/app OLDPWD=/srv"},
        {"underscore name with nothing after", "missing STRIPE_KEY", "missing STRIPE_KEY",
         "missing STRIPE_KEY"},
        {"name in the middle of a run", "SSH_KEY_PATH ~/.ssh/id", "SSH_KEY_PATH ~/.ssh/id",
         "SSH_KEY_PATH ~/.ssh/id"},
    };
    for (const auto& c : cases) {
        RedactedText definition = redact_secrets(c.in);
        EXPECT_EQ(definition.text, c.definition) << c.name;
        EXPECT_EQ(definition.changed, c.in != c.definition) << c.name;
        EXPECT_EQ(as_output(c.in), c.output) << c.name << " (output)";
    }
}

// A run of "TOKEN" with no "=" once made the assignment pattern backtrack over every split of the
// run; now the run is scanned once, and what follows it is still found.
TEST(Redaction, HostileRunsAreScannedOnce) {
    std::string hostile;
    for (int i = 0; i < 20000; ++i) hostile += "TOKEN";
    EXPECT_EQ(redact_secrets("safe " + hostile + " DB_PASSWORD=x").text,
              "safe " + hostile + " [redacted]");
    std::string quoted = "\"" + hostile + "\" \"" + hostile + " A_KEY=1";
    EXPECT_EQ(redact_secrets(quoted).text, "\"" + hostile + "\" \"" + hostile + " [redacted]");
}

// A text that no pattern finishes within its limit (here a setting whose name is longer than the
// lookahead for its word may scan) is redacted whole rather than returned unchecked, on both
// surfaces; later lines are redacted on their own. The same run without a separator after it
// finishes.
TEST(Redaction, MatchLimitRedactsTheWholeText) {
    const std::string endless = std::string(size_t{20} * kRedactionMatchLimit, 'a') + "=1";
    EXPECT_EQ(redact_secrets(endless.substr(0, endless.size() - 2) + " x").changed, false);
    RedactedText r = redact_secrets("safe prefix " + endless);
    EXPECT_TRUE(r.text == "[redacted]") << r.text.substr(0, 40) << "...";
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(redact_secrets("TOKENTOKEN").text, "TOKENTOKEN");  // short runs finish normally

    std::vector<std::string> lines = {"before", endless, "MY_TOKEN abc"};
    RedactedLines out = redact_log_lines(lines);
    EXPECT_TRUE(out.texts == (std::vector<std::string>{"before", "[redacted]", "[redacted]"}));

    // A pattern that stops at its limit ends the set: nothing after it runs over the text.
    std::vector<RedactionPattern> set;
    set.emplace_back("(?:a+)+$", 1000);
    set.emplace_back("never");
    EXPECT_EQ(redact_with(set, std::string(40, 'a') + "! never").text, "[redacted]");
    EXPECT_EQ(redact_with(set, "never aa").text, "[redacted] [redacted]");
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
        {"key boundary after a run of hyphens",
         {"---------- x -----END RSA PRIVATE KEY----- tail", "-----\r-----BEGIN x"},
         {"[redacted] tail", "-----\r-----BEGIN x"},
         true},
        {"JSON Web Token after runs without dots",
         {"eyJ-eyJ-eyJ- x-eyJhbGciOi.eyJzdWIiOiIx.SflKxwRJSMeKKF2QT4 eyJhbGciOi.eyJ-eyJ"},
         {"eyJ-eyJ-eyJ- x-[redacted] eyJhbGciOi.eyJ-eyJ"},
         true},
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
