#include "workspace/editors.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/utf8.hpp"
#include "platform/file_manager.hpp"
#include "platform/spawn.hpp"
#include "workspace/paths.hpp"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoEditor = "No editor is set. Settings has a field for one.";
constexpr const char* kNoWorkingDirectory = "This service has no working directory yet.";
// Characters a shell would treat specially; the editor is never run through one, but a setting
// holding them is not a plain command name either.
constexpr std::string_view kNotInCommandNames = ";&|$`(){}<>*?!\\\"'";

std::string trimmed(const std::string& text) {
    return std::string(trim_unicode_whitespace(text));
}

// Links followed; a file counts as well as a folder.
bool names_something(const std::string& path) {
    if (holds_nul(path)) return false;
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

std::string nothing_at(const std::string& path) {
    return "There is nothing at " + path + " any more.";
}

bool is_command_name(std::string_view editor) {
    for (size_t i = 0; i < editor.size(); ++i)
        if (unicode_space_at(editor, i) != 0) return false;
    return editor.find_first_of(kNotInCommandNames) == std::string_view::npos;
}

// Absolute, so the editor can never read the path as one of its options.
std::string absolute_text(const std::string& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute.string();
}

}  // namespace

const std::array<EditorEntry, 10> kEditors = {{
    {"code", "VS Code"},
    {"code-insiders", "VS Code Insiders"},
    {"codium", "VSCodium"},
    {"cursor", "Cursor"},
    {"windsurf", "Windsurf"},
    {"subl", "Sublime Text"},
    {"idea", "IntelliJ IDEA"},
    {"webstorm", "WebStorm"},
    {"pycharm", "PyCharm"},
    {"rider", "Rider"},
}};

OrderedJson to_json(const EditorEntry& editor) {
    OrderedJson j = OrderedJson::object();
    j["command"] = editor.command;
    j["name"] = editor.name;
    return j;
}

std::vector<EditorEntry> installed_editors(const EnvLookup& env) {
    std::vector<EditorEntry> found;
    auto search = env("PATH");
    if (!search) return found;
    for (const auto& editor : kEditors)
        if (find_on_path(editor.command, *search)) found.push_back(editor);
    return found;
}

Status open_in_editor(const std::string& path_arg, const std::string& editor_arg,
                      const LibraryVariables& library_only, const EnvLookup& env) {
    const std::string editor = trimmed(editor_arg);
    const std::string path = trimmed(path_arg);
    if (editor.empty()) return fail(kNoEditor);
    if (path.empty()) return fail(kNoWorkingDirectory);
    if (!names_something(path)) return fail(nothing_at(path));
    if (!is_command_name(editor)) return fail("\"" + editor + "\" is not a command name.");
    auto search = env("PATH");
    if (!search) return fail("Could not find " + editor + " on PATH: PATH is not set");
    auto program = find_on_path(editor, *search);
    if (!program)
        return fail("Your shell cannot find \"" + editor +
                    "\". Check the name in Settings, or that it is installed.");

    SpawnOptions options;
    options.program = *program;
    options.args = {absolute_text(path)};
    options.library_only = library_only;
    options.die_with_owner = false;  // the editor belongs to the user, not to us
    auto spawned = spawn_process(options);
    if (!spawned) return fail(*program + " would not start: " + spawned.error());
    spawned->child.release();  // the reaper collects it whenever it ends
    return {};
}

Status show_in_finder(const std::string& path_arg, const LibraryVariables& library_only,
                      const EnvLookup& env) {
    const std::string path = trimmed(path_arg);
    if (path.empty()) return fail(kNoWorkingDirectory);
    if (!names_something(path)) return fail(nothing_at(path));
    if (auto shown = show_in_file_manager(absolute_text(path), library_only, env); !shown)
        return fail("File manager would not open " + path + ": " + shown.error());
    return {};
}

}  // namespace qv
