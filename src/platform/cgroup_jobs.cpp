#include "platform/cgroup_jobs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/os_error.hpp"
#include "platform/dir_listing.hpp"
#include "platform/file_io.hpp"
#include "platform/pidfd.hpp"
#include "platform/proc.hpp"
#include "platform/text_lines.hpp"
#include "platform/unique_fd.hpp"

namespace qv::cgroup_jobs {

using std::chrono::milliseconds;

// ---------------------------------------------------------------- small file helpers

Status write_text(const std::string& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return fail_os(errno);
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return fail_os(errno);
    }
    return {};
}

// "<prefix><pid>-<starttime>"
std::optional<OwnerName> parse_owner_name(std::string_view name, std::string_view prefix) {
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    name.remove_prefix(prefix.size());
    size_t dash = name.find('-');
    uint64_t pid = 0, start = 0;
    if (dash == std::string_view::npos || !parse_whole_number(name.substr(0, dash), pid) ||
        !parse_whole_number(name.substr(dash + 1), start) || pid == 0 || pid > INT32_MAX) {
        return std::nullopt;
    }
    return OwnerName{static_cast<int32_t>(pid), start};
}

bool owner_alive(const OwnerName& owner) {
    auto st = read_proc_stat(owner.pid);
    return st && !is_gone_state(st->state) && st->starttime == owner.start;
}

OwnerName self_name() {
    auto st = read_proc_stat(::getpid());
    return OwnerName{static_cast<int32_t>(::getpid()), st ? st->starttime : 0};
}

std::string owner_name(std::string_view prefix, const OwnerName& o) {
    return std::string(prefix) + std::to_string(o.pid) + "-" + std::to_string(o.start);
}

// ---------------------------------------------------------------- cgroup helpers

namespace {

void add_pids(std::string_view text, std::vector<pid_t>& out, size_t cap) {
    for_each_line(text, [&](std::string_view line) {
        uint64_t pid = 0;
        if (out.size() < cap && parse_whole_number(line, pid))
            out.push_back(static_cast<pid_t>(pid));
    });
}

}  // namespace

void collect_cgroup_procs(const std::string& dir, std::vector<pid_t>& out, size_t cap, int procs_fd,
                          bool no_sub_folder) {
    if (out.size() >= cap) return;
    // A line per pid ("4194304\n" at most): one read into the buffer for most jobs, read at
    // every listing.
    char few[256];
    ssize_t n = procs_fd < 0 ? -1 : ::pread(procs_fd, few, sizeof few, 0);
    Result<std::string> held = fail("not held");
    if (n >= 0 && static_cast<size_t>(n) < sizeof few) {
        add_pids(std::string_view(few, static_cast<size_t>(n)), out, cap);
    } else if (n > 0 && (held = pread_kernel_text(procs_fd, 16))) {
        add_pids(*held, out, cap);
    } else if (auto text = read_file(dir + "/cgroup.procs")) {
        add_pids(*text, out, cap);
    }
    // Nested cgroups a member made for itself still belong to the job. A cgroup folder's link
    // count is 2 plus its sub-folders: most jobs have none, and need no listing.
    if (no_sub_folder) return;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && st.st_nlink <= 2) return;
    if (auto d = DirListing::open(dir)) {
        while (auto e = d->next())
            if (e->type == EntryType::Folder) collect_cgroup_procs(dir + "/" + e->name, out, cap);
    }
}

bool cgroup_populated(const std::string& dir) {
    auto text = read_file(dir + "/cgroup.events");
    if (!text) return false;
    return text->find("populated 1") != std::string::npos;
}

// Removes a cgroup and the cgroups below it, deepest first. True when dir is gone.
bool remove_cgroup_tree(const std::string& dir) {
    std::vector<std::string> subs;
    if (auto d = DirListing::open(dir)) {
        while (auto e = d->next())
            if (e->type == EntryType::Folder) subs.push_back(dir + "/" + e->name);
    }
    for (const auto& s : subs) remove_cgroup_tree(s);
    return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

// Writes "1" to a cgroup's cgroup.kill: the kernel then kills every member, nested cgroups too.
// The OS error number when the write failed.
int write_cgroup_kill(const std::string& dir) {
    UniqueFd fd(::open((dir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return errno;
    if (::write(fd.get(), "1", 1) != 1) return errno;
    return 0;
}

// SIGKILL to every member a cgroup lists, when its cgroup.kill could not be written. Each goes
// through a pidfd, never by bare pid, and only once the cgroup lists that pid again after its
// pidfd was opened: a member that ended since the first listing may have handed its pid on, and
// the pidfd then names whoever has it now. A pid listed after the open names the pidfd's own
// process (or one that has ended since, which the signal cannot reach). Pidfds are opened a
// batch at a time; out of descriptors, one is opened again through the reserve, when one is given.
void signal_cgroup_members(const std::string& dir, int procs_fd, DescriptorReserve* reserve,
                           const TreeFault* fault) {
    constexpr size_t kBatch = 16;
    auto open_member = [&](pid_t pid) {
        if (int e = fault && *fault ? (*fault)(TreeStep::member_open, pid) : 0) {
            errno = e;
            return UniqueFd();
        }
        return UniqueFd(pidfd_open_fd(pid));
    };
    auto listed = [&](pid_t pid, int held_procs) {
        std::vector<pid_t> now;
        collect_cgroup_procs(dir, now, kMaxJobIds, held_procs);
        return std::find(now.begin(), now.end(), pid) != now.end();
    };
    std::vector<pid_t> members;
    collect_cgroup_procs(dir, members, kMaxJobIds, procs_fd);
    for (size_t from = 0; from < members.size(); from += kBatch) {
        std::vector<std::pair<pid_t, UniqueFd>> opened;
        for (size_t i = from; i < std::min(members.size(), from + kBatch); ++i) {
            const pid_t pid = members[i];
            UniqueFd fd = open_member(pid);
            if (fd) {
                opened.emplace_back(pid, std::move(fd));
            } else if (errno == EMFILE && reserve) {
                // Apart from the program's descriptors: open, check and signal there at once.
                (void)reserve->retry_os([&] {
                    UniqueFd apart(pidfd_open_fd(pid));
                    if (!apart) return errno;
                    if (!listed(pid, -1)) return 0;
                    return pidfd_signal(apart.get(), SIGKILL) == 0 ? 0 : errno;
                });
            }
        }
        std::vector<pid_t> still;
        collect_cgroup_procs(dir, still, kMaxJobIds, procs_fd);
        for (auto& [pid, fd] : opened) {
            if (std::find(still.begin(), still.end(), pid) != still.end())
                (void)pidfd_signal(fd.get(), SIGKILL);
        }
    }
}

// Kills everything in a cgroup and removes it once empty, waiting at most `wait`. False when it
// is still there (its kill failed, or it did not empty in time): a later sweep tries again.
bool kill_and_remove_cgroup(const std::string& dir, milliseconds wait) {
    if (write_cgroup_kill(dir) != 0) {
        signal_cgroup_members(dir);
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (cgroup_populated(dir) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(2));
    }
    return remove_cgroup_tree(dir);
}

// ---------------------------------------------------------------- instance cgroups

std::optional<std::string> own_cgroup_dir() {
    auto mountinfo = read_file("/proc/self/mountinfo");
    auto cgroup = read_file("/proc/self/cgroup");
    if (!mountinfo || !cgroup) return std::nullopt;
    auto mount = parse_cgroup2_mount(*mountinfo);
    auto path = parse_unified_cgroup_path(*cgroup);
    if (!mount || !path) return std::nullopt;
    return cgroup_folder(*mount, *path);
}

namespace {

// An instance cgroup locked by its owner (held while it lives).
bool instance_locked(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace

void sweep_instances_in(const std::string& own_dir, milliseconds wait) {
    auto d = DirListing::open(own_dir);
    if (!d) return;
    std::vector<std::string> dead;
    while (auto e = d->next()) {
        auto owner = parse_owner_name(e->name, kInstancePrefix);
        if (e->type == EntryType::Folder && owner && !owner_alive(*owner))
            dead.push_back(own_dir + "/" + e->name);
    }
    for (const auto& dir : dead) {
        // Its pid is read in this pid namespace; an owner in another one may be alive.
        if (!instance_locked(dir)) kill_and_remove_cgroup(dir, wait);
    }
}

}  // namespace qv::cgroup_jobs
