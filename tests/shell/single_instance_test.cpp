// One instance per user, with real locks and sockets in a temporary runtime folder. A lock is
// held per open file, so a second claim in the same process behaves as a second launch does.

#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>

#include "platform/file_lock.hpp"
#include "support/temp_dir.hpp"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

InstanceTimings quick() {
    InstanceTimings t;
    t.answer_wait = 500ms;
    t.retry_pause = 20ms;
    t.give_up = 600ms;
    t.read_limit = 300ms;
    return t;
}

struct Runtime {
    test::TempDir dir;
    fs::path runtime = dir / "run";
};

FirstInstance claim_first(const fs::path& runtime) {
    auto c = claim_instance(runtime, Handover{}, quick());
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    EXPECT_TRUE(std::holds_alternative<FirstInstance>(*c));
    return std::move(std::get<FirstInstance>(*c));
}

TEST(SingleInstance, ALaterLaunchHandsOverAndTheFirstIsTold) {
    Runtime rt;
    FirstInstance first = claim_first(rt.runtime);
    EXPECT_EQ(fs::status(rt.runtime).permissions() & fs::perms::all, fs::perms::owner_all);
    struct stat st {};
    ASSERT_EQ(::lstat(first.socket_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);

    std::mutex m;
    std::vector<Handover> seen;
    InstanceListener listener(std::move(first.listener), [&](Handover h) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(std::move(h));
        return true;
    });
    Handover later{{"--anything", "ünïcode arg"}, "/some/folder", "launcher-42_TIME123"};
    auto second = claim_instance(rt.runtime, later, quick());
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].args, later.args);
    EXPECT_EQ(seen[0].cwd, later.cwd);
    EXPECT_EQ(seen[0].activation_token, later.activation_token);
}

// An update's new program keeps the lock of the instance it replaces (the same open file, as an
// exec leaves it): between the exec and its socket a launch finds the lock taken and waits, and
// once it listens the launch is handed to it. A descriptor of another file is no instance.
TEST(SingleInstance, AnInheritedLockStaysTheInstanceAndALaunchIsHandedToIt) {
    Runtime rt;
    FirstInstance old = claim_first(rt.runtime);
    old.listener.reset();
    ::unlink(old.socket_path.c_str());
    UniqueFd inherited(::dup(old.lock.get()));
    old.lock.reset();

    auto waiting = claim_instance(rt.runtime, Handover{}, quick());
    ASSERT_FALSE(waiting.ok()) << "a launch took the instance during the new start";
    EXPECT_NE(waiting.error().find("did not answer"), std::string::npos) << waiting.error();

    auto kept = keep_inherited_instance(rt.runtime, std::move(inherited));
    ASSERT_TRUE(kept);
    InstanceListener listener(std::move(kept->listener), [](Handover) { return true; });
    auto later = claim_instance(rt.runtime, Handover{}, quick());
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*later));

    test::write_text(rt.dir / "other", "");
    auto other = open_lock_file(rt.dir / "other");
    ASSERT_TRUE(other);
    EXPECT_FALSE(keep_inherited_instance(rt.runtime, std::move(*other)));
}

TEST(SingleInstance, AHolderThatNeverAnswersMakesTheLaunchGiveUpWithAClearError) {
    Runtime rt;
    FirstInstance first = claim_first(rt.runtime);
    // Listening, but the hand-over is never dealt with (the instance is busy quitting).
    InstanceListener listener(std::move(first.listener), [](Handover) { return false; });
    auto start = std::chrono::steady_clock::now();
    auto second = claim_instance(rt.runtime, Handover{}, quick());
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().find("another Quorvane instance is running but did not answer"),
              std::string::npos)
        << second.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(SingleInstance, ALaunchTakesOverOnceTheHolderLetsTheLockGo) {
    Runtime rt;
    std::optional<FirstInstance> first = claim_first(rt.runtime);
    // The holder is quitting: its socket is gone, its lock still held for a moment.
    first->listener = UniqueFd();
    ::unlink(first->socket_path.c_str());
    auto later = std::async(std::launch::async, [&] {
        InstanceTimings t = quick();
        t.give_up = 5s;
        return claim_instance(rt.runtime, Handover{}, t);
    });
    std::this_thread::sleep_for(150ms);
    first.reset();
    auto claimed = later.get();
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    EXPECT_TRUE(std::holds_alternative<FirstInstance>(*claimed));
}

TEST(SingleInstance, AStaleSocketFileIsReplaced) {
    Runtime rt;
    {
        FirstInstance crashed = claim_first(rt.runtime);
        // Dropping the lock without removing the socket file is what a crash leaves behind.
    }
    ASSERT_TRUE(fs::exists(rt.runtime / kInstanceSocketName));
    FirstInstance next = claim_first(rt.runtime);
    std::atomic<int> calls{0};
    InstanceListener listener(std::move(next.listener), [&](Handover) { return ++calls, true; });
    auto second = claim_instance(rt.runtime, Handover{}, quick());
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    EXPECT_EQ(calls.load(), 1);
}

int connect_raw(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

TEST(SingleInstance, GarbageAndSilentPeersNeverReachTheWindow) {
    Runtime rt;
    FirstInstance first = claim_first(rt.runtime);
    fs::path socket = first.socket_path;
    std::atomic<int> calls{0};
    InstanceListener listener(
        std::move(first.listener), [&](Handover) { return ++calls, true; }, quick().read_limit);
    for (std::string line :
         {"not json\n", "{\"args\":[1],\"cwd\":\"/\",\"activation_token\":\"\"}\n",
          "{\"args\":[],\"cwd\":\"/\"}\n"}) {
        UniqueFd fd(connect_raw(socket));
        ASSERT_EQ(::write(fd.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        char c;
        EXPECT_EQ(::read(fd.get(), &c, 1), 0) << line;  // closed without an answer
    }
    // A peer that connects and says nothing holds the door for the read limit only.
    UniqueFd silent(connect_raw(socket));
    auto second = claim_instance(rt.runtime, Handover{}, quick());
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    EXPECT_EQ(calls.load(), 1);
}

TEST(SingleInstance, AnOpenRuntimeFolderIsRefused) {
    Runtime rt;
    fs::create_directories(rt.runtime);
    fs::permissions(rt.runtime,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    auto c = claim_instance(rt.runtime, Handover{}, quick());
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().find(rt.runtime.string()), std::string::npos) << c.error();
    EXPECT_FALSE(fs::exists(rt.runtime / kInstanceLockName));
}

TEST(SingleInstance, HandoverLinesRoundTrip) {
    Handover h{{"a", "b c", "\n"}, "/w", ""};
    std::string line = handover_line(h);
    ASSERT_TRUE(line.ends_with("\n"));
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    auto back = read_handover(line.substr(0, line.size() - 1));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->args, h.args);
    EXPECT_EQ(back->cwd, h.cwd);
    EXPECT_EQ(back->activation_token, "");
}

}  // namespace
}  // namespace qv::shell
