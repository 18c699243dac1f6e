// The tests' own temporary folders: one that a killed run left is removed by the next test that
// makes one, while a folder whose maker still runs is kept, whoever made it.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A process that makes a temporary folder, says where, and waits to be killed.
struct Maker {
    pid_t pid = -1;
    fs::path folder;

    Maker() {
        int out[2];
        if (::pipe(out) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            test::TempDir dir;
            test::write_text(dir / "file", "left");
            const std::string path = dir.path().string() + "\n";
            (void)!::write(out[1], path.data(), path.size());
            ::pause();
            ::_exit(0);
        }
        ::close(out[1]);
        std::string text;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') text.push_back(c);
        ::close(out[0]);
        folder = text;
    }
    void kill() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Maker() {
        if (pid > 0) kill();
    }
};

// TMPDIR pointed at a folder of its own for a while, so that no other run's folders are looked at.
struct Sandbox {
    std::string path = (fs::temp_directory_path() / "qvsandbox-XXXXXX").string();
    std::optional<std::string> before;
    Sandbox() {
        if (!::mkdtemp(path.data())) path.clear();
        if (const char* t = std::getenv("TMPDIR")) before = t;
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~Sandbox() {
        if (before) {
            ::setenv("TMPDIR", before->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

TEST(TempFolders, OneAKilledRunLeftIsRemovedByTheNextAndALiveOneIsKept) {
    Sandbox sandbox;
    ASSERT_FALSE(sandbox.path.empty());
    Maker live, killed;
    ASSERT_FALSE(live.folder.empty());
    ASSERT_FALSE(killed.folder.empty());
    killed.kill();
    ASSERT_TRUE(fs::exists(killed.folder / "file")) << "a killed run removed its folder";
    // A folder of another kind (an older build's qvtest-*): never looked at.
    fs::create_directory(fs::path(sandbox.path) / "qvtest-other");
    {
        test::TempDir next;
        EXPECT_FALSE(fs::exists(killed.folder)) << "the folder of a killed run is left";
        EXPECT_TRUE(fs::exists(live.folder / "file")) << "a folder in use was removed";
        EXPECT_TRUE(fs::exists(fs::path(sandbox.path) / "qvtest-other"));
    }
    live.kill();
    test::TempDir after;
    EXPECT_FALSE(fs::exists(live.folder)) << "the folder of a run killed later is left";
}

}  // namespace
}  // namespace qv
