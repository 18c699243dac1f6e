#pragma once
// The site-capture mode: with QUORVANE_SITE_CAPTURE exactly "1" and the capture fixture as the
// configuration (at least one project, every project and service id beginning with
// "capture-"), the start-up starts every project and, a moment later, brings the window forward
// on every workspace. Otherwise the start-up starts nothing; it never fails because of this.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include "config/config_document.hpp"
#include "host/app_shell.hpp"

namespace qv::shell {

inline constexpr const char* kCaptureVariable = "QUORVANE_SITE_CAPTURE";

bool is_capture_fixture(const AppConfig& config);

struct CaptureSettings {
    // The variable's value; null when it is not set.
    const char* variable = nullptr;
    // Where the two notices go (the error stream).
    std::FILE* notices = stderr;
    // Makes window "main" visible on every workspace, shows and focuses it (not unminimized).
    std::function<void()> present_main_window;
    std::chrono::milliseconds delay{350};
};

// Starts the fixture's projects in configuration order (each start's refusal ignored) and spawns
// the task that presents the window after the delay; or prints one notice; or does nothing.
void run_capture_mode(const std::shared_ptr<AppShell>& app, const CaptureSettings& settings);

}  // namespace qv::shell
