// The capture surface over a real configuration owner and file: the variable's exact value, the
// fixture test, and what the file holds.

#include "workspace/capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "config/config_owner.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

EnvLookup capture_env(std::optional<std::string> value) {
    return [value](const std::string& name) -> std::optional<std::string> {
        if (name == kSiteCaptureVariable) return value;
        return std::nullopt;
    };
}

std::string project(const std::string& id) {
    return R"({"id":")" + id + R"(","name":"P"})";
}
std::string service(const std::string& id) {
    return R"({"id":")" + id +
           R"(","project_id":"capture-p","name":"S","path":"/tmp","command":"x"})";
}

class Capture : public ::testing::Test {
  protected:
    // An owner opened on a config.json holding these projects, services and extra members.
    void open_with(const std::string& projects, const std::string& services,
                   const std::string& extra = "") {
        shell_ = std::make_shared<RecordingShell>(
            AppFolders{dir_ / "config/com.mirtoll.quorvane", dir_ / "data", dir_ / "run"});
        fs::create_directories(file().parent_path());
        test::write_text(file(), R"({"projects":[)" + projects + R"(],"services":[)" + services +
                                     "]" + extra + "}");
        auto owner = open_config_owner(*shell_);
        ASSERT_TRUE(owner.ok()) << owner.error();
    }
    fs::path file() const { return dir_ / "config/com.mirtoll.quorvane/config.json"; }
    std::string surface(std::optional<std::string> variable) {
        auto answer = site_capture_surface(*shell_, capture_env(std::move(variable)));
        if (!answer) return "error: " + answer.error();
        return answer->value_or("null");
    }

    test::TempDir dir_;
    std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
};

TEST_F(Capture, OnlyTheExactValueOneTurnsTheModeOn) {
    // No owner is registered: any read of the configuration would fail.
    for (auto value :
         std::vector<std::optional<std::string>>{std::nullopt, "true", "01", " 1", "1 ", ""})
        EXPECT_EQ(surface(value), "null") << value.value_or("<unset>");
    EXPECT_EQ(surface("1"), "error: Configuration owner unavailable.");
}

TEST_F(Capture, OnlyAFixtureConfigurationAnswers) {
    const std::string key = R"(,"site_capture_surface":"harbor-api-log")";
    struct Case {
        const char* what;
        std::string projects, services;
        const char* expected;
    };
    for (const Case& c : std::vector<Case>{
             {"fixture", project("capture-p"), service("capture-s"), "harbor-api-log"},
             {"without services", project("capture-p"), "", "harbor-api-log"},
             {"no projects", "", service("capture-s"), "null"},
             {"one service outside", project("capture-p"),
              service("capture-s") + "," + service("web"), "null"},
             {"capital C", project("Capture-p"), "", "null"},
             {"one project outside", project("capture-p") + "," + project("mine"), "", "null"},
         }) {
        open_with(c.projects, c.services, key);
        EXPECT_EQ(surface("1"), c.expected) << c.what;
    }
}

TEST_F(Capture, TheKeyIsReadFromTheFile) {
    for (auto [extra, expected] : std::vector<std::pair<std::string, std::string>>{
             {R"(,"site_capture_surface":"ledger-action")", "ledger-action"},
             {"", "null"},
             {R"(,"site_capture_surface":3)", "null"},
             {R"(,"site_capture_surface":null)", "null"},
         }) {
        open_with(project("capture-p"), "", extra);
        EXPECT_EQ(surface("1"), expected) << extra;
    }
    // The owner keeps its configuration; the file on disk changes behind it.
    open_with(project("capture-p"), "");
    test::write_text(file(), "not json");
    EXPECT_EQ(surface("1").rfind("error: cannot read site-capture surface: ", 0), 0u);
    fs::remove(file());
    EXPECT_EQ(surface("1"), "null");
    fs::create_directory(file());
    EXPECT_EQ(surface("1").rfind("error: cannot read config: ", 0), 0u);
}

}  // namespace
}  // namespace qv
