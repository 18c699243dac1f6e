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
    std::string put_back, not_put_back, not_started;
    std::vector<char*> env;
    int ready = -1;
    int pidfd = -1;
};

void say(const std::string& first, const char* second = nullptr) {
    [[maybe_unused]] ssize_t n = ::write(2, first.data(), first.size());
    if (second) {
        n = ::write(2, second, std::strlen(second));
        n = ::write(2, "\n", 1);
    }
}

[[noreturn]] void run_watch(const WatchPlan& plan) {
    const int low = std::min(plan.ready, plan.pidfd), high = std::max(plan.ready, plan.pidfd);
    ::close_range(3, low - 1, 0);
    ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0U, 0);

    pollfd fds[2] = {{plan.ready, POLLIN, 0}, {plan.pidfd, POLLIN, 0}};
    char byte;
    for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR
        if (fds[0].revents) {
            ssize_t n = ::read(plan.ready, &byte, 1);
            if (n == 1) ::_exit(0);
            // Every writer gone: only the end can come now.
            if (n == 0 || (n < 0 && errno != EINTR)) fds[0].fd = -1;
        }
        if (fds[1].revents) break;
    }
    // The program ended: a byte it wrote just before still counts.
    ::fcntl(plan.ready, F_SETFL, O_NONBLOCK);
    if (::read(plan.ready, &byte, 1) == 1) ::_exit(0);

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
    say(plan.put_back);
    (void)reset_for_exec();
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    char* argv[] = {const_cast<char*>(plan.program.c_str()), nullptr};
    ::execve(plan.program.c_str(), argv, plan.env.data());
    say(plan.not_started, strerrordesc_np(errno));
    ::_exit(101);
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

Result<UniqueFd> watch_release_start(const fs::path& folder, const fs::path& old_release,
                                     const std::string& version,
                                     const LibraryVariables& library_only) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail("the start watch: " + last_os_error());
    UniqueFd ready(ends[0]), report(ends[1]);
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    if (!pidfd) return fail("the start watch: " + last_os_error());

    const std::string what =
        "quorvane: the update to " + version + " ended before its start was ready";
    WatchPlan plan;
    plan.folder = folder.string();
    plan.old_release = old_release.string();
    plan.parent = folder.parent_path().string();
    plan.program = (folder / kDesktopProgram).string();
    plan.put_back = what + "; the previous release is back in place and starts again\n";
    plan.not_put_back = what + "; the previous release could not be put back: ";
    plan.not_started = "quorvane: the previous release could not be started again: ";
    plan.env = environment_for_children(library_only);
    plan.env.push_back(nullptr);
    plan.ready = ready.get();
    plan.pidfd = pidfd.get();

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

Status exec_program(const fs::path& program, std::optional<int> ready,
                    const LibraryVariables& library_only) {
    // Descriptors opened without O_CLOEXEC by a library must not reach the new image either: an
    // inherited lock or socket would keep the new program from taking its own.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return fail(last_os_error());
    if (ready && ::fcntl(*ready, F_SETFD, 0) != 0) return fail(last_os_error());

    const ExecReset was = reset_for_exec();

    std::string path = program.string();
    std::array<char*, 2> argv = {path.data(), nullptr};
    // What this program set for WebKit alone would read as the user's own in the new one.
    std::vector<char*> env = environment_for_children(library_only);
    std::string named;
    if (ready) {
        named = std::string(kReadyFdVariable) + "=" + std::to_string(*ready);
        env.push_back(named.data());
    }
    env.push_back(nullptr);
    ::execve(path.c_str(), argv.data(), env.data());

    int e = errno;
    undo_reset_for_exec(was);
    if (ready) (void)::fcntl(*ready, F_SETFD, FD_CLOEXEC);
    return fail(at(program, os_error_text(e)));
}

std::optional<UniqueFd> take_ready_descriptor() {
    const char* named = std::getenv(kReadyFdVariable);
    std::string text = named ? named : "";
    ::unsetenv(kReadyFdVariable);
    int fd = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    struct stat st {};
    // A number that names no pipe is not ours to write to.
    if (ec != std::errc() || end != text.data() + text.size() || fd < 3 || ::fstat(fd, &st) != 0 ||
        !S_ISFIFO(st.st_mode) || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        return std::nullopt;
    }
    return UniqueFd(fd);
}

void report_start_ready(std::optional<UniqueFd>& ready, const fs::path& folder) {
    if (ready) {
        char byte = 'r';
        [[maybe_unused]] ssize_t n = ::write(ready->get(), &byte, 1);
        ready.reset();
    }
    remove_leftover_releases(folder);
}

}  // namespace qv
