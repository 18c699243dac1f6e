#pragma once
// The one way this program starts a child process, the owner of a started child (wait, kill,
// release to the reaper), and a captured run with a time limit.
//
// Every fork happens on one long-lived spawner thread, so that PR_SET_PDEATHSIG (which fires
// when the forking *thread* ends) means "when this program dies". The child gets its standard
// streams, optionally a new session with a controlling terminal, optionally a fresh owned tree
// (see process_tree.hpp) joined before exec, its working folder and environment; every signal
// disposition is reset and the mask cleared (we ignore SIGPIPE, our children must not), and
// every descriptor above 2 is closed at exec. A failure before exec (a missing folder, a
// missing program) comes back synchronously as "<strerror> (os error N)".

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

// The variables this program set in its own environment for a library alone, in the order set:
// a library that reads them there when it starts processes of its own (WebKit, its web
// processes). No child this program starts gets them. Built at start-up, before any thread of
// ours exists, then only read by whatever starts children.
struct LibraryVariables {
    std::vector<std::string> names;
};

// How one standard stream of the child is connected.
struct Stdio {
    enum class Kind { null, pipe, fd };
    Kind kind = Kind::null;
    int fd = -1;  // Kind::fd: our descriptor to put in place (we keep it; the child gets a copy)

    static Stdio null() { return {Kind::null, -1}; }
    static Stdio pipe() { return {Kind::pipe, -1}; }
    static Stdio from_fd(int fd) { return {Kind::fd, fd}; }
};

struct SpawnOptions {
    // A path, or a bare name looked up on the PATH of `env` (of ours when env is not given).
    std::string program;
    std::vector<std::string> args;                // argv[1..]; argv[0] is `program`
    std::optional<std::string> cwd;               // none: our working folder
    std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: ours
    LibraryVariables library_only;                // left out of ours when env is not given
    Stdio in, out, err;                           // all from/to /dev/null unless set
    bool new_session = true;
    // Makes the child's standard input (a pty slave) its controlling terminal. Needs new_session.
    bool controlling_terminal = false;
    // Starts the child inside a new owned process tree: with the cgroup backend it joins a fresh
    // job cgroup before exec, so nothing it starts can escape. own_process_tree(pid) then
    // confirms the ownership; kill_process_tree(pid) works from the moment the spawn returns.
    // Needs new_session (the session backend's job is the root's session).
    bool new_tree = false;
    // The keeper program such a tree runs under on the session back end (keeper_program.hpp:
    // looked for once, where the program starts); a start fails, saying so, when it cannot run.
    std::string keeper;
    // SIGKILL to the child when this program dies (PR_SET_PDEATHSIG).
    bool die_with_owner = true;
};

// How a child ended: exactly one of code (a normal exit) and signal (killed) is set.
struct ExitStatus {
    std::optional<int> code;
    int signal = 0;
};

// Owner of one started child. It must end waited or released: dropping an unwaited child hands
// it to the reaper, so it never stays a zombie. Kill goes through a pidfd, so it can never hit
// another process that reused the pid.
class Child {
  public:
    Child() = default;
    Child(pid_t pid, UniqueFd pidfd)
        : Child(pid, std::make_shared<const UniqueFd>(std::move(pidfd))) {}
    // The pidfd may be shared with whoever else must reach this process (a tree's keeper).
    Child(pid_t pid, std::shared_ptr<const UniqueFd> pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    // Readable once the child has exited (for poll or an event loop).
    int pidfd() const { return pidfd_ ? pidfd_->get() : -1; }
    bool valid() const { return pid_ > 0; }

    // Blocks until the child exits and reaps it. Calling it again returns the same status.
    Result<ExitStatus> wait();
    // Reaps the child if it has exited; none while it runs.
    std::optional<ExitStatus> try_wait();
    // Waits at most `limit`; none when the child still runs.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    // SIGKILL to the child alone (its tree is the business of process_tree.hpp).
    void kill();
    // Gives up the wait: the reaper collects the child when it exits.
    void release();

  private:
    pid_t pid_ = -1;
    std::shared_ptr<const UniqueFd> pidfd_;
    std::optional<ExitStatus> status_;
};

struct Spawned {
    Child child;
    // The pid to show and report: the child's, or with a keeper (see process_tree.hpp) its
    // command's. The tree table knows the tree by either.
    uint32_t pid = 0;
    // Our ends of the pipes asked for with Stdio::pipe() (O_CLOEXEC).
    UniqueFd in, out, err;
};

// Starts a child. Errors: "<strerror> (os error N)" of the first failing step (the program
// search gives "No such file or directory (os error 2)").
Result<Spawned> spawn_process(const SpawnOptions& options);
// The same without waiting for the fork: `done` gets the answer on the spawner thread once the
// child has exec'd (or at once, on this thread, when the spawn fails before the fork), so it must
// only hand it on, never spawn. Descriptors that `options` names (Stdio::from_fd) stay open until
// then.
void spawn_process_then(const SpawnOptions& options, std::function<void(Result<Spawned>)> done);

// The open-file limits of this program after raise_open_file_limit.
struct OpenFileLimits {
    uint64_t soft = 0;
    uint64_t hard = 0;
    // What every child gets as its soft limit: the one this program was started with.
    uint64_t children = 0;
};

// Raises this program's soft open-file limit to its hard limit (a desktop session starts
// programs at 1024, which a hundred services fill) and remembers the soft limit it was started
// with, which every child spawned from then on gets back: a service sees the limit it would have
// had in a terminal, and an old program's select() keeps working. Later calls keep the first
// remembered limit. Errors are OS error texts; the limit is then left as it was.
Result<OpenFileLimits> raise_open_file_limit();

// Before an exec in place of this program: puts back the soft open-file limit it was started
// with, so the new image starts as this one did (and raises its own). True when it lowered the
// limit: raise_open_file_limit takes it up again should the exec fail. Async-signal-safe, so it
// also serves a child another library forks (GLib's), between its fork and its exec.
bool lower_open_file_limit_for_exec();

// Gives the children of this program that another library started, whose name begins with
// `comm_prefix` (WebKit's processes), the soft open-file limit the program started with, when
// they have more: such a library forks them with no step of ours before their exec.
void give_open_file_limit_to_children_named(std::string_view comm_prefix);

// Sets name=value in this program's environment for a library and adds `name` to `variables`,
// unless the user set it: their value stays, and reaches every child as before. Call it before
// any thread of ours exists: setenv beside threads that read the environment is not safe
// (threads the libraries started as they loaded already run, and do not read it).
void set_environment_for_libraries(LibraryVariables& variables, const char* name,
                                   const char* value);
// This program's environment as its children get it: pointers into `environ`, without the
// variables set for libraries alone.
std::vector<char*> environment_for_children(const LibraryVariables& library_only);

// Tests: spawn as where clone3 is missing or refused (a plain fork; a child for a new tree
// then writes itself into its job cgroup before exec). False restores clone3.
void force_plain_fork(bool on);

// The absolute path of `name` on a PATH value: the first entry holding an executable regular
// file of that name. Relative and empty entries are skipped (never run from a current folder).
std::optional<std::string> find_on_path(const std::string& name, const std::string& path_value);

// A run of an information program: standard output and error captured, at most `max_output`
// bytes of each kept (the rest read and dropped).
struct CapturedRun {
    bool timed_out = false;
    std::optional<ExitStatus> status;  // none after a time-out
    std::string out;
    std::string err;
};

inline constexpr size_t kMaxCapturedOutput = 16 * 1024 * 1024;

// Runs options (its out and err are replaced by pipes) until it exits and both streams end, or
// until `limit` passes: then the child is killed with SIGKILL and the run reports timed_out.
// Either way, what the child started ends with the run: its owned tree (new_tree), killed after
// the child is reaped and named by its start time, else its process group when it has a session
// of its own, killed before the child is reaped, while the group's id can name no one else. An
// error only when the spawn fails. With a hang-up grace, a child with a session of its own first
// gets SIGHUP, as a closed terminal would send, and that long to exit: shells then run their exit
// traps (a tool killed mid-way may otherwise leave its lock files behind in the user's home).
Result<CapturedRun> run_captured(
    SpawnOptions options, std::optional<std::chrono::milliseconds> limit,
    size_t max_output = kMaxCapturedOutput,
    std::chrono::milliseconds hangup_grace = std::chrono::milliseconds(0));

}  // namespace qv
