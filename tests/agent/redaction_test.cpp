#include "agent/redaction.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>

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
        {"hyphenated header name", "x-api-key: abc123", "[redacted]"},
        {"command-line option", "run --api-key abc123 --verbose", "run [redacted] --verbose"},
        {"option with =", "--api-key=s3cret;echo", "[redacted];echo"},
        {"the setting pattern comes first", "--password=s3cret", "[redacted]"},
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

// What an earlier round hid in an innocent row and is shown now on purpose: any span with one of
// these names or values, a span of exactly one of these texts, or a plain word after a name and
// white space (the earlier white-space rule took any next word).
struct Unhides {
    std::set<std::string> names, values, texts;
    bool word_after_white_space = false;
};

struct CorpusRow {
    std::string what, text, definition, output;
};

struct Corpus {
    std::vector<CorpusRow> rows;
    Unhides unhides;
};

// The corpus of secret forms and innocent lines, each with the text an agent must get on each
// surface: every change of a rule runs all of it.
const Corpus& corpus() {
    static const Corpus loaded = [] {
        Corpus c;
        std::ifstream in(QUORVANE_TEST_FIXTURES "/redaction/corpus.json");
        const auto rows = nlohmann::json::parse(in);
        for (const auto& row : rows) {
            CorpusRow r;
            r.what = row.at("what").get<std::string>();
            if (row.contains("innocent")) {
                r.text = r.definition = r.output = row.at("innocent").get<std::string>();
            } else {
                r.text = row.at("text").get<std::string>();
                r.definition = row.at("definition").get<std::string>();
                r.output = row.value("output", r.definition);
            }
            if (row.contains("unhide")) {
                const auto& u = row.at("unhide");
                for (const auto& n : u.value("names", nlohmann::json::array()))
                    c.unhides.names.insert(n.get<std::string>());
                for (const auto& v : u.value("values", nlohmann::json::array()))
                    c.unhides.values.insert(v.get<std::string>());
                for (const auto& t : u.value("texts", nlohmann::json::array()))
                    c.unhides.texts.insert(t.get<std::string>());
                c.unhides.word_after_white_space |= u.value("word_after_white_space", false);
            }
            c.rows.push_back(std::move(r));
        }
        return c;
    }();
    return loaded;
}

TEST(Redaction, CorpusOnEachSurface) {
    ASSERT_GT(corpus().rows.size(), 100u);
    for (const CorpusRow& row : corpus().rows) {
        RedactedText definition = redact_secrets(row.text);
        EXPECT_EQ(definition.text, row.definition) << row.what << ": " << row.text;
        EXPECT_EQ(definition.changed, row.text != row.definition) << row.what;
        EXPECT_EQ(as_output(row.text), row.output) << row.what << " (output): " << row.text;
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

// A span an earlier round hid split into its name, separator and value ("DB_PASS=x",
// "\"apiKey\": \"x\"", "GITHUB_TOKEN is"); an empty name when it is no such pair. The value is
// given without its quotes and the punctuation after it.
struct Pair {
    std::string name, value, first_word;
    bool white_space = false;
};

Pair as_pair(std::string_view span) {
    static const std::regex form(R"(^["']?([A-Za-z0-9_.-]+)["']?(\s*[=:]\s*|\s+)(.*)$)");
    static const std::regex bare(R"(^["']?(.*?)["']?[,;.)]*$)");
    std::cmatch m, v;
    Pair p;
    if (!std::regex_match(span.begin(), span.end(), m, form)) return p;
    p.name = m[1];
    const std::string rest = m[3];
    p.value = std::regex_match(rest.c_str(), v, bare) ? v[1].str() : rest;
    p.first_word = rest.substr(0, rest.find_first_of(" \t\n"));
    p.white_space = m[2].str().find_first_of("=:") == std::string::npos;
    return p;
}

// A word that the earlier rules took as a credential after white space.
bool credential_like(const std::string& word) {
    static const RedactionPattern whole(std::string("^") + testing::kCredentialLikeE992cdb + "$");
    return replace_all_redacted(whole, word).changed;
}

bool unhidden_on_purpose(std::string_view span, const Unhides& u) {
    for (const std::string& t : u.texts)
        if (span.substr(0, t.size()) == t &&
            (span.size() == t.size() || !std::isalnum(static_cast<unsigned char>(span[t.size()]))))
            return true;
    Pair p = as_pair(span);
    if (p.name.empty()) return false;
    // A name glued to what stood before it ("abc.defprompt_tokens") is the same name.
    for (const std::string& n : u.names)
        if (p.name.size() >= n.size() && p.name.compare(p.name.size() - n.size(), n.size(), n) == 0)
            return true;
    // A value ends where an earlier rule may have read on ("<unset>,|next").
    for (const std::string& v : u.values)
        if (p.value.substr(0, v.size()) == v &&
            (p.value.size() == v.size() ||
             !std::isalnum(static_cast<unsigned char>(p.value[v.size()]))))
            return true;
    return u.word_after_white_space && p.white_space && !credential_like(p.first_word);
}

// The span with the name before it, when a rule kept that name readable ("sort-key: " before
// "x").
std::string_view with_name_before(std::string_view text, const RedactedSpan& s) {
    size_t from = s.from;
    while (from > 0 && std::string_view(" \t=:\"'").find(text[from - 1]) != std::string_view::npos)
        --from;
    size_t name_end = from;
    while (from > 0 && (std::isalnum(static_cast<unsigned char>(text[from - 1])) ||
                        std::string_view("_.-").find(text[from - 1]) != std::string_view::npos))
        --from;
    if (from == name_end) return text.substr(s.from, s.to - s.from);
    if (from > 0 && (text[from - 1] == '"' || text[from - 1] == '\'')) --from;
    return text.substr(from, s.to - from);
}

// The first earlier span that shows a byte now and is not shown on purpose, or "". A byte counts
// when the earlier round hid it and one of its patterns finds it in the original text (not only
// by reading over another's "[redacted]"); each such match counts on its own. White space or a
// separator between two hidden parts tells nothing.
std::string first_lost(std::string_view text, const std::vector<RedactedSpan>& hid,
                       const std::vector<RedactedSpan>& found,
                       const std::vector<RedactedSpan>& now) {
    std::vector<bool> hidden_now(text.size()), hidden_then(text.size());
    for (const RedactedSpan& s : now)
        for (size_t i = s.from; i < s.to; ++i) hidden_now[i] = true;
    for (const RedactedSpan& s : hid)
        for (size_t i = s.from; i < s.to; ++i) hidden_then[i] = true;
    for (const RedactedSpan& s : found) {
        std::string_view span = text.substr(s.from, s.to - s.from);
        for (size_t i = s.from; i < s.to; ++i)
            if (hidden_then[i] && !hidden_now[i] &&
                !std::isspace(static_cast<unsigned char>(text[i])) &&
                std::string_view(",;&|").find(text[i]) == std::string_view::npos &&
                !unhidden_on_purpose(span, corpus().unhides) &&
                !unhidden_on_purpose(with_name_before(text, s), corpus().unhides))
                return std::string(span);
    }
    return "";
}

// Texts built from pieces of secrets, names, separators and prose, redacted by the rounds at
// 00719d5 and at e992cdb and by today's, on both surfaces: no byte that a pattern of either
// earlier round finds is shown now, except where a corpus row says why.
TEST(Redaction, NothingHiddenEarlierShows) {
    // A form is a name, a separator and a value; beside forms stand whole commands and prose.
    const std::vector<std::string> names = {"TOKEN",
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
                                            "REDIS_PWD",
                                            "SECRET_KEY",
                                            "app_key",
                                            "SENTRY_KEY",
                                            "apiKey",
                                            "authorization",
                                            "Authorization",
                                            "auth",
                                            "pass",
                                            "PIN",
                                            "X-Api-Key",
                                            "X-Auth-Token",
                                            "Private-Token",
                                            "client-key-data",
                                            "AccountKey",
                                            "key",
                                            "foreign_key",
                                            "routing_key",
                                            "sort-key",
                                            "partitionKey",
                                            "object_key",
                                            "prompt_tokens",
                                            "password_changed",
                                            "api-secret",
                                            "basic_auth",
                                            "user",
                                            "port",
                                            "token_type"};
    const std::vector<std::string> forms = {
        "N=V",   "N: V", "N:V",        "N V",  "\"N\": V", "'N': V", "\"N\":V", "--N V",
        "--N=V", "-N V", "export N V", "N=V,", "?N=V&x=1", ";N=V;",  "{ N: V }"};
    const std::vector<std::string> values = {"hunter2",
                                             "s3cr3t",
                                             "abc123",
                                             "mypass",
                                             "changeme",
                                             "20231130",
                                             "true",
                                             "null",
                                             "<unset>",
                                             "required",
                                             "is",
                                             "missing",
                                             "sk_live_51H8xYz",
                                             "glpat-Xq7rT2vY9zK4mN8pL3wB",
                                             "\"Basic dXNlcjpwYXNzd29yZA==\"",
                                             "'Token 9f8e7d6c5b4a39281706'",
                                             "'a b'",
                                             "\"x y\"",
                                             "admin:pw",
                                             "emails.high",
                                             "user:42:profile",
                                             "\"\"",
                                             "AKIAIOSFODNN7EXAMPLE",
                                             "eyJhbGciOi.eyJzdWIiOiIx.SflKxwRJSMeKKF2QT4",
                                             "Bearer abc.def",
                                             "x"};
    const std::vector<std::string> pieces = {
        "mysql -uroot -pS3cret app",
        "sshpass -p 'pw' ssh h",
        "redis-cli -h c -a pw monitor",
        "docker login -u bob -p pw r",
        "curl -u admin:pw https://x",
        "ldapsearch -x -w pw -b dc=x",
        "postgres://app:s3cret@db:5432/app",
        "mongodb+srv://a:pw@h/x",
        "h:5432:db:u:pgpw",
        "mac=02:42:ac:11:00:02",
        "machine h login bob password pw",
        "Set-Cookie: sid=abc; Path=/",
        "-----BEGIN RSA PRIVATE KEY-----",
        "MIIEowIBAAKCAQEAqfXW8Vb2Ld9mQxYz1234567890abcdefABCDEF",
        "https://hooks.slack.com/services/T0AB/B0FG/vQ8xZ2mN",
        "app:pw@tcp(127.0.0.1:3306)/shop",
        "-passout pass:pw",
        "-storepass pw",
        "WITH PASSWORD 'pw'",
        "\"AUTH\" \"default\" \"pw\"",
        "add-authtoken 2bXk9Lq3",
        "is not set",
        "GET /a?key=theme&user=42",
        "12:34:56",
        "é",
        "\u2003"};
    const std::vector<std::string> glue = {" ", " ", "; ", " && ", ", ", "&", "|", "\t", ""};
    struct Surface {
        const char* name;
        const testing::EarlierSurface& earlier;
        bool output;
    };
    const Surface surfaces[] = {
        {"00719d5 definitions", testing::definitions_00719d5(), false},
        {"00719d5 output", testing::output_00719d5(), true},
        {"e992cdb definitions", testing::definitions_e992cdb(), false},
        {"e992cdb output", testing::output_e992cdb(), true},
    };
    std::mt19937 random(20261224);
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    };
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        int count = std::uniform_int_distribution<int>(1, 6)(random);
        for (int i = 0; i < count; ++i) {
            std::string part = pick(pieces);
            if (random() % 3 != 0) {
                part = pick(forms);
                part.replace(part.find('N'), 1, pick(names));
                part.replace(part.rfind('V'), 1, pick(values));
            }
            text += (i ? pick(glue) : "") + part;
        }
        SCOPED_TRACE(text);
        auto now = secret_spans(text);
        auto now_line = output_line_spans(text);
        ASSERT_TRUE(now && now_line);
        ASSERT_EQ(redact_secrets(text).text, testing::with_spans(text, *now));
        if (text.find("-----BEGIN") == std::string::npos) {
            ASSERT_EQ(as_output(text), testing::with_spans(text, *now_line));
        }
        for (const Surface& s : surfaces) {
            auto hid = testing::earlier_spans(s.earlier.sets, text);
            auto found = testing::earlier_spans(s.earlier.patterns, text);
            ASSERT_TRUE(hid && found) << s.name;
            EXPECT_EQ(first_lost(text, *hid, *found, s.output ? *now_line : *now), "") << s.name;
        }
    }
}

// Each rule's prefix repeated to 64 KiB finishes within the step limit on both surfaces; one that
// holds no secret comes back unchanged, and a secret after it is still found.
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
    // Runs that hold secrets throughout finish too (no match limit reached).
    for (const std::string& prefix : testing::kHostileSecretPrefixes) {
        const std::string text = testing::repeated(prefix, 64 * 1024);
        SCOPED_TRACE(prefix);
        EXPECT_TRUE(secret_spans(text));
        EXPECT_TRUE(output_line_spans(text));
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
         {"[redacted]"},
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
