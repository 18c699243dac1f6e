#pragma once
// Drives the built qv-ipc binary the way a script does: lines to its standard input, lines from
// its standard output. Event lines are collected as they arrive; every other line is an answer
// to the script. Also a matcher for golden replies with a few placeholders, and /proc helpers
// to see which processes of a tree are still alive.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

// QV_IPC_BINARY runs the tests against another build's harness (to see a new test fail on an
// older build).
inline std::string qv_ipc_binary() {
    if (const char* other = std::getenv("QV_IPC_BINARY"); other && *other) return other;
    return std::string(QUORVANE_BINARY_DIR) + "/tests/tools/qv-ipc/qv-ipc";
}

// Makes the folders of one qv-ipc run under dir, its configuration an empty store of that epoch;
// the environment that points qv-ipc at them.
inline std::map<std::string, std::string> ipc_folders(const std::filesystem::path& dir,
                                                      const std::string& epoch) {
    for (const char* d : {"config/com.mirtoll.quorvane", "data", "run", "home"})
        std::filesystem::create_directories(dir / d);
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    write_text(dir / "config/com.mirtoll.quorvane/config.json",
               R"({"_quorvane_native":{"schema_version":1,"store_epoch":")" + epoch +
                   R"(","revision":"0","creation_receipts":[],"created_projects":{}}})");
    return {{"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"XDG_RUNTIME_DIR", (dir / "run").string()},
            {"HOME", (dir / "home").string()}};
}

// The prefix that runs a program as nobody, for a test run as root.
inline const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534",
                                                   "--regid=65534", "--clear-groups"};

// The harness and the keeper beside it, copied into dir/harness for another user to run: the
// build folder may lie in a home only its owner may enter (Debian keeps root's at 0700). The
// copy's path, or "" when it cannot be made. dir must be open to that user.
inline std::string harness_for_another_user(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const fs::path program = qv_ipc_binary();
    // The keeper the harness would find: beside it, else at the top of its build.
    fs::path keeper = program.parent_path() / "quorvane-keeper";
    if (!fs::exists(keeper))
        keeper =
            program.parent_path().parent_path().parent_path().parent_path() / "quorvane-keeper";
    const fs::path bin = dir / "harness";
    std::error_code ec;
    fs::create_directories(bin, ec);
    for (const auto& [from, to] :
         {std::pair{program, bin / "qv-ipc"}, std::pair{keeper, bin / "quorvane-keeper"}}) {
        if (!ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (!ec) ::chmod(to.c_str(), 0755);
    }
    if (ec) return {};
    ::chmod(bin.c_str(), 0755);
    return (bin / "qv-ipc").string();
}

// For a qv-ipc run as a plain user (nobody) while the test runs as root: the folders of
// ipc_folders under dir become nobody's, and the harness is copied where nobody can run it.
struct PlainUser {
    std::vector<std::string> prefix;  // runs qv-ipc as nobody
    std::string program;              // the harness's copy
};
inline PlainUser as_plain_user(const std::filesystem::path& dir) {
    constexpr unsigned kNobody = 65534;
    ::chmod(dir.c_str(), 0755);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        (void)::chown(entry.path().c_str(), kNobody, kNobody);
    (void)::chown(dir.c_str(), kNobody, kNobody);
    return {kAsNobody, harness_for_another_user(dir)};
}

struct IpcEvent {
    std::string name;
    OrderedJson payload;
};

class IpcSession {
  public:
    // Starts qv-ipc with these variables added to the environment and these arguments; with a
    // prefix, qv-ipc runs as the last word of that command (such as setpriv with another user).
    // Its error stream goes to errors_file when one is named.
    explicit IpcSession(const std::map<std::string, std::string>& env,
                        const std::vector<std::string>& args = {},
                        std::vector<std::string> prefix = {}, const std::string& errors_file = {},
                        const std::string& program = qv_ipc_binary()) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
        }
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        prefix.push_back(program);
        std::vector<std::string> arg_text = args;
        std::vector<char*> argv;
        for (auto& a : prefix) argv.push_back(a.data());
        for (auto& a : arg_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (!errors_file.empty()) {
                int err = open(errors_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (err < 0 || dup2(err, 2) < 0) _exit(127);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~IpcSession() {
        close_input();
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (from_ >= 0) close(from_);
    }
    IpcSession(const IpcSession&) = delete;
    IpcSession& operator=(const IpcSession&) = delete;

    bool started() const { return pid_ > 0 && to_ >= 0; }
    pid_t pid() const { return pid_; }

    void send(const std::string& line) {
        std::string text = line + "\n";
        const char* p = text.data();
        size_t left = text.size();
        while (left > 0 && to_ >= 0) {
            ssize_t n = write(to_, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    void close_input() {
        if (to_ >= 0) close(to_);
        to_ = -1;
    }

    // The next line that is not an event, or "" when none comes in time.
    std::string next_answer(int timeout_ms = 20000) {
        auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            if (!answers_.empty()) {
                std::string a = answers_.front();
                answers_.erase(answers_.begin());
                return a;
            }
            if (!read_more(deadline)) return "";
        }
    }
    // Waits until an event satisfying pred has arrived (at any time so far), or the time is up.
    std::optional<IpcEvent> wait_event(const std::string& name,
                                       const std::function<bool(const OrderedJson&)>& pred,
                                       int timeout_ms = 20000) {
        auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        size_t checked = 0;
        while (true) {
            for (; checked < events_.size(); ++checked) {
                if (events_[checked].name == name && pred(events_[checked].payload))
                    return events_[checked];
            }
            if (!read_more(deadline)) return std::nullopt;
        }
    }
    const std::vector<IpcEvent>& events() const { return events_; }
    std::vector<IpcEvent> events_named(const std::string& name) const {
        std::vector<IpcEvent> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }
    const std::vector<std::string>& raw_lines() const { return lines_; }

    // Closes the input and waits for the exit code (-1 when it does not exit in time).
    int finish(int timeout_ms = 20000) {
        close_input();
        return wait_exit(timeout_ms);
    }
    // Waits for the exit code with the input left open (-1 when it does not exit in time).
    int wait_exit(int timeout_ms = 20000) {
        auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        while (read_more(deadline)) {
        }
        while (clock::now() < deadline) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }

  private:
    using clock = std::chrono::steady_clock;

    // Reads what is there (waiting until the deadline); false at end of output or time-out.
    bool read_more(clock::time_point deadline) {
        if (from_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return false;
        pollfd p{from_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[65536];
        ssize_t n = read(from_, buf, sizeof buf);
        if (n <= 0) {
            close(from_);
            from_ = -1;
            return false;
        }
        pending_.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending_.find('\n')) != std::string::npos) {
            take_line(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
        }
        return true;
    }
    void take_line(const std::string& line) {
        lines_.push_back(line);
        auto parsed = parse_ordered_json(line);
        if (parsed && parsed->is_object() && parsed->contains("event")) {
            events_.push_back({(*parsed)["event"].get<std::string>(), (*parsed)["payload"]});
        } else {
            answers_.push_back(line);
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    bool exited_ = false;
    std::string pending_;
    std::vector<std::string> lines_;
    std::vector<std::string> answers_;
    std::vector<IpcEvent> events_;
};

// ---------------------------------------------------------------------------------------------
// Golden lines. The expected text is JSON in which a few strings are placeholders:
//   "<*>"      any value            "<uuid>"  a UUID text
//   "<uint>"   an unsigned integer  "<~GLOB>" a string that GLOB matches whole ('*': any run)
// Objects must have the same members in the same order; that order is part of the reply form.

// '*' matches any run of characters; everything else matches itself; the whole text must match.
inline bool glob_match(const std::string& pattern, const std::string& text) {
    size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The runs of decimal digits in a text, as numbers.
inline std::vector<long long> numbers_in(const std::string& text) {
    std::vector<long long> out;
    for (size_t i = 0; i < text.size();) {
        if (!isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && isdigit(static_cast<unsigned char>(text[j]))) ++j;
        out.push_back(std::stoll(text.substr(i, std::min<size_t>(j - i, 18))));
        i = j;
    }
    return out;
}

inline bool golden_match(const OrderedJson& want, const OrderedJson& got, std::string& why,
                         const std::string& where = "$") {
    if (want.is_string()) {
        const std::string& w = want.get_ref<const std::string&>();
        if (w == "<*>") return true;
        if (w == "<uuid>") {
            if (got.is_string() && is_uuid_text(got.get<std::string>())) return true;
            why = where + ": expected a UUID, got " + got.dump();
            return false;
        }
        if (w == "<uint>") {
            if (got.is_number_unsigned()) return true;
            why = where + ": expected an unsigned integer, got " + got.dump();
            return false;
        }
        if (w.size() > 3 && w.rfind("<~", 0) == 0 && w.back() == '>') {
            if (got.is_string() && glob_match(w.substr(2, w.size() - 3), got.get<std::string>()))
                return true;
            why = where + ": expected text matching " + w + ", got " + got.dump();
            return false;
        }
    }
    if (want.is_object() && got.is_object()) {
        std::vector<std::string> wk, gk;
        for (auto it = want.begin(); it != want.end(); ++it) wk.push_back(it.key());
        for (auto it = got.begin(); it != got.end(); ++it) gk.push_back(it.key());
        if (wk != gk) {
            why = where + ": members " + got.dump() + " where " + want.dump() + " was expected";
            return false;
        }
        for (const auto& k : wk)
            if (!golden_match(want[k], got[k], why, where + "." + k)) return false;
        return true;
    }
    if (want.is_array() && got.is_array()) {
        if (want.size() != got.size()) {
            why = where + ": " + std::to_string(got.size()) + " elements, expected " +
                  std::to_string(want.size()) + " in " + got.dump();
            return false;
        }
        for (size_t i = 0; i < want.size(); ++i)
            if (!golden_match(want[i], got[i], why, where + "[" + std::to_string(i) + "]"))
                return false;
        return true;
    }
    if (want.type() != got.type() || want != got) {
        why = where + ": got " + got.dump() + ", expected " + want.dump();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Processes

// Alive = /proc/PID exists and its state is neither Z nor X.
inline bool process_alive(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return false;
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

inline int parent_of(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return -1;
    auto close = stat.rfind(')');
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// The process and all its live descendants.
inline std::set<int> process_tree(int root) {
    std::set<int> tree{root};
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            int pid = std::stoi(name);
            if (!tree.count(pid) && tree.count(parent_of(pid)) && process_alive(pid)) {
                tree.insert(pid);
                grew = true;
            }
        }
    }
    return tree;
}

// Waits until none of the processes is alive.
inline bool all_gone(const std::set<int>& pids, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        bool any = false;
        for (int pid : pids) any = any || process_alive(pid);
        if (!any) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(20000);
    }
}

}  // namespace qv::test
