#pragma once
// UTF-8 well-formedness, written once: the length of one well-formed sequence (shortest form,
// no surrogates, nothing above U+10FFFF) and the check of a whole text.

#include <cstddef>
#include <string_view>

namespace qv {

// Length (1 to 4) of the well-formed sequence that starts at text[i], or 0 when there is none
// (also when it is cut short by the end of the text).
size_t utf8_sequence_length(std::string_view text, size_t i);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// How many bytes at the end of text begin a multi-byte sequence that is not complete yet (0 to
// 3): a cut before them keeps a character whole.
size_t utf8_incomplete_tail(std::string_view text);

// text without the Unicode white space (White_Space property) at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace qv
