#include "platform/program_loader.hpp"

#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
constexpr std::chrono::milliseconds kLimit{20000};

// The loader read from our own file is the one the kernel mapped into this process.
TEST(ProgramLoader, OurLoaderIsTheOneMappedIntoThisProcess) {
    auto loader = program_loader_of("/proc/self/exe");
    ASSERT_TRUE(loader) << loader.error();
    EXPECT_TRUE(fs::path(*loader).is_absolute());
    EXPECT_NE(test::read_text("/proc/self/maps").find(fs::canonical(*loader).string()),
              std::string::npos);
}

// A file to check, and what the check says of it.
struct FileCase {
    const char* what;
    std::string bytes;
    const char* refusal;  // part of the error; null: accepted
};

// Each case written as an executable file and checked: accepted, or refused with its words and
// the file's name.
template <typename Check>
void expect_each(const fs::path& dir, const std::vector<FileCase>& cases, Check check) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path program = dir / "program";
        test::write_text(program, c.bytes);
        ::chmod(program.c_str(), 0755);
        Status s = check(program);
        if (!c.refusal) {
            EXPECT_TRUE(s) << s.error();
        } else {
            ASSERT_FALSE(s);
            EXPECT_NE(s.error().find(c.refusal), std::string::npos) << s.error();
            EXPECT_NE(s.error().find(program.string()), std::string::npos) << s.error();
        }
    }
    EXPECT_FALSE(check(dir / "missing"));
}

TEST(ProgramLoader, OnlyAProgramItCanStartHereIsAccepted) {
    test::TempDir dir;
    const std::string self = test::read_text("/proc/self/exe");
    std::string noise(4096, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 7919 % 251);
    const std::vector<FileCase> cases = {
        {"this test program", self, nullptr},
        // Our own loader would load it; the kernel looks for the one it names.
        {"a program naming a missing loader", test::with_missing_loader(self),
         ", which this machine lacks: No such file or directory"},
        {"a program naming no loader", test::without_loader(self), "names no dynamic loader"},
        {"random bytes", noise, "is not an ELF program"},
        {"a shell script", "#!/bin/sh\necho hello\n", "is not an ELF program"},
        {"a program needing a missing library", test::with_missing_library(self),
         "libq.so.6 => not found"},
        // The loader lists these two and exits 0: only its error stream says they cannot run.
        {"a program needing a newer C library", test::with_newer_c_library(self),
         "version `GLIBC_2.99' not found"},
        {"a program calling a function no library defines",
         test::with_name_changed(self, "RAND_bytes", "RAND_bytez"), "undefined symbol: RAND_bytez"},
        {"a program for another machine", test::for_another_machine(self),
         "is a program for another machine"},
    };
    expect_each(dir.path(), cases,
                [](const fs::path& p) { return check_program_loads(p, kLimit, {}); });
}

// A program linked statically has no loader to ask: its file says whether it can start here. The
// keeper is linked so where it can be, and is the one such program of ours.
TEST(ProgramLoader, AStaticProgramIsCheckedByItsFile) {
    const std::string keeper =
        test::read_text(std::string(QUORVANE_BINARY_DIR) + "/quorvane-keeper");
    test::TempDir dir;
    test::write_text(dir / "keeper", keeper);
    if (program_loader_of(dir / "keeper")) GTEST_SKIP() << "the keeper names a loader here";
    const std::string self = test::read_text("/proc/self/exe");
    auto as_library = [](std::string program) {
        const ElfW(Half) type = ET_DYN;
        std::memcpy(program.data() + offsetof(ElfW(Ehdr), e_type), &type, sizeof type);
        return program;
    };
    const std::vector<FileCase> cases = {
        {"the keeper as built", keeper, nullptr},
        {"a program naming a loader", self, "names the loader "},
        {"a dynamically linked program stripped of its loader", test::without_loader(self),
         "needs a library but names no dynamic loader to load it"},
        {"a static program for another machine", test::for_another_machine(keeper),
         "is a program for another machine"},
        {"a static program starting at address zero", test::with_entry_zeroed(keeper),
         "its entry point lies in none of its code"},
        {"a static program typed as a shared object", as_library(keeper),
         "is a shared library, not a program"},
        {"a shell script", "#!/bin/sh\nexit 0\n", "is not an ELF program"},
    };
    expect_each(dir.path(), cases, [](const fs::path& p) { return check_static_program(p); });
}

// What the loader wrote while listing a program with every symbol bound.
TEST(ProgramLoader, AListingsFaultIsTheFirstLineNamingOne) {
    const std::string listed =
        "\tlinux-vdso.so.1 (0x00007ffd)\n"
        "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007f3c)\n";
    const std::string preload_note =
        "ERROR: ld.so: object 'x.so' from LD_PRELOAD cannot be preloaded (cannot open shared "
        "object file): ignored.\n";
    struct Case {
        const char* what;
        std::string out, err;
        std::optional<std::string> fault;
    } cases[] = {
        {"a clean listing", listed, "", std::nullopt},
        {"an ignored LD_PRELOAD entry", listed, preload_note, std::nullopt},
        {"a missing library", "\tlibfoo.so.1 => not found\n" + listed,
         "undefined symbol: foo, version FOO_1\t(./p)\n", "libfoo.so.1 => not found"},
        {"a missing symbol version", listed,
         preload_note + "./p: /lib/libc.so.6: version `GLIBC_2.99' not found (required by ./p)\n",
         "./p: /lib/libc.so.6: version `GLIBC_2.99' not found (required by ./p)"},
        {"an undefined symbol", listed, "undefined symbol: bar\t(./p)\n",
         "undefined symbol: bar\t(./p)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(loader_listing_fault(c.out, c.err), c.fault);
    }
}

}  // namespace
}  // namespace qv
