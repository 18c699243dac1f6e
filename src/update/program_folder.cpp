#include "update/program_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

Status exec_program(const fs::path& program) {
    // Descriptors opened without O_CLOEXEC by a library must not reach the new image either: an
    // inherited lock or socket would keep the new program from taking its own.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return fail(last_os_error());

    sigset_t none, old_mask;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &old_mask);
    // Handlers reset at exec by themselves; ignored signals (SIGPIPE) stay ignored unless reset.
    std::vector<int> were_ignored;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            ::signal(sig, SIG_DFL);
            were_ignored.push_back(sig);
        }
    }

    // The limit this program raised for itself is not the new image's to inherit.
    const bool lowered = lower_open_file_limit_for_exec();

    std::string path = program.string();
    std::array<char*, 2> argv = {path.data(), nullptr};
    // What this program set for WebKit alone would read as the user's own in the new one.
    std::vector<char*> env = environment_for_children();
    env.push_back(nullptr);
    ::execve(path.c_str(), argv.data(), env.data());

    int e = errno;
    if (lowered) (void)raise_open_file_limit();
    for (int sig : were_ignored) ::signal(sig, SIG_IGN);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return fail(at(program, os_error_text(e)));
}

}  // namespace qv
