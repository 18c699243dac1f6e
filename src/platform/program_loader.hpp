#pragma once
// The dynamic loader: which one started this program, and whether it would start another
// program here (an image it can load, every library, symbol version and symbol it needs found),
// asked of the loader itself, which runs none of that program's code.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qv {

// The loader named in this program's own image (its PT_INTERP), such as
// "/lib64/ld-linux-x86-64.so.2"; an error for a program linked statically.
Result<std::string> own_program_loader();

// Runs our loader with --verify, then lists the program with every symbol bound (what `ldd -r`
// asks, in this program's environment). A refusal, a fault the listing names, or no answer
// within the limit fails with the loader's own words when it gives any.
Status check_program_loads(const std::filesystem::path& program, std::chrono::milliseconds limit);

// The first fault a listing with every symbol bound names: a library "=> not found" on its
// output; on its error stream any line (a symbol version not found, an undefined symbol, a
// library that cannot be opened) but the note that an LD_PRELOAD entry was ignored, which the
// program itself would ignore too. None when the listing names no fault. The loader exits 0
// after most of these.
std::optional<std::string> loader_listing_fault(std::string_view out, std::string_view err);

}  // namespace qv
