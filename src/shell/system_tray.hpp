#pragma once
// The tray on a Linux desktop: a StatusNotifierItem of our own on the session bus (the picture as
// IconPixmap, Activate for the left click) whose menu libdbusmenu-glib serves. While no
// StatusNotifierWatcher runs, when the watcher refuses the item, or when it reports no tray host
// (nothing would draw the item), a GtkStatusIcon stands in; it goes away again when a watcher
// with a host takes the item. The tray counts as shown while the watcher that took the item
// reports a host, or while a tray area embeds the stand-in. The only code that includes them.

#include <chrono>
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
// host_query_limit: how long a close request waits for the watcher's answer about a host.
Result<std::shared_ptr<TrayIcon>> build_system_tray(const TrayPicture& picture,
                                                    const TrayMenu& menu, TrayEvents events,
                                                    std::chrono::milliseconds host_query_limit);

}  // namespace qv::shell
