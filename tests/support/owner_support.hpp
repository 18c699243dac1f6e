#pragma once
// Shared pieces of the configuration owner's tests: a private folder tree laid out as the XDG
// variables would give it, a file-operation seam that fails or interferes on demand, and
// forked children that report back through a pipe.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/os_error.hpp"
#include "config/config_owner.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

namespace fs = std::filesystem;

// $XDG_CONFIG_HOME = <tmp>/xdg; the owner's folder is not created beforehand.
struct OwnerFolders {
    TempDir dir;
    AppFolders folders{dir / "xdg" / kAppIdentifier, dir / "data", dir / "run"};

    fs::path config_dir() const { return folders.config; }
    fs::path config_file() const { return folders.config / kConfigFileName; }
    fs::path legacy_file() const { return legacy_config_file(folders); }
    // Names in the owner's folder, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folders.config))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    size_t temp_files() const {
        size_t n = 0;
        for (const auto& name : entries()) n += name.rfind(".tmp", 0) == 0;
        return n;
    }
};

// Real file operations, with one step made to fail and hooks that act as an outsider would.
class FaultyOps : public FileOps {
  public:
    enum class Step { None, Create, Write, Flush, Rename };
    Step failing = Step::None;
    std::function<void()> after_flush;
    std::function<void()> after_rename;

    Result<UniqueFd> create_new(const fs::path& path) override {
        if (failing == Step::Create) return fail_os(ENOSPC);
        return FileOps::create_new(path);
    }
    Status write_all(int fd, std::string_view bytes) override {
        if (failing == Step::Write) {
            // Part of the bytes reach the file before the failure, as with a full disk.
            (void)FileOps::write_all(fd, bytes.substr(0, bytes.size() / 2));
            return fail_os(ENOSPC);
        }
        return FileOps::write_all(fd, bytes);
    }
    Status flush(int fd) override {
        if (failing == Step::Flush) return fail_os(EIO);
        auto st = FileOps::flush(fd);
        if (st && after_flush) after_flush();
        return st;
    }
    Status rename(const fs::path& from, const fs::path& to) override {
        if (failing == Step::Rename) return fail_os(EXDEV);
        auto st = FileOps::rename(from, to);
        if (st && after_rename) after_rename();
        return st;
    }
};

struct ChildResult {
    int status = -1;  // as waitpid gives it
    std::string output;
};

// Runs body in a forked child; the text it returns comes back through a pipe. The child
// leaves with _exit, so nothing of the test program runs twice.
inline ChildResult run_in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out = body();
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildResult result;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) result.output.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    if (pid > 0) ::waitpid(pid, &result.status, 0);
    return result;
}

inline Expectation expectation_of(const ConfigSnapshot& s) {
    return {s.store_epoch, s.revision};
}

}  // namespace qv::test
