#pragma once
// Owned process trees: the one process-wide table from the pid of each root process this program
// started to the job that holds it and everything it starts, and the operations on it.
//
// A job is a cgroup v2 under this program's instance cgroup ("quorvane-<pid>-<starttime>" under
// our own cgroup) when one can be created there: the child joins it before exec (spawn with
// SpawnOptions::new_tree), kill is cgroup.kill, members are cgroup.procs. Otherwise (the session
// back end) the spawn starts the tree's keeper in the root's place (SpawnOptions::keeper): a small
// program of ours that makes itself the child subreaper and runs the command as its only child,
// so every process of the tree whose parent ends becomes its child. Members are the keeper's
// descendants by the kernel's own parentage (never a session id, an environment or a title), its
// two processes left out (they are this program's; nothing of the user's runs in them);
// kill is an ask on the keeper's own socket (no signal a user sends can mimic it; a stopped keeper
// is continued first), and the keeper kills its children round by round, reaping each, until it
// has none, then exits as its command did. It ends its tree by itself when the command ends and
// when this program is gone. The tree is known by the keeper's pid and by its command's, the pid
// shown; every signal the keeper gets from a process goes on to the command. What it cannot end: a
// process that became another user's (a setuid helper; take_refused_members names it) and one
// started for the tree by something outside it (a D-Bus activated service). A process owned after
// its start (own_process_tree of a pid spawned without new_tree) has no keeper: its members are its
// descendants while their parents live.
//
// Kill-on-close: start_tree_guard forks a guard process that kills every tree when this program
// dies; sweep_dead_instances removes what an owner that died without its guard left behind.

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "common/result.hpp"
#include "platform/proc.hpp"
#include "platform/spawn.hpp"

namespace qv {

enum class TreeBackend { cgroup, session };

// A kill failure that may pass (out of descriptors or memory, a full process table): the tree
// is kept and its kill tried again. Any other (EPERM) never passes by itself.
inline bool kill_error_may_pass(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN;
}

// The backend new trees get: cgroup when a job cgroup can be created under our instance cgroup.
TreeBackend process_tree_backend();

// Forces the session backend for trees made from now on (tests); false restores the automatic
// choice. Trees already in the table keep their backend.
void force_session_backend(bool on);

// Tests: a step of the table's own work on the OS that a fault may fail with an OS error number
// (0: the step goes on to the OS): the read of a new root's stat, each signal of a session
// tree's member by the table's kills (for a keeper's tree, the ask, at the pid it shows), the write
// of a job's cgroup.kill, and the pidfd open of each member the table then signals itself (after
// the cgroup listed it).
enum class TreeStep { root_stat, member_signal, cgroup_kill, member_open };
using TreeFault = std::function<int(TreeStep step, pid_t pid)>;
// Tests: every later such step asks `fault` first; an empty one restores the OS alone. Called
// under the table's lock: it must not call into the table.
void set_tree_fault(TreeFault fault);

// Puts the running process pid (started by us) and whatever it starts from now on into a job of
// its own. A pid read as a signed 32-bit number that is not positive fails with "invalid child
// process id". For a child spawned with new_tree this only confirms the job it already has.
// Owning a pid that is already in the table gives it a new job and kills what is left in the old
// one. Errors are OS error texts; on every failure the table is unchanged.
Status own_process_tree(uint32_t pid);

// A kill that did not take carries the OS error number (a failed cgroup.kill write, a member
// that could not be signalled).
using KillStatus = Result<void, int>;

// One tree by its root: the pid and the root's start time (clock ticks after boot, as
// /proc/PID/stat gives it), so that a kill never reaches a new tree whose root got the same pid.
// Start 0 names the tree at pid now: only for a caller whose root is not yet reaped. A tree
// whose root's start time could not be read is unknown: its kill fails with ESRCH.
struct TreeRef {
    explicit TreeRef(uint32_t pid, uint64_t start) : pid(pid), start(start) {}
    uint32_t pid;
    uint64_t start;
};

// Kills the tree and forgets it. The root is marked first, so tree_exit_code reports 1 for it.
// Without an entry (or with another root's entry under that pid) nothing happens, so a second
// call is harmless; a name without the root's identity fails (ESRCH). The members it can list are
// signalled however the kill goes. A kill that fails in a way that may pass (kill_error_may_pass)
// keeps the tree in the table and reports the error: the next kill finds the tree and tries again.
// One that cannot pass reports its error once and forgets the tree. A tree of which nothing is left
// (its root reaped, no member) is forgotten however its kill went. A keeper's tree is killed by
// asking its keeper (no scan, nothing waited for): the tree then ends, and the root's exit (as
// SIGKILL, its command's) follows. The tree stays in the table until its keeper has exited: a
// later kill asks again and ends the keeper proper by force (one a debugger holds, or that
// hangs), and the keeper of last resort ends what it left. Out of descriptors, the scan and
// signals of a tree without a keeper are tried again apart from the program's descriptors
// (DescriptorReserve::retry_os).
KillStatus kill_process_tree(TreeRef tree);

// The members of an ended keeper's tree, named by the pid shown, that refused the kill (they
// became another user's: a setuid helper) and so were left running; at most 64. Takes them away.
std::vector<uint32_t> take_refused_members(uint32_t pid);

// The tree now at pid, named by its root's start time, for a kill made later; when pid has no
// tree, or its root's start time could not be read, a name that no tree answers to.
TreeRef owned_tree(uint32_t pid);

// The cgroup folder of the job of the tree now at pid (the cgroup back end), for a wait for its
// end made after the tree is killed and forgotten; none for any other tree.
std::optional<std::string> tree_job_folder(uint32_t pid);
// True once the job cgroup at dir holds no process (cgroup.events says "populated 0"), or is
// gone. A member the kernel is still ending is counted until its files are closed.
bool job_folder_emptied(const std::string& dir);

// Every pid of roots mapped to itself, and every live member of each owned root's job mapped to
// that root (at most 4096 per job).
std::map<uint32_t, uint32_t> job_process_ids(const std::set<uint32_t>& roots);

// The same listing, as the metrics and port passes share it (nothing is signalled on it), with
// the stat of each owned tree's member that could be read: the one reading of it a pass makes.
// Each listing has a number, and each member the number of the listing that first found it,
// where the listings have observed it ever since (see MemberObservations): a pass that keeps the
// number of its last listing tells the members new to it.
struct TreeMembers {
    std::map<uint32_t, uint32_t> root_of;
    std::map<uint32_t, ProcStat> stat;
    std::map<uint32_t, uint64_t> since;
    uint64_t listing = 0;
    std::map<uint32_t, std::string> job_folder;  // each cgroup job's, by its root
};
// `children_files_hidden` (tests): the kernel's children files are taken as absent, so session
// trees' members come from a scan of /proc, as on a kernel without them.
TreeMembers list_tree_members(const std::set<uint32_t>& roots, bool children_files_hidden = false);

// The exit code of a tree's root: its own code after a normal exit; 1 after SIGKILL when our own
// kill_process_tree marked it; none for any other signal. Takes the mark away.
std::optional<int> tree_exit_code(uint32_t root, const ExitStatus& status);

// Forks the guard: it holds the read end of a pipe whose write end only this process holds, and
// when it reads end of file (this process ended, however) it kills the instance cgroup and the
// session trees recorded in a 0600 file in runtime_dir, then removes both. Sweeps first (see
// sweep_dead_instances). Must run before any other thread exists (the guard is a plain fork of
// this process). runtime_dir is made 0700 when missing and refused when another user owns it or
// it is open to others. cleanup_wait is how long a killed job cgroup is given to empty before it
// is removed (the kernel ends its members asynchronously); the table keeps it for its later
// sweeps and its closing.
Status start_tree_guard(const std::filesystem::path& runtime_dir,
                        std::chrono::milliseconds cleanup_wait);

// Kills and removes what owners that are no longer alive left: instance cgroups beside ours and,
// when runtime_dir is given and owner-only, their session-tree records there. A live owner's
// trees are never touched: an owner holds a lock on its instance cgroup while it lives, so one
// whose pid names another process here (it runs in another pid namespace) is still seen alive.
// Also runs once by itself when the cgroup backend is first set up.
void sweep_dead_instances(const std::optional<std::filesystem::path>& runtime_dir,
                          std::chrono::milliseconds cleanup_wait);

// Kills every tree still in the table and removes our instance cgroup (orderly exit, tests).
void close_process_trees();

// For a process about to exec a new image of itself, which keeps this pid and start time: the
// guard is killed (it kills nothing when it dies itself), then close_process_trees, and the
// session-tree record is removed, so neither the old guard nor the old instance cgroup can be
// taken for the new image's own.
Status release_tree_guard();

}  // namespace qv
