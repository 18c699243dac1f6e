// startup_bench: cold starts of the desktop program against a bare GTK + WebKitGTK window that
// loads an empty page, on a private X server and session bus. For each, the median of 10 starts:
//   window   exec to the window mapped on the X server
//   ready    exec to the page being ready: Quorvane's "app.ui_ready" (read back from its
//            diagnostics store after it quit), the bare window's load finished
//   memory   resident memory of the program and of WebKit's helper processes after 10 s idle
// The program measured is QUORVANE_BENCH_PROGRAM when set (`make bench` points it at the build
// users run), else the program of this build tree.

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "platform/spawn.hpp"

// Last: Xlib defines macros (Status among them) that would break the headers above.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 10;
constexpr auto kIdle = 10s;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "startup_bench: %s\n", why.c_str());
    std::exit(1);
}

long long wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads one line from a child's standard output (Xvfb's display, dbus-daemon's address).
std::string first_line(int fd) {
    std::string got;
    auto deadline = Clock::now() + 10s;
    while (got.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    auto nl = got.find('\n');
    if (nl == std::string::npos) die("a helper did not answer");
    return got.substr(0, nl);
}

struct Helper {
    qv::Spawned spawned;
    std::string line;
    Helper(std::string program, std::vector<std::string> args) {
        qv::SpawnOptions o;
        o.program = std::move(program);
        o.args = std::move(args);
        o.out = qv::Stdio::pipe();
        auto s = qv::spawn_process(o);
        if (!s) die(o.program + ": " + s.error());
        spawned = std::move(*s);
        line = first_line(spawned.out.get());
    }
    ~Helper() {
        spawned.child.kill();
        (void)spawned.child.wait();
    }
};

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 12, '\n');
    }
    return 0;
}

// Every process below pid (WebKit's web and network processes, through the sandbox's launcher).
std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
            std::string stat;
            std::getline(in, stat);
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state;
            int ppid;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
                parent[pid] = ppid;
        }
        ::closedir(d);
    }
    std::vector<pid_t> out;
    for (auto [pid, ppid] : parent) {
        for (pid_t p = ppid; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == root) {
                out.push_back(pid);
                break;
            }
    }
    return out;
}

// Waits for the first top-level, non-override-redirect window to be mapped.
bool wait_mapped(Display* x, Clock::time_point deadline) {
    int fd = ConnectionNumber(x);
    while (Clock::now() < deadline) {
        while (XPending(x)) {
            XEvent e;
            XNextEvent(x, &e);
            if (e.type == MapNotify && !e.xmap.override_redirect) return true;
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 20);
    }
    return false;
}

struct Figures {
    double window_ms = 0;
    double ready_ms = 0;
    double program_mib = 0;
    double helpers_mib = 0;
};

struct Setup {
    std::string display;
    std::string bus;
    std::string program;
    std::string qv_ipc;
};

std::vector<std::string> env_for(const Setup& s, const fs::path& root) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name.rfind("XDG_", 0) == 0 ||
            name == "DBUS_SESSION_BUS_ADDRESS" || name == "WEBKIT_INSPECTOR_SERVER")
            continue;
        env.push_back(entry);
    }
    for (const std::string& e : std::vector<std::string>{
             "DISPLAY=" + s.display, "DBUS_SESSION_BUS_ADDRESS=" + s.bus, "GDK_BACKEND=x11",
             "NO_AT_BRIDGE=1", "XDG_CONFIG_HOME=" + (root / "config").string(),
             "XDG_DATA_HOME=" + (root / "data").string(),
             "XDG_CACHE_HOME=" + (root / "cache").string(),
             "XDG_RUNTIME_DIR=" + (root / "run").string()})
        env.push_back(e);
    return env;
}

// The "at" of Quorvane's "app.ui_ready", read from its diagnostics store with the harness.
std::optional<long long> ui_ready_at(const Setup& s, const std::vector<std::string>& env) {
    qv::SpawnOptions o;
    o.program = s.qv_ipc;
    o.env = env;
    o.in = qv::Stdio::pipe();
    o.out = qv::Stdio::pipe();
    auto run = qv::spawn_process(o);
    if (!run) return std::nullopt;
    std::string line =
        R"({"cmd":"diagnostics_prepare_snapshot","args":{"selection":{"scope":{"kind":"app","id":"app"}}}})"
        "\n";
    [[maybe_unused]] auto w = ::write(run->in.get(), line.data(), line.size());
    run->in = qv::UniqueFd();
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(run->out.get(), buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    (void)run->child.wait();
    auto reply = qv::parse_json(out.substr(0, out.find('\n')));
    if (!reply || !reply->contains("reply")) return std::nullopt;
    std::string text;
    for (const auto& b : (*reply)["reply"]["bytes"])
        text.push_back(static_cast<char>(b.get<int>()));
    auto doc = qv::parse_json(text);
    if (!doc) return std::nullopt;
    for (const auto& e : (*doc)["events"])
        if (e["event"] == "app.ui_ready") return e["at"].get<long long>();
    return std::nullopt;
}

Figures cold_start(const Setup& s, bool quorvane, Display* x) {
    char pattern[] = "/tmp/qv-startup-XXXXXX";
    if (!::mkdtemp(pattern)) die("no temporary folder");
    fs::path root = pattern;
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    auto env = env_for(s, root);

    qv::SpawnOptions o;
    o.program = quorvane ? s.program : BARE_WEBVIEW;
    o.env = env;
    o.out = qv::Stdio::pipe();
    XSync(x, True);  // drop what earlier runs left in the queue
    long long exec_wall = wall_ms();
    auto start = Clock::now();
    auto spawned = qv::spawn_process(o);
    if (!spawned) die(o.program + ": " + spawned.error());
    Figures f;
    if (!wait_mapped(x, start + 60s)) die(o.program + ": no window within 60 s");
    f.window_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::this_thread::sleep_until(start + kIdle);
    pid_t pid = spawned->child.pid();
    f.program_mib = rss_kib(pid) / 1024.0;
    for (pid_t child : descendants(pid)) f.helpers_mib += rss_kib(child) / 1024.0;
    ::kill(pid, SIGTERM);
    if (!spawned->child.wait_for(20s)) {
        spawned->child.kill();
        (void)spawned->child.wait();
    }
    if (quorvane) {
        auto at = ui_ready_at(s, env);
        if (!at) die("no app.ui_ready in the diagnostics store");
        f.ready_ms = static_cast<double>(*at - exec_wall);
    } else {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(spawned->out.get(), buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        long long loaded = 0;
        if (std::sscanf(out.c_str(), "loaded %lld", &loaded) != 1)
            die("the bare window never loaded");
        f.ready_ms = static_cast<double>(loaded - exec_wall);
    }
    fs::remove_all(root);
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    Setup s;
    const char* program = std::getenv("QUORVANE_BENCH_PROGRAM");
    s.program = program && *program ? program : QUORVANE_PROGRAM;
    s.qv_ipc = QV_IPC;
    Helper xvfb("Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                         "-noreset"});
    s.display = ":" + xvfb.line;
    Helper bus("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    s.bus = bus.line;
    Display* x = XOpenDisplay(s.display.c_str());
    if (!x) die("cannot open " + s.display);
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);

    std::printf("program: %s\n%d cold starts each, memory after %llds idle (medians)\n\n",
                s.program.c_str(), kRuns, static_cast<long long>(kIdle.count()));
    std::map<bool, std::vector<Figures>> runs;
    for (int i = 0; i < kRuns; ++i)
        for (bool q : {true, false}) runs[q].push_back(cold_start(s, q, x));
    auto med = [&](bool q, double Figures::*field) {
        std::vector<double> v;
        for (const auto& f : runs[q]) v.push_back(f.*field);
        return median(v);
    };
    std::printf("%-28s %12s %12s %8s\n", "", "quorvane", "bare webview", "ratio");
    struct Row {
        const char* name;
        double Figures::*field;
        const char* unit;
    } rows[] = {{"exec to window mapped", &Figures::window_ms, "ms"},
                {"exec to ready", &Figures::ready_ms, "ms"},
                {"program resident", &Figures::program_mib, "MiB"},
                {"WebKit helpers resident", &Figures::helpers_mib, "MiB"}};
    for (const auto& r : rows) {
        double a = med(true, r.field), b = med(false, r.field);
        std::printf("%-28s %9.1f %-3s %9.1f %-3s %7.2fx\n", r.name, a, r.unit, b, r.unit,
                    b > 0 ? a / b : 0.0);
    }
    XCloseDisplay(x);
    return 0;
}
