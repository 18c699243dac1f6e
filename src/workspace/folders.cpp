#include "workspace/folders.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <system_error>

#include "common/utf8.hpp"
#include "platform/dir_listing.hpp"
#include "platform/shell.hpp"
#include "workspace/paths.hpp"
#include "workspace/unicode_case.hpp"

namespace qv {

namespace {

const char* kind_text(FolderReadErrorKind kind) {
    switch (kind) {
        case FolderReadErrorKind::NotFound:
            return "not-found";
        case FolderReadErrorKind::NotADirectory:
            return "not-a-directory";
        case FolderReadErrorKind::Unreadable:
            return "unreadable";
    }
    return "unreadable";
}

FolderReadError open_failure(const DirOpenError& error, const std::string& path) {
    FolderReadErrorKind kind = FolderReadErrorKind::Unreadable;
    if (error.reason == DirOpenError::Reason::NotFound) kind = FolderReadErrorKind::NotFound;
    if (error.reason == DirOpenError::Reason::NotADirectory)
        kind = FolderReadErrorKind::NotADirectory;
    return FolderReadError{kind, error.message, path};
}

FolderReadError nul_failure(const std::string& path) {
    return FolderReadError{FolderReadErrorKind::Unreadable, "path contains a NUL character", path};
}

bool is_dot_name(const std::string& name) {
    return !name.empty() && name[0] == '.';
}

// Stops at the first subfolder that is not a dot-folder. A folder that cannot be opened counts
// as having children, so that the panel lets the user open it and see why.
bool has_child_folder(const DirListing& parent, const std::string& name) {
    auto child = parent.open_child(name);
    if (!child) return true;
    while (auto entry = child->next()) {
        if (is_dot_name(entry->name)) continue;
        if (child->is_folder(*entry)) return true;
    }
    return false;
}

struct SortedEntry {
    std::string key;  // the lower-cased name
    FolderEntry entry;
};

}  // namespace

OrderedJson to_json(const FolderEntry& entry) {
    OrderedJson j = OrderedJson::object();
    j["name"] = entry.name;
    j["path"] = entry.path;
    j["hasChildren"] = entry.has_children;
    j["symlinkTarget"] = optional_value(entry.symlink_target);
    return j;
}

OrderedJson to_json(const FolderMatch& match) {
    OrderedJson j = OrderedJson::object();
    j["name"] = match.name;
    j["parent"] = match.parent;
    j["path"] = match.path;
    return j;
}

OrderedJson to_json(const FolderSearchResult& result) {
    OrderedJson j = OrderedJson::object();
    j["matches"] = to_json(result.matches);
    j["cancelled"] = result.cancelled;
    j["capped"] = result.capped;
    return j;
}

OrderedJson to_json(const FolderReadError& error) {
    OrderedJson j = OrderedJson::object();
    j["kind"] = kind_text(error.kind);
    j["message"] = error.message;
    j["path"] = error.path;
    return j;
}

std::string prepare_folder_path(std::string_view text, const EnvLookup& env) {
    return expand_user_path(std::string(trim_unicode_whitespace(text)), env);
}

Result<std::vector<FolderEntry>, FolderReadError> list_folder(std::string_view path,
                                                              const EnvLookup& env) {
    const std::string folder = prepare_folder_path(path, env);
    if (holds_nul(folder)) return fail_with(nul_failure(folder));
    auto dir = DirListing::open(folder);
    if (!dir) return fail_with(open_failure(dir.error(), folder));

    std::vector<SortedEntry> found;
    while (auto entry = dir->next()) {
        if (is_dot_name(entry->name) || !dir->is_folder(*entry)) continue;
        FolderEntry item;
        item.name = utf8_lossy(entry->name);
        item.path = join_path(folder, item.name);
        item.has_children = has_child_folder(*dir, entry->name);
        if (entry->type != EntryType::Folder) {
            if (auto target = dir->link_target(entry->name))
                item.symlink_target = utf8_lossy(*target);
        }
        std::string key = unicode_lower(item.name);
        found.push_back(SortedEntry{std::move(key), std::move(item)});
    }
    std::stable_sort(found.begin(), found.end(), [](const SortedEntry& a, const SortedEntry& b) {
        if (a.key != b.key) return a.key < b.key;
        return a.entry.name < b.entry.name;
    });
    std::vector<FolderEntry> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.entry));
    return out;
}

Result<FolderSearchResult, FolderReadError> search_folder_tree(std::string_view root,
                                                               std::string_view query,
                                                               const FolderSearch::Counter& counter,
                                                               uint64_t generation,
                                                               const EnvLookup& env) {
    FolderSearchResult result;
    const std::string q = unicode_lower(trim_unicode_whitespace(query));
    if (q.empty()) return result;

    const std::string start = prepare_folder_path(root, env);
    if (holds_nul(start)) return fail_with(nul_failure(start));
    if (auto check = DirListing::open(start); !check)
        return fail_with(open_failure(check.error(), start));

    auto superseded = [&] { return counter->load() != generation; };
    struct Pending {
        std::string path;  // the system's bytes: a name that is not UTF-8 can still be entered
        int depth = 0;
    };
    std::deque<Pending> queue{{start, 0}};
    uint64_t seen = 0;
    while (!queue.empty()) {
        Pending folder = std::move(queue.front());
        queue.pop_front();
        if (superseded()) {
            result.cancelled = true;
            return result;
        }
        auto dir = DirListing::open(folder.path);
        if (!dir) continue;
        const std::string parent = utf8_lossy(folder.path);
        while (auto entry = dir->next()) {
            if (++seen % kSearchCheckEvery == 0 && superseded()) {
                result.cancelled = true;
                return result;
            }
            if (is_dot_name(entry->name) || entry->name == "node_modules") continue;
            if (!dir->is_folder(*entry)) continue;
            std::string full = join_path(folder.path, entry->name);
            std::string name = utf8_lossy(entry->name);
            if (unicode_lower(name).find(q) != std::string::npos) {
                result.matches.push_back(FolderMatch{std::move(name), parent, utf8_lossy(full)});
                if (result.matches.size() == kMaxFolderMatches) {
                    result.capped = true;
                    return result;
                }
            }
            if (folder.depth + 1 < kSearchDepth)
                queue.push_back(Pending{std::move(full), folder.depth + 1});
        }
    }
    return result;
}

bool folder_exists(std::string_view path, const EnvLookup& env) {
    const std::string folder = prepare_folder_path(path, env);
    if (folder.empty() || holds_nul(folder)) return false;
    std::error_code ec;
    return std::filesystem::is_directory(folder, ec);
}

FolderReadError unfinished_read(std::string_view why) {
    return FolderReadError{FolderReadErrorKind::Unreadable,
                           "the folder read did not finish: " + std::string(why), ""};
}

}  // namespace qv
