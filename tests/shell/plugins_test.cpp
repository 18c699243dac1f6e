// The plug-in grant of window "main", the opener's scope and the link rule, and the plug-in
// table's order of checks.

#include "shell/plugins.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "app/start.hpp"
#include "shell/context.hpp"
#include "update/release_plugin.hpp"

namespace qv::shell {
namespace {

// Checks which plug-in keys the page may use, which addresses and clicks go to the system handler,
// and how PluginTable answers a call. The grant, key-splitting and opener tests call plain
// functions, while the table tests go through this helper, which sends one key and returns the
// answer its callback caught. That answer must arrive before table.call returns, because got is
// read straight afterwards. If none came, the test fails and the caller continues with a default
// PageAnswer.
PageAnswer call(const PluginTable& table, const std::string& key,
                const Json& args = Json::object()) {
    std::optional<PageAnswer> got;
    table.call(key, args, [&](PageAnswer a) { got = std::move(a); });
    EXPECT_TRUE(got.has_value()) << key;
    return got.value_or(PageAnswer{});
}

TEST(PluginGrant, HoldsTheTableAndTheTheme) {
    // 106 keys of the resolved grant, and the theme request the page makes on every flavour change.
    EXPECT_EQ(granted_plugin_keys().size(), 107u);
    for (const char* key :
         {"plugin:app|version", "plugin:dialog|open", "plugin:opener|open_url",
          "plugin:event|listen", "plugin:event|unlisten", "plugin:window|is_maximized",
          "plugin:window|is_fullscreen", "plugin:window|is_focused", "plugin:window|minimize",
          "plugin:window|toggle_maximize", "plugin:window|internal_toggle_maximize",
          "plugin:window|close", "plugin:window|start_dragging", "plugin:window|set_theme",
          "plugin:notification|is_permission_granted", "plugin:updater|check"})
        EXPECT_TRUE(plugin_granted(key)) << key;
    // The first keys are well formed but outside the grant, even where a neighbour such as
    // toggle_maximize is inside it. The rest are near misses: a trailing space, a capital letter,
    // no prefix, no command and an empty key. Matching is therefore exact, with no trimming or
    // case folding.
    for (const char* key :
         {"plugin:window|maximize", "plugin:window|set_title", "plugin:window|hide",
          "plugin:notification|notify", "plugin:app|app_show", "plugin:app|app_hide",
          "plugin:shell|execute", "plugin:window|minimize ", "plugin:Window|minimize",
          "window|minimize", "plugin:window", ""})
        EXPECT_FALSE(plugin_granted(key)) << key;
}

TEST(PluginGrant, KeysSplitIntoPluginAndCommand) {
    auto k = parse_plugin_key("plugin:window|start_dragging");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->plugin, "window");
    EXPECT_EQ(k->command, "start_dragging");
    // Each bad key breaks one part of the shape: no bar, an empty plug-in, an empty command, no
    // prefix at all, and a space where the colon belongs.
    for (const char* bad :
         {"plugin:window", "plugin:|x", "plugin:x|", "get_statuses", "plugin x|y"})
        EXPECT_FALSE(parse_plugin_key(bad)) << bad;
}

TEST(OpenerScope, WebMailAndPhoneOnly) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.com/a?b#c", true},
        {"http://localhost:5173/", true},
        {"http://127.0.0.1:8080", true},
        {"mailto:someone@example.com", true},
        {"tel:+4912345", true},
        {"file:///etc/passwd", false},
        {"/etc/passwd", false},
        {"javascript:alert(1)", false},
        {"quorvane://localhost/", false},
        {"HTTPS://example.com/", false},
        {"ftp://example.com/", false},
        {"httpx://example.com/", false},
        {"", false},
    };
    // The scheme is matched in full and in lower case: "httpx:" fails although it starts with
    // "http", and so does "HTTPS:". The page's own address is refused as well.
    for (const auto& c : cases) EXPECT_EQ(opener_scope_allows(c.url), c.allowed) << c.url;
}

TEST(OpenerScope, LinkClicksThatGoToTheSystemHandler) {
    // These initialisers are positional, so reordering the fields of LinkActivation would change
    // what the cases mean. The two values differ only in the last flag.
    LinkActivation blank{true, 1, false, false, false, false, true};
    LinkActivation plain{true, 1, false, false, false, false, false};
    // Works on a copy, so blank and plain stay as they are and each case below differs from its
    // base by a single field.
    auto with = [](LinkActivation l, auto change) {
        change(l);
        return l;
    };
    // One reason is enough to open a link outside: the last flag, ctrl or shift.
    EXPECT_TRUE(opens_in_system_handler(blank, "https://example.com/"));
    EXPECT_TRUE(opens_in_system_handler(with(plain, [](auto& l) { l.ctrl = true; }), "mailto:a@b"));
    EXPECT_TRUE(opens_in_system_handler(with(plain, [](auto& l) { l.shift = true; }), "tel:1"));
    // A plain click would navigate the window, which never happens.
    EXPECT_FALSE(opens_in_system_handler(plain, "https://example.com/"));
    // From here the base is blank, which opens an https link when left unchanged. Each refusal is
    // thus caused by the one altered field: alt, meta, another button, or no link clicked.
    EXPECT_FALSE(opens_in_system_handler(with(blank, [](auto& l) { l.alt = true; }), "https://a/"));
    EXPECT_FALSE(
        opens_in_system_handler(with(blank, [](auto& l) { l.meta = true; }), "https://a/"));
    EXPECT_FALSE(opens_in_system_handler(with(blank, [](auto& l) { l.button = 2; }), "https://a/"));
    EXPECT_FALSE(opens_in_system_handler(with(blank, [](auto& l) { l.link_clicked = false; }),
                                         "https://a/"));
    // The click qualifies here, so the address itself must be what refuses it: both tests have to
    // pass.
    EXPECT_FALSE(opens_in_system_handler(blank, "file:///etc/passwd"));
}

TEST(PluginTable, RefusalComesBeforeAnyHandler) {
    PluginTable table;
    int ran = 0;
    // The handler is registered under a key outside the grant, so ran would rise if the table
    // looked for a handler before asking the grant.
    table.add("plugin:window|maximize", [&](const Json&, PageReply reply) {
        ++ran;
        reply(answer_value(OrderedJson(nullptr)));
    });
    auto refused = call(table, "plugin:window|maximize");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, "\"plugin:window|maximize is not allowed\"");
    EXPECT_EQ(ran, 0);
    // Granted but not built: the rejection names the key.
    auto missing = call(table, "plugin:opener|reveal_item_in_dir");
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.json.find("plugin:opener|reveal_item_in_dir"), std::string::npos);
}

TEST(PluginTable, ThePageTheUpdaterAndDiagnosticsReadTheDesktopProgramsVersion) {
    // The window answers the page from its context; quorvane-mcp keeps a version of its own.
    PluginTable table;
    // Three separate sources must agree on the version: the generated context, the release
    // settings and the CoreOptions default. A version change has to reach all of them and the
    // literals here. The first expectation has inner quotes because it compares JSON text; the
    // other two compare plain strings.
    add_core_plugins(table, generated_context().version);
    EXPECT_EQ(call(table, "plugin:app|version").json, "\"0.1.8\"");
    EXPECT_EQ(this_program_release_settings(Timings{}).current_version, "0.1.8");
    EXPECT_EQ(CoreOptions{}.version, "0.1.8");
}

TEST(PluginTable, VersionAndEventRegistrations) {
    PluginTable table;
    add_core_plugins(table, "0.1.0");
    auto version = call(table, "plugin:app|version");
    EXPECT_TRUE(version.ok);
    EXPECT_EQ(version.json, "\"0.1.0\"");
    auto first = call(table, "plugin:event|listen", Json{{"event", "service-status"}});
    auto second = call(table, "plugin:event|listen", Json{{"event", "service-log"}});
    // Stops the test before std::stoull, which would throw on a rejection's quoted text. An
    // accepted listen answers with a bare number, and a later registration must get a larger one.
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_LT(std::stoull(first.json), std::stoull(second.json));
    auto off = call(table, "plugin:event|unlisten", Json{{"event", "service-log"}, {"id", 2}});
    EXPECT_TRUE(off.ok);
    EXPECT_EQ(off.json, "null");
    // Malformed arguments are rejected, not given defaults: listen needs an event that is a
    // string, and unlisten needs an id beside the event.
    EXPECT_FALSE(call(table, "plugin:event|listen", Json::object()).ok);
    EXPECT_FALSE(call(table, "plugin:event|listen", Json{{"event", 3}}).ok);
    EXPECT_FALSE(call(table, "plugin:event|unlisten", Json{{"event", "x"}}).ok);
}

}  // namespace
}  // namespace qv::shell
