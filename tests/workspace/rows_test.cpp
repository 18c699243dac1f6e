// The workspace rows of the program's table: every name present, keys taken in the table's
// order with their kinds, the managed search state, and a raw-bytes payload.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/program_commands.hpp"
#include "workspace/folders.hpp"

namespace qv {
namespace {

class WorkspaceRows : public ::testing::Test {
  protected:
    WorkspaceRows() {
        shell_->manage<TaskSpawner>(std::make_shared<TaskSpawner>(TaskSpawner{
            [](std::function<void()> task) { std::thread(std::move(task)).detach(); }}));
    }
    std::string call(const std::string& name, std::variant<Json, RawBytes> payload) {
        auto answer = std::make_shared<std::promise<std::string>>();
        ReplyChannel channel(
            [answer](Answer a) { answer->set_value(a.ok ? a.json : "reject:" + a.json); });
        dispatch_command(shell_, Invocation{name, std::move(payload), channel});
        auto f = answer->get_future();
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<none>";
        return f.get();
    }
    static std::string missing(const std::string& name, const std::string& key) {
        return "reject:" + json_quote("invalid args `" + key + "` for command `" + name +
                                      "`: command " + name + " missing required key " + key);
    }

    std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
};

TEST_F(WorkspaceRows, KeysAreTakenInTheTablesOrder) {
    shell_->manage<FolderSearch>(std::make_shared<FolderSearch>());
    struct Case {
        const char* name;
        Json args;
        const char* missing_key;
    };
    for (const Case& c : std::vector<Case>{
             {"read_folder", Json::object(), "path"},
             {"search_folders", Json::object(), "root"},
             {"search_folders", {{"root", "/"}}, "query"},
             {"folder_exists", Json::object(), "path"},
             {"open_in_editor", Json::object(), "path"},
             {"open_in_editor", {{"path", "/"}}, "editor"},
             {"show_in_finder", Json::object(), "path"},
             {"detect_command", Json::object(), "path"},
             {"detect_frameworks", Json::object(), "paths"},
             {"scan_services", Json::object(), "path"},
             {"store_project_logo", Json::object(), "projectId"},
             {"store_project_logo", {{"projectId", "p"}}, "sourcePath"},
             {"read_project_logo", Json::object(), "fileName"},
         })
        EXPECT_EQ(call(c.name, c.args), missing(c.name, c.missing_key)) << c.name;
    EXPECT_EQ(call("detect_frameworks", Json{{"paths", {"/", 3}}})
                  .rfind("reject:\"invalid args `paths` for command `detect_frameworks`: ", 0),
              0u);
    // Commands without arguments answer whatever the payload is.
    EXPECT_EQ(call("installed_editors", RawBytes{1, 2}).front(), '[');
    EXPECT_EQ(call("site_capture_surface", RawBytes{1}), "null");
    EXPECT_EQ(call("detect_frameworks", Json{{"paths", Json::array()}}), "{}");
}

TEST_F(WorkspaceRows, SearchNeedsItsManagedState) {
    EXPECT_EQ(call("search_folders", Json{{"root", "/"}, {"query", "x"}}),
              "reject:\"state not managed for field `search` on command `search_folders`. You "
              "must call `.manage()` before using this command\"");
}

}  // namespace
}  // namespace qv
