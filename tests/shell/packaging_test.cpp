// What a desktop and the updater find of an installed Quorvane: the icon files drawn by the
// window icon's own code, the desktop entries, the program folder an install lays out and the
// release archive the build writes, each checked by the updater's own checks. This is a test
// build: its packaging is refused unless the switch only these tests pass is set, and what they
// make is marked as a test build.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "shell/app_icon.hpp"
#include "support/temp_dir.hpp"
#include "update/program_folder.hpp"
#include "update/release_archive.hpp"
#include "update/release_plugin.hpp"
#include "update/release_server.hpp"
#include "update/update_fixture.hpp"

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

// The switch that lets these tests package a test build.
const std::string kTestBuildSwitch = "QUORVANE_PACKAGE_TEST_BUILD=1 ";

std::string install_into(const fs::path& prefix) {
    return cmake() + " --install '" + kBuild.string() + "' --prefix '" + prefix.string() + "'";
}

const std::string kReleaseArchiveBuild =
    cmake() + " --build '" + kBuild.string() + "' --target release-archive";

// A log's words with every run of white space as one space: CMake folds its messages' lines.
std::string words_of(const fs::path& log) {
    std::string out;
    for (char c : test::read_text(log)) {
        bool space = c == ' ' || c == '\n' || c == '\t';
        if (!space)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    return out;
}

// What a refusal to package this build says: the build to use instead.
void expect_test_build_refused(const std::string& log) {
    EXPECT_NE(log.find("this build has test hooks"), std::string::npos) << log;
    EXPECT_NE(log.find("`make run-build`"), std::string::npos) << log;
    EXPECT_NE(log.find("build-run/"), std::string::npos) << log;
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

TEST(Packaging, AnInstallIsRefusedBeforeAnythingIsCopied) {
    test::TempDir dir;
    const fs::path log = dir.path() / "install.log";
    // Without the switch: the test build is not for users.
    EXPECT_NE(run(install_into(dir.path() / "prefix"), log), 0);
    expect_test_build_refused(words_of(log));
    EXPECT_FALSE(fs::exists(dir.path() / "prefix"));
    // A prefix that the launcher's Exec line cannot carry.
    for (const char* name : {"pre$fix", "pre%fix", "pre\"fix"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(run(kTestBuildSwitch + install_into(dir.path() / name), log), 0);
        EXPECT_NE(words_of(log).find("cannot carry; nothing was installed"), std::string::npos)
            << words_of(log);
        EXPECT_FALSE(fs::exists(dir.path() / name));
    }
}

TEST(Packaging, AnInstallLaysOutTheProgramFolderTheEntryAndTheIcons) {
    test::TempDir dir;
    const fs::path prefix = dir.path() / "prefix";
    ASSERT_EQ(run(kTestBuildSwitch + install_into(prefix), dir.path() / "install.log"), 0)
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
    EXPECT_EQ(key_of(entry, "Name"), "Quorvane (test build)");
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

// The release made as docs/RELEASING.md says: the release-archive target, minisign with the
// trusted comment "quorvane <version>", and the manifest's form; the program's own plug-in finds
// it, downloads and verifies it, and its files pass the check before an install.
TEST(Packaging, AReleaseMadeAsDocumentedPassesEveryCheckOfTheUpdater) {
    test::TempDir dir;
    const fs::path archive_file = kBuild / "quorvane-linux-x86_64-test-build.tar.gz";
    std::error_code ignored;
    fs::remove(archive_file, ignored);
    EXPECT_NE(run(kReleaseArchiveBuild, dir.path() / "refused.log"), 0);
    expect_test_build_refused(words_of(dir.path() / "refused.log"));
    EXPECT_FALSE(fs::exists(archive_file));

    ASSERT_EQ(run(kTestBuildSwitch + kReleaseArchiveBuild, dir.path() / "build.log"), 0)
        << test::read_text(dir.path() / "build.log");
    const std::string archive = test::read_text(archive_file);
    ASSERT_FALSE(archive.empty());

    // Signed with minisign: a key pair of its own, the trusted comment naming the version.
    const std::string version = QUORVANE_VERSION;
    auto sh = [&](const std::string& command) {
        EXPECT_EQ(run(command, dir.path() / "sh.log"), 0) << command << "\n"
                                                          << test::read_text(dir.path() / "sh.log");
        return test::read_text(dir.path() / "sh.log");
    };
    const fs::path key = dir.path() / "quorvane.key", pub = dir.path() / "quorvane.pub";
    sh("minisign -G -W -p '" + pub.string() + "' -s '" + key.string() + "'");
    sh("minisign -S -s '" + key.string() + "' -m '" + archive_file.string() + "' -t 'quorvane " +
       version + "'");
    const std::string signature = sh("base64 -w0 '" + archive_file.string() + ".minisig'");
    const std::string public_key = sh("base64 -w0 '" + pub.string() + "'");
    EXPECT_EQ(public_key.size(), 152u);

    test::ReleaseServer server;
    ASSERT_TRUE(server.ok());
    const std::string path = "/releases/" + version + "/quorvane-linux-x86_64.tar.gz";
    const std::string url = server.url(path);
    server.route(path, {200, archive});
    server.route("/updates/latest.json", {200, R"({
  "version": ")" + version + R"(",
  "pub_date": "2026-12-18T09:00:00Z",
  "notes": "What changed.",
  "platforms": {
    "linux-x86_64": {
      "url": ")" + url + R"(",
      "signature": ")" + signature + R"("
    }
  }
})"});

    ReleaseSettings settings;
    settings.endpoint = server.url("/updates/latest.json");
    settings.public_key = public_key;
    settings.current_version = "0.0.1";
    settings.allow_http = true;
    ReleasePlugin plugin(settings);
    auto offered = plugin.check();
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(offered->has_value());
    EXPECT_EQ((*offered)->version, version);
    auto bytes = plugin.download(**offered, DownloadProgress{[](uint64_t, auto) {}, [] {}});
    ASSERT_TRUE(bytes) << bytes.error();

    const fs::path folder = dir.path() / "program";
    fs::create_directory(folder);
    auto extracted = extract_release(*bytes, folder);
    ASSERT_TRUE(extracted) << extracted.error();
    EXPECT_TRUE(check_program_folder(folder)) << check_program_folder(folder).error();
    const std::string entry = test::read_text(folder / "com.mirtoll.quorvane.desktop");
    EXPECT_EQ(key_of(entry, "Exec"), "quorvane");
    EXPECT_EQ(key_of(entry, "Name"), "Quorvane (test build)");
    auto starts = check_release_starts(folder, std::chrono::milliseconds(20000), {});
    EXPECT_TRUE(starts) << starts.error().text;
    // The archived bridge is the bridge.
    EXPECT_EQ(run("'" + (folder / "quorvane-mcp").string() + "' --version", dir.path() / "mcp.log"),
              0);
    EXPECT_EQ(test::read_text(dir.path() / "mcp.log").rfind("quorvane-mcp ", 0), 0u);

    // minisign's default trusted comment is refused.
    sh("minisign -S -s '" + key.string() + "' -m '" + archive_file.string() + "'");
    auto unnamed = plugin.download(
        UpdateRecord{version, url, sh("base64 -w0 '" + archive_file.string() + ".minisig'")},
        DownloadProgress{[](uint64_t, auto) {}, [] {}});
    EXPECT_FALSE(unnamed);

    // The trial a release maker runs before publishing: this release starts; one whose program
    // is the bridge, packed with a "./" entry as `tar -C dir -czf x.tar.gz .` writes, does not.
    if (run("command -v Xvfb xauth mcookie", dir.path() / "which.log") != 0) {
        std::cerr << "skipped the trial: no virtual X server (Xvfb, xauth, mcookie) here\n";
        return;
    }
    const std::string trial =
        "'" +
        (fs::path(QUORVANE_TEST_FIXTURES).parent_path().parent_path() / "scripts/try-release.sh")
            .string() +
        "' ";
    const fs::path trial_log = dir.path() / "trial.log";
    EXPECT_EQ(run(trial + "'" + archive_file.string() + "' 120", trial_log), 0)
        << test::read_text(trial_log);
    EXPECT_NE(test::read_text(trial_log).find("the program's start settled after"),
              std::string::npos)
        << test::read_text(trial_log);
    fs::copy_file(folder / "quorvane-mcp", folder / "quorvane",
                  fs::copy_options::overwrite_existing);
    const fs::path broken = dir.path() / "broken.tar.gz";
    ASSERT_EQ(run("tar -C '" + folder.string() + "' -czf '" + broken.string() + "' .",
                  dir.path() / "tar.log"),
              0);
    // The checks of this build (beside the script) give the updater's reason.
    EXPECT_NE(run(trial + "'" + broken.string() + "' 120", trial_log), 0)
        << test::read_text(trial_log);
    const std::string refused = test::read_text(trial_log);
    EXPECT_NE(refused.find("an update would refuse this release: "), std::string::npos) << refused;
    EXPECT_NE(refused.find("/lib/quorvane/quorvane --check-start "), std::string::npos) << refused;
    EXPECT_NE(refused.find(": exit code 2\n"), std::string::npos) << refused;
}

}  // namespace
}  // namespace qv::shell
