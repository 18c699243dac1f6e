#pragma once
// Where the keeper program is (quorvane-keeper, which a tree on the session back end runs in its
// root's place: see process_tree.hpp). It is looked for once, where the program starts, and
// handed to each spawn of a tree as SpawnOptions::keeper.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qv {

// How the failure of a keeper to run begins: "the process keeper PATH ...".
inline constexpr std::string_view kKeeperFailure = "the process keeper ";

// The keeper beside this program (in test builds, where the build put it, when none lies there):
// the first such place where it can be run, else the first looked at, so that a start under it
// says why it cannot run. Empty when there is no place to look.
std::string find_keeper_program();

// Whether the keeper at `path` can be run. The error: "the process keeper quorvane-keeper cannot
// be run, so no process tree can be owned here: PATH: No such file or directory (os error 2)".
Status keeper_runnable(const std::string& path);

}  // namespace qv
