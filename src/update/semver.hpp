#pragma once
// Semantic versions (SemVer 2.0): the text form and precedence, build metadata ignored. The
// updater offers a release only when its version takes precedence over the running one.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qv {

struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    // Dot-separated pre-release identifiers; empty for a release.
    std::vector<std::string> prerelease;
};

// "MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]" exactly as SemVer 2.0 writes it: no leading "v",
// no leading zeros in numeric identifiers, no empty identifiers.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, then a pre-release ranks below its release, then identifier by
// identifier (numeric below alphanumeric, numbers numerically, text by bytes, fewer below more).
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace qv
