#include "agent/redaction.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/redaction_fixtures.hpp"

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
        {"hyphenated header name", "x-api-key: abc123", "x-api-key: [redacted]"},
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
    const std::string kPypi =
        "pypi-"
        "AgEIcHlwaS5vcmcCJDQ2YjFhNzYxLTQ5ZjctNGQ0Yy1hNjBiLTY0YzdkZDUzOTVhZAACKlszLCJhYmNkZWYiXQAABi"
        "B2Yz1hbGxvd2VkX3Byb2plY3Rz";
    const std::string kGoogleKey = "AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY";
    const std::string kGeocode = "https://maps.googleapis.com/maps/api/geocode/json?address=Berlin";
    const std::string kAzure = "DefaultEndpointsProtocol=https;AccountName=devstore;";
    const std::string kAzureKey =
        "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
    const std::string kDiscord =
        "Xk9-4fQ2_zLm8NpR3tVw6yBcD1eF5gH7jK0lMnOpQrStUvWxYz-aB3cD5eF7gH9iJ2kL4mN6";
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
        // A key block in a definition is one span; in output, every line of it is replaced.
        {"PGP private-key block", pgp, "[redacted]", keys},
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
        // The header set runs on output only: there a cookie is taken to the end of the line.
        {"cookie", "Set-Cookie: session=0123456789abcdef; Path=/", "Set-Cookie: [redacted]",
         "[redacted]"},
        {"PEM private-key block", pem, "[redacted]", kKey + "\n" + kKey + "\n" + kKey},
        {"digest", "sha256 " + kDigest, "sha256 " + kDigest, "sha256 [redacted]"},
        {"hyphenated header", "X-Api-Key: abc123", "X-Api-Key: [redacted]",
         "X-Api-Key: [redacted]"},
        // Spans an earlier rule hid, which a later one must not cut short.
        {"name then a setting", "auth_token password: hunter2", "auth_token [redacted]",
         "auth_token [redacted]"},
        {"name then a lower-case setting", "X_TOKEN secret: s3cr3t", "X_TOKEN [redacted]",
         "X_TOKEN [redacted]"},
        {"name then a setting with = and a space", "DB_KEY PASSWORD= hunter2", "DB_KEY [redacted]",
         "DB_KEY [redacted]"},
        // Numbers after a password, secret or token name are values.
        {"numeric password", "DB_PASSWORD=20231130", "[redacted]", "[redacted]"},
        {"numeric YAML password", "password: 12345678", "[redacted]", "[redacted]"},
        // Common forms.
        {"GitLab token in prose", "using glpat-Xq7rT2vY9zK4mN8pL3wB for gitlab",
         "using [redacted] for gitlab", "using [redacted] for gitlab"},
        {"npm token after a space",
         "npm config set //npm.example.com/:_authToken npm_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8",
         "npm config set //npm.example.com/:_authToken [redacted]",
         "npm config set //npm.example.com/:_authToken [redacted]"},
        {"PyPI token after -p", "twine upload -u __token__ -p " + kPypi,
         "twine upload -u __token__ -p [redacted]", "twine upload -u __token__ -p [redacted]"},
        {"docker login",
         "docker login -u bob -p dckr_pat_2b3e36beeb386dfdaacb9b46004ccb7c registry.example.com",
         "docker login -u bob -p [redacted] registry.example.com",
         "docker login -u bob -p [redacted] registry.example.com"},
        {"docker login with any password", "docker login -u bob -p d0ckerPw registry.example.com",
         "docker login -u bob -p [redacted] registry.example.com",
         "docker login -u bob -p [redacted] registry.example.com"},
        {"API key in a URL query", "curl '" + kGeocode + "&key=" + kGoogleKey + "'",
         "curl '" + kGeocode + "&key=[redacted]'", "curl '" + kGeocode + "&key=[redacted]'"},
        {"camelCase JSON key", R"({"apiKey": ")" + kGoogleKey + R"(", "projectId": "demo"})",
         R"({[redacted], "projectId": "demo"})", R"({[redacted], "projectId": "demo"})"},
        {"connection-string pair", kAzure + "AccountKey=" + kAzureKey + ";EndpointSuffix=x.net",
         kAzure + "AccountKey=[redacted];EndpointSuffix=x.net",
         kAzure + "AccountKey=[redacted];EndpointSuffix=x.net"},
        {".netrc line", "machine api.example.com login bob password n3trcS3cret",
         "machine api.example.com login bob password [redacted]",
         "machine api.example.com login bob password [redacted]"},
        {".pgpass line", "db.internal:5432:app:app:pgpassS3cret",
         "db.internal:5432:app:app:[redacted]", "db.internal:5432:app:app:[redacted]"},
        {"cookie header in a command",
         R"(curl -H "Cookie: sessionid=8f14e45fceea167a5a36dedd4bea2543" https://app.example.com)",
         R"(curl -H "Cookie: [redacted]" https://app.example.com)", R"(curl -H "[redacted])"},
        {"Slack webhook",
         "https://hooks.slack.com/services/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",
         "https://hooks.slack.com/services/T0AB12CDE/B0FG34HIJ/[redacted]",
         "https://hooks.slack.[redacted]"},
        {"Discord webhook", "https://discord.com/api/webhooks/112233445566778899/" + kDiscord,
         "https://discord.com/api/webhooks/112233445566778899/[redacted]",
         "https://discord.com/api/webhooks/112233445566778899/[redacted]"},
        {"sshpass -p", "sshpass -p 'sshS3cretPw' ssh deploy@host",
         "sshpass -p [redacted] ssh deploy@host", "sshpass -p [redacted] ssh deploy@host"},
        {"redis-cli -a", "redis-cli -h cache -a redisCliS3cret monitor",
         "redis-cli -h cache -a [redacted] monitor", "redis-cli -h cache -a [redacted] monitor"},
        {"curl -u", "curl -u admin:curlS3cretPw https://api.example.com/v1/items",
         "curl -u admin:[redacted] https://api.example.com/v1/items",
         "curl -u admin:[redacted] https://api.example.com/v1/items"},
        {"curl --user with a quoted pair", "curl --user 'admin:pw word' https://x",
         "curl --user 'admin:[redacted]' https://x", "curl --user 'admin:[redacted]' https://x"},
        {"webhook signing secret",
         "Your webhook signing secret is whsec_3f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c",
         "Your webhook signing secret is [redacted]", "Your webhook signing secret is [redacted]"},
        {"docker config auth",
         R"({"auths":{"registry.example.com":{"auth":"Ym9iOmRvY2tlclMzY3JldA=="}}})",
         R"({"auths":{"registry.example.com":{[redacted]}}})",
         R"({"auths":{"registry.example.com":{[redacted]}}})"},
        {"hex private key banner", "Private Key: 0x" + kDigest, "Private Key: [redacted]",
         "Private Key: [redacted]"},
        {"X-Api-Key header", R"(curl -H "X-Api-Key: xak_5f2d8a1c9e7b3f6a" https://api.example.com)",
         R"(curl -H "X-Api-Key: [redacted]" https://api.example.com)",
         R"(curl -H "X-Api-Key: [redacted]" https://api.example.com)"},
        // The setting rule has always taken a name's last word and the value.
        {"X-Auth-Token header", "X-Auth-Token: a1b2c3d4e5", "X-Auth-[redacted]",
         "X-Auth-[redacted]"},
        {"Private-Token header",
         "curl --header 'Private-Token: tok3nValue9' https://gitlab.example.com",
         "curl --header 'Private-[redacted] https://gitlab.example.com",
         "curl --header 'Private-[redacted] https://gitlab.example.com"},
        {"JSON password with an escaped quote", R"({"password":"ab\"cdS3cretTail"})",
         "{[redacted]}", "{[redacted]}"},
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
        // Two lines read as prose that the setting rule has always taken.
        {"token followed by a colon", "invalid token: signature has expired",
         "invalid [redacted] has expired", "invalid [redacted] has expired"},
        {"a limit named like a token", "max_tokens=4096", "[redacted]", "[redacted]"},
    };
    for (const auto& c : cases) {
        RedactedText definition = redact_secrets(c.in);
        EXPECT_EQ(definition.text, c.definition) << c.name;
        EXPECT_EQ(definition.changed, c.in != c.definition) << c.name;
        EXPECT_EQ(as_output(c.in), c.output) << c.name << " (output)";
    }
    // Prose, logs and flags that hold no secret come back unchanged on both surfaces.
    const std::string unchanged[] = {
        "Error: STRIPE_SECRET_KEY missing from environment, payments disabled",
        "WARN GITHUB_TOKEN is not set; using anonymous API access (60 requests/hour)",
        "column users.api_key does not exist",
        "a foreign_key constraint fails",
        R"({"model":"small","prompt_tokens":512,"completion_tokens":88,"total_tokens":600})",
        R"({"user":"bob","password_changed":true,"mfa":false})",
        "t.references :user, null: false, foreign_key: true",
        "foreign_key: null",
        R"({"api_token": null, "client_secret": false})",
        "The password must be at least 12 characters long",
        "KeyError: 'password'",
        "token bucket: 20 tokens left, refill 5/s",
        "Using SSH_KEY_PATH=/home/bob/.ssh/id_ed25519",
        "request 123e4567-e89b-12d3-a456-426614174000 done",
        "HEAD is now at 9fceb02d0ae598e95dc970b74767f19372d61af8",
        "docker run -p 5432:5432 postgres",
        "docker compose -p shop up",
        "redis-cli -p 6380 ping",
        "ssh -p 2222 deploy@host",
        "mysql -u root -p -P3306",
        "12:34:56",
        "fe80::1",
        "curl -u admin https://api.example.com",
        "X-Request-Id: 42",
    };
    for (const std::string& line : unchanged) {
        EXPECT_EQ(redact_secrets(line).text, line);
        EXPECT_EQ(as_output(line), line) << "(output)";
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

    std::vector<std::string> lines = {"before", endless, "MY_TOKEN abc123"};
    RedactedLines out = redact_log_lines(lines);
    EXPECT_TRUE(out.texts == (std::vector<std::string>{"before", "[redacted]", "[redacted]"}));

    // A pattern that stops at its limit ends the set: nothing after it runs over the text.
    std::vector<RedactionPattern> set;
    set.emplace_back("(?:a+)+$", 1000);
    set.emplace_back("never");
    EXPECT_EQ(redact_with(set, std::string(40, 'a') + "! never").text, "[redacted]");
    EXPECT_EQ(redact_with(set, "never aa").text, "[redacted] [redacted]");
}

// The text with each span replaced, as the redacted copy shows it.
std::string with_spans(const std::string& text, const std::vector<RedactedSpan>& spans) {
    std::string out;
    size_t copied = 0;
    for (const RedactedSpan& s : spans) {
        out += text.substr(copied, s.from - copied) + "[redacted]";
        copied = s.to;
    }
    return out + text.substr(copied);
}

// The first byte of an earlier span that the new spans leave shown, or npos.
size_t first_shown(const std::vector<RedactedSpan>& earlier, const std::vector<RedactedSpan>& now,
                   size_t size) {
    std::vector<bool> hidden(size);
    for (const RedactedSpan& s : now)
        for (size_t i = s.from; i < s.to; ++i) hidden[i] = true;
    for (const RedactedSpan& s : earlier)
        for (size_t i = s.from; i < s.to; ++i)
            if (!hidden[i]) return i;
    return std::string::npos;
}

// Texts built from pieces of secrets, names, separators and prose, redacted by the earlier set and
// by today's on both surfaces: no byte the earlier set hid is shown now. The spans each run
// reports are those its text shows replaced.
TEST(Redaction, NothingHiddenEarlierShows) {
    const std::vector<std::string> pieces = {
        "TOKEN",
        "password",
        "PASSWORD",
        "secret",
        "api_key",
        "ACCESS_KEY",
        "auth_token",
        "X_TOKEN",
        "DB_KEY",
        "DB_PASS",
        "MYSQL_PWD",
        "foreign_key",
        "authorization",
        "Authorization:",
        "Bearer",
        "Basic",
        "cookie",
        "Set-Cookie:",
        "X-Api-Key:",
        "X-Auth-Token",
        "Private-Token",
        "\"password\"",
        "'api_token'",
        "\"apiKey\"",
        "\"auth\"",
        "\"prompt_tokens\"",
        "sk-abcdefgh12",
        "ghp_16C7e42F",
        "github_pat_11AB",
        "AKIAIOSFODNN7EXAMPLE",
        "sk_live_51H8x",
        "xoxb-12-ab",
        "glpat-Xq7rT2vY9zK4mN8pL3wB",
        "npm_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8",
        "whsec_3f9a8b7c6d5e4f3a2b1c0d9e",
        "--token",
        "--password",
        "--api-key",
        "https://",
        "postgres://",
        "mongodb+srv://",
        "u:p@",
        "admin:",
        "@host",
        "mysql",
        "mariadb-dump",
        "-p",
        "-pS3cret",
        "-P3306",
        "sshpass",
        "docker",
        "login",
        "redis-cli",
        "-a",
        "curl",
        "-u",
        "machine",
        "h:5432:db:u:",
        "hooks.slack.com/services/",
        "T0AB/B0FG/",
        "key=",
        "?",
        "&",
        "AccountKey=",
        "Private Key:",
        "0x9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        "eyJhbGciOi",
        ".eyJzdWIiOiIx",
        ".SflKxwRJSMeKKF2QT4",
        "-----BEGIN RSA PRIVATE KEY-----",
        "-----END RSA PRIVATE KEY-----",
        "-----",
        "MIIEowIBAAKCAQEAqfXW8Vb2Ld9mQxYz1234567890abcdefABCDEF",
        "hunter2",
        "s3cr3t",
        "abc123",
        "true",
        "null",
        "12345",
        "is",
        "not",
        "set",
        "é",
        "\u2003",
        "\\\"",
        "[redacted]"};
    const std::vector<std::string> glue = {" ", " ", "",  "=", ":", ": ", "\"", "'",
                                           ";", "&", "|", ",", "{", "}",  "/",  "\t"};
    std::mt19937 random(20261218);
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    };
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        int count = std::uniform_int_distribution<int>(1, 10)(random);
        for (int i = 0; i < count; ++i) text += (i ? pick(glue) : "") + pick(pieces);
        SCOPED_TRACE(text);

        auto earlier = redacted_spans(testing::earlier_credentials(), text);
        ASSERT_TRUE(earlier);
        std::string earlier_text = text;
        for (const RedactionPattern& p : testing::earlier_credentials())
            earlier_text = replace_all_redacted(p, earlier_text).text;
        ASSERT_EQ(with_spans(text, *earlier), earlier_text);
        auto now = secret_spans(text);
        ASSERT_TRUE(now);
        ASSERT_EQ(first_shown(*earlier, *now, text.size()), std::string::npos);
        ASSERT_EQ(redact_secrets(text).text, with_spans(text, *now));

        auto earlier_line = redacted_spans(testing::earlier_output(), text);
        ASSERT_TRUE(earlier_line);
        auto now_line = output_line_spans(text);
        ASSERT_TRUE(now_line);
        ASSERT_EQ(first_shown(*earlier_line, *now_line, text.size()), std::string::npos)
            << "(output)";
        if (text.find("-----BEGIN") == std::string::npos) {
            ASSERT_EQ(redact_log_lines(std::vector<std::string>{text}).texts[0],
                      with_spans(text, *now_line));
        }
    }
}

// Each rule's prefix repeated to 64 KiB, with no secret in it, finishes within the step limit and
// comes back unchanged on both surfaces; a secret after it is still found.
TEST(Redaction, HostileTextsFinish) {
    for (const std::string& prefix : testing::kHostilePrefixes) {
        const std::string text = testing::repeated(prefix, 64 * 1024);
        SCOPED_TRACE(prefix);
        EXPECT_TRUE(secret_spans(text));
        EXPECT_TRUE(output_line_spans(text));
        EXPECT_TRUE(redact_secrets(text).text == text);
        EXPECT_TRUE(as_output(text) == text);
        EXPECT_TRUE(redact_secrets(text + " DB_PASSWORD=x").text == text + " [redacted]");
    }
    // A run of name characters as long, then a separator: the setting rule's look for its word
    // walks it once.
    const std::string name(64 * 1024 - 2, 'a');
    EXPECT_TRUE(redact_secrets(name + "=1").text == name + "=1");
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
