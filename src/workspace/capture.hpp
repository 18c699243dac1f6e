#pragma once
// The development capture mode: with QUORVANE_SITE_CAPTURE set to "1" and a configuration made
// only of fixture projects and services (ids beginning "capture-"), the front end asks which
// surface to bring forward; the answer is the top-level "site_capture_surface" text of
// config.json. Outside that mode the answer is none, and the configuration is not read.

#include <optional>
#include <string>

#include "common/result.hpp"
#include "config/config_document.hpp"
#include "host/app_shell.hpp"

namespace qv {

inline constexpr const char* kSiteCaptureVariable = "QUORVANE_SITE_CAPTURE";

// At least one project, and every project and service id begins "capture-" (case counts).
bool is_capture_fixture(const AppConfig& config);

Result<std::optional<std::string>> site_capture_surface(const AppShell& app,
                                                        const EnvLookup& env = process_env());

}  // namespace qv
