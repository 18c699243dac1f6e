#pragma once
// Project logos: a picked image copied into the configuration folder as "logo-<project id>.<ext>"
// (the project keeps only that name), and a stored logo read back as a data URL. The type comes
// from the extension alone; the content is never examined.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/folders.hpp"

namespace qv {

struct LogoType {
    const char* extension;
    const char* media_type;
};

// The accepted extensions, in the order the refusal names them.
extern const std::array<LogoType, 6> kLogoExtensions;

// The text after the last dot of the path's final component; none when that component has no
// dot, begins with its only dot, or is "..", and when the extension is not UTF-8.
std::optional<std::string> path_extension(std::string_view path);

// A single file name (no folder, root, drive prefix, "/" or "\", not "." or ".."), UTF-8, with a
// logo extension after a non-empty stem.
bool is_plain_logo_name(std::string_view name);

// Copies `source_path` to "logo-<project_id>.<ext>" in the configuration folder, replacing the
// project's logos of every type; the stored file name.
Result<std::string> store_project_logo(const AppFolders& folders, const std::string& project_id,
                                       const std::string& source_path);

// "data:<media type>;base64,<bytes>" of a logo in the configuration folder; none when the file
// is not there.
Result<std::optional<std::string>> read_project_logo(const AppFolders& folders,
                                                     const std::string& file_name);

}  // namespace qv
