/*
 * Looks for the keeper's executable and words the error when it cannot run; both go through one
 * test, so they judge a path alike.
 */
#include "platform/keeper_program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/os_error.hpp"

namespace qv {

namespace {

constexpr const char* kKeeperName = "quorvane-keeper";

Status runnable(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail_os(errno);
    // A folder with search permission would pass the X_OK test below, so anything but a regular
    // file is refused first.
    if (!S_ISREG(st.st_mode)) return fail_os(EACCES);
    if (::access(path.c_str(), X_OK) != 0) return fail_os(errno);
    return {};
}

}  // namespace

std::string find_keeper_program() {
    std::vector<std::string> places;
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Only the link target's folder is used, so a deleted binary, whose link reads "NAME
    // (deleted)", still leads to it.
    if (!ec) places.push_back((exe.parent_path() / kKeeperName).string());
#ifdef QUORVANE_KEEPER_BUILD_PATH
    places.push_back(QUORVANE_KEEPER_BUILD_PATH);
#endif
    for (const auto& place : places) {
        if (runnable(place)) return place;
    }
    return places.empty() ? std::string() : places.front();
}

Status keeper_runnable(const std::string& path) {
    const std::string cannot = std::string(kKeeperFailure) + kKeeperName +
                               " cannot be run, so no process tree can be owned here: ";
    // Caught here because stat on an empty path gives ENOENT, and the message would name no place.
    if (path.empty()) return fail(cannot + "no place to look for it");
    if (auto ok = runnable(path); !ok) return fail(cannot + path + ": " + ok.error());
    return {};
}

}  // namespace qv
