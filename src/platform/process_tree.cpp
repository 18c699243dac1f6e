#include "platform/process_tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/os_error.hpp"
#include "platform/cgroup_jobs.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/per_process.hpp"
#include "platform/pidfd.hpp"
#include "platform/proc.hpp"
#include "platform/process_tree_session.hpp"
#include "platform/spawn.hpp"
#include "platform/text_lines.hpp"
#include "platform/tree_guard.hpp"
#include "platform/tree_slot.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

namespace fs = std::filesystem;
using cgroup_jobs::collect_cgroup_procs;
using cgroup_jobs::kill_and_remove_cgroup;
using cgroup_jobs::kInstancePrefix;
using cgroup_jobs::kMaxJobIds;
using cgroup_jobs::kRecordPrefix;
using cgroup_jobs::own_cgroup_dir;
using cgroup_jobs::owner_name;
using cgroup_jobs::remove_cgroup_tree;
using cgroup_jobs::self_name;
using cgroup_jobs::signal_cgroup_members;
using cgroup_jobs::sweep_instances_in;
using cgroup_jobs::write_cgroup_kill;
using cgroup_jobs::write_text;
using session_tree::keeper_tree_members;
using session_tree::kill_session_trees;
using session_tree::record_text;
using session_tree::scan_members;
using session_tree::session_members;
using session_tree::SessionRoot;
using session_tree::walk_keeper_tree;
using session_tree::walk_members;
using std::chrono::milliseconds;
using tree_guard::guard_main;
using tree_guard::thread_count;

// One job of the table.
struct tree_slot::Job {
    TreeBackend backend = TreeBackend::session;
    std::string cgroup_dir;  // cgroup backend
    // Held open for the passes that list members every few seconds: a read through it skips the
    // path walk and the open of a fresh file each time. Invalid when it could not be opened.
    UniqueFd procs;
    // The listings' proof that no member ran (see list_tree_members): its cpu.stat, held; the
    // usage read at the listing `usage_read` that last read every member's stat, the members
    // listed then, and the last listing that found the usage the same.
    UniqueFd cpu_stat;
    std::optional<uint64_t> usage;
    uint64_t usage_read = 0;
    uint64_t usage_seen = 0;
    std::vector<pid_t> listed;
    int32_t root = 0;
    uint64_t root_start = 0;  // 0: not known, and then no process is taken for the root
    // Session backend: the root is the tree's keeper (see keeper_program.hpp), which ends its tree
    // when asked on its asks; false for a process owned after its start. Its pidfd, held so that
    // a stopped keeper is continued with no new descriptor and never another process (the one
    // its Child has).
    bool keeper = false;
    std::shared_ptr<const UniqueFd> keeper_fd;
    UniqueFd asks;
    UniqueFd inner_fd;  // the keeper proper, below the root (see quorvane-keeper)
    // The keeper proper's pid, start time and children file, held for the listings: the command
    // and the tree's orphans are its children (see walk_keeper_tree).
    int32_t inner = 0;
    uint64_t inner_start = 0;
    UniqueFd inner_children;
    // Asked to end its tree: a later kill, while the keeper has not exited, ends the keeper
    // proper by force, and the keeper of last resort ends what it left.
    bool asked = false;
    // The pid shown for the tree and its start time: a keeper's command, else the root.
    int32_t shown = 0;
    uint64_t shown_start = 0;
    bool confirmed = false;  // own_process_tree has been called for it
};

namespace {

using Job = tree_slot::Job;

// A start time no root has: the name of a tree that is not there.
constexpr uint64_t kNoTree = UINT64_MAX;

SessionRoot session_root_of(const Job& job) {
    return {job.root, job.root_start};
}

// Set once the job is in the table, so a listing reads it without the table's lock.
session_tree::KeeperTree keeper_tree_of(const Job& job) {
    return {session_root_of(job),
            job.keeper_fd ? job.keeper_fd->get() : -1,
            {job.inner, job.inner_start},
            job.inner_fd.get(),
            job.inner_children.get()};
}

// The keeper proper's start time and children file, opened while its pidfd shows it has not
// ended, so that they are its own whoever gets its pid later.
void hold_keeper_proper(Job& job, pid_t pid) {
    job.inner = pid;
    if (pid <= 0 || !job.inner_fd) return;
    auto st = read_proc_stat(pid);
    UniqueFd children(::open(
        ("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children").c_str(),
        O_RDONLY | O_CLOEXEC));
    pollfd exited{job.inner_fd.get(), POLLIN, 0};
    if (::poll(&exited, 1, 0) != 0) return;
    if (st) job.inner_start = st->starttime;
    job.inner_children = std::move(children);
}

// The record is read only by our guard and by a later sweep: no need to flush it to disk.
class UnflushedFileOps : public FileOps {
  public:
    Status flush(int) override { return {}; }
    Status flush_dir(const fs::path&) override { return {}; }
};

// ---------------------------------------------------------------- process-wide state

// Where job cgroups go; decided at first use (and again after close_process_trees).
struct CgroupHome {
    std::mutex mutex;
    // Given by the guard's start or a sweep; until then the wait a first sweep would use.
    std::atomic<milliseconds::rep> cleanup_wait{milliseconds(2000).count()};
    bool decided = false;
    std::string own_dir;       // our own cgroup, where instance cgroups live
    std::string instance_dir;  // empty: the cgroup backend is unavailable
    // Locked while the instance cgroup is ours: an owner whose pid names something else in a
    // sweeper's pid namespace still shows it lives.
    std::shared_ptr<const UniqueFd> instance_lock;
    UniqueFd instance_stat;  // its cgroup.stat, held for the listings
    UniqueFd instance_cpu;   // its cpu.stat, likewise
    std::atomic<uint64_t> next_job{1};
};

void close_at_exit() {
    close_process_trees();
}

struct TreeTable {
    // An orderly exit ends the trees still owned, as closing the last job handles does.
    TreeTable() { std::atexit(close_at_exit); }

    std::mutex mutex;          // leaf lock: only job calls are made while it is held
    std::mutex listing_mutex;  // taken before `mutex`, by the listings alone
    // What the listings keep of the members (under listing_mutex).
    MemberObservations members{128};
    // The instance cgroup's CPU usage at the listing `instance_read` (see list_tree_members).
    std::optional<uint64_t> instance_usage;
    uint64_t instance_read = 0;
    std::map<uint32_t, std::shared_ptr<Job>> trees;
    // A keeper's command's pid to its keeper's, under which the tree is in `trees`.
    std::map<uint32_t, uint32_t> shown_roots;
    std::set<uint32_t> killed_roots;
    // The members of ended keeper trees that refused the kill, by the pid shown, until taken.
    std::map<uint32_t, std::vector<uint32_t>> refused;
    std::vector<std::string> doomed;  // killed job cgroups not yet removed
    std::optional<fs::path> record_file;
    // The retry of a kill that ran out of descriptors (a session kill's scan and signals, a
    // member's pidfd, the root's stat): apart from the program's descriptors, else with these
    // let go.
    DescriptorReserve reserve{4};
    TreeFault fault;  // tests: comes before the steps TreeStep names
};

// A tree as a pid names it: by its root's pid (and start time), or by its keeper's command's.
struct Named {
    uint32_t key = 0;  // its place in `trees`
    std::shared_ptr<Job> job;
    uint64_t start = 0;  // the start time that names it under that pid
};

std::optional<Named> find_tree(TreeTable& t, uint32_t pid) {
    if (auto it = t.trees.find(pid); it != t.trees.end())
        return Named{pid, it->second, it->second->root_start};
    auto shown = t.shown_roots.find(pid);
    if (shown == t.shown_roots.end()) return std::nullopt;
    auto it = t.trees.find(shown->second);
    if (it == t.trees.end() || it->second->shown != static_cast<int32_t>(pid)) return std::nullopt;
    return Named{it->first, it->second, it->second->shown_start};
}

// What an ended keeper's tree left: the pids its keeper of last resort wrote on the asks (see
// quorvane-keeper's last_resort), at most 64.
std::vector<uint32_t> refused_members(const Job& job) {
    std::vector<uint32_t> out;
    if (!job.keeper || !job.asks) return out;
    int32_t pids[64];
    ssize_t n = ::recv(job.asks.get(), pids, sizeof pids, MSG_DONTWAIT);
    for (ssize_t i = 0; n > 0 && i < n / static_cast<ssize_t>(sizeof pids[0]); ++i)
        if (pids[i] > 0) out.push_back(static_cast<uint32_t>(pids[i]));
    return out;
}

void forget_tree(TreeTable& t, uint32_t key) {
    auto it = t.trees.find(key);
    if (it == t.trees.end()) return;
    if (auto left = refused_members(*it->second); !left.empty()) {
        if (t.refused.size() >= 64) t.refused.erase(t.refused.begin());  // never taken
        t.refused[static_cast<uint32_t>(it->second->shown)] = std::move(left);
    }
    auto shown = t.shown_roots.find(static_cast<uint32_t>(it->second->shown));
    if (shown != t.shown_roots.end() && shown->second == key) t.shown_roots.erase(shown);
    t.trees.erase(it);
}

// The guard of this process: its pipe's write end (closing it is the guard's signal) and the
// guard itself, waited for only when it is let go.
struct GuardHandle {
    std::mutex mutex;
    UniqueFd signal_end;
    Child guard;
};

PerProcess<CgroupHome> g_home;
PerProcess<TreeTable> g_table;
PerProcess<GuardHandle> g_guard;
std::atomic<bool> g_force_session{false};

std::string instance_dir() {
    CgroupHome& home = g_home.get();
    std::lock_guard lock(home.mutex);
    if (home.decided) return home.instance_dir;
    home.decided = true;
    auto own = own_cgroup_dir();
    if (!own) return {};
    home.own_dir = *own;
    sweep_instances_in(home.own_dir, milliseconds(home.cleanup_wait.load()));
    std::string dir = home.own_dir + "/" + owner_name(kInstancePrefix, self_name());
    if (::mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) return {};
    // cgroup.kill (Linux 5.14) is what makes a job killable in one step.
    if (::access((dir + "/cgroup.kill").c_str(), W_OK) != 0 ||
        ::access((dir + "/cgroup.procs").c_str(), W_OK) != 0) {
        ::rmdir(dir.c_str());
        return {};
    }
    home.instance_lock =
        std::make_shared<const UniqueFd>(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (*home.instance_lock) (void)::flock(home.instance_lock->get(), LOCK_EX | LOCK_NB);
    home.instance_stat = UniqueFd(::open((dir + "/cgroup.stat").c_str(), O_RDONLY | O_CLOEXEC));
    home.instance_cpu = UniqueFd(::open((dir + "/cpu.stat").c_str(), O_RDONLY | O_CLOEXEC));
    home.instance_dir = dir;
    return dir;
}

Result<std::shared_ptr<Job>> new_cgroup_job(const std::string& instance) {
    auto job = std::make_shared<Job>();
    job->backend = TreeBackend::cgroup;
    CgroupHome& home = g_home.get();
    job->cgroup_dir = instance + "/job-" + std::to_string(home.next_job.fetch_add(1));
    if (::mkdir(job->cgroup_dir.c_str(), 0755) < 0) return fail_os(errno);
    job->procs =
        UniqueFd(::open((job->cgroup_dir + "/cgroup.procs").c_str(), O_RDONLY | O_CLOEXEC));
    job->cpu_stat = UniqueFd(::open((job->cgroup_dir + "/cpu.stat").c_str(), O_RDONLY | O_CLOEXEC));
    return job;
}

// Under the table lock, before the root can have been reaped (its waiter is not yet made), so
// the process at pid is the root. Out of descriptors the stat is read again through the
// reserve; a start time that still cannot be read leaves the root unknown.
void set_root(TreeTable& t, Job& job, pid_t pid) {
    job.root = pid;
    Result<std::optional<ProcStat>, int> st = std::optional<ProcStat>();
    t.reserve.retry_os([&] {
        int faulted = t.fault ? t.fault(TreeStep::root_stat, pid) : 0;
        st = faulted ? fail_with(faulted) : read_proc_stat_checked(pid);
        return st ? 0 : st.error();
    });
    if (st && *st) job.root_start = (*st)->starttime;
}

// The root's stat (none when its pid names no process), read again through the reserve when
// descriptors have run out; the OS error number when it still cannot be read.
Result<std::optional<ProcStat>, int> read_root(DescriptorReserve& reserve, const Job& job) {
    Result<std::optional<ProcStat>, int> root = std::optional<ProcStat>();
    reserve.retry_os([&] {
        root = read_proc_stat_checked(job.root);
        return root ? 0 : root.error();
    });
    return root;
}

bool is_the_root(const Job& job, const ProcStat& st) {
    return job.root_start != 0 && st.starttime == job.root_start;
}

// The root still runs as the process we started; taken as running when that cannot be told.
bool root_alive(DescriptorReserve& reserve, const Job& job) {
    if (job.root_start == 0) return true;
    auto root = read_root(reserve, job);
    if (!root) return true;
    return *root && !is_gone_state((*root)->state) && is_the_root(job, **root);
}

// The process now at pid (exited but not yet reaped included) is the job's root: a pending job
// left by a root that is long gone must not be taken for a new process that reused its pid.
bool is_root_of(const Job& job, uint32_t pid) {
    auto st = read_proc_stat(static_cast<pid_t>(pid));
    return st && st->starttime == job.root_start;
}

// --- under the table lock ---

void retry_doomed(TreeTable& t) {
    std::erase_if(t.doomed, [](const std::string& dir) { return remove_cgroup_tree(dir); });
}

// 0, or the OS error number of a kill that did not take: the job must then stay in the table,
// so that a later kill finds it and tries again. A failed cgroup.kill still signals the
// members the job can list (its held cgroup.procs reads without a new descriptor).
int kill_job(TreeTable& t, Job& job) {
    if (job.keeper) {
        // The keeper ends its tree and then exits as its command did: an exit already made
        // means its tree is gone. One that was stopped from outside is continued first, or the
        // ask would wait for whoever continues it.
        if (t.fault) {
            if (int e = t.fault(TreeStep::member_signal, job.shown)) return e;
        }
        if (job.keeper_fd && *job.keeper_fd) (void)pidfd_signal(job.keeper_fd->get(), SIGCONT);
        if (job.inner_fd) (void)pidfd_signal(job.inner_fd.get(), SIGCONT);
        if (!job.asks) return EBADF;
        const char ask = 'k';
        ssize_t n = ::send(job.asks.get(), &ask, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A keeper that has gone reads no ask; one whose asks are full has been asked already.
        int error = n == 1 || errno == EPIPE || errno == ECONNRESET || errno == EAGAIN ? 0 : errno;
        // Asked before and still there: it does not end its tree (a debugger holds it, it
        // hangs). Ended by force, it leaves the tree to the keeper of last resort, which ends
        // it, and the command dies with it.
        if (job.asked && job.inner_fd) (void)pidfd_signal(job.inner_fd.get(), SIGKILL);
        job.asked = job.asked || error == 0;
        return error;
    }
    if (job.backend == TreeBackend::session) {
        return t.reserve.retry_os(
            [&] { return kill_session_trees({session_root_of(job)}, &t.fault); });
    }
    int error = t.fault ? t.fault(TreeStep::cgroup_kill, job.root) : 0;
    if (error == 0) error = write_cgroup_kill(job.cgroup_dir);
    if (error != 0) {
        signal_cgroup_members(job.cgroup_dir, job.procs.get(), &t.reserve, &t.fault);
        return error;
    }
    // Members end asynchronously; the folder goes once they have.
    if (!remove_cgroup_tree(job.cgroup_dir)) t.doomed.push_back(job.cgroup_dir);
    return 0;
}

void write_record(TreeTable& t) {
    if (!t.record_file) return;
    std::vector<SessionRoot> roots;
    // A keeper ends its own tree when this program is gone: only trees without one are recorded.
    for (const auto& [pid, job] : t.trees) {
        if (job->backend == TreeBackend::session && !job->keeper)
            roots.push_back(session_root_of(*job));
    }
    // No such tree: no record. This is also what the exit handler leaves, and it runs after
    // the crypto library's own exit handler, whose random bytes a new temporary name would need.
    if (roots.empty()) {
        ::unlink(t.record_file->c_str());
        return;
    }
    static UnflushedFileOps ops;
    (void)replace_file_atomic(*t.record_file, record_text(roots), ops);
}

bool same_root(const Job& a, const Job& b) {
    return a.root == b.root && a.root_start == b.root_start;
}

// Enters job under pid; a job it replaces is killed, as closing its last handle would, unless
// it is the same session (then killing it would kill the new job's root).
void install(TreeTable& t, uint32_t pid, std::shared_ptr<Job> job) {
    std::shared_ptr<Job> old;
    if (auto it = t.trees.find(pid); it != t.trees.end()) old = it->second;
    forget_tree(t, pid);
    t.trees[pid] = job;
    t.killed_roots.erase(pid);
    if (job->shown > 0 && job->shown != job->root) {
        t.shown_roots[static_cast<uint32_t>(job->shown)] = pid;
        t.killed_roots.erase(static_cast<uint32_t>(job->shown));
    }
    // A replaced job that cannot be killed now is left to the instance cgroup's kill at exit.
    if (old && !(old->backend == TreeBackend::session && same_root(*old, *job)))
        (void)kill_job(t, *old);
    if (job->backend == TreeBackend::session || (old && old->backend == TreeBackend::session)) {
        write_record(t);
    }
}

// Nothing of the job is left: its root is reaped (its pid no longer names it) and no member
// remains. False when that cannot be told.
bool job_gone(TreeTable& t, const Job& job) {
    if (job.keeper && job.keeper_fd && *job.keeper_fd) {
        // It ended its tree before it exited.
        pollfd exited{job.keeper_fd->get(), POLLIN, 0};
        return ::poll(&exited, 1, 0) == 1;
    }
    auto root = read_root(t.reserve, job);
    if (!root || (*root && is_the_root(job, **root))) return false;
    if (job.backend == TreeBackend::cgroup) {
        if (!job.procs) return false;
        auto held = pread_to_end(job.procs.get());
        return held && held->find_first_not_of(" \n") == std::string::npos;
    }
    std::optional<std::vector<ProcStat>> members;
    t.reserve.retry_os([&] {
        auto scanned = scan_members({session_root_of(job)});
        if (!scanned) return scanned.error();
        members = std::move(*scanned);
        return 0;
    });
    return members && members->empty();
}

void forget_ended_keepers(TreeTable& t) {
    std::vector<uint32_t> ended;
    for (const auto& [key, job] : t.trees)
        if (job->keeper && job->asked && job_gone(t, *job)) ended.push_back(key);
    for (uint32_t key : ended) forget_tree(t, key);
}

}  // namespace

// ---------------------------------------------------------------- the spawn seam

namespace tree_slot {

bool Slot::keeper() const {
    return job && job->keeper;
}

Result<Slot> open_slot() {
    Slot slot;
    std::string instance = g_force_session ? std::string() : instance_dir();
    if (instance.empty()) {
        slot.job = std::make_shared<Job>();
        slot.job->keeper = true;
        return slot;
    }
    auto job = new_cgroup_job(instance);
    if (!job) return fail(job.error());
    slot.cgroup = UniqueFd(::open((*job)->cgroup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!slot.cgroup) {
        int e = errno;
        ::rmdir((*job)->cgroup_dir.c_str());
        return fail_os(e);
    }
    slot.job = std::move(*job);
    return slot;
}

void commit_slot(Slot slot, pid_t pid, std::shared_ptr<const UniqueFd> pidfd, KeeperStart keeper) {
    Job& job = *slot.job;
    if (job.keeper) {
        job.keeper_fd = std::move(pidfd);
        job.asks = std::move(keeper.asks);
        job.inner_fd = std::move(keeper.keeper);
        hold_keeper_proper(job, keeper.keeper_pid);
    }
    TreeTable& t = g_table.get();
    std::lock_guard lock(t.mutex);
    set_root(t, job, pid);
    job.shown = job.keeper && keeper.command > 0 ? keeper.command : pid;
    // A command whose start time could not be read is still named apart from a later process.
    job.shown_start =
        job.shown == pid || keeper.command_start == 0 ? job.root_start : keeper.command_start;
    install(t, static_cast<uint32_t>(pid), std::move(slot.job));
}

void abandon_slot(Slot slot) {
    if (slot.job && slot.job->backend == TreeBackend::cgroup) ::rmdir(slot.job->cgroup_dir.c_str());
}

}  // namespace tree_slot

// ---------------------------------------------------------------- the interface

TreeBackend process_tree_backend() {
    if (g_force_session) return TreeBackend::session;
    return instance_dir().empty() ? TreeBackend::session : TreeBackend::cgroup;
}

void force_session_backend(bool on) {
    g_force_session = on;
}

void set_tree_fault(TreeFault fault) {
    TreeTable& t = g_table.get();
    std::lock_guard lock(t.mutex);
    t.fault = std::move(fault);
}

Status own_process_tree(uint32_t pid) {
    if (static_cast<int32_t>(pid) <= 0) return fail("invalid child process id");
    TreeTable& t = g_table.get();
    {
        std::lock_guard lock(t.mutex);
        auto named = find_tree(t, pid);
        // A keeper's tree, named by the pid its spawn answered: its keeper is not yet waited
        // for, whether or not its command still runs.
        if (named && !named->job->confirmed && named->job->keeper) {
            named->job->confirmed = true;
            return {};
        }
        auto it = t.trees.find(pid);
        // A spawn whose root's start time could not be read: its child is not yet waited for,
        // so the process at pid is still the one spawned.
        if (it != t.trees.end() && !it->second->confirmed && it->second->root_start == 0)
            set_root(t, *it->second, static_cast<pid_t>(pid));
        if (it != t.trees.end() && !it->second->confirmed && is_root_of(*it->second, pid)) {
            it->second->confirmed = true;  // spawned into its job already
            return {};
        }
    }

    std::shared_ptr<Job> job;
    std::string instance = g_force_session ? std::string() : instance_dir();
    if (!instance.empty()) {
        auto made = new_cgroup_job(instance);
        if (!made) return fail(made.error());
        job = std::move(*made);
        if (auto s = write_text(job->cgroup_dir + "/cgroup.procs", std::to_string(pid)); !s) {
            ::rmdir(job->cgroup_dir.c_str());
            return s;
        }
    } else {
        job = std::make_shared<Job>();
        auto st = read_proc_stat(static_cast<pid_t>(pid));
        if (!st || is_gone_state(st->state)) return fail_os(ESRCH);
    }
    job->confirmed = true;

    std::lock_guard lock(t.mutex);
    set_root(t, *job, static_cast<pid_t>(pid));
    install(t, pid, std::move(job));
    return {};
}

KillStatus kill_process_tree(TreeRef tree) {
    const uint32_t pid = tree.pid;
    TreeTable& t = g_table.get();
    std::lock_guard lock(t.mutex);
    retry_doomed(t);
    forget_ended_keepers(t);
    auto named = find_tree(t, pid);
    if (!named) return {};
    std::shared_ptr<Job> job = named->job;
    // A tree named without its root's identity is unknown: nothing can be told killed.
    if (tree.start == kNoTree) return fail_with(ESRCH);
    // A tree that a new root under the same pid has replaced: the one asked for is gone.
    if (tree.start != 0 && named->start != tree.start) return {};
    // A keeper that has exited has ended its tree: nothing is left to ask or end.
    if (job->keeper && job_gone(t, *job)) {
        forget_tree(t, named->key);
        return {};
    }
    // A root that already ended by itself keeps its own exit status.
    if (root_alive(t.reserve, *job)) t.killed_roots.insert(pid);
    int error = kill_job(t, *job);
    // Kept for the next kill while its failure may pass; one that cannot is answered once.
    if (error != 0 && kill_error_may_pass(error) && !job_gone(t, *job)) return fail_with(error);
    // An asked keeper's tree is kept until the keeper has exited: the next kill (a stop's
    // forced stage) ends what is left, however the keeper fares.
    if (job->keeper && error == 0 && !job_gone(t, *job)) return {};
    forget_tree(t, named->key);
    if (job->backend == TreeBackend::session) write_record(t);
    if (error != 0 && !job_gone(t, *job)) return fail_with(error);
    return {};
}

TreeRef owned_tree(uint32_t pid) {
    TreeTable& t = g_table.get();
    std::lock_guard lock(t.mutex);
    auto named = find_tree(t, pid);
    if (!named || named->start == 0) return TreeRef(pid, kNoTree);
    return TreeRef(pid, named->start);
}

std::optional<std::string> tree_job_folder(uint32_t pid) {
    TreeTable& t = g_table.get();
    std::lock_guard lock(t.mutex);
    auto named = find_tree(t, pid);
    if (!named || named->job->backend != TreeBackend::cgroup || named->job->keeper) return {};
    return named->job->cgroup_dir;
}

bool job_folder_emptied(const std::string& dir) {
    UniqueFd fd(::open((dir + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
    // A cgroup can only be removed once empty.
    if (!fd) return errno == ENOENT || errno == ENODEV;
    char text[128];  // "populated 0\nfrozen 0\n"
    ssize_t n = ::read(fd.get(), text, sizeof text);
    if (n < 0) return errno == ENODEV;
    return std::string_view(text, static_cast<size_t>(n)).find("populated 0") !=
           std::string_view::npos;
}

std::map<uint32_t, uint32_t> job_process_ids(const std::set<uint32_t>& roots) {
    return list_tree_members(roots).root_of;
}

namespace {

// The cgroups below the instance's (cgroup.stat's nr_descendants); none when it cannot be read.
std::optional<uint64_t> instance_descendants() {
    CgroupHome& home = g_home.get();
    std::lock_guard lock(home.mutex);
    if (!home.instance_stat) return std::nullopt;
    auto text = pread_kernel_text(home.instance_stat.get(), 0);
    if (!text) return std::nullopt;
    for (auto line : split_lines(*text)) {
        uint64_t n = 0;
        if (line.substr(0, 15) == "nr_descendants " && parse_whole_number(line.substr(15), n))
            return n;
    }
    return std::nullopt;
}

// A cgroup's cpu.stat usage_usec (its first line): what every process in it and below it has
// run, to the microsecond.
std::optional<uint64_t> cpu_usage(int fd) {
    char buf[64];
    ssize_t n = fd < 0 ? -1 : ::pread(fd, buf, sizeof buf, 0);
    std::string_view text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    uint64_t usec = 0;
    size_t end = text.find('\n');
    if (text.substr(0, 11) != "usage_usec " || end == std::string_view::npos ||
        !parse_whole_number(text.substr(11, end - 11), usec))
        return std::nullopt;
    return usec;
}

std::optional<uint64_t> instance_usage() {
    CgroupHome& home = g_home.get();
    std::lock_guard lock(home.mutex);
    return cpu_usage(home.instance_cpu.get());
}

// The listing since which none of the job's members can have run (0: they may have, and this
// listing reads their stats; the job's usage is then read anew first).
uint64_t quiet_since(Job& job, const std::vector<pid_t>& members, bool instance_quiet,
                     uint64_t listing) {
    bool same = job.usage && members == job.listed;
    if (!same || !instance_quiet) {
        auto usage = cpu_usage(job.cpu_stat.get());
        if (!same || usage != job.usage) {
            job.usage = usage;
            job.listed = members;
            job.usage_read = job.usage_seen = listing;
            return 0;
        }
    }
    job.usage_seen = listing;
    return job.usage_read;
}

}  // namespace

TreeMembers list_tree_members(const std::set<uint32_t>& roots, bool children_files_hidden) {
    TreeMembers found;
    for (uint32_t r : roots) found.root_of[r] = r;
    TreeTable& t = g_table.get();
    // One listing at a time. The table's lock is held only to read the cgroups' member lists:
    // no kill or spawn waits behind the members' own files.
    std::lock_guard listing(t.listing_mutex);
    found.listing = t.members.listing();
    if (roots.empty()) {
        t.members.sweep();  // nothing runs: nothing stays held
        return found;
    }
    struct CgroupMembers {
        uint32_t root;
        std::vector<pid_t> pids;
        uint64_t quiet_since;
    };
    std::vector<CgroupMembers> cgroups;
    std::vector<std::pair<uint32_t, std::shared_ptr<const Job>>> sessions;
    {
        std::lock_guard lock(t.mutex);
        retry_doomed(t);
        // A cgroup's usage grows with every microsecond any process in it or below it runs, and
        // a fork, an exec, an exit or a tick of CPU takes more. While a job's stays the same and
        // its cgroup.procs lists the same pids, no member has run since their stats were read, so
        // only their memory, which reclaim changes while they sleep, is read again (statm). The
        // instance cgroup's usage, read first, says so of every job at once.
        auto instance_now = instance_usage();
        bool instance_quiet = instance_now && instance_now == t.instance_usage;
        // Nested cgroups a member made for itself: none while the instance holds no more cgroups
        // than the jobs' folders, so no job's folder needs a look. One read for every job; a job
        // made meanwhile, not yet in the table, only makes the count differ.
        std::optional<bool> no_sub_folder;
        auto none_nested = [&] {
            if (no_sub_folder) return *no_sub_folder;
            size_t folders = t.doomed.size();
            for (const auto& [pid, job] : t.trees) folders += job->backend == TreeBackend::cgroup;
            auto descendants = instance_descendants();
            return *(no_sub_folder = descendants && *descendants == folders);
        };
        for (uint32_t root : roots) {
            auto named = find_tree(t, root);
            if (!named) continue;
            const Job& job = *named->job;
            if (job.backend == TreeBackend::session) {
                sessions.emplace_back(root, named->job);
                continue;
            }
            found.job_folder.emplace(root, job.cgroup_dir);
            std::vector<pid_t> members;
            collect_cgroup_procs(job.cgroup_dir, members, kMaxJobIds, job.procs.get(),
                                 none_nested());
            uint64_t since =
                quiet_since(*named->job, members,
                            instance_quiet && job.usage_seen == t.instance_read, found.listing);
            cgroups.push_back({root, std::move(members), since});
        }
        t.instance_usage = instance_now;
        t.instance_read = found.listing;
    }
    auto add = [&](uint32_t root, ProcStat st) {
        auto pid = static_cast<uint32_t>(st.pid);
        found.root_of[pid] = root;
        if (uint64_t since = t.members.since(st.pid)) found.since[pid] = since;
        found.stat.insert_or_assign(pid, std::move(st));
    };
    for (const auto& job : cgroups) {
        for (pid_t pid : job.pids) {
            found.root_of[static_cast<uint32_t>(pid)] = job.root;
            if (auto st = t.members.read_job_member(pid, job.quiet_since);
                st && !is_gone_state(st->state))
                add(job.root, std::move(*st));
        }
    }
    std::optional<std::vector<ProcStat>> scan;  // one for every session tree, where needed
    for (const auto& [root, job] : sessions) {
        const bool hidden = children_files_hidden || scan;
        auto walked = job->keeper
                          ? walk_keeper_tree(keeper_tree_of(*job), kMaxJobIds, hidden, t.members)
                          : walk_members(session_root_of(*job), kMaxJobIds, hidden, t.members);
        if (!walked) {
            if (!scan) scan = list_processes();
            walked = job->keeper ? keeper_tree_members(keeper_tree_of(*job), *scan)
                                 : session_members({session_root_of(*job)}, *scan);
            if (walked->size() > kMaxJobIds) walked->resize(kMaxJobIds);
        }
        for (auto& st : *walked) add(root, std::move(st));
    }
    t.members.sweep();
    return found;
}

std::vector<uint32_t> take_refused_members(uint32_t pid) {
    TreeTable& t = g_table.get();
    std::lock_guard lock(t.mutex);
    auto it = t.refused.find(pid);
    if (it == t.refused.end()) return {};
    std::vector<uint32_t> out = std::move(it->second);
    t.refused.erase(it);
    return out;
}

std::optional<int> tree_exit_code(uint32_t root, const ExitStatus& status) {
    bool marked;
    {
        TreeTable& t = g_table.get();
        std::lock_guard lock(t.mutex);
        marked = t.killed_roots.erase(root) > 0;
    }
    if (status.code) return status.code;
    if (status.signal == SIGKILL && marked) return 1;
    return std::nullopt;
}

Status start_tree_guard(const fs::path& runtime_dir, milliseconds cleanup_wait) {
    if (thread_count() > tree_guard::threads_at_load())
        return fail("the tree guard must start before any other thread");
    // Its records say which sessions to kill: only a folder no one else can write into.
    if (auto s = ensure_private_dir(runtime_dir); !s) return s;
    sweep_dead_instances(runtime_dir, cleanup_wait);
    std::string instance = instance_dir();
    fs::path record = runtime_dir / owner_name(kRecordPrefix, self_name());

    int p[2];
    if (::pipe2(p, O_CLOEXEC) < 0) return fail_os(errno);
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(p[0]);
        ::close(p[1]);
        return fail_os(e);
    }
    if (pid == 0) {
        ::close(p[1]);
        guard_main(p[0], instance, record.string(), cleanup_wait);
    }
    ::close(p[0]);
    {
        // Kept open until this process ends or lets the guard go.
        GuardHandle& g = g_guard.get();
        std::lock_guard lock(g.mutex);
        g.signal_end = UniqueFd(p[1]);
        g.guard = Child(pid, UniqueFd(pidfd_open_fd(pid)));
    }
    TreeTable& t = g_table.get();
    {
        std::lock_guard lock(t.mutex);
        t.record_file = record;
        write_record(t);
    }
    return {};
}

void sweep_dead_instances(const std::optional<fs::path>& runtime_dir, milliseconds wait) {
    g_home.get().cleanup_wait.store(wait.count());
    if (auto own = own_cgroup_dir()) sweep_instances_in(*own, wait);
    if (runtime_dir) tree_guard::sweep_dead_records(*runtime_dir);
}

void close_process_trees() {
    TreeTable& t = g_table.get();
    std::vector<std::string> dirs;
    {
        std::lock_guard lock(t.mutex);
        // What cannot be killed one by one goes with the instance cgroup's kill below; a
        // session tree whose kill may yet pass stays recorded, for the guard to end.
        std::erase_if(t.trees, [&](auto& entry) {
            auto& [pid, job] = entry;
            if (root_alive(t.reserve, *job)) t.killed_roots.insert(pid);
            int error = kill_job(t, *job);
            return !(job->backend == TreeBackend::session && kill_error_may_pass(error) &&
                     !job_gone(t, *job));
        });
        std::erase_if(t.shown_roots,
                      [&](const auto& shown) { return !t.trees.count(shown.second); });
        write_record(t);
        dirs.swap(t.doomed);
    }
    milliseconds wait(g_home.get().cleanup_wait.load());
    for (const auto& dir : dirs) kill_and_remove_cgroup(dir, wait);

    CgroupHome& home = g_home.get();
    std::lock_guard lock(home.mutex);
    if (!home.instance_dir.empty() && kill_and_remove_cgroup(home.instance_dir, wait)) {
        home.instance_dir.clear();
        home.instance_lock.reset();
        home.instance_stat.reset();
        home.instance_cpu.reset();
        home.decided = false;
    }
}

Status release_tree_guard() {
    {
        GuardHandle& g = g_guard.get();
        std::lock_guard lock(g.mutex);
        if (g.guard.valid()) {
            g.guard.kill();
            if (auto waited = g.guard.wait(); !waited) return fail(waited.error());
            g.guard = Child();
        }
        g.signal_end.reset();
    }
    close_process_trees();
    TreeTable& t = g_table.get();
    std::lock_guard lock(t.mutex);
    if (t.record_file) {
        ::unlink(t.record_file->c_str());
        t.record_file.reset();
    }
    return {};
}

}  // namespace qv
