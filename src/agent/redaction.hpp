#pragma once
// Secret redaction of the text agent tools return: fixed PCRE2 pattern sets replace credentials
// with "[redacted]", and in service output every line of a private-key block (PEM or PGP)
// becomes "[redacted private key]". Only the copy for the agent changes; stored text never does.
// The credential set (and, for output, the header set) runs over each text as it has always been,
// pattern by pattern (save that its setting pattern takes no state word and no placeholder of SQL
// as a value and no "::" as a separator, and that its base64 run keeps a token that reads as a
// file path); beside it, each rule of one table (a secret name's value where the syntax makes the
// name a key, a known tool's positional secret, a value's shape) runs over the same original text.
// The result replaces the union of what all took, so no rule can show a part another hid. A
// pattern that fails to finish (its match limit reached) redacts the whole text: an unchecked text
// never leaves. The limit applies to each match attempt; the patterns are shaped so an attempt
// walks its text once, so a hostile text costs little: redaction runs under the agent host's lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace qv {

// Backtracking steps one match attempt may take from one start position. Every pattern walks a
// text of 64 KiB within it (about one step per byte at most).
inline constexpr uint32_t kRedactionMatchLimit = 100'000;

// One compiled pattern (UTF and UCP mode, LF as the only newline) with its match limit.
class RedactionPattern {
  public:
    // The patterns are fixed, so a pattern that does not compile is a programmer error (abort).
    // A pattern that `nests` may find a match inside the value of its previous one: the search goes
    // on after its last capture group (a name) instead of after the match, a few levels deep.
    explicit RedactionPattern(std::string_view source, uint32_t match_limit = kRedactionMatchLimit,
                              bool nests = false);
    ~RedactionPattern();
    RedactionPattern(RedactionPattern&& other) noexcept;
    RedactionPattern& operator=(RedactionPattern&&) = delete;
    RedactionPattern(const RedactionPattern&) = delete;

    pcre2_real_code_8* code() const { return code_; }
    pcre2_real_match_context_8* limits() const { return limits_; }
    bool nests() const { return nests_; }

  private:
    pcre2_real_code_8* code_;
    pcre2_real_match_context_8* limits_;
    bool nests_;
};

// The ordered sets, each compiled on first use and shared read-only by every thread after: the
// credential set, the header set (output only) and the rule table (both surfaces).
const std::vector<RedactionPattern>& redaction_patterns_credentials();
const std::vector<RedactionPattern>& redaction_patterns_headers();
const std::vector<RedactionPattern>& redaction_patterns_added();

// A part of the original text that the redacted copy replaces with one "[redacted]".
struct RedactedSpan {
    size_t from = 0, to = 0;
};

// What an ordered set replaces, pattern by pattern over the previous result, as spans of the
// original text in order (a match over an earlier "[redacted]" takes that one's whole span).
// Nothing when a pattern could not finish.
std::optional<std::vector<RedactedSpan>> redacted_spans(const std::vector<RedactionPattern>& set,
                                                        std::string_view text);

// The spans redact_secrets replaces, and those of one output line outside a key block.
std::optional<std::vector<RedactedSpan>> secret_spans(std::string_view text);
std::optional<std::vector<RedactedSpan>> output_line_spans(std::string_view line);

struct RedactedText {
    std::string text;
    bool changed = false;
};

// Every match of the pattern, left to right and never overlapping, becomes "[redacted]".
RedactedText replace_all_redacted(const RedactionPattern& pattern, std::string_view text);

// An ordered set, pattern by pattern over the whole text; `changed` when the result differs.
// A pattern that cannot finish makes the whole text "[redacted]" and ends the run.
RedactedText redact_with(const std::vector<RedactionPattern>& set, std::string_view text);

// A definition's text (command, path, URL, description): the credential set and the rule table.
RedactedText redact_secrets(std::string_view text);

struct RedactedLines {
    std::vector<std::string> texts;  // one per input line, in order
    bool changed = false;            // some line's text was changed
};

// The output lines of one read, oldest first: lines from one that opens a private-key block
// through the one that closes it are replaced whole; every other line gets the credential set,
// then the header set; beside them the header set alone and the rule table.
RedactedLines redact_log_lines(std::span<const std::string> lines);

}  // namespace qv
