#pragma once
// The one line, field and number reader of the /proc, cgroup and socket-table parsers.

#include <charconv>
#include <string_view>
#include <system_error>
#include <vector>

namespace qv {

// Each line, in order, of the text split at "\n"; a last line without "\n" counts, an empty
// text has none.
template <class Line>
void for_each_line(std::string_view text, Line&& line) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        line(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

// The same lines as a list.
inline std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::string_view l) { lines.push_back(l); });
    return lines;
}

// Each field, in order, of the text split at runs of spaces, tabs and line feeds.
template <class Field>
void for_each_field(std::string_view text, Field&& field) {
    size_t i = 0;
    auto blank = [&](size_t k) { return text[k] == ' ' || text[k] == '\t' || text[k] == '\n'; };
    while (i < text.size()) {
        while (i < text.size() && blank(i)) ++i;
        size_t start = i;
        while (i < text.size() && !blank(i)) ++i;
        if (i > start) field(text.substr(start, i - start));
    }
}

// The same fields as a list.
inline std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> out;
    for_each_field(text, [&](std::string_view f) { out.push_back(f); });
    return out;
}

// The whole text as a number in the given base: no sign of its own, no blanks, nothing after it.
template <class T>
bool parse_whole_number(std::string_view s, T& out, int base = 10) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace qv
