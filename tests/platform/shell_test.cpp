#include "platform/shell.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

void make_executable(const fs::path& path) {
    test::write_text(path, "#!/bin/sh\nexit 0\n");
    fs::permissions(path, fs::perms::owner_all);
}

TEST(ResolveShell, PwshOnPathWinsOtherwiseBash) {
    test::TempDir dir;
    fs::create_directories(dir / "first");
    fs::create_directories(dir / "second");
    make_executable(dir / "second" / "pwsh");
    test::write_text(dir / "first" / "pwsh", "not executable");

    std::string path =
        (dir / "first").string() + ":" + (dir / "second").string() + ":/usr/bin:/bin";
    EXPECT_EQ(resolve_shell(env_of({{"PATH", path}})), (dir / "second" / "pwsh").string());
    EXPECT_EQ(resolve_shell(env_of({{"PATH", (dir / "first").string() + ":/usr/bin"}})),
              "/bin/bash");
    EXPECT_EQ(resolve_shell(env_of({})), "/bin/bash");

    EXPECT_EQ(shell_command_args("/opt/x/pwsh", "npm run dev"),
              (std::vector<std::string>{"-NoLogo", "-Command", "npm run dev"}));
    EXPECT_EQ(shell_command_args("/bin/bash", "a 'b' \"c\""),
              (std::vector<std::string>{"-c", "a 'b' \"c\""}));
}

TEST(ExpandUserPath, LeadingTildeOnly) {
    struct Case {
        std::optional<std::string> home;
        std::string path;
        std::string expanded;
    } cases[] = {
        {"/home/u", "~", "/home/u"},
        {"/home/u/", "~", "/home/u/"},
        {"/home/u//", "~/work", "/home/u/work"},
        {"/home/u", "~/", "/home/u/"},
        {"/home/u", "~user/x", "~user/x"},
        {"/home/u", "a/~/b", "a/~/b"},
        {"/home/u", "", ""},
        {std::nullopt, "~/work", "~/work"},
        // The backslash form, with a home that ends in one.
        {"C:\\Users\\x\\", "~\\a", "C:\\Users\\x\\a"},
        {"C:\\Users\\x\\", "~", "C:\\Users\\x\\"},
        {"C:\\Users\\x\\", "~/a", "C:\\Users\\x\\/a"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> vars;
        if (c.home) vars["HOME"] = *c.home;
        EXPECT_EQ(expand_user_path(c.path, env_of(vars)), c.expanded)
            << "home " << c.home.value_or("(unset)") << ", path " << c.path;
    }
}

TEST(DockerLookup, ConcurrentCallersShareOneSearch) {
    std::atomic<int> searches{0};
    DockerLocator locator([&]() -> std::optional<std::string> {
        ++searches;
        std::this_thread::sleep_for(50ms);
        return "/usr/bin/docker";
    });
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 10; ++i) {
        callers.emplace_back([&] {
            if (locator.get() == std::optional<std::string>("/usr/bin/docker")) ++answered;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(searches.load(), 1);
    EXPECT_EQ(answered.load(), 10);

    DockerLocator absent([&] {
        ++searches;
        return std::optional<std::string>();
    });
    EXPECT_FALSE(absent.get());
    EXPECT_FALSE(absent.get());  // "not there" is remembered too
    EXPECT_EQ(searches.load(), 2);
}

TEST(DockerLookup, FindsTheClientOnPathOncePerRun) {
    test::TempDir dir;
    make_executable(dir / "docker");
    std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
    auto first = docker_path();
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(first, (dir / "docker").string());
    fs::remove(dir / "docker");
    EXPECT_EQ(docker_path(), first);  // remembered for the rest of the run
}

TEST(FolderKeys, LinksAndSpellingsOfOneFolderShareAKey) {
    test::TempDir dir;
    fs::create_directories(dir / "real" / "sub");
    fs::create_directory_symlink(dir / "real", dir / "link");
    std::string key = normalize_path_for_compare((dir / "real").string());
    EXPECT_EQ(key, fs::canonical(dir / "real").string());
    EXPECT_EQ(normalize_path_for_compare((dir / "link").string()), key);
    EXPECT_EQ(normalize_path_for_compare((dir / "link" / "sub" / "..").string()), key);
    EXPECT_EQ(normalize_path_for_compare((dir / "real").string() + "/"), key);
    // Names differ by case on Linux: different folders, different keys.
    fs::create_directories(dir / "Real");
    EXPECT_NE(normalize_path_for_compare((dir / "Real").string()), key);
    // A folder that does not exist keeps the text as given.
    std::string missing = (dir / "Missing" / "X").string();
    EXPECT_EQ(normalize_path_for_compare(missing), missing);
}

}  // namespace
}  // namespace qv
