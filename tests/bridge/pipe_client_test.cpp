// One tool call's exchange, in process, against a stand-in endpoint on a real socket: the two
// files read afresh, the checks before connecting, the connect and its busy retries, the peer's
// user, the request line, the reply line and its limits, the deadlines and the cancellation.

#include "bridge/pipe_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <future>

#include "bridge_support.hpp"
#include "platform/unix_client.hpp"
#include "support/processes.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::answer_with;
using test::FakeEndpoint;
using test::ok_envelope;
using test::request_id;
using test::Script;
using test::SteadyClock;

// Short deadlines, so the deadline cases run in a fraction of a second.
Timings quick() {
    Timings t;
    t.bridge_connect_deadline = 300ms;
    // Both reply deadlines stay below the 800 ms that the silent script of
    // EndOfStreamAndDeadlinesDependOnTheTool sleeps. With a longer one, that script would end
    // first and the case would meet a closed connection instead of a missed deadline.
    t.bridge_reading_reply = 300ms;
    t.bridge_changing_reply = 500ms;
    return t;
}

std::shared_ptr<WakeSignal> fresh_signal() {
    return *WakeSignal::create();
}

// Runs the exchange on the calling thread with a signal that nothing raises, so the outcome
// depends on the endpoint, its files and the deadlines alone. Tests that must act while the
// exchange is under way use call_app on a second thread instead.
CallOutcome call(const FakeEndpoint& f, const std::string& tool = "get_capabilities",
                 const Json& arguments = Json::object(), const Timings& timings = quick()) {
    auto cancel = fresh_signal();
    return call_app(f.profile(), tool, arguments, *cancel, timings);
}

// Folds an outcome into one string to compare with an expected code. An unexpected success becomes
// "<value>", which equals none of the codes expected here, so the mismatch is readable in the
// test's output.
std::string code(const CallOutcome& outcome) {
    return outcome ? "<value>" : outcome.error();
}

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

TEST(BridgePipeClient, RequestLineAndReply) {
    // The envelope reports a failed tool on purpose: the outcome of call_app tells whether the
    // exchange worked, not whether the tool did.
    Json envelope{{"ok", false}, {"error", {{"code", "not-found"}}}};
    FakeEndpoint f(answer_with(envelope));
    // Keys are given out of alphabetical order at both levels, so that the line compared below
    // shows the order in which they are written.
    Json arguments{{"project_id", "p"}, {"nested", {{"b", 1}, {"a", "x"}}}};
    CallOutcome outcome = call(f, "get_project", arguments);
    // A failed tool comes back as a value, untouched.
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, envelope);

    ASSERT_TRUE(f.wait_connections_done(1));
    const std::string line = f.connections().at(0).received;
    auto request = parse_request_line(line);
    ASSERT_TRUE(request.ok()) << line;
    EXPECT_TRUE(is_canonical_uuid(request->id));
    // Eight digits, a hyphen, four digits and another hyphen fill indexes 0 to 13, so index 14 is
    // the first digit of the third group, where a UUID keeps its version.
    EXPECT_EQ(request->id[14], '4');  // version 4
    // Compared byte for byte: the top-level members keep this fixed order, while the keys inside
    // arguments come out sorted at each level ("nested" before "project_id", "a" before "b"). No
    // line feed appears because the recorded line leaves it out.
    EXPECT_EQ(line, R"({"api_major":1,"id":")" + request->id +
                        R"(","connection_id":"0d4c9a7e-21b3-4f6a-8c5d-3e2f1a0b9c8d","token":")" +
                        test::kToken +
                        R"(","store_epoch":"2b7e1f0c-5d3a-4c1e-9f6b-0a8d7c6e5f41",)"
                        R"("method":"get_project","arguments":{"nested":{"a":"x","b":1},)"
                        R"("project_id":"p"}})");
}

TEST(BridgePipeClient, EachCallReadsBothFilesAgain) {
    FakeEndpoint first(answer_with(ok_envelope("first")));
    FakeEndpoint second(answer_with(ok_envelope("second")));
    EXPECT_EQ((*call(first))["data"]["method"], "first");
    // The program restarted and wrote a new descriptor: the next call follows it.
    first.write_descriptor(test::read_text(second.descriptor()));
    // The profile path is the same as before and only the descriptor behind it has changed, so a
    // descriptor remembered from the first call would still lead to "first".
    EXPECT_EQ((*call(first))["data"]["method"], "second");
}

// Every case starts from a working endpoint, spoils it, and expects both a code and no connection.
// A missing file means the program is not there (app-unavailable), a file with wrong content or
// permissions is refused (unauthorized), and another major version has its own code.
TEST(BridgePipeClient, FilesAndDescriptorRefusedBeforeConnecting) {
    struct Case {
        const char* name;
        // Returns void because gtest's ASSERT macros, used in some of these lambdas, can only
        // stand in a function without a return value.
        std::function<void(FakeEndpoint&)> change;
        const char* code;
        bool needs_root = false;
    };
    const auto descriptor = [](FakeEndpoint& f, Json value) {
        f.write_descriptor(dump_json(value));
    };
    // A descriptor with exactly the four expected keys and fitting values. Cases alter a copy of
    // it, so the refusal comes from the alteration and not from some other difference.
    const auto good = [](const FakeEndpoint& f) {
        return Json{{"api_major", 1},
                    {"identity", test::kIdentity},
                    {"app_instance_id", uuid_v4()},
                    {"socket", f.socket()}};
    };
    const std::vector<Case> cases = {
        {"connection file removed (revoked)",
         [](FakeEndpoint& f) { std::filesystem::remove(f.profile()); }, "app-unavailable"},
        {"endpoint.json removed (program exited)",
         [](FakeEndpoint& f) { std::filesystem::remove(f.descriptor()); }, "app-unavailable"},
        {"connection file readable by others",
         [](FakeEndpoint& f) { ::chmod(f.profile().c_str(), 0644); }, "unauthorized"},
        {"connection file with an extra key",
         [](FakeEndpoint& f) {
             Json p = *parse_json(test::read_text(f.profile()));
             p["extra"] = 1;
             f.write_profile(dump_json(p));
         },
         "unauthorized"},
        {"connection file with a repeated key",
         [](FakeEndpoint& f) {
             std::string text = test::read_text(f.profile());
             // Edited as text because a Json object cannot hold one key twice. The closing brace
             // is cut off, then a second token and a new brace are appended, which leaves
             // well-formed JSON whose only oddity is the repetition.
             f.write_profile(text.substr(0, text.size() - 1) + R"(,"token":"b"})");
         },
         "unauthorized"},
        {"descriptor path relative",
         [](FakeEndpoint& f) { f.write_profile(test::profile_text("mcp-v1/endpoint.json")); },
         "unauthorized"},
        {"api_major 2, identity differing too",
         [&](FakeEndpoint& f) {
             Json d = good(f);
             d["api_major"] = 2;
             // Two things are wrong here, and the expected code shows which is judged first: a
             // differing identity alone gives unauthorized, as a case below checks, but with
             // another major version the version wins.
             d["identity"] = "other";
             descriptor(f, d);
         },
         "incompatible-version"},
        {"descriptor with an extra key",
         [&](FakeEndpoint& f) {
             Json d = good(f);
             d["extra"] = true;
             descriptor(f, d);
         },
         "unauthorized"},
        {"descriptor without app_instance_id",
         [&](FakeEndpoint& f) {
             Json d = good(f);
             d.erase("app_instance_id");
             descriptor(f, d);
         },
         "unauthorized"},
        {"identity differs",
         [&](FakeEndpoint& f) {
             Json d = good(f);
             d["identity"] = "com.example.other";
             descriptor(f, d);
         },
         "unauthorized"},
        {"socket name in upper case",
         [&](FakeEndpoint& f) {
             Json d = good(f);
             std::string s = f.socket();
             // Index of the first UUID character: past the last slash and past the prefix. Only
             // the part from there on is raised, so the prefix still matches and cannot be the
             // cause of the refusal.
             const size_t uuid = s.rfind('/') + 1 + std::strlen(kSocketNamePrefix);
             for (size_t i = uuid; i < s.size(); ++i)
                 s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
             // A UUID of digits alone has no letter to raise: one of them becomes one.
             if (s == f.socket()) s[s.size() - 1] = 'A';
             // The file is there under that name: only the name's spelling is refused.
             ASSERT_EQ(::rename(f.socket().c_str(), s.c_str()), 0);
             d["socket"] = s;
             descriptor(f, d);
         },
         "unauthorized"},
        {"socket file readable by others",
         [](FakeEndpoint& f) { ::chmod(f.socket().c_str(), 0660); }, "unauthorized"},
        {"socket file of another user",
         [](FakeEndpoint& f) { ASSERT_EQ(::lchown(f.socket().c_str(), 65534, 65534), 0); },
         "unauthorized", true},
        {"socket folder open to others",
         [](FakeEndpoint& f) { ::chmod(f.run_folder().c_str(), 0755); }, "unauthorized"},
        {"socket file missing", [](FakeEndpoint& f) { std::filesystem::remove(f.socket()); },
         "app-unavailable"},
    };
    // The skip is reported after the loop because GTEST_SKIP leaves the test at once; raised
    // inside the loop, it would drop the cases that need no root.
    bool skipped = false;
    for (const Case& c : cases) {
        if (c.needs_root && ::geteuid() != 0) {
            skipped = true;
            continue;
        }
        SCOPED_TRACE(c.name);
        FakeEndpoint f;
        c.change(f);
        EXPECT_EQ(code(call(f)), c.code);
        // The code alone would not prove when the refusal came, since unauthorized and
        // app-unavailable can also arise after connecting. An empty record does.
        EXPECT_TRUE(f.connections().empty());
    }
    if (skipped) GTEST_SKIP() << "needs root to give the socket file to another user";
}

TEST(BridgePipeClient, SocketNames) {
    const std::string folder = "/run/user/1000/com.mirtoll.quorvane/";
    const std::string uuid = "3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b";
    struct Case {
        std::string path;
        bool valid;
    };
    // The nil and version 1 rows show that the UUID's form matters and its version does not. In
    // the last row the length is what fails: a slash, 60 letters, another slash, the 13-byte
    // prefix and 36 bytes of UUID make 111 bytes, against 85 for the valid paths.
    const std::vector<Case> cases = {
        {folder + "quorvane-mcp-" + uuid, true},
        {folder + "quorvane-mcp-00000000-0000-0000-0000-000000000000", true},  // nil
        {folder + "quorvane-mcp-6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},  // version 1
        {folder + "quorvane-mcp-3F2A1B4C-5D6E-4F70-8A9B-0C1D2E3F4A5B", false},
        {folder + "quorvane-mcp-{" + uuid + "}", false},
        {folder + "quorvane-mcp-urn:uuid:" + uuid, false},
        {folder + "quorvane-mcp-3f2a1b4c5d6e4f708a9b0c1d2e3f4a5b", false},
        {folder + "quorvane-mcp-" + uuid + "x", false},
        {folder + "other-mcp-" + uuid, false},
        {"quorvane-mcp-" + uuid, false},                                // not absolute
        {"/" + std::string(60, 'd') + "/quorvane-mcp-" + uuid, false},  // past 107 bytes
    };
    for (const Case& c : cases) EXPECT_EQ(validate_pipe_name(c.path), c.valid) << c.path;
}

TEST(BridgePipeClient, StaleSocketIsUnavailableAtOnce) {
    FakeEndpoint f(answer_with(ok_envelope()), /*listening=*/false);
    auto start = SteadyClock::now();
    // The default timings matter: their connect deadline is 2 s, so an answer within 1 s shows
    // that a refused connect is not retried. Under the 300 ms of quick(), retrying to the deadline
    // would pass the check below as well.
    EXPECT_EQ(code(call(f, "get_capabilities", Json::object(), Timings{})), "app-unavailable");
    EXPECT_LT(seconds_since(start), 1.0);
}

TEST(BridgePipeClient, BusySocketIsRetriedUntilTheConnectDeadline) {
    // A listener that never accepts, with its one backlog place taken: every connect is refused
    // with "would block". The default deadline of 2 s, in real time.
    FakeEndpoint f(answer_with(ok_envelope()), true, /*backlog=*/0, /*accepting=*/false);
    auto filler = connect_unix_socket(f.socket());
    ASSERT_TRUE(filler.ok());
    // Proves that the queue is full before anything is timed. If a second connection still fitted,
    // the call below would connect and end in a missed reply deadline, which has the same code.
    ASSERT_EQ(connect_unix_socket(f.socket()).error(), EAGAIN);
    auto start = SteadyClock::now();
    EXPECT_EQ(code(call(f, "get_capabilities", Json::object(), Timings{})), "timeout");
    // The lower bound shows that the retries go on for the whole deadline, the upper one that they
    // stop soon after it.
    EXPECT_GE(seconds_since(start), 2.0);
    EXPECT_LT(seconds_since(start), 3.0);

    // Taken off the backlog before the deadline: the retry gets through.
    auto cancel = fresh_signal();
    Timings timings = quick();
    // Leaves ample room after the 100 ms pause below; the 300 ms of quick() would leave the retry
    // only about 200 ms.
    timings.bridge_connect_deadline = 2000ms;
    // The call needs its own thread because this one plays the server. Without std::launch::async
    // it could be deferred until get(), and the loop below would wait for a connection that never
    // comes. What the lambda captures is declared before the future, whose destructor waits for
    // the thread, so an early return from a failed ASSERT leaves no dangling reference.
    auto pending = std::async(std::launch::async, [&] {
        return call_app(f.profile(), "get_capabilities", Json::object(), *cancel, timings);
    });
    // Gives the call time to meet the full queue, so that it gets through by a retry and not at
    // its first attempt.
    std::this_thread::sleep_for(100ms);
    auto taken = accept_unix_connection(f.listening_fd());  // the filler
    ASSERT_TRUE(taken.ok());
    ASSERT_TRUE(test::eventually([&] {
        auto bridge = accept_unix_connection(f.listening_fd());
        // Nothing to accept yet: false makes eventually try again.
        if (!bridge) return false;
        char buffer[4096];
        std::string line;
        // A stream socket may deliver the request in several pieces, so reading goes on to the
        // line feed. The 2 s limit on each wait keeps a silent client from blocking the test.
        while (line.find('\n') == std::string::npos) {
            if (wait_stream(bridge->get(), false, SteadyClock::now() + 2s, nullptr) !=
                StreamWait::Ready)
                break;
            auto n = read_some(bridge->get(), buffer, sizeof buffer);
            if (!n || *n == 0) break;
            line.append(buffer, *n);
        }
        // The reply has to carry the id of this very request; a reply with another id is refused,
        // as ReplyLines checks.
        test::send_all(bridge->get(), *reply_line(request_id(line), ok_envelope("late")));
        return true;
    }));
    CallOutcome outcome = pending.get();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ((*outcome)["data"]["method"], "late");
}

TEST(BridgePipeClient, ServerOfAnotherUserGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    FakeEndpoint f;
    // A listener of our own folder and socket file, whose process runs as nobody from its
    // listen() on (the credentials the peer check sees are those in force at listen()).
    std::filesystem::remove(f.socket());
    // The child reports through this pipe: "L" once it listens, then '0' or 'x' for whether the
    // client sent anything.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    // The child leaves through _exit on every path, so it runs none of the destructors or gtest
    // reporting it inherited from the parent. The statuses 1, 2 and 3 tell which step failed.
    if (pid == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, f.socket().c_str(), sizeof addr.sun_path - 1);
        // Bound while still root, so the socket file belongs to the user that runs the test and
        // passes the file checks. Only the process behind it then differs.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
        ::chmod(f.socket().c_str(), 0600);
        // The group goes first: once the user is no longer root, the process may not change its
        // group any more.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        if (::listen(fd, 4) != 0) ::_exit(3);
        (void)!::write(report[1], "L", 1);
        int conn = ::accept(fd, nullptr, nullptr);
        char buffer[4096];
        // Ends when the client closes its side, so the total covers everything the client ever
        // sent.
        ssize_t total = 0, n;
        while ((n = ::read(conn, buffer, sizeof buffer)) > 0) total += n;
        char got = total == 0 ? '0' : 'x';
        (void)!::write(report[1], &got, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    char ready = 0;
    // If the child fails before listening, its exit closes the last write end and this read
    // returns 0 instead of 1. That works only because the parent has closed its own copy; with
    // that still open, the read would never return.
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    EXPECT_EQ(code(call(f)), "unauthorized");
    char written = 0;
    EXPECT_EQ(::read(report[0], &written, 1), 1);
    EXPECT_EQ(written, '0');  // the connection closed without a byte sent
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS has a meaning only after a normal exit, hence the order of the two tests.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(BridgePipeClient, RequestSizeLimit) {
    FakeEndpoint f;
    // The request line without "arguments":{"pad":"..."} and its closing brace.
    Request probe;
    // Any UUID serves here: all have the same length, so the size measured below also holds for
    // the id that the real call makes up.
    probe.id = uuid_v4();
    probe.connection_id = test::kConnectionId;
    probe.token = test::kToken;
    probe.store_epoch = test::kStoreEpoch;
    probe.method = "get_capabilities";
    probe.arguments = Json{{"pad", ""}};
    // Size of the line with an empty pad. The letter p needs no escaping in JSON, so each one adds
    // exactly one byte: kRequestLineLimit - base of them fill the line to the limit, and one more
    // goes past it. The line feed does not count.
    const size_t base = serialize_request(probe)->size() - 1;  // without the line feed

    CallOutcome exact =
        call(f, "get_capabilities", Json{{"pad", std::string(kRequestLineLimit - base, 'p')}});
    ASSERT_TRUE(exact.ok()) << exact.error();
    ASSERT_TRUE(f.wait_connections_done(1));
    EXPECT_EQ(f.connections().at(0).received.size(), kRequestLineLimit);

    EXPECT_EQ(code(call(f, "get_capabilities",
                        Json{{"pad", std::string(kRequestLineLimit - base + 1, 'p')}})),
              "capacity-exceeded");
    // That call connected and checked its server, then wrote nothing.
    ASSERT_TRUE(f.wait_connections_done(2));
    EXPECT_EQ(f.connections().at(1).received, "");
    // Tells silence apart from an empty line, which would also have left nothing in received but
    // would have been complete.
    EXPECT_FALSE(f.connections().at(1).complete_line);
}

// Sends the text as it is, bypassing reply_line, so that a case can send replies that are
// malformed. The lambda holds a copy of the function because the script is run after raw_reply has
// returned.
Script raw_reply(std::function<std::string(const std::string& id)> text) {
    return [text](int fd, const std::string& line) { test::send_all(fd, text(request_id(line))); };
}

// Leaves out the line feed so that each case picks its own ending. The result is pasted in
// unchecked, which lets the size cases pass an object that is still open.
std::string reply_text(const std::string& id, const std::string& result = R"({"ok":true})") {
    return R"({"api_major":1,"id":")" + id + R"(","result":)" + result + "}";
}

TEST(BridgePipeClient, ReplyLines) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> text;
        const char* code;  // nullptr: the result {"ok":true}
    };
    const auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    // A line within the limit that departs from the expected form, version or id gives
    // incompatible-version, even where a lenient reader might accept it, such as 1.0 for 1. Size
    // has its own code, and what follows the first line feed plays no part.
    const std::vector<Case> cases = {
        {"plain", [](auto& id) { return reply_text(id) + "\n"; }, nullptr},
        {"carriage return before the line feed", [](auto& id) { return reply_text(id) + "\r\n"; },
         nullptr},
        {"bytes after the line feed ignored",
         [](auto& id) { return reply_text(id) + "\n" + reply_text(id, "2") + "\ngarbage"; },
         nullptr},
        {"extra key",
         [](auto& id) {
             return R"({"api_major":1,"id":")" + id + R"(","result":{},"x":1})" + "\n";
         },
         "incompatible-version"},
        {"missing key", [](auto& id) { return R"({"api_major":1,"id":")" + id + "\"}\n"; },
         "incompatible-version"},
        {"repeated key",
         [](auto& id) {
             return R"({"api_major":1,"api_major":1,"id":")" + id + R"(","result":{}})" + "\n";
         },
         "incompatible-version"},
        {"another id", [](auto&) { return reply_text(uuid_v4()) + "\n"; }, "incompatible-version"},
        {"the id in other letter case", [upper](auto& id) { return reply_text(upper(id)) + "\n"; },
         "incompatible-version"},
        {"api_major 2",
         [](auto& id) { return R"({"api_major":2,"id":")" + id + R"(","result":{}})" + "\n"; },
         "incompatible-version"},
        {"api_major 1.0",
         [](auto& id) { return R"({"api_major":1.0,"id":")" + id + R"(","result":{}})" + "\n"; },
         "incompatible-version"},
        {"api_major as text",
         [](auto& id) { return R"({"api_major":"1","id":")" + id + R"(","result":{}})" + "\n"; },
         "incompatible-version"},
        {"empty line", [](auto&) { return std::string("\n"); }, "incompatible-version"},
        {"reply of exactly 262,144 bytes",
         [](auto& id) {
             std::string head = reply_text(id, R"({"ok":true,"pad":")");
             head.pop_back();  // the closing brace of the reply
             // Closes the pad string, the result object and the reply, in that order.
             std::string tail = R"("}})";
             // With a 36-byte id the head has 86 bytes and the tail 3, so 262,055 letters fill the
             // line to 262,144. The line feed comes on top and is not counted.
             return head + std::string(kReplyLineLimit - head.size() - tail.size(), 'p') + tail +
                    "\n";
         },
         nullptr},
        {"reply of 262,145 bytes",
         [](auto& id) {
             std::string head = reply_text(id, R"({"ok":true,"pad":")");
             head.pop_back();
             std::string tail = R"("}})";
             // One letter more than in the case above. The reply is still well-formed, so its
             // length is the only reason to refuse it.
             return head + std::string(kReplyLineLimit + 1 - head.size() - tail.size(), 'p') +
                    tail + "\n";
         },
         "capacity-exceeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEndpoint f(raw_reply(c.text));
        CallOutcome outcome = call(f);
        if (c.code) {
            EXPECT_EQ(code(outcome), c.code);
        } else {
            ASSERT_TRUE(outcome.ok()) << outcome.error();
            EXPECT_EQ((*outcome)["ok"], true);
        }
    }
}

TEST(BridgePipeClient, EndOfStreamAndDeadlinesDependOnTheTool) {
    struct Case {
        const char* name;
        Script script;
        const char* tool;
        const char* code;
    };
    const Script silent_close = [](int, const std::string&) {};
    // Sends the right beginning but no line feed before the connection closes. A partial line
    // counts as no reply.
    const Script half_line = [](int fd, const std::string& line) {
        test::send_all(fd, R"({"api_major":1,"id":")" + request_id(line));
    };
    // Outlasts both reply deadlines of quick(), 300 ms for reading and 500 ms for changing tools,
    // so the deadline passes while the connection is still open.
    const Script never = [](int, const std::string&) { std::this_thread::sleep_for(800ms); };
    // The same event gets a different code by the kind of tool. After a reading tool nothing can
    // have changed, so the plain cause is reported; a changing tool may already have done its work
    // when the reply goes missing, so the caller must learn that the outcome is unknown.
    const std::vector<Case> cases = {
        {"closed without a reply, reading tool", silent_close, "get_service_status",
         "app-unavailable"},
        {"closed without a reply, changing tool", silent_close, "start_service", "outcome-unknown"},
        {"closed in the middle of the line, reading tool", half_line, "list_services",
         "app-unavailable"},
        {"no reply in time, reading tool", never, "get_service_logs", "timeout"},
        {"no reply in time, changing tool", never, "update_service", "outcome-unknown"},
        {"no reply in time, preview of a creation", never, "create_project", "outcome-unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEndpoint f(c.script);
        // The arguments are empty in every case, so the tool's name alone decides which deadline
        // and which code apply.
        EXPECT_EQ(code(call(f, c.tool)), c.code);
    }
}

TEST(BridgePipeClient, ReplyDeadlinesHoldTheirDefaults) {
    // The reading tool's 10 s in real time: a reply after 9.5 s still counts.
    FakeEndpoint f(answer_with(ok_envelope("slow"), 9500ms));
    auto start = SteadyClock::now();
    CallOutcome outcome = call(f, "get_capabilities", Json::object(), Timings{});
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_GE(seconds_since(start), 9.5);
}

TEST(BridgePipeClient, CancellationAbandonsTheExchangeAndClosesTheSocket) {
    FakeEndpoint f(nullptr);  // holds every connection
    auto cancel = fresh_signal();
    auto pending = std::async(std::launch::async, [&] {
        // The default deadlines are far longer than the half second allowed below, so only the
        // signal can end the exchange in time.
        return call_app(f.profile(), "get_capabilities", Json::object(), *cancel, Timings{});
    });
    // Waits until the whole request has arrived, so that the cancellation strikes while the call
    // is waiting for its reply and not while it connects or writes.
    ASSERT_TRUE(test::eventually([&] {
        auto seen = f.connections();
        return !seen.empty() && seen[0].complete_line;
    }));
    auto start = SteadyClock::now();
    cancel->raise();
    // A cancelled exchange has this code even for a reading tool, whose missed deadline would give
    // timeout.
    EXPECT_EQ(code(pending.get()), "outcome-unknown");
    EXPECT_LT(seconds_since(start), 0.5);
    // Checked from the endpoint's side: giving up must also close the socket, not just return to
    // the caller.
    ASSERT_TRUE(f.wait_connections_done(1, 2s));
    EXPECT_TRUE(f.connections().at(0).client_closed);
}

}  // namespace
}  // namespace qv
