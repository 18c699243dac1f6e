// Project detection on real folders: the framework table's order, the suggestion rules, the
// markers, broken package.json files, and a folder of Node, Rust and Python projects scanned.

#include "workspace/scan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Files to write into a folder, by name.
using Files = std::map<std::string, std::string>;

void write_files(const fs::path& folder, const Files& files) {
    fs::create_directories(folder);
    for (const auto& [name, text] : files) test::write_text(folder / name, text);
}

std::string detected_text(const fs::path& folder) {
    auto detected = detect_command(folder.string());
    return detected ? dump_json(to_json(*detected)) : "error: " + detected.error();
}

TEST(DetectProject, FrameworksSuggestionsAndMarkers) {
    struct Case {
        const char* what;
        Files files;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"row 1 wins over row 7, devDependencies count",
         {{"package.json", R"({"dependencies":{"react":"1"},"devDependencies":{"next":"1"}})"}},
         R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":"nextjs"})"},
        {"nuxt before vue",
         {{"package.json", R"({"dependencies":{"vue":"1","nuxt":"1"}})"}},
         R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":"nuxt"})"},
        {"react before express",
         {{"package.json", R"({"dependencies":{"express":"1","react":"1"}})"}},
         R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":"react"})"},
        {"nestjs before express",
         {{"package.json", R"({"devDependencies":{"express":"1","@nestjs/core":"1"}})"}},
         R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":"nestjs"})"},
        {"cargo suggests, the table still names the framework",
         {{"Cargo.toml", ""},
          {"package.json", R"({"scripts":{"dev":"x","a":"y"},"dependencies":{"react":"1"}})"}},
         R"({"cargo":true,"npm_scripts":["a","dev"],"suggestion":"cargo run","framework":"react"})"},
        {"cargo alone",
         {{"Cargo.toml", ""}, {"requirements.txt", ""}},
         R"({"cargo":true,"npm_scripts":[],"suggestion":"cargo run","framework":"rust"})"},
        {"the smallest script name",
         {{"package.json", R"({"scripts":{"serve":"x","build":"y"}})"}},
         R"({"cargo":false,"npm_scripts":["build","serve"],"suggestion":"npm run build","framework":"node"})"},
        {"dev before start",
         {{"package.json", R"({"scripts":{"start":"x","dev":"y"}})"}},
         R"({"cargo":false,"npm_scripts":["dev","start"],"suggestion":"npm run dev","framework":"node"})"},
        {"start",
         {{"package.json", R"({"scripts":{"start":"x","Build":"y"}})"}},
         R"({"cargo":false,"npm_scripts":["Build","start"],"suggestion":"npm run start","framework":"node"})"},
        {"python marker over node",
         {{"package.json", R"({"name":"x"})"}, {"requirements.txt", ""}},
         R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":"python"})"},
        {"manage.py alone",
         {{"manage.py", ""}},
         R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":"python"})"},
        {"lists where objects are expected",
         {{"package.json", R"({"scripts":["dev"],"dependencies":["react"]})"}},
         R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":"node"})"},
        {"a document that is not an object",
         {{"package.json", "[1,2]"}},
         R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":"node"})"},
        {"nothing",
         {{"README.md", "hi"}},
         R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":null})"},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        write_files(dir.path(), c.files);
        EXPECT_EQ(detected_text(dir.path()), c.expected) << c.what;
    }
}

TEST(DetectProject, MarkersMustBeFiles) {
    test::TempDir dir;
    fs::create_directories(dir / "Cargo.toml");
    fs::create_directories(dir / "package.json");
    fs::create_directories(dir / "pyproject.toml");
    EXPECT_EQ(detected_text(dir.path()),
              R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":null})");
    // A link to a file counts.
    test::write_text(dir / "real.json", R"({"scripts":{"dev":"x"}})");
    fs::remove(dir / "package.json");
    fs::create_symlink(dir / "real.json", dir / "package.json");
    EXPECT_EQ(
        detected_text(dir.path()),
        R"({"cargo":false,"npm_scripts":["dev"],"suggestion":"npm run dev","framework":"node"})");
}

TEST(DetectProject, Refusals) {
    test::TempDir dir;
    write_files(dir / "bad-utf8", {{"package.json", "{\"name\":\"\xff\"}"}});
    write_files(dir / "bad-json", {{"package.json", "{\"name\":"}});
    test::write_text(dir / "file", "x");
    auto starts = [](const fs::path& path, const std::string& prefix) {
        auto detected = detect_command(path.string());
        return !detected.ok() && detected.error().rfind(prefix, 0) == 0;
    };
    EXPECT_TRUE(starts(dir / "bad-utf8", "cannot read package.json: "));
    EXPECT_TRUE(starts(dir / "bad-json", "package.json is not valid JSON: "));
    EXPECT_EQ(detect_command((dir / "file").string()).error(), "path is not a directory");
    EXPECT_EQ(detect_command((dir / "missing").string()).error(), "path is not a directory");
    EXPECT_EQ(detect_command(dir.path().string() + std::string("\0/file", 6)).error(),
              "path is not a directory");
}

TEST(ScanServices, ListsRunnableSubfoldersSortedByName) {
    test::TempDir dir;
    const fs::path root = dir / "workspace";
    write_files(root / "web",
                {{"package.json", R"({"scripts":{"dev":"next"},"dependencies":{"next":"1"}})"}});
    write_files(root / "api", {{"Cargo.toml", ""}});
    write_files(root / "Beta", {{"package.json", R"({"scripts":{"serve":"x"}})"}});
    write_files(root / "alpha", {{"package.json", "{}"}});
    write_files(root / "py", {{"manage.py", ""}, {"requirements.txt", ""}});
    write_files(root / ".git", {{"package.json", "{}"}});
    write_files(root / "node_modules", {{"package.json", "{}"}});
    write_files(root / "Node_Modules", {{"package.json", "{}"}});
    write_files(root / "broken", {{"package.json", "not json"}});
    write_files(root / "deep/inner", {{"package.json", "{}"}});
    write_files(root / "bad\xff", {{"package.json", "{}"}});
    write_files(root, {{"package.json", "{}"}, {"Cargo.toml", ""}});
    write_files(dir / "elsewhere", {{"Cargo.toml", ""}});
    fs::create_directory_symlink(dir / "elsewhere", root / "linked");

    const std::string p = root.string();
    auto scanned = scan_services(p);
    ASSERT_TRUE(scanned.ok()) << scanned.error();
    EXPECT_EQ(dump_json(to_json(*scanned)),
              R"([{"name":"Beta","path":")" + p + R"(/Beta","suggestion":"npm run serve"},)" +
                  R"({"name":"Node_Modules","path":")" + p +
                  R"(/Node_Modules","suggestion":null},)" + R"({"name":"alpha","path":")" + p +
                  R"(/alpha","suggestion":null},)" + R"({"name":"api","path":")" + p +
                  R"(/api","suggestion":"cargo run"},)" + R"({"name":"linked","path":")" + p +
                  R"(/linked","suggestion":"cargo run"},)" + R"({"name":"web","path":")" + p +
                  R"(/web","suggestion":"npm run dev"}])");

    auto trailing = scan_services(p + "/");
    ASSERT_TRUE(trailing.ok());
    EXPECT_EQ(trailing->front().path, p + "/Beta");
}

TEST(ScanServices, RefusesAnythingButAReadableFolder) {
    test::TempDir dir;
    test::write_text(dir / "file", "x");
    EXPECT_EQ(scan_services((dir / "file").string()).error(), "path is not a directory");
    EXPECT_EQ(scan_services((dir / "missing").string()).error(), "path is not a directory");
    auto empty = scan_services(dir.path().string() + "/");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(DetectFrameworks, OneKeyPerDetectedPath) {
    test::TempDir dir;
    write_files(dir / "node", {{"package.json", "{}"}});
    write_files(dir / "rust", {{"Cargo.toml", ""}});
    write_files(dir / "python", {{"Pipfile", ""}});
    write_files(dir / "broken", {{"package.json", "{"}});
    fs::create_directories(dir / "none");
    test::write_text(dir / "file", "x");
    const std::string d = dir.path().string();
    auto keys = detect_frameworks({d + "/node", d + "/rust", d + "/node", d + "/python",
                                   d + "/broken", d + "/none", d + "/file", d + "/missing"});
    EXPECT_EQ(keys, (std::map<std::string, std::string>{
                        {d + "/node", "node"}, {d + "/rust", "rust"}, {d + "/python", "python"}}));
    EXPECT_TRUE(detect_frameworks({}).empty());
}

}  // namespace
}  // namespace qv
