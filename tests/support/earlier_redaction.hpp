#pragma once
// The redaction of earlier rounds, their own code compiled beside today's (tests/support/earlier/
// holds each round's redaction.cpp and header as they were committed, each in a namespace of its
// own): the tests and the benchmark run them over the same texts as today's.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/redaction.hpp"

namespace qv::testing {

struct EarlierRound {
    const char* name;
    // What the round replaced in one text on a surface (false: definitions, true: one output
    // line), or nothing when a pattern could not finish.
    std::optional<std::vector<RedactedSpan>> (*hid)(std::string_view text, bool output);
    // What each of its patterns finds on its own in the original text, each match on its own:
    // leaves out what a pattern found only by reading over another's "[redacted]".
    std::optional<std::vector<RedactedSpan>> (*found)(std::string_view text, bool output);
    RedactedText (*redact_secrets)(std::string_view text);
    RedactedLines (*redact_log_lines)(std::span<const std::string> lines);
};

const EarlierRound& round_e992cdb();
const EarlierRound& round_b6ac914();
const EarlierRound& round_eea8ced();

}  // namespace qv::testing
