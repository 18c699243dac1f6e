#pragma once
// The tray on a Linux desktop: a StatusNotifierItem of our own on the session bus (the picture as
// IconPixmap, Activate for the left click) whose menu libdbusmenu-glib serves. While no
// StatusNotifierWatcher runs, or when the watcher refuses the item, a GtkStatusIcon stands in,
// and it goes away again when a watcher takes the item. The only code that includes them.

#include <memory>

#include "common/result.hpp"
#include "shell/tray.hpp"

namespace qv::shell {

// The item's path on the bus and its menu's.
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

// Builds the tray on the main thread with its first picture and menu; the events arrive there
// too. Fails only when neither the item nor the stand-in can be built. The tray lives as long as
// the process.
Result<std::shared_ptr<TrayIcon>> build_system_tray(const TrayPicture& picture,
                                                    const TrayMenu& menu, TrayEvents events);

}  // namespace qv::shell
