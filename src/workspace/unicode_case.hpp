#pragma once
// Full Unicode lower-casing through ICU, as names are compared and sorted for people: the root
// locale's mapping, context-sensitive (a final capital sigma becomes final sigma).

#include <string>
#include <string_view>

namespace qv {

// The lower-cased form of UTF-8 text; ill-formed pieces come out as U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace qv
