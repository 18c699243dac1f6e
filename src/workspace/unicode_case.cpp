#include "workspace/unicode_case.hpp"

#include <unicode/casemap.h>

#include <algorithm>

#include "common/utf8.hpp"

namespace qv {

std::string unicode_lower(std::string_view text) {
    // Most names are ASCII, where full lower-casing is the ASCII one.
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    const std::string input = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
    std::string out(input.size() + 8, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = icu::CaseMap::utf8ToLower(
            "", 0, input.data(), static_cast<int32_t>(input.size()), out.data(),
            static_cast<int32_t>(out.size()), nullptr, status);
        if (U_SUCCESS(status)) {
            out.resize(static_cast<size_t>(length));
            return out;
        }
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
        // Some characters grow when lower-cased (U+0130 becomes i and a combining dot).
        out.assign(static_cast<size_t>(length), '\0');
    }
    return input;
}

}  // namespace qv
