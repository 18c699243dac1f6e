#include "agent/connection_text.hpp"

#include <toml++/toml.h>

#include <sstream>
#include <system_error>

#include "common/error_codes.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "platform/owner_only.hpp"

namespace qv {

namespace {

namespace fs = std::filesystem;

// What decides a string's TOML form. A control character is one the library would escape: C0
// other than tab and line feed, DEL, and the vertical spaces U+0085, U+2028 and U+2029.
struct StringTraits {
    bool quote = false;
    bool apostrophe = false;
    bool backslash = false;
    bool line_break = false;
    bool control = false;
};

StringTraits string_traits(std::string_view text) {
    StringTraits t;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence(text, i);
        const auto c = static_cast<unsigned char>(text[i]);
        if (n == 1) {
            t.quote |= c == '"';
            t.apostrophe |= c == '\'';
            t.backslash |= c == '\\';
            t.line_break |= c == '\n';
            t.control |= (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
        } else {
            std::string_view seq = text.substr(i, n);
            t.control |= seq == "\xC2\x85" || seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9";
        }
        i += n;
    }
    return t;
}

// The library's own writing of the string under these flags.
std::string library_string(std::string_view text, toml::format_flags flags) {
    toml::value<std::string> value{std::string(text)};
    std::ostringstream out;
    out << toml::toml_formatter(value, flags);
    return out.str();
}

// A multi-line string drops a line break that directly follows its opening delimiter, so text
// that starts with one gets an extra break there.
std::string delimited(std::string_view delimiter, std::string_view text) {
    std::string out(delimiter);
    if (!text.empty() && text.front() == '\n') out += '\n';
    out.append(text);
    out.append(delimiter);
    return out;
}

std::string toml_document(const std::string& bridge, const std::string& profile) {
    std::string out = "[mcp_servers.quorvane]\n";
    out += "args = [\n";
    out += "    \"--connection-file\",\n";
    out += "    " + profile + ",\n";
    out += "]\n";
    out += "command = " + bridge + "\n";
    out += "startup_timeout_sec = 10\n";
    out += "tool_timeout_sec = 45\n";
    return out;
}

}  // namespace

const char* mcp_client_name(McpClient client) {
    return client == McpClient::Codex ? "codex" : "claude-desktop";
}

std::optional<McpClient> mcp_client_from_text(std::string_view text) {
    if (text == "codex") return McpClient::Codex;
    if (text == "claude-desktop") return McpClient::ClaudeDesktop;
    return std::nullopt;
}

Result<fs::path> running_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return fail(kUnavailableText);
    return exe;
}

Result<fs::path> locate_bridge_program(const fs::path& executable) {
    if (!executable.has_parent_path()) return fail(kUnavailableText);
    const fs::path folder = executable.parent_path();
    const fs::path candidate = folder / kBridgeProgramName;

    auto kind = entry_kind(candidate);
    if (!kind || *kind == EntryKind::Folder || *kind == EntryKind::Link)
        return fail(kHelperUnavailableText);

    auto resolved = resolved_path(candidate);
    auto resolved_folder = resolved_path(folder);
    if (!resolved || !resolved_folder) return fail(kUnavailableText);
    if (resolved->parent_path() != *resolved_folder) return fail(kUnavailableText);
    return candidate;
}

Result<std::string> toml_string(std::string_view text) {
    if (!is_valid_utf8(text)) return fail(kUnavailableText);
    using F = toml::format_flags;
    const F plain = F::allow_real_tabs_in_strings | F::allow_unicode_strings;
    const StringTraits t = string_traits(text);
    if (!t.quote && !t.backslash && !t.line_break && !t.control) return library_string(text, plain);
    if (!t.apostrophe && !t.line_break && !t.control)
        return library_string(text, plain | F::allow_literal_strings);
    // The library escapes every quotation mark of a multi-line string and writes multi-line
    // literals only around line breaks, so these two forms are delimited here; by the checks
    // before them they need no escape.
    if (!t.control && !t.backslash && text.find("\"\"\"") == std::string_view::npos)
        return delimited("\"\"\"", text);
    if (!t.control && text.find("'''") == std::string_view::npos) return delimited("'''", text);
    if (!t.line_break) return library_string(text, plain);
    std::string escaped = library_string(text, plain | F::allow_multi_line_strings);
    if (text.front() == '\n') escaped.insert(3, 1, '\n');
    return escaped;
}

Result<std::string> connection_text(const fs::path& bridge, const fs::path& profile,
                                    McpClient client) {
    const std::string bridge_text = bridge.string();
    const std::string profile_text = profile.string();
    if (client == McpClient::Codex) {
        auto command = toml_string(bridge_text);
        auto path = toml_string(profile_text);
        if (!command || !path) return fail(kUnavailableText);
        return toml_document(*command, *path);
    }
    if (!is_valid_utf8(bridge_text) || !is_valid_utf8(profile_text)) return fail(kUnavailableText);
    Json server = Json::object();
    server["args"] = Json::array({"--connection-file", profile_text});
    server["command"] = bridge_text;
    Json document = Json::object();
    document["mcpServers"]["quorvane"] = std::move(server);
    return dump_json_pretty(document, 2);
}

}  // namespace qv
