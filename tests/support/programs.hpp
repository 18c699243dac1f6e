#pragma once
// Executables made at test time for the loader and update tests: a real program that runs a
// shell script appended to it (tests/tools/script-program), and copies of a program with one
// name or its machine changed in its image, so that the loader or the kernel refuses them.

#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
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
    auto loader = program_loader_of("/proc/self/exe");
    EXPECT_TRUE(loader) << loader.error();
    std::string missing = *loader;
    missing.back() = missing.back() == '9' ? '8' : '9';
    return with_name_changed(program, *loader, missing);
}

// The program needing a C library that does not exist.
inline std::string with_missing_library(const std::string& program) {
    return with_name_changed(program, "libc.so.6", "libq.so.6");
}

// The program calling a function the C library does not have, at a call its start never makes
// (script-program's perror, on a failed exec): bound lazily it starts, bound whole it does not.
inline std::string with_unbound_symbol(const std::string& program) {
    return with_name_changed(program, "perror", "perrxr");
}

// The program needing a version of the C library newer than this machine's, as one built on a
// newer system does: the loader lists it, says the version is not found, and exits 0.
inline std::string with_newer_c_library(const std::string& program) {
    return with_name_changed(program, "GLIBC_2.34", "GLIBC_2.99");
}

// The program's ELF header naming another machine (AArch64, e_machine 183).
inline std::string for_another_machine(std::string program) {
    EXPECT_GT(program.size(), 20u);
    if (program.size() > 20) {
        program[18] = static_cast<char>(183);
        program[19] = 0;
    }
    return program;
}

// The program with its ELF header's entry point zeroed: every loader loads it, and it dies at its
// first instruction with no word.
inline std::string with_entry_zeroed(std::string program) {
    EXPECT_GE(program.size(), sizeof(ElfW(Ehdr)));
    if (program.size() >= sizeof(ElfW(Ehdr))) {
        const ElfW(Addr) zero = 0;
        std::memcpy(program.data() + offsetof(ElfW(Ehdr), e_entry), &zero, sizeof zero);
    }
    return program;
}

// The program with its PT_INTERP header made PT_NULL: it names no loader, as one linked
// statically.
inline std::string without_loader(std::string program) {
    ElfW(Ehdr) h{};
    EXPECT_GE(program.size(), sizeof h);
    if (program.size() < sizeof h) return program;
    std::memcpy(&h, program.data(), sizeof h);
    bool found = false;
    for (size_t i = 0; i < h.e_phnum; ++i) {
        const size_t at = h.e_phoff + i * sizeof(ElfW(Phdr));
        ElfW(Phdr) ph{};
        if (at + sizeof ph > program.size()) break;
        std::memcpy(&ph, program.data() + at, sizeof ph);
        if (ph.p_type != PT_INTERP) continue;
        ph.p_type = PT_NULL;
        std::memcpy(program.data() + at, &ph, sizeof ph);
        found = true;
    }
    EXPECT_TRUE(found) << "no PT_INTERP";
    return program;
}

}  // namespace qv::test
