#pragma once
// A fresh temporary folder per test, removed afterwards. Each is named qvtemp-XXXXXX and its
// maker holds a lock on it (flock) for as long as it lives, so a folder of that kind whose lock
// is free was left by a run that was killed (a crash, a time-out): the next one made by the same
// user removes it. Locks, unlike pids, hold across the pid namespaces some tests run in.

#include <filesystem>
#include <string>
#include <vector>

namespace qv::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Names of the entries directly inside the folder, sorted.
    std::vector<std::string> entries() const;

  private:
    std::filesystem::path path_;
    int lock_ = -1;  // the folder, opened and locked
};

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

}  // namespace qv::test
