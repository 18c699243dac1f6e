#pragma once
// Secret redaction of the text agent tools return: fixed PCRE2 pattern sets replace credentials
// with "[redacted]", and in service output every line of a private-key block (PEM or PGP)
// becomes "[redacted private key]". Only the copy for the agent changes; stored text never does.
// A pattern that fails to finish (its match limit reached) redacts the whole text: an unchecked
// text never leaves. The limit is low and the patterns are shaped to scan each run of name
// characters once, so a hostile text costs little: redaction runs under the agent host's lock.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace qv {

// Backtracking steps one match attempt may take from one start position. The longest text a
// definition holds (a command of 8192 bytes) needs a small fraction of it.
inline constexpr uint32_t kRedactionMatchLimit = 100'000;

// One compiled pattern (UTF and UCP mode, LF as the only newline) with its match limit.
class RedactionPattern {
  public:
    // The patterns are fixed, so a pattern that does not compile is a programmer error (abort).
    explicit RedactionPattern(std::string_view source, uint32_t match_limit = kRedactionMatchLimit);
    ~RedactionPattern();
    RedactionPattern(RedactionPattern&& other) noexcept;
    RedactionPattern& operator=(RedactionPattern&&) = delete;
    RedactionPattern(const RedactionPattern&) = delete;

    pcre2_real_code_8* code() const { return code_; }
    pcre2_real_match_context_8* limits() const { return limits_; }

  private:
    pcre2_real_code_8* code_;
    pcre2_real_match_context_8* limits_;
};

// The two ordered sets, each compiled on first use and shared read-only by every thread after.
const std::vector<RedactionPattern>& redaction_patterns_credentials();
const std::vector<RedactionPattern>& redaction_patterns_headers();

struct RedactedText {
    std::string text;
    bool changed = false;
};

// Every match of the pattern, left to right and never overlapping, becomes "[redacted]".
RedactedText replace_all_redacted(const RedactionPattern& pattern, std::string_view text);

// An ordered set, pattern by pattern over the whole text; `changed` when the result differs.
// A pattern that cannot finish makes the whole text "[redacted]" and ends the run.
RedactedText redact_with(const std::vector<RedactionPattern>& set, std::string_view text);

// redact_with over the credential set.
RedactedText redact_secrets(std::string_view text);

struct RedactedLines {
    std::vector<std::string> texts;  // one per input line, in order
    bool changed = false;            // some line's text was changed
};

// The output lines of one read, oldest first: lines from one that opens a private-key block
// through the one that closes it are replaced whole; every other line gets the credential set,
// then the header set.
RedactedLines redact_log_lines(std::span<const std::string> lines);

}  // namespace qv
