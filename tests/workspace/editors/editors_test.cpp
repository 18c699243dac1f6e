// Editors and the file manager with real programs: fake editors and a fake xdg-open on a PATH of
// the test's own that record the arguments they get, and a fake file manager serving
// org.freedesktop.FileManager1 on a private D-Bus daemon.

#include "workspace/editors.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

EnvLookup env_with(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// A program that writes its arguments, each ended by a NUL, to `record` and exits.
void write_recorder(const fs::path& program, const fs::path& record) {
    test::write_text(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                                  record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" +
                                  record.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
}

// The arguments a recorder got, once it has run (none when it has not within a few seconds).
std::optional<std::vector<std::string>> recorded(const fs::path& record) {
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(record)) return std::nullopt;
    std::vector<std::string> args;
    std::string text = test::read_text(record), arg;
    for (char c : text) {
        if (c == '\0') {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += c;
        }
    }
    return args;
}

class Editors : public ::testing::Test {
  protected:
    Editors() { fs::create_directories(bin()); }
    fs::path bin() const { return dir_ / "bin"; }
    EnvLookup env() const { return env_with({{"PATH", bin().string()}}); }

    test::TempDir dir_;
};

TEST_F(Editors, InstalledEditorsAreTheKnownOnesOnPathInTableOrder) {
    fs::create_directories(dir_ / "more");
    write_recorder(bin() / "rider-script", dir_ / "unused");
    write_recorder(bin() / "code", dir_ / "unused");
    fs::create_symlink(bin() / "rider-script", bin() / "cursor");  // links are followed
    write_recorder(dir_ / "more/webstorm", dir_ / "unused");
    test::write_text(bin() / "rider", "not executable");
    fs::create_directory(bin() / "subl");
    const std::string path = bin().string() + ":relative:" + (dir_ / "more").string();
    std::vector<std::string> found;
    for (const auto& e : installed_editors(env_with({{"PATH", path}}))) found.push_back(e.command);
    EXPECT_EQ(found, (std::vector<std::string>{"code", "cursor", "webstorm"}));
    EXPECT_TRUE(installed_editors(env_with({})).empty());
    EXPECT_EQ(dump_json(to_json(kEditors[0])), R"({"command":"code","name":"VS Code"})");
}

TEST_F(Editors, OpenInEditorRefusesInTheOrderOfItsChecks) {
    write_recorder(bin() / "code", dir_ / "never");
    const std::string folder = dir_.path().string();
    const std::string missing = folder + "/gone";
    struct Case {
        std::string path, editor, text;
    };
    for (const Case& c : std::vector<Case>{
             {"", "", "No editor is set. Settings has a field for one."},
             {folder, " \t", "No editor is set. Settings has a field for one."},
             {"  ", "code", "This service has no working directory yet."},
             {missing + " ", "code --wait", "There is nothing at " + missing + " any more."},
             {folder + std::string("\0/gone", 6), "code",
              "There is nothing at " + folder + std::string("\0/gone", 6) + " any more."},
             {folder, "code --wait", "\"code --wait\" is not a command name."},
             {folder, "code;calc", "\"code;calc\" is not a command name."},
             {folder, "code&", "\"code&\" is not a command name."},
             {folder, "$(touch x)", "\"$(touch x)\" is not a command name."},
             {folder, "co\u00a0de", "\"co\u00a0de\" is not a command name."},
             {folder, "nosuch",
              "Your shell cannot find \"nosuch\". Check the name in Settings, or that it is "
              "installed."},
             {folder, bin().string() + "/code",
              "Your shell cannot find \"" + bin().string() +
                  "/code\". Check the name in Settings, or that it is installed."},
         }) {
        auto opened = open_in_editor(c.path, c.editor, {}, env());
        ASSERT_FALSE(opened.ok()) << c.editor;
        EXPECT_EQ(opened.error(), c.text);
    }
    auto no_path = open_in_editor(folder, "code", {}, env_with({}));
    ASSERT_FALSE(no_path.ok());
    EXPECT_EQ(no_path.error(), "Could not find code on PATH: PATH is not set");
    EXPECT_FALSE(fs::exists(dir_ / "never"));
}

TEST_F(Editors, TheEditorGetsThePathAsOneArgumentAndNoShellSeesIt) {
    write_recorder(bin() / "code", dir_ / "record");
    const fs::path folder = dir_ / "a b \"q\" 'x' $(touch pwned); `touch pwned2`";
    fs::create_directory(folder);
    ASSERT_TRUE(open_in_editor("  " + folder.string() + "\n", " code ", {}, env()).ok());
    auto args = recorded(dir_ / "record");
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, std::vector<std::string>{folder.string()});
    for (const fs::path& where : {dir_.path(), folder, fs::current_path()}) {
        EXPECT_FALSE(fs::exists(where / "pwned")) << where;
        EXPECT_FALSE(fs::exists(where / "pwned2")) << where;
    }
}

TEST_F(Editors, AFileOpensAndARelativePathArrivesAbsolute) {
    write_recorder(bin() / "subl", dir_ / "record");
    const fs::path file = dir_ / "-n.txt";  // would read as an option if passed bare
    test::write_text(file, "x");
    const fs::path before = fs::current_path();
    fs::current_path(dir_.path());
    auto opened = open_in_editor("-n.txt", "subl", {}, env());
    fs::current_path(before);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto args = recorded(dir_ / "record");
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, std::vector<std::string>{file.string()});
}

TEST_F(Editors, AnEditorThatCannotStartSaysWhy) {
    test::write_text(bin() / "broken", "#!/nonexistent/interpreter\n");
    fs::permissions(bin() / "broken", fs::perms::owner_all);
    auto opened = open_in_editor(dir_.path().string(), "broken", {}, env());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), (bin() / "broken").string() +
                                  " would not start: No such file or directory (os error 2)");
}

// ---- the file manager -------------------------------------------------------------------------

// A message bus of our own, on a socket in the test's folder, with nothing to activate.
class PrivateBus {
  public:
    explicit PrivateBus(const fs::path& dir) {
        const fs::path config = dir / "bus.conf";
        test::write_text(
            config,
            "<busconfig><type>session</type><listen>unix:dir=" + dir.string() +
                "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/></policy>"
                "</busconfig>");
        SpawnOptions options;
        options.program = "dbus-daemon";
        options.args = {"--config-file=" + config.string(), "--nofork", "--print-address=1"};
        options.out = Stdio::pipe();
        auto spawned = spawn_process(options);
        if (!spawned) return;
        child_ = std::move(spawned->child);
        pollfd p{spawned->out.get(), POLLIN, 0};
        char buf[512];
        while (address_.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0) {
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n <= 0) break;
            address_.append(buf, static_cast<size_t>(n));
        }
        address_ = address_.substr(0, address_.find('\n'));
    }
    ~PrivateBus() {
        child_.kill();
        (void)child_.wait();
    }
    const std::string& address() const { return address_; }

  private:
    Child child_;
    std::string address_;
};

// Serves ShowItems under org.freedesktop.FileManager1 and keeps what it was asked.
class FakeFileManager {
  public:
    explicit FakeFileManager(const std::string& address) {
        thread_ = std::thread([this, address] { serve(address); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [this] { return state_ != State::Starting; });
    }
    ~FakeFileManager() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool serving() {
        std::lock_guard lock(mutex_);
        return state_ == State::Serving;
    }
    std::vector<std::pair<std::vector<std::string>, std::string>> calls() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [this] { return !calls_.empty(); });
        return calls_;
    }

  private:
    enum class State { Starting, Serving, Failed };

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakeFileManager*>(self_ptr);
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        std::vector<std::string> items;
        if (std::string(method) == "ShowItems") {
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            const gchar* uri = nullptr;
            while (g_variant_iter_next(uris, "&s", &uri)) items.push_back(uri);
            g_variant_iter_free(uris);
        }
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.emplace_back(items, startup ? startup : "");
        }
        self->changed_.notify_all();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void serve(const std::string& address) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        bool ok = connection && g_dbus_connection_register_object(
                                    connection, "/org/freedesktop/FileManager1",
                                    node->interfaces[0], &vtable, this, nullptr, nullptr) > 0;
        if (ok) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            ok = reply != nullptr;
            if (reply) g_variant_unref(reply);
        }
        loop_ = g_main_loop_new(context, FALSE);
        {
            std::lock_guard lock(mutex_);
            state_ = ok ? State::Serving : State::Failed;
        }
        changed_.notify_all();
        if (ok) g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Starting;
    std::vector<std::pair<std::vector<std::string>, std::string>> calls_;
};

TEST_F(Editors, ShowInFinderRefusals) {
    EXPECT_EQ(show_in_finder(" \n", {}, env()).error(),
              "This service has no working directory yet.");
    const std::string gone = (dir_ / "gone").string();
    EXPECT_EQ(show_in_finder(gone, {}, env()).error(),
              "There is nothing at " + gone + " any more.");
}

TEST_F(Editors, TheFileManagerShowsTheItemOverTheSessionBus) {
    PrivateBus bus(dir_.path());
    ASSERT_FALSE(bus.address().empty());
    FakeFileManager manager(bus.address());
    ASSERT_TRUE(manager.serving());
    write_recorder(bin() / "xdg-open", dir_ / "xdg-record");
    fs::create_directory(dir_ / "a b");
    auto env = env_with({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"PATH", bin().string()}});
    ASSERT_TRUE(show_in_finder(" " + (dir_ / "a b").string() + " ", {}, env).ok());
    auto calls = manager.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first,
              std::vector<std::string>{"file://" + dir_.path().string() + "/a%20b"});
    EXPECT_EQ(calls[0].second, "");
    EXPECT_FALSE(fs::exists(dir_ / "xdg-record"));
}

TEST_F(Editors, WithoutAFileManagerOnTheBusXdgOpenGetsTheFolder) {
    PrivateBus bus(dir_.path());
    ASSERT_FALSE(bus.address().empty());
    write_recorder(bin() / "xdg-open", dir_ / "xdg-record");
    fs::create_directories(dir_ / "a b/c");
    auto env = env_with({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"PATH", bin().string()}});
    ASSERT_TRUE(show_in_finder((dir_ / "a b/c").string(), {}, env).ok());
    auto args = recorded(dir_ / "xdg-record");
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, std::vector<std::string>{(dir_ / "a b").string()});
}

TEST_F(Editors, WhenBothWaysFailTheErrorSaysSo) {
    const std::string path = dir_.path().string();
    auto shown =
        show_in_finder(path, {},
                       env_with({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path + "/no-bus"},
                                 {"PATH", bin().string()}}));
    ASSERT_FALSE(shown.ok());
    const std::string prefix = "File manager would not open " + path + ": ";
    EXPECT_EQ(shown.error().rfind(prefix, 0), 0u) << shown.error();
    EXPECT_NE(shown.error().find("xdg-open is not on PATH"), std::string::npos) << shown.error();
}

}  // namespace
}  // namespace qv
