// The MCP session of the built program over real pipes: the handshake and its versions, what is
// answered before it, the tool list, every outcome of a tool call as an agent sees it (against a
// stand-in endpoint where a specific reply is needed), the 8 permits, cancellation, the end of
// input with calls in flight, and the per-request protocol version of revision 2026-07-28.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "bridge/request_handling.hpp"
#include "bridge_support.hpp"
#include "protocol/catalogue.hpp"
#include "support/processes.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::answer_with;
using test::BridgeProcess;
using test::cancellation;
using test::envelope_of;
using test::error_code_of;
using test::FakeEndpoint;
using test::ok_envelope;
using test::request;
using test::SteadyClock;
using test::tool_call;

const Json kSupported = Json::array({"2025-06-18", "2025-11-25", "2026-07-28"});

TEST(BridgeSession, InitializeNegotiatesTheVersion) {
    struct Case {
        const char* requested;
        const char* answered;  // nullptr: refused with -32022
    };
    const Case cases[] = {
        {"2025-06-18", "2025-06-18"},
        {"2025-11-25", "2025-11-25"},
        {"2026-07-28", "2025-11-25"},
        {"2025-03-26", nullptr},
        {"2024-11-05", nullptr},
        {"2025-06-18 ", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        BridgeProcess bridge = BridgeProcess::serving("/nonexistent/profile.json");
        Json answer = bridge.initialize(c.requested);
        EXPECT_EQ(answer["id"], 0);
        if (c.answered) {
            EXPECT_EQ(answer["result"],
                      (Json{{"protocolVersion", c.answered},
                            {"capabilities", {{"tools", Json::object()}}},
                            {"serverInfo", {{"name", "quorvane-mcp"}, {"version", "0.1.0"}}}}));
        } else {
            EXPECT_EQ(answer["error"],
                      (Json{{"code", -32022},
                            {"message", "Unsupported protocol version"},
                            {"data", {{"requested", c.requested}, {"supported", kSupported}}}}));
            // The session goes on reading: a later initialize is admitted.
            EXPECT_EQ(bridge.initialize("2025-06-18")["result"]["protocolVersion"], "2025-06-18");
        }
    }
}

TEST(BridgeSession, BeforeInitializeOnlyPingIsAnswered) {
    BridgeProcess bridge = BridgeProcess::serving("/nonexistent/profile.json");
    EXPECT_EQ(bridge.ask(request("p", "ping"))["result"], Json::object());
    // Discovery too needs a session, unless it carries its own protocol version.
    for (const char* method :
         {"tools/list", "tools/call", "prompts/list", "server/discover", "no/such"}) {
        SCOPED_TRACE(method);
        Json answer = bridge.ask(request(5, method));
        EXPECT_EQ(answer["id"], 5);
        EXPECT_EQ(answer["error"]["code"], -32600);
    }
    // Notifications are never answered: the next line out is the ping's.
    bridge.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(bridge.ask(request(6, "ping"))["id"], 6);
}

TEST(BridgeSession, ToolsListServesTheCatalogue) {
    BridgeProcess bridge = BridgeProcess::serving("/nonexistent/profile.json");
    bridge.initialize();
    Json catalogue = *parse_json(catalogue_text());
    for (const Json& params : {Json::object(), Json{{"cursor", "abc"}}}) {
        SCOPED_TRACE(params.dump());
        Json answer = bridge.ask(request(2, "tools/list", params));
        ASSERT_TRUE(answer.contains("result")) << answer;
        EXPECT_FALSE(answer["result"].contains("nextCursor"));
        // Exactly the catalogue's tools, in its order, each JSON-equal to its element.
        EXPECT_EQ(answer["result"]["tools"], catalogue["tools"]);
    }
    // Served with the schemas' keys in byte order, as the library holds them.
    std::string line;
    bridge.send(dump_json(request(3, "tools/list")));
    line = *bridge.next_line();
    EXPECT_NE(line.find(R"("inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/)"
                        R"(schema","additionalProperties":false,"properties":{},"required":[],)"
                        R"("type":"object"})"),
              std::string::npos);
}

TEST(BridgeSession, MethodsTheLibraryAnswersAlone) {
    BridgeProcess bridge = BridgeProcess::serving("/nonexistent/profile.json");
    bridge.initialize();
    struct Case {
        const char* method;
        Json result;  // null: -32601 with the method as its message
    };
    const std::vector<Case> cases = {
        {"ping", Json::object()},
        {"prompts/list", {{"prompts", Json::array()}}},
        {"resources/list", {{"resources", Json::array()}}},
        {"resources/templates/list", {{"resourceTemplates", Json::array()}}},
        {"completion/complete", {{"completion", {{"values", Json::array()}}}}},
        {"prompts/get", nullptr},
        {"resources/read", nullptr},
        {"resources/subscribe", nullptr},
        {"logging/setLevel", nullptr},
        {"tasks/list", nullptr},
        {"made/up", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        Json answer = bridge.ask(request(9, c.method));
        if (c.result.is_null()) {
            EXPECT_EQ(answer["error"], (Json{{"code", -32601}, {"message", c.method}}));
        } else {
            EXPECT_EQ(answer["result"], c.result);
        }
    }
}

TEST(BridgeSession, MalformedMessages) {
    BridgeProcess bridge = BridgeProcess::serving("/nonexistent/profile.json");
    bridge.initialize();
    struct Case {
        const char* line;
        Json id;
        int code;
    };
    const std::vector<Case> cases = {
        {"{not json", nullptr, -32700},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"} trailing)", nullptr, -32700},
        {"[1,2]", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", nullptr, -32600},
        {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", "a", -32600},
        {R"({"jsonrpc":"2.0","id":"b","method":7})", "b", -32600},
        {R"({"jsonrpc":"2.0","id":"c"})", "c", -32600},
        {R"({"jsonrpc":"2.0","id":"d","method":"tools/list","params":[1]})", "d", -32602},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        bridge.send(c.line);
        Json answer = bridge.next();
        EXPECT_EQ(answer["id"], c.id);
        EXPECT_EQ(answer["error"]["code"], c.code);
    }
    // Blank lines and responses from the client get no answer; the session reads on.
    bridge.send("");
    bridge.send(R"({"jsonrpc":"2.0","id":99,"result":{}})");
    EXPECT_EQ(bridge.ask(request(10, "ping"))["id"], 10);
}

TEST(BridgeSession, ToolCallOutcomes) {
    Json failed{{"ok", false}, {"error", {{"code", "not-found"}, {"retryable", false}}}};
    FakeEndpoint f(answer_with(failed));
    BridgeProcess bridge = BridgeProcess::serving(f.profile());
    bridge.initialize();

    // A tool that failed in the program: its envelope unchanged, marked as an error.
    Json answer = bridge.ask(tool_call(1, "get_project", Json{{"project_id", "x"}}));
    EXPECT_EQ(envelope_of(answer), failed);
    EXPECT_EQ(answer["result"]["isError"], true);
    EXPECT_EQ(answer["result"]["content"].size(), 1u);
    EXPECT_EQ(answer["result"]["content"][0]["type"], "text");
    // Without arguments, or with null, the program gets an empty object.
    bridge.ask(tool_call(2, "list_projects", std::nullopt));
    bridge.ask(tool_call(3, "list_projects", Json(nullptr)));
    ASSERT_TRUE(f.wait_connections_done(3));
    for (size_t i : {1, 2}) {
        auto sent = parse_request_line(f.connections().at(i).received);
        ASSERT_TRUE(sent.ok());
        EXPECT_EQ(sent->arguments, Json::object());
    }

    // Refused before any connection: a name in other letter case or with a space around it,
    // arguments of another kind.
    for (const char* name : {"Get_capabilities", " get_capabilities", "get_capabilities "}) {
        Json unknown = bridge.ask(tool_call(4, name));
        EXPECT_EQ(unknown["error"], (Json{{"code", -32602}, {"message", "Unknown tool"}})) << name;
    }
    for (const Json& arguments : {Json::array(), Json("x"), Json(3)}) {
        Json invalid = bridge.ask(tool_call(5, "get_capabilities", arguments));
        EXPECT_EQ(invalid["error"], (Json{{"code", -32602}, {"message", "Invalid params"}}));
    }
    EXPECT_EQ(
        bridge.ask(request(6, "tools/call", {{"arguments", Json::object()}}))["error"]["code"],
        -32602);
    EXPECT_EQ(f.connections().size(), 3u);
}

TEST(BridgeSession, SuccessIsTheOnlyResultNotMarkedAsError) {
    struct Case {
        Json envelope;
        bool is_error;
    };
    const std::vector<Case> cases = {
        {{{"ok", true}, {"data", {{"z", 1}, {"a", 2}}}}, false},
        {{{"ok", false}}, true},
        {{{"ok", "true"}}, true},
        {{{"ok", 1}}, true},
        {{{"data", Json::object()}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.envelope.dump());
        FakeEndpoint f(answer_with(c.envelope));
        BridgeProcess bridge = BridgeProcess::serving(f.profile());
        bridge.initialize();
        bridge.send(dump_json(tool_call(1, "get_capabilities")));
        auto line = bridge.next_line();
        ASSERT_TRUE(line);
        Json answer = *parse_json(*line);
        EXPECT_EQ(answer["result"]["isError"], c.is_error);
        EXPECT_EQ(answer["result"]["structuredContent"], c.envelope);
        // The text is a fresh compact writing with keys in byte order.
        EXPECT_EQ(answer["result"]["content"][0]["text"], dump_json(c.envelope));
    }
    // A reply whose result is no object is still answered, as text, marked as an error.
    FakeEndpoint f(answer_with(Json::array({1, 2})));
    BridgeProcess bridge = BridgeProcess::serving(f.profile());
    bridge.initialize();
    Json answer = bridge.ask(tool_call(1, "get_capabilities"));
    EXPECT_EQ(answer["result"]["content"][0]["text"], "[1,2]");
    EXPECT_EQ(answer["result"]["isError"], true);
    EXPECT_FALSE(answer["result"].contains("structuredContent"));
}

TEST(BridgeSession, ProgramNotRunningGivesFailureEnvelopes) {
    // A connection file that does not exist: the session starts and every call fails softly.
    test::TempDir dir;
    BridgeProcess bridge = BridgeProcess::serving((dir / "gone.json").string());
    bridge.initialize();
    EXPECT_EQ(bridge.ask(request(1, "tools/list"))["result"]["tools"].size(), 14u);
    Json answer = bridge.ask(tool_call(2, "get_capabilities"));
    Json envelope = envelope_of(answer);
    EXPECT_EQ(answer["result"]["isError"], true);
    EXPECT_EQ(envelope["error"],
              (Json{{"code", "app-unavailable"},
                    {"message", "Open Quorvane and enable MCP for this connection."},
                    {"retryable", true}}));
    EXPECT_EQ(envelope["schema_version"], 1);
    EXPECT_EQ(envelope["ok"], false);
    for (const char* key : {"app_instance_id", "store_epoch", "config_revision"})
        EXPECT_TRUE(envelope[key].is_null()) << key;
    // The socket of a program that crashed: answered at once, not after a time-out.
    FakeEndpoint stale(answer_with(ok_envelope()), /*listening=*/false);
    BridgeProcess second = BridgeProcess::serving(stale.profile());
    second.initialize();
    auto start = SteadyClock::now();
    EXPECT_EQ(error_code_of(second.ask(tool_call(1, "start_service"))), "app-unavailable");
    EXPECT_LT(std::chrono::duration<double>(SteadyClock::now() - start).count(), 1.0);
}

TEST(BridgeSession, RequestTheProgramDropsUnreadIsAppUnavailable) {
    // The program takes the connection and closes it unread, so a request larger than the
    // socket's buffers cannot be written whole. Even a changing tool gets "app-unavailable" (the
    // program never had the request), and the broken pipe leaves the bridge serving.
    FakeEndpoint f(nullptr, /*listening=*/true, /*backlog=*/64, /*accepting=*/false);
    std::thread closer([&] {
        pollfd p{f.listening_fd(), POLLIN, 0};
        if (::poll(&p, 1, 15000) > 0) (void)accept_unix_connection(f.listening_fd());
    });
    BridgeProcess bridge = BridgeProcess::serving(f.profile());
    bridge.initialize();
    Json answer =
        bridge.ask(tool_call(1, "start_service", Json{{"pad", std::string(400000, 'p')}}));
    closer.join();
    EXPECT_EQ(error_code_of(answer), "app-unavailable");
    EXPECT_EQ(bridge.ask(request(2, "ping"))["id"], 2);
}

TEST(BridgeSession, EightCallsHoldAllPermits) {
    FakeEndpoint f(nullptr);  // holds every connection until released
    BridgeProcess bridge = BridgeProcess::serving(f.profile());
    bridge.initialize();
    for (int i = 1; i <= 8; ++i) bridge.send(dump_json(tool_call(i, "get_capabilities")));
    ASSERT_TRUE(test::eventually([&] { return f.connections().size() == 8; }));

    // The ninth is refused at once; an unknown name is still checked first.
    Json ninth = bridge.ask(tool_call(9, "list_projects"));
    EXPECT_EQ(ninth["id"], 9);
    EXPECT_EQ(error_code_of(ninth), "capacity-exceeded");
    EXPECT_EQ(envelope_of(ninth)["error"]["retryable"], false);
    EXPECT_EQ(bridge.ask(tool_call(10, "get_Capabilities"))["error"]["message"], "Unknown tool");

    f.release();
    std::set<int> answered;
    for (int i = 0; i < 8; ++i) {
        Json answer = bridge.next();
        EXPECT_EQ(answer["result"]["isError"], false);
        answered.insert(answer["id"].get<int>());
    }
    EXPECT_EQ(answered.size(), 8u);
    // Permits are back: the next call is admitted again.
    EXPECT_EQ(bridge.ask(tool_call(11, "get_capabilities"))["result"]["isError"], false);
}

TEST(BridgeSession, CancelledCallGetsNoResponseAndFreesItsPermit) {
    FakeEndpoint f(nullptr);
    BridgeProcess bridge = BridgeProcess::serving(f.profile());
    bridge.initialize();
    for (int i = 1; i <= 8; ++i) bridge.send(dump_json(tool_call(i, "get_service_status")));
    // Every request has reached the program, so the cancelled one is closed while it waits for
    // its reply, not before it was written.
    ASSERT_TRUE(test::eventually([&] {
        auto seen = f.connections();
        return std::count_if(seen.begin(), seen.end(),
                             [](const auto& c) { return c.complete_line; }) == 8;
    }));
    bridge.send(dump_json(cancellation(3)));
    // The socket is closed at once: the program sees its client leave.
    ASSERT_TRUE(f.wait_connections_done(1, 5s));
    auto seen = f.connections();
    int closed = 0;
    for (const auto& c : seen) closed += c.client_closed ? 1 : 0;
    EXPECT_EQ(closed, 1);
    // Its permit comes back as the abandoned exchange ends, so one more call is admitted (and
    // held); a call that comes a moment before that is refused at once, and the next one tried.
    int admitted = 0;
    for (int id = 20; id < 40 && admitted == 0; ++id) {
        bridge.send(dump_json(tool_call(id, "get_capabilities")));
        ASSERT_TRUE(test::eventually([&] {
            if (f.connections().size() == 9) {
                admitted = id;
                return true;
            }
            auto line = bridge.next_line(10ms);
            if (!line) return false;
            Json refused = *parse_json(*line);
            EXPECT_EQ(refused["id"], id);
            EXPECT_EQ(error_code_of(refused), "capacity-exceeded");
            return true;
        }));
    }
    ASSERT_NE(admitted, 0);

    f.release();
    std::set<int> answered;
    for (int i = 0; i < 8; ++i) answered.insert(bridge.next()["id"].get<int>());
    EXPECT_EQ(answered, (std::set<int>{1, 2, 4, 5, 6, 7, 8, admitted}));
    // A cancellation of an id that is not in flight changes nothing.
    bridge.send(dump_json(cancellation(3)));
    EXPECT_EQ(bridge.ask(request(21, "ping"))["id"], 21);
}

TEST(BridgeSession, EndOfInputLetsCallsInFlightFinish) {
    FakeEndpoint f(answer_with(ok_envelope("late"), 400ms));
    BridgeProcess bridge = BridgeProcess::serving(f.profile());
    bridge.initialize();
    bridge.send(dump_json(tool_call("a", "get_capabilities")));
    bridge.send(dump_json(tool_call("b", "stop_service")));
    bridge.close_input();
    std::set<std::string> answered;
    for (int i = 0; i < 2; ++i) {
        Json answer = bridge.next();
        EXPECT_EQ(envelope_of(answer)["data"]["method"], "late");
        answered.insert(answer["id"].get<std::string>());
    }
    EXPECT_EQ(answered, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(bridge.wait_exit(), 0);
}

TEST(BridgeSession, RequestsCarryingTheirOwnProtocolVersion) {
    FakeEndpoint f;
    BridgeProcess bridge = BridgeProcess::serving(f.profile());
    const auto with_version = [](Json params, const Json& version) {
        params["_meta"] = {{"io.modelcontextprotocol/protocolVersion", version},
                           {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
        return params;
    };
    // No handshake: discovery and a call served on their own, each marked complete.
    Json discovered =
        bridge.ask(request(1, "server/discover", with_version(Json::object(), "2026-07-28")));
    EXPECT_EQ(discovered["result"], (Json{{"resultType", "complete"},
                                          {"supportedVersions", kSupported},
                                          {"capabilities", {{"tools", Json::object()}}},
                                          {"_meta",
                                           {{"io.modelcontextprotocol/serverInfo",
                                             {{"name", "quorvane-mcp"}, {"version", "0.1.0"}}}}}}));
    Json called = bridge.ask(
        request(2, "tools/call", with_version({{"name", "get_capabilities"}}, "2026-07-28")));
    EXPECT_EQ(called["result"]["resultType"], "complete");
    EXPECT_EQ(called["result"]["isError"], false);

    Json refused = bridge.ask(request(3, "tools/list", with_version(Json::object(), "1900-01-01")));
    EXPECT_EQ(refused["error"]["code"], -32022);
    EXPECT_EQ(refused["error"]["data"],
              (Json{{"requested", "1900-01-01"}, {"supported", kSupported}}));
    EXPECT_EQ(bridge.ask(request(4, "tools/list",
                                 with_version(Json::object(), 20260728)))["error"]["code"],
              -32602);
    // None of these established a handshake session.
    EXPECT_EQ(bridge.ask(request(5, "tools/list"))["error"]["code"], -32600);
}

}  // namespace
}  // namespace qv
