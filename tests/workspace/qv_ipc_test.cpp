// The workspace commands through the built qv-ipc harness, as a script drives them: a search of
// 10,000 generated folders, a scan of a folder of Node, Rust and Python projects, an editor
// started with the path as one argument, and a folder the harness's user may not read.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/ipc_session.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::IpcSession;

constexpr uid_t kNobody = 65534;

class WorkspaceIpc : public ::testing::Test {
  protected:
    WorkspaceIpc() {
        for (const char* d : {"config/com.mirtoll.quorvane", "data", "run", "home", "bin"})
            fs::create_directories(dir_ / d);
        chmod((dir_ / "run").c_str(), 0700);
        env_ = {{"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"XDG_DATA_HOME", (dir_ / "data").string()},
                {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                {"HOME", home().string()},
                // Only the fake editor: an editor installed on this machine stays out of it.
                {"PATH", (dir_ / "bin").string()}};
    }
    fs::path home() const { return dir_ / "home"; }

    // The reply or rejection line to one command, parsed.
    OrderedJson ask(IpcSession& ipc, const std::string& cmd, const OrderedJson& args) {
        OrderedJson line = {{"cmd", cmd}, {"args", args}};
        ipc.send(dump_json(line));
        auto parsed = parse_ordered_json(ipc.next_answer(60000));
        EXPECT_TRUE(parsed.ok()) << cmd;
        return parsed ? *parsed : OrderedJson();
    }

    test::TempDir dir_;
    std::map<std::string, std::string> env_;
};

TEST_F(WorkspaceIpc, SearchScanAndEditorEndToEnd) {
    for (int i = 0; i < 10000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "dir-%05d", i);
        fs::create_directories(home() / "tree" / name);
    }
    fs::create_directories(home() / "tree/node_modules/dir-hidden");
    const fs::path projects = home() / "projects";
    fs::create_directories(projects / "web");
    test::write_text(projects / "web/package.json",
                     R"({"scripts":{"dev":"vite"},"dependencies":{"vue":"3"}})");
    fs::create_directories(projects / "engine");
    test::write_text(projects / "engine/Cargo.toml", "[package]\n");
    fs::create_directories(projects / "tools");
    test::write_text(projects / "tools/pyproject.toml", "");
    test::write_text(dir_ / "bin/code",
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                         (dir_ / "record.tmp").string() + "' && /bin/mv '" +
                         (dir_ / "record.tmp").string() + "' '" + (dir_ / "record").string() +
                         "'\n");
    fs::permissions(dir_ / "bin/code", fs::perms::owner_all);

    IpcSession ipc(env_);
    ASSERT_TRUE(ipc.started());
    const std::string tree = (home() / "tree").string();

    OrderedJson ten = ask(ipc, "search_folders", {{"root", "~/tree"}, {"query", "DIR-0001"}});
    ASSERT_TRUE(ten.contains("reply")) << ten.dump();
    EXPECT_EQ(ten["reply"]["matches"].size(), 10u);
    EXPECT_EQ(ten["reply"]["cancelled"], false);
    EXPECT_EQ(ten["reply"]["capped"], false);
    for (const auto& m : ten["reply"]["matches"]) {
        EXPECT_EQ(m["parent"], tree);
        EXPECT_EQ(m["path"], tree + "/" + m["name"].get<std::string>());
    }
    OrderedJson many = ask(ipc, "search_folders", {{"root", tree}, {"query", "dir"}});
    EXPECT_EQ(many["reply"]["matches"].size(), 200u);
    EXPECT_EQ(many["reply"]["capped"], true);
    EXPECT_EQ(dump_json(ask(ipc, "search_folders", {{"root", tree}, {"query", "dir-hidden"}})),
              R"({"reply":{"matches":[],"cancelled":false,"capped":false}})");
    EXPECT_EQ(
        dump_json(ask(ipc, "search_folders", {{"root", tree + "/none"}, {"query", "x"}})),
        R"x({"reject":{"kind":"not-found","message":"No such file or directory (os error 2)","path":")x" +
            tree + R"(/none"}})");
    OrderedJson listed = ask(ipc, "read_folder", {{"path", " ~/tree "}});
    ASSERT_EQ(listed["reply"].size(), 10001u);
    EXPECT_EQ(dump_json(listed["reply"][0]),
              R"({"name":"dir-00000","path":")" + tree +
                  R"(/dir-00000","hasChildren":false,"symlinkTarget":null})");

    const std::string p = projects.string();
    EXPECT_EQ(dump_json(ask(ipc, "scan_services", {{"path", p}})),
              R"({"reply":[{"name":"engine","path":")" + p +
                  R"(/engine","suggestion":"cargo run"},{"name":"web","path":")" + p +
                  R"(/web","suggestion":"npm run dev"}]})");
    EXPECT_EQ(dump_json(ask(ipc, "detect_frameworks",
                            {{"paths", {p + "/web", p + "/engine", p + "/tools", p}}})),
              R"({"reply":{")" + p + R"(/engine":"rust",")" + p + R"(/tools":"python",")" + p +
                  R"(/web":"vue"}})");

    const fs::path odd = home() / "it's a \"folder\" $(touch pwned)";
    fs::create_directory(odd);
    EXPECT_EQ(dump_json(ask(ipc, "installed_editors", OrderedJson::object())),
              R"({"reply":[{"command":"code","name":"VS Code"}]})");
    EXPECT_EQ(dump_json(ask(ipc, "open_in_editor", {{"path", odd.string()}, {"editor", "code"}})),
              R"({"reply":null})");
    for (int i = 0; i < 500 && !fs::exists(dir_ / "record"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(test::read_text(dir_ / "record"), odd.string() + std::string(1, '\0'));
    EXPECT_FALSE(fs::exists(home() / "pwned"));
    EXPECT_FALSE(fs::exists(odd / "pwned"));
    EXPECT_EQ(ipc.finish(), 0);
}

// Access is denied only to another user than root: the harness runs as nobody when the tests
// run as root.
TEST_F(WorkspaceIpc, AFolderTheUserMayNotRead) {
    fs::create_directories(home() / "shared/locked/inside");
    fs::create_directories(home() / "shared/open");
    std::vector<std::string> prefix;
    std::string harness = test::qv_ipc_binary();
    if (geteuid() == 0) {
        chmod(dir_.path().c_str(), 0755);
        for (const char* d : {"config", "config/com.mirtoll.quorvane", "data", "run", "home",
                              "home/shared", "home/shared/open"})
            ASSERT_EQ(chown((dir_ / d).c_str(), kNobody, kNobody), 0) << d;
        chmod((dir_ / "home/shared/locked").c_str(), 0700);  // root's own
        prefix = test::kAsNobody;
        harness = test::harness_for_another_user(dir_.path());
        ASSERT_FALSE(harness.empty()) << "the harness could not be copied for nobody";
    } else {
        chmod((dir_ / "home/shared/locked").c_str(), 0);
    }
    IpcSession ipc(env_, {}, prefix, "", harness);
    ASSERT_TRUE(ipc.started());
    const std::string shared = (home() / "shared").string();
    const std::string denied =
        R"x("kind":"unreadable","message":"Permission denied (os error 13)")x";
    EXPECT_EQ(dump_json(ask(ipc, "read_folder", {{"path", "~/shared/locked"}})),
              R"({"reject":{)" + denied + R"(,"path":")" + shared + R"(/locked"}})");
    EXPECT_EQ(
        dump_json(ask(ipc, "search_folders", {{"root", shared + "/locked"}, {"query", "in"}})),
        R"({"reject":{)" + denied + R"(,"path":")" + shared + R"(/locked"}})");
    // Listed, with children as far as anyone can tell; the walk below skips it silently.
    EXPECT_EQ(dump_json(ask(ipc, "read_folder", {{"path", shared}})),
              R"({"reply":[{"name":"locked","path":")" + shared +
                  R"(/locked","hasChildren":true,"symlinkTarget":null},{"name":"open","path":")" +
                  shared + R"(/open","hasChildren":false,"symlinkTarget":null}]})");
    EXPECT_EQ(dump_json(ask(ipc, "search_folders", {{"root", shared}, {"query", "inside"}})),
              R"({"reply":{"matches":[],"cancelled":false,"capped":false}})");
    EXPECT_EQ(dump_json(ask(ipc, "folder_exists", {{"path", shared + "/locked"}})),
              R"({"reply":true})");
    EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace qv
