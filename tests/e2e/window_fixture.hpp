#pragma once
// A test of the real window: the program on its own X server with its page's test hook, scripts
// run in the page, presses on its buttons, window sizes, and screenshots into the build folder.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "e2e/desktop.hpp"
#include "e2e/session_bus.hpp"
#include "platform/listeners.hpp"
#include "support/processes.hpp"

namespace qv::e2e {

// The page's test hook: the store and the save queue.
inline constexpr const char* kHook =
    "const T = window.__QUORVANE_TEST__, S = () => T.store.getState();";

// The shots land beside the program, in the build folder.
inline fs::path shot_folder() {
    return fs::path(QUORVANE_PROGRAM).parent_path() / "screenshots";
}

// The program on its own X server, its page driven through WebKitWebDriver.
class ProgramTest : public testing::Test {
  protected:
    XServer x;
    Folders folders;
    int inspector = free_port();
    std::unique_ptr<Program> program;
    std::unique_ptr<Driver> driver;
    std::vector<Child> helpers;
    std::unique_ptr<FakeWatcher> tray;

    ~ProgramTest() override {
        driver.reset();
        program.reset();
        tray.reset();
        for (auto& h : helpers) {
            h.kill();
            (void)h.wait();
        }
    }

    // Starts the program with its automation hook armed and waits for its page. The inspector's
    // port is only known to be free when it is chosen: another test can choose it too, and one
    // program gets it. A driver pointed at a window that is not its test's breaks that test's
    // session (every request then waits out its limit), so the driver is only started once the
    // program itself listens there, and otherwise the program starts again on a new port. A
    // start that fails leaves a driver that fails every request at once, so the body ends fast.
    void start(EnvChanges changes = {}) {
        for (int attempt = 1;; ++attempt) {
            program = std::make_unique<Program>(x, folders, inspector, changes);
            ASSERT_TRUE(program->started());
            bool ours = inspector_is_ours();
            if (ours) driver = std::make_unique<Driver>(inspector);
            if ((ours && driver->ready()) || attempt == 3) break;
            driver.reset();
            program.reset();
            inspector = free_port();
        }
        ASSERT_TRUE(driver) << "the inspector's port " << inspector << " was never the program's\n"
                            << program->error_text();
        if (!driver->ready()) driver->give_up("no WebDriver session: " + driver->failure());
        ASSERT_TRUE(driver->ready()) << driver->failure() << "\n" << program->error_text();
        auto page = wait_page_ready(*driver);
        if (!page) driver->give_up("the page never reported ready: " + page.error());
        ASSERT_TRUE(page) << page.error() << "\n" << program->error_text();
    }

    // Whether `pid` is the one listening on 127.0.0.1:port, as the kernel records it; nothing
    // while no process listens there.
    static std::optional<bool> listens_on(int port, pid_t pid) {
        auto sockets = listening_sockets();
        for (const auto& s : sockets ? *sockets : std::vector<ListeningSocket>{}) {
            if (s.port != port || s.ipv6) continue;
            auto owners = socket_owners({s.inode});
            return owners.count(s.inode) && owners[s.inode] == pid;
        }
        return std::nullopt;
    }

    // Whether the program listens on the inspector's port; no once another process holds it.
    bool inspector_is_ours() {
        std::optional<bool> ours;
        test::eventually([&] { return (ours = listens_on(inspector, program->pid())).has_value(); },
                         20s);
        return ours.value_or(false);
    }

    // A tray the user can see: a StatusNotifierWatcher with a host, the program's item registered
    // with it. Without one, closing the window quits the program.
    void show_tray() {
        tray = std::make_unique<FakeWatcher>(true);
        ASSERT_TRUE(tray->wait_registrations(1, 15s)) << program->error_text();
    }

    // The system's quit message; the code the program ends with.
    std::optional<int> quit() {
        driver.reset();
        program->signal(SIGTERM);
        auto status = program->wait_for(20s);
        if (!status) return std::nullopt;
        return status->code;
    }

    // A call through the page's door, as the page makes it.
    Json call(const std::string& cmd, const Json& args = Json::object(),
              const Json& key = nullptr) {
        auto r = page_call(*driver, cmd, args, key);
        EXPECT_TRUE(r.ok()) << cmd << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }

    // Polls a script, which may use the test hook's names, until it returns `expected`.
    bool page_eventually(const std::string& script, const Json& expected,
                         std::chrono::milliseconds limit = 20s, const Json& args = Json::array()) {
        return test::eventually(
            [&] {
                auto r = driver->execute(std::string(kHook) + script, args);
                return r.ok() && *r == expected;
            },
            limit);
    }

    // A helper program on the test's display (the window manager).
    void start_helper(const std::string& name) {
        SpawnOptions o;
        o.program = name;
        o.env = std::vector<std::string>{"DISPLAY=" + x.display(), "PATH=/usr/bin:/bin"};
        auto s = spawn_process(o);
        ASSERT_TRUE(s.ok()) << name << ": " << s.error();
        helpers.push_back(std::move(s->child));
    }

    // Runs an X tool on the test's display; its standard output.
    std::string x_tool(const std::string& name, std::vector<std::string> args) {
        SpawnOptions o;
        o.program = name;
        o.args = std::move(args);
        o.env = std::vector<std::string>{"DISPLAY=" + x.display(), "PATH=/usr/bin:/bin"};
        auto r = run_captured(o, 20s);
        EXPECT_TRUE(r.ok() && !r->timed_out) << name;
        return r.ok() ? r->out : std::string();
    }

    // The id of the program's visible main window, or "" after 10 s.
    std::string window_id() {
        std::string out;
        test::eventually(
            [&] {
                out = x_tool("xdotool", {"search", "--onlyvisible", "--name", "^Quorvane$"});
                return !out.empty();
            },
            10s);
        return out.substr(0, out.find('\n'));
    }
};

class WindowTest : public ProgramTest {
  protected:
    // The program's config.json as it is on disk.
    Json config_file() {
        auto parsed =
            parse_json(test::read_text(folders.config / "com.mirtoll.quorvane" / "config.json"));
        EXPECT_TRUE(parsed.ok());
        return parsed.ok() ? *parsed : Json();
    }

    // Starts the program and waits until its store has loaded.
    void start(EnvChanges changes = {}) {
        ProgramTest::start(std::move(changes));
        if (HasFatalFailure()) return;
        ASSERT_TRUE(
            page_eventually("return !!window.__QUORVANE_TEST__ && "
                            "window.__QUORVANE_TEST__.store.getState().loaded",
                            true, 20s))
            << program->error_text();
    }

    Json js(const std::string& body, const Json& args = Json::array()) {
        auto r = driver->execute(std::string(kHook) + body, args);
        EXPECT_TRUE(r.ok()) << body << "\n" << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }

    // Runs an async body that ends by calling done(value).
    Json js_async(const std::string& body, const Json& args = Json::array()) {
        auto r = driver->execute_async(
            std::string(kHook) + "const done = arguments[arguments.length - 1];" + body, args);
        EXPECT_TRUE(r.ok()) << body << "\n" << (r.ok() ? "" : r.error());
        return r.ok() ? *r : Json();
    }

    // Waits for every save the page queued.
    void flush_saves() {
        EXPECT_EQ(js_async("T.queue.flush(true).then(() => done(true), (e) => done(String(e)));"),
                  true);
    }

    // Presses the button whose text or accessible name is `label`, inside `within`.
    void press(const std::string& label, const std::string& within = "body") {
        Json pressed = js(R"(
            const [label, within] = arguments;
            const b = [...document.querySelector(within).querySelectorAll("button")]
                .find((b) => b.textContent.trim() === label || b.getAttribute("aria-label") === label);
            if (!b) return false;
            b.click();
            return true;)",
                          Json::array({label, within}));
        ASSERT_EQ(pressed, true) << label;
    }

    void window_size(int width, int height) {
        ASSERT_TRUE(driver->set_window_size(width, height).ok());
        ASSERT_TRUE(page_eventually("return [window.innerWidth, window.innerHeight]",
                                    Json::array({width, height})))
            << js("return [window.innerWidth, window.innerHeight]");
        // One frame for the resize observers.
        js_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    }

    // The red, green and blue of a computed colour ("rgb(8, 9, 12)"); {} when it is not one.
    static std::vector<int> rgb_of(const std::string& css) {
        std::vector<int> rgb;
        if (css.rfind("rgb(", 0) != 0) return rgb;
        for (size_t i = css.find('('); i != std::string::npos && rgb.size() < 3;
             i = css.find(',', i + 1))
            rgb.push_back(std::atoi(css.c_str() + i + 1));
        return rgb;
    }

    // The colour the X server shows at a point of the page (the window sits at the screen's
    // origin, the page fills it), a few frames after the page last changed; {} when unread.
    std::vector<int> pixel(double x, double y) {
        js_async(
            "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), "
            "400)));");
        std::string at = "1x1+" + std::to_string(static_cast<int>(x)) + "+" +
                         std::to_string(static_cast<int>(y));
        std::string text =
            x_tool("import", {"-window", "root", "-crop", at, "-depth", "8", "txt:-"});
        // "0,0: (8,9,12)  #08090C  srgb(8,9,12)"
        auto open = text.find("0,0: (");
        if (open == std::string::npos) return {};
        std::vector<int> rgb;
        for (size_t i = open + 6; rgb.size() < 3 && i < text.size(); ++i) {
            rgb.push_back(std::atoi(text.c_str() + i));
            i = text.find_first_of(",)", i);
            if (i == std::string::npos) break;
        }
        if (rgb.size() != 3) return {};
        return rgb;
    }

    void settle_fonts() { js_async("document.fonts.ready.then(() => done(true));"); }

    void shot(const std::string& name) {
        fs::create_directories(shot_folder());
        settle_fonts();
        // The window's pixels follow the page a few frames behind.
        js_async(
            "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), "
            "400)));");
        std::string id = window_id();
        ASSERT_FALSE(id.empty());
        x_tool("import", {"-window", id, (shot_folder() / (name + ".png")).string()});
        EXPECT_TRUE(fs::exists(shot_folder() / (name + ".png"))) << name;
    }
};

}  // namespace qv::e2e
