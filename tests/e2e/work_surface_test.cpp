// The work surface in the real window, with real services: terminals, runners, ports, port
// conflicts and their recovery, crashes, actions, and the program's chords in terminals.
// Screenshots of each scene in both flavours go to <build>/screenshots/.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <csignal>
#include <iostream>
#include <set>

#include "e2e/desktop.hpp"
#include "e2e/window_fixture.hpp"
#include "support/processes.hpp"

namespace qv::e2e {
namespace {

// A loopback HTTP server on a given port; prints "listening" once it accepts connections.
std::string node_server(int port) {
    return "node -e \"require('http').createServer((q, r) => r.end('ok')).listen(" +
           std::to_string(port) + ", '127.0.0.1', () => console.log('listening'))\"";
}

// Key names of the WebDriver actions API.
const std::string kEnter = "\xEE\x80\x87";    // U+E007
const std::string kEscape = "\xEE\x80\x8C";   // U+E00C
const std::string kControl = "\xEE\x80\x89";  // U+E009

Json key_actions(const std::vector<std::pair<std::string, std::string>>& steps) {
    Json acts = Json::array();
    for (auto& [type, value] : steps) acts.push_back({{"type", type}, {"value", value}});
    return Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", acts}}});
}

Json typing(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> steps;
    // One key per UTF-8 character (the text here is ASCII or one WebDriver key).
    for (size_t i = 0; i < text.size();) {
        size_t len = (static_cast<unsigned char>(text[i]) >= 0xE0) ? 3 : 1;
        std::string k = text.substr(i, len);
        steps.push_back({"keyDown", k});
        steps.push_back({"keyUp", k});
        i += len;
    }
    return key_actions(steps);
}

Json chord(const std::string& modifier, const std::string& key) {
    return key_actions(
        {{"keyDown", modifier}, {"keyDown", key}, {"keyUp", key}, {"keyUp", modifier}});
}

class WorkSurface : public WindowTest {
  protected:
    test::TempDir work;

    void SetUp() override { start(); }

    void TearDown() override {
        if (!program) return;
        if (HasFailure() && driver && driver->ready()) {
            auto state = driver->execute(
                "const s = window.__QUORVANE_TEST__.store.getState();"
                "return JSON.stringify({ runtimeViews: s.runtimeViews, serviceErrors: "
                "s.serviceErrors,"
                " appError: s.appError, pending: s.servicePending, tabs: s.activeTab });");
            if (state) std::cerr << "page state: " << state->dump() << "\n";
            std::cerr << program->error_text() << "\n";
        }
        program->signal(SIGTERM);
        EXPECT_TRUE(program->wait_for(20s).has_value());
    }

    // Runs an async script whose last argument is the callback; the value it passes on.
    Json run(const std::string& body, const Json& args = Json::array()) {
        auto r = driver->execute_async(
            "const done = arguments[arguments.length - 1];"
            "const t = window.__QUORVANE_TEST__;"
            "const args = Array.from(arguments).slice(0, -1);"
            "(async () => {" +
                body + "})().then(done, (e) => done({ thrown: String(e) }));",
            args);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }

    // A project with the given services ({name, command, readiness url or ""}); their ids.
    std::vector<std::string> project_with(const std::vector<std::array<std::string, 3>>& services) {
        Json list = Json::array();
        for (auto& [name, command, url] : services) list.push_back({name, command, url});
        Json ids = run(R"(
            const [list, folder] = args;
            const s = t.store.getState();
            const pid = s.addProject({ name: "Demo" });
            for (const [name, command, url] of list)
                t.store.getState().addService({ project_id: pid, name, path: folder, command,
                    readiness: url ? { mode: "http", url } : null });
            await t.queue.flush(true);
            return t.store.getState().services.filter((x) => x.project_id === pid).map((x) => x.id);
        )",
                       Json::array({list, work.path().string()}));
        std::vector<std::string> out;
        if (ids.is_array())
            for (auto& id : ids) out.push_back(id.get<std::string>());
        return out;
    }

    // An action of the first project, run in the work folder.
    void add_action(const std::string& name, const std::string& command, bool confirm) {
        run(R"(
            const [name, command, confirm, path] = args;
            const p = t.store.getState().projects[0];
            t.store.getState().addAction(p.id, { name, command, path, icon: "term", confirm,
                group_id: "default" });
            await t.queue.flush(true);
        )",
            Json::array({name, command, confirm, work.path().string()}));
    }

    // Clicks the button whose text is `label` inside the card of the service `id`.
    bool click_in_card(const std::string& id, const std::string& label) {
        return run(R"(
            const [id, label] = args;
            const name = t.store.getState().services.find((x) => x.id === id).name;
            const card = [...document.querySelectorAll("[data-card]")]
                .find((c) => c.querySelector("[data-card-head]").textContent.includes(name));
            const button = card && [...card.querySelectorAll("button")].find((b) => b.textContent.trim() === label);
            if (!button || button.disabled) return false;
            button.click();
            return true;
        )",
                   Json::array({id, label})) == true;
    }

    std::string card_state(const std::string& id) {
        Json r = js(R"(
            const [id] = arguments;
            const name = window.__QUORVANE_TEST__.store.getState().services.find((x) => x.id === id).name;
            const card = [...document.querySelectorAll("[data-card]")]
                .find((c) => c.querySelector("[data-card-head]").textContent.includes(name));
            return card ? card.getAttribute("data-state") : null;
        )",
                    Json::array({id}));
        return r.is_string() ? r.get<std::string>() : "";
    }

    // The visible rows of the terminal of session `id`, one text per row.
    std::vector<std::string> terminal_rows(const std::string& id) {
        Json rows = js(R"(
            const [id] = arguments;
            const box = document.querySelector(`[data-terminal="${id}"] .xterm-rows`);
            return box ? [...box.children].map((r) => r.textContent.replace(/\u00a0/g, " ").trimEnd()) : null;
        )",
                       Json::array({id}));
        std::vector<std::string> out;
        if (rows.is_array())
            for (auto& r : rows) out.push_back(r.get<std::string>());
        return out;
    }

    bool terminal_shows(const std::string& id, const std::string& row,
                        std::chrono::milliseconds limit = 20s) {
        return test::eventually(
            [&] {
                for (auto& r : terminal_rows(id))
                    if (r == row) return true;
                return false;
            },
            limit);
    }

    // A service that printed 80 lines and waits, started, its tab in view; its id, or "".
    std::string eighty_lines_in_view() {
        auto ids = project_with(
            {{"lines", "sh -c 'for i in $(seq 1 80); do echo line $i; done; exec sleep 600'", ""}});
        if (ids.size() != 1 || !click_in_card(ids[0], "Start")) return "";
        run("t.store.getState().openLogTab(args[0]);", Json::array({ids[0]}));
        return terminal_shows(ids[0], "line 80") ? ids[0] : "";
    }

    // Focuses the terminal's input and types with real key events.
    void type_into(const std::string& id, const Json& actions) {
        js("document.querySelector(`[data-terminal=\"${arguments[0]}\"] textarea`).focus()",
           Json::array({id}));
        auto r = driver->perform_actions(actions);
        ASSERT_TRUE(r.ok()) << r.error();
        (void)driver->release_actions();
    }

    // The whole screen in both flavours, into <build>/screenshots/work-<name>-<flavour>.png.
    void screenshots(const std::string& name) {
        fs::path dir = shot_folder();
        fs::create_directories(dir);
        for (const std::string flavour : {"dark", "light"}) {
            // Two frames for the page, then time for the window to reach the X server.
            run("t.store.getState().setDisplay({ flavour: args[0] });"
                "for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r));"
                "await new Promise((r) => setTimeout(r, 1000));",
                Json::array({flavour}));
            // The window sits at the screen's origin and the page fills it.
            Json size = js("return [window.innerWidth, window.innerHeight]");
            std::string crop = std::to_string(size[0].get<int>()) + "x" +
                               std::to_string(size[1].get<int>()) + "+0+0";
            fs::path file = dir / ("work-" + name + "-" + flavour + ".png");
            fs::remove(file);
            x_tool("import", {"-window", "root", "-crop", crop, "+repage", file.string()});
            ASSERT_TRUE(fs::exists(file)) << "import failed";
        }
        run("t.store.getState().setDisplay({ flavour: 'dark' });");
    }
};

TEST_F(WorkSurface, AServiceShowsItsOutputInItsTerminal) {
    auto ids = project_with({{"ready", "sh -c 'echo ready; exec sleep 600'", ""}});
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(click_in_card(ids[0], "Start"));
    ASSERT_TRUE(page_eventually(
        "return document.querySelector('[data-card]').getAttribute('data-state')", "running"));
    run("t.store.getState().openLogTab(args[0]);", Json::array({ids[0]}));
    EXPECT_TRUE(terminal_shows(ids[0], "ready"));
    screenshots("terminal");

    // Ctrl+F in a service terminal belongs to the program: the find box opens.
    type_into(ids[0], chord(kControl, "f"));
    EXPECT_TRUE(page_eventually("return document.activeElement.getAttribute('aria-label')",
                                "Find in terminal", 5s));
}

TEST_F(WorkSurface, ARunnerRunsWhatIsTypedAndKeepsTheChordsForItsShell) {
    project_with({});
    std::string id = run("return t.store.getState().newRunnerTab();").get<std::string>();
    ASSERT_TRUE(page_eventually(
        "return !!document.querySelector(`[data-terminal=\"${arguments[0]}\"] .xterm-rows`)", true,
        20s, Json::array({id})));
    // Bash's prompt is there once the session is alive.
    ASSERT_TRUE(
        page_eventually("return document.querySelector('[data-terminal-status]') === null", true));
    type_into(id, typing("echo hi" + kEnter));
    EXPECT_TRUE(terminal_shows(id, "hi"));
    screenshots("runner");

    // In a runner the chord reaches the shell: `cat -v` echoes it, and no find box opens.
    type_into(id, typing("cat -v" + kEnter));
    type_into(id, chord(kControl, "f"));
    type_into(id, typing(kEnter));
    EXPECT_TRUE(terminal_shows(id, "^F"));
    EXPECT_EQ(js("return document.querySelector('[aria-label=\"Find in terminal\"]') === null"),
              true);
    type_into(id, chord(kControl, "c"));
}

TEST_F(WorkSurface, EscapeCollapsesHomesTerminalAndStillReachesTheShell) {
    screenshots("home-empty");
    // The bar has a ground of its own behind the folder and the prompt.
    Json fill = js(R"js(
        const probe = document.createElement("div");
        probe.style.backgroundColor = "var(--surface-inset-92)";
        document.body.append(probe);
        const want = getComputedStyle(probe).backgroundColor;
        probe.remove();
        return [getComputedStyle(document.querySelector('[data-bar="home terminal"] > div')).backgroundColor, want];)js");
    EXPECT_EQ(fill[0], fill[1]);

    // Home: the first command starts Home's runner and opens it.
    ASSERT_TRUE(run(R"(
        const field = document.querySelector('[data-bar="home terminal"] input');
        field.focus();
        return true;
    )") == true);
    ASSERT_TRUE(driver->perform_actions(typing("cat -v" + kEnter)).ok());
    (void)driver->release_actions();
    ASSERT_TRUE(page_eventually(
        "return !!document.querySelector('[data-home-terminal] .xterm-rows')", true));
    std::string id = js("return document.querySelector('[data-home-terminal] "
                        "[data-terminal]').getAttribute('data-terminal')")
                         .get<std::string>();
    ASSERT_TRUE(
        page_eventually("return document.querySelector('[data-terminal-status]') === null", true));
    screenshots("home-terminal");
    type_into(id, typing(kEscape));
    EXPECT_TRUE(page_eventually("return document.querySelector('[data-home-terminal]') === null",
                                true, 5s));
    // Open again: the shell got the Escape (cat -v echoes ^[ once the line ends).
    ASSERT_TRUE(run(R"(
        document.querySelector('[data-bar="home terminal"] input').focus();
        return true;
    )") == true);
    ASSERT_TRUE(driver->perform_actions(typing("x" + kEnter)).ok());
    (void)driver->release_actions();
    EXPECT_TRUE(page_eventually("return !!document.querySelector('[data-home-terminal]')", true));
    EXPECT_TRUE(test::eventually(
        [&] {
            for (auto& r : terminal_rows(id))
                if (r.find("^[") != std::string::npos) return true;
            return false;
        },
        10s));
}

TEST_F(WorkSurface, AfterExitInHomesTerminalTheNextCommandRunsInANewShell) {
    const auto type_in_bar = [&](const std::string& text) {
        ASSERT_EQ(js("const f = document.querySelector('[data-bar=\"home terminal\"] input');"
                     "if (!f) return false; f.focus(); return true;"),
                  true);
        ASSERT_TRUE(driver->perform_actions(typing(text + kEnter)).ok());
        (void)driver->release_actions();
    };
    const std::string shown =
        "const t = document.querySelector('[data-home-terminal] [data-terminal]');"
        "return t ? t.getAttribute('data-terminal') : null;";
    type_in_bar("exit");
    ASSERT_TRUE(page_eventually("return !!document.querySelector('[data-home-terminal]')", true));
    std::string first = js(shown).get<std::string>();
    // The notice says how to go on, and the shell's end is no error.
    EXPECT_TRUE(page_eventually(
        "const n = document.querySelector('[data-home-terminal] [data-terminal-status]');"
        "return n && n.textContent",
        "Shell ended. Collapse this terminal and run a command to start a new shell.", 20s));
    screenshots("home-shell-ended");
    ASSERT_TRUE(driver->perform_actions(typing(kEscape)).ok());
    (void)driver->release_actions();
    ASSERT_TRUE(
        page_eventually("return !document.querySelector('[data-home-terminal]')", true, 5s));

    type_in_bar("echo again-$((6 * 7))");
    ASSERT_TRUE(test::eventually(
        [&] {
            Json id = js(shown);
            return id.is_string() && id.get<std::string>() != first;
        },
        20s))
        << js(shown);
    std::string second = js(shown).get<std::string>();
    EXPECT_TRUE(terminal_shows(second, "again-42"))
        << testing::PrintToString(terminal_rows(second));
    EXPECT_EQ(js("return S().appError"), nullptr);
    EXPECT_EQ(js("return Object.values(S().runners).map((r) => r.id)"), Json::array({second}));
}

// Each round changes folder and ends the shell as soon as the change's output shows, well inside
// one poll of the folder; the next command's new shell starts where the old one was.
TEST_F(WorkSurface, ANewHomeShellStartsInTheFolderTheEndedOneLastReached) {
    const std::vector<fs::path> dirs = {work.path() / "one", work.path() / "two",
                                        work.path() / "three"};
    for (const auto& f : dirs) fs::create_directories(f);
    const std::string shown =
        "const t = document.querySelector('[data-home-terminal] [data-terminal]');"
        "return t ? t.getAttribute('data-terminal') : null;";
    std::string previous;
    for (size_t i = 0; i <= dirs.size(); ++i) {
        const std::string where = "round " + std::to_string(i);
        std::string command = "pwd";
        if (i < dirs.size())
            command +=
                "; cd '" + dirs[i].string() + "' && echo went-$((" + std::to_string(i) + " + 1))";
        ASSERT_EQ(js("const f = document.querySelector('[data-bar=\"home terminal\"] input');"
                     "if (!f) return false; f.focus(); return true;"),
                  true)
            << where;
        ASSERT_TRUE(driver->perform_actions(typing(command + kEnter)).ok());
        (void)driver->release_actions();
        std::string id;
        ASSERT_TRUE(test::eventually(
            [&] {
                Json shell = js(shown);
                if (shell.is_string()) id = shell.get<std::string>();
                return !id.empty() && id != previous;
            },
            20s))
            << where;
        if (i > 0) {
            EXPECT_TRUE(terminal_shows(id, fs::canonical(dirs[i - 1]).string()))
                << where << ": " << testing::PrintToString(terminal_rows(id));
        }
        if (i == dirs.size()) break;
        ASSERT_TRUE(terminal_shows(id, "went-" + std::to_string(i + 1))) << where;
        type_into(id, typing("exit" + kEnter));
        ASSERT_TRUE(page_eventually(
            "const n = document.querySelector('[data-home-terminal] [data-terminal-status]');"
            "return !!n",
            true, 20s))
            << where;
        ASSERT_TRUE(driver->perform_actions(typing(kEscape)).ok());
        (void)driver->release_actions();
        ASSERT_TRUE(
            page_eventually("return !document.querySelector('[data-home-terminal]')", true, 5s))
            << where;
        previous = id;
    }
}

TEST_F(WorkSurface, AListeningServiceShowsItsPortInItsCard) {
    int port = free_port();
    auto ids = project_with({{"web", node_server(port), ""}});
    ASSERT_TRUE(click_in_card(ids[0], "Start"));
    EXPECT_TRUE(page_eventually(
        "const p = document.querySelector('[data-first-port]'); return p && p.textContent",
        "localhost:" + std::to_string(port), 30s));
}

TEST_F(WorkSurface, ThePortListKeepsItsCopyButtonsInOneColumn) {
    // A web server and a second listener on a port that is not a web server's (the first of a few
    // that is free), so one row offers Open and the other does not.
    test::write_text(work / "two-ports.js", R"(
        const http = require("http"), net = require("net");
        http.createServer((q, r) => r.end("ok")).listen(Number(process.argv[2]), "127.0.0.1");
        const others = [1025, 2181, 9092, 11211];
        const next = () => {
            const s = net.createServer();
            s.once("error", () => { others.shift(); if (others.length) next(); });
            s.listen(others[0], "127.0.0.1");
        };
        next();)");
    auto ids = project_with(
        {{"web", "node " + (work / "two-ports.js").string() + " " + std::to_string(free_port()),
          ""}});
    ASSERT_TRUE(click_in_card(ids[0], "Start"));
    const std::string copies = R"(
        return [...document.querySelectorAll("[data-port-list] button")]
            .filter((b) => b.getAttribute("aria-label").startsWith("Copy "))
            .map((b) => { const r = b.getBoundingClientRect(); return [r.left, r.right]; });)";
    // The list shows once both ports are known.
    ASSERT_TRUE(page_eventually(
        "return document.querySelectorAll('[data-port-list] [aria-label^=\"Open \"]').length", 1,
        30s))
        << js(copies);
    Json edges = js(copies);
    ASSERT_EQ(edges.size(), 2u) << edges;
    EXPECT_EQ(edges[0], edges[1]);
    screenshots("ports");
}

TEST_F(WorkSurface, AnOutsideServerOnThePortIsAdoptedThenStopped) {
    int port = free_port();
    SpawnOptions o;
    o.program = "node";
    o.args = {"-e", "require('http').createServer((q, r) => r.end('ok')).listen(" +
                        std::to_string(port) + ", '127.0.0.1', () => console.log('listening'))"};
    o.cwd = work.path().string();
    o.out = Stdio::pipe();
    auto outside = spawn_process(o);
    ASSERT_TRUE(outside.ok()) << outside.error();
    char buf[64];
    ASSERT_GT(::read(outside->out.get(), buf, sizeof buf), 0);

    auto ids = project_with({{"web", node_server(port), ""}});
    ASSERT_TRUE(click_in_card(ids[0], "Start"));
    ASSERT_TRUE(
        page_eventually("return !!document.querySelector('[data-crash-actions]')", true, 30s));
    // The crash is published when the run ends, with Retry alone; the conflict follows in a later
    // status, once the watch has read the run's last output and found who holds the port.
    const std::string crash_buttons =
        "const row = document.querySelector('[data-crash-actions]');"
        "return row && [...row.querySelectorAll('button')].map((b) => b.textContent.trim())";
    ASSERT_TRUE(page_eventually(
        crash_buttons, Json::array({"Use existing", "Stop & start", "View logs", "Details ⌄"}),
        10s))
        << js(crash_buttons).dump();
    js("document.querySelector('[data-crash-disclosure]').click()");
    screenshots("recovery");
    ASSERT_TRUE(click_in_card(ids[0], "Use existing"));
    EXPECT_TRUE(page_eventually(
        "return document.querySelector('[data-card]').textContent.includes('Adopted')", true, 30s));
    EXPECT_EQ(card_state(ids[0]), "running");
    ASSERT_TRUE(click_in_card(ids[0], "Stop"));
    EXPECT_TRUE(outside->child.wait_for(15s).has_value()) << "the adopted server still runs";
    EXPECT_TRUE(page_eventually(
        "return document.querySelector('[data-card]').getAttribute('data-state')", "stopped", 15s));
    if (!outside->child.try_wait()) outside->child.kill();
}

TEST_F(WorkSurface, ACrashShowsItsDetails) {
    auto ids = project_with({{"fails", "sh -c 'exit 3'", ""}});
    ASSERT_TRUE(click_in_card(ids[0], "Start"));
    ASSERT_TRUE(page_eventually(
        "return document.querySelector('[data-card]').getAttribute('data-state')", "crashed", 20s));
    // The details block is drawn only while open: the engine's display, not the attribute.
    const std::string display =
        "return getComputedStyle(document.querySelector('[data-crash-details]')).display";
    EXPECT_EQ(js(display), "none");
    js("document.querySelector('[data-crash-disclosure]').click()");
    EXPECT_TRUE(page_eventually(
        "return document.querySelector('[data-crash-details]').textContent.includes('Exit code: "
        "3')",
        true, 5s));
    EXPECT_TRUE(page_eventually(display, "flex", 5s)) << js(display);
    screenshots("crashed");
    js("document.querySelector('[data-crash-disclosure]').click()");
    EXPECT_TRUE(page_eventually(display, "none", 5s)) << js(display);
}

TEST_F(WorkSurface, AnActionRunsAndItsOutputShows) {
    project_with({});
    add_action("Say hello", "echo action-output; echo second line >&2", false);
    ASSERT_EQ(js("const b = [...document.querySelectorAll('[data-action-group] button')]"
                 ".find((x) => x.textContent.trim() === 'Say hello'); if (!b) return false; "
                 "b.click(); return true;"),
              true);
    EXPECT_TRUE(page_eventually(
        "return [...document.querySelectorAll('.log-line')].some((l) => l.textContent "
        "=== 'action-output')",
        true, 20s));
    EXPECT_TRUE(page_eventually(
        "return [...document.querySelectorAll('.log-line[data-lane=\"stderr\"]')].map((l) => "
        "l.textContent)",
        Json::array({"second line"}), 10s));
    // The log tab with a search: the command's system line matches as well as its output.
    run("t.store.getState().setLogFindOpen(true); t.store.getState().setLogQuery('output');");
    EXPECT_TRUE(page_eventually("return document.getElementById('log-search-count').textContent",
                                "      1/2", 5s))
        << js("return [document.getElementById('log-search-count')?.textContent,"
              " [...document.querySelectorAll('.log-line')].map((l) => l.textContent)]")
               .dump();
    // The find box leaves the first line in view.
    Json boxes = js(R"(
        const list = document.querySelector("[data-log-lines]");
        list.scrollTop = 0;
        const find = document.querySelector("[role=search]").getBoundingClientRect();
        const first = list.querySelector(".log-line").getBoundingClientRect();
        return [find.bottom, first.top];)");
    EXPECT_LE(boxes[0].get<double>(), boxes[1].get<double>()) << boxes;
    screenshots("log-search");
}

TEST_F(WorkSurface, TheLogBarKeepsItsLabelsWhileTheyFitAtEveryWidth) {
    auto ids = project_with({{"ready", "sh -c 'echo ready; exec sleep 600'", ""}});
    ASSERT_TRUE(click_in_card(ids[0], "Start"));
    ASSERT_TRUE(page_eventually(
        "return document.querySelector('[data-card]').getAttribute('data-state')", "running"));
    window_size(1320, 860);
    run("t.store.getState().openLogTab(args[0]);", Json::array({ids[0]}));
    const std::string labels =
        "return [...document.querySelectorAll('[data-bar=\"log pane\"] [data-toolbar] "
        "button')].map((b) => b.textContent)";
    const Json all = Json::array({"Stop", "Open", "Code", "Files", "Edit"});
    // Narrowing to 940 px leaves the bar far more room than its labels need; widening again
    // keeps them too.
    for (int width : {1320, 940, 1320}) {
        window_size(width, 860);
        EXPECT_TRUE(page_eventually(labels, all, 5s)) << width << " px: " << js(labels);
    }
}

TEST_F(WorkSurface, ARunConfirmationShowsTheNameAsItMustBeTyped) {
    project_with({});
    add_action("Say hi", "echo hi from the action", true);
    press("Say hi", "[data-action-group]");
    ASSERT_TRUE(page_eventually("return !!document.getElementById('confirm-name')", true, 5s));
    // The label's text as the engine draws it, after its letter case is applied.
    Json label = js("return document.querySelector('label[for=confirm-name]').innerText");
    ASSERT_TRUE(label.is_string());
    EXPECT_NE(label.get<std::string>().find("Say hi"), std::string::npos) << label;
    const std::string run_enabled =
        "return [...document.querySelectorAll('[role=dialog] button')]"
        ".find((b) => b.textContent.trim() === 'Run').disabled === false";
    EXPECT_EQ(js(run_enabled), false);

    js("document.getElementById('confirm-name').focus()");
    ASSERT_TRUE(driver->perform_actions(typing("Say hi")).ok());
    (void)driver->release_actions();
    EXPECT_TRUE(page_eventually(run_enabled, true, 5s))
        << js("return document.getElementById('confirm-name').value");
    EXPECT_EQ(js("return document.querySelector('[role=dialog]').textContent.includes('The name "
                 "has to match exactly.')"),
              false);
    press("Run", "[role=dialog]");
    EXPECT_TRUE(page_eventually(
        "return [...document.querySelectorAll('.log-line')].some((l) => l.textContent === 'hi "
        "from the action')",
        true, 20s));
}

TEST_F(WorkSurface, FindMarksGoWithTheFindBoxAndTheSessionAndTheCursorLeavesTheNotice) {
    // More lines than the screen holds, so the cursor waits on the bottom row, where the notice of
    // an ended session is written.
    const std::string id = eighty_lines_in_view();
    ASSERT_FALSE(id.empty());
    const std::string marks =
        "return document.querySelector(`[data-terminal=\"${arguments[0]}\"]`)"
        ".querySelectorAll('.xterm-selection > *, .xterm-decoration').length";
    const auto find = [&](const std::string& query) {
        type_into(id, chord(kControl, "f"));
        ASSERT_TRUE(page_eventually("return document.activeElement.getAttribute('aria-label')",
                                    "Find in terminal", 5s));
        // The box keeps its last query: select it, so the new one replaces it.
        ASSERT_TRUE(driver->perform_actions(chord(kControl, "a")).ok());
        ASSERT_TRUE(driver->perform_actions(typing(query)).ok());
        (void)driver->release_actions();
        // The match is marked while the box is open.
        ASSERT_TRUE(page_eventually(marks + " > 0", true, 5s, Json::array({id})));
    };

    // A match that scrolls the screen, then Escape.
    find("line 4");
    ASSERT_TRUE(driver->perform_actions(typing(kEscape)).ok());
    (void)driver->release_actions();
    EXPECT_TRUE(page_eventually(marks, 0, 5s, Json::array({id})));

    // A match on the last screen, and the session ends with the box open.
    find("line 79");
    run("await t.store.getState().stopService(args[0]);", Json::array({id}));
    ASSERT_TRUE(
        page_eventually("return document.querySelector('[data-terminal-status]')?.textContent",
                        "Session ended. Start this service for a new run.", 20s));
    EXPECT_TRUE(page_eventually(marks, 0, 5s, Json::array({id})));
    // No cursor box is drawn over the notice (the terminal repaints on its next frame).
    const std::string cursor_over_notice = R"(
        const box = document.querySelector(`[data-terminal="${arguments[0]}"]`);
        const notice = box.querySelector("[data-terminal-status]").getBoundingClientRect();
        const over = [...box.querySelectorAll(".xterm-rows .xterm-cursor")].map((c) => c.getBoundingClientRect())
            .filter((c) => c.left < notice.right && notice.left < c.right && c.top < notice.bottom && notice.top < c.bottom)
            .map((c) => [c.left, c.top, c.width, c.height]);)";
    EXPECT_TRUE(
        page_eventually(cursor_over_notice + "return over.length;", 0, 5s, Json::array({id})))
        << js(cursor_over_notice + "return over;", Json::array({id}));
    screenshots("terminal-ended");
}

TEST_F(WorkSurface, ARunningCardsPreviewFillsItsBottomBesideATallerCard) {
    // A web server and two more listeners: its port list makes its card the taller one.
    test::write_text(work / "three-ports.js", R"(
        const http = require("http"), net = require("net");
        const [web, a, b] = process.argv.slice(2).map(Number);
        http.createServer((q, r) => r.end("ok")).listen(web, "127.0.0.1");
        for (const p of [a, b]) net.createServer().listen(p, "127.0.0.1");
        console.log("three ports up");)");
    auto ids = project_with(
        {{"ports",
          "node " + (work / "three-ports.js").string() + " " + std::to_string(free_port()) + " " +
              std::to_string(free_port()) + " " + std::to_string(free_port()),
          ""},
         {"quiet", "sh -c 'echo quiet and ready; exec sleep 600'", ""}});
    ASSERT_EQ(ids.size(), 2u);
    window_size(1320, 860);
    ASSERT_TRUE(click_in_card(ids[0], "Start"));
    ASSERT_TRUE(click_in_card(ids[1], "Start"));
    ASSERT_TRUE(page_eventually(
        "return document.querySelectorAll('[data-port-list] [aria-label^=\"Copy \"]').length", 3,
        30s));
    ASSERT_TRUE(page_eventually(
        "return document.querySelectorAll('[data-card] [data-preview]').length", 2, 20s));
    Json cards = js(R"(
        return [...document.querySelectorAll("[data-card]")].map((card) => {
            const c = card.getBoundingClientRect(), p = card.querySelector("[data-preview]").getBoundingClientRect();
            return { top: c.top, height: c.height,
                     gap: c.bottom - parseFloat(getComputedStyle(card).borderBottomWidth) - p.bottom };
        });)");
    ASSERT_EQ(cards.size(), 2u) << cards;
    // Side by side in one row, one stretched to the other's height.
    EXPECT_EQ(cards[0]["top"], cards[1]["top"]) << cards;
    EXPECT_EQ(cards[0]["height"], cards[1]["height"]) << cards;
    for (auto& card : cards) EXPECT_LT(std::abs(card["gap"].get<double>()), 0.5) << cards;
    screenshots("cards");
}

TEST_F(WorkSurface, TheEndedSessionNoticeCoversNoLineScrolledOrNotAndReadsInBothFlavours) {
    const std::string id = eighty_lines_in_view();
    ASSERT_FALSE(id.empty());
    // The search for the first line scrolls the terminal to the top of its output.
    type_into(id, chord(kControl, "f"));
    ASSERT_TRUE(page_eventually("return document.activeElement.getAttribute('aria-label')",
                                "Find in terminal", 5s));
    ASSERT_TRUE(driver->perform_actions(typing("line 1")).ok());
    ASSERT_TRUE(driver->perform_actions(typing(kEscape)).ok());
    (void)driver->release_actions();
    ASSERT_TRUE(terminal_shows(id, "line 1", 5s));
    run("await t.store.getState().stopService(args[0]);", Json::array({id}));
    ASSERT_TRUE(
        page_eventually("return document.querySelector('[data-terminal-status]')?.textContent",
                        "Session ended. Start this service for a new run.", 20s));
    // The notice's band shrinks the terminal's host as the notice shows; its grid is fitted to
    // that a frame or more later. Until then rows still reach below the host.
    const std::string fitted = R"(
        const box = document.querySelector(`[data-terminal="${arguments[0]}"]`);
        const host = box.querySelector("[data-terminal-host]").getBoundingClientRect();
        const rows = [...box.querySelectorAll(".xterm-rows > div")];
        return rows.length > 0 && rows.every((r) => r.getBoundingClientRect().bottom <= host.bottom + 0.5);)";
    ASSERT_TRUE(page_eventually(fitted, true, 10s, Json::array({id})))
        << "the terminal was never fitted above the notice";

    // Every row with text that the notice's box meets; and where the notice is.
    const std::string covered = R"(
        const box = document.querySelector(`[data-terminal="${arguments[0]}"]`);
        const n = box.querySelector("[data-terminal-status]").getBoundingClientRect();
        const rows = [...box.querySelectorAll(".xterm-rows > div")]
            .filter((r) => r.textContent.trim() !== "")
            .filter((r) => { const b = r.getBoundingClientRect();
                             return b.top < n.bottom && n.top < b.bottom && b.left < n.right && n.left < b.right; })
            .map((r) => r.textContent.trim());
        const outer = box.getBoundingClientRect();
        return { rows, inside: n.left >= outer.left && n.right <= outer.right && n.bottom <= outer.bottom,
                 bottomLeft: n.left - outer.left < outer.width / 4 && outer.bottom - n.bottom < 2 * n.height,
                 x: n.left + 1, y: n.top + 1, colour: getComputedStyle(box.querySelector("[data-terminal-status]")).color };)";
    const auto relative_luminance = [](const std::vector<int>& rgb) {
        double l[3];
        for (int i = 0; i < 3; ++i) {
            double c = rgb[static_cast<size_t>(i)] / 255.0;
            l[i] = c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        }
        return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
    };
    const auto check = [&](const std::string& where) {
        for (std::string flavour : {"dark", "light"}) {
            run("t.store.getState().setDisplay({ flavour: args[0] });", Json::array({flavour}));
            Json seen = js(covered, Json::array({id}));
            EXPECT_EQ(seen["rows"], Json::array()) << where << ", " << flavour << ": " << seen;
            EXPECT_EQ(seen["inside"], true) << where << ": " << seen;
            EXPECT_EQ(seen["bottomLeft"], true) << where << ": " << seen;
            // The notice's ink against what the window shows behind it.
            std::string colour = seen["colour"].get<std::string>();
            auto ink = rgb_of(colour);
            ASSERT_EQ(ink.size(), 3u) << colour;
            auto ground = pixel(seen["x"].get<double>(), seen["y"].get<double>());
            ASSERT_EQ(ground.size(), 3u);
            double a = relative_luminance(ink), b = relative_luminance(ground);
            EXPECT_GE((std::max(a, b) + 0.05) / (std::min(a, b) + 0.05), 4.5)
                << where << ", " << flavour << ": " << colour << " on " << ground[0] << ","
                << ground[1] << "," << ground[2];
        }
    };
    check("scrolled to the top");
    screenshots("terminal-ended-scrolled");
    // At the bottom, where the cursor's row is.
    js("document.querySelector(`[data-terminal=\"${arguments[0]}\"] .xterm-viewport`).scrollTop = "
       "1e9",
       Json::array({id}));
    ASSERT_TRUE(terminal_shows(id, "line 80", 5s));
    check("at the bottom");
}

TEST_F(WorkSurface, ATerminalShownAgainAddsNoStyleSheetAndShowsOnlyItsOwnSession) {
    auto ids = project_with(
        {{"alpha", "sh -c 'for i in 1 2 3 4 5; do echo alpha $i; done; exec sleep 600'", ""},
         {"beta", "sh -c 'echo beta 1; echo beta 2; echo beta 3'", ""}});
    ASSERT_EQ(ids.size(), 2u);
    const std::string alpha = ids[0], beta = ids[1];
    ASSERT_TRUE(click_in_card(alpha, "Start"));
    ASSERT_TRUE(click_in_card(beta, "Start"));
    const auto show = [&](const std::string& id, const std::string& row) {
        run("t.store.getState().openLogTab(args[0]);", Json::array({id}));
        ASSERT_TRUE(terminal_shows(id, row));
    };
    // The web engine keeps every distinct style sheet text it parsed, so a terminal drawn again
    // must bring back the texts it had, not new ones.
    std::set<std::string> sheets;
    const auto note_sheets = [&] {
        Json texts =
            js("return [...document.querySelectorAll('[data-terminal] style')]"
               ".map((s) => s.textContent)");
        ASSERT_TRUE(texts.is_array());
        for (auto& text : texts) sheets.insert(text.get<std::string>());
    };
    show(alpha, "alpha 5");
    note_sheets();
    const size_t first = sheets.size();
    ASSERT_GT(first, 0u);
    for (int i = 0; i < 5; ++i) {
        run("t.store.getState().setActiveTab('overview');");
        ASSERT_TRUE(page_eventually("return !document.querySelector('[data-terminal]')", true, 5s));
        show(alpha, "alpha 5");
        note_sheets();
    }
    EXPECT_EQ(sheets.size(), first);

    // Each view shows its own session from a clean screen: no rows of the one before, and the
    // cursor that an ended session hid is back for a live one.
    const auto rows_with = [&](const std::string& id, const std::string& text) {
        int n = 0;
        for (auto& row : terminal_rows(id)) n += row.find(text) != std::string::npos;
        return n;
    };
    show(beta, "beta 3");
    ASSERT_TRUE(
        page_eventually("return document.querySelector('[data-terminal-status]')?.textContent",
                        "Session ended. Start this service for a new run.", 20s));
    EXPECT_EQ(rows_with(beta, "alpha"), 0);
    show(alpha, "alpha 5");
    EXPECT_EQ(rows_with(alpha, "beta"), 0);
    EXPECT_EQ(rows_with(alpha, "alpha"), 5);
    EXPECT_TRUE(page_eventually(
        "return !!document.querySelector(`[data-terminal=\"${arguments[0]}\"] .xterm-rows "
        ".xterm-cursor`)",
        true, 5s, Json::array({alpha})));
}

TEST_F(WorkSurface, AServiceStartedAgainInItsViewHasItsCursorBack) {
    // The first run ends at once, the second one stays.
    auto ids = project_with(
        {{"twice", "sh -c 'echo run; test -e ran || { touch ran; exit 0; }; exec sleep 600'", ""}});
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(click_in_card(ids[0], "Start"));
    run("t.store.getState().openLogTab(args[0]);", Json::array({ids[0]}));
    const std::string notice =
        "return document.querySelector('[data-terminal-status]')?.textContent ?? ''";
    const std::string cursor = "return !!document.querySelector('.xterm-rows .xterm-cursor')";
    ASSERT_TRUE(page_eventually(notice, "Session ended. Start this service for a new run.", 20s));
    ASSERT_TRUE(page_eventually(cursor, false, 5s));
    // The new run takes input again: the cursor the ended one hid is drawn.
    run("await t.store.getState().startService(args[0]);", Json::array({ids[0]}));
    ASSERT_TRUE(page_eventually(notice, "", 20s));
    EXPECT_TRUE(page_eventually(cursor, true, 5s));
}

}  // namespace
}  // namespace qv::e2e
