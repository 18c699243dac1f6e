#include "agent/redaction.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>

#include "support/earlier_redaction.hpp"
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
// these names or values, a span of exactly one of these texts, a value of lower-case words after
// one of the `plain_words_after` names, a plain word after a name and white space (the earlier
// white-space rule took any next word), a duration after a name and white space (a test runner's
// time after a package), a name that ends a path (`after_path`), a tag's word (a name of one
// plain word and ":", glued to a command's namespace of lower-case words, "session:flush", or
// before prose with a word that is no credential, "auth: rejected for carol"), a test runner's
// status in its closed syntaxes ("PASS: 12"), a placeholder of SQL as the value ("= $1"), or a
// part of a file path (a token of segments joined by "/" that ends in a file name with an
// extension, optionally ":line" or ":line:col").
struct Unhides {
    std::set<std::string> names, values, texts, plain_words_after;
    bool word_after_white_space = false, durations = false, tags = false, after_path = false,
         test_statuses = false, placeholders = false, paths = false;
};

struct CorpusRow {
    std::string what, text, definition, output;
    bool innocent = false;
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
                r.innocent = true;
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
                for (const auto& n : u.value("plain_words_after", nlohmann::json::array()))
                    c.unhides.plain_words_after.insert(n.get<std::string>());
                c.unhides.word_after_white_space |= u.value("word_after_white_space", false);
                c.unhides.durations |= u.value("durations", false);
                c.unhides.tags |= u.value("tags", false);
                c.unhides.after_path |= u.value("after_path", false);
                c.unhides.test_statuses |= u.value("test_statuses", false);
                c.unhides.placeholders |= u.value("placeholders", false);
                c.unhides.paths |= u.value("paths", false);
            }
            c.rows.push_back(std::move(r));
        }
        // Innocent lines in the shapes real tools print, one file per family, each line a row.
        for (const auto& file :
             std::filesystem::directory_iterator(QUORVANE_TEST_FIXTURES "/redaction/innocent")) {
            std::ifstream lines(file.path());
            for (std::string line; std::getline(lines, line);)
                if (!line.empty())
                    c.rows.push_back({file.path().stem().string(), line, line, line, true});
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
    std::string name, separator, value, first_word;
    bool white_space = false;
};

Pair as_pair(std::string_view span) {
    static const std::regex form(R"(^\\?["']?([A-Za-z0-9_.-]+)\\?["']?(\s*[=:]\s*|\s+)(.*)$)");
    static const std::regex bare(R"(^["']?(.*?)["']?[,;.)]*$)");
    std::cmatch m, v;
    Pair p;
    if (!std::regex_match(span.begin(), span.end(), m, form)) return p;
    p.name = m[1];
    p.separator = m[2];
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

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// `after` is the text that follows the span.
bool unhidden_on_purpose(std::string_view span, std::string_view after, const Unhides& u) {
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
    static const std::regex plain_words("(?:[a-z]+[._-]?)+");
    if (u.plain_words_after.count(p.name) && std::regex_match(p.value, plain_words)) return true;
    // A value ends where an earlier rule may have read on ("<unset>,|next"); state words are the
    // same in any letter case.
    for (const std::string& v : u.values)
        if (lower(p.value.substr(0, v.size())) == lower(v) &&
            (p.value.size() == v.size() ||
             !std::isalnum(static_cast<unsigned char>(p.value[v.size()]))))
            return true;
    static const std::regex duration("[0-9.]+(?:ns|us|µs|ms|s|m|h)");
    if (u.durations && p.white_space && std::regex_match(p.first_word, duration)) return true;
    // A tag of one plain word with ":" glued to a namespace, or before prose with a value that is
    // no credential.
    static const std::regex plain_word("[A-Za-z]+"), prose_after(R"(^[ \t]+[^\s};&|#)\]])"),
        namespace_words("[a-z]+(?:[-_:][a-z]+)*");
    if (u.tags && std::regex_match(p.name, plain_word) && p.separator.front() == ':' &&
        ((p.separator == ":" && std::regex_match(p.first_word, namespace_words)) ||
         (p.separator != ":" && !credential_like(p.first_word) &&
          std::regex_search(after.begin(), after.end(), prose_after))))
        return true;
    static const std::regex placeholder(R"(\$[0-9]+|\?|:[A-Za-z_][A-Za-z0-9_]*)");
    if (u.placeholders && !p.white_space && std::regex_match(p.value, placeholder)) return true;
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

// Whether a test runner's status in one of its closed syntaxes starts at `at`: go test's
// "--- PASS: TestName (0.02s)", jest's "PASS path/to/file.test.ts", a count ("# PASS:  12").
bool test_status_at(std::string_view text, size_t at) {
    static const std::regex go(R"(^PASS:[ \t]+\S+[ \t]+\([0-9.]+ ?m?s\))"),
        jest(R"(^PASS[ \t]+(?:[\w.@~+-]+/)*[\w.@~+-]*\.[A-Za-z]{1,4}(?:[ \t]+\(|[ \t]*$))"),
        count(R"(^PASS:[ \t]*[0-9]+[ \t]*(?:[,;]|\\[rn]|$))");
    const size_t end = text.find_first_of("\r\n", at);
    const std::string line(text.substr(at, end == std::string_view::npos ? end : end - at));
    return (at >= 4 && text.substr(at - 4, 4) == "--- " && std::regex_search(line, go)) ||
           std::regex_search(line, jest) || std::regex_search(line, count);
}

// Whether the span lies in a token (between white space, quotes or brackets) that reads as a
// file path: segments joined by "/", ending in a file name with an extension, optionally
// ":line" or ":line:col", then punctuation.
bool in_file_path(std::string_view text, const RedactedSpan& s) {
    static const std::regex path(
        R"(^/?(?:[\w.@~+-]+/)+[\w.@~+-]*\.[A-Za-z0-9]{1,12}(?::[0-9]+(?::[0-9]+)?)?[)\]>,;:.]*$)");
    const std::string_view ends = " \t\r\n\"'`([<\\";
    size_t from = s.from, to = s.to;
    while (from > 0 && ends.find(text[from - 1]) == std::string_view::npos) --from;
    while (to < text.size() && ends.find(text[to]) == std::string_view::npos) ++to;
    return std::regex_match(std::string(text.substr(from, to - from)), path);
}

// Whether byte i is part of an escaped line break, tab or quotation mark ("\\n"): white space of
// an escaped text.
bool in_escape(std::string_view text, size_t i) {
    auto escaped = [&](size_t at) {
        return at + 1 < text.size() && text[at] == '\\' &&
               std::string_view("nrt\"").find(text[at + 1]) != std::string_view::npos;
    };
    return escaped(i) || (i > 0 && escaped(i - 1));
}

// The first earlier span that shows a byte now and is not shown on purpose (or, with
// `on_purpose`, is), or "". A byte counts when the earlier round hid it and one of its patterns
// finds it in the original text (not only by reading over another's "[redacted]"); each such match
// counts on its own. White space or a separator between two hidden parts tells nothing.
std::string first_lost(std::string_view text, const std::vector<RedactedSpan>& hid,
                       const std::vector<RedactedSpan>& found, const std::vector<RedactedSpan>& now,
                       bool on_purpose,
                       const std::function<bool(std::string_view)>& earlier_hides_alone) {
    const Unhides& u = corpus().unhides;
    std::vector<bool> hidden_now(text.size()), hidden_then(text.size());
    for (const RedactedSpan& s : now)
        for (size_t i = s.from; i < s.to; ++i) hidden_now[i] = true;
    for (const RedactedSpan& s : hid)
        for (size_t i = s.from; i < s.to; ++i) hidden_then[i] = true;
    for (const RedactedSpan& s : found) {
        std::string_view span = text.substr(s.from, s.to - s.from);
        // A name read together with the letter of an escape before it ("\\n--key=x" as the name
        // "n--key") that the same round hides nothing of without that letter; a name that ends a
        // path ("internal/auth 0.02s").
        const bool before_escape =
            s.from > 0 && text[s.from - 1] == '\\' &&
            std::string_view("nrt").find(text[s.from]) != std::string_view::npos;
        const bool shown = (before_escape && !earlier_hides_alone(span.substr(1))) ||
                           (u.after_path && s.from > 0 && text[s.from - 1] == '/') ||
                           (u.test_statuses && test_status_at(text, s.from)) ||
                           (u.paths && in_file_path(text, s)) ||
                           unhidden_on_purpose(span, text.substr(s.to), u) ||
                           unhidden_on_purpose(with_name_before(text, s), text.substr(s.to), u);
        for (size_t i = s.from; i < s.to; ++i)
            if (hidden_then[i] && !hidden_now[i] &&
                !std::isspace(static_cast<unsigned char>(text[i])) && !in_escape(text, i) &&
                std::string_view(",;&|").find(text[i]) == std::string_view::npos &&
                shown == on_purpose)
                return std::string(span);
    }
    return "";
}

// Whether `now` hides a byte other than white space that `hid` showed.
bool hides_more(std::string_view text, const std::vector<RedactedSpan>& hid,
                const std::vector<RedactedSpan>& now) {
    std::vector<bool> then(text.size());
    for (const RedactedSpan& s : hid)
        for (size_t i = s.from; i < s.to; ++i) then[i] = true;
    for (const RedactedSpan& s : now)
        for (size_t i = s.from; i < s.to; ++i)
            if (!then[i] && !std::isspace(static_cast<unsigned char>(text[i]))) return true;
    return false;
}

// One earlier round on one surface.
struct Surface {
    const testing::EarlierRound& round;
    bool output;
};

const std::vector<Surface>& surfaces() {
    static const std::vector<Surface> all = {
        {testing::round_e992cdb(), false}, {testing::round_e992cdb(), true},
        {testing::round_b6ac914(), false}, {testing::round_b6ac914(), true},
        {testing::round_eea8ced(), false}, {testing::round_eea8ced(), true}};
    return all;
}

std::string surface_name(const Surface& s) {
    return std::string(s.round.name) + (s.output ? " output" : " definitions");
}

// Builds a text from a form: each "N" becomes the name, each "V" the value.
std::string filled(const std::string& form, const std::string& name, const std::string& value) {
    std::string out;
    for (char c : form) out += c == 'N' ? name : c == 'V' ? value : std::string(1, c);
    return out;
}

// Texts built from pieces of secrets, names, separators and prose.
std::vector<std::string> generated_texts() {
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
                                            "token_type",
                                            "_PWD",
                                            "__TOKEN",
                                            "DB_PASSWORD_",
                                            "_auth",
                                            "_api_key_",
                                            "session",
                                            "Session",
                                            "credentials",
                                            "secretKey",
                                            "sig",
                                            "X-Amz-Signature",
                                            "PASS",
                                            "AUTH",
                                            "passphrase",
                                            "sessionid",
                                            "bind_password",
                                            "AuthLDAPBindPassword"};
    const std::vector<std::string> forms = {
        "N=V",      "N: V",        "N:V",        "N V",
        "\"N\": V", "'N': V",      "\"N\":V",    "--N V",
        "--N=V",    "-N V",        "export N V", "N=V,",
        "?N=V&x=1", ";N=V;",       "{ N: V }",   "&N=V",
        "$N=V",     "${N}=V",      "`N`: V",     "\\\"N\\\": V",
        "\\nN: V",  "\\r\\nN: V",  "N => V",     "'N' => V",
        ":N => V",  "<N>V</N>",    "N V\\n",     "\\\"N\\\":\\\"V\\\"",
        "N:\"V\"",  "{a:1,N:'V'}", "N := V",     "N ?= V",
        "N += V",   "N \"V\";",    "  N \"V\"",  "WHERE N = V"};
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
                                             "`x y`",
                                             "admin:pw",
                                             "emails.high",
                                             "user:42:profile",
                                             "\"\"",
                                             "AKIAIOSFODNN7EXAMPLE",
                                             "eyJhbGciOi.eyJzdWIiOiIx.SflKxwRJSMeKKF2QT4",
                                             "Bearer abc.def",
                                             "x",
                                             "Zq8%2BtT5w%3D91",
                                             "p%40ss%21word",
                                             "%2Fetc%2Fpasswd",
                                             "$DB_PASS",
                                             "${DB_PASSWORD}",
                                             "_s3cret_",
                                             "__init__",
                                             "\\\"hunter2\\\"",
                                             "\\\"a b\\\"",
                                             "hunter2\\r\\n",
                                             "expired",
                                             "DENIED",
                                             "memory",
                                             "oauth2",
                                             "prompt",
                                             "destroyed",
                                             "$1",
                                             "?",
                                             ":sid",
                                             "flush",
                                             "p4ssw0rd!",
                                             "AbCd\\\"rest",
                                             "blue heron river"};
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
        "\u2003",
        "\\r\\nAuthorization: Basic dXNlcjpwYXNz\\r\\n",
        "AUTH PLAIN AGJvYgBwdw==",
        "requirepass r3disPw",
        "htpasswd -b /etc/htpw carol pw",
        "cf login -u carol -p pw",
        "?se=1&sig=Zq8%2Bt&sp=r",
        "<add key=\"MailPassword\" value=\"pw\" />",
        "AGE-SECRET-KEY-1QYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQ9",
        "--- PASS: TestRefreshSession (0.02s)",
        "ok  \tshop.example/internal/auth\t0.021s",
        "test session::cache::evicts_old ... ok",
        "Auth::Middleware#call",
        "php artisan session:flush",
        "auth: rejected for user carol",
        "status=403 auth=denied",
        "--- PASS: TestV2Login (0.02s)",
        " PASS  src/auth/session2.test.ts (5.123 s)",
        "# PASS:  12",
        "htpasswd -b -c /etc/htpw webadmin pw",
        "htpasswd -n -b webadmin pw;",
        "File \"/usr/lib/python3/dist-packages/django/core/management/commands/runserver.py\"",
        "src/components/checkout/PaymentSummaryCard/PaymentSummaryCard.tsx:12:3",
        "(/home/dev/work/monorepo/packages/checkout/src/components/Summary.test.tsx:41:7)",
        "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEYabcdefghijklmnop+q/rstuv==",
        "proxy_set_header Authorization \"Basic dXNlcjpwYXNz\";",
        "jdbc:oracle:thin:scott/tiger9@//db:1521/ORCL",
        "zip -P s3cretZip b.zip",
        "rabbitmqctl add_user shop Rb1tPw",
        "poetry config http-basic.private carol P0etryPw",
        "echo 'carol:Ch4ngeMe' | chpasswd",
        "Authorization: AWS4-HMAC-SHA256 "
        "Credential=AKIDEXAMPLE/20260101/us-east-1/s3/aws4_request, "
        "SignedHeaders=host, Signature=fe5f80f77d5fa3be",
        "?code=SplxlOBeZQQYbYS6WxSbIA&state=x",
        "SAMLResponse=PHNhbWxw",
        "Unseal Key 1: 4jYbl2CBIv6SpkKj",
        "::add-mask::hunter2",
        "xapp-1-A0123456789-1234567890123-abcdef",
        "WHERE session_id = $1"};
    const std::vector<std::string> glue = {" ", " ",  "; ", " && ", ", ",     "&",
                                           "|", "\t", "",   "\\n",  "\\r\\n", "\\\""};
    std::mt19937 random(20261224);
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    };
    std::vector<std::string> texts;
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        int count = std::uniform_int_distribution<int>(1, 6)(random);
        for (int i = 0; i < count; ++i) {
            std::string part = pick(pieces);
            if (random() % 3 != 0) part = filled(pick(forms), pick(names), pick(values));
            text += (i ? pick(glue) : "") + part;
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

// The corpus and the generated texts, redacted by the rounds at e992cdb and at b6ac914 and by
// today's, on both surfaces: no byte that a pattern of either earlier round finds in a text is
// shown now, except where an innocent row of the corpus says why; every innocent row either round
// kept is kept. The counts per round are printed.
TEST(Redaction, NothingHiddenEarlierShows) {
    std::vector<std::string> texts = generated_texts();
    const size_t generated = texts.size();
    for (const CorpusRow& row : corpus().rows)
        if (!row.innocent) texts.push_back(row.text);
    struct Count {
        size_t lost = 0, shown_on_purpose = 0, hidden_more = 0, innocents = 0, innocents_kept = 0;
    };
    std::vector<Count> counts(surfaces().size());
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        auto now = secret_spans(text);
        auto now_line = output_line_spans(text);
        ASSERT_TRUE(now && now_line);
        ASSERT_EQ(redact_secrets(text).text, testing::with_spans(text, *now));
        if (text.find("-----BEGIN") == std::string::npos && text.find('\n') == std::string::npos) {
            ASSERT_EQ(as_output(text), testing::with_spans(text, *now_line));
        }
        for (size_t k = 0; k < surfaces().size(); ++k) {
            const Surface& s = surfaces()[k];
            auto hid = s.round.hid(text, s.output);
            auto found = s.round.found(text, s.output);
            ASSERT_TRUE(hid && found) << surface_name(s);
            const auto& mine = s.output ? *now_line : *now;
            auto hides_alone = [&](std::string_view part) {
                auto spans = s.round.hid(part, s.output);
                return !spans || !spans->empty();
            };
            std::string lost = first_lost(text, *hid, *found, mine, false, hides_alone);
            EXPECT_EQ(lost, "") << surface_name(s);
            counts[k].lost += !lost.empty();
            counts[k].shown_on_purpose +=
                !first_lost(text, *hid, *found, mine, true, hides_alone).empty();
            counts[k].hidden_more += hides_more(text, *hid, mine);
        }
    }
    for (const CorpusRow& row : corpus().rows) {
        if (!row.innocent) continue;
        for (size_t k = 0; k < surfaces().size(); ++k) {
            const Surface& s = surfaces()[k];
            auto hid = s.round.hid(row.text, s.output);
            ASSERT_TRUE(hid);
            counts[k].innocents++;
            counts[k].innocents_kept += hid->empty();
            auto mine = s.output ? output_line_spans(row.text) : secret_spans(row.text);
            ASSERT_TRUE(mine);
            EXPECT_TRUE(!hid->empty() || mine->empty()) << surface_name(s) << " kept " << row.text;
        }
    }
    for (size_t k = 0; k < surfaces().size(); ++k) {
        const Count& c = counts[k];
        std::printf(
            "against %s: %zu texts (%zu generated), %zu lose a hidden byte, %zu show a "
            "part on purpose, %zu hide more; innocent rows kept then %zu of %zu\n",
            surface_name(surfaces()[k]).c_str(), texts.size(), generated, c.lost,
            c.shown_on_purpose, c.hidden_more, c.innocents_kept, c.innocents);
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
