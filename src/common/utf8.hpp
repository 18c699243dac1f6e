#pragma once
// UTF-8 facts shared by every reader of outside text: the length of one well-formed character,
// lossy decoding (U+FFFD in place of each ill-formed piece, as program output is read), and
// splitting and trimming at Unicode white space.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Length of the well-formed UTF-8 character starting at text[i], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not well-formed).
size_t utf8_sequence(std::string_view text, size_t i);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// How many bytes at the end of text begin a multi-byte sequence that is not complete yet (0 to
// 3): a cut before them keeps a character whole.
size_t utf8_incomplete_tail(std::string_view text);

// The text with every maximal ill-formed subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Length of the Unicode white-space character (the White_Space property: tab to carriage return,
// space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// starting at text[i], or 0.
size_t unicode_space_at(std::string_view text, size_t i);

// Fields separated by runs of Unicode white space; leading and trailing space yields no field.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

// How many characters (Unicode scalar values) well-formed UTF-8 text holds.
size_t utf8_char_count(std::string_view text);

}  // namespace qv
