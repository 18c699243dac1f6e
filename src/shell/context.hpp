#pragma once
// The application context: the program's fixed configuration (identity, the window "main" and
// how it opens, the embedded front end), made once per run on a thread of its own with an
// 8 MiB stack and handed to the window when it is built.

#include <functional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "shell/assets.hpp"

namespace qv::shell {

struct WindowConfig {
    std::string label = "main";
    std::string title = "Quorvane";
    int width = 1320;
    int height = 860;
    int min_width = 940;
    int min_height = 600;
};

struct AppContext {
    std::string product_name = "Quorvane";
    std::string version = QUORVANE_VERSION;
    std::string identifier;
    WindowConfig main_window;
    std::span<const EmbeddedAsset> assets;
};

inline constexpr size_t kContextStackSize = 8 * 1024 * 1024;

// The context of this build.
AppContext generated_context();

// Runs build on a new thread with an 8 MiB stack and waits for it. Errors: the thread could not
// be created ("unable to create thread with 8MiB stack: " and the OS error), or build ended by
// an exception ("the generated context panicked during its creation: " and its text).
Result<AppContext> build_context_on_thread(const std::function<AppContext()>& build);

}  // namespace qv::shell
