// The session back end's trees without a keeper (a process owned after its start): a tree is
// known by descent from its root (see process_tree.hpp), never by a session id. Each kill of
// such a tree, the guard's and a later sweep's included, is decided here.

#include "platform/process_tree_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <set>

#include "platform/file_io.hpp"
#include "platform/pidfd.hpp"
#include "platform/text_lines.hpp"
#include "platform/unique_fd.hpp"

namespace qv::session_tree {

// The members of the roots' trees among procs: a live process is one only with proof that it
// descends from a root. A root is proved by its pid and start time; any other process by being
// the child of a proved member (its parent's pid names the same process, which started before
// it). A session id is no proof: a daemon's session outlives its leader, and its number can be
// anyone's. Nor is an environment or a title, which any process may write.
std::vector<ProcStat> session_members(const std::vector<SessionRoot>& roots,
                                      const std::vector<ProcStat>& procs) {
    const pid_t me = ::getpid();
    std::map<int32_t, std::vector<const ProcStat*>> children;
    std::set<int32_t> seen;
    std::vector<const ProcStat*> todo;
    for (const auto& p : procs) {
        if (is_gone_state(p.state) || p.pid == me) continue;
        children[p.ppid].push_back(&p);
        for (const auto& r : roots) {
            bool is_root = r.start != 0 && p.pid == r.pid && p.starttime == r.start;
            if (is_root && seen.insert(p.pid).second) todo.push_back(&p);
        }
    }
    std::vector<ProcStat> out;
    while (!todo.empty()) {
        const ProcStat* p = todo.back();
        todo.pop_back();
        out.push_back(*p);
        for (const ProcStat* c : children[p->pid]) {
            if (c->starttime >= p->starttime && seen.insert(c->pid).second) todo.push_back(c);
        }
    }
    return out;
}

namespace {

// The children of every thread of a process of `threads` threads but its first, whose file the
// caller read. The other threads' ids are kept in `known`, when given, and taken again while the
// process has as many threads as then and each of their files opens: an idle server's threads
// cost no folder read. Otherwise the thread folder is read by getdents64 into a buffer on the
// stack: a read that had room for one more entry has listed them all.
void other_threads_children(int32_t pid, int64_t threads, std::vector<int32_t>* known,
                            std::vector<int32_t>& out) {
    char path[48];
    if (known && !known->empty() && static_cast<int64_t>(known->size()) + 1 == threads) {
        bool all = true;
        for (size_t i = 0; all && i < known->size(); ++i) {
            std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid),
                          static_cast<int>((*known)[i]));
            all = read_children_file(AT_FDCWD, path, out);  // false: that thread has ended
        }
        if (all) return;
    }
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    UniqueFd tasks(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tasks) return;
    std::vector<int32_t> listed;
    alignas(8) char buf[2048];
    constexpr size_t kLongestEntry = (offsetof(dirent64, d_name) + 256 + 7) / 8 * 8;
    for (;;) {
        ssize_t n = ::getdents64(tasks.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            auto* e = reinterpret_cast<const dirent64*>(buf + at);
            at += e->d_reclen;
            int32_t tid = 0;
            if (!parse_whole_number(std::string_view(e->d_name), tid) || tid == pid) continue;
            std::snprintf(path, sizeof path, "%d/children", static_cast<int>(tid));
            if (read_children_file(tasks.get(), path, out)) listed.push_back(tid);
        }
        if (static_cast<size_t>(n) + kLongestEntry <= sizeof buf) break;
    }
    if (known) *known = std::move(listed);
}

// The children of every thread of member m, read through what `held` keeps of it; false when
// its first thread's file cannot be opened.
bool children_of(const ProcStat& m, MemberObservations& held, std::vector<int32_t>& out) {
    bool listed = held.children(m.pid, out);
    if (m.num_threads != 1) other_threads_children(m.pid, m.num_threads, held.threads(m.pid), out);
    return listed;
}

// Takes into out each of `children` whose stat shows it still the child of `parent` (a member,
// or a keeper, which is never one), then the members below each. `me`: this process, which is
// never a member (0 below a keeper, which this process started).
void take_below(const SessionRoot& parent, const std::vector<int32_t>& first, size_t cap, pid_t me,
                MemberObservations& held, std::set<int32_t>& seen, std::vector<ProcStat>& out) {
    std::vector<int32_t> children = first;
    int32_t pid = parent.pid;
    uint64_t start = parent.start;
    for (size_t next = out.size();;) {
        for (int32_t child : children) {
            if (out.size() >= cap) break;
            if (child == me || !seen.insert(child).second) continue;
            auto st = held.read_job_member(child, 0);
            if (!st || is_gone_state(st->state) || st->ppid != pid || st->starttime < start)
                continue;
            out.push_back(std::move(*st));
        }
        if (next >= out.size() || out.size() >= cap) return;
        pid = out[next].pid;
        start = out[next].starttime;
        children.clear();
        children_of(out[next++], held, children);
    }
}

// A process behind a pidfd has exited (a zombie too); true also when that cannot be told.
bool has_exited(int pidfd) {
    pollfd exited{pidfd, POLLIN, 0};
    return pidfd < 0 || ::poll(&exited, 1, 0) != 0;
}

}  // namespace

std::optional<std::vector<ProcStat>> walk_members(const SessionRoot& root, size_t cap, bool hidden,
                                                  MemberObservations& held) {
    std::vector<ProcStat> out;
    if (root.start == 0) return out;
    auto first = held.read_job_member(root.pid, 0);
    if (!first || is_gone_state(first->state) || first->starttime != root.start) return out;
    std::vector<int32_t> children;
    // The root's own file is there while the root is, on a kernel that keeps them; a scan
    // also tells when it has just gone.
    if (hidden || !children_of(*first, held, children)) return std::nullopt;
    std::set<int32_t> seen{root.pid};
    out.push_back(std::move(*first));
    take_below(root, children, cap, ::getpid(), held, seen, out);
    return out;
}

// The keepers are single-threaded: one children file each. The keeper proper's file reads empty
// once it has ended, so one that lists children was read while it ran; only an empty one asks
// whether it has ended. One that has ended has handed every child on to the keeper of last
// resort already (the kernel does so before the end shows on a pidfd).
std::optional<std::vector<ProcStat>> walk_keeper_tree(const KeeperTree& tree, size_t cap,
                                                      bool hidden, MemberObservations& held) {
    std::vector<ProcStat> out;
    if (hidden || tree.keeper_fd < 0 || tree.last_resort_fd < 0) return std::nullopt;
    std::vector<int32_t> children;
    if (tree.keeper_children >= 0) read_held_children(tree.keeper_children, children);
    SessionRoot parent = tree.keeper;
    if (children.empty() && has_exited(tree.keeper_fd)) {
        // This program's child: its pid is its own until this program reaps it.
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%d/task/%d/children",
                      static_cast<int>(tree.last_resort.pid),
                      static_cast<int>(tree.last_resort.pid));
        UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
        if (has_exited(tree.last_resort_fd)) return out;  // it ended the tree before its exit
        if (!file) return std::nullopt;
        children.clear();
        read_held_children(file.get(), children);
        std::erase(children, tree.keeper.pid);
        parent = tree.last_resort;
    } else if (tree.keeper_children < 0) {
        return std::nullopt;
    }
    std::set<int32_t> seen{tree.keeper.pid, tree.last_resort.pid};
    take_below(parent, children, cap, 0, held, seen, out);
    return out;
}

std::vector<ProcStat> keeper_tree_members(const KeeperTree& tree,
                                          const std::vector<ProcStat>& procs) {
    auto out = session_members({tree.last_resort}, procs);
    // The keeper proper is the root's child that has its pid: the root reaps it only at its end.
    std::erase_if(out, [&](const ProcStat& p) {
        return p.pid == tree.last_resort.pid ||
               (p.pid == tree.keeper.pid && p.ppid == tree.last_resort.pid);
    });
    return out;
}

// The roots' members now, from a scan of /proc; the OS error number when /proc could not be
// walked for want of descriptors or memory.
Result<std::vector<ProcStat>, int> scan_members(const std::vector<SessionRoot>& roots) {
    auto procs = scan_processes();
    if (!procs) return fail_with(procs.error());
    return session_members(roots, *procs);
}

namespace {

// Sends sig to the process the scan saw as m, through a pidfd opened while m's identity still
// held, so a pid handed on in between is never hit. At most two descriptors at a time.
// True when signalled; a failure that is not the process's end goes to note.
template <class Note>
bool signal_member(const ProcStat& m, int sig, Note& note, const TreeFault* fault) {
    if (int e = fault && *fault ? (*fault)(TreeStep::member_signal, m.pid) : 0) {
        note(e);
        return false;
    }
    UniqueFd fd(pidfd_open_fd(m.pid));
    if (!fd) {
        note(errno);
        return false;
    }
    auto again = read_proc_stat_checked(m.pid);
    if (!again) {
        note(again.error());
        return false;
    }
    if (!*again || (*again)->starttime != m.starttime) return false;
    if (pidfd_signal(fd.get(), sig) != 0) {
        note(errno);
        return false;
    }
    return true;
}

}  // namespace

// Stops every member (so none can fork meanwhile), rescans until no new member appears, then
// kills them all. A stopped member cannot end by itself, so its pid stays its own until the
// kill. Needs at most two descriptors at a time: the scan, or one member's pidfd and stat. The
// OS error number of a failure (a scan that could not be made, a member that
// could not be signalled), one that may pass before one that cannot; 0 when every member was.
int kill_session_trees(const std::vector<SessionRoot>& roots, const TreeFault* fault) {
    if (roots.empty()) return 0;
    int error = 0;
    auto note = [&error](int e) {
        if (e == ESRCH) return;
        if (error == 0 || (kill_error_may_pass(e) && !kill_error_may_pass(error))) error = e;
    };
    std::set<std::pair<int32_t, uint64_t>> stopped;
    std::vector<ProcStat> members;
    // Two rounds without a new member end the search.
    for (int round = 0, quiet = 0; round < 64 && quiet < 2; ++round) {
        auto found = scan_members(roots);
        if (!found) {
            note(found.error());
            break;
        }
        bool fresh = false;
        for (const auto& m : *found) {
            if (stopped.count({m.pid, m.starttime}) || !signal_member(m, SIGSTOP, note, fault))
                continue;
            stopped.insert({m.pid, m.starttime});
            members.push_back(m);
            fresh = true;
        }
        quiet = fresh ? 0 : quiet + 1;
    }
    for (const auto& m : members) signal_member(m, SIGKILL, note, fault);
    return error;
}

// One line per tree: "<pid> <start>".
std::string record_text(const std::vector<SessionRoot>& roots) {
    std::string text;
    for (const auto& r : roots)
        text += std::to_string(r.pid) + " " + std::to_string(r.start) + "\n";
    return text;
}

// A third field (the mark of an older record) is ignored.
std::vector<SessionRoot> parse_record(std::string_view text) {
    std::vector<SessionRoot> roots;
    for (auto line : split_lines(text)) {
        auto f = split_fields(line);
        uint64_t pid = 0, start = 0;
        if (f.size() < 2 || f.size() > 3 || !parse_whole_number(f[0], pid) ||
            !parse_whole_number(f[1], start) || pid == 0 || pid > INT32_MAX) {
            continue;
        }
        roots.push_back({static_cast<int32_t>(pid), start});
    }
    return roots;
}

}  // namespace qv::session_tree
