// Connection texts: every string form the TOML cascade can choose, checked as written and as
// toml++ and Python's tomllib read it back; both clients' texts parsed back whole; where the
// bridge program is looked for.

#include "agent/connection_text.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "common/json.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The value of key "k" in a one-line document, as toml++ reads it.
std::optional<std::string> toml_value(const std::string& form) {
    // Text that doesn't parse and a value that isn't a string both give nullopt, so a malformed
    // form fails the comparison in the test instead of throwing out of it.
    try {
        toml::table t = toml::parse("k = " + form + "\n");
        if (auto v = t["k"].value<std::string>()) return *v;
    } catch (const toml::parse_error&) {
    }
    return std::nullopt;
}

// A document as Python's tomllib reads it, as JSON.
Json tomllib_read(const std::string& text) {
    // The text goes through a file, so its quotes, backslashes and line breaks never meet the
    // shell. Only the path stands on the command line.
    test::TempDir dir;
    test::write_text(dir / "doc.toml", text);
    // The Python program sits in single quotes for the shell and so uses double quotes inside.
    // Standard error is joined to the output, which keeps a traceback readable.
    const std::string command =
        "python3 -c 'import json,sys,tomllib; print(json.dumps("
        "tomllib.load(open(sys.argv[1], \"rb\"))))' " +
        (dir / "doc.toml").string() + " 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return nullptr;
    std::string read;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, out)) read.append(buffer, n);
    ::pclose(out);
    auto value = parse_json(read);
    // Output that isn't JSON, such as a traceback, comes back as a JSON string, so comparing a
    // whole document shows what Python said.
    return value ? *value : Json(read);
}

TEST(ConnectionText, EveryStringFormReadsBackAsTheSameText) {
    // form names the case in failure messages, text is the raw value, and written is the exact
    // TOML expected for it, delimiters included.
    struct Case {
        const char* form;
        std::string text;
        std::string written;
    };
    // The plainest form that can hold the text wins, and escapes come last. TOML drops a line
    // break right after an opening triple quote, so "\n/x'" is written with two. A closing run may
    // be longer than three: /x"""' ends in four apostrophes, one of them content. The \x01 literal
    // is split because the b after it would be read as another hex digit.
    const Case cases[] = {
        {"basic", "/home/dev/.local/share/mcp-v1/a.json",
         "\"/home/dev/.local/share/mcp-v1/a.json\""},
        {"basic with a tab and non-ASCII", "/srv/caf\xC3\xA9\tx", "\"/srv/caf\xC3\xA9\tx\""},
        {"literal for a quotation mark", "/tmp/say \"hi\"", "'/tmp/say \"hi\"'"},
        {"literal for a backslash", "/tmp/a\\b", "'/tmp/a\\b'"},
        {"multi-line basic for an apostrophe", "/tmp/it's \"x\"", "\"\"\"/tmp/it's \"x\"\"\"\""},
        {"multi-line basic for a line break", "/tmp/a\nb\tc", "\"\"\"/tmp/a\nb\tc\"\"\""},
        {"multi-line basic, leading line break", "\n/x'", "\"\"\"\n\n/x'\"\"\""},
        {"multi-line literal", "/tmp/it's\\here", "'''/tmp/it's\\here'''"},
        {"multi-line literal for three quotes", "/x\"\"\"'", "'''/x\"\"\"''''"},
        {"escapes for a control character",
         "/tmp/a\x01"
         "b",
         "\"/tmp/a\\u0001b\""},
        {"escapes for three apostrophes and a backslash", "/a'''\\b", "\"/a'''\\\\b\""},
        {"multi-line escapes", "/a'''\\b\nc\"", "\"\"\"/a'''\\\\b\nc\\\"\"\"\""},
    };
    for (const Case& c : cases) {
        auto written = toml_string(c.text);
        ASSERT_TRUE(written.ok()) << c.form;
        // The exact form is checked as well as the value, since several TOML forms could hold the
        // same text and reading back wouldn't tell them apart.
        EXPECT_EQ(*written, c.written) << c.form;
        EXPECT_EQ(toml_value(*written), c.text) << c.form;
        EXPECT_EQ(tomllib_read("k = " + *written + "\n")["k"], c.text) << c.form;
    }
    // A path that is not valid UTF-8 has no TOML form (and no JSON one).
    EXPECT_EQ(toml_string("/tmp/\xFF").error(), "unavailable");
    // The byte 0xFF never occurs in UTF-8. One path that can't be written makes the whole text
    // fail, so a client never gets a text with a damaged path.
    EXPECT_EQ(connection_text("/bin/quorvane-mcp", "/tmp/\xFF.json", McpClient::Codex).error(),
              "unavailable");
    EXPECT_EQ(
        connection_text("/bin/quorvane-mcp", "/tmp/\xFF.json", McpClient::ClaudeDesktop).error(),
        "unavailable");
}

TEST(ConnectionText, BothClientsNameTheSameProgramAndProfile) {
    // The space here and the apostrophe in the profile path need no escape in a basic string, so
    // both paths must appear in the output unchanged.
    const fs::path bridge = "/opt/Quorvane App/quorvane-mcp";
    const fs::path profile = "/home/dev/.local/share/com.mirtoll.quorvane/mcp-v1/it's.json";

    auto codex = connection_text(bridge, profile, McpClient::Codex);
    ASSERT_TRUE(codex.ok());
    EXPECT_EQ(*codex,
              "[mcp_servers.quorvane]\n"
              "args = [\n"
              "    \"--connection-file\",\n"
              "    \"/home/dev/.local/share/com.mirtoll.quorvane/mcp-v1/it's.json\",\n"
              "]\n"
              "command = \"/opt/Quorvane App/quorvane-mcp\"\n"
              "startup_timeout_sec = 10\n"
              "tool_timeout_sec = 45\n");
    // Serves both halves of the test: the whole document for Codex, and its args for the other
    // client, whose text has no timeouts.
    const Json expected = Json::parse(R"({"mcp_servers":{"quorvane":{
        "args":["--connection-file","/home/dev/.local/share/com.mirtoll.quorvane/mcp-v1/it's.json"],
        "command":"/opt/Quorvane App/quorvane-mcp","startup_timeout_sec":10,"tool_timeout_sec":45}}})");
    EXPECT_EQ(tomllib_read(*codex), expected);
    toml::table parsed = toml::parse(*codex);
    EXPECT_EQ(parsed["mcp_servers"]["quorvane"]["command"].value<std::string>(), bridge.string());
    // Index 1 follows the --connection-file flag. A reader of the text relies on that position to
    // find the profile.
    EXPECT_EQ(parsed["mcp_servers"]["quorvane"]["args"][1].value<std::string>(), profile.string());

    auto claude = connection_text(bridge, profile, McpClient::ClaudeDesktop);
    ASSERT_TRUE(claude.ok());
    EXPECT_EQ(*claude,
              "{\n"
              "  \"mcpServers\": {\n"
              "    \"quorvane\": {\n"
              "      \"args\": [\n"
              "        \"--connection-file\",\n"
              "        \"/home/dev/.local/share/com.mirtoll.quorvane/mcp-v1/it's.json\"\n"
              "      ],\n"
              "      \"command\": \"/opt/Quorvane App/quorvane-mcp\"\n"
              "    }\n"
              "  }\n"
              "}");
    EXPECT_EQ(Json::parse(*claude)["mcpServers"]["quorvane"]["args"],
              expected["mcp_servers"]["quorvane"]["args"]);
}

TEST(ConnectionText, BridgeProgramIsAPlainFileBesideTheExecutable) {
    test::TempDir dir;
    const fs::path real = dir / "real";
    fs::create_directories(real);
    test::write_text(real / "quorvane", "");
    const fs::path exe = real / "quorvane";
    // The same message is expected for a missing file, a folder and a symbolic link, so a caller
    // can't tell these cases apart by the error.
    const std::string missing = "MCP helper unavailable. Build the helper before pairing.";

    EXPECT_EQ(locate_bridge_program(exe).error(), missing);
    fs::create_directories(real / "quorvane-mcp");
    EXPECT_EQ(locate_bridge_program(exe).error(), missing);
    fs::remove(real / "quorvane-mcp");
    test::write_text(dir / "elsewhere", "");
    // The link points to a real plain file, yet it is refused, so the check must look at the entry
    // itself and not at its target. The remove below deletes the link and leaves the target.
    fs::create_symlink(dir / "elsewhere", real / "quorvane-mcp");
    EXPECT_EQ(locate_bridge_program(exe).error(), missing);
    fs::remove(real / "quorvane-mcp");

    test::write_text(real / "quorvane-mcp", "");
    EXPECT_EQ(locate_bridge_program(exe).value(), real / "quorvane-mcp");
    // Reached through a linked folder: accepted, and named as formed, not resolved.
    fs::create_directory_symlink(real, dir / "linked");
    EXPECT_EQ(locate_bridge_program(dir / "linked" / "quorvane").value(),
              dir / "linked" / "quorvane-mcp");
}

}  // namespace
}  // namespace qv
