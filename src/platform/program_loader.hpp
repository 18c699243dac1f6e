#pragma once
// The dynamic loader: the one a program names, and whether it would start that program here
// (an image it can load, every library, symbol version and symbol it needs found), asked of
// that loader itself, which runs none of the program's code.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/spawn.hpp"

namespace qv {

// The loader a program file names (its PT_INTERP), such as "/lib64/ld-linux-x86-64.so.2", read
// from its ELF program headers. An error for a file that is no ELF program for this machine (its
// class, byte order and machine those of this program) or names no loader (linked statically).
Result<std::string> program_loader_of(const std::filesystem::path& program);

// Runs the loader the program names with --verify, then lists the program with every symbol
// bound (what `ldd -r` asks, in this program's environment). A loader this machine lacks or that
// is not for it, a refusal, a fault the listing names, or no answer within the limit fails, with
// the loader's own words when it gives any.
Status check_program_loads(const std::filesystem::path& program, std::chrono::milliseconds limit,
                           const LibraryVariables& library_only);

// Whether a program linked statically would start here, as far as its file tells without running
// it (it names no loader to ask): an ELF program for this machine (its class, byte order and
// machine those of this program), at a fixed address or position-independent, whose entry point
// lies in its own code and that needs no library. A program naming a loader is refused here:
// check_program_loads asks its loader.
Status check_static_program(const std::filesystem::path& program);

// The first fault a listing with every symbol bound names: a library "=> not found" on its
// output; on its error stream any line (a symbol version not found, an undefined symbol, a
// library that cannot be opened) but the note that an LD_PRELOAD entry was ignored, which the
// program itself would ignore too. None when the listing names no fault. The loader exits 0
// after most of these.
std::optional<std::string> loader_listing_fault(std::string_view out, std::string_view err);

}  // namespace qv
