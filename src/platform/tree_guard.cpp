#include "platform/tree_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/cgroup_jobs.hpp"
#include "platform/dir_listing.hpp"
#include "platform/files.hpp"
#include "platform/process_tree_session.hpp"

namespace qv::tree_guard {

namespace {

// Ends the session trees a record names, and removes it.
void end_record(const std::filesystem::path& record) {
    if (auto text = read_file(record))
        session_tree::kill_session_trees(session_tree::parse_record(*text), nullptr);
    ::unlink(record.c_str());
}

}  // namespace

void guard_main(int pipe_fd, const std::string& instance, const std::string& record,
                std::chrono::milliseconds wait) {
    ::setsid();
    ::prctl(PR_SET_NAME, "quorvane-guard");
    for (int sig : {SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU})
        ::signal(sig, SIG_IGN);
    // Hold nothing of the owner's: no output pipe of ours may wait for the guard.
    int null_fd = ::open("/dev/null", O_RDWR);
    for (int i = 0; i < 3; ++i) {
        if (null_fd >= 0 && null_fd != i) ::dup2(null_fd, i);
    }
    if (pipe_fd > 3) ::close_range(3, pipe_fd - 1, 0);
    ::close_range(pipe_fd + 1, ~0U, 0);

    char byte;
    for (;;) {
        ssize_t n = ::read(pipe_fd, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    if (!instance.empty()) cgroup_jobs::kill_and_remove_cgroup(instance, wait);
    if (!record.empty()) end_record(record);
    ::_exit(0);
}

size_t thread_count() {
    size_t n = 0;
    auto d = DirListing::open("/proc/self/task");
    while (d && d->next()) ++n;
    return n;
}

// Threads that libraries started while they were loaded, before any code of ours ran (WebKit's
// allocator starts its scavenger then). The guard child never touches their state; what it must
// not inherit is a lock held by a thread of ours.
const size_t g_threads_at_load = thread_count();

size_t threads_at_load() {
    return g_threads_at_load;
}

void sweep_dead_records(const std::filesystem::path& runtime_dir) {
    // A record planted in a folder others can write into would end processes of ours.
    if (!ensure_private_dir(runtime_dir)) return;
    auto d = DirListing::open(runtime_dir.string());
    if (!d) return;
    std::vector<std::filesystem::path> dead;
    while (auto e = d->next()) {
        auto owner = cgroup_jobs::parse_owner_name(e->name, cgroup_jobs::kRecordPrefix);
        if (owner && !cgroup_jobs::owner_alive(*owner)) dead.push_back(runtime_dir / e->name);
    }
    for (const auto& file : dead) end_record(file);
}

}  // namespace qv::tree_guard
