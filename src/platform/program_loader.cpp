#include "platform/program_loader.hpp"

#include <link.h>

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

std::string last_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    size_t cut = text.rfind('\n');
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

}  // namespace

Result<std::string> own_program_loader() {
    std::string found;
    dl_iterate_phdr(take_interpreter, &found);
    if (found.empty()) return fail("this program names no dynamic loader");
    return found;
}

Status check_program_loads(const std::filesystem::path& program, std::chrono::milliseconds limit) {
    auto loader = own_program_loader();
    if (!loader) return fail(loader.error());
    for (const char* mode : {"--verify", "--list"}) {
        SpawnOptions o;
        o.program = *loader;
        o.args = {mode, program.string()};
        const std::string asked = *loader + " " + mode + " " + program.string();
        auto run = run_captured(o, limit, 64 * 1024);
        if (!run) return fail(asked + ": " + run.error());
        if (run->timed_out) {
            return fail(asked + ": no answer within " + std::to_string(limit.count()) + " ms");
        }
        if (run->status->code == 0) continue;
        std::string why = last_line(run->err);
        if (why.empty()) {
            why = run->status->code ? "exit code " + std::to_string(*run->status->code)
                                    : "signal " + std::to_string(run->status->signal);
        }
        return fail(asked + " refused it: " + why);
    }
    return {};
}

}  // namespace qv
