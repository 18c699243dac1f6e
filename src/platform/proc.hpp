#pragma once
// Facts about processes from /proc: parent, session, name, working folder, CPU times, resident
// memory, start time; the process identity that survives pid reuse; liveness; kill by identity.
//
// Reading is apart from parsing: the parse_* functions are pure over the file's text (fixture
// tests), the read_* functions fetch the text and parse it.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

// The fields of /proc/PID/stat this program uses.
struct ProcStat {
    int32_t pid = 0;
    std::string comm;  // the name between the parentheses (at most 15 bytes, any bytes)
    char state = '?';
    int32_t ppid = 0;
    int32_t pgrp = 0;
    int32_t session = 0;
    uint64_t utime = 0;  // clock ticks
    uint64_t stime = 0;  // clock ticks
    int64_t num_threads = 0;
    uint64_t starttime = 0;  // clock ticks after boot (field 22)
    // Resident pages (field 24), the same count as the second field of /proc/PID/statm.
    std::optional<uint64_t> rss_pages;
};

// /proc/PID/stat. The name may hold spaces and parentheses, so the fields after it are read
// from the last ")".
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// /proc/PID/statm: the resident pages (second field).
std::optional<uint64_t> parse_statm_resident_pages(std::string_view text);

// /proc/PID/status: the real user id (the first number of the "Uid:" line).
std::optional<uint32_t> parse_status_real_uid(std::string_view text);

// /proc/stat: the sum of the "cpu" line's first eight fields (guest time is inside user time)
// and the number of "cpuN" lines.
struct CpuTotals {
    uint64_t total_ticks = 0;
    int processors = 0;
};
std::optional<CpuTotals> parse_cpu_totals(std::string_view text);

// A process in state Z (zombie) or X (dead) counts as gone.
inline bool is_gone_state(char state) {
    return state == 'Z' || state == 'X' || state == 'x';
}

// /proc/self/mountinfo: the first cgroup2 mount, its mount point and the hierarchy path mounted
// there (octal escapes such as \040 decoded).
struct Cgroup2Mount {
    std::string mount_point;
    std::string root;
};
std::optional<Cgroup2Mount> parse_cgroup2_mount(std::string_view mountinfo);

// /proc/PID/cgroup: the path of the "0::" line (the unified hierarchy).
std::optional<std::string> parse_unified_cgroup_path(std::string_view text);

// The folder of a unified-hierarchy cgroup path under a mount; none when the path lies outside
// what is mounted there.
std::optional<std::string> cgroup_folder(const Cgroup2Mount& mount, std::string_view cgroup_path);

// "<pid>:<starttime >> 32>:<starttime & 0xffffffff>", the pid as a signed 32-bit number.
std::string identity_text(int32_t pid, uint64_t starttime);

// --- readers ---

std::optional<ProcStat> read_proc_stat(pid_t pid);

// What the passes keep of each owned tree's member from one listing to the next, in this one
// place: its stat file, its first thread's children file and a job member's statm held open (a
// read through one skips the path walk, the open and the close), its other threads' ids, a job
// member's last stat, and the listing that first found it, which the port pass compares with its
// own last listing to tell a member new to it.
// Bound: the first `limit` members met hold their files; the others are read from files
// opened for the read. Safe to keep because a held file reads only the process it was opened for
// (a stat fails once that process is gone, and its entry goes with it, so a pid handed on starts
// anew), the threads are trusted only while the stat counts as many and each one's file still
// opens, and the sweep lets go of every member the last listing did not read. Not thread-safe:
// one listing at a time uses it.
class MemberObservations {
  public:
    explicit MemberObservations(size_t limit) : limit_(limit) {}
    std::optional<ProcStat> read(pid_t pid);
    // A job cgroup's member: its stat as read() gives it, the resident pages from statm (exact,
    // where stat's count is the kernel's per-CPU estimate). `quiet_since`: a listing since which
    // the member cannot have run (0: none); a stat this one read since then is taken again, and
    // only statm is read, through a held file that fails once the process has ended.
    std::optional<ProcStat> read_job_member(pid_t pid, uint64_t quiet_since);
    // Adds the pids of /proc/PID/task/PID/children to out; false when it cannot be opened.
    bool children(pid_t pid, std::vector<int32_t>& out);
    // The ids of the process's other threads, kept for the caller while it is observed.
    std::vector<int32_t>* threads(pid_t pid);
    // The listing that first found the member, observed ever since (see sweep); 0 when unknown.
    uint64_t since(pid_t pid) const;
    // Ends a listing: lets go of every member it did not read. Returns the next listing's number.
    uint64_t sweep();
    uint64_t listing() const { return listing_; }
    size_t held() const { return held_; }

  private:
    struct Seen {
        UniqueFd fd;
        UniqueFd children;
        UniqueFd statm;
        std::optional<ProcStat> last;  // read_job_member's, at listing last_read
        uint64_t last_read = 0;
        std::vector<int32_t> threads;
        uint64_t since = 0;
        uint64_t start = 0;
        bool read = false;
    };
    std::map<pid_t, Seen> seen_;
    size_t held_ = 0;
    size_t limit_;
    uint64_t listing_ = 1;
};

// Adds the pids a children file lists ("812 815 ") to out; false when it cannot be opened.
bool read_children_file(int dir_fd, const char* path, std::vector<int32_t>& out);
// The same through a children file held open. Once its process has ended (a zombie too) the
// kernel gives an empty list, as for a process without children: only its end tells them apart.
void read_held_children(int fd, std::vector<int32_t>& out);

// The working folder (readlink of /proc/PID/cwd).
std::optional<std::string> read_process_cwd(pid_t pid);
// The process's own folder in /proc, held open (an invalid descriptor when it cannot be opened).
// A read through it names only the process it was opened for and fails once that process has
// ended, whoever gets its pid next.
UniqueFd open_process_folder(pid_t pid);
// The working folder through a held process folder (its "cwd" link); none once the process
// has ended, also while it is a zombie.
std::optional<std::string> read_cwd_at(int process_folder);
// The real user id the process runs as.
std::optional<uint32_t> read_process_uid(pid_t pid);
// The name of a user from the user database, or the number as text when it has none.
std::string user_name(uint32_t uid);
// Resident memory in bytes (statm resident pages times the page size).
std::optional<uint64_t> read_resident_bytes(pid_t pid);
std::optional<CpuTotals> read_cpu_totals();
// Clock ticks per second of the utime, stime and starttime fields.
long clock_ticks_per_second();
// Every process in /proc that could be read (gone ones included; see is_gone_state).
std::vector<ProcStat> list_processes();

// The same for a caller that must not take a partial list for the whole: the OS error number
// when /proc could not be opened, or a process's stat for want of descriptors or memory. A
// process that ended meanwhile, or whose stat this user may not read (hidepid=1), is left out.
Result<std::vector<ProcStat>, int> scan_processes();
// read_proc_stat that tells a process that is not there (none) from a stat that could not be
// read (the OS error number).
Result<std::optional<ProcStat>, int> read_proc_stat_checked(pid_t pid);

// --- identity and liveness ---

// The identity of a live process; none when it does not exist or is gone (Z or X).
std::optional<std::string> process_identity(uint32_t pid);
// True when process_identity gives a text.
bool process_alive(uint32_t pid);

// Where kill_by_identity re-reads an identity (tests inject pid reuse here).
using IdentitySource = std::function<std::optional<std::string>(uint32_t pid)>;

// The working folder of the process `identity` names, read only while pid is still that process
// (checked before and after the read); none once it has ended or its pid belongs to another.
std::optional<std::string> read_cwd_by_identity(uint32_t pid, std::string_view identity,
                                                const IdentitySource& source = process_identity);

// SIGKILL to pid only while it is still the process `identity` names: a pidfd pins the process
// first, then its identity is read again, and the signal goes through the pidfd. A process that
// reused the pid is never hit. Succeeds when the signal was sent; ESRCH when pid no longer names
// that process, or the OS error number (EMFILE or ENFILE for the pidfd or the identity's read,
// EPERM for the signal).
Result<void, int> kill_by_identity(uint32_t pid, std::string_view identity,
                                   const IdentitySource& source = process_identity);

}  // namespace qv
