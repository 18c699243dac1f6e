#include "agent/service_inputs.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "agent/access.hpp"
#include "async/executor.hpp"
#include "common/error_codes.hpp"
#include "common/utf8.hpp"

namespace qv {

namespace {

constexpr const char* kNameConflict = "name-conflict";

bool is_probe_path(std::string_view path) {
    return !path.empty() && path.front() == '/' && !contains_nul(path);
}

const std::string* text_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

struct PathCommand {
    std::string canonical;
    std::string command;
};

Json same_path_warning(std::string_view name) {
    Json warning = Json::object();
    warning["code"] = "same-path-command";
    warning["service_name"] = std::string(name);
    return warning;
}

// Waits for one probe's answer.
struct ProbeSlot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<FolderProbe> answer;
};

}  // namespace

FolderFacts probe_folder(const std::string& path) {
    FolderFacts facts;
    if (!is_probe_path(path)) return facts;
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return facts;
    facts.canonical = buffer;
    struct stat st {};
    if (::stat(buffer, &st) != 0 || !S_ISDIR(st.st_mode)) return facts;
    DIR* listing = ::opendir(buffer);
    if (!listing) return facts;
    ::closedir(listing);
    facts.listable_folder = true;
    return facts;
}

std::vector<std::string> folders_to_probe(const std::vector<Service>& services,
                                          std::string_view project_id, const Json& arguments) {
    std::set<std::string> paths;
    for (const Service& s : services)
        if (s.project_id == project_id && is_probe_path(s.path)) paths.insert(s.path);
    if (arguments.is_object()) {
        auto list = arguments.find("services");
        if (list != arguments.end() && list->is_array()) {
            for (const Json& item : *list) {
                const std::string* path = text_member(item, "path");
                if (path && is_probe_path(*path)) paths.insert(*path);
            }
        }
    }
    return {paths.begin(), paths.end()};
}

Result<FolderProbe> probe_folders(Runtime& runtime, std::vector<std::string> paths,
                                  std::chrono::milliseconds limit) {
    auto slot = std::make_shared<ProbeSlot>();
    // The job owns everything it touches: after a time-out it may run on past this call.
    runtime.post_blocking([slot, paths = std::move(paths)]() {
        FolderProbe probe;
        for (const std::string& path : paths) probe[path] = probe_folder(path);
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->answer = std::move(probe);
        slot->done.notify_all();
    });
    std::unique_lock<std::mutex> lock(slot->mutex);
    if (!slot->done.wait_for(lock, limit, [&] { return slot->answer.has_value(); }))
        return fail(kInvalidArgumentText);
    return std::move(*slot->answer);
}

std::string normalized_name(std::string_view name) {
    name = trim_unicode_whitespace(name);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(name);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    icu::UnicodeString composed = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::string(name);
    std::string out;
    composed.toUTF8String(out);
    return out;
}

bool contains_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

Result<std::vector<Json>> validate_service_inputs(const std::vector<Service>& services,
                                                  std::string_view project_id,
                                                  const Json& arguments,
                                                  const FolderProbe* folders) {
    std::set<std::string> names;
    std::vector<PathCommand> records;
    for (const Service& s : services) {
        if (s.project_id != project_id) continue;
        names.insert(normalized_name(s.name));
        if (!folders) continue;
        auto facts = folders->find(s.path);
        // A stored folder that is gone can match nothing.
        if (facts != folders->end() && facts->second.canonical)
            records.push_back({*facts->second.canonical, s.command});
    }

    std::vector<Json> warnings;
    if (!arguments.is_object()) return warnings;
    auto list = arguments.find("services");
    if (list == arguments.end() || !list->is_array()) return warnings;

    for (const Json& item : *list) {
        const std::string* name = text_member(item, "name");
        const std::string* path = text_member(item, "path");
        const std::string* command = text_member(item, "command");
        if (!name || !path || !command) return fail(kInvalidArgumentText);
        std::string_view trimmed = trim_unicode_whitespace(*name);
        if (trimmed.empty()) return fail(kInvalidArgumentText);
        if (contains_nul(trimmed) || contains_nul(*path) || contains_nul(*command))
            return fail(kInvalidArgumentText);
        if (trim_unicode_whitespace(*command).empty()) return fail(kInvalidArgumentText);
        if (path->empty() || path->front() != '/') return fail(kInvalidArgumentText);
        if (!names.insert(normalized_name(trimmed)).second) return fail(kNameConflict);
        if (!folders) continue;

        auto facts = folders->find(*path);
        if (facts == folders->end() || !facts->second.canonical || !facts->second.listable_folder)
            return fail(kInvalidArgumentText);
        const std::string& canonical = *facts->second.canonical;
        for (const PathCommand& r : records) {
            if (r.canonical == canonical && r.command == *command) {
                warnings.push_back(same_path_warning(trimmed));
                break;
            }
        }
        records.push_back({canonical, *command});
    }
    return warnings;
}

bool project_name_taken(const Connection& connection, const AppConfig& config, const Native& native,
                        std::string_view name) {
    const std::string wanted = normalized_name(name);
    for (const Project& p : config.projects) {
        if (!has_metadata_access(connection, native, p.id)) continue;
        if (normalized_name(p.name) == wanted) return true;
    }
    return false;
}

}  // namespace qv
