// Crash safety: a process that commits without pause is killed with SIGKILL at random moments.
// The file must always read, and hold the last revision answered as committed or the next.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "support/owner_support.hpp"

namespace qv {
namespace {

using test::OwnerFolders;

void write_line(int fd, const std::string& line) {
    std::string text = line + "\n";  // short enough to reach the pipe in one piece
    (void)!::write(fd, text.data(), text.size());
}

// A configuration of some size, so that a kill can land in the middle of a write.
AppConfig grown_config(AppConfig config, const std::string& revision) {
    if (config.projects.empty()) {
        for (int p = 0; p < 4; ++p) {
            Project project;
            project.id = "project-" + std::to_string(p);
            project.name = "Project " + std::to_string(p);
            project.description = std::string(200, 'd');
            config.projects.push_back(project);
            for (int s = 0; s < 5; ++s) {
                Service service;
                service.id = project.id + "-service-" + std::to_string(s);
                service.project_id = project.id;
                service.name = "service " + std::to_string(s);
                service.path = "/home/dev/src/" + project.id;
                config.services.push_back(service);
            }
        }
    }
    for (auto& service : config.services) service.command = "npm run dev -- --rev " + revision;
    config.last_project_id = "project-" + revision;
    return config;
}

// The child: commits front-end saves without pause, reporting every answered revision.
[[noreturn]] void committer(const AppFolders& folders, int report) {
    auto owner = ConfigOwner::open(folders);
    if (!owner) {
        write_line(report, "E " + owner.error());
        ::_exit(1);
    }
    write_line(report, "O");
    for (;;) {
        auto now = (*owner)->snapshot();
        if (!now) ::_exit(2);
        auto saved = (*owner)->transact(
            {WriterKind::FrontendSave, Expectation{now->native.store_epoch, now->native.revision}},
            frontend_save_change(grown_config(now->config, now->native.revision)));
        if (!saved) {
            write_line(report, "E " + saved.error());
            ::_exit(1);
        }
        write_line(report, "R " + saved->revision);
    }
}

struct Round {
    std::string first_line;
    std::vector<std::string> lines;
};

Round kill_committer_at_random(const AppFolders& folders, std::mt19937_64& rng) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        committer(folders, fds[1]);
    }
    ::close(fds[1]);
    Round round;
    std::string buffer;
    char c;
    // Wait until the child owns the file, then let it commit for a random while.
    while (::read(fds[0], &c, 1) == 1 && c != '\n') round.first_line += c;
    std::uniform_int_distribution<int> delay_us(0, 20000);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) buffer.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    size_t start = 0;
    for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1)
        round.lines.push_back(buffer.substr(start, end - start));
    return round;
}

TEST(ConfigCrashSafety, KilledCommitterAlwaysLeavesTheLastAnsweredRevisionOrTheNext) {
    OwnerFolders f;
    uint64_t seed = random_u64();
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);

    uint64_t on_disk = 0;  // the revision the file held after the previous round
    int ahead = 0, answered_rounds = 0;
    constexpr int kRounds = 200;
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        Round round = kill_committer_at_random(f.folders, rng);
        ASSERT_EQ(round.first_line, "O");
        uint64_t last_answered = on_disk;
        for (const auto& line : round.lines) {
            ASSERT_EQ(line.rfind("R ", 0), 0u) << line;
            last_answered = std::stoull(line.substr(2));
        }
        answered_rounds += !round.lines.empty();

        auto bytes = read_file_if_exists(f.config_file());
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        if (!bytes->has_value()) {
            ASSERT_EQ(last_answered, 0u) << "a committed file disappeared";
            continue;
        }
        auto doc = read_config_document(**bytes);
        ASSERT_TRUE(doc.ok()) << "config.json unreadable: " << doc.error();
        uint64_t revision = std::stoull(doc->native.revision);
        ASSERT_TRUE(revision == last_answered || revision == last_answered + 1)
            << "file holds " << revision << ", last answered " << last_answered;
        ahead += revision == last_answered + 1;
        on_disk = revision;
    }
    for (const auto& name : f.entries())
        EXPECT_EQ(name.find(".corrupt"), std::string::npos) << name;
    EXPECT_GT(on_disk, 0u);
    std::printf(
        "crash loop: %d rounds, final revision %llu, %d rounds with answered commits, "
        "%d killed between the move and the answer, %zu temporary files left\n",
        kRounds, static_cast<unsigned long long>(on_disk), answered_rounds, ahead, f.temp_files());
}

}  // namespace
}  // namespace qv
