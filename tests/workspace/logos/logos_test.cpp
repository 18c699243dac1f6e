// Project logos in a real configuration folder: each type stored and read back as a data URL,
// the other types removed, the refusals before anything is touched, and the plain-name test.

#include "workspace/logos.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRefusedType = "a logo must be one of: png, jpg, jpeg, gif, webp, svg";

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class Logos : public ::testing::Test {
  protected:
    AppFolders folders() const { return AppFolders{config(), dir_ / "data", dir_ / "run"}; }
    fs::path config() const { return dir_ / "config/com.mirtoll.quorvane"; }
    std::string source(const std::string& name, const std::string& bytes) {
        fs::create_directories(dir_ / "pics");
        test::write_text(dir_ / "pics" / name, bytes);
        return (dir_ / "pics" / name).string();
    }
    std::string store(const std::string& project, const std::string& path) {
        auto stored = store_project_logo(folders(), project, path);
        return stored ? *stored : "error: " + stored.error();
    }
    std::string read(const std::string& file_name) {
        auto url = read_project_logo(folders(), file_name);
        if (!url) return "error: " + url.error();
        return url->value_or("null");
    }

    test::TempDir dir_;
};

TEST_F(Logos, EachTypeRoundTripsAsADataUrlAndReplacesTheOthers) {
    fs::create_directories(config());
    test::write_text(config() / "logo-p2.jpg", "another project's");
    struct Case {
        const char* source;
        const char* stored;
        const char* media;
    };
    for (const Case& c : std::vector<Case>{{"Logo.PNG", "logo-p1.png", "image/png"},
                                           {"a.jpg", "logo-p1.jpg", "image/jpeg"},
                                           {"b.JpEg", "logo-p1.jpeg", "image/jpeg"},
                                           {"c.gif", "logo-p1.gif", "image/gif"},
                                           {"d.webp", "logo-p1.webp", "image/webp"},
                                           {"e.svg", "logo-p1.svg", "image/svg+xml"}}) {
        EXPECT_EQ(store("p1", source(c.source, std::string("\0A\xff", 3))), c.stored);
        EXPECT_EQ(read(c.stored), std::string("data:") + c.media + ";base64,AEH/");
        EXPECT_EQ(entries(config()), (std::vector<std::string>{c.stored, "logo-p2.jpg"}))
            << c.source;
    }
}

TEST_F(Logos, AStoredLogoIsAPrivateCopyReplacedInPlace) {
    const std::string picked = source("pick.png", "hello");
    EXPECT_EQ(store("p1", picked), "logo-p1.png");
    fs::remove(picked);  // the copy does not depend on the picked file
    EXPECT_EQ(read("logo-p1.png"), "data:image/png;base64,aGVsbG8=");
    EXPECT_EQ(store("p1", source("second.png", "hi!?")), "logo-p1.png");
    EXPECT_EQ(read("logo-p1.png"), "data:image/png;base64,aGkhPw==");
    struct stat st {};
    ASSERT_EQ(::stat((config() / "logo-p1.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    test::write_text(config() / "logo-p1.png", "");
    EXPECT_EQ(read("logo-p1.png"), "data:image/png;base64,");
    // Any plain name with a logo extension is served, whatever the case of its extension.
    test::write_text(config() / "logo-p1.JPG", "x");
    EXPECT_EQ(read("logo-p1.JPG"), "data:image/jpeg;base64,eA==");
    EXPECT_EQ(read("logo-gone.png"), "null");
}

// The peak resident memory of this process (VmHWM), in KiB.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A picked file is copied streamed: storing a large one raises the process's peak memory by far
// less than its size. The source is sparse, so it costs no disk of its own.
TEST_F(Logos, ALargePictureIsCopiedInFlatMemory) {
    constexpr uintmax_t kSize = uintmax_t{128} << 20;
    const std::string picked = source("large.png", "\x89PNG");
    fs::resize_file(picked, kSize);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is in use
    const long before = peak_rss_kib();
    ASSERT_GT(before, 0);
    EXPECT_EQ(store("p1", picked), "logo-p1.png");
    const long growth = peak_rss_kib() - before;
    EXPECT_LT(growth, 16 * 1024) << "the peak grew by " << growth << " KiB";
    EXPECT_EQ(fs::file_size(config() / "logo-p1.png"), kSize);
    std::ifstream stored(config() / "logo-p1.png", std::ios::binary);
    std::string head(4, '\0');
    stored.read(head.data(), 4);
    EXPECT_EQ(head, "\x89PNG");
    EXPECT_EQ(entries(config()), std::vector<std::string>{"logo-p1.png"});
}

TEST_F(Logos, StoreRefusalsTouchNothing) {
    fs::create_directories(config());
    test::write_text(config() / "logo-p1.gif", "kept");
    fs::create_directories(dir_ / "pics/folder.png");
    const std::string pics = (dir_ / "pics").string();
    struct Case {
        std::string project, source, text;
    };
    for (const Case& c : std::vector<Case>{
             {"p1", source("logo.bmp", "x"), kRefusedType},
             {"p1", source("logo.png.txt", "x"), kRefusedType},
             {"p1", source(".png", "x"), kRefusedType},
             {"p1", source("noext", "x"), kRefusedType},
             {"p1", pics + "/", kRefusedType},
             {"a/b", source("ok.png", "x"), "not a logo file name: logo-a/b.png"},
             {"a\\b", source("ok.png", "x"), "not a logo file name: logo-a\\b.png"},
             {std::string("p\0x", 3), source("ok.png", "x"),
              "not a logo file name: logo-" + std::string("p\0x", 3) + ".png"},
             {"p1", pics + "/folder.png", "no such file: " + pics + "/folder.png"},
             {"p1", pics + "/missing.png", "no such file: " + pics + "/missing.png"},
             {"p1", pics + "/ok.png" + std::string("\0.png", 5),
              "no such file: " + pics + "/ok.png" + std::string("\0.png", 5)},
         }) {
        EXPECT_EQ(store(c.project, c.source), "error: " + c.text);
        EXPECT_EQ(entries(config()), std::vector<std::string>{"logo-p1.gif"});
    }
}

TEST_F(Logos, ReadOnlyServesPlainNamesInTheConfigurationFolder) {
    fs::create_directories(config() / "sub");
    test::write_text(config() / "sub/logo.png", "x");
    test::write_text(config() / "config.json", "{}");
    test::write_text(dir_ / "config/logo.png", "outside");
    for (const std::string& name : std::vector<std::string>{
             "sub\\logo.png", "sub/logo.png", "../logo.png", "/logo.png", "C:logo.png", "logo.exe",
             ".png", "..", "", "config.json", "logo.", std::string("config.json\0.png", 16),
             std::string("logo-\xff.png")})
        EXPECT_EQ(read(name), "error: not a logo file name: " + name) << name;
}

TEST_F(Logos, PlainNamesAndExtensions) {
    EXPECT_TRUE(is_plain_logo_name("logo-p1.png"));
    EXPECT_TRUE(is_plain_logo_name("..png"));
    EXPECT_FALSE(is_plain_logo_name("c:x.png"));
    EXPECT_EQ(path_extension("/a/b.c/file.tar.gz"), "gz");
    EXPECT_EQ(path_extension("/a/b.c/file"), std::nullopt);
    EXPECT_EQ(path_extension("/a/pic.png/"), "png");
    EXPECT_EQ(path_extension("x/.."), std::nullopt);
    EXPECT_EQ(path_extension("x/."), std::nullopt);
    EXPECT_EQ(path_extension("file."), "");
}

TEST_F(Logos, WithoutAConfigurationFolder) {
    AppFolders none;
    const std::string picked = source("pick.png", "x");
    EXPECT_EQ(store_project_logo(none, "p1", picked).error(),
              "cannot resolve app config dir: no configuration folder is known");
    EXPECT_EQ(read_project_logo(none, "logo-p1.png").error(),
              "cannot resolve app config dir: no configuration folder is known");
    // Reading never creates the folder; storing does.
    EXPECT_EQ(read("logo-p1.png"), "null");
    EXPECT_FALSE(fs::exists(config()));
    EXPECT_EQ(store("p1", picked), "logo-p1.png");
    EXPECT_TRUE(fs::is_directory(config()));
}

}  // namespace
}  // namespace qv
