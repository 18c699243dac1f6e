#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qv {

namespace {

unsigned char byte_at(std::string_view text, size_t i) {
    return static_cast<unsigned char>(text[i]);
}

// The range the second byte of a sequence led by `lead` must lie in, and the sequence length;
// length 0 for a byte that cannot lead one.
struct LeadRule {
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
};

LeadRule lead_rule(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {2};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (b >= 0xE1 && b <= 0xEF) return {3};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    if (b >= 0xF1 && b <= 0xF3) return {4};
    return {};
}

// How many bytes from i are a well-formed beginning of a character (1 for a lone bad byte).
size_t valid_prefix(std::string_view text, size_t i) {
    LeadRule rule = lead_rule(byte_at(text, i));
    if (rule.len == 0) return 1;
    size_t n = 1;
    while (n < rule.len && i + n < text.size()) {
        unsigned char c = byte_at(text, i + n);
        unsigned char lo = n == 1 ? rule.lo : 0x80, hi = n == 1 ? rule.hi : 0xBF;
        if (c < lo || c > hi) break;
        ++n;
    }
    return n;
}

}  // namespace

size_t utf8_sequence(std::string_view text, size_t i) {
    if (i >= text.size()) return 0;
    if (byte_at(text, i) < 0x80) return 1;
    LeadRule rule = lead_rule(byte_at(text, i));
    if (rule.len == 0) return 0;
    return valid_prefix(text, i) == rule.len ? rule.len : 0;
}

bool is_valid_utf8(std::string_view text) {
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // Plain ASCII eight bytes at a time: the common case of program output.
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        size_t len = utf8_sequence(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

size_t utf8_incomplete_tail(std::string_view text) {
    const size_t n = text.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        auto b = static_cast<unsigned char>(text[n - back]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return len > back ? back : 0;
    }
    return 0;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t len = utf8_sequence(bytes, i);
        if (len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += valid_prefix(bytes, i);
        }
    }
    return out;
}

size_t unicode_space_at(std::string_view text, size_t i) {
    if (i >= text.size()) return 0;
    unsigned char b = byte_at(text, i);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
    size_t len = utf8_sequence(text, i);
    if (len < 2) return 0;
    char32_t cp = 0;
    if (len == 2) cp = (b & 0x1F);
    if (len == 3) cp = (b & 0x0F);
    if (len == 4) cp = (b & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte_at(text, i + k) & 0x3F);
    bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                 cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? len : 0;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t i = 0, start = 0;
    bool in_field = false;
    while (i < text.size()) {
        size_t space = unicode_space_at(text, i);
        if (space > 0) {
            if (in_field) fields.push_back(text.substr(start, i - start));
            in_field = false;
            i += space;
            continue;
        }
        if (!in_field) start = i;
        in_field = true;
        size_t len = utf8_sequence(text, i);
        i += len > 0 ? len : 1;
    }
    if (in_field) fields.push_back(text.substr(start));
    return fields;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // White space is found only by walking forward (a character's start is known only so).
    size_t begin = 0;
    while (size_t n = unicode_space_at(text, begin)) begin += n;
    size_t end = begin, i = begin;
    while (i < text.size()) {
        if (size_t space = unicode_space_at(text, i)) {
            i += space;
            continue;
        }
        size_t len = utf8_sequence(text, i);
        i += len > 0 ? len : 1;
        end = i;
    }
    return text.substr(begin, end - begin);
}

size_t utf8_char_count(std::string_view text) {
    size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace qv
