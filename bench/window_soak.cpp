// window_soak_bench: the desktop program through a working day's load, on a private X server and
// session bus, in two parts.
//
// Terminal CPU: the web process's CPU with one terminal tab in view showing 10 lines a second
// (the capture mode opens the printing service's tab), beside bare xterm.js 5 in a bare GTK +
// WebKitGTK window writing the same line at the same rate. Medians of kCpuRounds interleaved
// rounds.
//
// Soak: one project of 30 services of mixed kinds, started and driven by an agent through
// quorvane-mcp:
//   10 printing a line every 100 ms (the window shows the first three's tabs, beside a runner
//      shell's tab, with the third's terminal in view)
//    5 printing a 1 MB burst every minute
//    5 crashing after 2 minutes, started again by the agent once seen crashed
//    5 idle HTTP servers
//    5 stopped and started by the agent every minute (stopped on the minute, started 30 s later)
// and the agent calling list_services, get_service_logs and get_service_status once a second.
// Every sample it reads, for the program, WebKit's web and network processes and the bridge:
// resident and anonymous memory, CPU, descriptors and threads; at the end, the slope per hour of
// the samples after the warm-up (least squares).
//
// QUORVANE_BENCH_PROGRAM names the program (`make bench` points it at the build users run);
// QUORVANE_BENCH_BASELINE may name a second one (a build of an earlier commit), interleaved with
// it in the terminal part and soaked side by side with it, on the same desktop.
//
// With --switch-seconds N the view changes every N seconds of the soak: the Overview, then the
// third printing service's tab again (a user looking around, which mounts a fresh terminal).
//
//   window_soak_bench [--minutes M] [--warmup-minutes W] [--sample-seconds S]
//                     [--cpu-seconds C] [--switch-seconds N] [--no-cpu] [--no-soak]

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/storage.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "config/config_document.hpp"
#include "desktop_bench.hpp"
#include "platform/stream_io.hpp"
#include "protocol/pipe_records.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qv;
using namespace qv::bench;

namespace {

constexpr int kCpuRounds = 3;

// A soak ended early (Ctrl+C, SIGTERM) still reports what it sampled and stops its programs.
volatile std::sig_atomic_t g_interrupted = 0;
void on_interrupt(int) {
    g_interrupted = 1;
}
constexpr auto kSettle = 20s;
// Ten lines a second without a process per line: the read on a pipe nobody writes times out
// (a fork per line failed under a loaded machine's process limit and ended the shell).
constexpr const char* kPrinting =
    "exec 3<> <(:); i=0; while :; do i=$((i+1)); echo \"GET /api/items/$i 200 12ms - a line "
    "from a printing service\"; read -t 0.1 -u 3; done";

[[noreturn]] void die(const std::string& why) {
    bench::die("window_soak_bench", why);
}

struct Options {
    int minutes = 30;
    int warmup_minutes = 10;
    int sample_seconds = 60;
    int cpu_seconds = 60;
    int switch_seconds = 0;
    bool cpu = true;
    bool soak = true;
};

bool read_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--no-cpu") {
            o.cpu = false;
        } else if (flag == "--no-soak") {
            o.soak = false;
        } else if (i + 1 < argc) {
            int value = std::atoi(argv[++i]);
            if (value <= 0 && flag != "--warmup-minutes") return false;
            if (flag == "--minutes")
                o.minutes = value;
            else if (flag == "--warmup-minutes")
                o.warmup_minutes = value;
            else if (flag == "--sample-seconds")
                o.sample_seconds = value;
            else if (flag == "--cpu-seconds")
                o.cpu_seconds = value;
            else if (flag == "--switch-seconds")
                o.switch_seconds = value;
            else
                return false;
        } else {
            return false;
        }
    }
    return o.warmup_minutes < o.minutes;
}

void write_config(const fs::path& dir, const AppConfig& config, const Native& native,
                  const std::string& extra_member = "") {
    auto text = render_config_document(config, native);
    if (!text) die("cannot render a configuration: " + text.error());
    std::string document = *text;
    if (!extra_member.empty()) document.insert(document.find('{') + 1, extra_member + ",");
    if (!replace_file_atomic(dir / "config.json", document)) die("cannot write a configuration");
}

void write_private(const fs::path& p, const std::string& text) {
    if (!replace_file_atomic(p, text)) die("cannot write " + p.string());
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

pid_t web_process_of(pid_t program) {
    for (const auto& p : descendants(program))
        if (p.comm == "WebKitWebProces") return p.pid;
    return 0;
}

// --- terminal CPU ----------------------------------------------------------------------------

// The capture mode starts the one service and opens its tab.
Idle terminal_cpu(const Desktop& desktop, const std::string& program, int seconds) {
    Run run(desktop, program, "qv-soak-cpu");
    AppConfig c;
    Project p;
    p.id = "capture-harbor";
    p.name = "Harbor";
    c.projects = {p};
    Service s;
    s.id = "capture-harbor-api";
    s.project_id = p.id;
    s.name = "api";
    s.path = run.folder().string();
    s.command = kPrinting;
    c.services = {s};
    c.last_project_id = p.id;
    write_config(run.config_dir(), c, new_native_section(),
                 R"("site_capture_surface":"harbor-api-log")");
    run.start({"QUORVANE_SITE_CAPTURE=1"});
    std::this_thread::sleep_for(kSettle);
    pid_t web = web_process_of(run.pid());
    if (!web) die(program + ": no web process");
    return idle_of(web, std::chrono::seconds(seconds));
}

// cpu_painting: launched as the program launches its web process, with Skia's CPU painting.
Idle bare_terminal_cpu(const Desktop& desktop, int seconds, bool cpu_painting) {
    Run run(desktop, BARE_WEBVIEW, "qv-soak-bare");
    std::vector<std::string> env;
    if (cpu_painting) env.push_back("WEBKIT_SKIA_ENABLE_CPU_RENDERING=1");
    run.start(env, {"--xterm", "10"});
    std::this_thread::sleep_for(kSettle);
    pid_t web = web_process_of(run.pid());
    if (!web) die("bare window: no web process");
    return idle_of(web, std::chrono::seconds(seconds));
}

void run_terminal_part(const Desktop& desktop, const std::string& measured,
                       const std::string& baseline, int seconds) {
    std::vector<double> bare, bare_gl, ours, base;
    for (int i = 0; i < kCpuRounds; ++i) {
        bare.push_back(bare_terminal_cpu(desktop, seconds, true).cpu_percent);
        bare_gl.push_back(bare_terminal_cpu(desktop, seconds, false).cpu_percent);
        ours.push_back(terminal_cpu(desktop, measured, seconds).cpu_percent);
        if (!baseline.empty()) base.push_back(terminal_cpu(desktop, baseline, seconds).cpu_percent);
        std::fprintf(stderr, "window_soak_bench: terminal round %d of %d done\n", i + 1,
                     kCpuRounds);
    }
    std::printf("\nweb process CPU, one terminal tab at 10 lines/s, %d s, medians of %d rounds\n",
                seconds, kCpuRounds);
    std::printf("  bare xterm.js 5 in a bare window   %6.1f %% of a core (CPU painting, as ours)\n",
                median(bare));
    std::printf("  the same, WebKit's default painting %5.1f %%\n", median(bare_gl));
    std::printf("  measured                           %6.1f %%  (%.2fx bare, goal at most 2x)\n",
                median(ours), median(ours) / std::max(median(bare), 0.01));
    if (!base.empty())
        std::printf("  baseline                           %6.1f %%  (%.2fx bare)\n", median(base),
                    median(base) / std::max(median(bare), 0.01));
    std::fflush(stdout);
}

// --- the agent -------------------------------------------------------------------------------

// quorvane-mcp as a child, one JSON-RPC line at a time.
class Agent {
  public:
    Agent(const std::string& bridge, const std::string& profile) {
        SpawnOptions o;
        o.program = bridge;
        o.args = {"--connection-file", profile};
        o.in = Stdio::pipe();
        o.out = Stdio::pipe();
        auto s = spawn_process(o);
        if (!s) die(bridge + ": " + s.error());
        spawned_ = std::move(*s);
        call_raw("initialize", R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                               R"("clientInfo":{"name":"soak","version":"1"}})");
        (void)write_all(spawned_.in.get(),
                        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                        "\n");
    }
    ~Agent() {
        spawned_.in.reset();
        if (!spawned_.child.wait_for(5s)) spawned_.child.kill();
        (void)spawned_.child.wait();
    }
    pid_t pid() const { return spawned_.child.pid(); }

    // A tool's structured result; nullopt when the call failed.
    std::optional<Json> tool(const std::string& name, const Json& arguments) {
        Json params = {{"name", name}, {"arguments", arguments}};
        auto reply = call_raw("tools/call", params.dump());
        if (!reply || !reply->contains("result")) return std::nullopt;
        const Json& result = (*reply)["result"];
        if (result.value("isError", false)) return std::nullopt;
        if (result.contains("structuredContent")) return result["structuredContent"];
        return std::nullopt;
    }
    int failures = 0;

  private:
    std::optional<Json> call_raw(const std::string& method, const std::string& params) {
        int id = ++id_;
        std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                           method + R"(","params":)" + params + "}\n";
        if (!write_all(spawned_.in.get(), line)) die("the bridge is gone");
        auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            size_t lf = pending_.find('\n');
            if (lf != std::string::npos) {
                auto reply = parse_json(pending_.substr(0, lf));
                pending_.erase(0, lf + 1);
                if (reply && reply->value("id", Json()) == id) return *reply;
                continue;
            }
            pollfd p{spawned_.out.get(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[65536];
            auto n = read_some(spawned_.out.get(), buffer, sizeof buffer);
            if (!n || *n == 0) die("the bridge closed its output");
            pending_.append(buffer, *n);
        }
        ++failures;
        return std::nullopt;
    }

    Spawned spawned_;
    std::string pending_;
    int id_ = 0;
};

// --- one soaked program ----------------------------------------------------------------------

enum class Kind { Printing, Burst, Crashing, Http, StopStart };

struct SoakService {
    std::string id;
    Kind kind;
};

struct Sample {
    double minutes = 0;
    double rss_mib = 0, anonymous_mib = 0, cpu_percent = 0;
    int descriptors = 0, threads = 0;
};

const char* const kWho[] = {"program", "web", "network", "bridge"};
constexpr int kWhoCount = 4;

int entries(const fs::path& dir) {
    std::error_code ec;
    auto it = fs::directory_iterator(dir, ec);
    return ec ? 0 : static_cast<int>(std::distance(it, fs::directory_iterator()));
}

class Soaked {
  public:
    // Each on a display of its own: a window covered by another may be painted less.
    Soaked(const std::string& program, const char* prefix)
        : run_(desktop_, program, prefix), program_(program) {
        project_ = uuid_v4();
        AppConfig c;
        Project p;
        p.id = project_;
        p.name = "Soak";
        c.projects = {p};
        auto add = [&](Kind kind, int count, const std::string& name, const std::string& command) {
            for (int i = 0; i < count; ++i) {
                Service s;
                s.id = uuid_v4();
                s.project_id = project_;
                s.name = name + "-" + std::to_string(i);
                s.path = run_.folder().string();
                s.command = command;
                c.services.push_back(s);
                services_.push_back({s.id, kind});
            }
        };
        add(Kind::Printing, 10, "printing", kPrinting);
        add(Kind::Burst, 5, "burst",
            "while :; do head -c 786432 /dev/urandom | base64; sleep 60; done");
        add(Kind::Crashing, 5, "crashing", "echo up; sleep 120; echo going down; exit 3");
        add(Kind::Http, 5, "http", "exec python3 -m http.server 0 --bind 127.0.0.1");
        add(Kind::StopStart, 5, "stop-start", "echo up; exec sleep 100000");
        c.last_project_id = project_;
        Native native = new_native_section();
        write_config(run_.config_dir(), c, native);

        // A trusted local connection, as pairing would leave it, and its connection file.
        fs::path storage = run_.folder() / "data" / kAppIdentifier / kAgentStorageFolder;
        fs::create_directories(storage);
        fs::permissions(storage, fs::perms::owner_all, fs::perm_options::replace);
        std::string connection = uuid_v4(), token = random_alnum(64);
        Connection conn;
        conn.trusted_local = true;
        conn.id = connection;
        conn.label = "soak";
        conn.created_at = "2026-03-01T12:00:00Z";
        conn.token_hash = sha256_hex(token);
        conn.store_epoch = native.store_epoch;
        write_private(storage / kRegistryFileName,
                      dump_json(to_json(Registry{true, native.store_epoch, {conn}})));
        descriptor_ = storage / kDescriptorFileName;
        profile_ = run_.folder() / "soak-connection.json";
        write_private(profile_,
                      dump_json(to_json(Profile{connection, token, kAppIdentifier,
                                                native.store_epoch, descriptor_.string()})));
    }

    void start() {
        run_.start();
        if (!wait_until([&] { return fs::exists(descriptor_); }, 60s))
            die(program_ + ": the agent endpoint did not start");
        agent_ = std::make_unique<Agent>(fs::path(program_).parent_path() / "quorvane-mcp",
                                         profile_.string());
        for (const auto& s : services_) control(s.id, true);
        // The window opens the project; the first three printing services' tabs are opened by
        // a press on their cards' terminal buttons.
        std::this_thread::sleep_for(10s);
        open_tabs();
        started_ = Clock::now();
    }

    // One second of the agent's work; `second` counts from the start.
    void tick(long second) {
        const auto& printing = services_[static_cast<size_t>(second % 10)];
        const auto& any = services_[static_cast<size_t>(second % services_.size())];
        call("list_services", {{"project_id", project_}});
        call("get_service_logs", {{"project_id", project_}, {"service_id", printing.id}});
        auto status =
            call("get_service_status", {{"project_id", project_}, {"service_id", any.id}});
        if (any.kind == Kind::Crashing && status && status->value("status", "") == "crashed")
            control(any.id, true);
        for (const auto& s : services_) {
            if (s.kind != Kind::StopStart) continue;
            if (second % 60 == 0) control(s.id, false);
            if (second % 60 == 30) control(s.id, true);
        }
    }

    // The Overview, then the third printing service's tab: the points open_tabs pressed.
    void switch_view() {
        for (auto [x, y] : {std::pair{45, 165}, std::pair{363, 165}}) {
            run_.xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
            std::this_thread::sleep_for(1s);
        }
        ++switches_;
    }

    void sample() {
        double minutes = std::chrono::duration<double>(Clock::now() - started_).count() / 60;
        pid_t pids[kWhoCount] = {run_.pid(), 0, 0, agent_->pid()};
        for (const auto& p : descendants(run_.pid())) {
            if (p.comm == "WebKitWebProces") pids[1] = p.pid;
            if (p.comm == "WebKitNetworkPr") pids[2] = p.pid;
        }
        for (int w = 0; w < kWhoCount; ++w) {
            Sample s;
            s.minutes = minutes;
            if (pids[w]) {
                Memory m = memory_of(pids[w]);
                s.rss_mib = m.rss_mib;
                s.anonymous_mib = m.anonymous_mib;
                fs::path proc = "/proc/" + std::to_string(pids[w]);
                s.descriptors = entries(proc / "fd");
                s.threads = entries(proc / "task");
                auto stat = read_proc_stat(pids[w]);
                uint64_t ticks = stat ? stat->utime + stat->stime : 0;
                auto now = Clock::now();
                if (last_pid_[w] == pids[w]) {
                    double seconds = std::chrono::duration<double>(now - last_at_[w]).count();
                    s.cpu_percent = static_cast<double>(ticks - last_ticks_[w]) /
                                    static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds * 100;
                }
                last_pid_[w] = pids[w];
                last_ticks_[w] = ticks;
                last_at_[w] = now;
            }
            samples_[w].push_back(s);
        }
    }

    void print_sample(const char* label) const {
        const auto& w = samples_[1].back();
        std::printf("%-9s %5.1f min ", label, w.minutes);
        for (int i = 0; i < kWhoCount; ++i) {
            const auto& s = samples_[i].back();
            std::printf(" | %s %6.1f/%6.1f MiB %5.1f%% %3d fd %3d thr", kWho[i], s.rss_mib,
                        s.anonymous_mib, s.cpu_percent, s.descriptors, s.threads);
        }
        std::printf("\n");
        std::fflush(stdout);
    }

    void report(const char* label, double warmup_minutes) const {
        std::printf("\n%s: %s, agent calls failed: %d, view switches: %d\n", label,
                    program_.c_str(), agent_ ? agent_->failures : 0, switches_);
        std::printf("%-8s %9s %9s %10s %10s %9s %9s %9s\n", "", "RSS MiB", "anon MiB", "RSS MiB/h",
                    "anon MiB/h", "CPU %", "fds", "threads");
        for (int w = 0; w < kWhoCount; ++w) {
            std::vector<Sample> after;
            for (const auto& s : samples_[w])
                if (s.minutes >= warmup_minutes) after.push_back(s);
            if (after.size() < 2) continue;
            double cpu = 0;
            for (const auto& s : after) cpu += s.cpu_percent;
            std::printf("%-8s %4.0f→%-4.0f %4.0f→%-4.0f %+10.1f %+10.1f %9.1f %4d→%-4d %4d→%-4d\n",
                        kWho[w], after.front().rss_mib, after.back().rss_mib,
                        after.front().anonymous_mib, after.back().anonymous_mib,
                        slope(after, &Sample::rss_mib), slope(after, &Sample::anonymous_mib),
                        cpu / static_cast<double>(after.size()), after.front().descriptors,
                        after.back().descriptors, after.front().threads, after.back().threads);
        }
        std::fflush(stdout);
    }

    void stop() {
        agent_.reset();
        run_.stop();
    }

  private:
    std::optional<Json> call(const std::string& tool, const Json& arguments) {
        return agent_->tool(tool, arguments);
    }

    // Starts or stops a service with the state the tools ask for.
    void control(const std::string& id, bool start) {
        auto status = call("get_service_status", {{"project_id", project_}, {"service_id", id}});
        auto descriptor = read_file(descriptor_);
        auto config = read_file(run_.config_dir() / "config.json");
        if (!status || !descriptor || !config) return;
        auto d = parse_json(*descriptor);
        auto doc = read_config_document(*config);
        if (!d || !doc) return;
        call(start ? "start_service" : "stop_service",
             {{"project_id", project_},
              {"service_id", id},
              {"expected_app_instance_id", d->value("app_instance_id", "")},
              {"expected_revision", doc->native.revision},
              {"expected_generation", status->value("generation", "0")}});
    }

    // Presses, in the window at the screen's corner (no window manager): the "Open logs" of the
    // first three cards of the project's grid, each followed by the Overview tab but the last;
    // then the tab strip's "+", which opens a runner shell, and the third service's tab again, so
    // that its terminal stays in view. Points for a 1600 x 1000 screen and the default text size.
    void open_tabs() {
        static constexpr std::pair<int, int> kPresses[] = {
            {403, 377}, {45, 165}, {848, 377}, {45, 165}, {403, 532}, {453, 165}, {363, 165}};
        for (auto [x, y] : kPresses) {
            run_.xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
            std::this_thread::sleep_for(1s);
        }
    }

    static double slope(const std::vector<Sample>& v, double Sample::*what) {
        double n = static_cast<double>(v.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const auto& s : v) {
            double x = s.minutes / 60, y = s.*what;
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        double d = n * sxx - sx * sx;
        return d == 0 ? 0 : (n * sxy - sx * sy) / d;
    }

    Desktop desktop_;
    Run run_;
    std::string program_;
    std::string project_;
    std::vector<SoakService> services_;
    fs::path descriptor_, profile_;
    int switches_ = 0;
    std::unique_ptr<Agent> agent_;
    Clock::time_point started_ = Clock::now();
    std::vector<Sample> samples_[kWhoCount];
    pid_t last_pid_[kWhoCount] = {};
    uint64_t last_ticks_[kWhoCount] = {};
    Clock::time_point last_at_[kWhoCount];
};

void run_soak(const std::string& measured, const std::string& baseline, const Options& o) {
    std::vector<std::unique_ptr<Soaked>> soaked;
    soaked.push_back(std::make_unique<Soaked>(measured, "qv-soak"));
    if (!baseline.empty()) soaked.push_back(std::make_unique<Soaked>(baseline, "qv-soak-base"));
    for (auto& s : soaked) s->start();
    std::printf(
        "\nsoak: %d min, warm-up %d min, a sample every %d s; RSS/anonymous memory, CPU "
        "since the last sample\n",
        o.minutes, o.warmup_minutes, o.sample_seconds);
    auto begin = Clock::now();
    for (long second = 0; second < o.minutes * 60L && !g_interrupted; ++second) {
        for (auto& s : soaked) s->tick(second);
        if (o.switch_seconds > 0 && second > 0 && second % o.switch_seconds == 0)
            for (auto& s : soaked) s->switch_view();
        if (second % o.sample_seconds == 0)
            for (size_t i = 0; i < soaked.size(); ++i) {
                soaked[i]->sample();
                soaked[i]->print_sample(i == 0 ? "measured" : "baseline");
            }
        std::this_thread::sleep_until(begin + std::chrono::seconds(second + 1));
    }
    for (size_t i = 0; i < soaked.size(); ++i) {
        soaked[i]->sample();
        soaked[i]->report(i == 0 ? "measured" : "baseline", o.warmup_minutes);
    }
    std::printf("slopes per hour after the warm-up (goal: web process RSS at most +20 MiB/h)\n");
    for (auto& s : soaked) s->stop();
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    Options o;
    if (!read_options(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: window_soak_bench [--minutes M] [--warmup-minutes W] "
                     "[--sample-seconds S] [--cpu-seconds C] [--switch-seconds N] [--no-cpu] "
                     "[--no-soak]\n");
        return 2;
    }
    auto [measured, baseline] = measured_programs(QUORVANE_PROGRAM);
    std::printf("program: %s\n", measured.c_str());
    if (!baseline.empty()) std::printf("baseline: %s\n", baseline.c_str());
    std::printf("load average at start %s\n", load_average().c_str());
    std::fflush(stdout);
    if (o.cpu) {
        Desktop desktop;
        run_terminal_part(desktop, measured, baseline, o.cpu_seconds);
    }
    if (o.soak) run_soak(measured, baseline, o);
    std::printf("\nload average at end %s\n", load_average().c_str());
    return 0;
}
