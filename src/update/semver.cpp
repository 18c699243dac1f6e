#include "update/semver.hpp"

#include <algorithm>
#include <charconv>

namespace qv {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '-';
    });
}

bool read_number(std::string_view s, uint64_t& out) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        out.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    bool an = is_digits(a), bn = is_digits(b);
    if (an && bn) {
        // No leading zeros, so the longer number is the larger one.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    const std::string bad = "not a semantic version: \"" + std::string(text) + "\"";
    std::string_view core = text;
    if (size_t plus = core.find('+'); plus != std::string_view::npos) {
        for (auto id : split_dots(core.substr(plus + 1)))
            if (!is_identifier(id)) return fail(bad);
        core = core.substr(0, plus);
    }
    SemVer v;
    if (size_t dash = core.find('-'); dash != std::string_view::npos) {
        for (auto id : split_dots(core.substr(dash + 1))) {
            uint64_t unused = 0;
            if (!is_identifier(id) || (is_digits(id) && !read_number(id, unused))) return fail(bad);
            v.prerelease.emplace_back(id);
        }
        core = core.substr(0, dash);
    }
    auto numbers = split_dots(core);
    if (numbers.size() != 3 || !read_number(numbers[0], v.major) ||
        !read_number(numbers[1], v.minor) || !read_number(numbers[2], v.patch)) {
        return fail(bad);
    }
    return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.prerelease.empty() || b.prerelease.empty()) {
        return b.prerelease.size() == 0 && a.prerelease.size() == 0 ? std::strong_ordering::equal
               : a.prerelease.empty()                               ? std::strong_ordering::greater
                                                                    : std::strong_ordering::less;
    }
    size_t n = std::min(a.prerelease.size(), b.prerelease.size());
    for (size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
    }
    return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace qv
