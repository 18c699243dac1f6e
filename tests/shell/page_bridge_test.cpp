// The page's door: what is refused before the dispatcher, what reaches it, the envelopes the
// page's promise gets, and the scripts that hand the key and the events to the page (run in
// node, the JavaScript engine the build already needs).

#include "shell/page_bridge.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <regex>

#include "services/process.hpp"
#include "support/temp_dir.hpp"

namespace qv::shell {
namespace {

// Sends page messages through handle_page_message and compares the answers, then checks the
// envelope text and the generated scripts. Tests that need a bridge build a fresh Door, so each
// has its own key and plug-in table: call() writes a message carrying that key, and send()
// delivers it and returns the answer its callback caught. The answer has to arrive before
// handle_page_message returns, because send() reads it straight afterwards. The script tests use
// no Door; they run the text in node and compare what it prints.
constexpr const char* kPage = "quorvane://localhost/";

struct Door {
    std::shared_ptr<RecordingShell> app = std::make_shared<RecordingShell>();
    PluginTable plugins;
    // Must stay below app and plugins: members are initialised in declaration order, and this one
    // is built from both. Being last, it is also destroyed first, before the table it was given a
    // pointer to.
    PageBridge bridge{app, new_invoke_key(), &plugins};

    Door() {
        // Nothing in these tests starts a service, which is why get_statuses can be expected to
        // answer an empty object.
        app->manage<ProcessManager>(std::make_shared<ProcessManager>(nullptr, Timings{}));
        add_core_plugins(plugins, "0.1.0");
    }

    PageAnswer send(const std::string& message, const char* page = kPage) {
        std::optional<PageAnswer> got;
        handle_page_message(bridge, page, message, [&](PageAnswer a) { got = std::move(a); });
        // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that
        // returns a value. A missing answer fails the test, and the caller goes on with a default
        // PageAnswer.
        EXPECT_TRUE(got.has_value()) << message;
        return got.value_or(PageAnswer{});
    }
    // Both parts are pasted in unescaped: args must already be JSON text, and cmd must hold
    // nothing that JSON would escape. The closing brace has to stay the last character, because
    // with_form below cuts it off to add a field.
    std::string call(const std::string& cmd, const std::string& args = "{}") {
        return "{\"key\":\"" + bridge.key + "\",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}";
    }
};

// The inner quotes belong to the value: PageAnswer::json holds JSON text, so a plain message is a
// JSON string.
const std::string kKeyRefusal = "\"Refused: the call does not carry this window's key.\"";

TEST(PageBridge, CallsWithoutThisRunsKeyOrFromElsewhereAreRefused) {
    Door door;
    // Has the length and alphabet of a real key, so only comparing it with the bridge's key can
    // refuse it. The case after it drops the first character of the real key, leaving 63 of 64.
    std::string other_key(64, 'a');
    struct Case {
        std::string message;
        const char* page;
        std::string refusal;
    } cases[] = {
        {R"({"cmd":"get_statuses","args":{}})", kPage, kKeyRefusal},
        {R"({"key":")" + other_key + R"(","cmd":"get_statuses","args":{}})", kPage, kKeyRefusal},
        {R"({"key":")" + door.bridge.key.substr(1) + R"(","cmd":"get_statuses"})", kPage,
         kKeyRefusal},
        {R"({"key":7,"cmd":"get_statuses"})", kPage, kKeyRefusal},
        {"null", kPage, kKeyRefusal},
        {"[1,2]", kPage, kKeyRefusal},
        {door.call("get_statuses"), "https://example.invalid/",
         "\"Refused: the call did not come from Quorvane's own page.\""},
        {door.call("get_statuses"), "quorvane://localhost.evil/",
         "\"Refused: the call did not come from Quorvane's own page.\""},
        {door.call("plugin:app|version"), "",
         "\"Refused: the call did not come from Quorvane's own page.\""},
    };
    for (const auto& c : cases) {
        auto a = door.send(c.message, c.page);
        EXPECT_FALSE(a.ok) << c.message;
        EXPECT_EQ(a.json, c.refusal) << c.message;
    }
}

TEST(PageBridge, CommandsReachTheDispatcherAndAnswerAsItAnswers) {
    Door door;
    auto statuses = door.send(door.call("get_statuses"));
    EXPECT_TRUE(statuses.ok);
    EXPECT_EQ(statuses.json, "{}");
    auto unknown = door.send(door.call("no_such_command"));
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.json, "\"Command no_such_command not found\"");
    // A bad argument is the dispatcher's rejection, passed on as it came.
    auto bad = door.send(door.call("stop_service", R"({"serviceId":5})"));
    EXPECT_FALSE(bad.ok);
    // Only the opening quote is checked: the rejection must be a JSON string, but its wording is
    // left to the dispatcher.
    EXPECT_TRUE(bad.json.starts_with("\"")) << bad.json;
}

TEST(PageBridge, PluginKeysGoThroughTheGrant) {
    Door door;
    auto version = door.send(door.call("plugin:app|version"));
    EXPECT_TRUE(version.ok);
    EXPECT_EQ(version.json, "\"0.1.0\"");
    auto refused = door.send(door.call("plugin:window|maximize"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, "\"plugin:window|maximize is not allowed\"");
    // Without a "|" there is no command to split off, so the key is rejected whatever the grant
    // holds.
    auto malformed = door.send(door.call("plugin:nothing"));
    EXPECT_FALSE(malformed.ok);
}

TEST(PageBridge, AnswersComeAsTextOnlyWhenTheCallAsksForIt) {
    Door door;
    // Takes the message by value and swaps its final brace for one more field: {"cmd":"a"} with
    // form "text" in quotes becomes {"cmd":"a","reply":"text"}. The form is raw JSON, which lets a
    // case pass a bare true.
    auto with_form = [&](std::string message, const std::string& form) {
        message.pop_back();
        return message + ",\"reply\":" + form + "}";
    };
    struct Case {
        std::string message;
        bool ok;
        bool as_text;
    } cases[] = {
        {door.call("get_statuses"), true, false},
        {with_form(door.call("get_statuses"), "\"text\""), true, true},
        {with_form(door.call("no_such_command"), "\"text\""), false, true},
        {with_form(door.call("plugin:app|version"), "\"text\""), true, true},
        {with_form(door.call("plugin:window|maximize"), "\"text\""), false, true},
        {with_form(door.call("get_statuses"), "\"json\""), true, false},
        {with_form(door.call("get_statuses"), "true"), true, false},
        // A refused call is answered before anything of it is read.
        {with_form(R"({"key":"x","cmd":"get_statuses"})", "\"text\""), false, false},
    };
    // Only the string "text" turns as_text on; "json" and true leave it off just as a missing
    // field does. Rejections follow the requested form too, once the key has been accepted.
    for (const auto& c : cases) {
        auto a = door.send(c.message);
        EXPECT_EQ(a.ok, c.ok) << c.message;
        EXPECT_EQ(a.as_text, c.as_text) << c.message;
    }
    // The form changes how the envelope travels, never what it says.
    EXPECT_EQ(door.send(with_form(door.call("plugin:app|version"), "\"text\"")).json,
              door.send(door.call("plugin:app|version")).json);
}

TEST(PageBridge, EnvelopesCarryValuesAndRejectionsAsTheyAre) {
    EXPECT_EQ(envelope_text({true, "null"}), R"({"ok":true,"value":null})");
    // The value has "b" before "a" on purpose: parsing it into a key-sorted object and writing it
    // out again would swap them and fail here.
    EXPECT_EQ(envelope_text({true, R"({"b":1,"a":2})"}), R"({"ok":true,"value":{"b":1,"a":2}})");
    EXPECT_EQ(envelope_text({false, "\"no\""}), R"({"ok":false,"error":"no"})");
    EXPECT_EQ(envelope_text({false, R"({"kind":"not-found","message":"m","path":"/x"})"}),
              R"({"ok":false,"error":{"kind":"not-found","message":"m","path":"/x"}})");
}

std::string run_node(const std::string& script) {
    test::TempDir dir;
    auto file = dir / "run.js";
    test::write_text(file, script);
    std::string out;
    // Standard error is merged into the output, so a syntax error or a crash in the script shows
    // up in the compared text. The temporary folder lives until the function returns, which keeps
    // the file in place while node runs.
    FILE* p = ::popen(("node " + file.string() + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(PageScripts, EventsReachThePageInOrderAndAThrowingHandlerStopsNothing) {
    std::string script = emit_script({{"service-status", R"({"id":"a"})"},
                                      {"boom", "null"},
                                      {"service-log", "{\"lines\":[\"\xe2\x80\xa8x\"]}"},
                                      {"window-resized", "null"}});
    // Node has no window, so the global object stands in for it. The handler records each event
    // before it throws, so "boom" is still listed, and the later events prove that delivery went
    // on. Its error must surface as an uncaught exception, which the process hook stores instead
    // of letting node exit. Printing waits 10 ms so that errors raised after the script itself are
    // included.
    auto out = run_node(R"(
        const window = globalThis;
        const got = [];
        let thrown = null;
        process.on("uncaughtException", (e) => { thrown = e.message; });
        window.__QUORVANE_EMIT__ = (n, p) => { got.push([n, p]); if (n === "boom") throw new Error("handler failed"); };
        )" + script + R"(;
        setTimeout(() => console.log(JSON.stringify({ got, thrown })), 10);
    )");
    // A raw line separator in a payload is fine in a script (JSON is a subset of JavaScript).
    EXPECT_EQ(out,
              "{\"got\":[[\"service-status\",{\"id\":\"a\"}],[\"boom\",null],[\"service-log\","
              "{\"lines\":[\"\xe2\x80\xa8x\"]}],[\"window-resized\",null]],"
              "\"thrown\":\"handler failed\"}\n");
    // Without the page's function nothing runs and nothing fails.
    EXPECT_EQ(run_node("const window = globalThis;" + script + ";console.log('quiet')"), "quiet\n");
}

TEST(PageScripts, TheKeyIsFrozenIntoThePage) {
    std::string key = new_invoke_key();
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
    EXPECT_NE(key, new_invoke_key());
    // A write to a frozen property throws in strict code and is silently dropped otherwise, so
    // each attempt has its own try block. Either way the object printed afterwards must still hold
    // the original key.
    auto out = run_node("const window = globalThis;" + key_script(key) + R"(
        try { window.__QUORVANE__ = { key: "x" }; } catch (e) {}
        try { window.__QUORVANE__.key = "x"; } catch (e) {}
        console.log(JSON.stringify(window.__QUORVANE__));
    )");
    EXPECT_EQ(out, "{\"key\":\"" + key + "\",\"platform\":\"linux\"}\n");
}

}  // namespace
}  // namespace qv::shell
