// The updater's command rows through the real dispatcher: their arguments are decoded before the
// updater is reached, and their answers are exactly what the front end receives.

#include <gtest/gtest.h>

#include <future>

#include "app/program_commands.hpp"
#include "update_fixture.hpp"
#include "updater_fixture.hpp"

namespace qv {
namespace {

class UpdateRows : public test::UpdaterFixture {
  protected:
    void SetUp() override {
        UpdaterFixture::SetUp();
        plugin = std::make_shared<test::ScriptedPlugin>();
        use_plugin(plugin);
    }

    // The reply's JSON text, or "reject:" and the rejection's JSON text.
    std::string call(const std::string& name, const Json& args = Json::object()) {
        std::promise<std::string> answer;
        ReplyChannel ch([&](Answer a) { answer.set_value(a.ok ? a.json : "reject:" + a.json); });
        dispatch_command(shell, Invocation{name, args, ch});
        auto f = answer.get_future();
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<none>";
        return f.get();
    }

    std::shared_ptr<test::ScriptedPlugin> plugin;
};

TEST_F(UpdateRows, TheFiveRowsAnswerAsTheFrontEndExpects) {
    EXPECT_EQ(call("update_state"), R"({"revision":0,"kind":"idle"})");
    EXPECT_EQ(call("restart_for_update"), R"(reject:"This update attempt is no longer ready.")");
    EXPECT_EQ(call("install_update"), R"(reject:"Update download is not available.")");
    plugin->add_check(std::optional<UpdateRecord>(test::record_of("1.4.0")));
    EXPECT_EQ(call("check_for_update"), "null");
    wait_kind("available");
    EXPECT_EQ(call("check_for_update"), R"(reject:"An update is already pending.")");
    EXPECT_EQ(call("update_state"), R"({"revision":2,"kind":"available","version":"1.4.0"})");
    plugin->add_download({});
    EXPECT_EQ(call("install_update"), "null");
    wait_kind("ready");
    EXPECT_EQ(call("finish_update", {{"attemptId", "update-1"}, {"mode", "defer"}}), "null");
    EXPECT_EQ(
        bodies().back(),
        R"({"kind":"ready","attempt_id":"update-1","version":"1.4.0","manual_only":true,"blocked_by":["state-unavailable"]})");
}

TEST_F(UpdateRows, FinishArgumentsAreDecodedBeforeTheUpdaterIsAsked) {
    // The updater's own refusal shows that the arguments passed the decoder.
    const std::string passed = R"(reject:"This update attempt is no longer ready.")";
    const std::string prefix = "reject:\"invalid args `";
    struct Case {
        Json args;
        std::string answer;
    } cases[] = {
        {{{"attemptId", "update-1"}, {"mode", "manual"}}, passed},
        {{{"attemptId", "update-1"}, {"mode", "defer"}, {"reason", nullptr}}, passed},
        {{{"attemptId", "update-1"}, {"mode", "defer"}, {"reason", "editing"}}, passed},
        {{{"attemptId", "update-1"}, {"mode", {{"automatic", nullptr}}}}, passed},
        {{{"attemptId", "update-1"}, {"mode", "defer"}, {"reason", {{"window-hidden", 1}}}},
         passed},
        {{{"mode", "manual"}},
         prefix + "attemptId` for command `finish_update`: command finish_update missing required "
                  "key attemptId\""},
        {{{"attemptId", "update-1"}},
         prefix + "mode` for command `finish_update`: command finish_update missing required key "
                  "mode\""},
        {{{"attemptId", "update-1"}, {"mode", "later"}},
         prefix + "mode` for command `finish_update`: unknown variant `later`, expected one of "
                  "`automatic`, `manual`, `defer`\""},
        {{{"attemptId", "update-1"}, {"mode", 1}},
         prefix + "mode` for command `finish_update`: invalid type: number, expected string or "
                  "map\""},
        {{{"attemptId", "update-1"}, {"mode", {{"manual", 1}, {"defer", 1}}}},
         prefix + "mode` for command `finish_update`: invalid length 2, expected map with a "
                  "single key\""},
        {{{"attemptId", "update-1"}, {"mode", "defer"}, {"reason", "lunch"}},
         prefix + "reason` for command `finish_update`: unknown variant `lunch`, expected one of "
                  "`services`, `actions`, `terminals`, `project-operations`, `editing`, "
                  "`config-save`, `window-hidden`, `state-unavailable`\""},
        {{{"attemptId", 7}, {"mode", "manual"}},
         prefix + "attemptId` for command `finish_update`: invalid type: integer `7`, expected a "
                  "string\""},
    };
    for (const auto& c : cases) EXPECT_EQ(call("finish_update", c.args), c.answer) << c.args;
    EXPECT_TRUE(statuses().empty());
}

}  // namespace
}  // namespace qv
