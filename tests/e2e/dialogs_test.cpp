// The settings and MCP dialogs and the updater slot in the real window: a setting chosen in the
// dialog lands in config.json, MCP turns on and off from its dialog with a connection text for
// each client, and an update offered by a loopback server downloads while the slot shows its
// progress, waits while the user edits, and then restarts into the new release. The service,
// action, shortcuts and error dialogs open over a project, their labels on one line. Screenshots
// go into the build folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <toml++/toml.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "diagnostics/recorder.hpp"
#include "diagnostics/storage.hpp"
#include "e2e/window_fixture.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"
#include "update/release_server.hpp"
#include "update/update_fixture.hpp"

namespace qv::e2e {
namespace {

class Dialogs : public WindowTest {
  protected:
    // Waits until the one open dialog is the one titled `title`.
    void expect_dialog(const std::string& title) {
        ASSERT_TRUE(page_eventually(
            "return [...document.querySelectorAll('[role=dialog]')].map((d) => "
            "document.getElementById(d.getAttribute('aria-labelledby')).textContent)",
            Json::array({title})));
    }

    // Starts the program with `server` offering `archive` as release 9.0.0, signed with `key`,
    // to install into `folder`.
    void start_offering(test::ReleaseServer& server, const test::SigningKey& key,
                        const std::string& archive, const fs::path& folder,
                        test::ReleaseServer::Body form = test::ReleaseServer::Body::WithLength) {
        server.route("/releases/quorvane-9.0.0.tar.gz", {200, archive, form});
        server.route(
            "/updates/latest.json",
            {200, test::manifest_text("9.0.0", server.url("/releases/quorvane-9.0.0.tar.gz"),
                                      key.sign(archive, "quorvane 9.0.0"))});
        start({{"QUORVANE_TEST_UPDATE_ENDPOINT", server.url("/updates/latest.json")},
               {"QUORVANE_TEST_UPDATE_PUBLIC_KEY", key.public_key()},
               {"QUORVANE_TEST_UPDATE_PROGRAM_FOLDER", folder.string()}});
    }

    void open_from_options(const std::string& item) {
        press("Options");
        press(item, "[aria-label=Options]");
        expect_dialog(item);
    }

    // How many lines the engine gives the text of the button labelled `label` inside `within`.
    int lines_of(const std::string& label, const std::string& within = "[role=dialog]") {
        Json n = js(R"(
            const [label, within] = arguments;
            const b = [...document.querySelector(within).querySelectorAll("button")]
                .find((b) => b.textContent.trim() === label);
            if (!b) return 0;
            const range = document.createRange();
            range.selectNodeContents(b);
            return new Set([...range.getClientRects()].map((r) => Math.round(r.bottom))).size;)",
                    Json::array({label, within}));
        return n.is_number() ? n.get<int>() : 0;
    }

    // A real pointer press on the element, as the user's own gesture.
    void click(const std::string& selector) {
        auto r = driver->click(selector);
        ASSERT_TRUE(r.ok()) << selector << ": " << (r.ok() ? "" : r.error());
    }

    std::string field_text() {
        Json v = js("return document.getElementById('mcp-configuration')?.value ?? null;");
        return v.is_string() ? v.get<std::string>() : "";
    }

    // What the system clipboard holds now, read through the page.
    std::string clipboard() {
        Json v = js_async(
            "navigator.clipboard.readText().then(done, (e) => done({ error: String(e) }));");
        EXPECT_TRUE(v.is_string()) << v;
        return v.is_string() ? v.get<std::string>() : "";
    }

    void set_flavour(const std::string& flavour) {
        js("S().setDisplay({ flavour: arguments[0] });", Json::array({flavour}));
        ASSERT_TRUE(page_eventually("return document.documentElement.getAttribute('data-flavour')",
                                    flavour));
    }
};

TEST_F(Dialogs, ASettingChosenInTheSettingsDialogLandsInConfigJson) {
    start();
    open_from_options("Settings");
    press("Dark", "[role=dialog]");
    press("Larger", "[role=dialog]");
    press("ไทย", "[role=dialog]");
    ASSERT_TRUE(
        page_eventually("return document.documentElement.getAttribute('data-flavour')", "dark"));
    EXPECT_EQ(js("return document.documentElement.style.getPropertyValue('--text-scale');"), "1.3");
    flush_saves();
    Json display = config_file()["display"];
    EXPECT_EQ(display["flavour"], "dark") << display;
    EXPECT_EQ(display["text_scale"], 1.3) << display;
    EXPECT_EQ(display["language"], "th") << display;

    // The editor list holds what this machine has installed, then Other… for a typed command.
    ASSERT_TRUE(page_eventually("return document.querySelector('[aria-label=Editor]').disabled",
                                false, 20s));
    press("Editor", "[role=dialog]");
    press("Other…", "[aria-label='Editor entries']");
    ASSERT_TRUE(page_eventually("return !!document.querySelector('[role=dialog] input')", true));
    js(R"(
        const field = document.querySelector("[role=dialog] input");
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(field, "nvim");
        field.dispatchEvent(new Event("input", { bubbles: true }));)");
    flush_saves();
    EXPECT_EQ(config_file()["display"]["editor"], "nvim");

    for (std::string flavour : {"light", "dark"}) {
        press("Default", "[role=dialog]");
        set_flavour(flavour);
        shot("settings-" + flavour);
    }
}

TEST_F(Dialogs, McpTurnsOnAndOffFromItsDialog) {
    start();
    const fs::path endpoint = folders.data / "com.mirtoll.quorvane" / "mcp-v1" / "endpoint.json";
    open_from_options("MCP");
    ASSERT_TRUE(page_eventually(
        "return document.querySelector('[role=checkbox]')?.getAttribute('aria-checked')", "false"))
        << js("return document.querySelector('[role=dialog]').textContent");
    EXPECT_FALSE(fs::exists(endpoint));

    click("[role=dialog] [role=checkbox]");
    ASSERT_TRUE(page_eventually(
        "return document.querySelector('[role=checkbox]').getAttribute('aria-checked')", "true"));
    EXPECT_TRUE(test::eventually([&] { return fs::exists(endpoint); }));
    EXPECT_TRUE(page_eventually(
        "return !!document.querySelector('[role=radiogroup][aria-label=\"AI app\"]')", true));
    EXPECT_EQ(lines_of("ChatGPT / Codex"), 1);
    EXPECT_EQ(lines_of("Claude Desktop"), 1);

    click("[role=dialog] [role=checkbox]");
    ASSERT_TRUE(page_eventually(
        "return document.querySelector('[role=checkbox]').getAttribute('aria-checked')", "false"));
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(endpoint); }));
    EXPECT_EQ(js("return document.getElementById('mcp-configuration');"), nullptr);
    EXPECT_EQ(js("return !!document.querySelector('[role=radiogroup][aria-label=\"AI app\"]')"),
              false);
}

TEST_F(Dialogs, McpGivesAConnectionTextForEachClientAndCopiesIt) {
    // The text names the bridge program the build puts beside the desktop program.
    const fs::path bridge = fs::path(QUORVANE_PROGRAM).parent_path() / "quorvane-mcp";
    ASSERT_TRUE(fs::is_regular_file(bridge)) << bridge;
    start();
    const fs::path profiles = folders.data / "com.mirtoll.quorvane" / "mcp-v1";
    open_from_options("MCP");
    ASSERT_TRUE(page_eventually(
        "return document.querySelector('[role=checkbox]')?.getAttribute('aria-checked')", "false"));
    click("[role=dialog] [role=checkbox]");
    ASSERT_TRUE(page_eventually("return !!document.getElementById('mcp-configuration')", true, 15s))
        << js("return document.querySelector('[role=dialog]').textContent");

    // The first client's text is TOML; the copy puts it on the clipboard.
    const std::string codex = field_text();
    std::string profile;
    try {
        toml::table parsed = toml::parse(codex);
        auto server = parsed["mcp_servers"]["quorvane"];
        EXPECT_EQ(server["command"].value<std::string>(), bridge.string()) << codex;
        profile = server["args"][1].value<std::string>().value_or("");
        EXPECT_EQ(fs::path(profile).parent_path(), profiles) << codex;
        EXPECT_TRUE(fs::is_regular_file(profile)) << profile;
    } catch (const toml::parse_error& e) {
        ADD_FAILURE() << "not TOML: " << e.what() << "\n" << codex;
    }
    click("[data-kind=mcp-copy]");
    ASSERT_TRUE(page_eventually(
        "return document.querySelector('[data-kind=mcp-copy]').getAttribute('data-copied')",
        "true"))
        << js("return document.querySelector('[role=dialog]').textContent");
    EXPECT_EQ(clipboard(), codex);
    EXPECT_TRUE(page_eventually(
        "return document.querySelector('[data-kind=mcp-copy]').getAttribute('data-copied')",
        "false", 5s));

    // The second client's text is JSON.
    press("Claude Desktop", "[role=dialog]");
    ASSERT_TRUE(
        page_eventually("return document.querySelector('label[for=mcp-configuration]').textContent",
                        "Connection text (JSON)"));
    ASSERT_TRUE(
        page_eventually("return document.querySelector('[data-mcp-editing]')"
                        ".getAttribute('data-mcp-editing')",
                        "false"));
    auto claude = parse_json(field_text());
    ASSERT_TRUE(claude.ok()) << field_text();
    EXPECT_EQ((*claude)["mcpServers"]["quorvane"]["command"], bridge.string()) << field_text();
    EXPECT_EQ((*claude)["mcpServers"]["quorvane"]["args"],
              Json::array({"--connection-file", profile}))
        << field_text();

    for (std::string flavour : {"light", "dark"}) {
        set_flavour(flavour);
        shot("mcp-enabled-" + flavour);
    }
    click("[role=dialog] [role=checkbox]");
    EXPECT_TRUE(page_eventually(
        "return document.querySelector('[role=checkbox]').getAttribute('aria-checked')", "false"));
}

TEST_F(Dialogs, TheServiceActionShortcutsAndErrorDialogsOpenOverAProject) {
    start();
    js(R"(
        const p = S().addProject({ name: "Shop" });
        S().addService({ project_id: p, name: "web", path: "/tmp", command: "npm run dev" });
        S().openProject(p);)");
    for (std::string flavour : {"light", "dark"}) {
        set_flavour(flavour);
        press("Add service");
        expect_dialog("Add service");
        EXPECT_EQ(lines_of("Auto-detect"), 1);
        shot("service-dialog-" + flavour);
        press("Close", "[role=dialog]");

        press("Add action");
        expect_dialog("Add action");
        shot("action-dialog-" + flavour);
        press("Close", "[role=dialog]");

        open_from_options("Keyboard shortcuts");
        shot("shortcuts-dialog-" + flavour);
        press("Close", "[role=dialog]");

        // A readiness address without a port is refused with the application's error.
        js(R"(S().addService({ project_id: S().projects[0].id, name: "api", path: "/tmp",
                               command: "true", readiness: { mode: "http", url: "http://localhost" } });)");
        expect_dialog("That did not work");
        shot("error-dialog-" + flavour);
        press("Close", "[role=dialog]");
        ASSERT_TRUE(page_eventually("return document.querySelector('[role=dialog]')", nullptr));
    }
}

TEST_F(Dialogs, TheSlotDownloadsAnUpdateHoldsTheRestartWhileEditingThenRestartsIntoIt) {
    // A release offered by a loopback server; its second half waits until the test lets it go.
    // Its program only says that it started; it is installed into a folder of the test's own.
    test::TempDir work;
    const fs::path folder = work / "quorvane";
    const fs::path marker = work / "new-release-started";
    fs::create_directories(folder);
    for (const auto& e : test::release_entries("#!/bin/sh\necho old\n")) {
        test::write_text(folder / e.name, e.content);
        fs::permissions(folder / e.name, fs::perms::owner_all);
    }
    test::SigningKey key;
    test::ReleaseServer server;
    ASSERT_TRUE(server.ok());
    const std::string archive = test::make_archive(
        test::release_entries(test::release_program("echo started >" + marker.string() + "\n"),
                              test::script_program("echo quorvane-mcp 9.0.0\n")));
    // The percent the download shows while the second half is held back.
    const std::string held = std::to_string(archive.size() / 2 * 100 / archive.size());
    start_offering(server, key, archive, folder, test::ReleaseServer::Body::Held);

    // A running service, which the restart will stop.
    const fs::path pid_file = work / "service.pid";
    Json started = js_async(R"(
        const p = S().addProject({ name: "Shop" });
        S().addService({ project_id: p, name: "web", path: "/tmp",
                         command: "sh -c 'echo $$ > " + arguments[0] + "; exec sleep 600'" });
        S().openProject(p);
        T.queue.flush(true).then(() => T.commands.startService(S().services[0]))
            .then(() => done(true), (e) => done(String(e)));)",
                            Json::array({pid_file.string()}));
    ASSERT_EQ(started, true);
    ASSERT_TRUE(page_eventually("return S().statuses[S().services[0].id]?.state", "running", 20s));
    ASSERT_TRUE(test::eventually([&] { return !test::read_text(pid_file).empty(); }));
    const pid_t service_pid = std::stoi(test::read_text(pid_file));

    // The start-up's own check may find the update first; otherwise the settings' Check does.
    open_from_options("Settings");
    ASSERT_TRUE(test::eventually(
        [&] {
            return js(R"(
                if (S().update.kind === "available") return true;
                [...document.querySelectorAll("[role=dialog] button")]
                    .find((b) => b.textContent === "Check")?.click();
                return false;)") == true;
        },
        20s))
        << js("return S().update");
    ASSERT_TRUE(page_eventually(
        "return document.querySelector('[data-updater-slot]')?.getAttribute('data-updater-slot')",
        "available"));
    press("Close", "[role=dialog]");
    EXPECT_EQ(
        js("return document.querySelector('[data-update-square]').getAttribute('aria-label')"),
        "Update to 9.0.0");

    press("Update to 9.0.0", "[data-updater-slot]");
    ASSERT_TRUE(page_eventually(
        "return document.querySelector('[data-updater-slot] [role=progressbar]')?.getAttribute("
        "'aria-valuenow')",
        held, 20s))
        << js("return S().update");
    EXPECT_EQ(js("return document.querySelector('[data-updater-slot] span[aria-hidden=true]')"
                 ".textContent"),
              held + "%");
    for (std::string flavour : {"light", "dark"}) {
        set_flavour(flavour);
        shot("updater-downloading-" + flavour);
    }

    // Ready while a dialog with a text field is open: the page defers the restart it asked for.
    open_from_options("Create project");
    server.release();
    ASSERT_TRUE(page_eventually("return [S().update.kind, S().update.blocked_by]",
                                Json::parse(R"(["ready", ["editing"]])"), 30s))
        << js("return S().update");
    const std::string word = "document.querySelector('[data-update-word]')";
    EXPECT_EQ(js("return [" + word + ".textContent, " + word +
                 ".disabled, document.querySelector("
                 "'.update-details').textContent.includes('Finish editing before restarting.')]"),
              Json::array({"Restart to update", true, true}));
    // Its details name the running service the restart would stop.
    EXPECT_EQ(js("return document.querySelector('.update-details').textContent.includes("
                 "'Restarting Quorvane stops owned work: 1 active service.')"),
              true)
        << js("return document.querySelector('.update-details').textContent");
    EXPECT_FALSE(test::process_gone(service_pid));

    // Closing the dialog frees it; the restart stops the service and starts the new release.
    press("Close", "[role=dialog]");
    ASSERT_TRUE(page_eventually("return " + word + ".disabled", false));
    press("Restart to update", "[data-updater-slot]");
    auto ended = program->wait_for(30s);
    ASSERT_TRUE(ended.has_value()) << program->error_text();
    EXPECT_EQ(ended->code, 0);
    EXPECT_EQ(test::read_text(marker), "started\n");
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(service_pid); }));
}

TEST_F(Dialogs, TheSystemFolderDialogOpensOnceHoweverOftenItsButtonIsPressed) {
    start();
    // The program's visible windows: its main window, and any chooser it shows.
    const auto windows = [&] {
        std::string out =
            x_tool("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(program->pid())});
        std::vector<std::string> ids;
        for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
            ids.push_back(out.substr(at, nl - at));
        return ids;
    };
    ASSERT_FALSE(window_id().empty());
    const size_t alone = windows().size();
    open_from_options("Create project");
    js("[...document.querySelectorAll('[role=dialog] button')]"
       ".find((b) => b.textContent.trim() === 'Browse').setAttribute('data-probe', '');");
    // Three presses in a row, each while the chooser of the first is open.
    for (int i = 0; i < 3; ++i) {
        click("[data-probe]");
        ASSERT_TRUE(test::eventually([&] { return windows().size() > alone; }, 10s));
    }
    std::this_thread::sleep_for(1s);
    std::vector<std::string> shown = windows();
    EXPECT_EQ(shown.size(), alone + 1);

    // Once the chooser is gone, the button opens one again.
    std::string main_window = window_id();
    for (const auto& id : shown)
        if (id != main_window) x_tool("xdotool", {"windowfocus", "--sync", id, "key", "Escape"});
    ASSERT_TRUE(test::eventually([&] { return windows().size() == alone; }, 10s))
        << windows().size();
    click("[data-probe]");
    EXPECT_TRUE(test::eventually([&] { return windows().size() == alone + 1; }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(windows().size(), alone + 1);
}

TEST_F(Dialogs, TheEditorListOpensInsideTheWindowAndEachEntryTakesAPointerPress) {
    // Every known editor on PATH, so that the list has all its twelve entries.
    test::TempDir bin;
    for (const char* name : {"code", "code-insiders", "codium", "cursor", "windsurf", "subl",
                             "idea", "webstorm", "pycharm", "rider"}) {
        test::write_text(bin / name, "#!/bin/sh\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    }
    start({{"PATH", bin.path().string() + ":" + std::string(std::getenv("PATH"))}});
    window_size(940, 600);
    js("S().setDisplay({ text_scale: 1.5 });");
    open_from_options("Settings");
    ASSERT_TRUE(page_eventually("return document.querySelector('[aria-label=Editor]').disabled",
                                false, 20s));
    // The windows on the screen: a list the toolkit draws for the page would be one more.
    const auto windows = [&] {
        std::string tree = x_tool("xwininfo", {"-root", "-children"});
        return std::count(tree.begin(), tree.end(), '\n');
    };
    const auto before = windows();
    // A real pointer press on the field.
    Json at =
        js("const r = document.querySelector('[aria-label=Editor]').getBoundingClientRect();"
           "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
    x_tool("xdotool", {"mousemove", std::to_string(at[0].get<int>()),
                       std::to_string(at[1].get<int>()), "click", "1"});
    ASSERT_TRUE(page_eventually(
        "return !!document.querySelector(\"[aria-label='Editor entries']\")", true, 5s))
        << "a list of " << windows() - before << " more window(s) opened instead";
    EXPECT_EQ(windows(), before);
    Json reach = js(R"(
        const menu = document.querySelector("[aria-label='Editor entries']");
        const inside = (r) => r.top >= 0 && r.bottom <= window.innerHeight + 0.5;
        const rows = [...menu.querySelectorAll("button")], unreachable = [];
        for (const row of rows) {
            row.scrollIntoView({ block: "nearest" });
            const r = row.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            if (!inside(r) || !hit || !row.contains(hit)) unreachable.push(row.textContent);
        }
        return { rows: rows.length, inside: inside(menu.getBoundingClientRect()), unreachable };)");
    EXPECT_EQ(reach, Json({{"rows", 12}, {"inside", true}, {"unreachable", Json::array()}}));
    shot("settings-editor-list-940x600-largest");
    // The last entry, pressed with the pointer, opens the command field.
    js("[...document.querySelectorAll(\"[aria-label='Editor entries'] button\")].pop()"
       ".setAttribute('data-probe', '');");
    click("[data-probe]");
    EXPECT_TRUE(page_eventually("return !!document.querySelector('[role=dialog] input')", true));
}

// A release whose page fails at its start (its web process is killed once its window is up):
// the watch puts the previous release back, and the previous release's window shows the failed
// install and has removed the refused release.
TEST_F(Dialogs, AReleaseWhosePageFailsIsPutBackAndThePreviousWindowSaysSo) {
    test::TempDir work;
    const fs::path folder = work / "quorvane";
    const fs::path restored_pid = work / "restored.pid";
    const std::string real = QUORVANE_PROGRAM;
    fs::create_directories(folder);
    // The previous release runs this build's program, saying which process it is.
    for (const auto& e : test::release_entries(test::script_program(
             "echo $$ >'" + restored_pid.string() + "'\nexec '" + real + "'\n"))) {
        test::write_text(folder / e.name, e.content);
        fs::permissions(folder / e.name, fs::perms::owner_all);
    }
    // The new one runs it too; the test kills its web process once it runs.
    const std::string archive = test::make_archive(
        test::release_entries(test::script_program("exec '" + real + "' \"$@\"\n"),
                              test::script_program("echo quorvane-mcp 9.0.0\n")));
    test::SigningKey key;
    test::ReleaseServer server;
    ASSERT_TRUE(server.ok());
    start_offering(server, key, archive, folder);
    const std::string old_release = test::read_text(folder / "quorvane");

    ASSERT_TRUE(test::eventually(
        [&] {
            Json kind = js("return S().update.kind");
            if (kind == "available") call("install_update");
            return kind == "ready";
        },
        30s))
        << js("return S().update");
    // The program's running web processes.
    const pid_t pid = program->pid();
    // Its children named `name` ("WebKitWebProces"), running or, with `ended`, ended and not
    // waited for.
    auto children = [pid](const std::string& name, bool ended = false) {
        std::set<pid_t> found;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string stat = test::read_text(e.path() / "stat");
            auto close = stat.rfind(')');
            if (stat.find("(" + name) == std::string::npos || close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == pid && (state == "Z") == ended) found.insert(std::stoi(stat));
        }
        return found;
    };
    auto web_processes = [&] { return children("WebKitWebProces"); };
    const std::set<pid_t> old_pages = web_processes();
    call("restart_for_update");
    // The new program is the same process with the watch's descriptor named at its exec; the
    // first web process that was not the old one's is its page's, which is killed.
    const std::string environ_file = "/proc/" + std::to_string(pid) + "/environ";
    ASSERT_TRUE(test::eventually(
        [&] {
            return test::read_text(environ_file).find("QUORVANE_READY_FD=") != std::string::npos;
        },
        60s))
        << program->error_text();
    pid_t web = 0;
    ASSERT_TRUE(test::eventually(
        [&] {
            for (pid_t p : web_processes())
                if (!old_pages.count(p)) web = p;
            return web > 0;
        },
        60s))
        << program->error_text();
    // The old image's web and network processes were ended and waited for before the exec.
    EXPECT_EQ(children("WebKit", true), std::set<pid_t>{});
    // Past its launch (a web process killed while it starts takes the program with it).
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(::kill(web, SIGKILL), 0);
    // The new program ends (its page failed); the watch puts the previous release back.
    ASSERT_TRUE(program->wait_for(60s).has_value()) << program->error_text();

    // The previous release is back in its folder and started; its window tells.
    ASSERT_TRUE(test::eventually([&] { return !test::read_text(restored_pid).empty(); }, 60s))
        << program->error_text();
    const pid_t restored = std::stoi(test::read_text(restored_pid));
    struct Ender {
        pid_t pid;
        ~Ender() {
            ::kill(pid, SIGTERM);
            if (!test::eventually([&] { return test::process_gone(pid); }, 20s))
                ::kill(pid, SIGKILL);
        }
    } ender{restored};
    EXPECT_EQ(test::read_text(folder / "quorvane"), old_release);
    driver = std::make_unique<Driver>(inspector);
    ASSERT_TRUE(test::eventually(
        [&] {
            if (!driver->ready()) driver = std::make_unique<Driver>(inspector);
            return driver->ready();
        },
        30s));
    ASSERT_TRUE(page_eventually("return !!window.__QUORVANE_TEST__ && S().loaded", true, 30s));
    EXPECT_TRUE(page_eventually(
        "const u = S().update; return [u.kind, u.stage, u.version, u.attempt_id, u.retry]",
        Json::parse(R"(["error", "install", "9.0.0", null, "download"])")))
        << js("return S().update");
    EXPECT_TRUE(page_eventually(
        "return document.querySelector('[data-updater-slot] [role=status]')?.textContent",
        "Couldn\u2019t install the update."));
    EXPECT_NE(program->error_text().find(
                  "quorvane: the update to 9.0.0 reported that its page failed at its start; the "
                  "previous release is back in place and starts again\n"),
              std::string::npos)
        << program->error_text();
    // Its window is up: nothing of the refused release is left beside its folder.
    EXPECT_TRUE(test::eventually([&] {
        for (const auto& e : fs::directory_iterator(work.path()))
            if (e.path().filename().string().rfind(".quorvane.update-", 0) == 0) return false;
        return true;
    }));
}

// The start of the release a watch put back (it names the refused version and why in the
// environment): the restored program records the failed install in its own diagnostics store,
// as it shows it in its window.
TEST_F(Dialogs, TheProgramPutBackRecordsTheFailedInstallInItsDiagnostics) {
    test::ReleaseServer server;  // offers nothing: the start-up check asks no one else
    ASSERT_TRUE(server.ok());
    struct Row {
        const char* reason;
        const char* category;
    };
    for (Row row : {Row{"page-failed", "invalid"}, Row{"start-limit", "timeout"}}) {
        SCOPED_TRACE(row.reason);
        const fs::path data = folders.root / row.reason;
        start({{"XDG_DATA_HOME", data.string()},
               {"QUORVANE_TEST_UPDATE_ENDPOINT", server.url("/updates/latest.json")},
               {"QUORVANE_UPDATE_PUT_BACK", "9.0.0"},
               {"QUORVANE_UPDATE_PUT_BACK_REASON", row.reason}});
        ASSERT_TRUE(page_eventually("const u = S().update; return [u.kind, u.stage, u.version]",
                                    Json::parse(R"(["error", "install", "9.0.0"])")))
            << js("return S().update");
        ASSERT_EQ(quit(), 0) << program->error_text();

        // The store as the next start opens it, once the program has let go of it.
        auto parts = create_diagnostics();
        WriterState store = open_store(data / "com.mirtoll.quorvane" / kStoreFolderName, "0.0.0",
                                       parts.handle.shared_ptr());
        ASSERT_TRUE(store.folder.has_value()) << store.health;
        // The closing events of its install operations, by their facts.
        std::vector<std::string> failed;
        for (PoolId pool : {PoolId::Normal, PoolId::Failure})
            for (const Event& e : store.pool(pool))
                if (e.event == EventName::UpdaterOperation && e.outcome == Outcome::Failed &&
                    e.facts.count("stage") && e.facts.at("stage") == "install")
                    failed.push_back(to_json_text(e.facts).value_or("?"));
        EXPECT_EQ(failed, std::vector<std::string>{R"({"category":")" + std::string(row.category) +
                                                   R"(","reason":")" + row.reason +
                                                   R"(","stage":"install","version":"9.0.0"})"});
    }
}

TEST_F(Dialogs, EveryFieldIsDrawnInTheFlavoursFieldColour) {
    start();
    js(R"(
        const p = S().addProject({ name: "Shop" });
        S().addService({ project_id: p, name: "web", path: "/tmp", command: "npm run dev" });
        S().openProject(p);)");
    // Each field's computed fill against what the window shows: a point of its top padding,
    // halfway along, where neither its text nor its rounded corners are.
    const std::string fields = R"js(
        return [...document.querySelectorAll("[role=dialog] :is(input, select, textarea, [data-drop-down])")]
            .filter((f) => f.getClientRects().length > 0)
            .map((f) => { const r = f.getBoundingClientRect();
                          return { name: f.getAttribute("aria-label") || f.id || f.tagName,
                                   list: f.tagName === "SELECT" || f.hasAttribute("data-drop-down"),
                                   x: r.left + r.width / 2, y: r.top + 3,
                                   fill: getComputedStyle(f).backgroundColor }; });)js";
    for (std::string flavour : {"dark", "light"}) {
        set_flavour(flavour);
        for (const std::string dialog : {"Settings", "Add service"}) {
            if (dialog == "Settings")
                open_from_options(dialog);
            else
                press(dialog);
            expect_dialog(dialog);
            if (dialog == "Settings") {
                ASSERT_TRUE(page_eventually(
                    "return document.querySelector('[aria-label=Editor]').disabled", false, 20s));
            }
            Json list = js(fields);
            ASSERT_TRUE(list.is_array() && !list.empty()) << dialog;
            bool saw_select = false;
            for (auto& f : list) {
                saw_select = saw_select || f["list"] == true;
                std::string fill = f["fill"].get<std::string>();
                auto want = rgb_of(fill);
                ASSERT_EQ(want.size(), 3u) << fill;
                auto seen = pixel(f["x"].get<double>(), f["y"].get<double>());
                ASSERT_EQ(seen.size(), 3u) << f;
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(seen[c], want[c], 2)
                        << flavour << ", " << dialog << ", " << f["name"] << ": drawn " << seen[0]
                        << "," << seen[1] << "," << seen[2] << " against " << fill;
            }
            if (dialog == "Settings") {
                EXPECT_TRUE(saw_select);
            }
            press("Close", "[role=dialog]");
            ASSERT_TRUE(
                page_eventually("return document.querySelectorAll('[role=dialog]').length", 0));
        }
    }
}

}  // namespace
}  // namespace qv::e2e
