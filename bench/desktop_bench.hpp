#pragma once
// What the desktop benchmarks share: a private X server and session bus, the environment that
// points a program at them and at temporary folders, and the processes a program started.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/proc.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace qv::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const char* bench, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", bench, why.c_str());
    std::exit(1);
}

// A helper that names what it made on its first line (Xvfb's display, dbus-daemon's address).
struct Helper {
    Spawned spawned;
    std::string line;

    Helper(std::string program, std::vector<std::string> args) {
        SpawnOptions o;
        o.program = std::move(program);
        o.args = std::move(args);
        o.out = Stdio::pipe();
        auto s = spawn_process(o);
        if (!s) die("bench", o.program + ": " + s.error());
        spawned = std::move(*s);
        std::string got;
        auto deadline = Clock::now() + 10s;
        while (got.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{spawned.out.get(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(spawned.out.get(), buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        auto nl = got.find('\n');
        if (nl == std::string::npos) die("bench", o.program + " did not answer");
        line = got.substr(0, nl);
    }
    // SIGTERM first: Xvfb then removes its socket and lock, which a kill leaves behind.
    ~Helper() {
        ::kill(spawned.child.pid(), SIGTERM);
        if (spawned.child.wait_for(std::chrono::seconds(10))) return;
        spawned.child.kill();
        (void)spawned.child.wait();
    }
};

// A private X server and session bus for the programs measured.
struct Desktop {
    Helper xvfb{
        "Xvfb",
        {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"}};
    Helper bus{"dbus-daemon", {"--session", "--nofork", "--print-address=1"}};
    std::string display() const { return ":" + xvfb.line; }
};

// Our environment pointed at the private desktop and at folders under root (which holds a
// "run" folder, owner-only).
inline std::vector<std::string> desktop_env(const Desktop& d, const fs::path& root) {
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
             "DISPLAY=" + d.display(), "DBUS_SESSION_BUS_ADDRESS=" + d.bus.line, "GDK_BACKEND=x11",
             "NO_AT_BRIDGE=1", "XDG_CONFIG_HOME=" + (root / "config").string(),
             "XDG_DATA_HOME=" + (root / "data").string(),
             "XDG_CACHE_HOME=" + (root / "cache").string(),
             "XDG_RUNTIME_DIR=" + (root / "run").string()})
        env.push_back(e);
    return env;
}

// A fresh temporary folder with an owner-only "run" folder inside.
inline fs::path bench_folder(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) die(prefix, "no temporary folder");
    fs::path root = pattern;
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    return root;
}

// Every live process below root (WebKit's web and network processes, the guard, services).
inline std::vector<ProcStat> descendants(pid_t root) {
    std::map<int32_t, ProcStat> all;
    for (auto& p : list_processes()) all[p.pid] = std::move(p);
    std::vector<ProcStat> out;
    for (const auto& [pid, p] : all) {
        if (is_gone_state(p.state)) continue;
        for (int32_t up = p.ppid; up > 1; up = all.count(up) ? all[up].ppid : 0)
            if (up == root) {
                out.push_back(p);
                break;
            }
    }
    return out;
}

// --- memory of one process -------------------------------------------------------------------

struct Memory {
    double private_mib = 0;
    double rss_mib = 0;
    double anonymous_mib = 0;
    Memory& operator+=(const Memory& o) {
        private_mib += o.private_mib;
        rss_mib += o.rss_mib;
        anonymous_mib += o.anonymous_mib;
        return *this;
    }
};

inline Memory memory_of(pid_t pid) {
    Memory m;
    auto text = read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    if (!text) return m;
    std::map<std::string, double> kib;
    size_t at = 0;
    while (at < text->size()) {
        size_t nl = text->find('\n', at);
        if (nl == std::string::npos) nl = text->size();
        std::string line = text->substr(at, nl - at);
        at = nl + 1;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        kib[line.substr(0, colon)] = std::atof(line.c_str() + colon + 1);
    }
    m.private_mib = (kib["Private_Clean"] + kib["Private_Dirty"] + kib["Private_Hugetlb"]) / 1024;
    m.rss_mib = kib["Rss"] / 1024;
    m.anonymous_mib = kib["Anonymous"] / 1024;
    return m;
}

// --- idle cost of one process ----------------------------------------------------------------

struct ThreadCount {
    uint64_t wakeups = 0;
    uint64_t run_ns = 0;
};

inline std::map<std::string, ThreadCount> thread_counts(pid_t pid) {
    std::map<std::string, ThreadCount> out;
    std::error_code ec;
    fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& e : fs::directory_iterator(tasks, ec)) {
        ThreadCount c;
        auto status = read_file(e.path() / "status");
        auto schedstat = read_file(e.path() / "schedstat");
        if (!status || !schedstat) continue;
        auto key = status->find("\nvoluntary_ctxt_switches:");
        if (key != std::string::npos)
            c.wakeups = std::strtoull(status->c_str() + key + 25, nullptr, 10);
        c.run_ns = std::strtoull(schedstat->c_str(), nullptr, 10);
        out[e.path().filename().string()] = c;
    }
    return out;
}

struct Idle {
    double cpu_percent = 0;
    double wakeups_per_s = 0;
    long long seconds = 0;
};

// A thread that appears during the window counts whole. The threads are read every 100 ms, so
// one that ends in the window keeps what it did up to its last reading: JSC's collector helpers
// retire and are started again within seconds, and read only at the ends they went uncounted.
inline Idle idle_of(pid_t pid, std::chrono::seconds window) {
    auto before = thread_counts(pid);
    auto last = before;
    auto until = Clock::now() + window;
    while (Clock::now() < until) {
        std::this_thread::sleep_for(std::min<Clock::duration>(100ms, until - Clock::now()));
        for (const auto& [tid, c] : thread_counts(pid)) last[tid] = c;
    }
    uint64_t wakeups = 0, run_ns = 0;
    for (const auto& [tid, c] : last) {
        ThreadCount b = before.count(tid) ? before[tid] : ThreadCount{};
        wakeups += c.wakeups - b.wakeups;
        run_ns += c.run_ns - b.run_ns;
    }
    double s = static_cast<double>(window.count());
    return {static_cast<double>(run_ns) / 1e9 / s * 100, static_cast<double>(wakeups) / s,
            static_cast<long long>(window.count())};
}

// --- one run of a program --------------------------------------------------------------------

class Run {
  public:
    Run(const Desktop& desktop, const std::string& program, const char* prefix)
        : root_(bench_folder(prefix)) {
        fs::create_directories(config_dir());
        fs::create_directories(root_ / "svc");
        env_ = desktop_env(desktop, root_);
        display_ = desktop.display();
        program_ = program;
    }
    ~Run() {
        stop();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path config_dir() const { return root_ / "config" / kAppIdentifier; }
    const fs::path& folder() const { return root_; }

    void start(std::vector<std::string> extra_env = {}, std::vector<std::string> args = {}) {
        SpawnOptions o;
        o.program = program_;
        o.args = std::move(args);
        o.env = env_;
        for (auto& e : extra_env) o.env->push_back(std::move(e));
        auto s = spawn_process(o);
        if (!s) die("bench", program_ + ": " + s.error());
        spawned_ = std::move(*s);
    }

    pid_t pid() const { return spawned_.child.pid(); }

    void stop() {
        if (!spawned_.child.valid() || spawned_.child.try_wait()) return;
        ::kill(pid(), SIGTERM);
        if (!spawned_.child.wait_for(20s)) {
            spawned_.child.kill();
            (void)spawned_.child.wait();
        }
    }

    // Runs xdotool on the private display.
    void xdotool(std::vector<std::string> args) const {
        SpawnOptions o;
        o.program = "xdotool";
        o.args = std::move(args);
        o.env = std::vector<std::string>{"DISPLAY=" + display_, "PATH=/usr/bin:/bin"};
        auto r = run_captured(o, 20s);
        if (!r || r->timed_out) die("bench", "xdotool did not run");
    }

  private:
    fs::path root_;
    std::vector<std::string> env_;
    std::string display_;
    std::string program_;
    Spawned spawned_;
};

inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return done();
}

// The programs a desktop bench measures: QUORVANE_BENCH_PROGRAM (`make bench` points it at the
// build users run), else this build's; and QUORVANE_BENCH_BASELINE, empty when not set.
struct Measured {
    std::string program, baseline;
};

inline Measured measured_programs(const char* built) {
    const char* program = std::getenv("QUORVANE_BENCH_PROGRAM");
    const char* base = std::getenv("QUORVANE_BENCH_BASELINE");
    return {program && *program ? program : built, base && *base ? base : ""};
}

// The first three fields of /proc/loadavg: how busy the machine was while a bench ran.
// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline std::string load_average() {
    auto text = read_file("/proc/loadavg");
    if (!text) return "?";
    std::string t = *text;
    size_t cut = 0;
    for (int i = 0; i < 3 && cut != std::string::npos; ++i) cut = t.find(' ', cut + 1);
    return t.substr(0, cut);
}

}  // namespace qv::bench
