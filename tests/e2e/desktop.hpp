#pragma once
// End-to-end machinery: the real `quorvane` of a test build, on a private X server (Xvfb, one per
// test), with temporary XDG folders, driven through WebKitWebDriver attached to its automation
// hook. Each test program runs inside its own `dbus-run-session` (set by CMake).

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"

namespace qv::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A free TCP port on 127.0.0.1 (bound to port 0 and let go).
int free_port();

// A private X server; the display it picked itself (-displayfd), so parallel tests never clash.
class XServer {
  public:
    XServer();
    ~XServer();
    const std::string& display() const { return display_; }
    pid_t pid() const { return child_.pid(); }

  private:
    Child child_;
    std::string display_;
};

// Temporary configuration, data and runtime folders (the runtime one owner-only).
struct Folders {
    test::TempDir root;
    fs::path config = root / "config";
    fs::path data = root / "data";
    fs::path runtime = root / "run";
    Folders();
};

// Changes to the environment the program gets: a value sets, none removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// One run of the program. A test whose program wrote a Gtk-CRITICAL line fails.
class Program {
  public:
    // With an inspector port the automation hook is armed for WebKitWebDriver.
    Program(const XServer& x, const Folders& folders, std::optional<int> inspector_port = {},
            EnvChanges changes = {}, std::vector<std::string> args = {});
    ~Program();  // a program still running is killed

    bool started() const { return spawned_.child.valid(); }
    pid_t pid() const { return spawned_.child.pid(); }
    void signal(int sig) const;
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    // What it wrote to its error stream so far.
    std::string error_text() const;
    // And to its output stream.
    std::string output_text() const;

  private:
    Spawned spawned_;
    std::thread reader_, out_reader_;
    mutable std::mutex mutex_;
    std::string err_, out_;
};

// A WebDriver session on the program's window.
class Driver {
  public:
    explicit Driver(int inspector_port);
    ~Driver();
    bool ready() const { return !session_.empty(); }
    const std::string& failure() const { return failure_; }
    // From now on every request fails at once with this text: the session cannot be trusted
    // (a request went unanswered, or the window never became the test's).
    void give_up(const std::string& why) { gave_up_ = why; }

    // The script's return value (WebDriver "execute/sync").
    Result<Json> execute(const std::string& script, const Json& args = Json::array());
    // The value passed to the script's last argument, the callback (WebDriver "execute/async").
    Result<Json> execute_async(const std::string& script, const Json& args = Json::array());
    // WebDriver "navigate to"; the error text when the driver reports one.
    Result<Json> navigate(const std::string& url);
    Result<std::string> current_url();
    // WebDriver "element click" on the first element the CSS selector finds: a real pointer
    // press, which counts as the user's own gesture (a script's click() does not).
    Result<Json> click(const std::string& selector);
    // WebDriver "set window rect": asks the window for a new size.
    Result<Json> set_window_size(int width, int height);
    // Scripts run in the page's index-th frame from now on, or in the page again.
    Result<Json> switch_to_frame(int index);
    Result<Json> switch_to_parent();
    // WebDriver "perform actions": real input (keys with modifiers) to the focused element; and
    // "release actions", which lets go of every key still held.
    Result<Json> perform_actions(const Json& actions);
    Result<Json> release_actions();

  private:
    Result<Json> request(const std::string& method, const std::string& path, const Json& body);

    Child child_;
    int port_ = 0;
    std::string session_;
    std::string failure_;
    std::string gave_up_;
};

// Waits until the page has loaded and its scripts have run; the reason when it has not.
Result<void> wait_page_ready(Driver& driver);

// A call through the page's door as the page makes it; the envelope the page's promise gets, or
// {"thrown": text} when the promise itself rejected. key: null for this page's own key.
Result<Json> page_call(Driver& driver, const std::string& cmd, const Json& args = Json::object(),
                       const Json& key = nullptr);

}  // namespace qv::e2e
