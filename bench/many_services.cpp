// Two hundred services started at once and stopped, through the real back end (qv-ipc) started
// with the open-file limit a desktop session gives (soft 1024 unless told otherwise):
//   time from the first start to every service settled (running or crashed) and how many run,
//   time from the first stop to no service process left, and the harness's descriptors and
//   threads while they run, after the stops, and after a quiet minute.
//
// The services run a few seconds before they are stopped, so the samplers (metrics, ports) pass
// over them as they would in use.
//
// With --backend session the owned trees use the session back end; with --keepers 1 each service
// also leaves a process that ignores the hangup, in a subshell that has ended: the stop must find
// it by its descent. Then also: the cards that read "running" or "idle" 5 s after every stop was
// answered and once no process is left, and the processes left after the harness's exit. With
// --threaded 1 each service runs a python of two threads, as an idle server has. --qv-ipc runs
// another build's harness.
//
// With --stop-at-once 1 each service is stopped as soon as it reads "running", and the bench
// counts the cards that read "running" 1, 5, 15 and 30 s after every stop was answered (none
// should: the card follows the stop's answer), then the processes left.
//
//   many_services_bench [--services N] [--nofile SOFT:HARD] [--run-seconds S] [--quiet-seconds S]
//                       [--backend session] [--keepers 1] [--threaded 1] [--qv-ipc PATH]
//                       [--stop-at-once 1]

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "support/ipc_session.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
    int services = 200;
    std::string nofile;  // empty: soft 1024 under our own hard limit
    int run_seconds = 5;
    int quiet_seconds = 60;
    bool session_trees = false;
    bool keepers = false;
    bool threaded = false;
    std::string qv_ipc = qv::test::qv_ipc_binary();
    bool stop_at_once = false;
};

bool read_options(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--services") {
            o.services = std::stoi(value);
        } else if (flag == "--nofile") {
            o.nofile = value;
        } else if (flag == "--run-seconds") {
            o.run_seconds = std::stoi(value);
        } else if (flag == "--quiet-seconds") {
            o.quiet_seconds = std::stoi(value);
        } else if (flag == "--backend" && value == "session") {
            o.session_trees = true;
        } else if (flag == "--keepers") {
            o.keepers = value == "1";
        } else if (flag == "--threaded") {
            o.threaded = value == "1";
        } else if (flag == "--qv-ipc") {
            o.qv_ipc = value;
        } else if (flag == "--stop-at-once") {
            o.stop_at_once = value == "1";
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

size_t entries(const fs::path& dir) {
    std::error_code ec;
    auto it = fs::directory_iterator(dir, ec);
    return ec ? 0 : static_cast<size_t>(std::distance(it, fs::directory_iterator()));
}

// The descriptors of a process by what they are ("anon_inode:[eventfd]", "/dev/ptmx", a
// folder), numbers dropped, most common first.
std::string descriptor_kinds(const fs::path& fd_dir) {
    std::map<std::string, int> kinds;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fd_dir, ec)) {
        std::string target = fs::read_symlink(e.path(), ec).string();
        std::string kind;
        for (char c : target)
            if (!std::isdigit(static_cast<unsigned char>(c))) kind += c;
        ++kinds[kind];
    }
    std::vector<std::pair<int, std::string>> sorted;
    for (const auto& [kind, n] : kinds) sorted.push_back({n, kind});
    std::sort(sorted.rbegin(), sorted.rend());
    std::string text;
    for (size_t i = 0; i < sorted.size() && i < 6; ++i)
        text += "  " + std::to_string(sorted[i].first) + " " + sorted[i].second + "\n";
    return text;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void print_row(const char* what, double value, const char* unit) {
    std::printf("%-44s %10.2f %s\n", what, value, unit);
}

}  // namespace

// Every start at once, as soon as the harness reads: each is sent before any reply is read.
void send_starts(qv::test::IpcSession& ipc, const Options& o, const std::string& command) {
    for (int i = 0; i < o.services; ++i) {
        ipc.send(R"({"cmd":"start_service","args":{"service":{"id":"s)" + std::to_string(i) +
                 R"(","project_id":"p1","name":"svc","path":"/tmp","command":")" + command +
                 R"(","readiness":null}}})");
    }
    for (int i = 0; i < o.services; ++i) ipc.next_answer(60000);
}

// Each service stopped as soon as it reads "running"; the cards that still read "running" after
// every stop was answered.
int stopped_at_once(qv::test::IpcSession& ipc, const Options& o, const std::string& command,
                    const std::string& marker) {
    auto started_at = Clock::now();
    send_starts(ipc, o, command);
    std::map<std::string, std::string> last;
    std::set<std::string> stopped;
    // The last status of each service; a service seen running for the first time is stopped.
    auto read_statuses = [&] {
        ipc.wait_event(
            "service-status",
            [&](const qv::OrderedJson& p) {
                std::string id = p["service_id"].get<std::string>();
                last[id] = p["status"].get<std::string>();
                if (last[id] == "running" && stopped.insert(id).second)
                    ipc.send(R"({"cmd":"stop_service","args":{"serviceId":")" + id + "\"}}");
                return false;
            },
            50);
    };
    while (stopped.size() < static_cast<size_t>(o.services) && seconds_since(started_at) < 120)
        read_statuses();
    for (size_t i = 0; i < stopped.size(); ++i) ipc.next_answer(60000);
    auto answered_at = Clock::now();
    print_row("services started and stopped", static_cast<double>(stopped.size()), "");
    print_row("first start to every stop answered", seconds_since(started_at), "s");
    auto running = [&] {
        read_statuses();
        size_t n = 0;
        for (const auto& [id, status] : last) n += status == "running";
        return n;
    };
    for (int at : {1, 5, 15, 30}) {
        while (seconds_since(answered_at) < at) running();
        std::string what = "cards running " + std::to_string(at) + " s after the stops answered";
        print_row(what.c_str(), static_cast<double>(running()), "");
    }
    print_row("service processes left after 30 s",
              static_cast<double>(qv::test::live_pids_with_environment(marker).size()), "");
    int code = ipc.finish(60000);
    for (int pid : qv::test::live_pids_with_environment(marker)) ::kill(pid, SIGKILL);
    return code == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    Options o;
    if (!read_options(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: many_services_bench [--services N] [--nofile SOFT:HARD] "
                     "[--run-seconds S] [--quiet-seconds S] [--backend session] [--keepers 1] "
                     "[--threaded 1] [--qv-ipc PATH] [--stop-at-once 1]\n");
        return 2;
    }
    if (o.nofile.empty()) {
        rlimit ours{};
        ::getrlimit(RLIMIT_NOFILE, &ours);
        o.nofile = "1024:" + std::to_string(ours.rlim_max);
    }

    qv::test::TempDir dir;
    for (const char* d : {"config", "data", "run", "home"}) fs::create_directories(dir / d);
    ::chmod((dir / "run").c_str(), 0700);
    std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", (dir / "config").string()},
                                              {"XDG_DATA_HOME", (dir / "data").string()},
                                              {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                              {"HOME", (dir / "home").string()}};
    const std::string marker = "QV_BENCH_MARK=" + qv::random_alnum(16);
    std::vector<std::string> args = {"--tree-guard"};
    if (o.session_trees) args.push_back("--session-trees");
    qv::test::IpcSession ipc(env, args, {"/usr/bin/prlimit", "--nofile=" + o.nofile, "--"}, {},
                             o.qv_ipc);
    // Within the JSON text of the start: no quotes of its own.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string threaded = python +
                                 " -c 'import threading, time; threading.Thread(target=time.sleep, "
                                 "args=(600,)).start(); time.sleep(600)'";
    const std::string command = o.keepers
                                    ? "export " + marker + "; (trap '' HUP; sleep 600 &); sleep 600"
                                : o.threaded ? marker + " " + threaded
                                             : marker + " sleep 600";
    if (!ipc.started()) return 1;
    if (o.stop_at_once) return stopped_at_once(ipc, o, command, marker);
    const fs::path self = "/proc/" + std::to_string(ipc.pid());
    std::printf("%d services running `%s`, %s started with open files %s\n", o.services,
                command.c_str(), o.qv_ipc.c_str(), o.nofile.c_str());

    auto started_at = Clock::now();
    send_starts(ipc, o, command);
    std::map<std::string, std::string> last;
    // The last status of each service, from what the harness printed within the wait.
    auto read_statuses = [&] {
        ipc.wait_event(
            "service-status",
            [&](const qv::OrderedJson& p) {
                last[p["service_id"].get<std::string>()] = p["status"].get<std::string>();
                return false;
            },
            50);
    };
    auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline) {
        size_t settled = 0;
        read_statuses();
        for (const auto& [id, status] : last) settled += status == "running" || status == "crashed";
        if (settled == static_cast<size_t>(o.services)) break;
    }
    double settle_s = seconds_since(started_at);
    size_t running = 0;
    for (const auto& [id, status] : last) running += status == "running";
    print_row("start to every service settled", settle_s, "s");
    print_row("services running", static_cast<double>(running), "");
    std::this_thread::sleep_for(std::chrono::seconds(o.run_seconds));
    print_row("descriptors while they run", static_cast<double>(entries(self / "fd")), "");
    print_row("threads while they run", static_cast<double>(entries(self / "task")), "");
    std::printf("%s", descriptor_kinds(self / "fd").c_str());

    auto stop_at = Clock::now();
    for (int i = 0; i < o.services; ++i)
        ipc.send(R"({"cmd":"stop_service","args":{"serviceId":"s)" + std::to_string(i) + "\"}}");
    for (int i = 0; i < o.services; ++i) ipc.next_answer(60000);
    auto answered_at = Clock::now();
    print_row("stop to every stop answered", seconds_since(stop_at), "s");
    size_t left = qv::test::live_pids_with_environment(marker).size();
    bool counted = false;
    auto count_unstopped = [&] {
        for (int i = 0; i < 20; ++i) read_statuses();  // what the harness printed by now
        size_t unstopped = 0;
        for (const auto& [id, status] : last) unstopped += status == "running" || status == "idle";
        return unstopped;
    };
    double none_left_s = left == 0 ? seconds_since(stop_at) : -1;
    while ((left > 0 || !counted) && seconds_since(stop_at) < 30) {
        std::this_thread::sleep_for(20ms);
        left = qv::test::live_pids_with_environment(marker).size();
        if (left == 0 && none_left_s < 0) none_left_s = seconds_since(stop_at);
        if (!counted && seconds_since(answered_at) >= 5) {
            counted = true;
            print_row("cards running or idle 5 s after the stops answered",
                      static_cast<double>(count_unstopped()), "");
        }
    }
    print_row("stop to no service process left",
              none_left_s < 0 ? seconds_since(stop_at) : none_left_s, "s");
    print_row("service processes left after 30 s", static_cast<double>(left), "");
    print_row("cards running or idle after the stops", static_cast<double>(count_unstopped()), "");
    print_row("descriptors after the stops", static_cast<double>(entries(self / "fd")), "");
    print_row("threads after the stops", static_cast<double>(entries(self / "task")), "");

    std::this_thread::sleep_for(std::chrono::seconds(o.quiet_seconds));
    std::string quiet = "after " + std::to_string(o.quiet_seconds) + " s quiet";
    print_row(("descriptors " + quiet).c_str(), static_cast<double>(entries(self / "fd")), "");
    print_row(("threads " + quiet).c_str(), static_cast<double>(entries(self / "task")), "");
    std::printf("%s", descriptor_kinds(self / "fd").c_str());
    std::fflush(stdout);
    int code = ipc.finish(60000);
    if (code != 0) std::fprintf(stderr, "qv-ipc ended with %d\n", code);
    std::this_thread::sleep_for(1s);
    print_row("service processes left after the exit",
              static_cast<double>(qv::test::live_pids_with_environment(marker).size()), "");
    // Whatever a failed stop left running ends with the bench.
    for (int pid : qv::test::live_pids_with_environment(marker)) ::kill(pid, SIGKILL);
    return code == 0 ? 0 : 1;
}
