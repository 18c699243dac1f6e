// startup_bench: cold starts of the desktop program against a bare GTK + WebKitGTK window that
// loads an empty page, on a private X server and session bus. For each, the median of 10 starts:
//   window   exec to the window mapped on the X server
//   ready    exec to the page being ready: Quorvane's "app.ui_ready" (read back from its
//            diagnostics store after it quit), the bare window's load finished
//   memory   resident memory of the program and of WebKit's helper processes after 10 s idle
// The program measured is QUORVANE_BENCH_PROGRAM when set (`make bench` points it at the build
// users run), else the program of this build tree. QUORVANE_BENCH_BASELINE may name a second
// program (a build of an earlier commit): its starts are interleaved with the measured program's
// and the bare window's, so that all three share the machine's state, and it gets a ratio of its
// own. The noise of a loaded machine moves the bare window's median by tens of milliseconds
// between runs; only figures of one run compare.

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
#include "desktop_bench.hpp"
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
    qv::bench::die("startup_bench", why);
}

long long wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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
    const qv::bench::Desktop* desktop = nullptr;
    std::string qv_ipc;
};

// A program started: Quorvane (a build of it) or the bare window.
struct Subject {
    std::string program;
    bool quorvane = true;
};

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

Figures cold_start(const Setup& s, const Subject& subject, Display* x) {
    fs::path root = qv::bench::bench_folder("qv-startup");
    auto env = qv::bench::desktop_env(*s.desktop, root);

    qv::SpawnOptions o;
    o.program = subject.program;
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
    for (const auto& child : qv::bench::descendants(pid))
        f.helpers_mib += rss_kib(child.pid) / 1024.0;
    ::kill(pid, SIGTERM);
    if (!spawned->child.wait_for(20s)) {
        spawned->child.kill();
        (void)spawned->child.wait();
    }
    if (subject.quorvane) {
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

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    Setup s;
    s.qv_ipc = QV_IPC;
    auto [program, base] = qv::bench::measured_programs(QUORVANE_PROGRAM);
    std::vector<Subject> subjects{{program, true}};
    if (!base.empty()) subjects.push_back({base, true});
    subjects.push_back({BARE_WEBVIEW, false});
    const size_t bare = subjects.size() - 1;

    qv::bench::Desktop desktop;
    s.desktop = &desktop;
    Display* x = XOpenDisplay(desktop.display().c_str());
    if (!x) die("cannot open " + desktop.display());
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);

    std::printf("program: %s\n", subjects[0].program.c_str());
    if (bare == 2) std::printf("baseline: %s\n", subjects[1].program.c_str());
    std::printf(
        "%d cold starts each, interleaved, memory after %llds idle (medians); "
        "load average at start %s\n\n",
        kRuns, static_cast<long long>(kIdle.count()), qv::bench::load_average().c_str());
    std::fflush(stdout);
    std::vector<std::vector<Figures>> runs(subjects.size());
    for (int i = 0; i < kRuns; ++i) {
        for (size_t k = 0; k < subjects.size(); ++k)
            runs[k].push_back(cold_start(s, subjects[k], x));
        std::fprintf(stderr, "startup_bench: start %d of %d done\n", i + 1, kRuns);
    }
    auto med = [&](size_t k, double Figures::*field) {
        std::vector<double> v;
        for (const auto& f : runs[k]) v.push_back(f.*field);
        return qv::bench::median(v);
    };
    std::printf("%-28s %12s", "", "quorvane");
    if (bare == 2) std::printf(" %12s", "baseline");
    std::printf(" %12s %8s", "bare webview", "ratio");
    if (bare == 2) std::printf(" %9s", "base/bare");
    std::printf("\n");
    struct Row {
        const char* name;
        double Figures::*field;
        const char* unit;
    } rows[] = {{"exec to window mapped", &Figures::window_ms, "ms"},
                {"exec to ready", &Figures::ready_ms, "ms"},
                {"program resident", &Figures::program_mib, "MiB"},
                {"WebKit helpers resident", &Figures::helpers_mib, "MiB"}};
    for (const auto& r : rows) {
        double yardstick = med(bare, r.field);
        std::printf("%-28s", r.name);
        for (size_t k = 0; k < subjects.size(); ++k)
            std::printf(" %9.1f %-3s", med(k, r.field), r.unit);
        for (size_t k = 0; k < bare; ++k)
            std::printf(" %7.2fx", yardstick > 0 ? med(k, r.field) / yardstick : 0.0);
        std::printf("\n");
    }
    std::printf("\nload average at end %s\n", qv::bench::load_average().c_str());
    XCloseDisplay(x);
    return 0;
}
