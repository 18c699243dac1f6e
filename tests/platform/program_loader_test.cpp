#include "platform/program_loader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
constexpr std::chrono::milliseconds kLimit{20000};

TEST(ProgramLoader, OurLoaderIsTheOneMappedIntoThisProcess) {
    auto loader = own_program_loader();
    ASSERT_TRUE(loader) << loader.error();
    EXPECT_TRUE(fs::path(*loader).is_absolute());
    EXPECT_NE(test::read_text("/proc/self/maps").find(fs::canonical(*loader).string()),
              std::string::npos);
}

TEST(ProgramLoader, OnlyAProgramItCanStartHereIsAccepted) {
    test::TempDir dir;
    const std::string self = test::read_text("/proc/self/exe");
    std::string noise(4096, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 7919 % 251);
    struct Case {
        const char* what;
        std::string bytes;
        const char* refusal;  // part of the error; null: accepted
    } cases[] = {
        {"this test program", self, nullptr},
        {"a program naming a missing loader", test::with_missing_loader(self), nullptr},
        {"random bytes", noise, "--verify"},
        {"a shell script", "#!/bin/sh\necho hello\n", "--verify"},
        {"a program needing a missing library", test::with_missing_library(self),
         "libq.so.6: cannot open shared object file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path program = dir / "program";
        test::write_text(program, c.bytes);
        ::chmod(program.c_str(), 0755);
        auto s = check_program_loads(program, kLimit);
        if (!c.refusal) {
            EXPECT_TRUE(s) << s.error();
        } else {
            ASSERT_FALSE(s);
            EXPECT_NE(s.error().find(c.refusal), std::string::npos) << s.error();
            EXPECT_NE(s.error().find(program.string()), std::string::npos) << s.error();
        }
    }
    EXPECT_FALSE(check_program_loads(dir / "missing", kLimit));
}

}  // namespace
}  // namespace qv
