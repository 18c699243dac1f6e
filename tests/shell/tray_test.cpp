// The tray's clicks and its refresh over a real runtime and configuration owner: services started
// from a menu item run for real; the refresh sets a picture and a menu only when they change.

#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include "services/definitions.hpp"
#include "services/service_start.hpp"
#include "services/service_stop.hpp"
#include "support/configured_runtime_fixture.hpp"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;

// Records what the refresh sets; can refuse every set.
class RecordingTray : public TrayIcon {
  public:
    Status set_icon(const TrayPicture& picture) override {
        std::lock_guard<std::mutex> lock(mutex_);
        icons_.push_back(picture);
        return refuse ? fail("refused") : Status{};
    }
    Status set_menu(const TrayMenu& menu) override {
        std::lock_guard<std::mutex> lock(mutex_);
        menus_.push_back(menu);
        return refuse ? fail("refused") : Status{};
    }
    std::vector<TrayPicture> icons() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return icons_;
    }
    std::vector<TrayMenu> menus() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return menus_;
    }
    bool shown() override { return true; }
    bool refuse = false;

  private:
    mutable std::mutex mutex_;
    std::vector<TrayPicture> icons_;
    std::vector<TrayMenu> menus_;
};

class Tray : public test::ConfiguredRuntimeTest {
  protected:
    int shown = 0;
    std::vector<int> exits;
    TrayWindow window{[this] { ++shown; }, [this](int code) { exits.push_back(code); }};

    void click(const std::string& id) { on_tray_menu_event(shell, window, id); }

    // The title of the submenu of `service` in the last menu set.
    static std::string title_of(const TrayMenu& menu, const std::string& service_id) {
        for (const auto& e : menu)
            if (e.kind == TrayMenuEntry::Kind::Submenu && !e.children.empty() &&
                e.children[0].id == "svc:start:" + service_id)
                return e.label;
        return "";
    }
};

TEST_F(Tray, MenuItemsStartStopAndRestartSavedServices) {
    AppConfig config;
    config.projects = {project("p", "Shop")};
    config.services = {saved_service("web", "p", long_sleep()),
                       saved_service("a:b", "p", long_sleep()),
                       saved_service("other", "p", long_sleep())};
    save(config);

    // None of these reaches a service.
    for (const char* id : {"SVC:start:other", "svc:Start:other", "svc:kill:other", "svc:start",
                           "svc:start:other:", "svc:start:", "svc:start:missing", "nonsense"})
        click(id);
    click("svc:start:web");
    click("svc:start:a:b");
    ASSERT_TRUE(wait_status("web", "running"));
    ASSERT_TRUE(wait_status("a:b", "running"));
    EXPECT_TRUE(statuses_of("other").empty());
    EXPECT_TRUE(statuses_of("").empty());

    click("svc:stop:web");
    EXPECT_TRUE(wait_status("web", "stopped"));
    shell->clear();
    click("svc:restart:a:b");
    EXPECT_TRUE(wait_status("a:b", "stopped"));
    EXPECT_TRUE(wait_status("a:b", "running"));

    EXPECT_EQ(shown, 0);
    click("tray-open");
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(exits.empty());
    click("tray-quit");
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(Tray, OnlyALeftReleaseOnTheIconShowsTheWindow) {
    using K = TrayIconEventKind;
    using B = TrayMouseButton;
    using St = TrayButtonState;
    struct Case {
        TrayIconEvent event;
        int shows;
    } cases[] = {
        {{K::Click, B::Left, St::Up}, 1},       {{K::Click, B::Left, St::Down}, 0},
        {{K::Click, B::Right, St::Up}, 0},      {{K::Click, B::Middle, St::Up}, 0},
        {{K::DoubleClick, B::Left, St::Up}, 0}, {{K::Enter, B::Left, St::Up}, 0},
        {{K::Move, B::Left, St::Up}, 0},        {{K::Leave, B::Left, St::Up}, 0},
    };
    for (const auto& c : cases) {
        shown = 0;
        on_tray_icon_event(window, c.event);
        EXPECT_EQ(shown, c.shows);
    }
}

TEST_F(Tray, TheRefreshSetsAPictureAndAMenuOnlyWhenTheyChange) {
    AppConfig config;
    config.projects = {project("p", "Web")};
    config.services = {saved_service("web-a", "p", long_sleep()),
                       saved_service("web-b", "p", long_sleep())};
    save(config);
    auto tray = std::make_shared<RecordingTray>();
    shell->manage<TrayIcon>(tray);
    TrayRefreshMemory memory;
    auto cycle = [&] { ASSERT_TRUE(tray_refresh_cycle(*shell, memory)); };

    cycle();
    cycle();
    ASSERT_EQ(tray->icons().size(), 1u);
    EXPECT_EQ(tray->icons()[0], render_tray_icon(0, 0));
    ASSERT_EQ(tray->menus().size(), 1u);
    EXPECT_EQ(title_of(tray->menus()[0], "web-a"), "web-a-name \u00b7 Idle");

    ASSERT_TRUE(start_service(shell, manager, config.services[0]).ok());
    ASSERT_TRUE(wait_status("web-a", "running"));
    cycle();
    ASSERT_EQ(tray->icons().size(), 2u);
    EXPECT_EQ(tray->icons()[1], render_tray_icon(1, 0));
    ASSERT_EQ(tray->menus().size(), 2u);
    EXPECT_EQ(title_of(tray->menus()[1], "web-a"), "web-a-name \u00b7 Running");

    // A rename of a service alone keeps the installed menu; a project's rename replaces it.
    config.services[0].name = "renamed";
    save(config);
    cycle();
    EXPECT_EQ(tray->menus().size(), 2u);
    config.projects[0].name = "Site";
    save(config);
    cycle();
    ASSERT_EQ(tray->menus().size(), 3u);
    EXPECT_EQ(tray->menus()[2][0].label, "Site");
    EXPECT_EQ(title_of(tray->menus()[2], "web-a"), "renamed \u00b7 Running");

    // Two services swap states: same counts, so a new menu and no new picture.
    ASSERT_TRUE(stop_service(shell, manager, "web-a").ok());
    ASSERT_TRUE(wait_status("web-a", "stopped"));
    ASSERT_TRUE(start_service(shell, manager, config.services[1]).ok());
    ASSERT_TRUE(wait_status("web-b", "running"));
    cycle();
    EXPECT_EQ(tray->icons().size(), 2u);
    ASSERT_EQ(tray->menus().size(), 4u);
    EXPECT_EQ(title_of(tray->menus()[3], "web-a"), "renamed \u00b7 Idle");
    EXPECT_EQ(title_of(tray->menus()[3], "web-b"), "web-b-name \u00b7 Running");
    cycle();
    EXPECT_EQ(tray->icons().size(), 2u);
    EXPECT_EQ(tray->menus().size(), 4u);
}

TEST_F(Tray, WithoutTrayOrConfigurationTheRefreshChangesNothing) {
    // The first content already shows the state of the moment, from the default configuration
    // when the owner is missing.
    auto bare = std::make_shared<RecordingShell>(shell->folders());
    bare->manage(manager);
    TrayContent empty = first_tray_content(*bare);
    EXPECT_EQ(empty.picture, render_tray_icon(0, 0));
    EXPECT_EQ(empty.menu, build_tray_menu(TrayMenuModel{}));

    AppConfig config;
    config.projects = {project("p", "P")};
    config.services = {saved_service("s", "p", long_sleep())};
    save(config);
    ASSERT_TRUE(start_service(shell, manager, config.services[0]).ok());
    ASSERT_TRUE(wait_status("s", "running"));
    EXPECT_EQ(first_tray_content(*shell).picture, render_tray_icon(1, 0));

    // No owner: the cycle ends before the tray.
    auto tray = std::make_shared<RecordingTray>();
    bare->manage<TrayIcon>(tray);
    TrayRefreshMemory memory;
    EXPECT_TRUE(tray_refresh_cycle(*bare, memory));
    EXPECT_TRUE(tray->icons().empty());
    EXPECT_TRUE(tray->menus().empty());

    // Refused sets are remembered as done: not retried while nothing changes.
    bare->manage(owner);
    tray->refuse = true;
    EXPECT_TRUE(tray_refresh_cycle(*bare, memory));
    EXPECT_TRUE(tray_refresh_cycle(*bare, memory));
    EXPECT_EQ(tray->icons().size(), 1u);
    EXPECT_EQ(tray->menus().size(), 1u);
}

TEST_F(Tray, ABrokenLockEndsTheRefreshOnlyWhenThereIsATray) {
    auto other_shell = std::make_shared<RecordingShell>(shell->folders());
    auto other = std::make_shared<ProcessManager>(runtime, fast_timings());
    other_shell->manage(other);
    other_shell->manage(owner);
    {
        auto held = other->services.lock();
        ASSERT_TRUE(held.ok());
        held->poison();
    }
    TrayRefreshMemory memory;
    // Without a tray nothing is read, so the broken lock goes unnoticed.
    EXPECT_TRUE(tray_refresh_cycle(*other_shell, memory));
    auto tray = std::make_shared<RecordingTray>();
    other_shell->manage<TrayIcon>(tray);
    EXPECT_FALSE(tray_refresh_cycle(*other_shell, memory));
    EXPECT_TRUE(tray->icons().empty());
}

TEST_F(Tray, TheRefreshThreadRunsCyclesOnItsOwn) {
    save(AppConfig{});
    auto tray = std::make_shared<RecordingTray>();
    shell->manage<TrayIcon>(tray);
    ASSERT_TRUE(start_tray_refresh(shell, 20ms).ok());
    EXPECT_TRUE(test::eventually([&] { return tray->icons().size() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(tray->icons().size(), 1u);
    EXPECT_EQ(tray->menus().size(), 1u);
}

// Started from what the first content installed, the refresh installs nothing until a change:
// replacing the menu would close one the user has open.
TEST_F(Tray, TheRefreshStartsFromTheFirstContent) {
    save(AppConfig{});
    auto tray = std::make_shared<RecordingTray>();
    shell->manage<TrayIcon>(tray);
    TrayContent first = first_tray_content(*shell);
    TrayRefreshMemory memory = first.memory;
    EXPECT_TRUE(tray_refresh_cycle(*shell, memory));
    EXPECT_TRUE(tray->icons().empty());
    EXPECT_TRUE(tray->menus().empty());
    ASSERT_TRUE(start_tray_refresh(shell, 20ms, first.memory).ok());
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(tray->icons().empty());
    EXPECT_TRUE(tray->menus().empty());

    // Later cycles still run: a service that starts brings a new picture and menu.
    AppConfig config;
    config.projects = {project("p", "P")};
    config.services = {saved_service("s", "p", long_sleep())};
    save(config);
    ASSERT_TRUE(start_service(shell, manager, config.services[0]).ok());
    EXPECT_TRUE(test::eventually([&] { return tray->icons().size() == 1; }));
    EXPECT_EQ(tray->icons().back(), render_tray_icon(1, 0));
    EXPECT_FALSE(tray->menus().empty());
}

}  // namespace
}  // namespace qv::shell
