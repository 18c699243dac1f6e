#pragma once
// The developer's own tools: which well-known code editors can be started by name, opening a
// path in the editor the display settings name, and showing a path in the file manager. Editors
// are found by a PATH search in process and started directly (never through a shell), each in
// its own session with its standard streams on /dev/null; nothing started is waited for or
// owned, so it outlives the program.

#include <array>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/folders.hpp"
#include "platform/spawn.hpp"

namespace qv {

struct EditorEntry {
    std::string command;
    std::string name;
};

// The known editors, in the order they are offered.
extern const std::array<EditorEntry, 10> kEditors;

// {"command", "name"}.
OrderedJson to_json(const EditorEntry& editor);

// The known editors found on PATH, in table order.
std::vector<EditorEntry> installed_editors(const EnvLookup& env = process_env());

// Opens `path` (a file or a folder) in `editor`, a bare command name looked up on PATH. The
// editor and the file manager get our environment without `library_only`.
Status open_in_editor(const std::string& path, const std::string& editor,
                      const LibraryVariables& library_only, const EnvLookup& env = process_env());

// Shows `path` selected in the file manager.
Status show_in_finder(const std::string& path, const LibraryVariables& library_only,
                      const EnvLookup& env = process_env());

}  // namespace qv
