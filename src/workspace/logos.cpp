#include "workspace/logos.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/crypto.hpp"
#include "common/utf8.hpp"
#include "config/config_owner.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "workspace/paths.hpp"

namespace qv {

namespace {

namespace fs = std::filesystem;

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

const LogoType* logo_type(std::string_view path) {
    auto extension = path_extension(path);
    if (!extension) return nullptr;
    const std::string lower = ascii_lower(*extension);
    for (const auto& type : kLogoExtensions)
        if (lower == type.extension) return &type;
    return nullptr;
}

std::string accepted_list() {
    std::string out;
    for (const auto& type : kLogoExtensions) {
        if (!out.empty()) out += ", ";
        out += type.extension;
    }
    return out;
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Links followed; a folder does not count.
bool is_file(const std::string& path) {
    std::error_code ec;
    return !holds_nul(path) && fs::is_regular_file(path, ec);
}

}  // namespace

const std::array<LogoType, 6> kLogoExtensions = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
}};

std::optional<std::string> path_extension(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::string_view name = path.substr(path.find_last_of('/') + 1);
    if (name == "..") return std::nullopt;
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension)) return std::nullopt;
    return std::string(extension);
}

bool is_plain_logo_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    // "C:logo.png" names a file on drive C elsewhere; keep refusing it here too.
    if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return false;
    if (!is_valid_utf8(name)) return false;
    return logo_type(name) != nullptr;  // a logo extension after a non-empty stem
}

Result<std::string> store_project_logo(const AppFolders& folders, const std::string& project_id,
                                       const std::string& source_path) {
    const LogoType* type = logo_type(source_path);
    if (!type) return fail("a logo must be one of: " + accepted_list());
    const std::string name = "logo-" + project_id + "." + type->extension;
    if (!is_plain_logo_name(name)) return fail("not a logo file name: " + name);
    if (!is_file(source_path)) return fail("no such file: " + source_path);
    auto config_file = config_file_path(folders);
    if (!config_file) return fail(config_file.error());
    const fs::path folder = config_file->parent_path();

    for (const auto& other : kLogoExtensions) {
        if (&other == type) continue;
        (void)remove_file(folder / ("logo-" + project_id + "." + other.extension));
    }
    // Streamed: a picked file of any size costs no more memory than a small one.
    if (auto copied = replace_file_with_copy(folder / name, source_path); !copied)
        return fail("cannot copy logo: " + copied.error());
    return name;
}

Result<std::optional<std::string>> read_project_logo(const AppFolders& folders,
                                                     const std::string& file_name) {
    const std::string refused = "not a logo file name: " + file_name;
    if (!is_plain_logo_name(file_name)) return fail(refused);
    auto folder = config_folder(folders);
    if (!folder) return fail(folder.error());
    const fs::path base = folder->has_filename() ? *folder : folder->parent_path();
    const fs::path path = base / file_name;
    if (path.parent_path() != base) return fail(refused);
    if (!is_file(path.string())) return std::optional<std::string>();
    auto bytes = read_file_if_exists(path);
    if (!bytes) return fail("cannot read logo: " + bytes.error());
    if (!*bytes) return std::optional<std::string>();
    return std::optional<std::string>(std::string("data:") + logo_type(file_name)->media_type +
                                      ";base64," + base64_encode(**bytes));
}

}  // namespace qv
