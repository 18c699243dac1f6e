// The back end's figures in one run, measured from outside as a person would: the real back end
// behind the headless harness (qv-ipc, with the tree guard as the desktop program starts it),
// driven through its standard input.
//   idle:  20 services each running `sleep` (with --threaded 1 a python of two threads, as an
//          idle server has), then windows of idle time: CPU of the process and of its reaped
//          children (the docker client, login shells), wake-ups per second (context switches of
//          all its threads), resident memory, threads, descriptors; medians over the windows.
//          The process's CPU also from its threads' schedstat nanoseconds, and both CPU figures
//          over the whole idle span, where the clock ticks' rounding matters least. Then, where
//          strace runs, the calls that read folders (getdents64: all, and those of descriptor
//          folders), descriptor links (readlinkat), open files and paths looked up (newfstatat)
//          in --trace-seconds of idle time. With --outside-listener USER ("self": this user) a
//          process of that user, outside every tree, opens a listener every second meanwhile
//          (keeping its last five)
//   start: start_service to the child's exec (the kernel's exec event, through the process
//          connector) and to "running" (the status event), warm (one after another) and after
//          a pause; medians
//   ready: start_service of a small HTTP server with a readiness URL to readiness "ready"
//   slow login: N services started at once under a login shell that takes its whole time limit
//          (its profile sleeps past it): the most threads seen while all of them wait (sampled
//          every 10 ms) and the time until all are running
//
//   backend_bench [--qv-ipc PATH] [--windows N] [--window-seconds S] [--warm-starts N]
//                   [--paused-starts N] [--pause-seconds S] [--ready-starts N]
//                   [--together 1] [--slow-login-starts N] [--idle-command CMD]
//                   [--threaded 1] [--trace-seconds S] [--session-trees 1]
//                   [--outside-listener USER]
// The start's fork and exec are the user's program's: on the session back end those of the
// command the tree's keeper started, not the keeper's own.
// The same program is the HTTP server of the readiness case: backend_bench --serve PORT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int64_t monotonic_ns() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// ---- the HTTP server of the readiness case ----------------------------------------------------

int serve(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        std::perror("serve");
        return 1;
    }
    const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[4096];
        [[maybe_unused]] ssize_t n = ::read(c, buf, sizeof buf);
        [[maybe_unused]] ssize_t w = ::write(c, reply, sizeof reply - 1);
        ::close(c);
    }
}

uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// ---- exec events from the kernel's process connector ------------------------------------------

class ExecEvents {
  public:
    bool start() {
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
        if (fd_ < 0) return false;
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = CN_IDX_PROC;
        addr.nl_pid = static_cast<uint32_t>(::getpid());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
        auto* header = reinterpret_cast<nlmsghdr*>(request);
        header->nlmsg_len = sizeof request;
        header->nlmsg_type = NLMSG_DONE;
        header->nlmsg_pid = static_cast<uint32_t>(::getpid());
        auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
        message->id = {CN_IDX_PROC, CN_VAL_PROC};
        message->len = sizeof(proc_cn_mcast_op);
        proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
        std::memcpy(message->data, &op, sizeof op);
        if (::send(fd_, &request, sizeof request, 0) < 0) return false;
        std::thread([this] { loop(); }).detach();
        return true;
    }

    // The times of the fork that made pid at or after `since` and of its first exec, waiting up
    // to `limit`. Pids are reused (other programs fork too): only the newest fork counts.
    std::optional<std::pair<int64_t, int64_t>> fork_and_exec_of(int pid, int64_t since,
                                                                std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        auto found = [&] {
            auto fork = forks_.find(pid);
            return fork != forks_.end() && fork->second >= since && execs_.count(pid);
        };
        if (!changed_.wait_for(lock, limit, found)) return std::nullopt;
        return std::make_pair(forks_[pid], execs_[pid]);
    }

    // The fork and the first exec of the user's program that pid started: pid itself, or, where
    // pid is a tree's keeper, the child it forked at or after `since` (a keeper may have been
    // started before the start that it serves).
    std::optional<std::pair<int64_t, int64_t>> program_of(int pid, int64_t since,
                                                          std::chrono::milliseconds limit,
                                                          bool keeper) {
        if (!keeper) return fork_and_exec_of(pid, since, limit);
        std::unique_lock lock(mutex_);
        std::optional<std::pair<int64_t, int64_t>> child;
        auto found = [&] {
            for (const auto& [c, parent] : parents_) {
                auto fork = forks_.find(c);
                if (parent == pid && fork != forks_.end() && fork->second >= since &&
                    execs_.count(c)) {
                    child = std::make_pair(fork->second, execs_[c]);
                    return true;
                }
            }
            return false;
        };
        changed_.wait_for(lock, limit, found);
        return child;
    }

  private:
    void loop() {
        alignas(nlmsghdr) char buf[8192];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<size_t>(n));
                 h = NLMSG_NEXT(h, n)) {
                auto* msg = static_cast<cn_msg*>(NLMSG_DATA(h));
                auto* ev = reinterpret_cast<proc_event*>(msg->data);
                std::lock_guard lock(mutex_);
                if (ev->what == proc_event::PROC_EVENT_EXEC) {
                    // The first exec since the pid's newest fork.
                    execs_.emplace(ev->event_data.exec.process_pid, int64_t(ev->timestamp_ns));
                } else if (ev->what == proc_event::PROC_EVENT_FORK) {
                    int child = ev->event_data.fork.child_pid;
                    forks_[child] = int64_t(ev->timestamp_ns);
                    parents_[child] = ev->event_data.fork.parent_pid;
                    execs_.erase(child);
                } else {
                    continue;
                }
                changed_.notify_all();
            }
        }
    }

    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, int64_t> execs_;
    std::map<int, int64_t> forks_;
    std::map<int, int> parents_;
};

// ---- the harness --------------------------------------------------------------------------

struct Event {
    std::string name;
    qv::OrderedJson payload;
    int64_t at = 0;  // monotonic ns when read
};

// --session-trees 1: the harness's trees use the session back end (each its keeper).
bool g_session_trees = false;

class Harness {
  public:
    // A home of its own whose profile takes a quarter of a second, as one that starts a version
    // manager does: the login shell costs what it costs users, on any machine.
    Harness(const std::string& program, const fs::path& dir,
            const std::string& bashrc = "sleep 0.25\nexport PATH=\"$HOME/bin:$PATH\"\n") {
        for (const char* d : {"config", "data", "run", "home"}) fs::create_directories(dir / d);
        std::ofstream(dir / "home" / ".profile") << ". \"$HOME/.bashrc\"\n";
        std::ofstream(dir / "home" / ".bashrc") << bashrc;
        ::chmod((dir / "run").c_str(), 0700);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", (dir / "config").string()},
                                                  {"XDG_DATA_HOME", (dir / "data").string()},
                                                  {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                                  {"HOME", (dir / "home").string()}};
        std::vector<std::string> text;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (!env.count(entry.substr(0, entry.find('=')))) text.push_back(entry);
        }
        for (const auto& [k, v] : env) text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : text) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string guard = "--tree-guard";
        std::string session = "--session-trees";
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), guard.data()};
        if (g_session_trees) argv.push_back(session.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        reader_ = std::thread([this] { read_loop(); });
    }
    ~Harness() {
        if (to_ >= 0) ::close(to_);  // end of input: the harness shuts the runtime down
        int status;
        for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(50ms);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
        ::close(from_);
    }

    pid_t pid() const { return pid_; }

    // Sends one line; the monotonic time just before it was written.
    int64_t send(const qv::OrderedJson& line) {
        std::string text = qv::dump_json(line) + "\n";
        int64_t at = monotonic_ns();
        [[maybe_unused]] ssize_t n = ::write(to_, text.data(), text.size());
        return at;
    }

    // The first event from index `from` on that matches, waiting up to `limit`.
    std::optional<Event> wait_event(size_t from, const std::string& name,
                                    const std::function<bool(const qv::OrderedJson&)>& pred,
                                    std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        std::optional<Event> found;
        changed_.wait_for(lock, limit, [&] {
            for (size_t i = from; i < events_.size(); ++i) {
                if (events_[i].name == name && pred(events_[i].payload)) {
                    found = events_[i];
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }
    size_t event_count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

  private:
    void read_loop() {
        std::string pending;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) break;
            int64_t at = monotonic_ns();
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                auto parsed = qv::parse_ordered_json(line);
                if (!parsed || !parsed->contains("event")) continue;
                std::lock_guard lock(mutex_);
                events_.push_back(
                    Event{(*parsed)["event"].get<std::string>(), (*parsed)["payload"], at});
                changed_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    bool ended_ = false;
};

qv::OrderedJson service(const std::string& id, const fs::path& folder, const std::string& command,
                        const std::optional<std::string>& ready_url = std::nullopt) {
    qv::OrderedJson readiness = nullptr;
    if (ready_url) readiness = {{"mode", "http"}, {"url", *ready_url}};
    return {{"id", id},           {"project_id", "bench"}, {"name", id}, {"path", folder.string()},
            {"command", command}, {"readiness", readiness}};
}

std::function<bool(const qv::OrderedJson&)> status_is(const std::string& id,
                                                      const std::string& status) {
    return [id, status](const qv::OrderedJson& p) {
        return p["service_id"] == id && p["status"] == status;
    };
}

// The pid of the "started `...` (pid N)" line of a service's log.
std::optional<int> started_pid(const qv::OrderedJson& payload) {
    std::string text = qv::dump_json(payload);
    auto at = text.find("(pid ");
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(text.c_str() + at + 5);
}

// ---- /proc figures of the harness process -----------------------------------------------------

struct Usage {
    double own_seconds = 0;
    double children_seconds = 0;
    uint64_t switches = 0;
    // Time on a CPU of the threads alive now, in nanoseconds (schedstat): finer than the clock
    // ticks above, but it misses threads that ended in between.
    uint64_t live_thread_ns = 0;
    double rss_mib = 0;
    size_t threads = 0;
    size_t descriptors = 0;
};

Usage usage_of(pid_t pid) {
    Usage u;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string s; fields >> s;) f.push_back(s);
        // After the name: state is field 3, utime 14, stime 15, cutime 16, cstime 17.
        double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        if (f.size() > 14) {
            u.own_seconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
            u.children_seconds = (std::stod(f[13]) + std::stod(f[14])) / tick;
        }
    }
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        ++u.threads;
        std::istringstream schedstat(slurp(task.path() / "schedstat"));
        uint64_t ns = 0;
        if (schedstat >> ns) u.live_thread_ns += ns;
        std::istringstream status(slurp(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                u.switches += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) u.rss_mib = std::stod(line.substr(6)) / 1024.0;
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++u.descriptors;
    return u;
}

// The calls of the threads pid has in `seconds`, by name, through strace's count (-C: the calls
// as well, each descriptor with its path); none where strace cannot attach. The getdents64 calls
// on a /proc/PID/fd folder are also counted apart, as "getdents64 fd".
std::optional<std::map<std::string, uint64_t>> traced_calls(pid_t pid, int seconds,
                                                            const fs::path& out,
                                                            const std::string& calls) {
    // Its threads, each named: -f would also count the children it starts (the docker client).
    std::string threads;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        threads += " -p " + it->path().filename().string();
    std::string command = "timeout -s INT " + std::to_string(seconds) +
                          " strace -qq -C -y -e trace=" + calls + " -o " + out.string() + threads +
                          " >/dev/null 2>&1";
    if (std::system(command.c_str()) == -1 || !fs::exists(out)) return std::nullopt;
    // "% time  seconds  usecs/call  calls  [errors]  syscall": calls is the fourth field.
    std::map<std::string, uint64_t> counts;
    std::istringstream in(slurp(out));
    for (std::string line; std::getline(in, line);) {
        if (line.find(" getdents64(") != std::string::npos) {
            size_t close = line.find(">,");
            if (close != std::string::npos && line.compare(close - 3, 3, "/fd") == 0)
                ++counts["getdents64 fd"];
            continue;
        }
        // A call or a signal, not a row of the count.
        if (line.find('(') != std::string::npos || line.find("---") != std::string::npos) continue;
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        if (f.size() < 5 || f[0].find_first_not_of("0123456789.") != std::string::npos ||
            f[3].find_first_not_of("0123456789") != std::string::npos)
            continue;
        counts[f.back()] = std::stoull(f[3]);
    }
    return counts;
}

std::string loadavg() {
    std::string text = slurp("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

struct Options {
    std::string qv_ipc = QV_IPC;
    int windows = 5;
    int window_seconds = 60;
    int warm_starts = 20;
    int paused_starts = 5;
    int pause_seconds = 30;
    int ready_starts = 10;
    // The twenty idle services started as one burst, as a project's start does, rather than
    // one after another: the blocking pool grows for it.
    bool together = false;
    int slow_login_starts = 0;
    // What each of the twenty idle services runs.
    std::string idle_command = "sleep 100000";
    // Seconds of idle time whose descriptor-folder calls strace counts; 0: none.
    int trace_seconds = 10;
    // The user of a process outside every tree that opens a listener a second; empty: none.
    std::string outside_listener;
};

// A python that opens a listener on 127.0.0.1 every second, keeping its last five, as `user`
// ("self": ours, else through runuser); killed with its process group. It also ends once its
// standard input, a pipe whose other end only this bench holds, closes: a bench that is killed
// leaves no listener to skew the next run.
pid_t start_outside_listener(const std::string& user) {
    std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::string script =
        "import select, socket, sys\n"
        "held = []\n"
        "while True:\n"
        "    s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(); held.append(s)\n"
        "    if len(held) > 5: held.pop(0).close()\n"
        "    if select.select([sys.stdin], [], [], 1)[0]: break\n";
    int bench_alive[2];
    if (::pipe2(bench_alive, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(bench_alive[0], 0);
        if (user == "self")
            ::execl(python.c_str(), python.c_str(), "-c", script.c_str(), nullptr);
        else
            ::execlp("runuser", "runuser", "-u", user.c_str(), "--", python.c_str(), "-c",
                     script.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(bench_alive[0]);  // the write end stays open, unused, until this bench ends
    return pid;
}

// An idle service of two threads, as a server in Node, Java, Go or Python is.
std::string threaded_command() {
    std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    return python +
           " -c 'import threading, time; threading.Thread(target=time.sleep, args=(1e6,)).start(); "
           "time.sleep(1e6)'";
}

bool read_options(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        std::string value = argv[i + 1];
        if (flag == "--idle-command") {
            o.idle_command = value;
        } else if (flag == "--outside-listener") {
            o.outside_listener = value;
        } else if (flag == "--qv-ipc") {
            o.qv_ipc = value;
        } else {
            int n = std::atoi(value.c_str());
            if (flag == "--windows")
                o.windows = n;
            else if (flag == "--window-seconds")
                o.window_seconds = n;
            else if (flag == "--warm-starts")
                o.warm_starts = n;
            else if (flag == "--paused-starts")
                o.paused_starts = n;
            else if (flag == "--pause-seconds")
                o.pause_seconds = n;
            else if (flag == "--ready-starts")
                o.ready_starts = n;
            else if (flag == "--together")
                o.together = n != 0;
            else if (flag == "--slow-login-starts")
                o.slow_login_starts = n;
            else if (flag == "--threaded" && n != 0)
                o.idle_command = threaded_command();
            else if (flag == "--threaded")
                continue;
            else if (flag == "--trace-seconds")
                o.trace_seconds = n;
            else if (flag == "--session-trees")
                g_session_trees = n != 0;
            else
                return false;
        }
    }
    return argc % 2 == 1;
}

// One start, in milliseconds from the start line: to the fork of the child, to its exec, to
// "running".
struct StartTimes {
    double fork = 0;
    double exec = 0;
    double running = 0;
};

bool is_keeper(int pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "quorvane-keeper";
}

// One start of `id` with `command`, then its stop.
std::optional<StartTimes> timed_start(Harness& h, ExecEvents& execs, const std::string& id,
                                      const fs::path& folder, const std::string& command) {
    size_t from = h.event_count();
    int64_t t0 =
        h.send({{"cmd", "start_service"}, {"args", {{"service", service(id, folder, command)}}}});
    auto running = h.wait_event(from, "service-status", status_is(id, "running"));
    auto log = h.wait_event(from, "service-log", [&](const qv::OrderedJson& p) {
        return p["service_id"] == id && started_pid(p).has_value();
    });
    std::optional<StartTimes> out;
    if (running && log) {
        const int pid = *started_pid(log->payload);
        if (auto times = execs.program_of(pid, t0, 2000ms, is_keeper(pid)))
            out = StartTimes{(times->first - t0) / 1e6, (times->second - t0) / 1e6,
                             (running->at - t0) / 1e6};
    }
    size_t stop_from = h.event_count();
    h.send({{"cmd", "stop_service"}, {"args", {{"serviceId", id}}}});
    h.wait_event(stop_from, "service-status", status_is(id, "stopped"));
    return out;
}

void print_row(const char* what, double value, const char* unit) {
    std::printf("  %-52s %10.3f %s\n", what, value, unit);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return serve(uint16_t(std::atoi(argv[2])));
    Options o;
    if (!read_options(argc, argv, o)) {
        std::fprintf(stderr, "backend_bench: unknown or incomplete option\n");
        return 2;
    }
    std::string tmpl = (fs::temp_directory_path() / "qvfigures-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    fs::path dir = tmpl;
    fs::path folder = dir / "work";
    fs::create_directories(folder);
    std::string self = fs::canonical("/proc/self/exe").string();

    ExecEvents execs;
    if (!execs.start()) std::fprintf(stderr, "no process connector: exec times unavailable\n");
    std::printf("qv-ipc: %s\nload average at start: %s\n", o.qv_ipc.c_str(), loadavg().c_str());
    std::fflush(stdout);

    std::vector<double> own, own_fine, children, wakes, rss, threads, descriptors, ready;
    std::optional<std::map<std::string, uint64_t>> traced;
    double span_own = 0, span_children = 0;
    std::vector<StartTimes> warm, paused;
    {
        Harness h(o.qv_ipc, dir);
        // Twenty idle services.
        size_t burst_from = h.event_count();
        for (int i = 0; i < 20; ++i) {
            std::string id = "idle-" + std::to_string(i);
            size_t from = h.event_count();
            h.send({{"cmd", "start_service"},
                    {"args", {{"service", service(id, folder, o.idle_command)}}}});
            if (!o.together) h.wait_event(from, "service-status", status_is(id, "running"));
        }
        for (int i = 0; o.together && i < 20; ++i)
            h.wait_event(burst_from, "service-status",
                         status_is("idle-" + std::to_string(i), "running"));
        std::this_thread::sleep_for(5s);  // the first passes and the first docker answer
        pid_t outside = o.outside_listener.empty() ? 0 : start_outside_listener(o.outside_listener);
        Usage first = usage_of(h.pid());
        auto span_start = std::chrono::steady_clock::now();
        for (int w = 0; w < o.windows; ++w) {
            Usage a = usage_of(h.pid());
            auto t0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(o.window_seconds));
            Usage b = usage_of(h.pid());
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            own.push_back((b.own_seconds - a.own_seconds) / s * 100);
            own_fine.push_back(double(b.live_thread_ns - a.live_thread_ns) / 1e9 / s * 100);
            children.push_back((b.children_seconds - a.children_seconds) / s * 100);
            wakes.push_back(double(b.switches - a.switches) / s);
            rss.push_back(b.rss_mib);
            threads.push_back(double(b.threads));
            descriptors.push_back(double(b.descriptors));
            std::printf(
                "  idle window %d: cpu %.3f %% (threads %.4f %%), children %.3f %%, %.1f "
                "wake-ups/s, %.1f MiB, %zu threads, %zu descriptors\n",
                w + 1, own.back(), own_fine.back(), children.back(), wakes.back(), rss.back(),
                b.threads, b.descriptors);
            std::fflush(stdout);
        }
        if (o.windows > 0) {
            // One figure over the whole idle span: the clock ticks' rounding shrinks with its
            // length.
            Usage last = usage_of(h.pid());
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - span_start)
                           .count();
            span_own = (last.own_seconds - first.own_seconds) / s * 100;
            span_children = (last.children_seconds - first.children_seconds) / s * 100;
        }
        // Traced after the windows: a tracer makes every call of the process cost more.
        if (o.trace_seconds > 0) {
            traced = traced_calls(h.pid(), o.trace_seconds, dir / "strace.txt",
                                  "getdents64,readlinkat,openat,newfstatat");
            if (!traced) std::fprintf(stderr, "strace could not attach: no call counts\n");
        }
        if (outside > 0) {
            ::kill(-outside, SIGKILL);
            ::waitpid(outside, nullptr, 0);
        }

        for (int i = 0; i < o.warm_starts; ++i) {
            if (auto t = timed_start(h, execs, "warm", folder, "sleep 100000")) warm.push_back(*t);
        }
        for (int i = 0; i < o.paused_starts; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(o.pause_seconds));
            if (auto t = timed_start(h, execs, "paused", folder, "sleep 100000")) {
                paused.push_back(*t);
                std::printf("  start after a pause: fork %.2f ms, exec %.2f ms, running %.2f ms\n",
                            t->fork, t->exec, t->running);
                std::fflush(stdout);
            }
        }
        for (int i = 0; i < o.ready_starts; ++i) {
            uint16_t port = free_port();
            std::string url = "http://localhost:" + std::to_string(port) + "/";
            std::string command = self + " --serve " + std::to_string(port);
            size_t from = h.event_count();
            int64_t t0 = h.send({{"cmd", "start_service"},
                                 {"args", {{"service", service("web", folder, command, url)}}}});
            auto got = h.wait_event(from, "service-status", [](const qv::OrderedJson& p) {
                return p["service_id"] == "web" && p["readiness"].is_object() &&
                       p["readiness"]["kind"] == "ready";
            });
            if (got) ready.push_back((got->at - t0) / 1e6);
            size_t stop_from = h.event_count();
            h.send({{"cmd", "stop_service"}, {"args", {{"serviceId", "web"}}}});
            h.wait_event(stop_from, "service-status", status_is("web", "stopped"));
        }
    }
    fs::remove_all(dir);

    size_t slow_threads = 0, slow_threads_before = 0;
    double slow_all_running = -1;
    int slow_running = 0;
    if (o.slow_login_starts > 0) {
        fs::create_directories(folder);
        Harness h(o.qv_ipc, dir, "sleep 10\n");
        // The first capture starts with the back end; the starts all come while it runs.
        std::this_thread::sleep_for(200ms);
        slow_threads_before = usage_of(h.pid()).threads;
        size_t from = h.event_count();
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < o.slow_login_starts; ++i) {
            std::string id = "slow-" + std::to_string(i);
            h.send({{"cmd", "start_service"},
                    {"args", {{"service", service(id, folder, "sleep 100000")}}}});
        }
        std::set<std::string> running;
        while (running.size() < size_t(o.slow_login_starts) &&
               std::chrono::steady_clock::now() - t0 < 30s) {
            // Only while every start still waits: a running service has its terminal's reader.
            if (running.empty()) slow_threads = std::max(slow_threads, usage_of(h.pid()).threads);
            h.wait_event(
                from, "service-status",
                [&](const qv::OrderedJson& p) {
                    if (p["status"] == "running")
                        running.insert(p["service_id"].get<std::string>());
                    return false;
                },
                10ms);
        }
        slow_running = int(running.size());
        slow_all_running =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1000;
    }
    fs::remove_all(dir);

    std::printf("load average at end: %s\n", loadavg().c_str());
    std::printf("20 idle services running `%s`%s, %d windows of %d s (medians)%s%s:\n",
                o.idle_command.c_str(), o.together ? " started together" : "", o.windows,
                o.window_seconds, o.outside_listener.empty() ? "" : ", a listener a second of ",
                o.outside_listener.c_str());
    print_row("CPU of the process", median(own), "% of one core");
    print_row("CPU of the process, its live threads (schedstat)", median(own_fine),
              "% of one core");
    print_row("CPU of the process, whole idle span", span_own, "% of one core");
    print_row("CPU of its children", median(children), "% of one core");
    print_row("CPU of its children, whole idle span", span_children, "% of one core");
    print_row("wake-ups (context switches of all threads)", median(wakes), "/s");
    print_row("RSS", median(rss), "MiB");
    print_row("threads at the end of a window", median(threads), "");
    print_row("descriptors at the end of a window", median(descriptors), "");
    if (traced) {
        auto calls = [&](const char* name) {
            auto it = traced->find(name);
            return double(it == traced->end() ? 0 : it->second);
        };
        std::string in = " in " + std::to_string(o.trace_seconds) + " s";
        print_row(("folder reads (getdents64)" + in).c_str(), calls("getdents64"), "");
        print_row(("  of them descriptor folders" + in).c_str(), calls("getdents64 fd"), "");
        print_row(("descriptor links read (readlinkat)" + in).c_str(), calls("readlinkat"), "");
        print_row(("files opened (openat)" + in).c_str(), calls("openat"), "");
        print_row(("paths looked up (newfstatat)" + in).c_str(), calls("newfstatat"), "");
    }
    std::printf("starts (medians):\n");
    auto starts = [](const char* what, const std::vector<StartTimes>& times) {
        std::vector<double> fork, exec, running;
        for (const auto& t : times) {
            fork.push_back(t.fork);
            exec.push_back(t.exec);
            running.push_back(t.running);
        }
        std::string n = " (" + std::to_string(times.size()) + ")";
        print_row(("start to the child's fork, " + std::string(what) + n).c_str(), median(fork),
                  "ms");
        print_row(("start to child exec, " + std::string(what) + n).c_str(), median(exec), "ms");
        print_row(("start to running, " + std::string(what) + n).c_str(), median(running), "ms");
    };
    starts("warm", warm);
    starts("after a pause", paused);
    print_row(("start to ready, HTTP server (" + std::to_string(ready.size()) + ")").c_str(),
              median(ready), "ms");
    if (!ready.empty())
        print_row("start to ready, slowest", *std::max_element(ready.begin(), ready.end()), "ms");
    if (o.slow_login_starts > 0) {
        std::printf("%d starts at once under a login shell that takes its whole limit:\n",
                    o.slow_login_starts);
        print_row("threads before the starts", double(slow_threads_before), "");
        print_row("most threads while all of them waited", double(slow_threads), "");
        print_row(("until all running (" + std::to_string(slow_running) + " running)").c_str(),
                  slow_all_running, "ms");
    }
    return 0;
}
