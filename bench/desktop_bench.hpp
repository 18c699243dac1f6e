#pragma once
// What the desktop benchmarks share: a private X server and session bus, the environment that
// points a program at them and at temporary folders, and the processes a program started.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/files.hpp"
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
    ~Helper() {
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
