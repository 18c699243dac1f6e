/*
 * Exercises release unpacking and program-folder handling against real temporary directories. The
 * archive tests build archives in memory, pass them to extract_release and then read the disk
 * back, checking content and modes on success and an untouched disk on refusal. The folder tests
 * follow an update's order: check that a folder may be replaced, make a sibling, exchange the two,
 * then delete what is left over. Each test that writes files has its own TempDir, so its entries()
 * listing can be compared exactly to show that nothing stray remains.
 */
#include "update/release_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "update/program_folder.hpp"
#include "update_fixture.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using Kind = ArchiveEntry::Kind;

// Uses lstat, so a symlink reports its own mode and not its target's. If the call fails, the
// zeroed struct gives 0, which matches none of the modes expected here.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(ReleaseArchive, ExtractsTheThreeFilesWithTheirModes) {
    test::TempDir dir;
    // Runs once with bare names and once with "./" before each name, plus a leading "./" folder
    // entry. Both spellings must unpack to the same three files.
    for (const char* prefix : {"", "./"}) {
        SCOPED_TRACE(prefix);
        auto entries = test::release_entries("program", "bridge", "entry");
        for (auto& e : entries) e.name = prefix + e.name;
        if (*prefix) entries.insert(entries.begin(), {"./", "", Kind::Folder});
        // Each pass gets its own folder, "xplain" or "xdot", so files from the first cannot
        // satisfy the second.
        auto into = dir / (std::string("x") + (*prefix ? "dot" : "plain"));
        fs::create_directory(into);
        auto s = extract_release(test::make_archive(entries), into);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(test::read_text(into / "quorvane"), "program");
        EXPECT_EQ(test::read_text(into / "quorvane-mcp"), "bridge");
        EXPECT_EQ(test::read_text(into / "com.mirtoll.quorvane.desktop"), "entry");
        EXPECT_EQ(mode_of(into / "quorvane"), 0755u);
        EXPECT_EQ(mode_of(into / "quorvane-mcp"), 0755u);
        EXPECT_EQ(mode_of(into / "com.mirtoll.quorvane.desktop"), 0644u);
    }
}

TEST(ReleaseArchive, AnythingButTheReleaseFilesRefusesTheWholeArchive) {
    test::TempDir dir;
    // Extras go after the regular entries, so a bad entry is met last. Finding the folder empty
    // afterwards therefore also shows that the good entries before it were not written.
    auto with = [](std::vector<ArchiveEntry> extra, bool drop_desktop = false) {
        auto entries = test::release_entries("program");
        if (drop_desktop) entries.pop_back();
        for (auto& e : extra) entries.push_back(std::move(e));
        return test::make_archive(entries);
    };
    struct Case {
        const char* what;
        std::string archive;
    } cases[] = {
        {"a parent reference", with({{"../x", "escaped"}})},
        {"a nested parent reference", with({{"./sub/../../x", "escaped"}})},
        {"an absolute path", with({{(dir / "abs").string(), "escaped"}})},
        {"a link leaving the folder", with({{"link", "", Kind::Symlink, "/etc/passwd"}})},
        {"a release name as a link", test::make_archive({{"quorvane", "", Kind::Symlink, "/bin/sh"},
                                                         {"quorvane-mcp", "b"},
                                                         {"quorvane-keeper", "k"},
                                                         {"com.mirtoll.quorvane.desktop", "d"}})},
        {"a hard link", with({{"extra", "", Kind::Hardlink, "quorvane"}})},
        {"a folder", with({{"lib/", "", Kind::Folder}})},
        {"a file in a folder", with({{"lib/quorvane", "x"}})},
        {"another name", with({{"README", "hello"}})},
        {"a file twice", with({{"quorvane", "second"}})},
        {"a missing file", with({}, true)},
        {"no archive at all", "plain text, not gzip"},
        {"a cut-off archive", with({}).substr(0, 40)},
        {"an archive ending inside a pax header", test::pax_header_cut_off()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto into = dir / "into";
        fs::create_directory(into);
        EXPECT_FALSE(extract_release(c.archive, into));
        // Refused before a single byte was written, inside the folder or beside it.
        EXPECT_TRUE(fs::is_empty(into));
        // With "into" gone, the temp dir must list as empty. That catches both "../x" and
        // "./sub/../../x", which resolve to x beside "into", and the absolute path, which points
        // at "abs" in the same place. It also gives the next case a fresh folder.
        fs::remove_all(into);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{});
    }
    // Looks one level above the temp dir, where the entries() check cannot see.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x"));
}

TEST(ProgramFolder, OnlyAFolderOfReleaseFilesMayBeReplaced) {
    test::TempDir dir;
    auto folder = dir / "app";
    fs::create_directory(folder);
    EXPECT_TRUE(check_program_folder(folder));  // empty
    // The folder is checked after each file is added, so an incomplete set of release files is
    // accepted as well as the full one.
    for (const char* name : {"quorvane", "quorvane-mcp", "com.mirtoll.quorvane.desktop"}) {
        test::write_text(folder / name, name);
        EXPECT_TRUE(check_program_folder(folder)) << name;
    }
    test::write_text(folder / "notes.txt", "mine");
    EXPECT_FALSE(check_program_folder(folder));
    // The foreign file goes first, leaving the symlink as the sole reason for the next refusal: a
    // release name does not help if the entry is a link.
    fs::remove(folder / "notes.txt");
    fs::remove(folder / "quorvane-mcp");
    fs::create_symlink("/bin/sh", folder / "quorvane-mcp");
    EXPECT_FALSE(check_program_folder(folder));
    EXPECT_FALSE(check_program_folder(dir / "missing"));
}

TEST(ProgramFolder, TheSiblingTakesTheModeAndTheSwapIsOneStep) {
    test::TempDir dir;
    auto folder = dir / "app";
    // The mode is set by a separate chmod because the umask would alter one given at creation.
    // 0751 is unusual enough that a sibling made with default permissions would not match it.
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0751);
    test::write_text(folder / "quorvane", "old");

    auto sibling = make_sibling_folder(folder);
    ASSERT_TRUE(sibling) << sibling.error();
    EXPECT_EQ(sibling->parent_path(), dir.path());
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // name is left open.
    EXPECT_EQ(sibling->filename().string().rfind(".app.update-", 0), 0u);
    EXPECT_EQ(mode_of(*sibling), 0751u);
    EXPECT_TRUE(fs::is_empty(*sibling));
    test::write_text(*sibling / "quorvane", "new");

    // The exchange swaps contents between two fixed paths: afterwards "folder" holds the new
    // program and the sibling path holds the old one, so removing the sibling discards the old
    // release.
    ASSERT_TRUE(exchange_folders(*sibling, folder));
    EXPECT_EQ(test::read_text(folder / "quorvane"), "new");
    EXPECT_EQ(test::read_text(*sibling / "quorvane"), "old");
    remove_folder(*sibling);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"app"});

    // A failed exchange must leave the installed folder as it was.
    EXPECT_FALSE(exchange_folders(dir / "gone", folder));
    EXPECT_EQ(test::read_text(folder / "quorvane"), "new");
}

TEST(ProgramFolder, LeftoversGoOnlyBesideAFolderOfReleaseFiles) {
    test::TempDir dir;
    auto folder = dir / "app";
    fs::create_directory(folder);
    test::write_text(folder / "quorvane", "program");
    // The first two match the ".app.update-" prefix for "app" and should go, whatever the length
    // of their suffix. The third belongs to a folder named "other" and must stay.
    for (const char* sibling : {".app.update-Ab12Cd", ".app.update-x", ".other.update-Ab12Cd"}) {
        fs::create_directory(dir / sibling);
        test::write_text(dir / sibling / "quorvane", "old");
    }
    test::write_text(dir / ".app.update-file", "not a folder");
    fs::create_directory(dir / "kept");
    // Matches the prefix but is a link to a folder, so both the link and its target "kept" must
    // survive.
    fs::create_directory_symlink(dir / "kept", dir / ".app.update-link");

    test::write_text(folder / "notes.txt", "mine");
    remove_leftover_releases(folder);
    // One foreign file in "app" blocks the whole cleanup: app, three update folders, the plain
    // file, "kept" and the link make 7.
    EXPECT_EQ(dir.entries().size(), 7u);

    fs::remove(folder / "notes.txt");
    remove_leftover_releases(folder);
    // Just the two real ".app.update-" folders are gone, 7 down to 5. The comparison depends on
    // order, and the names are listed with the dotted ones first.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{".app.update-file", ".app.update-link",
                                                       ".other.update-Ab12Cd", "app", "kept"}));
    remove_leftover_releases({});  // no folder known: nothing to do
}

TEST(ProgramFolder, ARunningProgramKnowsItsFolder) {
    auto folder = running_program_folder();
    ASSERT_TRUE(folder) << folder.error();
    // On Linux /proc/self/exe links to the running binary, here the test program itself, so the
    // expected folder is found without relying on the working directory or argv.
    EXPECT_EQ(*folder, fs::canonical("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace qv
