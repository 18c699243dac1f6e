#include "platform/child_env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "platform/files.hpp"
#include "platform/spawn.hpp"

namespace qv {
namespace {

constexpr std::string_view kLoginMarker{"\0QV\0", 4};

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The login shell's own bookkeeping, which says nothing about the user's settings.
bool is_shell_bookkeeping(std::string_view name) {
    return name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_";
}

bool is_env_name(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9');
    });
}

std::vector<std::string_view> split_path(std::string_view value) {
    std::vector<std::string_view> parts;
    if (value.empty()) return parts;
    size_t pos = 0;
    while (true) {
        const size_t colon = value.find(':', pos);
        parts.push_back(value.substr(pos, colon == std::string_view::npos ? colon : colon - pos));
        if (colon == std::string_view::npos) return parts;
        pos = colon + 1;
    }
}

// The login shell's entries first (its profile may have reset PATH), then ours that it lacks.
std::string merge_path(std::string_view login, std::string_view ours) {
    std::set<std::string_view> seen;
    std::string merged;
    for (const auto& source : {login, ours}) {
        for (std::string_view entry : split_path(source)) {
            if (!seen.insert(entry).second) continue;
            if (seen.size() > 1) merged += ':';
            merged += entry;
        }
    }
    return merged;
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// $SHELL, else the shell of our passwd entry, else /bin/sh.
std::string default_login_shell() {
    if (const char* shell = std::getenv("SHELL"); shell && *shell) return shell;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_shell && *found->pw_shell) {
        return found->pw_shell;
    }
    return "/bin/sh";
}

}  // namespace

std::vector<std::string> build_child_env(const ChildEnvSources& sources) {
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : sources.own) env[name] = value;
    for (const auto& [name, value] : sources.machine) {
        if (ascii_iequals(name, "username")) continue;
        env[name] = value;
    }
    if (sources.login) {
        const std::map<std::string, std::string> own(sources.own.begin(), sources.own.end());
        const auto path = env.find("PATH");
        const std::string path_before = path == env.end() ? std::string() : path->second;
        for (const auto& [name, value] : *sources.login) {
            if (is_shell_bookkeeping(name)) continue;
            const auto mine = own.find(name);
            if (mine != own.end() && mine->second == value) continue;  // inherited, not set
            env[name] = name == "PATH" ? merge_path(value, path_before) : value;
        }
    }
    env["TERM"] = "xterm-256color";
    env["COLORTERM"] = "truecolor";

    std::vector<std::string> block;
    block.reserve(env.size());
    for (const auto& [name, value] : env) block.push_back(name + "=" + value);
    return block;
}

EnvVars parse_etc_environment(std::string_view text) {
    EnvVars vars;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) lf = text.size();
        std::string_view line = trim(text.substr(pos, lf - pos));
        pos = lf + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line.starts_with("export") && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
            line = trim(line.substr(7));
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || !is_env_name(line.substr(0, eq))) continue;
        std::string_view value = line.substr(eq + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        vars.emplace_back(std::string(line.substr(0, eq)), std::string(value));
    }
    return vars;
}

std::optional<EnvVars> parse_login_env_output(std::string_view output) {
    // The last marker: a banner could print anything, env -0 can never print a record "QV".
    const size_t marker = output.rfind(kLoginMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    std::string_view rest = output.substr(marker + kLoginMarker.size());
    EnvVars vars;
    while (true) {
        const size_t nul = rest.find('\0');
        if (nul == std::string_view::npos) break;  // an unterminated last record is cut off
        const std::string_view record = rest.substr(0, nul);
        rest.remove_prefix(nul + 1);
        const size_t eq = record.find('=');
        if (eq == 0 || eq == std::string_view::npos) continue;
        vars.emplace_back(std::string(record.substr(0, eq)), std::string(record.substr(eq + 1)));
    }
    return vars;
}

EnvVars current_environment() {
    EnvVars vars;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return vars;
}

std::optional<EnvVars> ChildEnvironment::login_values() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (captured_at_ && now - *captured_at_ < options_.login_env_cache) return cached_;

    SpawnOptions o;
    o.program = options_.login_shell.empty() ? default_login_shell() : options_.login_shell;
    o.args = {"-ilc", std::string(kLoginEnvCommand)};
    o.in = Stdio::null();
    o.new_session = true;  // no controlling terminal: an rc file cannot grab ours
    auto run = run_captured(std::move(o), options_.login_shell_limit, kMaxCapturedOutput,
                            options_.login_shell_hangup_grace);
    cached_.reset();
    if (run && !run->timed_out && run->status && run->status->code == 0) {
        cached_ = parse_login_env_output(run->out);
    }
    captured_at_ = std::chrono::steady_clock::now();
    return cached_;
}

std::vector<std::string> ChildEnvironment::build() {
    ChildEnvSources sources;
    sources.own = current_environment();
    if (auto text = read_file(options_.etc_environment); text) {
        sources.machine = parse_etc_environment(*text);
    }
    sources.login = login_values();
    return build_child_env(sources);
}

}  // namespace qv
