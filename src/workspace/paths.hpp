#pragma once
// Path texts as the user gives them: a NUL check (the system would stop reading at it, so the
// path checked would differ from the path used) and the join every listing uses.

#include <string>
#include <string_view>

namespace qv {

inline bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// folder + "/" + name, without doubling a "/" that ends the folder.
inline std::string join_path(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace qv
