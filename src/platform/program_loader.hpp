#pragma once
// The dynamic loader: which one started this program, and whether it would start another
// program here (an image it can load, every library it needs found), asked of the loader
// itself, which runs none of that program's code.

#include <chrono>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace qv {

// The loader named in this program's own image (its PT_INTERP), such as
// "/lib64/ld-linux-x86-64.so.2"; an error for a program linked statically.
Result<std::string> own_program_loader();

// Runs our loader with --verify and then --list on the program. A refusal, or no answer
// within the limit, fails with the loader's own words when it gives any.
Status check_program_loads(const std::filesystem::path& program, std::chrono::milliseconds limit);

}  // namespace qv
