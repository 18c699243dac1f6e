// The redaction of one earlier commit, compiled in a namespace of its own. Each
// earlier_redaction_<commit>.cpp defines QV_EARLIER_COMMIT and QV_EARLIER_SOURCE (the path of its
// redaction.cpp) and includes this file once; it defines round_<commit>().

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define QV_EARLIER_JOIN2(a, b) a##b
#define QV_EARLIER_JOIN(a, b) QV_EARLIER_JOIN2(a, b)
#define QV_EARLIER_TEXT2(a) #a
#define QV_EARLIER_TEXT(a) QV_EARLIER_TEXT2(a)

#define qv QV_EARLIER_JOIN(qv_, QV_EARLIER_COMMIT)
#include QV_EARLIER_SOURCE
#undef qv

#include "support/earlier_redaction.hpp"

namespace qv::testing {

namespace {

namespace old = QV_EARLIER_JOIN(qv_, QV_EARLIER_COMMIT);

std::optional<std::vector<RedactedSpan>> as_spans(
    const std::optional<std::vector<old::RedactedSpan>>& spans) {
    if (!spans) return std::nullopt;
    std::vector<RedactedSpan> out;
    out.reserve(spans->size());
    for (const old::RedactedSpan& s : *spans) out.push_back({s.from, s.to});
    return out;
}

std::optional<std::vector<RedactedSpan>> hid(std::string_view text, bool output) {
    return as_spans(output ? old::output_line_spans(text) : old::secret_spans(text));
}

std::optional<std::vector<RedactedSpan>> found(std::string_view text, bool output) {
    old::MatchData md = old::new_match_data();
    std::vector<old::RedactedSpan> all, one;
    std::vector<const std::vector<old::RedactionPattern>*> sets = {
        &old::redaction_patterns_credentials(), &old::redaction_patterns_added()};
    if (output) sets.push_back(&old::redaction_patterns_headers());
    for (const auto* set : sets)
        for (const old::RedactionPattern& pattern : *set) {
            if (!old::find_all(pattern, text, md.get(), one)) return std::nullopt;
            all.insert(all.end(), one.begin(), one.end());
        }
    return as_spans(all);
}

RedactedText redact_secrets(std::string_view text) {
    old::RedactedText r = old::redact_secrets(text);
    return {std::move(r.text), r.changed};
}

RedactedLines redact_log_lines(std::span<const std::string> lines) {
    old::RedactedLines r = old::redact_log_lines(lines);
    return {std::move(r.texts), r.changed};
}

}  // namespace

const EarlierRound& QV_EARLIER_JOIN(round_, QV_EARLIER_COMMIT)() {
    static const EarlierRound round{QV_EARLIER_TEXT(QV_EARLIER_COMMIT), hid, found, redact_secrets,
                                    redact_log_lines};
    return round;
}

}  // namespace qv::testing
