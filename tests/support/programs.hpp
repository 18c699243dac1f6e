#pragma once
// Executables made at test time for the loader and update tests: a real program that runs a
// shell script appended to it (tests/tools/script-program), and copies of a program with one
// name in its image changed, so that the loader or the kernel refuses them.

#include <gtest/gtest.h>

#include <string>

#include "platform/program_loader.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

// The bytes of a program that runs `script` with /bin/sh when started ($0: its own path).
inline std::string script_program(const std::string& script) {
    return read_text(std::string(QUORVANE_BINARY_DIR) +
                     "/tests/tools/script-program/script-program") +
           "\n#script-program\n" + script;
}

// The program with the first "<from>\0" in it changed to "<to>\0" (names of the same length).
inline std::string with_name_changed(std::string program, const std::string& from,
                                     const std::string& to) {
    EXPECT_EQ(from.size(), to.size());
    size_t at = program.find(from + '\0');
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) program.replace(at, to.size(), to);
    return program;
}

// The program naming a loader that does not exist: our loader still loads it when asked, but
// the kernel cannot start it ("No such file or directory").
inline std::string with_missing_loader(const std::string& program) {
    auto loader = own_program_loader();
    EXPECT_TRUE(loader) << loader.error();
    std::string missing = *loader;
    missing.back() = missing.back() == '9' ? '8' : '9';
    return with_name_changed(program, *loader, missing);
}

// The program needing a C library that does not exist.
inline std::string with_missing_library(const std::string& program) {
    return with_name_changed(program, "libc.so.6", "libq.so.6");
}

}  // namespace qv::test
