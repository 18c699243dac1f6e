#pragma once
// Folder browsing for the folder panel: one folder's subfolders (sorted, each with whether it has
// subfolders of its own and, for a link, its target), a breadth-first search of folder names
// below a root that a newer search cancels, and whether a path names a folder. Paths come from
// the user: trimmed, with a leading "~" expanded. Nothing on disk is changed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/folders.hpp"

namespace qv {

struct FolderEntry {
    std::string name;
    std::string path;
    bool has_children = false;
    std::optional<std::string> symlink_target;
};

struct FolderMatch {
    std::string name;
    std::string parent;  // the listed folder that produced the hit
    std::string path;
};

struct FolderSearchResult {
    std::vector<FolderMatch> matches;
    bool cancelled = false;  // a newer search began
    bool capped = false;     // kMaxFolderMatches were found
};

enum class FolderReadErrorKind { NotFound, NotADirectory, Unreadable };

struct FolderReadError {
    FolderReadErrorKind kind = FolderReadErrorKind::Unreadable;
    std::string message;
    std::string path;  // the prepared path, or "" when the walk itself failed
};

inline constexpr size_t kMaxFolderMatches = 200;
// Folders this many levels below the root are matched but not listed.
inline constexpr int kSearchDepth = 4;
// How many entries a walk reads between two looks at the search generation.
inline constexpr uint64_t kSearchCheckEvery = 512;

// {"name", "path", "hasChildren", "symlinkTarget"}: camelCase, as the folder panel reads them.
OrderedJson to_json(const FolderEntry& entry);
// {"name", "parent", "path"}.
OrderedJson to_json(const FolderMatch& match);
// {"matches", "cancelled", "capped"}.
OrderedJson to_json(const FolderSearchResult& result);
// {"kind": "not-found" | "not-a-directory" | "unreadable", "message", "path"}.
OrderedJson to_json(const FolderReadError& error);

// Ties concurrent searches together: every search takes the next generation, and a walk stops
// once the counter has moved past its own. One per run, registered as managed state.
class FolderSearch {
  public:
    using Counter = std::shared_ptr<const std::atomic<uint64_t>>;

    // The generation of a new search (wrapping at 2^64).
    uint64_t begin_search() { return counter_->fetch_add(1) + 1; }
    // A reference of the walk's own to the counter.
    Counter counter() const { return counter_; }

  private:
    std::shared_ptr<std::atomic<uint64_t>> counter_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// Trimmed of Unicode white space, then a leading "~" expanded with HOME.
std::string prepare_folder_path(std::string_view text, const EnvLookup& env = process_env());

// The subfolders of one folder (links followed; names beginning with "." left out), sorted by
// their lower-cased names, then by their own bytes.
Result<std::vector<FolderEntry>, FolderReadError> list_folder(std::string_view path,
                                                              const EnvLookup& env = process_env());

// Folders below `root` whose lower-cased names contain the lower-cased, trimmed query, in
// breadth-first order; dot-folders and "node_modules" are not entered. A blank query answers
// nothing without looking at the disk.
Result<FolderSearchResult, FolderReadError> search_folder_tree(
    std::string_view root, std::string_view query, const FolderSearch::Counter& counter,
    uint64_t generation, const EnvLookup& env = process_env());

// True when the path, links followed, is a folder; false on any failure.
bool folder_exists(std::string_view path, const EnvLookup& env = process_env());

// The error of a folder walk that did not finish (it threw).
FolderReadError unfinished_read(std::string_view why);

}  // namespace qv
