// The checks of proposed service definitions against a project's services and real folders.

#include "agent/service_inputs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/receipts.hpp"
#include "async/executor.hpp"
#include "connections_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::kProjectApi;
using test::kProjectWeb;

Json input(const std::string& name, const std::string& path, const std::string& command) {
    return Json{{"name", name}, {"path", path}, {"command", command}};
}

class ServiceInputs : public ::testing::Test {
  protected:
    void SetUp() override {
        site = dir / "site";
        fs::create_directories(site / "sub");
        test::write_text(dir / "file.txt", "");
        fs::create_directory_symlink(site, dir / "site-link");
        existing = {test::service("s1", kProjectWeb, "web", site.string(), "npm run dev"),
                    test::service("s2", kProjectApi, "api", "/gone/folder", "make")};
    }

    // The check as the tools run it: folders probed first, then the rules.
    Result<std::vector<Json>> check(const Json& inputs, const char* project = kProjectWeb) {
        Json args{{"services", inputs}};
        auto folders = probe_folders(runtime, folders_to_probe(existing, project, args),
                                     std::chrono::seconds(5));
        if (!folders) return fail(folders.error());
        return validate_service_inputs(existing, project, args, &*folders);
    }

    // The warnings' service names, or the error code.
    std::string outcome(const Json& inputs, const char* project = kProjectWeb) {
        auto result = check(inputs, project);
        if (!result) return result.error();
        std::string out = "ok";
        for (const Json& w : *result) {
            EXPECT_EQ(w["code"], "same-path-command");
            out += " " + w["service_name"].get<std::string>();
        }
        return out;
    }

    test::TempDir dir;
    fs::path site;
    std::vector<Service> existing;
    Runtime runtime;
};

TEST_F(ServiceInputs, NamesCommandsAndPaths) {
    const std::string s = site.string();
    struct Case {
        const char* name;
        Json inputs;
        std::string outcome;
        const char* project = kProjectWeb;
    };
    const Case cases[] = {
        {"a taken name with spaces around it", {input(" web ", s, "x")}, "name-conflict"},
        {"the same name in another project", {input("web", s, "x")}, "ok", kProjectApi},
        {"names apart only in composition",
         {input("caf\xC3\xA9", s, "x"), input("cafe\xCC\x81", s, "y")},
         "name-conflict"},
        {"names apart only in case", {input("API", s, "x"), input("api", s, "y")}, "ok"},
        {"a name of spaces", {input("   ", s, "x")}, "invalid-argument"},
        {"a NUL in the name", {input(std::string("a\0b", 3), s, "x")}, "invalid-argument"},
        {"a command of spaces", {input("a", s, "  \t")}, "invalid-argument"},
        {"a command with leading spaces", {input("a", s, "  npm start")}, "ok"},
        {"a relative path", {input("a", "site", "x")}, "invalid-argument"},
        {"a dot path", {input("a", "./site", "x")}, "invalid-argument"},
        {"an empty path", {input("a", "", "x")}, "invalid-argument"},
        {"a file", {input("a", (dir / "file.txt").string(), "x")}, "invalid-argument"},
        {"a missing folder", {input("a", (dir / "nope").string(), "x")}, "invalid-argument"},
        {"not an object", {Json("web")}, "invalid-argument"},
        {"a path that is no text",
         {Json{{"name", "a"}, {"path", 1}, {"command", "x"}}},
         "invalid-argument"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.inputs, c.project), c.outcome) << c.name;
    // Nothing to check without a services list.
    auto none = validate_service_inputs(existing, kProjectWeb, Json::object(), nullptr);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST_F(ServiceInputs, OneWarningPerRepeatedFolderAndCommand) {
    const std::string s = site.string();
    // Other spellings of the stored folder: a trailing slash, "./" and ".." parts, a link.
    EXPECT_EQ(outcome(Json::array({input("a", s + "/", "npm run dev")})), "ok a");
    EXPECT_EQ(outcome(Json::array({input("a", s + "/./sub/..", "npm run dev")})), "ok a");
    EXPECT_EQ(outcome(Json::array({input("a", s + "/./", "npm run dev")})), "ok a");
    EXPECT_EQ(outcome(Json::array({input("a", (dir / "site-link").string(), "npm run dev")})),
              "ok a");
    EXPECT_EQ(outcome(Json::array({input("a", s, "npm  run dev")})), "ok");
    // Within one call: the second of two equal pairs.
    EXPECT_EQ(outcome(Json::array({input("a", (site / "sub").string(), "go"),
                                   input("b", (site / "sub").string(), "go")})),
              "ok b");
    // 32 inputs of one pair: 31 warnings, or 32 when a stored service already has it.
    Json many = Json::array(), stored = Json::array();
    std::string many_expected = "ok", stored_expected = "ok";
    for (int i = 0; i < 32; ++i) {
        const std::string name = "n" + std::to_string(i);
        many.push_back(input(name, (site / "sub").string(), "go"));
        stored.push_back(input(name, s, "npm run dev"));
        if (i > 0) many_expected += " " + name;
        stored_expected += " " + name;
    }
    EXPECT_EQ(outcome(many), many_expected);
    EXPECT_EQ(outcome(stored), stored_expected);
    // A stored service whose folder is gone matches nothing.
    EXPECT_EQ(outcome(Json::array({input("b", s, "make")}), kProjectApi), "ok");
}

TEST_F(ServiceInputs, FolderThatCannotBeListed) {
    if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
    fs::create_directories(dir / "closed");
    ::chmod((dir / "closed").c_str(), 0);
    EXPECT_EQ(outcome(Json::array({input("a", (dir / "closed").string(), "x")})),
              "invalid-argument");
    ::chmod((dir / "closed").c_str(), 0700);
}

TEST_F(ServiceInputs, ProbeThatTakesTooLongRefusesTheRequest) {
    // Far more folders than can be looked at before a limit of zero passes.
    std::vector<std::string> paths;
    for (int i = 0; i < 20000; ++i) paths.push_back((site / ("n" + std::to_string(i))).string());
    auto late = probe_folders(runtime, paths, std::chrono::milliseconds(0));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "invalid-argument");
    auto answered = probe_folders(runtime, {site.string()}, std::chrono::seconds(5));
    ASSERT_TRUE(answered.ok());
    EXPECT_EQ(answered->at(site.string()).canonical, fs::canonical(site).string());
    EXPECT_TRUE(answered->at(site.string()).listable_folder);
}

TEST(ProjectNames, OnlyVisibleProjectsCountInNfc) {
    AppConfig config;
    config.projects = {test::project(kProjectWeb, "Caf\xC3\xA9 "),
                       test::project(kProjectApi, "hidden")};
    Native native;
    Connection scoped = test::paired(test::kConnectionA, test::kTokenA);
    scoped.grants.projects = {test::grant(kProjectWeb)};
    EXPECT_TRUE(project_name_taken(scoped, config, native, "Cafe\xCC\x81"));
    EXPECT_FALSE(project_name_taken(scoped, config, native, "caf\xC3\xA9"));
    EXPECT_FALSE(project_name_taken(scoped, config, native, "hidden"));
    // Created by this connection: visible while it holds create_projects.
    native.created_projects[kProjectApi] = scoped.id;
    EXPECT_FALSE(project_name_taken(scoped, config, native, "hidden"));
    scoped.grants.create_projects = true;
    EXPECT_TRUE(project_name_taken(scoped, config, native, "hidden"));
    Connection local = test::paired(test::kConnectionB, test::kTokenB);
    local.trusted_local = true;
    EXPECT_TRUE(project_name_taken(local, config, Native{}, "hidden"));
}

}  // namespace
}  // namespace qv
