#pragma once
// Turns captured terminal output into plain text plus styled runs, without a terminal emulator.
// SGR colours and attributes become `StyledSpan` runs; every other escape sequence is removed.
// The style in force is owned by the caller, so colours carry over from one line to the next.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace qv {

using Rgb = std::array<uint8_t, 3>;

struct AnsiStyle {
    std::optional<uint8_t> fg;  // palette index: 0-7 normal, 8-15 bright
    std::optional<uint8_t> bg;
    std::optional<Rgb> fg_rgb;
    std::optional<Rgb> bg_rgb;
    bool bold = false;
    bool dim = false;
    bool italic = false;
    bool underline = false;
    bool reverse = false;

    bool operator==(const AnsiStyle&) const = default;
    bool plain() const { return *this == AnsiStyle{}; }
};

// One run of text in one style.
struct StyledSpan {
    std::string text;
    AnsiStyle style;

    bool operator==(const StyledSpan&) const = default;
};

struct AnsiText {
    std::string text;
    // Empty when nothing in the input was styled.
    std::vector<StyledSpan> spans;
};

// Plain text and styled runs of one piece of output. `style` is read at entry and left as the
// style in force at the end. A sequence cut between two calls is not joined.
AnsiText parse_ansi(std::string_view input, AnsiStyle& style);

// The numbers of an SGR parameter text: split at ";", each field a number of at most 65535
// with an optional leading "+"; any other field reads as 0.
std::vector<uint16_t> parse_sgr_params(std::string_view params);

// The plain text of the last `limit` lines of `text`, newest first, each parsed with a fresh
// style. A line ends at LF (a CR before it is removed too); a trailing piece without LF counts.
std::vector<std::string> plain_output_lines(std::string_view text, size_t limit);

// {"text", then "fg", "bg", "fg_rgb", "bg_rgb", "bold", "dim", "italic", "underline",
// "reverse"}, each of those only when set.
OrderedJson to_json(const StyledSpan& span);

}  // namespace qv
