#include "shell/capture_mode.hpp"

#include <algorithm>
#include <string_view>

#include "async/executor.hpp"
#include "config/config_owner.hpp"
#include "services/process.hpp"
#include "services/restart.hpp"

namespace qv::shell {

namespace {

constexpr std::string_view kFixturePrefix = "capture-";

bool fixture_id(const std::string& id) {
    return id.starts_with(kFixturePrefix);
}

Task<void> present_main_window_at_start(std::function<void()> present,
                                        std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    if (present) present();
}

}  // namespace

bool is_capture_fixture(const AppConfig& config) {
    return !config.projects.empty() &&
           std::all_of(config.projects.begin(), config.projects.end(),
                       [](const Project& p) { return fixture_id(p.id); }) &&
           std::all_of(config.services.begin(), config.services.end(),
                       [](const Service& s) { return fixture_id(s.id); });
}

void run_capture_mode(const std::shared_ptr<AppShell>& app, const CaptureSettings& settings) {
    if (!settings.variable || std::string_view(settings.variable) != "1") return;
    auto config = current_config(*app);
    if (!config) {
        std::fprintf(settings.notices, "quorvane: could not load the site-capture fixture: %s\n",
                     config.error().c_str());
        return;
    }
    if (!is_capture_fixture(*config)) {
        std::fputs(
            "quorvane: QUORVANE_SITE_CAPTURE ignored because the dev config is not the checked "
            "capture fixture\n",
            settings.notices);
        return;
    }
    auto manager = app->state<ProcessManager>();
    if (!manager) return;
    for (const auto& project : config->projects) {
        std::vector<Service> services;
        for (const auto& s : config->services)
            if (s.project_id == project.id) services.push_back(s);
        (void)start_project(app, manager, project.id, std::move(services));
    }
    manager->runtime().spawn(
        present_main_window_at_start(settings.present_main_window, settings.delay));
}

}  // namespace qv::shell
