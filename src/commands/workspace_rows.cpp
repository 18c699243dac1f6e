// The commands over the user's own disk and tools: folder listing and search, editors and the
// file manager, project detection, project logos and the capture surface.

#include <exception>

#include "commands/rows.hpp"
#include "workspace/capture.hpp"
#include "workspace/editors.hpp"
#include "workspace/folders.hpp"
#include "workspace/logos.hpp"
#include "workspace/scan.hpp"

namespace qv {

namespace {

// What the program set for libraries alone, which the editor and the file manager must not get;
// none where the runtime is not managed.
LibraryVariables library_only_of(const CommandCall& call) {
    auto manager = call.app() ? call.app()->state<ProcessManager>() : nullptr;
    return manager ? manager->library_only() : LibraryVariables{};
}

// A folder walk's answer: its reply, or the FolderReadError record as the rejection. The task
// already runs on the blocking pool; a walk that throws did not finish.
template <class Walk>
CommandResult folder_walk(Walk walk) {
    try {
        auto walked = walk();
        if (!walked) return fail_with(to_json(walked.error()));
        return reply_value(to_json(*walked));
    } catch (const std::exception& e) {
        return fail_with(to_json(unfinished_read(e.what())));
    }
}

CommandResult optional_text(const Result<std::optional<std::string>>& result) {
    return reply_with(result,
                      [](const std::optional<std::string>& text) { return optional_value(text); });
}

CommandSpec read_folder_row() {
    return {"read_folder",
            {text_param("path")},
            CommandMode::Task,
            [](CommandCall& call) -> CommandResult {
                return folder_walk([&] { return list_folder(call.arg<std::string>("path")); });
            }};
}

CommandSpec search_folders_row() {
    return {"search_folders",
            {state_param<FolderSearch>("search"), text_param("root"), text_param("query")},
            CommandMode::Task,
            [](CommandCall& call) -> CommandResult {
                auto search = call.state<FolderSearch>("search");
                // Every call that got this far moves the generation, a blank query included.
                const uint64_t generation = search->begin_search();
                return folder_walk([&] {
                    return search_folder_tree(call.arg<std::string>("root"),
                                              call.arg<std::string>("query"), search->counter(),
                                              generation);
                });
            }};
}

CommandSpec folder_exists_row() {
    return {"folder_exists",
            {text_param("path")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return reply_value(folder_exists(call.arg<std::string>("path")));
            }};
}

CommandSpec installed_editors_row() {
    return {"installed_editors", {}, CommandMode::Task, [](CommandCall&) -> CommandResult {
                return reply_value(to_json(installed_editors()));
            }};
}

CommandSpec open_in_editor_row() {
    return {"open_in_editor",
            {text_param("path"), text_param("editor")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return null_or_error(open_in_editor(call.arg<std::string>("path"),
                                                    call.arg<std::string>("editor"),
                                                    library_only_of(call)));
            }};
}

CommandSpec show_in_finder_row() {
    return {"show_in_finder",
            {text_param("path")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return null_or_error(
                    show_in_finder(call.arg<std::string>("path"), library_only_of(call)));
            }};
}

CommandSpec detect_command_row() {
    return {"detect_command",
            {text_param("path")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return reply_with(detect_command(call.arg<std::string>("path")));
            }};
}

CommandSpec detect_frameworks_row() {
    return {
        "detect_frameworks",
        {arg_param("paths", ArgKind::TextList)},
        CommandMode::Main,
        [](CommandCall& call) -> CommandResult {
            OrderedJson keys = OrderedJson::object();
            for (auto& [path, key] : detect_frameworks(call.arg<std::vector<std::string>>("paths")))
                keys[path] = key;
            return reply_value(std::move(keys));
        }};
}

CommandSpec scan_services_row() {
    return {"scan_services",
            {text_param("path")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return reply_with(scan_services(call.arg<std::string>("path")));
            }};
}

CommandSpec store_project_logo_row() {
    return {"store_project_logo",
            {text_param("projectId"), text_param("sourcePath")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return reply_with(
                    store_project_logo(call.app()->folders(), call.arg<std::string>("projectId"),
                                       call.arg<std::string>("sourcePath")),
                    [](const std::string& name) { return OrderedJson(name); });
            }};
}

CommandSpec read_project_logo_row() {
    return {"read_project_logo",
            {text_param("fileName")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return optional_text(
                    read_project_logo(call.app()->folders(), call.arg<std::string>("fileName")));
            }};
}

CommandSpec site_capture_surface_row() {
    return {"site_capture_surface", {}, CommandMode::Main, [](CommandCall& call) -> CommandResult {
                return optional_text(site_capture_surface(*call.app()));
            }};
}

}  // namespace

std::vector<CommandSpec> workspace_rows() {
    return {read_folder_row(),        search_folders_row(),    folder_exists_row(),
            installed_editors_row(),  open_in_editor_row(),    show_in_finder_row(),
            detect_command_row(),     detect_frameworks_row(), scan_services_row(),
            store_project_logo_row(), read_project_logo_row(), site_capture_surface_row()};
}

}  // namespace qv
