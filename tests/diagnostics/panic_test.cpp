// The panic marker: its image and its one write, how the next start judges it, and real
// processes (tests/tools/diag-child) that crash in every way the program can, are killed with
// SIGKILL, hold the store while another opener tries it, or start too slowly for the hook.

#include "diagnostics/panic.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/json.hpp"
#include "platform/file_io.hpp"
#include "support/store_fixture.hpp"

extern char** environ;

namespace qv {
namespace {

using test::service_event;
using test::StoreTest;

class Marker : public StoreTest {
  protected:
    std::unique_ptr<PanicMarker> prepare(const WriterState& state) {
        auto fd = open_file(file("metadata"), FileAccess::WriteExisting);
        EXPECT_TRUE(fd.ok());
        return PanicMarker::prepare(std::move(*fd), state.shared);
    }
    std::optional<Frame> marker_frame() {
        std::string all = bytes("metadata");
        marker_text_ = all.substr(kPanicOffset, 128);
        return decode_frame(marker_text_, kPanicPayloadMax);
    }
    std::string marker_text_;
};

TEST_F(Marker, TheImageIsAFrameOfTheSessionIdPaddedWithZeros) {
    WriterState state = open();
    auto marker = prepare(state);
    ASSERT_TRUE(marker);
    const auto& image = marker->image();
    const std::string& session = state.shared->session_id;
    EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "CD01");
    EXPECT_EQ(image[4], session.size());
    EXPECT_EQ(std::string(image.begin() + 24, image.begin() + 24 + session.size()), session);
    EXPECT_TRUE(std::all_of(image.begin() + 24 + session.size(), image.end(),
                            [](unsigned char c) { return c == 0; }));

    auto shared = new_run();
    shared->session_id = std::string(65, 'r');
    auto fd = open_file(file("metadata"), FileAccess::WriteExisting);
    EXPECT_FALSE(PanicMarker::prepare(std::move(*fd), shared));
}

TEST_F(Marker, WrittenOnceWithTheGenerationOfTheMoment) {
    WriterState state = open();
    auto marker = prepare(state);
    state.shared->generation = 4;
    EXPECT_TRUE(marker->write());
    state.shared->generation = 5;
    EXPECT_FALSE(marker->write());
    auto frame = marker_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->value, 4u);
    EXPECT_EQ(frame->payload, state.shared->session_id);
    EXPECT_EQ(marker_text_.substr(24 + frame->payload.size()),
              std::string(128 - 24 - frame->payload.size(), '\0'));
    // The record slots were not touched.
    EXPECT_EQ(decode_frame(bytes("metadata").substr(2048, 2048), 2024)->value, 1u);
}

TEST_F(Marker, NothingIsWrittenWhileRecordingIsOffOrDegraded) {
    WriterState state = open();
    auto off = prepare(state);
    state.shared->enabled = false;
    EXPECT_FALSE(off->write());
    state.shared->enabled = true;
    state.shared->degraded = true;
    EXPECT_FALSE(off->write());
    EXPECT_FALSE(marker_frame());
    state.shared->degraded = false;
    EXPECT_TRUE(off->write());  // the flag was never claimed by the refusals
}

TEST_F(Marker, TheNextStartTellsAKnownPanicFromAnyOtherEnd) {
    {
        WriterState run = open();
        ASSERT_TRUE(prepare(run)->write());
    }
    {
        WriterState second = open();  // judged by the marker: this run's epoch and session
        ASSERT_TRUE(second.incident.has_value());
        EXPECT_EQ(second.incident->kind, "known_panic");
        EXPECT_EQ(second.incident->events.front().event, EventName::KnownPanic);
        EXPECT_EQ(second.incident->events.front().facts.at("incident"), "known_panic");
    }
    {
        // The marker of the first run is still there, but names another session.
        WriterState third = open();
        EXPECT_EQ(third.incident->kind, "unclean_exit");
        auto marker = prepare(third);
        third.shared->generation = 2;  // another epoch than the one the record holds
        ASSERT_TRUE(marker->write());
    }
    WriterState fourth = open();
    EXPECT_EQ(fourth.incident->kind, "unclean_exit");
}

// ---- real processes -------------------------------------------------------------------------

std::string diag_child() {
    return std::string(QUORVANE_BINARY_DIR) + "/tests/tools/diag-child/diag-child";
}

// Ours, but in a sanitizer build the sanitizer must leave fatal signals to the program's own
// handlers, which are what these tests look at. Other builds ignore the variable.
std::vector<std::string> child_environment() {
    std::string asan =
        "ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigill=0:"
        "handle_sigfpe=0:allow_user_segv_handler=1";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
            asan += ":" + entry.substr(13);
        else
            env.push_back(entry);
    }
    env.push_back(asan);
    return env;
}

// One diag-child, with its standard input and output on pipes.
class Child {
  public:
    explicit Child(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> all = {diag_child()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = child_environment();
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Child() {
        close_input();
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (from_ >= 0) close(from_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The child's report line, parsed.
    Json report() {
        std::string line;
        char c;
        while (read(from_, &c, 1) == 1 && c != '\n') line.push_back(c);
        auto parsed = parse_json(line);
        EXPECT_TRUE(parsed.ok()) << "diag-child said: " << line;
        return parsed ? *parsed : Json();
    }
    void close_input() {
        if (to_ >= 0) close(to_);
        to_ = -1;
    }
    void kill_hard() { kill(pid_, SIGKILL); }
    // The wait status once it has ended.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    bool reaped_ = false;
};

class CrashingChild : public StoreTest {
  protected:
    CrashingChild() { real_time_ = true; }
    std::vector<std::string> args(const std::string& ending) {
        return {dir_.path().string(), ending};
    }
    // What the next start finds.
    WriterState next_start() { return open(); }
};

struct Ending {
    const char* name;
    int signal;
};

TEST_F(CrashingChild, EveryKindOfPanicLeavesAKnownPanic) {
    for (Ending ending :
         {Ending{"segv", SIGSEGV}, Ending{"abort", SIGABRT}, Ending{"terminate", SIGABRT},
          Ending{"throw-thread", SIGABRT}, Ending{"overflow", SIGSEGV}}) {
        SCOPED_TRACE(ending.name);
        std::string session;
        {
            Child child(args(ending.name));
            Json report = child.report();
            EXPECT_EQ(report["hook"], true);
            EXPECT_EQ(report["health"], "healthy");
            session = report["session"].get<std::string>();
            int status = child.wait();
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), ending.signal);  // the previous handler still ran
        }
        WriterState state = next_start();
        ASSERT_TRUE(state.incident.has_value());
        EXPECT_EQ(state.incident->kind, "known_panic");
        const auto& events = state.incident->events;
        ASSERT_EQ(events.size(), 1u + 3 + 1);  // head, the child's three, its start
        EXPECT_EQ(events[0].event, EventName::KnownPanic);
        EXPECT_EQ(events[0].session, session);
        EXPECT_EQ(events[1].severity, Severity::Error);
        EXPECT_EQ(*events[1].run, "run-child");
        EXPECT_EQ(state.incident->versions.at(session), "1.2.3");
        state.active = false;  // ends cleanly, so each round starts afresh
        ASSERT_TRUE(write_metadata(state).ok());
    }
}

TEST_F(CrashingChild, AProcessKilledWithSigkillLeavesAnUncleanExit) {
    {
        Child child(args("wait"));
        EXPECT_EQ(child.report()["hook"], true);
        child.kill_hard();
        int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
    WriterState state = next_start();
    ASSERT_TRUE(state.incident.has_value());
    EXPECT_EQ(state.incident->kind, "unclean_exit");
    EXPECT_EQ(state.incident->events.size(), 5u);
    EXPECT_EQ(state.incident->events.front().event, EventName::UncleanExit);
}

TEST_F(CrashingChild, NoIncidentWhenRecordingWasOffOrTheRunHadEnded) {
    for (const char* ending : {"disabled-segv", "flushed-segv"}) {
        SCOPED_TRACE(ending);
        {
            Child child(args(ending));
            EXPECT_EQ(child.report()["hook"], true);
            int status = child.wait();
            ASSERT_TRUE(WIFSIGNALED(status));
        }
        WriterState state = next_start();
        EXPECT_FALSE(state.incident.has_value());
        EXPECT_FALSE(state.incident_incomplete);
        if (std::string(ending) == "disabled-segv") {
            // Still switched off at the next start: nothing recorded, not even the start.
            EXPECT_FALSE(state.enabled);
            for (const auto& e : state.pool(PoolId::Normal)) EXPECT_NE(e.session, state.session);
            state.enabled = true;
        }
        state.active = false;
        ASSERT_TRUE(write_metadata(state).ok());
    }
}

TEST_F(CrashingChild, AStoreSlowerThanTheStatusDeadlineGetsNoPanicHook) {
    {
        Child child({dir_.path().string(), "segv", "--open-delay", "1500", "--status-wait", "500"});
        Json report = child.report();
        EXPECT_EQ(report["hook"], false);
        EXPECT_EQ(report["health"], "healthy");  // it did open, only too late for the hook
        int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    }
    WriterState state = next_start();
    ASSERT_TRUE(state.incident.has_value());
    EXPECT_EQ(state.incident->kind, "unclean_exit");
}

TEST_F(CrashingChild, TheStoreBelongsToTheProcessThatOpenedItFirst) {
    Child holder(args("wait"));
    ASSERT_EQ(holder.report()["health"], "healthy");
    {
        WriterState here = next_start();
        EXPECT_EQ(here.health, "ownership");
        Child second(args("wait"));
        Json report = second.report();
        EXPECT_EQ(report["health"], "ownership");
        EXPECT_EQ(report["hook"], false);
        second.close_input();
        EXPECT_EQ(second.wait(), 0);
    }
    holder.close_input();  // it flushes and exits: the lock goes with it
    EXPECT_EQ(holder.wait(), 0);
    WriterState after = next_start();
    EXPECT_EQ(after.health, "healthy");
    EXPECT_FALSE(after.incident.has_value());
}

TEST_F(CrashingChild, NoChildKeepsTheStoreLockedAfterItsOpenerIsDone) {
    test::TempDir elsewhere;
    std::optional<WriterState> here(open());
    ASSERT_EQ(here->health, "healthy");
    // A process started while the store is held inherits none of its descriptors.
    Child bystander({elsewhere.path().string(), "wait"});
    ASSERT_EQ(bystander.report()["health"], "healthy");
    here.reset();
    WriterState again = next_start();
    EXPECT_EQ(again.health, "healthy");
    bystander.close_input();
    EXPECT_EQ(bystander.wait(), 0);
}

}  // namespace
}  // namespace qv
