// The tray, the close-to-tray notice and the capture mode of the real program, on a private
// session bus where the test plays the desktop: a StatusNotifierWatcher and a tray host reading
// the item and its menu, a notification service, a window manager.

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

#include "config/config_document.hpp"
#include "e2e/desktop.hpp"
#include "e2e/session_bus.hpp"
#include "e2e/window_fixture.hpp"
#include "platform/folders.hpp"
#include "shell/tray_icon.hpp"
#include "support/processes.hpp"

namespace qv::e2e {
namespace {

using Kind = shell::TrayMenuEntry::Kind;

class TrayBus : public ProgramTest {
  protected:
    std::string item_name() const {
        return "org.kde.StatusNotifierItem-" + std::to_string(program->pid()) + "-1";
    }

    void write_config(const AppConfig& config) {
        fs::path dir = folders.config / kAppIdentifier;
        fs::create_directories(dir);
        test::write_text(dir / "config.json",
                         render_config_document(config, new_native_section()).value());
    }

    // A service that writes its pid into the test's folder and sleeps.
    Service sleeper(const std::string& id, const std::string& project_id, const std::string& name) {
        Service s;
        s.id = id;
        s.project_id = project_id;
        s.name = name;
        s.path = folders.root.path().string();
        s.command = "echo $$ > '" + pid_file(id).string() + "'; exec sleep 600";
        return s;
    }

    fs::path pid_file(const std::string& id) const { return folders.root / (id + ".pid"); }

    pid_t pid_of(const std::string& id) const {
        auto text = fs::exists(pid_file(id)) ? test::read_text(pid_file(id)) : std::string();
        return text.empty() ? 0 : static_cast<pid_t>(std::stoi(text));
    }

    // What start_service takes for a saved service.
    static Json record_of(const Service& s) {
        return {{"id", s.id},     {"project_id", s.project_id}, {"name", s.name},
                {"path", s.path}, {"command", s.command},       {"readiness", nullptr}};
    }

    // The window's own close as the page asks for it, a moment after the script has returned
    // and without waiting for the answer: the program may have ended before one could come.
    void close_from_page() {
        auto asked = driver->execute(R"(
            const door = window.webkit.messageHandlers.quorvane, key = window.__QUORVANE__.key;
            setTimeout(() => door.postMessage({ key, cmd: "plugin:window|close", args: {} })
                                 .catch(() => {}), 300);
            return true;)");
        ASSERT_TRUE(asked.ok()) << asked.error();
    }

    std::optional<int> exit_code(std::chrono::milliseconds limit = 20s) {
        auto status = program->wait_for(limit);
        if (!status) return std::nullopt;
        return status->code;
    }
};

AppConfig shop_config(const Service& web, const Service& api) {
    AppConfig c;
    Project p;
    p.id = "p-shop";
    p.name = "Storefront";
    Project empty;
    empty.id = "p-docs";
    empty.name = "Docs";
    c.projects = {p, empty};
    c.services = {web, api};
    return c;
}

// The menu the program must serve for that configuration with `running` shown as running.
shell::TrayMenu menu_for(const AppConfig& config, const std::vector<std::string>& running) {
    shell::StatusMap statuses;
    for (const auto& id : running) {
        ServiceStatus s;
        s.service_id = id;
        s.status = ProcessStatus::Running;
        statuses.emplace(id, s);
    }
    return without_ids(shell::build_tray_menu(shell::tray_menu_model(config, statuses)));
}

TEST_F(TrayBus, TheItemRegistersAndItsMenuStartsAServiceForReal) {
    FakeWatcher watcher;
    Service web = sleeper("web", "p-shop", "web");
    Service api = sleeper("api", "p-shop", "api_v2");
    AppConfig config = shop_config(web, api);
    write_config(config);
    start();

    ASSERT_TRUE(watcher.wait_registrations(1, 15s)) << program->error_text();
    EXPECT_EQ(watcher.registrations()[0].service, item_name());
    TrayHost host(item_name());
    auto view = host.item();
    ASSERT_TRUE(view.ok()) << view.error();
    EXPECT_EQ(view->id, "quorvane-tray");
    EXPECT_EQ(view->title, "");
    EXPECT_EQ(view->category, "ApplicationStatus");
    EXPECT_EQ(view->status, "Active");
    EXPECT_FALSE(view->item_is_menu);
    EXPECT_EQ(view->menu, "/MenuBar");
    shell::TrayPicture idle = shell::render_tray_icon(0, 0);
    EXPECT_EQ(view->width, 48);
    EXPECT_EQ(view->height, 44);
    EXPECT_EQ(view->argb, to_argb(idle.rgba));

    std::vector<LayoutEntry> layout;
    uint32_t revision = 0;
    auto menu_is = [&](const shell::TrayMenu& expected) {
        return test::eventually(
            [&] {
                auto m = host.menu("/MenuBar", &revision);
                if (!m) return false;
                layout = *m;
                return as_tray_menu(layout) == expected;
            },
            10s);
    };
    ASSERT_TRUE(menu_is(menu_for(config, {}))) << describe(layout);
    // A name with "_" reaches the host escaped, so that it shows as written.
    EXPECT_GT(find_entry(layout, {"api__v2 \u00b7 Idle", "Start"}), 0) << describe(layout);

    int start_web = find_entry(layout, {"web \u00b7 Idle", "Start"});
    ASSERT_GT(start_web, 0) << describe(layout);
    ASSERT_TRUE(host.click("/MenuBar", start_web).ok());
    ASSERT_TRUE(test::eventually([&] { return pid_of("web") > 0; }, 20s));
    pid_t web_pid = pid_of("web");
    EXPECT_FALSE(test::process_gone(web_pid));

    // Within about one refresh the picture and the menu follow.
    shell::TrayPicture one = shell::render_tray_icon(1, 0);
    EXPECT_TRUE(test::eventually(
        [&] {
            auto v = host.item();
            return v.ok() && v->width == static_cast<int>(one.width) &&
                   v->argb == to_argb(one.rgba);
        },
        10s));
    ASSERT_TRUE(menu_is(menu_for(config, {"web"}))) << describe(layout);
    std::cout << "The tray's menu as read over D-Bus:\n" << describe(layout) << std::flush;

    // A steady system sends no updates. The new picture's and the new menu's signals may reach
    // us after what they announce could be read (dbusmenu sends LayoutUpdated from an idle
    // callback): count from when both have arrived.
    EXPECT_TRUE(test::eventually([&] { return host.signals("NewIcon") > 0; }, 10s));
    EXPECT_TRUE(test::eventually([&] { return host.announced_revision() >= revision; }, 10s))
        << "announced " << host.announced_revision() << ", read " << revision;
    size_t icons = host.signals("NewIcon"), layouts = host.signals("LayoutUpdated");
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(host.signals("NewIcon"), icons);
    EXPECT_EQ(host.signals("LayoutUpdated"), layouts);

    // A left click on the icon brings the hidden window back.
    EXPECT_EQ(call("plugin:window|close")["ok"], true);
    EXPECT_TRUE(page_eventually("return document.visibilityState", "hidden"));
    ASSERT_TRUE(host.activate().ok());
    EXPECT_TRUE(page_eventually("return document.visibilityState", "visible"));

    // Quitting from the menu: code 0, after the shut-down killed what the program owned.
    ASSERT_TRUE(host.click("/MenuBar", find_entry(layout, {"Quit Quorvane"})).ok());
    EXPECT_EQ(exit_code(), 0) << program->error_text();
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(web_pid); }));
}

TEST_F(TrayBus, WithoutAWatcherTheProgramStartsAndRegistersWhenOneAppears) {
    write_config(AppConfig{});
    start();
    BusThread bus;
    ASSERT_TRUE(test::eventually([&] { return bus.name_has_owner(item_name()); }, 10s));
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.wait_registrations(1, 10s)) << program->error_text();
    EXPECT_EQ(watcher.registrations()[0].service, item_name());
    EXPECT_FALSE(program->wait_for(0ms));
    // The start-up's last step ran a check nobody asked for: the status moved on from its
    // first revision (a silent check that fails goes back to idle).
    Json update = call("update_state");
    EXPECT_GT(update["value"]["revision"].get<uint64_t>(), 0u) << update.dump();
    if (update["value"]["kind"] == "checking") {
        EXPECT_EQ(update["value"]["origin"], "startup");
    }
    program->signal(SIGTERM);
    EXPECT_EQ(exit_code(), 0) << program->error_text();
}

TEST_F(TrayBus, ClosingWithAServiceRunningGivesTheNoticeOnce) {
    FakeNotifications notifications;
    Service web = sleeper("web", "p-shop", "web");
    write_config(shop_config(web, sleeper("api", "p-shop", "api")));
    start();
    show_tray();
    ASSERT_TRUE(driver
                    ->execute(R"(
        window.__seen = [];
        const page = window.__QUORVANE_EMIT__;
        window.__QUORVANE_EMIT__ = (name, payload) => { window.__seen.push([name, payload]); page(name, payload); };
    )")
                    .ok());
    EXPECT_EQ(call("start_service", {{"service", record_of(web)}})["ok"], true);
    ASSERT_TRUE(
        page_eventually("return window.__seen.some(([n, p]) => n === 'service-status' && "
                        "p.service_id === 'web' && p.status === 'running')",
                        true));

    EXPECT_EQ(call("plugin:window|close")["ok"], true);
    ASSERT_TRUE(notifications.wait_shown(1, 10s)) << program->error_text();
    EXPECT_EQ(notifications.shown()[0].summary, "Quorvane is still running in the system tray");
    EXPECT_EQ(notifications.shown()[0].body,
              "1 service is still running. Quit Quorvane from the system tray to stop it.");
    EXPECT_NE(test::read_text(folders.config / kAppIdentifier / "config.json")
                  .find("\"menu_bar_notice_sent\": true"),
              std::string::npos);
    EXPECT_TRUE(
        page_eventually("return window.__seen.filter(([n, p]) => n === 'config-changed' "
                        "&& p.origin === 'native').length",
                        1));

    // Shown again through a later launch, closed again: nothing more is said.
    Program second(x, folders);
    ASSERT_TRUE(second.wait_for(15s).has_value());
    EXPECT_TRUE(page_eventually("return document.visibilityState", "visible"));
    EXPECT_EQ(call("plugin:window|close")["ok"], true);
    EXPECT_TRUE(page_eventually("return document.visibilityState", "hidden"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(notifications.shown().size(), 1u);
    program->signal(SIGTERM);
    EXPECT_EQ(exit_code(), 0) << program->error_text();
}

// Without a tray the user can see (no watcher, or a watcher with no host, and a stand-in icon
// that no tray area embeds), closing the window is how the user quits: the program shuts down
// as the tray's quit item has it, with code 0, and says nothing about a tray.
TEST_F(TrayBus, WithoutAShownTrayClosingTheWindowQuits) {
    FakeNotifications notifications;
    Service web = sleeper("web", "p-shop", "web");
    write_config(shop_config(web, sleeper("api", "p-shop", "api")));
    for (bool watcher_without_host : {false, true}) {
        SCOPED_TRACE(watcher_without_host ? "a watcher without a host" : "no watcher");
        std::unique_ptr<FakeWatcher> watcher;
        if (watcher_without_host) watcher = std::make_unique<FakeWatcher>(false);
        fs::remove(pid_file("web"));
        start();
        if (watcher) {
            ASSERT_TRUE(watcher->wait_registrations(1, 15s)) << program->error_text();
        }
        EXPECT_EQ(call("start_service", {{"service", record_of(web)}})["ok"], true);
        ASSERT_TRUE(test::eventually([&] { return pid_of("web") > 0; }, 20s));
        pid_t web_pid = pid_of("web");

        close_from_page();
        ASSERT_EQ(exit_code(), 0) << program->error_text();
        EXPECT_TRUE(test::eventually([&] { return test::process_gone(web_pid); }));
        driver.reset();
    }

    // With a host the close hides; once the host has gone, the next close quits.
    start();
    show_tray();
    EXPECT_EQ(call("plugin:window|close")["ok"], true);
    EXPECT_TRUE(page_eventually("return document.visibilityState", "hidden"));
    EXPECT_FALSE(program->wait_for(1s).has_value());
    tray.reset();
    Program later(x, folders);
    ASSERT_TRUE(later.wait_for(15s).has_value()) << later.error_text();
    EXPECT_TRUE(page_eventually("return document.visibilityState", "visible"));
    close_from_page();
    EXPECT_EQ(exit_code(), 0) << program->error_text();

    EXPECT_TRUE(notifications.shown().empty());
    EXPECT_EQ(test::read_text(folders.config / kAppIdentifier / "config.json")
                  .find("\"menu_bar_notice_sent\": true"),
              std::string::npos);
}

// A watcher without a host draws nothing, so the stand-in icon shows the tray; where a tray area
// (XEmbed, here trayer's) embeds it, the tray is shown and a close only hides the window.
TEST_F(TrayBus, AWatcherWithoutAHostGetsTheStandInThatATrayAreaEmbeds) {
    start_helper("trayer");
    tray = std::make_unique<FakeWatcher>(false);
    write_config(AppConfig{});
    start();
    ASSERT_TRUE(tray->wait_registrations(1, 15s)) << program->error_text();
    std::string area;
    ASSERT_TRUE(test::eventually(
        [&] {
            area = x_tool("xwininfo", {"-tree", "-name", "panel"});
            return area.find("(\"quorvane\" \"Quorvane\")") != std::string::npos;
        },
        15s))
        << area;

    EXPECT_EQ(call("plugin:window|close")["ok"], true);
    EXPECT_TRUE(page_eventually("return document.visibilityState", "hidden"));
    EXPECT_FALSE(program->wait_for(1s).has_value());
    EXPECT_EQ(quit(), 0) << program->error_text();
}

TEST_F(TrayBus, CaptureModeStartsTheFixtureAndShowsTheWindowOnEveryWorkspace) {
    start_helper("openbox");
    // The variable with a configuration that is not the fixture: one notice, nothing started.
    Service plain = sleeper("web", "p-shop", "web");
    write_config(shop_config(plain, sleeper("api", "p-shop", "api")));
    program = std::make_unique<Program>(x, folders, std::nullopt,
                                        EnvChanges{{"QUORVANE_SITE_CAPTURE", "1"}});
    EXPECT_TRUE(test::eventually(
        [&] {
            return program->error_text().find(
                       "quorvane: QUORVANE_SITE_CAPTURE ignored because "
                       "the dev config is not the checked capture "
                       "fixture\n") != std::string::npos;
        },
        15s))
        << program->error_text();
    program->signal(SIGTERM);
    EXPECT_EQ(exit_code(), 0);
    EXPECT_EQ(pid_of("web"), 0);

    AppConfig fixture;
    Project p;
    p.id = "capture-web";
    p.name = "Web";
    fixture.projects = {p};
    fixture.services = {sleeper("capture-web-a", "capture-web", "site")};
    write_config(fixture);
    start({{"QUORVANE_SITE_CAPTURE", "1"}});
    ASSERT_TRUE(test::eventually([&] { return pid_of("capture-web-a") > 0; }, 20s))
        << program->error_text();
    EXPECT_FALSE(test::process_gone(pid_of("capture-web-a")));
    std::string id = window_id();
    ASSERT_FALSE(id.empty());
    // On every desktop (0xFFFFFFFF).
    std::string desktop;
    EXPECT_TRUE(test::eventually(
        [&] {
            desktop = x_tool("xprop", {"-id", id, "_NET_WM_DESKTOP"});
            return desktop.find("= 4294967295") != std::string::npos;
        },
        10s))
        << desktop;
    EXPECT_EQ(program->error_text().find("QUORVANE_SITE_CAPTURE"), std::string::npos);
    program->signal(SIGTERM);
    EXPECT_EQ(exit_code(), 0);
}

}  // namespace
}  // namespace qv::e2e
