#pragma once
// The tray "quorvane-tray" as the program uses it, apart from how the desktop shows it: its
// first picture and menu, the handlers of clicks on its menu and its icon, the service actions a
// click starts, and the refresh thread that keeps picture and menu in step with the services.
// The platform side (system_tray.hpp) implements TrayIcon; tests record.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/executor.hpp"
#include "common/result.hpp"
#include "host/app_shell.hpp"
#include "model/model.hpp"
#include "shell/tray_icon.hpp"
#include "shell/tray_menu.hpp"

namespace qv::shell {

using AppHandle = std::shared_ptr<AppShell>;

inline constexpr const char* kTrayId = "quorvane-tray";

// The tray as the start-up and the refresh change it. Both calls are carried out on the main
// thread; a caller on another thread waits for that.
class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    virtual Status set_icon(const TrayPicture& picture) = 0;
    virtual Status set_menu(const TrayMenu& menu) = 0;
    // Whether the desktop shows the tray now; asked on the main thread.
    virtual bool shown() = 0;
};

// What a close request of the window does. With a tray the user can see, the window hides and
// the program goes on for the tray; without one, nothing would be left to quit from, so the
// close quits as the tray's quit item does. Decided at each request: a tray host can come and go.
enum class CloseAction { Hide, Quit };
CloseAction close_action(AppShell& app);

// What a click may do besides the services; both run on the main thread.
struct TrayWindow {
    // Unminimize, show and focus the window.
    std::function<void()> show_main_window;
    // Ends the event loop; the process exits with the code after the shut-down.
    std::function<void(int)> request_exit;
};

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class TrayMouseButton { Left, Right, Middle };
enum class TrayButtonState { Up, Down };
struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::Click;
    TrayMouseButton button = TrayMouseButton::Left;
    TrayButtonState state = TrayButtonState::Up;
};

// What the platform tray calls on the main thread when the user acts on it.
struct TrayEvents {
    std::function<void(const std::string& item_id)> menu;
    std::function<void(const TrayIconEvent&)> icon;
};

// "tray-open" shows the window, "tray-quit" asks for exit code 0, and a service item starts,
// stops or restarts the saved service of that id in a task of its own. Everything else, and
// a configuration that cannot be read, is ignored.
void on_tray_menu_event(const AppHandle& app, const TrayWindow& window, std::string_view item_id);

// Only a left button's release shows the window.
void on_tray_icon_event(const TrayWindow& window, const TrayIconEvent& event);

// The service action of a click; its result, an error included, is dropped.
Task<void> tray_service_action_task(AppHandle app, Service service, TrayServiceOp op);

// What the refresh remembers between two cycles.
struct TrayRefreshMemory {
    std::optional<TrayCounts> counts;
    std::optional<TrayMenuSignature> signature;
};

// The first picture and menu, from the statuses and the configuration at this moment (the
// default, empty configuration when it cannot be read), and what the refresh starts from so that
// it installs nothing until one of them changes.
struct TrayContent {
    TrayPicture picture;
    TrayMenu menu;
    TrayRefreshMemory memory;
};
TrayContent first_tray_content(AppShell& app);

// One cycle on the registered TrayIcon: a new picture when the counts changed, a new menu when
// the signature did. Nothing is read without a tray; a configuration that cannot be read changes
// nothing. False when a lock another thread left broken must end the refresh.
bool tray_refresh_cycle(AppShell& app, TrayRefreshMemory& memory);

// Starts the refresh thread (never joined, never stopped): a cycle every `interval`, counted from
// the end of the previous one; the first cycle waits too. `memory`: what is installed already.
Status start_tray_refresh(const AppHandle& app, std::chrono::milliseconds interval,
                          TrayRefreshMemory memory = {});

}  // namespace qv::shell
