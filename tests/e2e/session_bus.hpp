#pragma once
// The desktop's side of the session bus, played by the test: a StatusNotifierWatcher, a
// notification service, and a tray host that reads the program's item and menu and clicks them.
// Each owns a connection of its own whose messages a thread of its own dispatches.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "shell/tray_menu.hpp"

namespace qv::e2e {

// A private connection to the session bus and the thread that runs its main context.
class BusThread {
  public:
    BusThread();
    ~BusThread();
    BusThread(const BusThread&) = delete;
    BusThread& operator=(const BusThread&) = delete;

    bool ok() const { return bus_ != nullptr; }
    GDBusConnection* bus() const { return bus_; }
    // Runs fn on the thread (where objects and subscriptions made in it are served) and waits.
    void run(const std::function<void()>& fn);
    // Takes a well-known name; false when another holds it.
    bool own(const std::string& name);
    bool name_has_owner(const std::string& name);

  private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::thread thread_;
};

// Waits on a condition variable for a predicate over guarded state.
class Recorder {
  protected:
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);
    void changed();
    std::mutex mutex_;

  private:
    std::condition_variable cv_;
};

// org.kde.StatusNotifierWatcher: records the items that register, and answers whether a tray
// host is registered (the desktop shows items only then).
class FakeWatcher : public Recorder {
  public:
    struct Registration {
        std::string sender;
        std::string service;
    };
    explicit FakeWatcher(bool host_registered = true);
    ~FakeWatcher();
    std::vector<Registration> registrations();
    bool wait_registrations(size_t count, std::chrono::milliseconds limit);

  private:
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant*, GDBusMethodInvocation*, gpointer);
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GError**, gpointer);
    BusThread thread_;
    guint object_ = 0;
    bool host_registered_;
    std::vector<Registration> registrations_;
};

// org.freedesktop.Notifications: records what is shown.
class FakeNotifications : public Recorder {
  public:
    struct Shown {
        std::string summary;
        std::string body;
    };
    FakeNotifications();
    ~FakeNotifications();
    std::vector<Shown> shown();
    bool wait_shown(size_t count, std::chrono::milliseconds limit);

  private:
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant*, GDBusMethodInvocation*, gpointer);
    BusThread thread_;
    guint object_ = 0;
    std::vector<Shown> shown_;
};

// One entry of a dbusmenu layout as the bus gives it.
struct LayoutEntry {
    int id = 0;
    std::string type;  // "" for a standard item
    std::string label;
    bool enabled = true;
    std::string children_display;
    std::vector<LayoutEntry> children;
};

// The item's properties a host reads.
struct ItemView {
    std::string id, title, category, status, menu;
    bool item_is_menu = true;
    int width = 0, height = 0;
    std::vector<uint8_t> argb;  // of the one pixmap
};

// A tray host: reads an item and its menu, clicks, and counts the item's update signals.
class TrayHost {
  public:
    explicit TrayHost(std::string item_name);
    ~TrayHost();

    Result<ItemView> item();
    // The layout's revision goes to `revision` when given.
    Result<std::vector<LayoutEntry>> menu(const std::string& path, uint32_t* revision = nullptr);
    // dbusmenu Event "clicked" on the item with that id.
    Status click(const std::string& path, int id);
    // A left click on the icon.
    Status activate();
    // Signals of that member ("NewIcon", "LayoutUpdated") from the item's owner so far.
    size_t signals(const std::string& member);
    // The highest layout revision a LayoutUpdated has announced so far.
    uint32_t announced_revision();

  private:
    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant*, gpointer);
    std::string name_;
    BusThread thread_;
    guint subscription_ = 0;
    std::mutex mutex_;
    std::map<std::string, size_t> signals_;
    uint32_t announced_revision_ = 0;
};

// The layout back as the program's menu data (no identifiers; dbusmenu's "__" read as "_").
shell::TrayMenu as_tray_menu(const std::vector<LayoutEntry>& layout);
// The same menu without identifiers, to compare with what was read.
shell::TrayMenu without_ids(shell::TrayMenu menu);
// A readable tree: one line an entry, submenus indented, disabled entries marked.
std::string describe(const std::vector<LayoutEntry>& layout, int depth = 0);
// The dbusmenu id of the entry reached by following labels (as read, "__" included).
int find_entry(const std::vector<LayoutEntry>& layout, const std::vector<std::string>& labels);
// RGBA rows as ARGB in network byte order, as IconPixmap carries them.
std::vector<uint8_t> to_argb(const std::vector<uint8_t>& rgba);

}  // namespace qv::e2e
