/*
 * Runs the built program for a test and talks to its page. An XServer's display and a Folders'
 * paths go into the environment Program builds, so both must exist before it. One inspector port,
 * given to Program and then to Driver, joins the two: the program opens its inspector there and
 * WebKitWebDriver connects to it. Driver turns its calls into JSON over HTTP, and wait_page_ready
 * and page_call are scripts run through it. A process that cannot be started does not throw:
 * XServer and Program record a test failure and Driver keeps a text, so callers check display(),
 * started() or ready().
 */
#include "e2e/desktop.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "platform/unique_fd.hpp"

extern char** environ;

namespace qv::e2e {

int free_port() {
    // Nothing reserves the port once this socket is closed on return, so another process may take
    // it before the caller does. A result of 0 means that no port was found.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still zero, so bind lets the kernel choose one; getsockname then writes
    // the choice back into addr.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------------------------

XServer::XServer() {
    SpawnOptions o;
    o.program = "Xvfb";
    // Descriptor 1 is the child's standard output, which is the pipe set below, so the display
    // number arrives there. With -noreset the server keeps its state when its last client leaves,
    // so one test can run several programs in turn.
    o.args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"};
    o.out = Stdio::pipe();
    auto s = spawn_process(o);
    if (!s) {
        ADD_FAILURE() << "Xvfb: " << s.error();
        return;
    }
    child_ = std::move(s->child);
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The number may arrive in pieces, so only the newline shows that it is whole. Polling in 200
    // ms steps lets the 10 s deadline be checked even when nothing is written.
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{s->out.get(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[64];
        ssize_t n = ::read(s->out.get(), buf, sizeof buf);
        // End of file or a read error: the check after the loop reports the missing line.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    // child_ is already set here, so the destructor still ends this server, while display() stays
    // empty.
    if (got.find('\n') == std::string::npos) {
        ADD_FAILURE() << "Xvfb did not name its display";
        return;
    }
    // An output of "99\n" gives ":99".
    display_ = ":" + got.substr(0, got.find('\n'));
}

XServer::~XServer() {
    if (!child_.valid()) return;
    // Ended with SIGTERM, Xvfb removes its socket in /tmp/.X11-unix and its lock; a kill leaves
    // both.
    ::kill(child_.pid(), SIGTERM);
    if (child_.wait_for(10s)) return;
    ADD_FAILURE() << "Xvfb " << display_ << " did not end within 10 s of SIGTERM";
    child_.kill();
    (void)child_.wait();
}

Folders::Folders() {
    fs::create_directories(config);
    fs::create_directories(data);
    fs::create_directory(runtime);
    // Replacing the mode makes it exactly 0700 whatever the umask left, as XDG_RUNTIME_DIR has to
    // be its owner's alone.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Inherited entries that changes names are left out first and those with a value are added
// afterwards, so no changed name appears twice. With DISPLAY set to ":5" and WAYLAND_DISPLAY to
// none, an inherited DISPLAY=:0 becomes DISPLAY=:5 and WAYLAND_DISPLAY is gone.
std::vector<std::string> environment(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (!changes.count(name)) env.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

}  // namespace

Program::Program(const XServer& x, const Folders& folders, std::optional<int> inspector_port,
                 EnvChanges changes, std::vector<std::string> args) {
    EnvChanges env = {
        {"DISPLAY", x.display()},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", "1"},
        // The web engine asks the session bus for the accessibility bus on its
        // own, which starts a bus and a registry that, on a busy machine, made the
        // page wait 25 s and outlived the test's session bus. An address that
        // refuses at once keeps both from starting.
        {"AT_SPI_BUS_ADDRESS", "unix:path=" + (folders.runtime / "no-accessibility-bus").string()},
        {"XDG_CONFIG_HOME", folders.config.string()},
        {"XDG_DATA_HOME", folders.data.string()},
        {"XDG_RUNTIME_DIR", folders.runtime.string()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"WEBKIT_INSPECTOR_SERVER", std::nullopt}};
    // Without a port the entry stays empty, which also removes a value inherited from the shell
    // that runs the tests.
    if (inspector_port)
        env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(*inspector_port);
    // The caller's changes come last so that they win over the defaults: an empty XDG_DATA_HOME,
    // for example, removes the folder set above.
    for (auto& [k, v] : changes) env[k] = v;
    SpawnOptions o;
    o.program = QUORVANE_PROGRAM;
    o.args = std::move(args);
    o.env = environment(env);
    o.out = Stdio::pipe();
    o.err = Stdio::pipe();
    auto s = spawn_process(o);
    if (!s) {
        ADD_FAILURE() << "quorvane: " << s.error();
        return;
    }
    spawned_ = std::move(*s);
    // Both pipes are drained all the time, since a program whose pipe is full would block in its
    // write. The threads use this object's mutex and strings, so they start only after spawned_
    // holds the descriptors and must be joined before the members go.
    auto read_into = [this](int fd, std::string& text) {
        return std::thread([this, fd, &text] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                text.append(buf, static_cast<size_t>(n));
            }
        });
    };
    out_reader_ = read_into(spawned_.out.get(), out_);
    reader_ = read_into(spawned_.err.get(), err_);
}

Program::~Program() {
    // The kill comes before the joins: a reader leaves its loop only when read meets the end of
    // the pipe, which cannot happen while the program holds the writing end.
    if (spawned_.child.valid() && !spawned_.child.try_wait()) {
        spawned_.child.kill();
        (void)spawned_.child.wait();
    }
    if (reader_.joinable()) reader_.join();
    if (out_reader_.joinable()) out_reader_.join();
    // GTK's assertions name a fault of the program even where the test saw nothing wrong.
    for (size_t at = err_.find("Gtk-CRITICAL"); at != std::string::npos;
         at = err_.find("Gtk-CRITICAL", at + 1)) {
        // The whole line around the match is reported. In "ok\n(q) Gtk-CRITICAL: x\n" the match is
        // at 7 and the newline before it at 2, so the line starts at 3. If no newline follows, the
        // length is huge and substr stops at the end of the text.
        size_t line = err_.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        ADD_FAILURE() << "the program wrote: " << err_.substr(line, err_.find('\n', at) - line);
    }
}

void Program::signal(int sig) const {
    ::kill(pid(), sig);
}

std::optional<ExitStatus> Program::wait_for(std::chrono::milliseconds limit) {
    return spawned_.child.wait_for(limit);
}

std::string Program::error_text() const {
    // The reader may still be appending, so a copy is made under the lock. Even after the program
    // has ended, its last words may not have been read yet; a test that expects them should ask
    // again.
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

std::string Program::output_text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

// ---------------------------------------------------------------------------------------------

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
    // curl may deliver one body in several calls, and a return value other than the size it passed
    // would abort the transfer.
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

struct HttpReply {
    long status = 0;
    Json body;
};

// Fails when the transfer fails or the body is not JSON. An HTTP error status still counts as a
// reply, and the caller has to look at it.
Result<HttpReply> http(const std::string& method, const std::string& url, const std::string& body,
                       long timeout_ms, bool* timed_out = nullptr) {
    CURL* curl = curl_easy_init();
    std::string got;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Proxy settings in the environment must not divert these loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // curl keeps only the pointer, so body has to live until the transfer is done. A GET ignores
    // the body it was given.
    if (method != "GET") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (timed_out) *timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
    auto parsed = parse_json(got);
    if (!parsed) return fail("not JSON: " + got);
    return HttpReply{status, std::move(*parsed)};
}

}  // namespace

Driver::Driver(int inspector_port) : port_(free_port()) {
    SpawnOptions o;
    o.program = "WebKitWebDriver";
    o.args = {"--port=" + std::to_string(port_),
              "--target=127.0.0.1:" + std::to_string(inspector_port)};
    auto s = spawn_process(o);
    if (!s) {
        failure_ = "WebKitWebDriver: " + s.error();
        return;
    }
    child_ = std::move(s->child);
    // The limits are nested so that the innermost reports first: wait_page_ready stops after 20 s,
    // a script after 30 s, and request's HTTP call after 60 s.
    Json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", Json::object()},
                     {"timeouts", {{"script", 30000}, {"pageLoad", 5000}, {"implicit", 0}}}}}}}};
    // Refusals (the driver not listening yet, the window's inspector not yet up) are asked
    // again. A request that times out is not: two sessions on one window leave the second
    // unanswered (another test's driver on a port both chose, or our own request again).
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // The deadline is checked only between attempts: one begun at 29 s may use its own 20 s and
    // end near 49 s.
    while (std::chrono::steady_clock::now() < deadline) {
        bool timed_out = false;
        auto r = http("POST", "http://127.0.0.1:" + std::to_string(port_) + "/session",
                      dump_json(caps), 20000, &timed_out);
        if (r && r->status == 200 && r->body["value"].contains("sessionId")) {
            session_ = r->body["value"]["sessionId"].get<std::string>();
            return;
        }
        // The text of an early refusal stays even if a later attempt succeeds, so ready() tells
        // the outcome and not failure().
        failure_ = r ? dump_json(r->body) : r.error();
        if (timed_out) return;
        std::this_thread::sleep_for(200ms);
    }
}

Driver::~Driver() {
    if (!child_.valid()) return;
    child_.kill();
    (void)child_.wait();
}

Result<Json> Driver::request(const std::string& method, const std::string& path, const Json& body) {
    // Once given up, the driver is not contacted at all. The request that timed out returns curl's
    // text; those after it return this one.
    if (!gave_up_.empty()) return fail(gave_up_);
    bool timed_out = false;
    auto r =
        http(method, "http://127.0.0.1:" + std::to_string(port_) + "/session/" + session_ + path,
             dump_json(body), 60000, &timed_out);
    // Scripts have their own, shorter limit: a request the driver leaves unanswered this long
    // means the session is stuck, and every later one would wait as long.
    if (timed_out) give_up("WebKitWebDriver left " + path + " unanswered for 60 s");
    if (!r) return fail(r.error());
    const Json& value = r->body["value"];
    // WebDriver reports its own errors with an error status; a script's value is never one.
    if (r->status != 200)
        return fail(value.value("error", std::string("error")) + ": " +
                    value.value("message", std::string()));
    return value;
}

Result<Json> Driver::execute(const std::string& script, const Json& args) {
    // The driver runs the script as a function body, which finds args in `arguments`.
    return request("POST", "/execute/sync", Json{{"script", script}, {"args", args}});
}

Result<Json> Driver::execute_async(const std::string& script, const Json& args) {
    return request("POST", "/execute/async", Json{{"script", script}, {"args", args}});
}

Result<Json> Driver::navigate(const std::string& url) {
    return request("POST", "/url", Json{{"url", url}});
}

Result<std::string> Driver::current_url() {
    auto r = request("GET", "/url", Json::object());
    if (!r) return fail(r.error());
    return r->get<std::string>();
}

Result<Json> Driver::click(const std::string& selector) {
    // Two requests: the first finds the element and yields its reference, the second clicks it. A
    // selector that matches nothing normally ends at the first, with the driver's error.
    auto found = request("POST", "/element", Json{{"using", "css selector"}, {"value", selector}});
    if (!found) return fail(found.error());
    // The element reference's key is fixed by the WebDriver standard.
    const std::string id = found->value("element-6066-11e4-a52e-4f735466cecf", std::string());
    if (id.empty()) return fail("no element for " + selector);
    return request("POST", "/element/" + id + "/click", Json::object());
}

Result<Json> Driver::set_window_size(int width, int height) {
    return request("POST", "/window/rect", Json{{"width", width}, {"height", height}});
}

Result<Json> Driver::switch_to_frame(int index) {
    return request("POST", "/frame", Json{{"id", index}});
}

Result<Json> Driver::switch_to_parent() {
    // This goes up one level only: from a nested frame it reaches the frame around it, not the
    // page.
    return request("POST", "/frame/parent", Json::object());
}

Result<Json> Driver::perform_actions(const Json& actions) {
    return request("POST", "/actions", Json{{"actions", actions}});
}

Result<Json> Driver::release_actions() {
    return request("DELETE", "/actions", Json::object());
}

Result<void> wait_page_ready(Driver& driver) {
    // The polling happens inside the page, in one request. Its own limit is below the script
    // timeout, so a slow page answers false and gets the message below instead of a driver error.
    auto r = driver.execute_async(R"(
        const done = arguments[arguments.length - 1];
        const start = Date.now();
        (function poll() {
            if (document.readyState === "complete" && typeof window.__QUORVANE_EMIT__ === "function")
                return done(true);
            if (Date.now() - start > 20000) return done(false);
            setTimeout(poll, 50);
        })();
    )");
    if (!r) return fail(r.error());
    if (*r != true) return fail("the page did not load within 20 s");
    return {};
}

Result<Json> page_call(Driver& driver, const std::string& cmd, const Json& args, const Json& key) {
    // Only null is replaced by the page's key; an empty string is sent as it is. In a frame
    // without __QUORVANE__ a key must be passed, since null would read a property of undefined.
    // The driver appends the callback, which is why `done` follows the three arguments.
    return driver.execute_async(R"(
        const [cmd, args, key, done] = arguments;
        window.webkit.messageHandlers.quorvane
            .postMessage({ key: key === null ? window.__QUORVANE__.key : key, cmd, args })
            .then(done, (e) => done({ thrown: String(e) }));
    )",
                                Json::array({cmd, args, key}));
}

}  // namespace qv::e2e
