#include "platform/program_loader.hpp"

#include <link.h>

#include <vector>

#include "platform/child_env.hpp"
#include "platform/spawn.hpp"

namespace qv {

namespace {

int take_interpreter(dl_phdr_info* info, size_t, void* found) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type == PT_INTERP) {
            *static_cast<std::string*>(found) =
                reinterpret_cast<const char*>(info->dlpi_addr + header.p_vaddr);
        }
    }
    return 1;  // the first object reported is the program itself
}

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

// The first non-empty line of text that `wanted` picks.
template <class Pick>
std::optional<std::string> first_line(std::string_view text, Pick&& wanted) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        if (!line.empty() && wanted(line)) return std::string(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::string last_line(std::string_view text) {
    std::optional<std::string> last;
    first_line(text, [&](std::string_view line) {
        last = std::string(line);
        return false;
    });
    return last.value_or("");
}

// Our own environment with the variables that make the loader list the program instead of
// running it, bind every symbol and report what it cannot bind (the ones `ldd -r` sets).
std::vector<std::string> listing_environment() {
    static constexpr std::string_view kSet[] = {"LD_TRACE_LOADED_OBJECTS=1", "LD_WARN=yes",
                                                "LD_BIND_NOW=yes"};
    std::vector<std::string> env;
    for (const auto& [name, value] : current_environment()) {
        bool replaced = false;
        for (auto set : kSet) replaced |= set.substr(0, set.find('=')) == name;
        if (!replaced) env.push_back(name + "=" + value);
    }
    for (auto set : kSet) env.emplace_back(set);
    return env;
}

}  // namespace

Result<std::string> own_program_loader() {
    std::string found;
    dl_iterate_phdr(take_interpreter, &found);
    if (found.empty()) return fail("this program names no dynamic loader");
    return found;
}

std::optional<std::string> loader_listing_fault(std::string_view out, std::string_view err) {
    if (auto missing = first_line(out, [](std::string_view line) {
            return line.find("=> not found") != std::string_view::npos;
        })) {
        return missing;
    }
    return first_line(err, [](std::string_view line) {
        return line.find("from LD_PRELOAD cannot be preloaded") == std::string_view::npos;
    });
}

Status check_program_loads(const std::filesystem::path& program, std::chrono::milliseconds limit) {
    auto loader = own_program_loader();
    if (!loader) return fail(loader.error());
    struct Ask {
        std::vector<std::string> args;
        std::optional<std::vector<std::string>> env;
        std::string asked;
    };
    const Ask asks[] = {
        {{"--verify", program.string()}, std::nullopt, *loader + " --verify " + program.string()},
        {{program.string()},
         listing_environment(),
         *loader + " " + program.string() + " (listed with every symbol bound)"},
    };
    for (const auto& ask : asks) {
        SpawnOptions o;
        o.program = *loader;
        o.args = ask.args;
        o.env = ask.env;
        auto run = run_captured(o, limit, 64 * 1024);
        if (!run) return fail(ask.asked + ": " + run.error());
        if (run->timed_out) {
            return fail(ask.asked + ": no answer within " + std::to_string(limit.count()) + " ms");
        }
        // Most faults leave the exit code at 0: what the loader says decides first.
        std::optional<std::string> fault = loader_listing_fault(run->out, run->err);
        if (!fault && run->status->code == 0) continue;
        std::string why = fault ? *fault : last_line(run->err);
        if (why.empty()) {
            why = run->status->code ? "exit code " + std::to_string(*run->status->code)
                                    : "signal " + std::to_string(run->status->signal);
        }
        return fail(ask.asked + " refused it: " + why);
    }
    return {};
}

}  // namespace qv
