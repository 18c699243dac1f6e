// What a desktop and the updater find of an installed Quorvane: the icon files drawn by the
// window icon's own code, the desktop entries, the program folder an install lays out and the
// release archive the build writes, each checked by the updater's own checks.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/app_icon.hpp"
#include "support/temp_dir.hpp"
#include "update/program_folder.hpp"
#include "update/release_archive.hpp"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using Pixel = std::array<uint8_t, 4>;

const fs::path kBuild = QUORVANE_BINARY_DIR;

Pixel at(const AppIcon& icon, uint32_t x, uint32_t y) {
    const uint8_t* p = &icon.rgba[(size_t{y} * icon.size + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// Runs a command line through the shell; its output goes to `log`.
int run(const std::string& command, const fs::path& log) {
    return std::system((command + " >'" + log.string() + "' 2>&1").c_str());
}

std::string cmake() {
    return std::string("'") + QUORVANE_CMAKE + "'";
}

TEST(AppIcon, EverySizeIsTheSameDrawingAndTheWindowsIsThirtyTwoPixels) {
    AppIcon window = render_app_icon(32);
    EXPECT_EQ(window.rgba.size(), 4096u);
    EXPECT_EQ(at(window, 0, 0), (Pixel{0, 0, 0, 0}));            // a curved corner
    EXPECT_EQ(at(window, 16, 1), (Pixel{36, 42, 51, 255}));      // the ground above the hanger
    EXPECT_EQ(at(window, 12, 3), (Pixel{255, 144, 82, 255}));    // the hanger
    EXPECT_EQ(at(window, 15, 3), (Pixel{36, 42, 51, 255}));      // the hanger's eye
    EXPECT_EQ(at(window, 16, 23), (Pixel{228, 232, 238, 255}));  // the rim
    for (uint32_t size : {128u, 256u, 512u}) {
        AppIcon big = render_app_icon(size);
        ASSERT_EQ(big.rgba.size(), size_t{size} * size * 4);
        const uint32_t cell = size / 16;
        EXPECT_EQ(at(big, 0, 0), (Pixel{0, 0, 0, 0}));
        // The middle of each cell has the colour the 32-pixel icon gives that cell (the curved
        // corners, cut per pixel, aside).
        auto corner = [](uint32_t c) { return c < 4 || c > 11; };
        for (uint32_t cy = 0; cy < 16; ++cy)
            for (uint32_t cx = 0; cx < 16; ++cx) {
                if (corner(cx) && corner(cy)) continue;
                ASSERT_EQ(at(big, cx * cell + cell / 2, cy * cell + cell / 2),
                          at(window, cx * 2 + 1, cy * 2 + 1))
                    << size << " cell " << cx << "," << cy;
            }
    }
}

// The installed icon of `size` pixels holds exactly the drawing.
void expect_icon_file(const fs::path& file, uint32_t size) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
    ASSERT_NE(pixbuf, nullptr) << file << ": " << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), static_cast<int>(size)) << file;
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), static_cast<int>(size)) << file;
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf)) << file;
    AppIcon drawn = render_app_icon(size);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    bool same = true;
    for (uint32_t y = 0; y < size && same; ++y)
        same = std::equal(drawn.rgba.begin() + y * size * 4,
                          drawn.rgba.begin() + (y + 1) * size * 4, pixels + y * stride);
    EXPECT_TRUE(same) << file << " is not the program's drawing";
    g_object_unref(pixbuf);
}

std::string key_of(const std::string& entry, const std::string& key) {
    auto at = entry.find("\n" + key + "=");
    if (at == std::string::npos) return {};
    at += key.size() + 2;
    return entry.substr(at, entry.find('\n', at) - at);
}

TEST(Packaging, AnInstallLaysOutTheProgramFolderTheEntryAndTheIcons) {
    test::TempDir dir;
    const fs::path prefix = dir.path() / "prefix";
    ASSERT_EQ(
        run(cmake() + " --install '" + kBuild.string() + "' --prefix '" + prefix.string() + "'",
            dir.path() / "install.log"),
        0)
        << test::read_text(dir.path() / "install.log");

    const fs::path folder = prefix / "lib/quorvane";
    EXPECT_TRUE(check_program_folder(folder)) << check_program_folder(folder).error();
    for (auto name : kReleaseFiles) EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
    EXPECT_EQ(fs::status(folder / "quorvane").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);

    const fs::path launcher = prefix / "share/applications/com.mirtoll.quorvane.desktop";
    std::string entry = test::read_text(launcher);
    EXPECT_EQ(key_of(entry, "Exec"), (folder / "quorvane").string());
    EXPECT_EQ(key_of(entry, "Icon"), "com.mirtoll.quorvane");
    EXPECT_EQ(key_of(entry, "Name"), "Quorvane");
    EXPECT_EQ(key_of(entry, "Comment"), "Quorvane \u2014 local dev process manager");
    EXPECT_EQ(key_of(entry, "Categories"), "Development;");
    EXPECT_EQ(key_of(entry, "Terminal"), "false");
    // The program folder's own entry differs only in naming the program as the release does.
    std::string own = test::read_text(folder / "com.mirtoll.quorvane.desktop");
    EXPECT_EQ(key_of(own, "Exec"), "quorvane");
    for (const fs::path& file : {launcher, folder / "com.mirtoll.quorvane.desktop"}) {
        EXPECT_EQ(run("desktop-file-validate '" + file.string() + "'", dir.path() / "validate.log"),
                  0)
            << file << "\n"
            << test::read_text(dir.path() / "validate.log");
        EXPECT_EQ(test::read_text(dir.path() / "validate.log"), "") << file;
    }

    for (uint32_t size : {32u, 128u, 256u, 512u}) {
        std::string box = std::to_string(size) + "x" + std::to_string(size);
        expect_icon_file(prefix / "share/icons/hicolor" / box / "apps/com.mirtoll.quorvane.png",
                         size);
    }
}

TEST(Packaging, TheReleaseArchivePassesTheInstallersOwnCheck) {
    test::TempDir dir;
    ASSERT_EQ(run(cmake() + " --build '" + kBuild.string() + "' --target release-archive",
                  dir.path() / "build.log"),
              0)
        << test::read_text(dir.path() / "build.log");
    std::string archive = test::read_text(kBuild / "quorvane-linux-x86_64.tar.gz");
    ASSERT_FALSE(archive.empty());

    const fs::path folder = dir.path() / "program";
    fs::create_directory(folder);
    auto extracted = extract_release(archive, folder);
    ASSERT_TRUE(extracted) << extracted.error();
    EXPECT_TRUE(check_program_folder(folder)) << check_program_folder(folder).error();
    EXPECT_EQ(key_of(test::read_text(folder / "com.mirtoll.quorvane.desktop"), "Exec"), "quorvane");
    // The archived programs run here.
    EXPECT_EQ(run("'" + (folder / "quorvane-mcp").string() + "' --version", dir.path() / "mcp.log"),
              0);
    EXPECT_EQ(test::read_text(dir.path() / "mcp.log").rfind("quorvane-mcp ", 0), 0u);
    EXPECT_EQ(run("ld.so --verify '" + (folder / "quorvane").string() + "'", dir.path() / "ld.log"),
              0)
        << test::read_text(dir.path() / "ld.log");
}

}  // namespace
}  // namespace qv::shell
