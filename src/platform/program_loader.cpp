#include "platform/program_loader.hpp"

#include <link.h>

#include <vector>

#include "common/utf8.hpp"
#include "platform/child_env.hpp"
#include "platform/spawn.hpp"
#include "platform/text_lines.hpp"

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

// The lines of text that hold anything, without the blanks around them.
std::vector<std::string_view> filled_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::string_view line : split_lines(text)) {
        line = trim_unicode_whitespace(line);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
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
    for (std::string_view line : filled_lines(out)) {
        if (line.find("=> not found") != std::string_view::npos) return std::string(line);
    }
    for (std::string_view line : filled_lines(err)) {
        if (line.find("from LD_PRELOAD cannot be preloaded") == std::string_view::npos)
            return std::string(line);
    }
    return std::nullopt;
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
        std::string why = fault.value_or("");
        if (auto said = filled_lines(run->err); why.empty() && !said.empty()) why = said.back();
        if (why.empty()) {
            why = run->status->code ? "exit code " + std::to_string(*run->status->code)
                                    : "signal " + std::to_string(run->status->signal);
        }
        return fail(ask.asked + " refused it: " + why);
    }
    return {};
}

}  // namespace qv
