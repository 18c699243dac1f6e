#include "platform/program_loader.hpp"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "platform/child_env.hpp"
#include "platform/text_lines.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

namespace {

// Far above what any linker writes: a header claiming more is damaged.
constexpr size_t kMaxProgramHeaders = 4096;
constexpr size_t kMaxInterpreterBytes = 4096;

bool read_at(int fd, void* into, size_t size, off_t offset) {
    auto* p = static_cast<char*>(into);
    while (size > 0) {
        ssize_t n = ::pread(fd, p, size, offset);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

struct ElfImage {
    ElfW(Ehdr) header{};
    std::vector<ElfW(Phdr)> segments;
    std::optional<std::string> interpreter;  // none: linked statically
};

// The ELF header and PT_INTERP of a file, read as an image of this build's own class and byte
// order; its machine is compared by the caller.
Result<ElfImage> read_elf_image(const std::filesystem::path& file) {
    const std::string shown = file.string();
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(shown + ": " + last_os_error());
    ElfImage image;
    ElfW(Ehdr)& h = image.header;
    if (!read_at(fd.get(), &h, sizeof h, 0) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) {
        return fail(shown + " is not an ELF program");
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr unsigned char kOwnData = ELFDATA2LSB;
#else
    constexpr unsigned char kOwnData = ELFDATA2MSB;
#endif
    constexpr unsigned char kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    if (h.e_ident[EI_CLASS] != kOwnClass || h.e_ident[EI_DATA] != kOwnData) {
        return fail(shown + " is a program for another machine");
    }
    if (h.e_phnum > kMaxProgramHeaders || (h.e_phnum > 0 && h.e_phentsize != sizeof(ElfW(Phdr)))) {
        return fail(shown + ": damaged program headers");
    }
    std::vector<ElfW(Phdr)>& headers = image.segments;
    headers.resize(h.e_phnum);
    if (!headers.empty() && !read_at(fd.get(), headers.data(), headers.size() * sizeof(ElfW(Phdr)),
                                     static_cast<off_t>(h.e_phoff))) {
        return fail(shown + ": damaged program headers");
    }
    for (const auto& ph : headers) {
        if (ph.p_type != PT_INTERP) continue;
        std::string name(ph.p_filesz, '\0');
        if (ph.p_filesz == 0 || ph.p_filesz > kMaxInterpreterBytes ||
            !read_at(fd.get(), name.data(), name.size(), static_cast<off_t>(ph.p_offset))) {
            return fail(shown + ": damaged loader name");
        }
        name.resize(std::strlen(name.c_str()));
        image.interpreter = std::move(name);
        break;
    }
    return image;
}

// The image of a program for this machine: the machine this program itself is for.
Result<ElfImage> native_image(const std::filesystem::path& file) {
    auto own = read_elf_image("/proc/self/exe");
    if (!own) return fail(own.error());
    auto image = read_elf_image(file);
    if (!image) return fail(image.error());
    if (image->header.e_machine != own->header.e_machine) {
        return fail(file.string() + " is a program for another machine");
    }
    return image;
}

// The entries of a program's dynamic section (PT_DYNAMIC); none when it has none.
Result<std::vector<ElfW(Dyn)>> dynamic_entries(const std::filesystem::path& file,
                                               const ElfImage& image) {
    constexpr size_t kMaxEntries = 4096;
    std::vector<ElfW(Dyn)> entries;
    for (const auto& ph : image.segments) {
        if (ph.p_type != PT_DYNAMIC) continue;
        const size_t count = ph.p_filesz / sizeof(ElfW(Dyn));
        if (count > kMaxEntries) return fail(file.string() + ": damaged dynamic section");
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        entries.resize(count);
        if (!fd || (count > 0 && !read_at(fd.get(), entries.data(), count * sizeof(ElfW(Dyn)),
                                          static_cast<off_t>(ph.p_offset)))) {
            return fail(file.string() + ": damaged dynamic section");
        }
        break;
    }
    return entries;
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
std::vector<std::string> listing_environment(const LibraryVariables& library_only) {
    static constexpr std::string_view kSet[] = {"LD_TRACE_LOADED_OBJECTS=1", "LD_WARN=yes",
                                                "LD_BIND_NOW=yes"};
    std::vector<std::string> env;
    for (const auto& [name, value] : current_environment(library_only)) {
        bool replaced = false;
        for (auto set : kSet) replaced |= set.substr(0, set.find('=')) == name;
        if (!replaced) env.push_back(name + "=" + value);
    }
    for (auto set : kSet) env.emplace_back(set);
    return env;
}

}  // namespace

Result<std::string> program_loader_of(const std::filesystem::path& program) {
    auto image = native_image(program);
    if (!image) return fail(image.error());
    if (!image->interpreter) {
        return fail(program.string() +
                    " names no dynamic loader: it is linked statically, and only a dynamically "
                    "linked program is checked here");
    }
    return *image->interpreter;
}

Status check_static_program(const std::filesystem::path& program) {
    auto image = native_image(program);
    if (!image) return fail(image.error());
    const std::string shown = program.string();
    if (image->interpreter) {
        return fail(shown + " names the loader " + *image->interpreter +
                    ": only a program linked statically is checked here");
    }
    const ElfW(Ehdr)& h = image->header;
    if (h.e_type != ET_EXEC && h.e_type != ET_DYN) return fail(shown + " is no ELF program");
    bool starts_in_code = false;
    for (const auto& ph : image->segments) {
        starts_in_code |= ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && h.e_entry >= ph.p_vaddr &&
                          h.e_entry - ph.p_vaddr < ph.p_memsz;
    }
    if (!starts_in_code) {
        return fail(shown + ": its entry point lies in none of its code, so it cannot start");
    }
    auto entries = dynamic_entries(program, *image);
    if (!entries) return fail(entries.error());
    bool relocates_itself = false;
    for (const auto& e : *entries) {
        if (e.d_tag == DT_NULL) break;
        // Nothing would load a library for it: no loader comes before it.
        if (e.d_tag == DT_NEEDED) {
            return fail(shown + " needs a library but names no dynamic loader to load it");
        }
        if (e.d_tag == DT_FLAGS_1 && (e.d_un.d_val & DF_1_PIE)) relocates_itself = true;
    }
    // Position-independent with no loader: it relocates itself, as its mark says; else a library.
    if (h.e_type == ET_DYN && !relocates_itself)
        return fail(shown + " is a shared library, not a program");
    return {};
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

Status check_program_loads(const std::filesystem::path& program, std::chrono::milliseconds limit,
                           const LibraryVariables& library_only) {
    auto loader = program_loader_of(program);
    if (!loader) return fail(loader.error());
    // The kernel starts the program through this file alone: our own loader's word on the
    // program says nothing when the one it names is missing here or is no loader of this machine.
    const std::string named = program.string() + " names the loader " + *loader;
    if (::access(loader->c_str(), X_OK) != 0) {
        return fail(named + ", which this machine lacks: " + last_os_error());
    }
    auto loader_image = native_image(*loader);
    if (!loader_image) return fail(named + ", which cannot start here: " + loader_image.error());
    if (loader_image->interpreter) return fail(named + ", which is not a dynamic loader");
    struct Ask {
        std::vector<std::string> args;
        std::optional<std::vector<std::string>> env;
        std::string asked;
    };
    const Ask asks[] = {
        {{"--verify", program.string()}, std::nullopt, *loader + " --verify " + program.string()},
        {{program.string()},
         listing_environment(library_only),
         *loader + " " + program.string() + " (listed with every symbol bound)"},
    };
    for (const auto& ask : asks) {
        SpawnOptions o;
        o.program = *loader;
        o.args = ask.args;
        o.env = ask.env;
        o.library_only = library_only;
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
