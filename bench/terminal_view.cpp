// terminal_view_bench: a service prints 50 MB through its pseudo-terminal while its terminal tab
// is open in the real window (the test build, on a private X server, driven by WebKitWebDriver).
// One run; it reports, over the same run:
//   back end   the bytes the back end read from the service's pty, per second of the service's
//              life (from its "starting" status to its exit, as the page heard them)
//   pty        the same bytes per second of the output alone (from the view's first sight of
//              the session to the exit; the start-up before the spawn left out)
//   view       the bytes that reached xterm, per second of that life and per second of its own
//              writes, and what never reached it (dropped)
//   page CPU   CPU time of WebKit's web process from the start until the view caught up, in
//              percent of one processor; the program's own beside it
//   reads      where one round of the view's read loop goes: the call (through the door, the
//              parse), xterm's write, the 100 ms pause; and the rate that rhythm allows at most
// Goal: the view drops nothing and keeps at least half the back end's rate.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "e2e/desktop.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long long kBytes = 50'000'000;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "terminal_view_bench: %s\n", why.c_str());
    std::exit(1);
}

// utime + stime of a process, in clock ticks; the fields after the command's closing ")".
long long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

// WebKit's web process: a child of the program named after it.
pid_t web_process(pid_t program) {
    for (auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string comm = text.substr(open + 1, close - open - 1);
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == program && comm.rfind("WebKitWebProces", 0) == 0) return std::stoi(name);
    }
    return 0;
}

qv::Json run(qv::e2e::Driver& driver, const std::string& body,
             const qv::Json& args = qv::Json::array()) {
    auto r = driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const t = window.__QUORVANE_TEST__;"
        "const args = Array.from(arguments).slice(0, -1);"
        "(async () => {" +
            body + "})().then(done, (e) => done({ thrown: String(e) }));",
        args);
    if (!r) die("page script: " + r.error());
    if (r->is_object() && r->contains("thrown")) die("page script threw: " + (*r)["thrown"].dump());
    return *r;
}

}  // namespace

int main(int, char** argv) {
    // WebKit wants a session bus; the benchmark brings its own, as the end-to-end tests do.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        ::execlp("dbus-run-session", "dbus-run-session", "--", argv[0],
                 static_cast<char*>(nullptr));
        die("dbus-run-session could not start");
    }
    qv::e2e::XServer x;
    qv::e2e::Folders folders;
    qv::test::TempDir work;
    int inspector = qv::e2e::free_port();
    qv::e2e::Program program(x, folders, inspector);
    if (!program.started()) die("the program did not start");
    qv::e2e::Driver driver(inspector);
    if (!driver.ready()) die("WebDriver: " + driver.failure());
    if (!qv::e2e::wait_page_ready(driver)) die("the page did not load");

    // A project with the printing service, its terminal tab open, and the page's clocks armed.
    std::string command = "base64 -w 76 /dev/urandom | head -c " + std::to_string(kBytes);
    qv::Json id = run(driver, R"(
        while (!t.store.getState().loaded) await new Promise((r) => setTimeout(r, 50));
        const [command, folder] = args;
        const pid = t.store.getState().addProject({ name: "Bench" });
        t.store.getState().addService({ project_id: pid, name: "flood", path: folder, command, readiness: null });
        await t.queue.flush(true);
        const id = t.store.getState().services[0].id;
        t.store.getState().openLogTab(id);
        window.__bench = { startAt: null, endAt: null, status: null };
        t.store.subscribe((s) => {
            const status = s.runtimeViews[id]?.status;
            if (status === window.__bench.status) return;
            window.__bench.status = status;
            if (status === "starting" || status === "running") window.__bench.startAt ??= performance.now();
            if (status === "stopped" || status === "crashed") window.__bench.endAt = performance.now();
        });
        // When the view first found the session, and how far its output had come by then: the
        // pty's own rate is taken from there to the exit, without the start-up before it.
        const read = t.commands.terminalRead.bind(t.commands);
        t.commands.terminalRead = async (session, after) => {
            const reply = await read(session, after);
            if (reply && window.__bench.seenAt === undefined)
                Object.assign(window.__bench, { seenAt: performance.now(), seenEnd: reply.end });
            return reply;
        };
        await new Promise((r) => setTimeout(r, 1000));
        t.resetTerminalProbe();
        return id;
    )",
                      qv::Json::array({command, work.path().string()}));

    pid_t web = web_process(program.pid());
    if (web == 0) die("no web process found");
    long long web_before = cpu_ticks(web), program_before = cpu_ticks(program.pid());
    auto wall_start = Clock::now();

    qv::Json clicked = run(driver, R"(
        const button = [...document.querySelectorAll('[data-bar="log pane"] button')]
            .find((b) => b.textContent.trim() === "Start");
        if (!button) return false;
        button.click();
        return true;
    )");
    if (clicked != true) die("no Start button in the terminal tab's bar");

    // The service ends; then the view catches up with what the back end still holds.
    auto limit = Clock::now() + 180s;
    for (;;) {
        auto ended = driver.execute(
            "const e = window.__QUORVANE_TEST__.store.getState().serviceErrors;"
            "const failed = Object.values(e).find((x) => x.message !== '');"
            "return failed ? failed.message : window.__bench.endAt !== null");
        if (ended && *ended == true) break;
        if (ended && ended->is_string())
            die("the service could not start: " + ended->get<std::string>());
        if (Clock::now() > limit) die("the service did not end within 180 s");
        std::this_thread::sleep_for(100ms);
    }
    qv::Json last;
    for (;;) {
        auto bytes = driver.execute("return window.__QUORVANE_TEST__.terminalProbe().bytes");
        if (!bytes) die("page: " + bytes.error());
        if (*bytes == last) break;
        last = *bytes;
        std::this_thread::sleep_for(1s);
    }
    qv::Json end = run(driver, R"(
        const reply = await t.commands.terminalRead(args[0], 0);
        // What one full read costs the page: the call (the answer's text through the door, then
        // its parse), then the copy xterm takes.
        const door = window.webkit.messageHandlers.quorvane, key = window.__QUORVANE__.key;
        let call = 0, door_ms = 0, parse = 0, copy = 0;
        for (let i = 0; i < 5; i++) {
            const a = performance.now();
            const r = await t.commands.terminalRead(args[0], 0);
            const b = performance.now();
            Uint8Array.from(r.bytes);
            copy += performance.now() - b;
            call += b - a;
            const c = performance.now();
            const text = await door.postMessage({ key, cmd: "terminal_read",
                                                  args: { id: args[0], after: 0 }, reply: "text" });
            const d = performance.now();
            JSON.parse(text);
            parse += performance.now() - d;
            door_ms += d - c;
        }
        return { bench: window.__bench, probe: t.terminalProbe(), produced: reply ? reply.end : null,
                 ring: reply ? reply.bytes.length : 0, callMs: call / 5, doorMs: door_ms / 5,
                 parseMs: parse / 5, copyMs: copy / 5 };
    )",
                       qv::Json::array({id}));
    double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    double web_cpu = (cpu_ticks(web) - web_before) / ticks / wall * 100;
    double program_cpu = (cpu_ticks(program.pid()) - program_before) / ticks / wall * 100;

    double produced = end["produced"].get<double>();
    double shown = end["probe"]["bytes"].get<double>();
    double life =
        (end["bench"]["endAt"].get<double>() - end["bench"]["startAt"].get<double>()) / 1000;
    double writes_span =
        end["probe"]["lastAt"].is_null()
            ? 0
            : (end["probe"]["lastAt"].get<double>() - end["probe"]["firstAt"].get<double>()) / 1000;
    auto mb = [](double b) { return b / 1e6; };
    std::printf("terminal view, %.1f MB through the pty, one run\n", mb(produced));
    std::printf("  back end   %8.2f MB/s  (%.1f MB read in %.2f s of the service's life)\n",
                mb(produced) / life, mb(produced), life);
    const double seen_at = end["bench"]["seenAt"].get<double>();
    const double output_span = (end["bench"]["endAt"].get<double>() - seen_at) / 1000;
    std::printf(
        "  pty        %8.2f MB/s  from the view's first sight of the session (%.2f s after the "
        "service started, %.1f MB out) to the exit\n",
        mb(produced - end["bench"]["seenEnd"].get<double>()) / output_span,
        (seen_at - end["bench"]["startAt"].get<double>()) / 1000,
        mb(end["bench"]["seenEnd"].get<double>()));
    std::printf(
        "  view       %8.2f MB/s  over the same %.2f s; %.2f MB/s over its own %.2f s of writes\n",
        mb(shown) / life, life, writes_span > 0 ? mb(shown) / writes_span : 0.0, writes_span);
    std::printf("  reached    %8.1f MB of %.1f MB; dropped %.1f MB (%.1f %%)\n", mb(shown),
                mb(produced), mb(produced - shown), (produced - shown) / produced * 100);
    std::printf("  page CPU   %8.1f %% of one processor over %.1f s (the program: %.1f %%)\n",
                web_cpu, wall, program_cpu);
    const int writes = end["probe"]["writes"].get<int>();
    const double write_ms = writes > 0 ? end["probe"]["writeMs"].get<double>() / writes : 0;
    const double call_ms = end["callMs"].get<double>();
    const double ring = end["ring"].get<double>();
    std::printf(
        "  reads      %d writes into xterm, %.0f ms each in xterm on average, one every %.0f ms; "
        "the first %.0f ms after the service started\n",
        writes, write_ms, writes > 1 ? writes_span * 1000 / (writes - 1) : 0.0,
        end["probe"]["firstAt"].is_null()
            ? 0.0
            : end["probe"]["firstAt"].get<double>() - end["bench"]["startAt"].get<double>());
    std::printf(
        "  one read   of the full %.0f KiB ring: %.0f ms for the call (%.0f ms through the door "
        "as text, %.0f ms to parse it), %.0f ms for the copy\n",
        ring / 1024, call_ms, end["doorMs"].get<double>(), end["parseMs"].get<double>(),
        end["copyMs"].get<double>());
    // One read at a time, the next 100 ms after the previous one was written: at most a full
    // ring per round.
    std::printf("  ceiling    %8.2f MB/s: a full ring per 100 ms + call + write\n",
                mb(ring) / ((100 + call_ms + write_ms) / 1000));
    std::printf("  goal       view >= half the back end's rate: %s; nothing dropped: %s\n",
                shown / life >= produced / life / 2 ? "met" : "not met",
                shown >= produced ? "met" : "not met");

    program.signal(SIGTERM);
    if (!program.wait_for(20s)) die("the program did not quit");
    return 0;
}
