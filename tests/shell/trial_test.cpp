// The trial a release maker runs (scripts/try-release.sh) over the broken releases an update
// refuses: the same verdicts, in the updater's words. The checks before the start are the
// updater's own code (this build's `quorvane --check-release`); the start is watched for the same
// bytes as an update's watch.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/programs.hpp"
#include "support/temp_dir.hpp"
#include "update/program_folder.hpp"
#include "update/release_plugin.hpp"
#include "update/update_fixture.hpp"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBuild = QUORVANE_BINARY_DIR;
const fs::path kTrial =
    fs::path(QUORVANE_TEST_FIXTURES).parent_path().parent_path() / "scripts/try-release.sh";

struct Trial {
    int code = -1;
    std::string said;
};

Trial try_release(const std::string& archive, const std::string& seconds) {
    SpawnOptions o;
    o.program = "bash";
    o.args = {kTrial.string(), "--checker", (kBuild / "quorvane").string(), archive, seconds};
    auto run = run_captured(o, 120s, 1 << 20);
    EXPECT_TRUE(run && run->status) << (run ? "no end" : run.error());
    if (!run || !run->status) return {};
    return {run->status->code.value_or(-1), run->out + run->err};
}

bool has_virtual_display() {
    SpawnOptions o;
    o.program = "sh";
    o.args = {"-c", "command -v Xvfb && command -v xauth && command -v mcookie"};
    auto run = run_captured(o, 10s);
    return run && run->status && run->status->code == 0;
}

// A text with the release folder it names written as "<folder>".
std::string with_folder(const std::string& text, const fs::path& folder) {
    std::string out = text;
    for (size_t at; (at = out.find(folder.string())) != std::string::npos;)
        out.replace(at, folder.string().size(), "<folder>");
    // The trial's scratch prefix, "…/quorvane-trial.XXXXXX/prefix/lib/quorvane".
    return std::regex_replace(out, std::regex("/[^ ]*/prefix/lib/quorvane"), "<folder>");
}

TEST(Trial, RefusesWhatTheUpdaterRefusesInItsWords) {
    test::TempDir dir;
    // Up at once, and it quits with exit code 0 when asked, as the program does (the quit may
    // come as soon as it reported).
    const std::string good_program = test::release_program(
        "trap 'exit 0' TERM\n" + test::report_start("rk") + "while :; do sleep 0.1; done\n", false);
    struct Row {
        const char* name;
        std::string program;
        std::string bridge;
        // Refused by the checks before the start (the updater's text), or at the start by the
        // watch's reason (empty: the release passes).
        bool by_check;
        const char* reason;
    };
    const std::string answers = test::script_program("echo bridge 1.4.0\n");
    const Row rows[] = {
        {"its bridge's --version exits 3", good_program, test::script_program("exit 3\n"), true,
         nullptr},
        {"its bridge is a shell script", good_program, "#!/bin/sh\necho bridge 1.4.0\n", true,
         nullptr},
        {"its program calls a function this machine lacks, later",
         test::with_unbound_symbol(good_program), answers, true, nullptr},
        {"it ends before ready", test::release_program("exit 3\n", false), answers, false,
         kStartEndedReason},
        {"ready, then it ends",
         test::release_program(test::report_start("r") + "sleep 0.3\n", false), answers, false,
         kSettleEndedReason},
        {"never ready", test::release_program("exec sleep 60\n", false), answers, false,
         kStartLimitReason},
        {"its page fails",
         test::release_program(test::report_start("f") + "exec sleep 60\n", false), answers, false,
         kPageFailedReason},
        {"a good release", good_program, answers, false, nullptr},
    };
    const bool display = has_virtual_display();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.by_check && !display) {
            std::cerr << "skipped \"" << row.name
                      << "\": no virtual X server (Xvfb, xauth, mcookie)\n";
            continue;
        }
        const auto entries = test::release_entries(row.program, row.bridge);
        const fs::path archive = dir / (std::string("r") + std::to_string(&row - rows) + ".tar.gz");
        test::write_text(archive, test::make_archive(entries));
        // The updater's own verdict on the same files.
        const fs::path folder = dir / ("f" + std::to_string(&row - rows));
        fs::create_directories(folder);
        for (const auto& e : entries) {
            test::write_text(folder / e.name, e.content);
            ::chmod((folder / e.name).c_str(), 0755);
        }
        auto checked = check_release_starts(folder, 20s, {});
        EXPECT_EQ(!checked, row.by_check) << (checked ? "" : checked.error().text);

        Trial trial = try_release(archive.string(), "2");
        if (row.by_check) {
            EXPECT_EQ(trial.code, 1) << trial.said;
            ASSERT_FALSE(checked);
            EXPECT_NE(with_folder(trial.said, folder)
                          .find("try-release: an update would refuse this release: " +
                                with_folder(checked.error().text, folder) + "\n"),
                      std::string::npos)
                << trial.said << "\nthe updater: " << checked.error().text;
        } else if (row.reason) {
            EXPECT_EQ(trial.code, 1) << trial.said;
            const std::string words =
                "try-release: the program " + start_reason_text(row.reason, {2000ms, 30000ms});
            EXPECT_NE(trial.said.find(words), std::string::npos) << trial.said << "\n" << words;
        } else {
            EXPECT_EQ(trial.code, 0) << trial.said;
            EXPECT_NE(trial.said.find("the release can start here"), std::string::npos)
                << trial.said;
        }
    }
}

}  // namespace
}  // namespace qv::shell
