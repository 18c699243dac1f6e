/*
 * Checks a service's readiness URL and rewrites it in one normal form, so the probe can build its
 * requests from the parts. The scheme, loopback host and explicit port are checked first, and the
 * first failure ends in the same error. Only then is the path cleaned, split at slashes, resolved
 * and percent-encoded, and the href assembled from the results.
 */
#include "services/readiness.hpp"

#include <fmt/format.h>

#include <vector>

#include "common/utf8.hpp"

namespace qv {

namespace {

bool in_path_encode_set(unsigned char c) {
    return c <= 0x1F || c >= 0x7F || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
           c == '?' || c == '`' || c == '{' || c == '}';
}

bool is_single_dot(std::string_view seg) {
    return seg == "." || seg == "%2e" || seg == "%2E";
}

bool is_double_dot(std::string_view seg) {
    static const char* forms[] = {"..",     ".%2e",   ".%2E",   "%2e.",  "%2E.",
                                  "%2e%2e", "%2E%2E", "%2e%2E", "%2E%2e"};
    for (const char* f : forms)
        if (seg == f) return true;
    return false;
}

// The path of a special URL as the URL standard serializes it.
std::string serialize_path(std::string_view raw) {
    std::string cleaned;
    // Removal comes before splitting, so a dot segment broken by a tab is still recognised.
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    std::vector<std::string> out;
    std::string_view rest(cleaned);
    // Only one slash goes; "//a" keeps its empty first segment and stays "//a".
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    for (;;) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        bool last = slash == std::string_view::npos;
        if (is_double_dot(seg)) {
            if (!out.empty()) out.pop_back();
            // A final dot segment leaves an empty one, which keeps the trailing slash: "/a/b/.."
            // becomes "/a/".
            if (last) out.emplace_back();
        } else if (is_single_dot(seg)) {
            if (last) out.emplace_back();
        } else {
            std::string enc;
            // Unsigned, so bytes above 0x7F compare as such: 0xC3 becomes "%C3". A percent sign is
            // kept, so "%20" is not encoded twice.
            for (unsigned char c : seg) {
                if (in_path_encode_set(c)) {
                    enc += fmt::format("%{:02X}", c);
                } else {
                    enc += static_cast<char>(c);
                }
            }
            out.push_back(std::move(enc));
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string path;
    for (const auto& s : out) path += "/" + s;
    return path.empty() ? "/" : path;
}

// Leading and trailing C0 controls and spaces go, as the URL parser drops them.
std::string_view strip_c0(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    return s;
}

}  // namespace

Result<ReadinessUrl> validate_readiness(std::string_view mode, std::string_view url) {
    auto invalid = [] { return fail(kInvalidReadiness); };
    if (mode != "http") return invalid();
    if (url.find_first_of("#?@\\") != std::string_view::npos) return invalid();
    // Unicode white space at either end is refused, not dropped.
    if (trim_unicode_whitespace(url).size() != url.size()) return invalid();
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) return invalid();
    std::string_view after = url.substr(scheme.size());
    size_t slash = after.find('/');
    std::string_view authority = after.substr(0, slash);
    // The last colon, since "[::1]:8080" has others inside its brackets.
    size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    std::string_view host = authority.substr(0, colon);
    std::string_view port_text = authority.substr(colon + 1);
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return invalid();
    if (port_text.empty()) return invalid();
    uint32_t port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return invalid();
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Tested per digit, so the value stays at most 655359 and cannot wrap, however long the
        // text.
        if (port > 65535) return invalid();
    }
    if (port == 0) return invalid();

    ReadinessUrl parsed;
    parsed.host = std::string(host);
    if (port != 80) parsed.port = static_cast<uint16_t>(port);
    std::string_view path_raw =
        slash == std::string_view::npos ? std::string_view{} : after.substr(slash);
    // Stripping must come first, or a trailing control character would be encoded into the path.
    parsed.path = serialize_path(strip_c0(path_raw));
    parsed.href = "http://" + parsed.host +
                  (parsed.port ? ":" + std::to_string(*parsed.port) : std::string()) + parsed.path;
    return parsed;
}

ReadinessState initial_readiness(std::string url) {
    ReadinessState r;
    r.kind = "waiting";
    r.url = std::move(url);
    // No probe result has this value, so the first one recorded counts as a change.
    r.last_result = "pending";
    return r;
}

}  // namespace qv
