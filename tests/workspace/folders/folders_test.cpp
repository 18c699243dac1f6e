// Folder listing, search and the folder test on real trees in a temporary folder: order and
// filtering, links, hasChildren, "~" and trimming, the three error kinds, the search's depth,
// skips, Unicode matching, cap and cancellation, and the two commands' replies and rejections.

#include "workspace/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "app/program_commands.hpp"
#include "common/utf8.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

EnvLookup env_with(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

void make_dirs(const fs::path& root, std::initializer_list<const char*> paths) {
    for (const char* p : paths) fs::create_directories(root / p);
}

std::vector<std::string> names_of(const std::vector<FolderEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

std::vector<std::string> names_of(const FolderSearchResult& result) {
    std::vector<std::string> out;
    for (const auto& m : result.matches) out.push_back(m.name);
    return out;
}

const FolderEntry* find_entry(const std::vector<FolderEntry>& entries, const std::string& name) {
    for (const auto& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

class Folders : public ::testing::Test {
  protected:
    std::vector<FolderEntry> list(const std::string& path) {
        auto listed = list_folder(path, env_with({{"HOME", home().string()}}));
        EXPECT_TRUE(listed.ok()) << (listed ? "" : listed.error().message);
        return listed ? *listed : std::vector<FolderEntry>{};
    }
    FolderSearchResult search(const fs::path& root, const std::string& query) {
        FolderSearch searches;
        auto found =
            search_folder_tree(root.string(), query, searches.counter(), searches.begin_search());
        EXPECT_TRUE(found.ok()) << (found ? "" : found.error().message);
        return found ? *found : FolderSearchResult{};
    }
    fs::path home() const { return dir_ / "home"; }

    test::TempDir dir_;
};

TEST_F(Folders, ListsSubfoldersSortedByLowerCasedNameThenBytes) {
    make_dirs(dir_.path(), {"beta", "Alpha", "alpha", ".git", "Ωmega", "αlpha", "node_modules"});
    test::write_text(dir_ / "file.txt", "not a folder");
    // Lower-cased, "Ωmega" sorts after "αlpha" although its own bytes come first.
    EXPECT_EQ(
        names_of(list(dir_.path().string())),
        (std::vector<std::string>{"Alpha", "alpha", "beta", "node_modules", "αlpha", "Ωmega"}));
}

TEST_F(Folders, HasChildrenPeeksForARealSubfolder) {
    make_dirs(dir_.path(), {"full/child", "dots/.hidden", "files", "linked", "target/inner"});
    test::write_text(dir_ / "files/a.txt", "x");
    fs::create_directory_symlink(dir_ / "target", dir_ / "linked/to-target");
    auto entries = list(dir_.path().string());
    std::map<std::string, bool> has;
    for (const auto& e : entries) has[e.name] = e.has_children;
    EXPECT_EQ(has, (std::map<std::string, bool>{{"dots", false},
                                                {"files", false},
                                                {"full", true},
                                                {"linked", true},
                                                {"target", true}}));
}

TEST_F(Folders, LinksToFoldersAreListedWithTheirTarget) {
    make_dirs(dir_.path(), {"real/sub"});
    test::write_text(dir_ / "file.txt", "x");
    fs::create_directory_symlink("real", dir_ / "relative-link");
    fs::create_directory_symlink(dir_ / "real", dir_ / "absolute-link");
    fs::create_symlink("gone", dir_ / "dangling");
    fs::create_symlink("file.txt", dir_ / "file-link");
    auto entries = list(dir_.path().string());
    EXPECT_EQ(names_of(entries),
              (std::vector<std::string>{"absolute-link", "real", "relative-link"}));
    EXPECT_EQ(find_entry(entries, "relative-link")->symlink_target, "real");
    EXPECT_EQ(find_entry(entries, "absolute-link")->symlink_target, (dir_ / "real").string());
    EXPECT_EQ(find_entry(entries, "real")->symlink_target, std::nullopt);
    EXPECT_TRUE(find_entry(entries, "relative-link")->has_children);
}

TEST_F(Folders, PathsArePreparedAndJoined) {
    make_dirs(home(), {"src/app"});
    const std::string h = home().string();
    struct Case {
        std::string given;
        std::string first_path;
    };
    for (const Case& c : std::vector<Case>{
             {"~", h + "/src"},
             {" \t~\u3000", h + "/src"},  // Unicode white space trimmed first
             {"~/src", h + "/src/app"},
             {h + "/src/", h + "/src/app"},  // no doubled separator
             {h + "/src", h + "/src/app"},
         }) {
        auto entries = list(c.given);
        ASSERT_EQ(entries.size(), 1u) << c.given;
        EXPECT_EQ(entries[0].path, c.first_path) << c.given;
    }
    // Without HOME the "~" stays as written (and names nothing here).
    auto unexpanded = list_folder("~", env_with({}));
    ASSERT_FALSE(unexpanded.ok());
    EXPECT_EQ(unexpanded.error().path, "~");
}

// Paths are trimmed with the program's one white-space table; it must be ICU's White_Space.
TEST(FolderPaths, TheTrimmedSpaceIsExactlyUnicodeWhiteSpace) {
    for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        char bytes[4];
        int32_t length = 0;
        UBool error = false;
        U8_APPEND(bytes, length, 4, cp, error);
        ASSERT_FALSE(error);
        const bool space = unicode_space_at(std::string_view(bytes, length), 0) != 0;
        ASSERT_EQ(space, static_cast<bool>(u_isUWhiteSpace(cp))) << std::hex << cp;
    }
}

TEST_F(Folders, ErrorsCarryTheirKindAndThePreparedPath) {
    test::write_text(dir_ / "file.txt", "x");
    const std::string base = dir_.path().string();
    struct Case {
        std::string given;
        FolderReadErrorKind kind;
        std::string path;
    };
    for (const Case& c : std::vector<Case>{
             {" " + base + "/missing ", FolderReadErrorKind::NotFound, base + "/missing"},
             {base + "/file.txt", FolderReadErrorKind::NotADirectory, base + "/file.txt"},
             {base + "/file.txt/below", FolderReadErrorKind::NotADirectory,
              base + "/file.txt/below"},
             // A NUL would cut the path short at the system and list `base` instead.
             {base + std::string("\0/x", 3), FolderReadErrorKind::Unreadable,
              base + std::string("\0/x", 3)},
         }) {
        auto listed = list_folder(c.given, env_with({}));
        ASSERT_FALSE(listed.ok()) << c.given;
        EXPECT_EQ(listed.error().kind, c.kind) << c.given;
        EXPECT_EQ(listed.error().path, c.path) << c.given;
        EXPECT_FALSE(listed.error().message.empty());
    }
}

TEST_F(Folders, FolderExists) {
    make_dirs(home(), {"sub"});
    test::write_text(dir_ / "file.txt", "x");
    fs::create_symlink("gone", dir_ / "dangling");
    fs::create_directory_symlink(home() / "sub", dir_ / "link");
    auto env = env_with({{"HOME", home().string()}});
    const std::string base = dir_.path().string();
    for (auto [path, exists] : std::vector<std::pair<std::string, bool>>{
             {"~", true},
             {" ~/sub ", true},
             {base + "/link", true},
             {base + "/file.txt", false},
             {base + "/dangling", false},
             {base + "/missing", false},
             {"", false},
             {"  ", false},
             {base + std::string("\0/missing", 9), false},
         })
        EXPECT_EQ(folder_exists(path, env), exists) << path;
}

TEST_F(Folders, SearchMatchesLowerCasedNamesBreadthFirst) {
    make_dirs(dir_.path(), {"myapp/Application", "app-server", "other/node_modules/app-inside",
                            "other/NODE_MODULES/app-walked", ".app/app-hidden", "plain"});
    test::write_text(dir_ / "plain/app.txt", "a file never matches");
    auto found = search(dir_.path(), "  APP ");
    std::set<std::string> names;
    for (const auto& m : found.matches) names.insert(m.name);
    EXPECT_EQ(names, (std::set<std::string>{"myapp", "app-server", "Application", "app-walked"}));
    EXPECT_FALSE(found.cancelled);
    EXPECT_FALSE(found.capped);
    // Breadth first: the two top-level hits come before the deeper ones.
    ASSERT_EQ(found.matches.size(), 4u);
    EXPECT_EQ(found.matches[2].name, "Application");
    EXPECT_EQ(found.matches[2].parent, (dir_ / "myapp").string());
    EXPECT_EQ(found.matches[2].path, (dir_ / "myapp/Application").string());
}

TEST_F(Folders, SearchFoldsCaseWithFullUnicodeRules) {
    make_dirs(dir_.path(), {"ΟΔΟΣ", "Straße", "İstanbul"});
    // A final capital sigma lower-cases to final sigma, so "ος" is found at the word's end.
    EXPECT_EQ(names_of(search(dir_.path(), "ος")), std::vector<std::string>{"ΟΔΟΣ"});
    EXPECT_EQ(names_of(search(dir_.path(), "ΟΔΟΣ")), std::vector<std::string>{"ΟΔΟΣ"});
    EXPECT_EQ(names_of(search(dir_.path(), "STRASSE")), std::vector<std::string>{});
    EXPECT_EQ(names_of(search(dir_.path(), "straße")), std::vector<std::string>{"Straße"});
    // U+0130 lower-cases to "i" and a combining dot above.
    EXPECT_EQ(names_of(search(dir_.path(), "İSTAN")), std::vector<std::string>{"İstanbul"});
    EXPECT_EQ(names_of(search(dir_.path(), "i\u0307stan")), std::vector<std::string>{"İstanbul"});
}

TEST_F(Folders, SearchListsThreeLevelsAndMatchesFour) {
    make_dirs(dir_.path(), {"a/b/c/hit4/hit5", "hit1/hit2"});
    EXPECT_EQ(names_of(search(dir_.path(), "hit")),
              (std::vector<std::string>{"hit1", "hit2", "hit4"}));
}

TEST_F(Folders, SearchCapsAtExactlyTwoHundred) {
    for (int total : {199, 200, 201}) {
        test::TempDir tree;
        for (int i = 0; i < total; ++i) fs::create_directory(tree / ("match-" + std::to_string(i)));
        fs::create_directory(tree / "other");
        auto found = search(tree.path(), "match");
        EXPECT_EQ(found.matches.size(), std::min<size_t>(total, 200)) << total;
        EXPECT_EQ(found.capped, total >= 200) << total;
        EXPECT_FALSE(found.cancelled);
    }
}

TEST_F(Folders, BlankQueriesAndMissingRoots) {
    FolderSearch searches;
    const std::string missing = (dir_ / "missing").string();
    auto blank = search_folder_tree(missing, " \t ", searches.counter(), searches.begin_search());
    ASSERT_TRUE(blank.ok());
    EXPECT_TRUE(blank->matches.empty());
    EXPECT_FALSE(blank->cancelled || blank->capped);
    auto refused = search_folder_tree(missing, "x", searches.counter(), searches.begin_search());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, FolderReadErrorKind::NotFound);
    EXPECT_EQ(refused.error().path, missing);
}

TEST_F(Folders, ASupersededSearchStopsWithWhatItFound) {
    make_dirs(dir_.path(), {"hit"});
    FolderSearch searches;
    const uint64_t old = searches.begin_search();
    searches.begin_search();
    auto found = search_folder_tree(dir_.path().string(), "hit", searches.counter(), old);
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found->cancelled);
    EXPECT_FALSE(found->capped);
    EXPECT_TRUE(found->matches.empty());
}

// ---- the three commands ----------------------------------------------------------------------

class FolderCommands : public Folders {
  protected:
    FolderCommands() {
        shell_->manage<FolderSearch>(search_);
        shell_->manage<TaskSpawner>(std::make_shared<TaskSpawner>(TaskSpawner{
            [](std::function<void()> task) { std::thread(std::move(task)).detach(); }}));
    }
    std::future<std::string> send(const std::string& name, const Json& args) {
        auto answer = std::make_shared<std::promise<std::string>>();
        ReplyChannel channel(
            [answer](Answer a) { answer->set_value(a.ok ? a.json : "reject:" + a.json); });
        dispatch_command(shell_, Invocation{name, args, channel});
        return answer->get_future();
    }
    std::string call(const std::string& name, const Json& args) {
        auto f = send(name, args);
        if (f.wait_for(60s) != std::future_status::ready) return "<no answer>";
        return f.get();
    }

    std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
    std::shared_ptr<FolderSearch> search_ = std::make_shared<FolderSearch>();
};

TEST_F(FolderCommands, RepliesAndRejectionsInTheirJsonForms) {
    make_dirs(dir_.path(), {"one/two"});
    fs::create_directory_symlink("one", dir_ / "link");
    const std::string base = dir_.path().string();
    EXPECT_EQ(call("read_folder", {{"path", base}}),
              R"([{"name":"link","path":")" + base +
                  R"(/link","hasChildren":true,"symlinkTarget":"one"},{"name":"one","path":")" +
                  base + R"(/one","hasChildren":true,"symlinkTarget":null}])");
    EXPECT_EQ(call("read_folder", {{"path", base + "/missing"}}),
              R"x(reject:{"kind":"not-found","message":"No such file or directory (os error 2)",)x"
              R"("path":")" +
                  base + R"(/missing"})");
    EXPECT_EQ(call("search_folders", {{"root", base}, {"query", "ONE"}}),
              R"({"matches":[{"name":"one","parent":")" + base + R"(","path":")" + base +
                  R"(/one"}],"cancelled":false,"capped":false})");
    EXPECT_EQ(call("folder_exists", {{"path", base + "/one"}}), "true");
    EXPECT_EQ(call("folder_exists", {{"path", base + "/nothing"}}), "false");
}

TEST_F(FolderCommands, EverySearchThatGetsPastItsArgumentsMovesTheGeneration) {
    EXPECT_EQ(call("search_folders", {{"root", 5}, {"query", "x"}})
                  .rfind("reject:\"invalid args `root` for command `search_folders`", 0),
              0u);
    EXPECT_EQ(search_->counter()->load(), 0u);
    EXPECT_EQ(call("search_folders", {{"root", "/nowhere"}, {"query", "  "}}),
              R"({"matches":[],"cancelled":false,"capped":false})");
    EXPECT_EQ(search_->counter()->load(), 1u);
}

TEST_F(FolderCommands, ANewerSearchCancelsTheOlder) {
    // Long enough to walk that the second call arrives while the first is under way.
    for (int i = 0; i < 10000; ++i) fs::create_directory(dir_ / ("d" + std::to_string(i)));
    auto older = send("search_folders", {{"root", dir_.path().string()}, {"query", "nothing"}});
    while (search_->counter()->load() == 0) std::this_thread::sleep_for(1ms);
    auto newer = send("search_folders", {{"root", dir_.path().string()}, {"query", "d9999"}});
    ASSERT_EQ(older.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(newer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(older.get(), R"({"matches":[],"cancelled":true,"capped":false})");
    EXPECT_EQ(newer.get(), R"({"matches":[{"name":"d9999","parent":")" + dir_.path().string() +
                               R"(","path":")" + (dir_ / "d9999").string() +
                               R"("}],"cancelled":false,"capped":false})");
}

TEST_F(FolderCommands, TenThousandFoldersListedAndSearched) {
    for (int i = 0; i < 10000; ++i) fs::create_directory(dir_ / ("f" + std::to_string(i)));
    fs::create_directories(dir_ / "node_modules/f-hidden");
    auto listed = list_folder(dir_.path().string(), env_with({}));
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), 10001u);
    EXPECT_EQ(listed->front().name, "f0");
    EXPECT_EQ(listed->back().name, "node_modules");
    auto found = search(dir_.path(), "f");
    EXPECT_EQ(found.matches.size(), 200u);
    EXPECT_TRUE(found.capped);
    auto hidden = search(dir_.path(), "f-hidden");
    EXPECT_TRUE(hidden.matches.empty());
}

}  // namespace
}  // namespace qv
