#include "platform/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <vector>

#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/pidfd.hpp"
#include "platform/text_lines.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

namespace {

std::string proc_path(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    ProcStat st;
    size_t heads = 0;
    bool pid = false;
    for_each_field(text.substr(0, open), [&](std::string_view f) {
        pid = heads++ == 0 && parse_whole_number(f, st.pid);
    });
    if (heads != 1 || !pid) return std::nullopt;
    st.comm = std::string(text.substr(open + 1, close - open - 1));
    // After ")": field 3 (state) is rest[0], so field N is rest[N - 3]. Only the first 22 are
    // read: the passes read this line for every process every few seconds, so no list is made.
    std::array<std::string_view, 22> rest;
    size_t count = 0;
    for_each_field(text.substr(close + 1), [&](std::string_view f) {
        if (count < rest.size()) rest[count] = f;
        ++count;
    });
    if (count < 20 || rest[0].size() != 1) return std::nullopt;
    st.state = rest[0][0];
    if (!parse_whole_number(rest[1], st.ppid) || !parse_whole_number(rest[2], st.pgrp) ||
        !parse_whole_number(rest[3], st.session) || !parse_whole_number(rest[11], st.utime) ||
        !parse_whole_number(rest[12], st.stime) || !parse_whole_number(rest[17], st.num_threads) ||
        !parse_whole_number(rest[19], st.starttime)) {
        return std::nullopt;
    }
    uint64_t rss = 0;
    if (count > 21 && parse_whole_number(rest[21], rss)) st.rss_pages = rss;
    return st;
}

std::optional<uint64_t> parse_statm_resident_pages(std::string_view text) {
    std::optional<uint64_t> pages;
    size_t field = 0;
    for_each_field(text, [&](std::string_view f) {
        uint64_t n = 0;
        if (field++ == 1 && parse_whole_number(f, n)) pages = n;
    });
    return pages;
}

std::optional<uint32_t> parse_status_real_uid(std::string_view text) {
    for (auto line : split_lines(text)) {
        if (line.substr(0, 4) != "Uid:") continue;
        auto f = split_fields(line.substr(4));
        uint32_t uid = 0;
        if (f.empty() || !parse_whole_number(f[0], uid)) return std::nullopt;
        return uid;
    }
    return std::nullopt;
}

std::optional<CpuTotals> parse_cpu_totals(std::string_view text) {
    // Read every pass: no list is made of the lines or of their fields.
    CpuTotals totals;
    bool seen_total = false;
    bool bad = false;
    for_each_line(text, [&](std::string_view line) {
        // Only the cpu lines are read: the interrupt lines that follow hold hundreds of fields.
        if (bad || line.substr(0, 3) != "cpu") return;
        size_t field = 0;
        bool total = false;
        for_each_field(line, [&](std::string_view f) {
            if (field == 0) {
                total = f == "cpu";
            } else if (total && field <= 8) {
                // user nice system idle iowait irq softirq steal; guest and guest_nice that
                // follow are already counted in user and nice.
                uint64_t v = 0;
                if (!parse_whole_number(f, v)) bad = true;
                totals.total_ticks += v;
            }
            ++field;
        });
        if (field == 0) return;
        if (total) {
            seen_total = true;
        } else {
            ++totals.processors;
        }
    });
    if (bad || !seen_total) return std::nullopt;
    return totals;
}

namespace {

std::string decode_mount_escapes(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            auto oct = s.substr(i + 1, 3);
            if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(
                    static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

std::optional<Cgroup2Mount> parse_cgroup2_mount(std::string_view mountinfo) {
    for (auto line : split_lines(mountinfo)) {
        auto f = split_fields(line);
        // id parent major:minor root mount-point options [optional...] - fstype source super
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (f.size() < 5 || dash + 1 >= f.size() || f[dash + 1] != "cgroup2") continue;
        return Cgroup2Mount{decode_mount_escapes(f[4]), decode_mount_escapes(f[3])};
    }
    return std::nullopt;
}

std::optional<std::string> parse_unified_cgroup_path(std::string_view text) {
    for (auto line : split_lines(text)) {
        if (line.substr(0, 3) == "0::" && line.size() > 3 && line[3] == '/') {
            return std::string(line.substr(3));
        }
    }
    return std::nullopt;
}

std::optional<std::string> cgroup_folder(const Cgroup2Mount& mount, std::string_view cgroup_path) {
    std::string_view root = mount.root;
    if (root == "/") root = "";
    if (cgroup_path.substr(0, root.size()) != root) return std::nullopt;
    auto rest = cgroup_path.substr(root.size());
    if (!rest.empty() && rest[0] != '/') return std::nullopt;
    std::string dir = mount.mount_point;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    return dir + std::string(rest);
}

std::string identity_text(int32_t pid, uint64_t starttime) {
    return std::to_string(pid) + ":" + std::to_string(starttime >> 32) + ":" +
           std::to_string(starttime & 0xffffffffu);
}

std::optional<std::string> read_process_cwd(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string path = proc_path(pid, "cwd");
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

UniqueFd open_process_folder(pid_t pid) {
    if (pid <= 0) return UniqueFd();
    const std::string path = "/proc/" + std::to_string(pid);
    return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::optional<std::string> read_cwd_at(int process_folder) {
    if (process_folder < 0) return std::nullopt;
    std::array<char, PATH_MAX> buf;
    ssize_t n = ::readlinkat(process_folder, "cwd", buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::optional<uint32_t> read_process_uid(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = read_file(proc_path(pid, "status"));
    if (!text) return std::nullopt;
    return parse_status_real_uid(*text);
}

std::string user_name(uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
        *found->pw_name) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

std::optional<uint64_t> read_resident_bytes(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = read_file(proc_path(pid, "statm"));
    if (!text) return std::nullopt;
    auto pages = parse_statm_resident_pages(*text);
    if (!pages) return std::nullopt;
    return *pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::optional<CpuTotals> read_cpu_totals() {
    auto text = read_file("/proc/stat");
    if (!text) return std::nullopt;
    return parse_cpu_totals(*text);
}

long clock_ticks_per_second() {
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks;
}

namespace {

// What a walk of /proc may not read, or no longer finds: another user's process behind
// hidepid=1 or a security module, one that ended meanwhile.
bool not_readable(int error) {
    return error == ENOENT || error == ESRCH || error == EACCES || error == EPERM;
}

// A stat file read relative to dir_fd: none when the process is not there.
Result<std::optional<ProcStat>, int> read_stat_at(int dir_fd, const std::string& path) {
    UniqueFd fd(::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ESRCH) return std::optional<ProcStat>();
        return fail_with(errno);
    }
    // Written in one piece: one read takes it. A process that ends between the open and the
    // read fails the read with ESRCH.
    auto text = pread_kernel_text(fd.get(), 0);
    if (!text) return std::optional<ProcStat>();
    return parse_proc_stat(*text);
}

// Every process's stat that may be read. Any other stat that cannot be read is left out when
// `partial`; otherwise the walk stops there with its OS error number (out of descriptors).
Result<std::vector<ProcStat>, int> walk_processes(bool partial) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return fail_with(errno);
    std::vector<ProcStat> out;
    int error = 0;
    while (dirent* e = ::readdir(dir)) {
        pid_t pid = 0;
        if (!parse_whole_number(std::string_view(e->d_name), pid) || pid <= 0) continue;
        auto st = read_stat_at(::dirfd(dir), std::string(e->d_name) + "/stat");
        if (!st && !partial && !not_readable(st.error())) {
            error = st.error();
            break;
        }
        if (st && *st) out.push_back(std::move(**st));
    }
    ::closedir(dir);
    if (error != 0) return fail_with(error);
    return out;
}

}  // namespace

std::optional<ProcStat> read_proc_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto st = read_stat_at(AT_FDCWD, proc_path(pid, "stat"));
    return st ? *st : std::nullopt;
}

namespace {

// A held stat, read at every listing: into a buffer of its own, or whole when longer.
std::optional<ProcStat> held_stat(int fd) {
    char text[1024];
    ssize_t n = ::pread(fd, text, sizeof text, 0);
    if (n > 0 && static_cast<size_t>(n) < sizeof text)
        return parse_proc_stat(std::string_view(text, static_cast<size_t>(n)));
    if (n < 0) return std::nullopt;
    auto whole = pread_kernel_text(fd, 0);
    return whole ? parse_proc_stat(*whole) : std::nullopt;
}

}  // namespace

std::optional<ProcStat> MemberObservations::read(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto it = seen_.find(pid);
    if (it != seen_.end() && it->second.fd) {
        if (auto st = held_stat(it->second.fd.get())) {
            it->second.read = true;
            return st;
        }
    }
    auto forget = [&] {
        if (it == seen_.end()) return;
        held_ -= it->second.fd ? 1 : 0;
        seen_.erase(it);
        it = seen_.end();
    };
    if (it != seen_.end() && it->second.fd) forget();  // its process is gone
    UniqueFd fd(::open(proc_path(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC));
    Result<std::string> text = fail("not there");
    if (fd) text = pread_kernel_text(fd.get(), 0);
    auto st = text ? parse_proc_stat(*text) : std::nullopt;
    // A member read without a held file is the one observed while its start time is.
    if (!st || (it != seen_.end() && it->second.start != st->starttime)) forget();
    if (!st) return st;
    if (it == seen_.end()) {
        it = seen_.try_emplace(pid).first;
        it->second.since = listing_;
        it->second.start = st->starttime;
    }
    it->second.read = true;
    if (!it->second.fd && held_ < limit_) {
        it->second.fd = std::move(fd);
        ++held_;
    }
    return st;
}

namespace {

// Read at every listing of each job member: into a buffer of its own, seven numbers at most.
std::optional<uint64_t> statm_pages(int fd) {
    char text[192];
    ssize_t n = fd < 0 ? -1 : ::pread(fd, text, sizeof text, 0);
    if (n <= 0) return std::nullopt;
    return parse_statm_resident_pages(std::string_view(text, static_cast<size_t>(n)));
}

}  // namespace

std::optional<ProcStat> MemberObservations::read_job_member(pid_t pid, uint64_t quiet_since) {
    auto it = seen_.find(pid);
    if (quiet_since != 0 && it != seen_.end() && it->second.last &&
        it->second.last_read >= quiet_since) {
        if (auto pages = statm_pages(it->second.statm.get())) {
            it->second.read = true;
            it->second.last->rss_pages = *pages;
            return it->second.last;
        }
    }
    // Opened before the stat is read: a statm of another process than the stat's (its pid
    // handed on in between) belongs to one that has ended, and fails to read.
    UniqueFd statm;
    if (it != seen_.end() && it->second.statm) {
        statm = std::move(it->second.statm);
    } else {
        statm = UniqueFd(::open(proc_path(pid, "statm").c_str(), O_RDONLY | O_CLOEXEC));
    }
    auto st = read(pid);
    if (!st) return st;
    if (auto pages = statm_pages(statm.get())) {
        st->rss_pages = *pages;
    } else {
        statm.reset();
    }
    it = seen_.find(pid);
    if (it != seen_.end() && it->second.fd) {
        it->second.statm = std::move(statm);
        it->second.last = st;
        it->second.last_read = listing_;
    }
    return st;
}

void read_held_children(int fd, std::vector<int32_t>& out) {
    if (auto text = pread_kernel_text(fd, 12)) {
        for_each_field(*text, [&](std::string_view f) {
            int32_t pid = 0;
            if (parse_whole_number(f, pid) && pid > 0) out.push_back(pid);
        });
    }
}

namespace {

std::string children_path(pid_t pid) {
    return proc_path(pid, ("task/" + std::to_string(pid) + "/children").c_str());
}

}  // namespace

bool read_children_file(int dir_fd, const char* path, std::vector<int32_t>& out) {
    UniqueFd fd(::openat(dir_fd, path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    read_held_children(fd.get(), out);
    return true;
}

bool MemberObservations::children(pid_t pid, std::vector<int32_t>& out) {
    auto it = seen_.find(pid);
    if (it == seen_.end() || !it->second.fd)
        return read_children_file(AT_FDCWD, children_path(pid).c_str(), out);
    if (!it->second.children) {
        it->second.children = UniqueFd(::open(children_path(pid).c_str(), O_RDONLY | O_CLOEXEC));
        if (!it->second.children) return false;
    }
    read_held_children(it->second.children.get(), out);
    return true;
}

std::vector<int32_t>* MemberObservations::threads(pid_t pid) {
    auto it = seen_.find(pid);
    return it == seen_.end() ? nullptr : &it->second.threads;
}

uint64_t MemberObservations::since(pid_t pid) const {
    auto it = seen_.find(pid);
    return it == seen_.end() ? 0 : it->second.since;
}

uint64_t MemberObservations::sweep() {
    for (auto it = seen_.begin(); it != seen_.end();) {
        if (!it->second.read) {
            held_ -= it->second.fd ? 1 : 0;
            it = seen_.erase(it);
        } else {
            it->second.read = false;
            ++it;
        }
    }
    return ++listing_;
}

std::vector<ProcStat> list_processes() {
    auto all = walk_processes(true);
    return all ? std::move(*all) : std::vector<ProcStat>();
}

Result<std::vector<ProcStat>, int> scan_processes() {
    return walk_processes(false);
}

Result<std::optional<ProcStat>, int> read_proc_stat_checked(pid_t pid) {
    if (pid <= 0) return std::optional<ProcStat>();
    return read_stat_at(AT_FDCWD, proc_path(pid, "stat"));
}

std::optional<std::string> process_identity(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
    auto st = read_proc_stat(static_cast<pid_t>(pid));
    if (!st || is_gone_state(st->state)) return std::nullopt;
    return identity_text(st->pid, st->starttime);
}

bool process_alive(uint32_t pid) {
    return process_identity(pid).has_value();
}

std::optional<std::string> read_cwd_by_identity(uint32_t pid, std::string_view identity,
                                                const IdentitySource& source) {
    auto is_that_process = [&] {
        auto now = source(pid);
        return now && *now == identity;
    };
    if (!is_that_process()) return std::nullopt;
    auto cwd = read_process_cwd(static_cast<pid_t>(pid));
    if (!cwd || !is_that_process()) return std::nullopt;
    return cwd;
}

Result<void, int> kill_by_identity(uint32_t pid, std::string_view identity,
                                   const IdentitySource& source) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return fail_with(ESRCH);
    UniqueFd pidfd(pidfd_open_fd(static_cast<pid_t>(pid)));
    if (!pidfd) return fail_with(errno);
    // The pidfd now pins this process: if the identity still matches, the signal reaches it.
    auto now = source(pid);
    if (!now) {
        // Gone, or its stat could not be read for want of descriptors: the caller must know which.
        auto st = read_proc_stat_checked(static_cast<pid_t>(pid));
        return fail_with(st ? ESRCH : st.error());
    }
    if (*now != identity) return fail_with(ESRCH);
    if (pidfd_signal(pidfd.get(), SIGKILL) != 0) return fail_with(errno);
    return {};
}

}  // namespace qv
