// The real desktop program under a private X server, driven through its window.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include "e2e/window_fixture.hpp"
#include "platform/file_lock.hpp"
#include "platform/proc.hpp"
#include "platform/unique_fd.hpp"
#include "support/processes.hpp"

namespace qv::e2e {
namespace {

class Desktop : public ProgramTest {
  protected:
    // A service started through the page, with a child of its own: the pids of both.
    std::pair<pid_t, pid_t> start_sleeper() {
        fs::path pids = folders.root / "pids";
        fs::create_directories(pids);
        std::string command = "echo $$ > " + (pids / "root").string() + "; sleep 600 & echo $! > " +
                              (pids / "child").string() + "; exec sleep 600";
        Json service = {{"id", "s1"},         {"project_id", "p1"},
                        {"name", "sleeper"},  {"path", folders.root.path().string()},
                        {"command", command}, {"readiness", nullptr}};
        EXPECT_EQ(call("start_service", {{"service", service}})["ok"], true);
        EXPECT_TRUE(test::eventually(
            [&] { return fs::exists(pids / "child") && fs::file_size(pids / "child") > 0; }, 20s));
        auto read_pid = [&](const char* name) {
            auto text = test::read_text(pids / name);
            return text.empty() ? pid_t(0) : pid_t(std::stoi(text));
        };
        return {read_pid("root"), read_pid("child")};
    }
};

Json refusal_of_key() {
    return Json{{"ok", false}, {"error", "Refused: the call does not carry this window's key."}};
}

// Whose X server answers on a socket file: its pid, or nothing when no server listens there
// (the file is a leftover) or the file is gone. Parallel tests take the lowest free display, so
// the number may belong to another server by the time it is looked at.
std::optional<pid_t> x_server_on(const std::string& path) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            ucred peer{};
            socklen_t len = sizeof peer;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return {};
            return peer.pid;
        }
        if (errno == ENOENT) return pid_t(0);
        // A server that has bound its socket but not yet listened refuses for a moment.
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

TEST(XServerEnd, LeavesNeitherItsSocketNorItsLock) {
    std::string display;
    pid_t server = 0;
    {
        XServer x;
        ASSERT_FALSE(x.display().empty());
        display = x.display().substr(1);
        server = x.pid();
        ASSERT_TRUE(fs::exists("/tmp/.X11-unix/X" + display));
    }
    // Gone, or another server's: a file that nothing serves is a leftover.
    auto holder = x_server_on("/tmp/.X11-unix/X" + display);
    ASSERT_TRUE(holder.has_value()) << "/tmp/.X11-unix/X" << display << " is left behind";
    EXPECT_NE(*holder, server);
    // The lock names its server's pid.
    auto lock = test::read_text("/tmp/.X" + display + "-lock");
    if (!lock.empty()) {
        EXPECT_NE(std::stoi(lock), server) << "/tmp/.X" << display << "-lock";
    }
}

// Two tests can choose one inspector port; the program of the other took it first. Its window is
// not this test's to drive: this program starts again elsewhere.
TEST_F(Desktop, AnInspectorPortAnotherProgramHoldsIsNotDriven) {
    XServer other_x;
    Folders other_folders;
    const int taken = inspector;
    Program other(other_x, other_folders, taken);
    ASSERT_TRUE(test::eventually([&] { return listens_on(taken, other.pid()) == true; }, 20s));
    start();
    EXPECT_NE(inspector, taken);
    EXPECT_EQ(listens_on(inspector, program->pid()), true);
    auto reply = driver->execute("return 1");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, 1);
}

TEST_F(Desktop, ThePageLoadsFromItsOwnOriginAndReportsReadyOnce) {
    start();
    EXPECT_EQ(driver->current_url().value_or(""), "quorvane://localhost/");
    auto identity = driver->execute(
        "return [typeof window.__QUORVANE__.key, /^[0-9a-f]{64}$/.test(window.__QUORVANE__.key),"
        " window.__QUORVANE__.platform, Object.isFrozen(window.__QUORVANE__)]");
    ASSERT_TRUE(identity.ok()) << identity.error();
    EXPECT_EQ(*identity, Json::array({"string", true, "linux", true}));

    // What the origin answers, as the page sees it; and its policy stops inline script.
    auto fetched = driver->execute_async(R"(
        const done = arguments[arguments.length - 1];
        (async () => {
            const missing = await fetch("/missing.js");
            const page = await fetch("/");
            const inline = document.createElement("script");
            inline.textContent = "window.__inline = true";
            document.head.appendChild(inline);
            done([missing.status, (await missing.text()).length, page.status,
                  page.headers.get("content-type"), typeof window.__inline]);
        })();
    )");
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    EXPECT_EQ(*fetched, Json::array({404, 0, 200, "text/html; charset=utf-8", "undefined"}));

    // The diagnostics store counts the page's "app.ui_ready" (repeats folded into one record).
    const std::string count_ready = R"(
        const done = arguments[arguments.length - 1];
        const door = window.webkit.messageHandlers.quorvane, key = window.__QUORVANE__.key;
        const call = (cmd, args) => door.postMessage({ key, cmd, args });
        (async () => {
            const snap = await call("diagnostics_prepare_snapshot",
                                    { selection: { scope: { kind: "app", id: "app" } } });
            if (!snap.ok) return done({ error: snap.error });
            await call("diagnostics_discard_snapshot", { id: snap.value.id });
            const doc = JSON.parse(new TextDecoder().decode(new Uint8Array(snap.value.bytes)));
            done(doc.events.filter((e) => e.event === "app.ui_ready")
                           .reduce((n, e) => n + e.repeat, 0));
        })();
    )";
    EXPECT_TRUE(test::eventually(
        [&] {
            auto n = driver->execute_async(count_ready);
            return n.ok() && *n == 1;
        },
        15s));
    std::this_thread::sleep_for(1s);
    auto later = driver->execute_async(count_ready);
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(*later, 1);
    EXPECT_EQ(quit(), 0);
}

TEST_F(Desktop, CallsThroughThePageDoorAnswerOrAreRefused) {
    fs::path answer = folders.root / "picked.json";
    test::write_text(answer, "\"/picked/folder\"");
    start({{"QUORVANE_TEST_DIALOG_ANSWER", answer.string()}});

    EXPECT_EQ(call("get_statuses"), (Json{{"ok", true}, {"value", Json::object()}}));
    EXPECT_EQ(call("plugin:app|version"), (Json{{"ok", true}, {"value", "0.1.8"}}));
    EXPECT_EQ(call("get_statuses", Json::object(), std::string(64, '0')), refusal_of_key());
    EXPECT_EQ(call("get_statuses", Json::object(), ""), refusal_of_key());
    // A rejection reaches the page as the value itself.
    EXPECT_EQ(call("no_such_command"),
              (Json{{"ok", false}, {"error", "Command no_such_command not found"}}));
    EXPECT_EQ(call("plugin:window|maximize"),
              (Json{{"ok", false}, {"error", "plugin:window|maximize is not allowed"}}));
    EXPECT_EQ(call("plugin:window|is_fullscreen"), (Json{{"ok", true}, {"value", false}}));
    auto opener = call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
    EXPECT_EQ(opener["ok"], false);

    // The theme request sets the window's flavour, which the page sees as its colour scheme.
    const std::string dark = "return matchMedia('(prefers-color-scheme: dark)').matches";
    EXPECT_EQ(call("plugin:window|set_theme", {{"theme", "dark"}})["ok"], true);
    EXPECT_TRUE(page_eventually(dark, true));
    EXPECT_EQ(call("plugin:window|set_theme", {{"theme", nullptr}})["ok"], true);
    EXPECT_TRUE(page_eventually(dark, false));
    EXPECT_EQ(call("plugin:window|set_theme", {{"theme", "blue"}})["ok"], false);

    // The picker answers from the test's fixture; no dialog opens.
    Json pick = {{"directory", true}, {"multiple", false}, {"defaultPath", "/tmp"}};
    EXPECT_EQ(call("plugin:dialog|open", pick), (Json{{"ok", true}, {"value", "/picked/folder"}}));
    EXPECT_EQ(parse_json(test::read_text(answer.string() + ".request")).value_or(Json()), pick);
    EXPECT_EQ(call("plugin:dialog|open", {{"directory", false}, {"multiple", true}})["ok"], false);
    EXPECT_EQ(quit(), 0);
}

TEST_F(Desktop, APageOfAnotherOriginCannotCall) {
    start();
    // A frame of another origin never gets a document of its own.
    auto framed = driver->execute_async(R"(
        const done = arguments[arguments.length - 1];
        const f = document.createElement("iframe");
        f.src = "https://example.invalid/";
        document.body.appendChild(f);
        setTimeout(() => {
            let where;
            try { where = f.contentWindow.location.href; } catch (e) { where = "cross-origin"; }
            done(where);
        }, 1500);
    )");
    ASSERT_TRUE(framed.ok()) << framed.error();
    EXPECT_NE(*framed, "cross-origin");
    EXPECT_NE(*framed, "https://example.invalid/");

    // An opaque-origin document in the window has no key, and its calls are refused.
    auto made = driver->execute_async(R"(
        const done = arguments[arguments.length - 1];
        const f = document.createElement("iframe");
        f.sandbox = "allow-scripts";
        f.srcdoc = "<p>elsewhere</p>";
        document.body.appendChild(f);
        setTimeout(() => done(true), 500);
    )");
    ASSERT_TRUE(made.ok()) << made.error();
    auto frames = driver->execute("return document.querySelectorAll('iframe').length");
    ASSERT_TRUE(frames.ok());
    ASSERT_TRUE(driver->switch_to_frame(frames->get<int>() - 1).ok());
    // Its own content never ran either: the page's policy allows no frames.
    auto origin = driver->execute(
        "return [window.origin, typeof window.__QUORVANE__, document.body.innerHTML]");
    ASSERT_TRUE(origin.ok()) << origin.error();
    EXPECT_EQ(*origin, Json::array({"null", "undefined", ""}));
    auto r = page_call(*driver, "get_statuses", Json::object(), "");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, refusal_of_key());
    ASSERT_TRUE(driver->switch_to_parent().ok());
    EXPECT_EQ(call("get_statuses")["ok"], true);
    EXPECT_EQ(quit(), 0);
}

TEST_F(Desktop, NavigationAwayFromTheProgramIsRefused) {
    start();
    (void)driver->navigate("https://example.invalid/");
    EXPECT_EQ(driver->current_url().value_or(""), "quorvane://localhost/");
    auto opened = driver->execute(R"(
        const w = window.open("https://example.invalid/");
        location.href = "https://example.invalid/";
        return w === null;
    )");
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, true);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(driver->current_url().value_or(""), "quorvane://localhost/");
    EXPECT_EQ(call("get_statuses")["ok"], true);
    EXPECT_EQ(quit(), 0);
}

TEST_F(Desktop, ASecondLaunchHandsOverAndTheFirstWindowComesBack) {
    start();
    show_tray();
    // With a tray shown, the window's own close only hides it.
    EXPECT_EQ(call("plugin:window|close"), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(page_eventually("return document.visibilityState", "hidden"));
    EXPECT_EQ(call("plugin:window|is_visible")["value"], false);
    EXPECT_FALSE(program->wait_for(0ms));

    Program second(x, folders, std::nullopt, {}, {"--some", "arguments"});
    auto status = second.wait_for(15s);
    ASSERT_TRUE(status.has_value()) << second.error_text();
    EXPECT_EQ(status->code, 0) << second.error_text();
    EXPECT_EQ(second.error_text(), "");
    const std::string forward = "Quorvane is already running: its window was brought forward.\n";
    EXPECT_TRUE(test::eventually([&] { return second.output_text() == forward; }))
        << second.output_text();
    EXPECT_TRUE(page_eventually("return document.visibilityState", "visible"));
    EXPECT_EQ(call("plugin:window|is_visible")["value"], true);
    EXPECT_FALSE(program->wait_for(0ms));
    EXPECT_EQ(quit(), 0);
}

TEST_F(Desktop, EventsArriveInOrderAndQuittingLeavesNoProcess) {
    start();
    ASSERT_TRUE(driver
                    ->execute(R"(
        window.__seen = [];
        const page = window.__QUORVANE_EMIT__;
        window.__QUORVANE_EMIT__ = (name, payload) => { window.__seen.push([name, payload]); page(name, payload); };
    )")
                    .ok());
    // An action's output reaches the page as "service-log" events in batches, in order.
    Json action = {{"id", "a1"},
                   {"name", "count"},
                   {"command", "for i in $(seq 1 300); do echo line-$i; done"},
                   {"path", folders.root.path().string()}};
    EXPECT_EQ(call("run_action", {{"action", action}})["ok"], true);
    const std::string lines = R"(
        return window.__seen.filter(([n, p]) => n === "service-log" && p.service_id === "a1")
                            .flatMap(([n, p]) => p.lines.map((l) => l.text))
                            .filter((t) => t.startsWith("line-"));
    )";
    EXPECT_TRUE(test::eventually(
        [&] {
            auto r = driver->execute(lines);
            return r.ok() && r->size() == 300;
        },
        20s));
    auto got = driver->execute(lines);
    ASSERT_TRUE(got.ok());
    for (size_t i = 0; i < got->size(); ++i) ASSERT_EQ((*got)[i], "line-" + std::to_string(i + 1));
    auto batches = driver->execute(
        "return window.__seen.filter(([n, p]) => n === 'service-log' && p.service_id === "
        "'a1').length");
    EXPECT_GT(batches.value_or(Json(0)).get<int>(), 0);

    // A save's "config-changed" reaches the page before the save's own answer does.
    auto saved = driver->execute_async(R"(
        const done = arguments[arguments.length - 1];
        const door = window.webkit.messageHandlers.quorvane, key = window.__QUORVANE__.key;
        const call = (cmd, args) => door.postMessage({ key, cmd, args });
        (async () => {
            const snap = (await call("load_config_snapshot", {})).value;
            const uiWriteId = "6f1c2b7e-3d4a-4e5f-8a9b-0c1d2e3f4a5b";
            const answer = await call("save_config_snapshot", {
                config: snap.config, storeEpoch: snap.store_epoch,
                expectedRevision: snap.revision, uiWriteId });
            const seen = window.__seen.some(([n, p]) => n === "config-changed" && p.ui_write_id === uiWriteId);
            done([answer.ok, seen]);
        })();
    )");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, Json::array({true, true}));

    auto [root, child] = start_sleeper();
    // Its status reached the page, "starting" before "running".
    EXPECT_TRUE(page_eventually(
        "return window.__seen.filter(([n, p]) => n === 'service-status' && p.service_id === 's1')"
        ".map(([n, p]) => p.status).join(',')",
        "starting,running"));
    ASSERT_FALSE(test::process_gone(root));
    EXPECT_EQ(quit(), 0) << program->error_text();
    EXPECT_TRUE(
        test::eventually([&] { return test::process_gone(root) && test::process_gone(child); }));
    EXPECT_FALSE(fs::exists(folders.runtime / "com.mirtoll.quorvane" / "instance.sock"));
}

// What a process was started with: one variable of its environment, its soft open-file limit.
std::optional<std::string> environment_value(pid_t pid, const std::string& name) {
    // A process in the middle of an exec (the service's shell becoming its last command, a web
    // process being started) shows an empty environment for a moment: read it once it has one.
    const std::string file = "/proc/" + std::to_string(pid) + "/environ";
    std::string text;
    test::eventually([&] { return !(text = test::read_text(file)).empty(); }, 5s);
    std::istringstream in(text);
    for (std::string entry; std::getline(in, entry, '\0');)
        if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    return std::nullopt;
}

std::optional<uint64_t> soft_open_files(pid_t pid) {
    std::istringstream in(test::read_text("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(14));
        uint64_t soft = 0;
        if (fields >> soft) return soft;
    }
    return std::nullopt;
}

// The web process paints on the processor (GL without a GPU costs it far more memory), collects
// its script heap in full (a terminal's old rows otherwise pile up) on one marker thread (helpers
// woken at each collection cost more wake-ups than the page's events) and keeps no compiled form
// of the one-off scripts that bring it events: the variables that tell WebKit so reach every web
// process, a relaunched one too, and never a service or a program the window opens; a value the
// user set is theirs everywhere. Everything the program starts gets the open-file limit it was
// started with, as a desktop session gives.
TEST_F(Desktop, TheWebProcessPaintsOnTheProcessorAndChildrenGetWhatTheProgramStartedWith) {
    struct Variable {
        std::string name, ours, users;
    };
    const Variable variables[] = {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", "0"},
                                  {"JSC_useGenerationalGC", "0", "1"},
                                  {"JSC_useCodeCache", "0", "1"},
                                  {"JSC_numberOfGCMarkers", "1", "2"}};
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    ASSERT_GT(ours.rlim_max, 2048u);
    const uint64_t started_with = 1024;

    // A browser for http links that reports what it was started with.
    fs::path opened = folders.root / "opened";
    fs::path browser = folders.root / "browser.sh";
    test::write_text(browser, "#!/bin/sh\n{ ulimit -Sn; tr '\\0' '\\n' < /proc/$$/environ; } > " +
                                  opened.string() + ".tmp && mv " + opened.string() + ".tmp " +
                                  opened.string() + "\n");
    ::chmod(browser.c_str(), 0755);
    fs::create_directories(folders.data / "applications");
    test::write_text(folders.data / "applications" / "qv-test-browser.desktop",
                     "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" +
                         browser.string() + " %u\nMimeType=x-scheme-handler/http;\n");
    fs::create_directories(folders.config);
    test::write_text(folders.config / "mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/http=qv-test-browser.desktop\n");

    struct Case {
        const char* name;
        bool user_set;  // the user's own values are in the program's environment
    } cases[] = {{"not set by the user", false}, {"set by the user", true}};
    auto web_gets = [](const Case& c, const Variable& v) { return c.user_set ? v.users : v.ours; };
    auto everywhere = [](const Case& c, const Variable& v) {
        return c.user_set ? std::optional<std::string>(v.users) : std::nullopt;
    };
    auto web_process = [&](pid_t other_than) {
        for (const auto& p : list_processes())
            if (p.ppid == program->pid() && p.comm == "WebKitWebProces" && p.pid != other_than &&
                !is_gone_state(p.state))
                return p.pid;
        return pid_t(0);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(opened);
        fs::remove_all(folders.root / "pids");
        {
            rlimit desktop{started_with, ours.rlim_max};
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);
            EnvChanges users;
            for (const auto& v : variables) users[v.name] = everywhere(c, v);
            start(users);
            ::setrlimit(RLIMIT_NOFILE, &ours);
        }
        auto [root, child] = start_sleeper();
        ASSERT_GT(root, 0);
        for (const auto& v : variables)
            EXPECT_EQ(environment_value(root, v.name), everywhere(c, v)) << v.name;
        EXPECT_EQ(soft_open_files(root), started_with);

        pid_t web = web_process(0);
        ASSERT_GT(web, 0);
        for (const auto& v : variables)
            EXPECT_EQ(environment_value(web, v.name), web_gets(c, v)) << v.name;
        EXPECT_EQ(soft_open_files(web), started_with);

        EXPECT_EQ(call("plugin:opener|open_url", {{"url", "http://localhost:9/"}}),
                  (Json{{"ok", true}, {"value", nullptr}}));
        ASSERT_TRUE(test::eventually([&] { return fs::exists(opened); }, 20s));
        std::string got = test::read_text(opened);
        EXPECT_EQ(got.substr(0, got.find('\n')), std::to_string(started_with));
        for (const auto& v : variables) {
            auto line = got.find("\n" + v.name + "=");
            EXPECT_EQ(line == std::string::npos
                          ? std::optional<std::string>()
                          : got.substr(line + v.name.size() + 2,
                                       got.find('\n', line + 1) - line - v.name.size() - 2),
                      everywhere(c, v))
                << v.name;
        }

        // A crashed web process is launched again, with the same choice and limit.
        ASSERT_EQ(::kill(web, SIGKILL), 0);
        pid_t relaunched = 0;
        ASSERT_TRUE(test::eventually([&] { return (relaunched = web_process(web)) > 0; }, 20s));
        for (const auto& v : variables)
            EXPECT_EQ(environment_value(relaunched, v.name), web_gets(c, v)) << v.name;
        EXPECT_TRUE(test::eventually(
            [&] { return soft_open_files(relaunched) == std::optional<uint64_t>(started_with); },
            5s))
            << soft_open_files(relaunched).value_or(0);

        EXPECT_EQ(quit(), 0) << program->error_text();
        driver.reset();
        program.reset();
    }
}

TEST_F(Desktop, AKilledProgramLeavesNoProcessEither) {
    start();
    auto [root, child] = start_sleeper();
    ASSERT_GT(child, 0);
    ASSERT_FALSE(test::process_gone(child));
    // No shut-down runs: the guard the program started kills what it owned.
    program->signal(SIGKILL);
    auto status = program->wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(
        test::eventually([&] { return test::process_gone(root) && test::process_gone(child); }));
}

TEST_F(Desktop, ResizesReachThePageAndStopAtTheSmallestSize) {
    start();
    EXPECT_EQ(driver->execute("return [innerWidth, innerHeight]").value_or(Json()),
              Json::array({1320, 860}));
    ASSERT_TRUE(driver
                    ->execute(R"(
        window.__resized = 0;
        const page = window.__QUORVANE_EMIT__;
        window.__QUORVANE_EMIT__ = (name, payload) => {
            if (name === "window-resized" && payload === null) window.__resized++;
            page(name, payload);
        };
    )")
                    .ok());
    (void)driver->set_window_size(1000, 700);
    EXPECT_TRUE(page_eventually("return [innerWidth, innerHeight]", Json::array({1000, 700})));
    EXPECT_TRUE(page_eventually("return window.__resized > 0", true));
    (void)driver->set_window_size(500, 400);
    EXPECT_TRUE(page_eventually("return [innerWidth, innerHeight]", Json::array({940, 600})));
    EXPECT_EQ(quit(), 0);
}

TEST_F(Desktop, AFailedSetupEndsTheProgramWith101) {
    fs::path config = folders.config / "com.mirtoll.quorvane";
    fs::create_directories(config);
    auto lock = open_lock_file(config / "config-owner.lock");
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(try_lock_exclusive(lock->get()).ok());
    Program p(x, folders);
    auto status = p.wait_for(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 101);
    EXPECT_NE(p.error_text().find("quorvane: Failed to setup app: error encountered during setup "
                                  "hook: Configuration owner unavailable: another Quorvane "
                                  "instance owns this identity."),
              std::string::npos)
        << p.error_text();
}

TEST_F(Desktop, WithoutAUsableDataFolderTheProgramStillStarts) {
    fs::path blocker = folders.root / "a-file";
    test::write_text(blocker, "not a folder");
    struct Case {
        const char* name;
        EnvChanges env;
    } cases[] = {
        {"unresolved", {{"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}}},
        {"cannot be created", {{"XDG_DATA_HOME", (blocker / "data").string()}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.env);
        EXPECT_EQ(call("get_statuses")["ok"], true);
        auto status = call("diagnostics_status");
        EXPECT_EQ(status["ok"], true);
        EXPECT_EQ(status["value"]["healthy"], false) << status.dump();
        EXPECT_EQ(quit(), 0) << program->error_text();
        driver.reset();
        program.reset();
    }
}

}  // namespace
}  // namespace qv::e2e
