// The session registry and its reader thread over real pseudo-terminals. Here the test itself
// plays the child on the slave side, which gives byte-exact control of the stream; the tests
// with a real shell are in terminal_shell_test.cpp.

#include "terminal/terminal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>

#include "support/terminal_support.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::EventLog;
using test::wait_until;

// The slave side of a session, played by the test.
struct FakeChild {
    // Holds the child's end of the terminal. Resetting it hangs up the line, which is how the
    // tests make a child exit.
    UniqueFd slave;

    // Blocks while the terminal is full, so a long text gets through only as fast as the session's
    // reader drains it. A failed ASSERT returns from this method only; the calling test runs on.
    void say(std::string_view text) const {
        ASSERT_EQ(::write(slave.get(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }
    // What the session wrote to the child, up to and including `needle` (at most 5 s).
    std::string hear_until(std::string_view needle) const {
        // Reads one byte at a time so that nothing after `needle` is taken from the terminal. Each
        // byte gets its own 5 s wait.
        std::string got;
        while (got.find(needle) == std::string::npos) {
            std::string more = hear(1, 5s);
            // Nothing came in time, or the read failed. The partial text is returned, so the
            // caller has to check that `needle` is there.
            if (more.empty()) break;
            got += more;
        }
        return got;
    }
    // What the session wrote to the child, waiting up to `limit` for `count` bytes.
    std::string hear(size_t count, std::chrono::milliseconds limit = 5s) const {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{slave.get(), POLLIN, 0};
            // Short 50 ms polls bring the loop back to its deadline check; a poll that times out
            // or is interrupted just tries again.
            if (::poll(&p, 1, 50) != 1) continue;
            char buf[4096];
            // Never reads past `count`: bytes beyond it stay in the terminal for the next call.
            const ssize_t n = ::read(slave.get(), buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
};

// Fixture that pairs a session registry with fake children. A test opens a session, speaks through
// the child's slave side, and checks what the registry returns and which events reach the log.
// Nothing here runs a process, so the pids are plain numbers that the tests choose.
class Registry : public ::testing::Test {
  protected:
    Registry() : diag_(create_diagnostics()), events_(diag_.receiver) {
        Timings t;
        // Shortened so that the test with a child that does not read ends quickly. It has to be
        // set before the registry is built from it.
        t.terminal_write_wait = 300ms;
        sessions_ = std::make_unique<TerminalSessions>(t);
        // Comes before any open(): a session registered while no recorder is set records no
        // events, even if one is set later.
        sessions_->set_recorder(diag_.handle);
    }
    ~Registry() override {
        // Hang up every fake child and let the reader threads finish their last events.
        for (auto& c : children_) c.slave.reset();
        // Runs while the members still exist, since readers may be recording into them. The count
        // also covers readers of removed sessions, so every slave has to be closed first.
        EXPECT_TRUE(wait_until([&] { return sessions_->running_readers() == 0; }));
    }

    // Registers `id` over a fresh raw pty; the returned child is owned by the fixture.
    std::pair<uint64_t, FakeChild*> open(const std::string& id, uint32_t pid = 4242) {
        // The checks here are EXPECT because gtest's ASSERT macros need a function that returns
        // void.
        auto pair = open_pty(100, 30);
        EXPECT_TRUE(pair.ok());
        // Raw mode turns off echo, line buffering and newline translation. Without it the session
        // would see its own input echoed and a "\n" as CR LF, and the exact byte offsets in the
        // tests would not hold.
        termios t{};
        ::tcgetattr(pair->slave.get(), &t);
        ::cfmakeraw(&t);
        ::tcsetattr(pair->slave.get(), TCSANOW, &t);
        // The registry takes the master side; the fixture keeps the slave. The two scopes and the
        // run id are what the tests expect to find again on each event.
        auto generation = sessions_->register_session(
            id, pid, std::move(pair->master),
            {Scope{ScopeKind::Terminal, id}, Scope{ScopeKind::Project, "p1"}}, "r1-0");
        EXPECT_TRUE(generation.ok());
        children_.push_back(FakeChild{std::move(pair->slave)});
        return {*generation, &children_.back()};
    }

    // Waits until the ring of `id` reaches `end`.
    TerminalReadReply read_when(const std::string& id, uint64_t after, uint64_t end) {
        // `end` is a stream offset, counting bytes since the session began, not the number of
        // bytes held. On a time-out the last reply is still returned, so callers check its content
        // themselves.
        std::optional<TerminalReadReply> r;
        wait_until([&] {
            r = sessions_->terminal_read(id, after);
            return r && r->end >= end;
        });
        EXPECT_TRUE(r.has_value());
        return r.value_or(TerminalReadReply{});
    }

    // Declared before `events_`, which is built from its receiver: members are constructed in
    // declaration order.
    DiagnosticsParts diag_;
    EventLog events_;
    std::unique_ptr<TerminalSessions> sessions_;
    // A deque, because tests keep the pointers from open() while they open more sessions;
    // push_back on a deque leaves references to its elements valid, where a vector might move
    // them.
    std::deque<FakeChild> children_;
};

std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
ByteView bytes(std::string_view s) {
    return as_bytes(s);
}

TEST(TerminalReadReply, JsonTextMatchesTheValue) {
    // The offsets fit the 256 bytes added below (296 - 40), and the pid is the largest 32-bit
    // value, which would show up as negative if it were written as signed.
    TerminalReadReply r{7, 40, 296, true, {}, false, 4294967295u};
    // Covers each byte value, so numbers of one, two and three digits. The counter is an int
    // because a uint8_t would wrap to 0 and never reach 256.
    for (int b = 0; b < 256; ++b) r.bytes.push_back(static_cast<uint8_t>(b));
    const std::string text = to_json_text(r);
    EXPECT_EQ(text, dump_json(to_json(r)));
    // The literal ends pin the format itself; the comparison above would still pass if both
    // writers changed in the same way.
    EXPECT_TRUE(
        text.starts_with(R"({"generation":7,"start":40,"end":296,"reset":true,"bytes":[0,1,2,)"));
    EXPECT_TRUE(text.ends_with(R"(,254,255],"alive":false,"pid":4294967295})"));
}

TEST_F(Registry, GenerationsRiseAcrossIdsAndReplacement) {
    // All ids share one counter, so the second "A" gets 3, not 2.
    EXPECT_EQ(open("A").first, 1u);
    EXPECT_EQ(open("B").first, 2u);
    auto [third, child] = open("A");
    EXPECT_EQ(third, 3u);
    // Replacing a session records one "replaced" line with the new generation and no "ended" for
    // the old one. The old child's slave stays open in the fixture, so its reader does not add a
    // line of its own.
    EXPECT_EQ(events_.lines(),
              (std::vector<std::string>{"terminal.lifecycle observed info state=created gen=1",
                                        "terminal.lifecycle observed info state=created gen=2",
                                        "terminal.lifecycle observed info state=replaced gen=3"}));
    // Every event carries the creator's scopes and run.
    const Event& e = events_.events().back();
    EXPECT_EQ(e.scope,
              (std::vector<Scope>{{ScopeKind::Terminal, "A"}, {ScopeKind::Project, "p1"}}));
    EXPECT_EQ(e.run, "r1-0");

    // The old session of A is gone from the registry; reads see the new one.
    child->say("new");
    // The new session counts its offsets from 0 again; nothing carries over from the one it
    // replaced.
    EXPECT_EQ(text(read_when("A", 0, 3).bytes), "new");
    EXPECT_EQ(sessions_->terminal_read("A", 0)->generation, 3u);
}

TEST_F(Registry, ReadByOffsetAndTheResetRules) {
    auto [generation, child] = open("svc", 777);
    auto empty = sessions_->terminal_read("svc", 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(
        dump_json(to_json(*empty)),
        R"({"generation":1,"start":0,"end":0,"reset":false,"bytes":[],"alive":true,"pid":777})");
    EXPECT_EQ(to_json_text(*empty), dump_json(to_json(*empty)));
    EXPECT_FALSE(sessions_->terminal_read("nobody", 0).has_value());

    // Seven bytes: two letters, then ESC [ 3 1 m. Offset 5 therefore leaves the last two, "1m".
    child->say("hi\x1b[31m");
    auto r = read_when("svc", 0, 7);
    EXPECT_EQ(dump_json(to_json(r)),
              R"({"generation":1,"start":0,"end":7,"reset":false,)"
              R"("bytes":[104,105,27,91,51,49,109],"alive":true,"pid":777})");
    EXPECT_EQ(to_json_text(r), dump_json(to_json(r)));
    auto tail = sessions_->terminal_read("svc", 5);
    EXPECT_EQ(text(tail->bytes), "1m");
    EXPECT_EQ(tail->start, 5u);

    events_.clear();
    // An offset equal to the end is a reader that is up to date: no bytes and no reset. One past
    // it, 8 against an end of 7, cannot belong to this stream, so the reply restarts at the ring's
    // start and records the reset.
    auto at_end = sessions_->terminal_read("svc", 7);
    EXPECT_TRUE(at_end->bytes.empty());
    EXPECT_FALSE(at_end->reset);
    auto beyond = sessions_->terminal_read("svc", 8);
    EXPECT_TRUE(beyond->reset);
    EXPECT_EQ(beyond->start, 0u);
    EXPECT_EQ(text(beyond->bytes), "hi\x1b[31m");
    EXPECT_EQ(events_.lines(),
              std::vector<std::string>{"terminal.lifecycle observed info state=reset gen=1"});

    // A clear keeps the end: older offsets reset to an empty ring, the end reads normally.
    child->say(std::string(5000 - 7, 'x'));
    // 7 + 4993 bytes bring the end to 5000. Waiting for it makes sure that no output arrives after
    // the clear.
    read_when("svc", 0, 5000);
    sessions_->clear_service_logs("svc");
    auto cleared = sessions_->terminal_read("svc", 5000);
    EXPECT_EQ(cleared->start, 5000u);
    EXPECT_EQ(cleared->end, 5000u);
    EXPECT_FALSE(cleared->reset);
    // 4000 now lies before the ring's start at 5000, so the reply is a reset even though it has no
    // bytes to give.
    auto before = sessions_->terminal_read("svc", 4000);
    EXPECT_TRUE(before->reset);
    EXPECT_EQ(before->start, 5000u);
    EXPECT_TRUE(before->bytes.empty());
    sessions_->clear_service_logs("nobody");  // harmless
}

TEST_F(Registry, RingKeepsTheLast262144Bytes) {
    auto [generation, child] = open("big");
    std::string all;
    // A repeating alphabet rather than one letter, so that a ring cut or joined at the wrong place
    // changes the text. 26 does not divide 262144.
    for (int i = 0; all.size() < 300000; ++i) all += static_cast<char>('a' + i % 26);
    // Written from another thread, so the test can poll while output is still coming in.
    std::thread writer([&, c = child] { c->say(all); });
    auto r = read_when("big", 0, 300000);
    // Joined before the checks, because destroying a thread that is still joinable ends the
    // program.
    writer.join();
    EXPECT_EQ(r.end, 300000u);
    // 300000 - 262144 = 37856 bytes have dropped out of the ring. The read asked for offset 0,
    // which is before that, hence the reset.
    EXPECT_EQ(r.start, 37856u);
    EXPECT_TRUE(r.reset);
    EXPECT_EQ(text(r.bytes), all.substr(37856));
    EXPECT_EQ(to_json_text(r), dump_json(to_json(r)));
}

TEST_F(Registry, WriteChecksAndPromptFlag) {
    auto [generation, child] = open("runner:1");
    EXPECT_FALSE(sessions_->session_at_prompt("runner:1"));
    child->say(std::string("$ ") + std::string(kPromptMarker));
    // The marker is noticed by the reader thread, so the flag changes some time after say()
    // returns.
    ASSERT_TRUE(wait_until([&] { return sessions_->session_at_prompt("runner:1"); }));

    // A cursor report is not typing; anything else is.
    ASSERT_TRUE(sessions_->terminal_write("runner:1", generation, bytes("\x1b[24;80R")).ok());
    EXPECT_TRUE(sessions_->session_at_prompt("runner:1"));
    // The stray "x" breaks the form of a cursor report, so the whole input counts as typing and
    // clears the flag.
    ASSERT_TRUE(sessions_->terminal_write("runner:1", generation, bytes("\x1b[24;8x0R")).ok());
    EXPECT_FALSE(sessions_->session_at_prompt("runner:1"));
    child->say(kPromptMarker);
    ASSERT_TRUE(wait_until([&] { return sessions_->session_at_prompt("runner:1"); }));
    ASSERT_TRUE(sessions_->terminal_write("runner:1", generation, bytes("l")).ok());
    EXPECT_FALSE(sessions_->session_at_prompt("runner:1"));
    // Each write reaches the child in order, the report included: 8, 9 and 1 bytes.
    EXPECT_EQ(child->hear(8 + 9 + 1), "\x1b[24;80R\x1b[24;8x0Rl");

    // A stale generation is refused before anything else and leaves the flag alone.
    child->say(kPromptMarker);
    ASSERT_TRUE(wait_until([&] { return sessions_->session_at_prompt("runner:1"); }));
    events_.clear();
    auto stale = sessions_->terminal_write("runner:1", generation + 1, bytes("x"));
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error(), kSessionReplaced);
    EXPECT_TRUE(sessions_->session_at_prompt("runner:1"));
    auto unknown = sessions_->terminal_write("runner:2", generation, bytes("x"));
    EXPECT_EQ(unknown.error(), kSessionUnavailable);

    sessions_->mark_session_ended("runner:1", generation);
    EXPECT_FALSE(sessions_->session_at_prompt("runner:1"));
    EXPECT_EQ(sessions_->terminal_write("runner:1", generation, bytes("x")).error(), kSessionEnded);
    // The session has ended, yet a wrong generation still reports "replaced": the generation is
    // checked before the ended state.
    EXPECT_EQ(sessions_->terminal_write("runner:1", 99, bytes("x")).error(), kSessionReplaced);
    // In order: the stale write, the end, the write after the end, and the write with generation
    // 99. Each carries the session's own generation, not the caller's. The write to the unknown id
    // leaves no event.
    EXPECT_EQ(events_.lines(),
              (std::vector<std::string>{
                  "terminal.transport_error failed error category=stale_generation gen=1",
                  "terminal.lifecycle observed info state=ended gen=1",
                  "terminal.transport_error failed error category=write gen=1",
                  "terminal.transport_error failed error category=stale_generation gen=1"}));
}

TEST_F(Registry, InputToAChildThatDoesNotReadGivesUpInTime) {
    auto [generation, child] = open("svc");
    events_.clear();
    // 1 MiB is more than the terminal takes while nobody reads, so neither write can finish.
    const std::string paste(1 << 20, 'p');
    // Two writers: one waits for room in the terminal, the other for the writer lock.
    auto first = std::async(std::launch::async, [&, g = generation] {
        return sessions_->terminal_write("svc", g, bytes(paste));
    });
    auto second = std::async(std::launch::async, [&, g = generation] {
        return sessions_->terminal_write("svc", g, bytes(paste));
    });
    for (auto* f : {&first, &second}) {
        // Checked before get(), which would otherwise wait without a limit.
        ASSERT_EQ(f->wait_for(3s), std::future_status::ready);  // bound 300 ms
        Status r = f->get();
        ASSERT_FALSE(r.ok());
        // Both writers get the same error, so a caller cannot tell a wait for the lock from a wait
        // for room.
        EXPECT_EQ(r.error(), "Resource temporarily unavailable (os error 11)");
    }
    EXPECT_EQ(events_.lines(), (std::vector<std::string>{
                                   "terminal.transport_error failed error category=write gen=1",
                                   "terminal.transport_error failed error category=write gen=1"}));
    // Once the child reads again, input flows.
    std::thread drain([c = child] { EXPECT_TRUE(c->hear_until("after").ends_with("after")); });
    // Pasted bytes that the terminal had already taken come out first, so the drain looks for
    // "after" at the end of what it reads, not for an exact text.
    EXPECT_TRUE(sessions_->terminal_write("svc", generation, bytes("after")).ok());
    drain.join();
}

TEST_F(Registry, Resize) {
    auto [generation, child] = open("svc");
    ASSERT_TRUE(sessions_->terminal_resize("svc", generation, 120, 40).ok());
    // Columns first, then rows. The size is read on the slave side, where a real child would see
    // it.
    EXPECT_EQ(*pty_size(child->slave.get()), (std::pair<uint16_t, uint16_t>{120, 40}));

    events_.clear();
    EXPECT_EQ(sessions_->terminal_resize("svc", generation, 0, 40).error(), kSizeNotPositive);
    EXPECT_EQ(sessions_->terminal_resize("svc", generation, 80, 0).error(), kSizeNotPositive);
    // Both the generation and the size are wrong here; the generation is checked first. The
    // unknown id below records no event, so four refused calls leave three lines.
    EXPECT_EQ(sessions_->terminal_resize("svc", generation + 5, 0, 0).error(), kSessionReplaced);
    EXPECT_EQ(sessions_->terminal_resize("other", generation, 80, 24).error(), kSessionUnavailable);
    EXPECT_EQ(events_.lines(),
              (std::vector<std::string>{
                  "terminal.transport_error failed error category=resize gen=1",
                  "terminal.transport_error failed error category=resize gen=1",
                  "terminal.transport_error failed error category=stale_generation gen=1"}));

    // An ended session still takes size changes.
    sessions_->mark_session_ended("svc", generation);
    ASSERT_TRUE(sessions_->terminal_resize("svc", generation, 90, 20).ok());
    EXPECT_EQ(*pty_size(child->slave.get()), (std::pair<uint16_t, uint16_t>{90, 20}));
}

TEST_F(Registry, PidsRemovalAndEnding) {
    auto [g1, c1] = open("runner:a", 11);
    auto [g2, c2] = open("runner:b", 12);
    open("runner", 13);
    open("svc", 14);
    sessions_->mark_session_ended("runner:b", g2);
    // "runner:b" has ended, and "runner" lacks the colon and suffix, so only pid 11 is left.
    EXPECT_EQ(sessions_->live_runner_pids(), std::vector<uint32_t>{11});
    EXPECT_EQ(sessions_->session_pid("runner:b"), 12u);  // ended, still registered

    events_.clear();
    EXPECT_FALSE(sessions_->remove_session("nobody").has_value());
    // An end reported for another generation changes nothing, so a late report about a replaced
    // session cannot end its successor.
    sessions_->mark_session_ended("runner:a", g1 + 100);
    EXPECT_TRUE(events_.lines().empty());
    EXPECT_EQ(sessions_->live_runner_pids(), std::vector<uint32_t>{11});

    // Removed while output continues: the reader runs on, the id reads as unknown.
    EXPECT_EQ(sessions_->remove_session("runner:a"), 11u);
    EXPECT_EQ(events_.lines(),
              std::vector<std::string>{"terminal.lifecycle observed info state=ended gen=1"});
    c1->say("still talking");
    // Four sessions were opened and each still has its reader, including the removed one, whose
    // slave is open.
    EXPECT_EQ(sessions_->running_readers(), 4u);
    EXPECT_FALSE(sessions_->terminal_read("runner:a", 0).has_value());
    EXPECT_FALSE(sessions_->session_pid("runner:a").has_value());
    // The stream's own end records the reader's "ended" through the removed session.
    c1->slave.reset();
    // The second "ended" line for the same generation: the removal recorded the first, the hang-up
    // this one.
    EXPECT_TRUE(wait_until([&] {
        return events_.lines().size() == 2 &&
               events_.lines()[1] == "terminal.lifecycle observed info state=ended gen=1";
    }));
    // Waited for separately, since a reader may still be counted for a moment after its last
    // event.
    EXPECT_TRUE(wait_until([&] { return sessions_->running_readers() == 3; }));
}

TEST_F(Registry, StreamEndEndsTheSessionOnce) {
    auto [generation, child] = open("svc");
    child->say("bye");
    // Makes sure the output is in the ring before the hang-up.
    read_when("svc", 0, 3);
    events_.clear();
    child->slave.reset();
    ASSERT_TRUE(wait_until([&] { return !sessions_->terminal_read("svc", 0)->alive; }));
    // Gives a second "ended" event time to appear; without the pause a duplicate could slip past
    // the check.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events_.lines(),
              std::vector<std::string>{"terminal.lifecycle observed info state=ended gen=1"});
    // The output stays readable.
    EXPECT_EQ(text(sessions_->terminal_read("svc", 0)->bytes), "bye");
}

TEST_F(Registry, CursorQueryAtTheStartIsAnsweredOnce) {
    auto [generation, child] = open("svc");
    child->say("\x1b");
    // The pauses let the reader take the query in pieces, ESC, then "[6", then "n", so it has to
    // be recognised across reads.
    std::this_thread::sleep_for(50ms);
    child->say("[6");
    std::this_thread::sleep_for(50ms);
    child->say("ntext\x1b[6n");
    EXPECT_EQ(child->hear(6), kCursorReply);
    // The answered query is left out of the ring and of its offsets: "text" and the second query
    // make 4 + 4 = 8 bytes.
    auto r = read_when("svc", 0, 8);
    EXPECT_EQ(text(r.bytes), "text\x1b[6n");
    EXPECT_EQ(child->hear(1, 300ms), "");  // the second query is output, not answered
}

TEST_F(Registry, NoRecorderNoEvents) {
    TerminalSessions quiet;
    auto pair = open_pty(100, 30);
    ASSERT_TRUE(pair.ok());
    // Registered before the recorder is set. The read past the end and the hang-up below would
    // each record an event on a session that had one.
    auto g = quiet.register_session("x", 1, std::move(pair->master), {}, std::nullopt);
    ASSERT_TRUE(g.ok());
    quiet.set_recorder(diag_.handle);  // too late for the session above
    (void)quiet.terminal_read("x", 5);
    pair->slave.reset();
    ASSERT_TRUE(wait_until([&] { return !quiet.terminal_read("x", 0)->alive; }));
    EXPECT_TRUE(events_.lines().empty());
    EXPECT_FALSE(quiet.set_recorder(diag_.handle));  // set once
    // The fixture's destructor waits only for its own registry, so this local one needs its own
    // wait before it goes out of scope.
    EXPECT_TRUE(wait_until([&] { return quiet.running_readers() == 0; }));
}

}  // namespace
}  // namespace qv
