#pragma once
// Private files: what only our own user may touch. Before a folder or file of the agent storage
// is trusted it must be an owner-only folder or regular file of ours, reached without following
// a link; a private JSON file is then read through one bounded window and parsed strictly.
// Failures are agent error codes: "app-unavailable" when the path cannot be looked up at all,
// "unauthorized" for everything else.

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/error_codes.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "protocol/pipe_records.hpp"

namespace qv {

inline constexpr const char* kAppUnavailableCode = "app-unavailable";
// Profiles and endpoint descriptors.
inline constexpr size_t kPrivateJsonLimit = 0x80000;

// An absolute path whose own entry is a folder (folder) or a regular file (!folder), opened
// without following a link, owned by us and closed to everyone else.
Status check_private_path(const std::filesystem::path& path, bool folder);

// The bytes of a private file: its parent folder and the file checked by path, the file opened
// without following a link and checked again on the open descriptor (the file read is the file
// checked), at most `limit` bytes.
Result<std::string> read_private_file(const std::filesystem::path& path, size_t limit);

// read_private_file, then the strict record reading and the record's reader; a file that is not
// the expected record is "unauthorized" as well.
template <class T>
Result<T> read_private_json(const std::filesystem::path& path, size_t limit,
                            Result<T> (*reader)(const Json&)) {
    auto bytes = read_private_file(path, limit);
    if (!bytes) return fail(bytes.error());
    auto value = parse_record_text(*bytes);
    if (!value) return fail(kUnauthorizedText);
    auto record = reader(*value);
    if (!record) return fail(kUnauthorizedText);
    return record;
}

}  // namespace qv
