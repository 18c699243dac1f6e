// window_memory_bench: the memory of the desktop program's window, on a private X server and
// session bus. For each state, the private memory (USS: Private_Clean + Private_Dirty of
// /proc/PID/smaps_rollup) and the resident memory of the program and of every process below it
// in its own session (WebKit's web and network processes, the guard; the services it runs are
// in sessions of their own and are left out):
//   a bare GTK 3 + WebKitGTK 4.1 window on a blank page (bare_webview)
//   Quorvane with an empty configuration
//   Quorvane with one project of 20 running services open: a capture configuration (every id
//     begins "capture-") whose last project is set, so the start-up starts the services and
//     the window opens the project
//   then Home, pressed on the title bar
// and, while the 20 services are shown, the web process's CPU and wake-ups (voluntary context
// switches of all its threads) twice: while their CPU history still fills (the history changes
// at every 2 s sample until each project's list holds 86 zeros, so one event reaches the page
// every 2 s), and once it has settled and nothing changes (no event reaches the page).
// Medians of kRounds rounds.
// The program is QUORVANE_BENCH_PROGRAM when set (`make bench` points it at the build users
// run), else this build's; QUORVANE_BENCH_BASELINE may name a second program (a build of an
// earlier commit) measured in the same rounds, so that both share the machine's state.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_document.hpp"
#include "desktop_bench.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace qv;
using namespace qv::bench;

namespace {

constexpr int kRounds = 3;
constexpr int kServices = 20;
// Long enough for the page to load and the first 2 s events to have come and gone.
constexpr auto kSettle = 20s;
constexpr auto kIdleWindow = 20s;
// Nothing changing: long enough that work WebKit repeats every 30 s falls in it in proportion.
constexpr auto kQuietWindow = 60s;
// 86 samples of 2 s after the services' first, and some slack: every list is then 86 zeros.
constexpr auto kHistorySettled = 185s;
constexpr const char* kProject = "capture-shop";

[[noreturn]] void die(const std::string& why) {
    bench::die("window_memory_bench", why);
}

struct Footprint {
    Memory program, web, network, total;
    pid_t web_pid = 0;
};

// The program and its own session's processes below it.
Footprint footprint(pid_t root) {
    Footprint f;
    auto self = read_proc_stat(root);
    if (!self) die("the program is gone");
    f.program = memory_of(root);
    f.total = f.program;
    for (const auto& p : descendants(root)) {
        if (p.session != self->session) continue;
        Memory m = memory_of(p.pid);
        f.total += m;
        if (p.comm == "WebKitWebProces") {
            f.web += m;
            f.web_pid = p.pid;
        } else if (p.comm == "WebKitNetworkPr") {
            f.network += m;
        }
    }
    return f;
}

// The capture configuration: one project of sleepers that print two lines and wait.
void write_capture_config(const Run& run) {
    AppConfig c;
    Project p;
    p.id = kProject;
    p.name = "Shop";
    c.projects = {p};
    for (int i = 0; i < kServices; ++i) {
        Service s;
        char id[32];
        std::snprintf(id, sizeof id, "capture-svc-%02d", i);
        s.id = id;
        s.project_id = kProject;
        s.name = std::string("service-") + (id + 12);
        s.path = (run.folder() / "svc").string();
        s.command = "echo starting " + s.name +
                    "; echo listening on 127.0.0.1:" + std::to_string(4000 + i) +
                    "; exec sleep 3600";
        c.services.push_back(std::move(s));
    }
    c.last_project_id = kProject;
    auto text = render_config_document(c, new_native_section());
    if (!text || !replace_file_atomic(run.config_dir() / "config.json", *text))
        die("cannot write the capture configuration");
}

std::optional<std::string> last_project(const Run& run) {
    auto text = read_file(run.config_dir() / "config.json");
    if (!text) return std::nullopt;
    auto doc = read_config_document(*text);
    if (!doc) return std::nullopt;
    return doc->config.last_project_id;
}

int running_services(pid_t root) {
    int n = 0;
    for (const auto& p : descendants(root)) n += p.comm == "sleep";
    return n;
}

// A press on the title bar's Home button. The window sits at the screen's corner (no window
// manager); the button follows the mark and the product name, whose width depends on the
// system font, so a few points along the bar are tried until the saved last project is cleared.
bool press_home(const Run& run) {
    for (int x : {157, 145, 170, 135, 185, 125}) {
        run.xdotool({"mousemove", std::to_string(x), "19", "click", "1"});
        if (wait_until([&] { return last_project(run) == std::nullopt; }, 3s)) return true;
    }
    return false;
}

struct Round {
    Footprint bare, empty, open, home;
    Idle idle, filling, bare_idle;
};

Footprint measure_bare(const Desktop& desktop) {
    Run run(desktop, BARE_WEBVIEW, "qv-memory-bare");
    run.start();
    std::this_thread::sleep_for(kSettle);
    return footprint(run.pid());
}

// The bare window running an empty script every 2 s: what one event every 2 s costs any page.
Idle measure_bare_idle(const Desktop& desktop) {
    Run run(desktop, BARE_WEBVIEW, "qv-memory-bare");
    run.start({}, {"--every-2s"});
    std::this_thread::sleep_for(kSettle / 2);
    auto f = footprint(run.pid());
    return f.web_pid ? idle_of(f.web_pid, kIdleWindow) : Idle{};
}

Footprint measure_empty(const Desktop& desktop, const std::string& program) {
    Run run(desktop, program, "qv-memory-empty");
    run.start();
    std::this_thread::sleep_for(kSettle);
    return footprint(run.pid());
}

void measure_services(const Desktop& desktop, const std::string& program, Round& r) {
    Run run(desktop, program, "qv-memory-services");
    write_capture_config(run);
    run.start({"QUORVANE_SITE_CAPTURE=1"});
    if (!wait_until([&] { return running_services(run.pid()) == kServices; }, 60s))
        die(program + ": the " + std::to_string(kServices) + " services did not start");
    auto started = Clock::now();
    std::this_thread::sleep_for(kSettle);
    r.open = footprint(run.pid());
    if (r.open.web_pid) {
        r.filling = idle_of(r.open.web_pid, kIdleWindow);
        std::this_thread::sleep_until(started + kHistorySettled);
        r.idle = idle_of(r.open.web_pid, kQuietWindow);
    }
    if (!press_home(run)) die(program + ": the Home button could not be pressed");
    std::this_thread::sleep_for(kSettle);
    r.home = footprint(run.pid());
}

template <typename Get>
double med(const std::vector<Round>& rounds, Get get) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(get(r));
    return median(v);
}

void print_row(const char* name, const std::vector<Round>& rounds, Footprint Round::*state) {
    auto m = [&](Memory Footprint::*who, double Memory::*what) {
        return med(rounds, [&](const Round& r) { return (r.*state).*who.*what; });
    };
    std::printf(
        "%-46s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f\n", name,
        m(&Footprint::program, &Memory::private_mib), m(&Footprint::web, &Memory::private_mib),
        m(&Footprint::network, &Memory::private_mib), m(&Footprint::total, &Memory::private_mib),
        m(&Footprint::total, &Memory::rss_mib), m(&Footprint::web, &Memory::anonymous_mib));
}

void print_idle(const char* what, const std::vector<Round>& rounds, Idle Round::*idle) {
    std::printf("%s, %llds: %.2f %% of a core, %.1f wake-ups/s\n", what,
                rounds.empty() ? 0 : (rounds.front().*idle).seconds,
                med(rounds, [&](const Round& r) { return (r.*idle).cpu_percent; }),
                med(rounds, [&](const Round& r) { return (r.*idle).wakeups_per_s; }));
}

void report(const std::string& label, const std::vector<Round>& rounds, bool with_bare) {
    std::printf("\n%s\n", label.c_str());
    std::printf("%-46s %8s %8s %8s %8s %8s %8s\n", "MiB", "program", "web", "network", "private",
                "RSS", "web anon");
    if (with_bare) print_row("bare GTK 3 + WebKitGTK 4.1 window, blank page", rounds, &Round::bare);
    print_row("Quorvane, empty configuration", rounds, &Round::empty);
    print_row("Quorvane, 20 running services, project open", rounds, &Round::open);
    print_row("then Home", rounds, &Round::home);
    auto web = [&](Footprint Round::*state) {
        return med(rounds, [&](const Round& r) { return (r.*state).web.private_mib; });
    };
    std::printf("web process, 20 services open minus empty: %+.1f MiB (goal at most +60)\n",
                web(&Round::open) - web(&Round::empty));
    std::printf("web process, Home after that minus empty:  %+.1f MiB (goal within 30)\n",
                web(&Round::home) - web(&Round::empty));
    print_idle("web process, 20 services shown, nothing changing (goals 0.2 %, 3 wake-ups/s)",
               rounds, &Round::idle);
    print_idle("web process, 20 services shown, their CPU history filling (an event every 2 s)",
               rounds, &Round::filling);
    if (with_bare)
        print_idle("bare window's web process, an empty script every 2 s", rounds,
                   &Round::bare_idle);
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    auto [measured, baseline] = measured_programs(QUORVANE_PROGRAM);
    Desktop desktop;

    std::printf("program: %s\n", measured.c_str());
    if (!baseline.empty()) std::printf("baseline: %s\n", baseline.c_str());
    std::printf(
        "medians of %d rounds; private = USS (Private_Clean + Private_Dirty), "
        "web anon = the web process's anonymous memory; load average at start %s\n",
        kRounds, load_average().c_str());
    std::fflush(stdout);
    std::vector<Round> rounds(kRounds), base_rounds(kRounds);
    for (int i = 0; i < kRounds; ++i) {
        rounds[i].bare = measure_bare(desktop);
        rounds[i].bare_idle = measure_bare_idle(desktop);
        rounds[i].empty = measure_empty(desktop, measured);
        measure_services(desktop, measured, rounds[i]);
        if (!baseline.empty()) {
            base_rounds[i].empty = measure_empty(desktop, baseline);
            measure_services(desktop, baseline, base_rounds[i]);
        }
        std::fprintf(stderr, "window_memory_bench: round %d of %d done\n", i + 1, kRounds);
    }
    report("measured", rounds, true);
    if (!baseline.empty()) report("baseline", base_rounds, false);
    std::printf("\nload average at end %s\n", load_average().c_str());
    return 0;
}
