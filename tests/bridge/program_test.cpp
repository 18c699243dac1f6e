// quorvane-mcp as an agent's client starts it: its command line, its exit statuses and messages,
// and the bounded reading of standard input (the counter itself, and the program's answer to a
// line at and past the limit).

#include <fcntl.h>
#include <gtest/gtest.h>

#include "bridge/bounded.hpp"
#include "bridge_support.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::BridgeProcess;
using test::request;

const std::string kUsage =
    "quorvane-mcp 0.1.0 \xE2\x80\x94 --connection-file ABSOLUTE_PROFILE_PATH\n";
const std::string kRefused = "quorvane-mcp: expected --connection-file ABSOLUTE_PROFILE_PATH\n";
const std::string kEnded = "quorvane-mcp: protocol session ended\n";

TEST(BridgeProgram, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const std::string& message;
    };
    const std::vector<Case> cases = {
        {{}, 2, kRefused},
        {{"--help"}, 0, kUsage},
        {{"--version"}, 0, kUsage},
        {{"--help", "--version"}, 2, kRefused},
        {{"--help", "/tmp/profile.json"}, 2, kRefused},
        {{"--connection-file"}, 2, kRefused},
        {{"--connection-file", "profile.json"}, 2, kRefused},
        {{"--connection-file", "./profile.json"}, 2, kRefused},
        {{"--connection-file", ""}, 2, kRefused},
        {{"--connection-file", "C:/profile.json"}, 2, kRefused},
        {{"--connection-file=/tmp/profile.json"}, 2, kRefused},
        {{"--connection-file", "/tmp/profile.json", "extra"}, 2, kRefused},
        {{"--Connection-file", "/tmp/profile.json"}, 2, kRefused},
        {{"/tmp/profile.json", "--connection-file"}, 2, kRefused},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        // Standard input stays open: a refused or usage command line must not wait for it.
        BridgeProcess bridge(c.args);
        EXPECT_EQ(bridge.wait_exit(10s), c.status);
        EXPECT_EQ(bridge.error_text(), c.message);
        EXPECT_EQ(bridge.rest_of_output(), "");
    }
}

TEST(BridgeProgram, ExitStatusFollowsWhetherTheSessionWasEstablished) {
    {
        SCOPED_TRACE("input closed before any initialize");
        BridgeProcess bridge = BridgeProcess::serving("/nonexistent/profile.json");
        EXPECT_EQ(bridge.ask(request(1, "ping"))["result"], Json::object());
        bridge.close_input();
        EXPECT_EQ(bridge.wait_exit(), 1);
        EXPECT_EQ(bridge.error_text(), kEnded);
    }
    {
        SCOPED_TRACE("input closed after an initialize was refused");
        BridgeProcess bridge = BridgeProcess::serving("/nonexistent/profile.json");
        EXPECT_EQ(bridge.initialize("2024-11-05")["error"]["code"], -32022);
        bridge.close_input();
        EXPECT_EQ(bridge.wait_exit(), 1);
        EXPECT_EQ(bridge.error_text(), kEnded);
    }
    {
        SCOPED_TRACE("input closed after the session was established");
        BridgeProcess bridge = BridgeProcess::serving("/nonexistent/profile.json");
        EXPECT_TRUE(bridge.initialize()["result"].is_object());
        bridge.close_input();
        EXPECT_EQ(bridge.wait_exit(), 0);
        EXPECT_EQ(bridge.error_text(), "");
        EXPECT_EQ(bridge.rest_of_output(), "");
    }
}

// A ping request line of exactly `size` bytes before its ending.
std::string ping_of_size(size_t size, int id) {
    const std::string head =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"pad":")";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST(BridgeProgram, InputLinesAreBoundedAt524288Bytes) {
    struct Case {
        const char* name;
        bool initialize_first;
        size_t size;         // bytes before the ending
        const char* ending;  // "\n" or "\r\n"
        bool answered;
        int status;  // after the input is closed (or at once when the line is refused)
    };
    const Case cases[] = {
        {"exactly the limit", true, kFrameLimit, "\n", true, 0},
        {"limit minus one and a carriage return", true, kFrameLimit - 1, "\r\n", true, 0},
        {"the limit and a carriage return", true, kFrameLimit, "\r\n", false, 0},
        {"one byte over, session established", true, kFrameLimit + 1, "\n", false, 0},
        {"one byte over, during the handshake", false, kFrameLimit + 1, "\n", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeProcess bridge = BridgeProcess::serving("/nonexistent/profile.json");
        if (c.initialize_first) {
            ASSERT_TRUE(bridge.initialize()["result"].is_object());
        }
        bridge.send_raw(ping_of_size(c.size, 7) + c.ending);
        if (c.answered) {
            Json answer = bridge.next();
            EXPECT_EQ(answer["id"], 7);
            EXPECT_EQ(answer["result"], Json::object());
            // The session reads on after a line at the limit.
            EXPECT_EQ(bridge.ask(request(8, "ping"))["id"], 8);
            bridge.close_input();
        }
        // A refused line ends the reading at once, with the input still open.
        EXPECT_EQ(bridge.wait_exit(), c.status);
        EXPECT_EQ(bridge.error_text(), c.status == 1 ? kEnded : "");
        EXPECT_EQ(bridge.rest_of_output(), "");
    }
}

TEST(BridgeProgram, ReadsARegularFileAsStandardInput) {
    test::TempDir dir;
    const auto input = dir / "input.jsonl";
    std::string lines;
    for (const Json& message :
         {request(1, "initialize",
                  {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()}}),
          Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
          request(2, "tools/list"), test::tool_call(3, "get_capabilities")})
        lines += dump_json(message) + "\n";
    test::write_text(input, lines);
    int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    UniqueFd owner(fd);

    BridgeProcess bridge({"--connection-file", (dir / "missing.json").string()}, fd);
    EXPECT_EQ(bridge.next()["result"]["protocolVersion"], "2025-11-25");
    EXPECT_EQ(bridge.next()["result"]["tools"].size(), 14u);
    // The call still in flight at the end of the file is answered before the program ends.
    EXPECT_EQ(test::error_code_of(bridge.next()), "app-unavailable");
    EXPECT_EQ(bridge.wait_exit(), 0);
}

TEST(BridgeProgram, ClosedStandardOutputEndsTheSession) {
    BridgeProcess bridge = BridgeProcess::serving("/nonexistent/profile.json");
    bridge.close_output();
    // The answer cannot be written: the session ends though the input stays open, and the
    // broken pipe does not kill the program.
    bridge.send(dump_json(request(1, "initialize", {{"protocolVersion", "2025-06-18"}})));
    EXPECT_EQ(bridge.wait_exit(), 1);
    EXPECT_EQ(bridge.error_text(), kEnded);
}

// ----- The counter itself ------------------------------------------------------------------------

// Hands out the chunks in reads of at most 4096 bytes (as a pipe would), then the end of input.
struct ChunkedInput {
    std::vector<std::string> chunks;
    size_t chunk = 0;
    size_t offset = 0;
    Result<size_t> operator()(char* buffer, size_t size) {
        if (chunk == chunks.size()) return size_t{0};
        const std::string& c = chunks[chunk];
        const size_t n = std::min({size, size_t{4096}, c.size() - offset});
        std::copy_n(c.data() + offset, n, buffer);
        offset += n;
        if (offset == c.size()) {
            ++chunk;
            offset = 0;
        }
        return n;
    }
};

TEST(BridgeBounded, CountsEachLineAcrossReads) {
    const size_t L = kFrameLimit;
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::optional<size_t> excess_at;  // offset of the first byte past the limit
    };
    const std::vector<Case> cases = {
        {"exactly the limit, then its line feed", {std::string(L, 'a'), "\n"}, std::nullopt},
        {"one byte past the limit", {std::string(L, 'a'), "x"}, L},
        {"one byte past the limit, the last one in the same read", {std::string(L + 1, 'a')}, L},
        {"a line feed inside a read restarts the count",
         {std::string(L - 10, 'a') + "\n" + std::string(L, 'b') + "\n" + std::string(L, 'c')},
         std::nullopt},
        {"a carriage return counts", {std::string(L - 1, 'a') + "\r\n"}, std::nullopt},
        {"a carriage return past the limit", {std::string(L, 'a') + "\r\n"}, L},
        {"several lines in one read, then a long one",
         {"{}\n{}\n{}\n" + std::string(L + 1, 'c')},
         9 + L},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bounded bounded(ChunkedInput{c.chunks});
        std::string buffer;
        std::optional<size_t> failed_with;
        for (;;) {
            auto n = bounded.read_bounded(buffer);
            if (!n) {
                EXPECT_EQ(n.error(), "MCP frame exceeds limit");
                failed_with = buffer.size();
                break;
            }
            if (*n == 0) break;
        }
        ASSERT_EQ(failed_with.has_value(), c.excess_at.has_value());
        if (c.excess_at) {
            // Everything before the failing read was delivered, nothing of that read.
            EXPECT_LE(*failed_with, *c.excess_at);
            EXPECT_GT(*failed_with + 4096, *c.excess_at);
        } else {
            size_t total = 0;
            for (const auto& chunk : c.chunks) total += chunk.size();
            EXPECT_EQ(buffer.size(), total);
        }
    }
}

TEST(BridgeBounded, AFailureDoesNotResetTheCount) {
    Bounded bounded(ChunkedInput{{std::string(kFrameLimit + 1, 'a'), "b", "\n", "c"}});
    std::string buffer;
    for (;;) {
        auto n = bounded.read_bounded(buffer);
        ASSERT_TRUE(!n.ok() || *n > 0);
        if (!n) break;
    }
    EXPECT_FALSE(bounded.read_bounded(buffer).ok());  // "b": still the same line
    EXPECT_TRUE(bounded.read_bounded(buffer).ok());   // its line feed ends it
    EXPECT_TRUE(bounded.read_bounded(buffer).ok());
    EXPECT_EQ(buffer, std::string(kFrameLimit, 'a') + "\nc");
}

TEST(BridgeBounded, PassesReadErrorsOnUnchanged) {
    Bounded bounded([](char*, size_t) -> Result<size_t> { return fail("Input/output error"); });
    std::string buffer = "kept";
    auto n = bounded.read_bounded(buffer);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), "Input/output error");
    EXPECT_EQ(buffer, "kept");
}

}  // namespace
}  // namespace qv
