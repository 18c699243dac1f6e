// The user's login shell as the real back end (qv-ipc, with the tree guard as the desktop program
// starts it) runs it: a stand-in given as SHELL, whose start-up leaves a child in the background.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/ipc_session.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::IpcSession;

constexpr const char* kEpoch = "2b7e4c1a-9d3f-4a6b-8c5e-0f1a2b3c4d5e";

// A login shell whose start-up leaves a child that holds the shell's output and loops, as a
// version manager's rehash waiting on a stale lock does; the child writes its pid to a file.
std::string lingering_shell(const test::TempDir& dir) {
    const auto path = dir / "login-shell";
    const std::string pid_file = (dir / "background").string();
    test::write_text(path, "#!/bin/bash\n(echo $BASHPID > '" + pid_file +
                               "'; while :; do sleep 0.1; done) &\n"
                               "printf '\\0QV\\0FROM_LOGIN=1\\0'\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

// What the background child wrote, once it has.
pid_t background_pid(const test::TempDir& dir) {
    const auto file = dir / "background";
    pid_t pid = 0;
    test::eventually(
        [&] {
            if (std::filesystem::exists(file)) pid = std::atoi(test::read_text(file).c_str());
            return pid > 0;
        },
        30000ms);
    return pid;
}

// The capture starts with the back end; its background child must end when the capture reaches
// its limit, or with the program when that exits first.
TEST(LoginShell, NothingItStartsOutlivesTheCaptureOrTheProgram) {
    for (bool exit_first : {false, true}) {
        SCOPED_TRACE(exit_first ? "the program exits during the capture" : "the capture's limit");
        test::TempDir dir;
        auto env = test::ipc_folders(dir.path(), kEpoch);
        env["SHELL"] = lingering_shell(dir);
        const std::string errors = (dir / "errors").string();
        IpcSession ipc(env, {"--tree-guard"}, {}, errors);
        ASSERT_TRUE(ipc.started());
        const pid_t background = background_pid(dir);
        ASSERT_GT(background, 0) << test::read_text(errors);
        if (exit_first) {
            EXPECT_EQ(ipc.finish(), 0);
        }
        EXPECT_TRUE(test::eventually([&] { return test::process_gone(background); }, 20000ms));
        if (!exit_first) {
            EXPECT_FALSE(test::process_gone(ipc.pid()));
            EXPECT_EQ(ipc.finish(), 0);
        }
        if (!test::process_gone(background)) ::kill(background, SIGKILL);
    }
}

}  // namespace
}  // namespace qv
