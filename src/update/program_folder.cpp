#include "update/program_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "common/os_error.hpp"
#include "platform/proc.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "update/release_archive.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

std::string at(const fs::path& path, const std::string& what) {
    return path.string() + ": " + what;
}

Status flush_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return fail(at(folder, last_os_error()));
    return {};
}

// What an exec must not pass on of this process: its signal mask, ignored signals (handlers
// reset by themselves) and the open-file limit it raised. Only async-signal-safe calls: the
// watch runs it after a fork of this threaded process.
struct ExecReset {
    sigset_t mask{};
    std::bitset<NSIG> ignored;
    bool lowered = false;
};

ExecReset reset_for_exec() {
    ExecReset was;
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &was.mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            ::signal(sig, SIG_DFL);
            was.ignored.set(static_cast<size_t>(sig));
        }
    }
    was.lowered = lower_open_file_limit_for_exec();
    return was;
}

void undo_reset_for_exec(const ExecReset& was) {
    if (was.lowered) (void)raise_open_file_limit();
    for (int sig = 1; sig < NSIG; ++sig)
        if (was.ignored.test(static_cast<size_t>(sig))) ::signal(sig, SIG_IGN);
    pthread_sigmask(SIG_SETMASK, &was.mask, nullptr);
}

// Everything the watch needs, made before the fork: after it only async-signal-safe calls.
struct WatchPlan {
    std::string folder, old_release, parent, program;
    std::string not_put_back, not_started;
    // Per reason (kWatchReasons' order): the line that says so, the previous release's
    // environment with the version and the reason.
    std::vector<std::string> put_back;
    std::vector<std::vector<std::string>> told;
    std::vector<std::vector<char*>> env;
    int ready = -1;
    int pidfd = -1;
    int lock = -1;
    StartWatchLimits limits{};
};

constexpr const char* kWatchReasons[] = {kStartEndedReason, kStartLimitReason, kPageFailedReason,
                                         kSettleEndedReason, kSettleLimitReason};
enum WatchReason { StartEnded, StartLimit, PageFailed, SettleEnded, SettleLimit };

// How long a program that is ended for its start gets for its own exit before SIGKILL.
constexpr int kEndGraceMs = 5000;

void say(const std::string& first, const char* second = nullptr) {
    [[maybe_unused]] ssize_t n = ::write(2, first.data(), first.size());
    if (second) {
        n = ::write(2, second, std::strlen(second));
        n = ::write(2, "\n", 1);
    }
}

int64_t now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Waits at most `ms` (-1: for good) for the process behind the pidfd to end.
bool ended_within(int pidfd, int ms) {
    const int64_t until = now_ms() + ms;
    for (;;) {
        pollfd p{pidfd, POLLIN, 0};
        int left = ms < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, until - now_ms()));
        int r = ::poll(&p, 1, left);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// The new program missed its start: it is asked to quit as a session does, then killed.
void end_program(int pidfd) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    if (ended_within(pidfd, kEndGraceMs)) return;
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    (void)ended_within(pidfd, -1);
}

[[noreturn]] void run_watch(const WatchPlan& plan) {
    // Only the pipe, the pidfd and the instance lock stay open.
    int keep[3] = {plan.ready, plan.pidfd, plan.lock};
    std::sort(std::begin(keep), std::end(keep));
    unsigned next = 3;
    for (int fd : keep) {
        if (fd < 3) continue;
        if (static_cast<unsigned>(fd) > next) ::close_range(next, static_cast<unsigned>(fd) - 1, 0);
        next = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(next, ~0U, 0);

    bool ready = false, settled = false, failed = false;
    int64_t deadline = now_ms() + plan.limits.ready.count();
    WatchReason reason = StartEnded;
    // One byte of the program.
    auto take = [&](char byte) {
        if (byte == kSettledByte) settled = true;
        if (byte == kFailedByte) failed = true;
        if (byte == kReadyByte && !ready) {
            ready = true;
            deadline = now_ms() + plan.limits.settled.count();
        }
    };
    pollfd fds[2] = {{plan.ready, POLLIN, 0}, {plan.pidfd, POLLIN, 0}};
    char byte;
    for (;;) {
        int left = static_cast<int>(std::max<int64_t>(0, deadline - now_ms()));
        int r = ::poll(fds, 2, left);
        if (r < 0) continue;  // EINTR
        if (r == 0) {
            reason = ready ? SettleLimit : StartLimit;
            end_program(plan.pidfd);
            break;
        }
        if (fds[0].revents) {
            ssize_t n = ::read(plan.ready, &byte, 1);
            if (n == 1) take(byte);
            if (settled) ::_exit(0);
            if (failed) {
                end_program(plan.pidfd);
                break;
            }
            // Every writer gone: only the end (or a limit) can come now.
            if (n == 0 || (n < 0 && errno != EINTR)) fds[0].fd = -1;
        }
        if (fds[1].revents) break;
    }
    // The program ended: what it wrote just before still counts.
    ::fcntl(plan.ready, F_SETFL, O_NONBLOCK);
    while (!settled && !failed && ::read(plan.ready, &byte, 1) == 1) take(byte);
    if (settled) ::_exit(0);
    if (failed) {
        reason = PageFailed;
    } else if (reason == StartEnded && ready) {
        reason = SettleEnded;
    }

    if (::renameat2(AT_FDCWD, plan.old_release.c_str(), AT_FDCWD, plan.folder.c_str(),
                    RENAME_EXCHANGE) != 0) {
        say(plan.not_put_back, strerrordesc_np(errno));
        ::_exit(101);
    }
    int parent = ::open(plan.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
        ::fsync(parent);
        ::close(parent);
    }
    say(plan.put_back[reason]);
    (void)reset_for_exec();
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // The previous release takes the instance lock over: no launch can take it in between.
    if (plan.lock >= 0) ::fcntl(plan.lock, F_SETFD, 0);
    char* argv[] = {const_cast<char*>(plan.program.c_str()), nullptr};
    ::execve(plan.program.c_str(), argv, const_cast<char* const*>(plan.env[reason].data()));
    say(plan.not_started, strerrordesc_np(errno));
    ::_exit(101);
}

// Ends and reaps this process's children (a window's web processes): the image that replaces
// it would never wait for them. Already ended ones are reaped at once; the others get SIGTERM
// and a short grace, then SIGKILL.
void end_and_reap_children() {
    // Every process whose parent is this one (a thread's children file misses those whose
    // creating thread has gone).
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    for (const ProcStat& p : list_processes())
        if (p.ppid == self) children.push_back(p.pid);
    // __WALL: also the children a library made with clone() and another exit signal.
    auto reap_ended = [] {
        // Any ended child at all, also one /proc did not list.
        while (::waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
        }
    };
    reap_ended();
    std::vector<pid_t> alive;
    for (pid_t pid : children) {
        if (::waitpid(pid, nullptr, WNOHANG | __WALL) == 0) {
            ::kill(pid, SIGTERM);
            alive.push_back(pid);
        }
    }
    const int64_t until = now_ms() + 1000;
    while (!alive.empty() && now_ms() < until) {
        std::erase_if(alive,
                      [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG | __WALL) != 0; });
        if (!alive.empty()) ::usleep(10000);
    }
    for (pid_t pid : alive) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {
        }
    }
    reap_ended();
}

std::optional<std::string> take_variable(const char* name) {
    const char* v = std::getenv(name);
    std::optional<std::string> text;
    if (v) text = v;
    ::unsetenv(name);
    return text;
}

// The descriptor a variable names, when it is open and of that kind; kept from children.
std::optional<UniqueFd> take_descriptor(const char* variable, mode_t kind) {
    std::string text = take_variable(variable).value_or("");
    int fd = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    struct stat st {};
    // A number that names nothing of that kind is not ours.
    if (ec != std::errc() || end != text.data() + text.size() || fd < 3 || ::fstat(fd, &st) != 0 ||
        (st.st_mode & S_IFMT) != kind || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        return std::nullopt;
    }
    return UniqueFd(fd);
}

}  // namespace

Result<fs::path> running_program_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("/proc/self/exe: " + os_error_text(ec.value()));
    return exe.parent_path();
}

Status check_program_folder(const fs::path& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return fail(at(folder, last_os_error()));
    std::string stranger;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool release_file =
            std::find(kReleaseFiles.begin(), kReleaseFiles.end(), name) != kReleaseFiles.end();
        struct stat st {};
        if (!release_file || ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            stranger = name;
            break;
        }
    }
    ::closedir(d);
    if (!stranger.empty()) {
        return fail(at(folder, "holds \"" + stranger + "\", which a release does not replace"));
    }
    return {};
}

Result<fs::path> make_sibling_folder(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return fail(at(folder, last_os_error()));
    std::string pattern =
        (folder.parent_path() / ("." + folder.filename().string() + ".update-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return fail(at(folder.parent_path(), last_os_error()));
    fs::path made = pattern;
    if (::chmod(made.c_str(), st.st_mode & 07777) != 0) {
        std::string error = at(made, last_os_error());
        ::rmdir(made.c_str());
        return fail(error);
    }
    return made;
}

Result<fs::path> make_scratch_folder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "quorvane-check-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail(at(base, last_os_error()));
    return fs::path(pattern);
}

void remove_leftover_releases(const fs::path& folder) {
    if (folder.empty() || !check_program_folder(folder)) return;
    const std::string prefix = "." + folder.filename().string() + ".update-";
    std::vector<fs::path> leftovers;
    std::error_code ec;
    for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code kind_ec;
        if (it->path().filename().string().rfind(prefix, 0) == 0 &&
            it->symlink_status(kind_ec).type() == fs::file_type::directory) {
            leftovers.push_back(it->path());
        }
    }
    for (const auto& leftover : leftovers) remove_folder(leftover);
}

Status exchange_folders(const fs::path& a, const fs::path& b) {
    auto exchange = [&] {
        return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
    };
    if (!exchange()) return fail(at(b, last_os_error()));
    Status flushed = flush_folder(a.parent_path());
    // A failure leaves the names as they were: callers remove what they hold for their own.
    if (!flushed) (void)exchange();
    return flushed;
}

Status flush_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || ::fsync(fd.get()) != 0) return fail(at(path, last_os_error()));
    return {};
}

void remove_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

std::string start_reason_text(std::string_view reason, StartWatchLimits limits) {
    auto seconds = [](std::chrono::milliseconds ms) {
        return std::to_string((ms.count() + 999) / 1000) + " s";
    };
    if (reason == kStartLimitReason)
        return "did not report its start ready within " + seconds(limits.ready);
    if (reason == kPageFailedReason) return "reported that its page failed at its start";
    if (reason == kSettleEndedReason) return "ended soon after its start was ready";
    if (reason == kSettleLimitReason)
        return "did not report its start settled within " + seconds(limits.settled) +
               " of its start being ready";
    return "ended before its start was ready";
}

Result<UniqueFd> watch_release_start(const fs::path& folder, const fs::path& old_release,
                                     const std::string& version, StartWatchLimits limits,
                                     std::optional<int> instance_lock,
                                     const LibraryVariables& library_only) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail("the start watch: " + last_os_error());
    UniqueFd ready(ends[0]), report(ends[1]);
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    if (!pidfd) return fail("the start watch: " + last_os_error());

    const std::string update = "quorvane: the update to " + version + " ";
    WatchPlan plan;
    plan.folder = folder.string();
    plan.old_release = old_release.string();
    plan.parent = folder.parent_path().string();
    plan.program = (folder / kDesktopProgram).string();
    plan.not_put_back = update + "did not start; the previous release could not be put back: ";
    plan.not_started = "quorvane: the previous release could not be started again: ";
    plan.ready = ready.get();
    plan.pidfd = pidfd.get();
    plan.lock = instance_lock.value_or(-1);
    plan.limits = limits;
    const std::vector<char*> base = environment_for_children(library_only);
    for (const char* reason : kWatchReasons) {
        plan.put_back.push_back(update + start_reason_text(reason, limits) +
                                "; the previous release is back in place and starts again\n");
        std::vector<std::string> told = {std::string(kPutBackVersionVariable) + "=" + version,
                                         std::string(kPutBackReasonVariable) + "=" + reason};
        if (instance_lock)
            told.push_back(std::string(kInstanceLockFdVariable) + "=" +
                           std::to_string(*instance_lock));
        plan.told.push_back(std::move(told));
    }
    // Pointers into plan.told, whose strings no longer move.
    for (const auto& told : plan.told) {
        std::vector<char*> env = base;
        for (const auto& line : told) env.push_back(const_cast<char*>(line.c_str()));
        env.push_back(nullptr);
        plan.env.push_back(std::move(env));
    }

    // Two forks: the watch is nobody's child once the first one ends, so the new program never
    // finds it among its own. Neither runs atfork handlers.
    pid_t first = ::_Fork();
    if (first < 0) return fail("the start watch: " + last_os_error());
    if (first == 0) {
        pid_t watch = ::_Fork();
        if (watch == 0) run_watch(plan);
        ::_exit(watch < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail("the start watch could not be started");
    }
    return report;
}

Status exec_program(const fs::path& program, const std::vector<HandedDescriptor>& handed,
                    const LibraryVariables& library_only) {
    end_and_reap_children();
    // Descriptors opened without O_CLOEXEC by a library must not reach the new image either: an
    // inherited lock or socket would keep the new program from taking its own.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return fail(last_os_error());
    for (const auto& h : handed)
        if (::fcntl(h.fd, F_SETFD, 0) != 0) return fail(last_os_error());

    const ExecReset was = reset_for_exec();

    std::string path = program.string();
    std::array<char*, 2> argv = {path.data(), nullptr};
    // What this program set for WebKit alone would read as the user's own in the new one.
    std::vector<char*> env = environment_for_children(library_only);
    std::vector<std::string> named;
    named.reserve(handed.size());
    for (const auto& h : handed) {
        named.push_back(std::string(h.variable) + "=" + std::to_string(h.fd));
        env.push_back(named.back().data());
    }
    env.push_back(nullptr);
    ::execve(path.c_str(), argv.data(), env.data());

    int e = errno;
    undo_reset_for_exec(was);
    for (const auto& h : handed) (void)::fcntl(h.fd, F_SETFD, FD_CLOEXEC);
    return fail(at(program, os_error_text(e)));
}

std::optional<UniqueFd> take_ready_descriptor() {
    return take_descriptor(kReadyFdVariable, S_IFIFO);
}

std::optional<UniqueFd> take_instance_lock_descriptor() {
    return take_descriptor(kInstanceLockFdVariable, S_IFREG);
}

std::optional<PutBack> take_put_back() {
    auto version = take_variable(kPutBackVersionVariable);
    auto reason = take_variable(kPutBackReasonVariable);
    if (!version || version->empty()) return std::nullopt;
    PutBack back{*version, reason.value_or("")};
    bool known = false;
    for (const char* r : kWatchReasons) known = known || back.reason == r;
    if (!known) back.reason.clear();
    return back;
}

void StartReport::ready() {
    if (!descriptor_) {
        remove_leftover_releases(folder_);
        return;
    }
    [[maybe_unused]] ssize_t n = ::write(descriptor_->get(), &kReadyByte, 1);
}

void StartReport::settled() {
    if (!descriptor_) return;
    [[maybe_unused]] ssize_t n = ::write(descriptor_->get(), &kSettledByte, 1);
    descriptor_.reset();
    // The watch is gone once it read that byte: the previous release can go.
    remove_leftover_releases(folder_);
}

void StartReport::failed() {
    if (!descriptor_) return;
    [[maybe_unused]] ssize_t n = ::write(descriptor_->get(), &kFailedByte, 1);
    descriptor_.reset();
}

}  // namespace qv
