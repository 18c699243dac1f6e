// The real listener on a real Unix socket, driven by a client in the test: one exchange per
// connection, authentication, framing, the connection and in-flight limits, the read limit, the
// post-check and the peer's user.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "agent/listener.hpp"
#include "agent_fixture.hpp"
#include "protocol/envelope.hpp"
#include "support/processes.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::AgentFixture;
using test::Client;
using test::kConnectionA;
using test::kConnectionB;
using test::kEpoch;
using test::kTokenA;
using test::kTokenB;
using test::paired;
using test::request_for;
using test::Seen;

Json ok_envelope(const std::string& method) {
    Json e = Json::object();
    e["ok"] = true;
    e["data"] = Json{{"method", method}};
    return e;
}

// A tool that answers every call with a small success envelope naming the method.
Json echo_tool(ToolCall& call) {
    return ok_envelope(call.request.method);
}

std::string last_outcome(McpHost& host, const std::string& id) {
    auto view = mcp_state_view(host);
    if (!view) return "<view failed>";
    for (const auto& c : (*view)["connections"])
        if (c["id"] == id)
            return c["last_outcome"].is_null() ? "null" : c["last_outcome"].get<std::string>();
    return "<missing>";
}

TEST(AgentEndpoint, AnswersOneRequestWithOneReplyLineThenCloses) {
    AgentFixture f;
    f.seed_registry(true, {paired(kConnectionA, kTokenA)});
    auto host = f.load(echo_tool);
    EXPECT_EQ(f.operations(), std::vector<std::string>{"connect ok"});

    Client client(f.socket_path());
    ASSERT_TRUE(client.connected());
    Request r = request_for(kConnectionA, kTokenA, "list_projects");
    Seen seen = client.exchange(*request_line(r));
    ASSERT_EQ(seen.kind, Seen::Reply) << seen.text;
    EXPECT_EQ(seen.text, R"({"api_major":1,"id":")" + r.id +
                             R"(","result":{"data":{"method":"list_projects"},"ok":true}})"
                             "\n");
    EXPECT_EQ(client.wait(2s).kind, Seen::Closed);
    EXPECT_EQ(f.operations(), std::vector<std::string>{"read ok"});
    EXPECT_EQ(last_outcome(*host, kConnectionA), "Succeeded");
}

TEST(AgentEndpoint, AuthenticationRefusalsAndWhatTheyRecord) {
    AgentFixture f;
    Connection upper = paired(kConnectionB, kTokenB);
    for (char& c : upper.token_hash) c = static_cast<char>(std::toupper(c));
    f.seed_registry(true, {paired(kConnectionA, kTokenA), upper});
    auto host = f.load(echo_tool);
    f.operations();

    struct Case {
        const char* name;
        std::function<void(Request&)> change;
        std::string code;  // "" for an answered call
        std::vector<std::string> recorded;
    };
    const Case cases[] = {
        {"wrong token", [](Request& r) { r.token = kTokenB; }, "unauthorized", {"auth failed"}},
        {"digest stored in upper case",
         [](Request& r) {
             r.connection_id = kConnectionB;
             r.token = kTokenB;
         },
         "unauthorized",
         {"auth failed"}},
        {"other store epoch",
         [](Request& r) { r.store_epoch = "11111111-2222-4333-8444-555555555555"; },
         "unauthorized",
         {"auth failed"}},
        {"version 2, even with a wrong token",
         [](Request& r) {
             r.api_major = 2;
             r.token = kTokenB;
         },
         "incompatible-version",
         {}},
        {"version 0", [](Request& r) { r.api_major = 0; }, "incompatible-version", {}},
        {"id that is no UUID", [](Request& r) { r.id = "request-1"; }, "unauthorized", {}},
        {"braced upper-case id",
         [](Request& r) { r.id = "{0D4C9A7E-21B3-4F6A-8C5D-3E2F1A0B9C8D}"; },
         "",
         {"read ok"}},
        {"name that is no tool still dispatched",
         [](Request& r) { r.method = "no_such_tool"; },
         "",
         {"read ok"}},
        {"apply of a creation",
         [](Request& r) {
             r.method = "create_project";
             r.arguments = Json{{"mode", "apply"}};
         },
         "",
         {"apply ok"}},
        {"Apply in another case is a preview",
         [](Request& r) {
             r.method = "add_services";
             r.arguments = Json{{"mode", "Apply"}};
         },
         "",
         {"preview ok"}},
        {"start is control", [](Request& r) { r.method = "start_service"; }, "", {"control ok"}},
        {"update is edit", [](Request& r) { r.method = "update_service"; }, "", {"edit ok"}},
    };
    for (const Case& c : cases) {
        Request r = request_for(kConnectionA, kTokenA);
        c.change(r);
        Client client(f.socket_path());
        Seen seen = client.exchange(*request_line(r));
        ASSERT_EQ(seen.kind, Seen::Reply) << c.name;
        auto reply = parse_reply_line(seen.text.substr(0, seen.text.size() - 1));
        ASSERT_TRUE(reply.ok()) << c.name;
        EXPECT_EQ(reply->api_major, 1u) << c.name;
        EXPECT_EQ(reply->id, r.id) << c.name;
        if (c.code.empty()) {
            EXPECT_TRUE(envelope_ok(reply->result)) << c.name;
        } else {
            // Refusals before the tool carry no metadata.
            Json expected = failure_envelope(c.code, 0);
            expected["observed_at"] = reply->result["observed_at"];
            EXPECT_EQ(reply->result, expected) << c.name;
        }
        EXPECT_EQ(f.operations(), c.recorded) << c.name;
    }
    // Refusals never touch the connection's last outcome; the answered calls set it.
    EXPECT_EQ(last_outcome(*host, kConnectionA), "Succeeded");
}

TEST(AgentEndpoint, FailedToolSetsTheLastOutcomeToItsCode) {
    AgentFixture f;
    f.seed_registry(true, {paired(kConnectionA, kTokenA), paired(kConnectionB, kTokenB)});
    auto host = f.load([](ToolCall&) { return failure_envelope("invalid-argument"); });
    Client client(f.socket_path());
    Seen seen = client.exchange(*request_line(request_for(kConnectionA, kTokenA)));
    EXPECT_EQ(test::error_code(seen), "invalid-argument");
    EXPECT_EQ(last_outcome(*host, kConnectionA), "invalid-argument");
    EXPECT_EQ(last_outcome(*host, kConnectionB), "null");
}

TEST(AgentEndpoint, ConnectionOutsideTheRegistryIsClosedWithoutReply) {
    AgentFixture f;
    f.seed_registry(true, {paired(kConnectionA, kTokenA)});
    auto host = f.load(echo_tool);
    f.operations();
    Client client(f.socket_path());
    Seen seen = client.exchange(*request_line(request_for(kConnectionB, kTokenB)));
    EXPECT_EQ(seen.kind, Seen::Closed);
    EXPECT_EQ(seen.text, "");
    EXPECT_TRUE(f.operations().empty());
}

// A request line (without its line feed) padded with an argument to exactly `size` bytes.
std::string line_of_size(size_t size) {
    Request r = request_for(kConnectionA, kTokenA);
    r.arguments = Json{{"pad", ""}};
    std::string line = *request_line(r);
    line.pop_back();
    const std::string marker = R"("pad":")";
    line.insert(line.find(marker) + marker.size(), size - line.size(), 'x');
    return line;
}

TEST(AgentEndpoint, FramingOfTheRequestLine) {
    AgentFixture f;
    f.seed_registry(true, {paired(kConnectionA, kTokenA)});
    auto host = f.load(echo_tool);
    const std::string good = *request_line(request_for(kConnectionA, kTokenA));
    const std::string body = good.substr(0, good.size() - 1);

    const std::string at_limit = line_of_size(kRequestLineLimit);
    ASSERT_EQ(at_limit.size(), kRequestLineLimit);
    const std::string over_limit = line_of_size(kRequestLineLimit + 1);
    ASSERT_EQ(over_limit.size(), kRequestLineLimit + 1);

    struct Case {
        const char* name;
        std::vector<std::string> writes;
        bool answered;
    };
    const std::string key_end = R"(,"method":)";
    std::string eighth_key = body;
    eighth_key.insert(eighth_key.size() - 1, R"(,"extra":1)");
    std::string repeated_key = body;
    repeated_key.insert(repeated_key.size() - 1, R"(,"method":"x")");
    std::string missing_key = body.substr(0, body.find(key_end)) + R"(,"arguments":{}})";
    auto with_api = [&](const std::string& v) {
        return "{\"api_major\":" + v + body.substr(body.find(','));
    };
    const Case cases[] = {
        {"exactly the limit", {at_limit + "\n"}, true},
        {"one byte over the limit", {over_limit + "\n"}, false},
        {"CRLF", {body + "\r\n"}, true},
        {"white space around", {" \t" + body + " \r\n"}, true},
        {"split writes", {body.substr(0, 7), body.substr(7, 40), body.substr(47) + "\n"}, true},
        {"a second line after the first", {good + good}, true},
        {"an eighth key", {eighth_key + "\n"}, false},
        {"a repeated key", {repeated_key + "\n"}, false},
        {"a missing key", {missing_key + "\n"}, false},
        {"api_major 1.0", {with_api("1.0") + "\n"}, false},
        {"api_major -1", {with_api("-1") + "\n"}, false},
        {"api_major 2^32", {with_api("4294967296") + "\n"}, false},
        {"an empty line", {"\n"}, false},
        {"white space only", {"  \r\n"}, false},
        {"a NUL and more after the object", {body + std::string(1, '\0') + "{}\n"}, false},
        {"not an object", {"[1]\n"}, false},
        {"end of stream before the line feed", {body}, false},
    };
    for (const Case& c : cases) {
        Client client(f.socket_path());
        for (const auto& w : c.writes) {
            client.send(w);
            if (c.writes.size() > 1) std::this_thread::sleep_for(20ms);
        }
        if (!c.answered && c.writes.back().back() != '\n') ::shutdown(client.fd(), SHUT_WR);
        Seen seen = client.wait();
        if (c.answered) {
            ASSERT_EQ(seen.kind, Seen::Reply) << c.name;
            EXPECT_EQ(std::count(seen.text.begin(), seen.text.end(), '\n'), 1) << c.name;
            EXPECT_TRUE(envelope_ok(test::reply_result(seen))) << c.name;
            EXPECT_EQ(client.wait(2s).kind, Seen::Closed) << c.name;
        } else {
            EXPECT_EQ(seen.kind, Seen::Closed) << c.name;
            EXPECT_EQ(seen.text, "") << c.name;
        }
    }
}

TEST(AgentEndpoint, ThirtyThirdConnectionIsClosedWithoutReply) {
    AgentFixture f;
    f.seed_registry(true, {paired(kConnectionA, kTokenA)});
    auto host = f.load(echo_tool);
    const std::string path = f.socket_path();

    const size_t before = test::open_sockets();
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < kConnectionPermits; ++i) silent.push_back(std::make_unique<Client>(path));
    // Each connection is one descriptor here and one in the listener once accepted.
    ASSERT_TRUE(
        test::eventually([&] { return test::open_sockets() == before + 2 * kConnectionPermits; }));

    {
        Client extra(path);
        ASSERT_TRUE(extra.connected());
        EXPECT_EQ(extra.wait(5s).kind, Seen::Closed);
    }

    silent.front().reset();
    ASSERT_TRUE(test::eventually(
        [&] { return test::open_sockets() == before + 2 * (kConnectionPermits - 1); }));
    Client next(path);
    EXPECT_EQ(next.exchange(*request_line(request_for(kConnectionA, kTokenA))).kind, Seen::Reply);
}

TEST(AgentEndpoint, NinthRequestInFlightOfOneConnectionIsClosedWithoutReply) {
    Timings timings;
    timings.agent_reply_write = 60s;  // the replies wait for readers that read late
    AgentFixture f(timings);
    f.seed_registry(true, {paired(kConnectionA, kTokenA), paired(kConnectionB, kTokenB)});
    std::atomic<int> calls{0};
    // A reply far larger than the socket buffers: its write stays unfinished, and the request
    // in flight, until its client reads.
    auto host = f.load([&](ToolCall& call) {
        ++calls;
        Json e = ok_envelope(call.request.method);
        e["data"]["bulk"] = std::string(250000, 'x');
        return e;
    });
    const std::string path = f.socket_path();

    std::vector<std::unique_ptr<Client>> waiting;
    for (uint32_t i = 0; i < kMaxRequestsInFlight; ++i) {
        waiting.push_back(std::make_unique<Client>(path));
        ASSERT_TRUE(waiting.back()->send(*request_line(request_for(kConnectionA, kTokenA))));
    }
    ASSERT_TRUE(test::eventually([&] { return calls == static_cast<int>(kMaxRequestsInFlight); }));

    Client ninth(path);
    Seen refused = ninth.exchange(*request_line(request_for(kConnectionA, kTokenA)));
    EXPECT_EQ(refused.kind, Seen::Closed);
    EXPECT_EQ(refused.text, "");
    // Another connection's requests are not counted against this one.
    Client other(path);
    EXPECT_EQ(other.exchange(*request_line(request_for(kConnectionB, kTokenB))).kind, Seen::Reply);

    for (auto& c : waiting) EXPECT_EQ(c->wait().kind, Seen::Reply);
    waiting.clear();
    ASSERT_TRUE(test::eventually([&] {
        Client again(path);
        return again.exchange(*request_line(request_for(kConnectionA, kTokenA))).kind ==
               Seen::Reply;
    }));
}

TEST(AgentEndpoint, SilentClientIsClosedAfterTheReadLimit) {
    Timings timings;
    timings.agent_request_read = 300ms;
    AgentFixture f(timings);
    f.seed_registry(true, {paired(kConnectionA, kTokenA)});
    auto host = f.load(echo_tool);

    Client silent(f.socket_path());
    Client halfway(f.socket_path());
    halfway.send(R"({"api_major":1,"id":)");
    EXPECT_EQ(silent.wait(100ms).kind, Seen::StillOpen);
    EXPECT_EQ(silent.wait(5s).kind, Seen::Closed);
    Seen half = halfway.wait(5s);
    EXPECT_EQ(half.kind, Seen::Closed);
    EXPECT_EQ(half.text, "");
}

TEST(AgentEndpoint, ResultBecomesUnauthorizedWhenStateChangedDuringTheCall) {
    struct Case {
        const char* name;
        std::function<void(HostState&)> change;
        bool stands;
    };
    const Case cases[] = {
        {"nothing changed", [](HostState&) {}, true},
        {"listening stopped", [](HostState& s) { s.listening = false; }, false},
        {"a new listening period", [](HostState& s) { s.app_instance_id = uuid_v4(); }, false},
        {"grants edited",
         [](HostState& s) { ++s.registry.connections.front().permission_revision; }, false},
        {"connection revoked", [](HostState& s) { s.registry.connections.clear(); }, false},
    };
    for (const Case& c : cases) {
        AgentFixture f;
        f.seed_registry(true, {paired(kConnectionA, kTokenA)});
        // The tool stands in for whatever changed the state between the call and its reply.
        auto host = f.load([&](ToolCall& call) {
            c.change(call.state);
            return ok_envelope(call.request.method);
        });
        Client client(f.socket_path());
        Seen seen = client.exchange(*request_line(request_for(kConnectionA, kTokenA)));
        ASSERT_EQ(seen.kind, Seen::Reply) << c.name;
        if (c.stands) {
            EXPECT_TRUE(envelope_ok(test::reply_result(seen))) << c.name;
        } else {
            EXPECT_EQ(test::error_code(seen), "unauthorized") << c.name;
        }
    }
}

TEST(AgentEndpoint, ClientOfAnotherUserIsClosedBeforeAnythingIsRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    AgentFixture f;
    f.seed_registry(true, {paired(kConnectionA, kTokenA)});
    auto host = f.load(echo_tool);
    const std::string path = f.socket_path();
    // Only for this case: the folders and the socket open to everyone, so the connect itself
    // succeeds and the server's own peer check is what refuses.
    for (auto p = std::filesystem::path(path).parent_path(); p != "/tmp" && p != "/";
         p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    ::chmod(path.c_str(), 0777);

    // The server may close before the request is even written: a broken pipe is the same
    // answer as an empty read.
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "s.settimeout(10)\n"
        "try:\n"
        "    s.sendall(sys.argv[2].encode())\n"
        "    d=s.recv(65536)\n"
        "except (BrokenPipeError, ConnectionResetError):\n"
        "    d=b''\n"
        "print('closed' if d==b'' else 'reply')\n";
    const std::string line = *request_line(request_for(kConnectionA, kTokenA));
    const std::string command =
        "setpriv --reuid=65534 --regid=65534 --clear-groups "
        "/usr/bin/python3 -c \"$QV_SCRIPT\" \"$QV_PATH\" \"$QV_LINE\"";
    ::setenv("QV_SCRIPT", script.c_str(), 1);
    ::setenv("QV_PATH", path.c_str(), 1);
    ::setenv("QV_LINE", line.c_str(), 1);
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buffer[64] = {};
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
    int status = ::pclose(out);
    EXPECT_EQ(std::string(buffer, n), "closed\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(f.operations(), std::vector<std::string>{"connect ok"});  // nothing of the peer
    // Our own user is still served through the same socket.
    Client own(path);
    EXPECT_EQ(own.exchange(line).kind, Seen::Reply);
}

}  // namespace
}  // namespace qv
