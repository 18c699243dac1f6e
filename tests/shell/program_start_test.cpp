// The desktop program on a machine without libcurl.so.4 (as a Debian desktop with only
// libcurl-gnutls can be): the library is hidden in a private mount namespace by an overlay whose
// whiteout removes that one name, and the program is started there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The folder of the libcurl.so.4 this process loaded (it links what the program links).
fs::path libcurl_folder() {
    const std::string maps = test::read_text("/proc/self/maps");
    size_t at = maps.find("/libcurl.so.4");
    if (at == std::string::npos) return {};
    size_t start = maps.rfind(' ', at) + 1;
    return fs::path(maps.substr(start, at - start));
}

TEST(ProgramStart, WithoutLibcurlTheLoaderSaysSoBeforeTheProgramRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "hiding a library in a mount namespace needs root";
    const fs::path folder = libcurl_folder();
    ASSERT_FALSE(folder.empty()) << "libcurl.so.4 is not loaded here";
    // In a chroot whose root is no mount point a private propagation cannot be made.
    SpawnOptions check;
    check.program = "unshare";
    check.args = {"--mount", "--propagation", "private", "true"};
    auto checked = run_captured(check, std::chrono::milliseconds(20000));
    ASSERT_TRUE(checked) << checked.error();
    if (checked->timed_out || checked->status->code != 0)
        GTEST_SKIP() << "no private mount namespace can be made here: " << checked->err;
    test::TempDir dir;
    fs::create_directories(dir / "upper");
    fs::create_directories(dir / "work");

    SpawnOptions o;
    o.program = "unshare";
    o.args = {"--mount",
              "--propagation",
              "private",
              "sh",
              "-c",
              "mknod \"$2/libcurl.so.4\" c 0 0 &&\n"
              "mount -t overlay overlay -o lowerdir=\"$1\",upperdir=\"$2\",workdir=\"$3\" \"$1\" "
              "|| exit 200\n"
              "exec \"$4\"\n",
              "sh",
              folder.string(),
              (dir / "upper").string(),
              (dir / "work").string(),
              std::string(QUORVANE_BINARY_DIR) + "/quorvane"};
    auto run = run_captured(o, std::chrono::milliseconds(20000));
    ASSERT_TRUE(run) << run.error();
    ASSERT_FALSE(run->timed_out);
    if (run->status->code == 200) GTEST_SKIP() << "no overlay mount here: " << run->err;
    EXPECT_EQ(run->status->code, 127) << run->err;
    EXPECT_NE(run->err.find("quorvane: error while loading shared libraries: libcurl.so.4: cannot "
                            "open shared object file: No such file or directory"),
              std::string::npos)
        << run->err;
}

}  // namespace
}  // namespace qv
