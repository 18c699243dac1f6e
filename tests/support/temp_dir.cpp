#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qv::test {
namespace {

// A test may leave a folder its owner may not enter or change (mode 0, as a folder the user may
// not read is made): remove_all stops there, and the whole temporary folder would stay behind.
void give_owner_back_folders(const std::filesystem::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        give_owner_back_folders(e.path());
}

constexpr const char* kPrefix = "qvtemp-";

// Removes the folder and everything in it, however its modes were left. A process the test
// started may still be writing in it as it goes: a few more tries, and a line that names the
// test, which should have ended what it started first.
void remove_folder(const std::filesystem::path& folder) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        give_owner_back_folders(folder);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        std::error_code gone;
        if (!ec || !std::filesystem::exists(folder, gone)) return;
        if (attempt == 0) {
            const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
            std::fprintf(stderr, "%s: the temporary folder %s could not be removed at once: %s\n",
                         test ? test->name() : "a test", folder.c_str(), ec.message().c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The folders of this kind that a killed run of this user left: those whose lock nobody holds.
// Root's tests hand theirs to nobody (65534) for a harness run as that user.
void remove_left_folders(const std::filesystem::path& temp) {
    const uid_t self = ::geteuid();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(temp, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) continue;
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (st.st_uid != self && !(self == 0 && st.st_uid == 65534)) continue;
        int fd = ::open(e.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) remove_folder(e.path());
        ::close(fd);
    }
}

}  // namespace

TempDir::TempDir() {
    const auto temp = std::filesystem::temp_directory_path();
    while (true) {
        std::string tmpl = (temp / (std::string(kPrefix) + "XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) continue;  // removed as left already
        if (fd < 0) throw std::runtime_error("a new temporary folder cannot be opened");
        // Another run's clean-up may have taken it for a left one before this lock: it is gone
        // (no links) once the lock is ours.
        struct stat st {};
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        path_ = tmpl;
        lock_ = fd;
        break;
    }
    remove_left_folders(temp);
}

TempDir::~TempDir() {
    remove_folder(path_);
    if (lock_ >= 0) ::close(lock_);
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace qv::test
