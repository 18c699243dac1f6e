#include "support/processes.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/files.hpp"
#include "platform/proc.hpp"
#include "platform/text_lines.hpp"

namespace qv::test {

Canary::Canary() {
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setsid();
        ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

Canary::~Canary() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::optional<std::string> own_cgroup_folder() {
    auto mountinfo = read_file("/proc/self/mountinfo");
    auto cgroup = read_file("/proc/self/cgroup");
    if (!mountinfo || !cgroup) return std::nullopt;
    auto mount = parse_cgroup2_mount(*mountinfo);
    auto path = parse_unified_cgroup_path(*cgroup);
    return mount && path ? cgroup_folder(*mount, *path) : std::nullopt;
}

std::optional<std::string> why_no_cgroup() {
    auto mountinfo = read_file("/proc/self/mountinfo");
    auto cgroup = read_file("/proc/self/cgroup");
    if (!mountinfo || !cgroup) return "/proc/self is not readable";
    if (!parse_cgroup2_mount(*mountinfo)) return "no cgroup2 hierarchy is mounted";
    auto own = own_cgroup_folder();
    if (!own) return "this process's cgroup lies outside the mounted cgroup2 hierarchy";
    const std::string probe = *own + "/qv-test-probe-" + std::to_string(::getpid());
    if (::mkdir(probe.c_str(), 0755) != 0 && errno != EEXIST) {
        int e = errno;
        return "no cgroup can be made in " + *own + ": " + std::strerror(e);
    }
    bool killable = ::access((probe + "/cgroup.kill").c_str(), W_OK) == 0;
    ::rmdir(probe.c_str());
    if (!killable) return "a cgroup made in " + *own + " has no writable cgroup.kill";
    return std::nullopt;
}

std::set<int> live_pids_with_environment(const std::string& marker) {
    std::set<int> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto env = read_file(entry.path() / "environ");
        if (env && env->find(marker) != std::string::npos && !process_gone(std::stoi(name)))
            out.insert(std::stoi(name));
    }
    return out;
}

bool process_gone(pid_t pid) {
    auto st = read_proc_stat(pid);
    return !st || is_gone_state(st->state);
}

uint64_t thread_switches(pid_t tid) {
    std::string path = tid ? "/proc/self/task/" + std::to_string(tid) + "/status"
                           : std::string("/proc/thread-self/status");
    auto text = read_file(path);
    uint64_t total = 0;
    if (!text) return total;
    for (auto line : split_lines(*text)) {
        auto f = split_fields(line);
        uint64_t n = 0;
        if (f.size() == 2 &&
            (f[0] == "voluntary_ctxt_switches:" || f[0] == "nonvoluntary_ctxt_switches:") &&
            parse_whole_number(f[1], n))
            total += n;
    }
    return total;
}

std::optional<pid_t> thread_named(const std::string& name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        auto comm = read_file(task.path() / "comm");
        if (comm && *comm == name + "\n")
            return static_cast<pid_t>(std::stol(task.path().filename()));
    }
    return std::nullopt;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace qv::test
