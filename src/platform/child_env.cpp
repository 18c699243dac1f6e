#include "platform/child_env.hpp"

#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/files.hpp"
#include "platform/text_lines.hpp"
#include "platform/threads.hpp"
#include "platform/unique_fd.hpp"

namespace qv {
namespace {

constexpr std::string_view kLoginMarker{"\0QV\0", 4};
// The login shell's command: print the marker, then the environment.
constexpr std::string_view kLoginEnvCommand = "printf \"\\0QV\\0\"; env -0";

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The login shell's own bookkeeping, which says nothing about the user's settings.
bool is_shell_bookkeeping(std::string_view name) {
    return name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_";
}

bool is_env_name(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9');
    });
}

std::vector<std::string_view> split_path(std::string_view value) {
    std::vector<std::string_view> parts;
    if (value.empty()) return parts;
    size_t pos = 0;
    while (true) {
        const size_t colon = value.find(':', pos);
        parts.push_back(value.substr(pos, colon == std::string_view::npos ? colon : colon - pos));
        if (colon == std::string_view::npos) return parts;
        pos = colon + 1;
    }
}

// The login shell's entries first (its profile may have reset PATH), then ours that it lacks.
std::string merge_path(std::string_view login, std::string_view ours) {
    std::set<std::string_view> seen;
    std::string merged;
    for (const auto& source : {login, ours}) {
        for (std::string_view entry : split_path(source)) {
            if (!seen.insert(entry).second) continue;
            if (seen.size() > 1) merged += ':';
            merged += entry;
        }
    }
    return merged;
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// $SHELL, else the shell of our passwd entry, else /bin/sh.
std::string default_login_shell() {
    if (const char* shell = std::getenv("SHELL"); shell && *shell) return shell;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_shell && *found->pw_shell) {
        return found->pw_shell;
    }
    return "/bin/sh";
}

// A "NAME=value" entry with a name, added to `vars`; anything else is skipped.
void add_entry(EnvVars& vars, std::string_view entry) {
    const size_t eq = entry.find('=');
    if (eq == 0 || eq == std::string_view::npos) return;
    vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
}

// The files a login shell reads (bash, zsh and the profile scripts) for $HOME: a change to any
// of them can change what the login shell sets. A folder stands for everything in it.
std::vector<std::filesystem::path> login_shell_files() {
    std::vector<std::filesystem::path> files = {"/etc/environment", "/etc/profile",
                                                "/etc/profile.d"};
    if (const char* home = std::getenv("HOME"); home && *home) {
        for (const char* name :
             {".profile", ".bash_profile", ".bash_login", ".bashrc", ".zprofile", ".zshrc"})
            files.push_back(std::filesystem::path(home) / name);
    }
    return files;
}

}  // namespace

std::vector<std::string> build_child_env(const ChildEnvSources& sources) {
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : sources.own) env[name] = value;
    for (const auto& [name, value] : sources.machine) {
        if (ascii_iequals(name, "username")) continue;
        env[name] = value;
    }
    if (sources.login) {
        const std::map<std::string, std::string> own(sources.own.begin(), sources.own.end());
        const auto path = env.find("PATH");
        const std::string path_before = path == env.end() ? std::string() : path->second;
        for (const auto& [name, value] : *sources.login) {
            if (is_shell_bookkeeping(name)) continue;
            const auto mine = own.find(name);
            if (mine != own.end() && mine->second == value) continue;  // inherited, not set
            env[name] = name == "PATH" ? merge_path(value, path_before) : value;
        }
    }
    env["TERM"] = "xterm-256color";
    env["COLORTERM"] = "truecolor";

    std::vector<std::string> block;
    block.reserve(env.size());
    for (const auto& [name, value] : env) block.push_back(name + "=" + value);
    return block;
}

EnvVars parse_etc_environment(std::string_view text) {
    EnvVars vars;
    for_each_line(text, [&](std::string_view line) {
        line = trim(line);
        if (line.empty() || line[0] == '#') return;
        if (line.starts_with("export") && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
            line = trim(line.substr(7));
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || !is_env_name(line.substr(0, eq))) return;
        std::string_view value = line.substr(eq + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        vars.emplace_back(std::string(line.substr(0, eq)), std::string(value));
    });
    return vars;
}

std::optional<EnvVars> parse_login_env_output(std::string_view output) {
    // The last marker: a banner could print anything, env -0 can never print a record "QV".
    const size_t marker = output.rfind(kLoginMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    std::string_view rest = output.substr(marker + kLoginMarker.size());
    EnvVars vars;
    while (true) {
        const size_t nul = rest.find('\0');
        if (nul == std::string_view::npos) break;  // an unterminated last record is cut off
        add_entry(vars, rest.substr(0, nul));
        rest.remove_prefix(nul + 1);
    }
    return vars;
}

EnvVars current_environment(const LibraryVariables& library_only) {
    EnvVars vars;
    for (char* e : environment_for_children(library_only)) add_entry(vars, e);
    return vars;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Inotify watches over the login shell's files: the folder that holds each one (its creation,
// removal, replacement by rename, writes) and each file that exists, through links (an edit of
// a dotfile kept elsewhere). A folder in the list counts with every entry in it.
class LoginFileWatch {
  public:
    explicit LoginFileWatch(std::vector<std::filesystem::path> files)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), files_(std::move(files)) {
        add_watches();
    }
    int fd() const { return fd_.get(); }

    // Reads what is pending; true when any of it concerns a watched file. A file replaced by a
    // new one is then watched again.
    bool changed() {
        bool relevant = false;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                relevant = relevant || concerns_us(*e);
            }
        }
        if (relevant) add_watches();
        return relevant;
    }

  private:
    static constexpr uint32_t kFolderEvents =
        IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB;
    static constexpr uint32_t kFileEvents =
        IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

    struct Folder {
        bool every_entry = false;
        std::set<std::string> names;
    };

    void add_watches() {
        if (!fd_) return;
        namespace fs = std::filesystem;
        for (const auto& path : files_) {
            std::error_code ec;
            if (fs::is_directory(path, ec)) {
                int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kFolderEvents);
                if (wd >= 0) folders_[wd].every_entry = true;
                continue;
            }
            int dir = ::inotify_add_watch(fd_.get(), path.parent_path().c_str(), kFolderEvents);
            if (dir >= 0) folders_[dir].names.insert(path.filename().string());
            int file = ::inotify_add_watch(fd_.get(), path.c_str(), kFileEvents);
            if (file >= 0) files_wd_.insert(file);
        }
    }

    bool concerns_us(const inotify_event& e) const {
        if (e.mask & IN_Q_OVERFLOW) return true;
        if (e.mask & IN_IGNORED) return false;
        if (files_wd_.count(e.wd)) return true;
        auto folder = folders_.find(e.wd);
        if (folder == folders_.end()) return false;
        return folder->second.every_entry || (e.len > 0 && folder->second.names.count(e.name));
    }

    UniqueFd fd_;
    std::vector<std::filesystem::path> files_;
    std::map<int, Folder> folders_;
    std::set<int> files_wd_;
};

// One run of the login shell: its values, or none and why.
std::optional<EnvVars> capture_login_values(const ChildEnvironment::Options& options,
                                            std::optional<CaptureFailure>& failed) {
    using Cause = CaptureFailure::Cause;
    SpawnOptions o;
    o.program = options.login_shell.empty() ? default_login_shell() : options.login_shell;
    o.args = {"-ilc", std::string(kLoginEnvCommand)};
    o.in = Stdio::null();
    o.new_session = true;  // no controlling terminal: an rc file cannot grab ours
    // An owned tree, so that what its start-up files leave running (a daemon that left the
    // group too) ends with the capture, and with this program if it dies first.
    o.new_tree = true;
    o.keeper = options.keeper;
    o.library_only = options.library_only;
    const std::string shell = "`" + o.program + " -ilc`";  // as the error stream names it
    auto run = run_captured(std::move(o), options.login_shell_limit, kMaxCapturedOutput,
                            options.login_shell_hangup_grace);
    if (!run) {
        // A keeper that cannot run is no fault of the shell's, and its text says so.
        const bool keeper = run.error().starts_with(kKeeperFailure);
        failed = CaptureFailure{
            Cause::not_started,
            keeper ? run.error() : shell + " could not be started: " + run.error(), std::nullopt};
    } else if (run->timed_out) {
        failed = CaptureFailure{Cause::time_limit,
                                shell + " did not end within " +
                                    std::to_string(options.login_shell_limit.count()) + " ms",
                                std::nullopt};
    } else if (!run->status || run->status->code != 0) {
        auto code = run->status ? run->status->code : std::nullopt;
        std::string how = code ? "exited with code " + std::to_string(*code)
                          : run->status
                              ? "was ended by signal " + std::to_string(run->status->signal)
                              : std::string("could not be waited for");
        failed = CaptureFailure{Cause::exit_status, shell + " " + how, code};
    } else if (auto values = parse_login_env_output(run->out)) {
        return values;
    } else {
        failed =
            CaptureFailure{Cause::no_environment, shell + " printed no environment", std::nullopt};
    }
    return std::nullopt;
}

}  // namespace

struct ChildEnvironment::State {
    struct Capture {
        std::optional<EnvVars> values;
        SteadyClock::time_point at;
    };

    std::mutex mutex;
    std::condition_variable captured;
    std::optional<Capture> latest;
    uint64_t finished = 0;
    bool wanted = false;     // a capture is asked for and has not begun
    bool capturing = false;  // one is under way
    bool watch = false;
    bool stopping = false;
    bool no_worker = false;  // the thread could not start: captures run in the caller
    std::vector<std::function<void()>> waiting;  // when_captured's, until the next capture
    std::atomic<uint32_t> told{0};               // the causes of failure told, one bit each
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    // Wakes the worker's poll.
    void poke() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
    }
    // Under the mutex.
    void ask_capture() {
        if (wanted || capturing) return;
        wanted = true;
        poke();
    }
    // One run, its failure told once per cause.
    std::optional<EnvVars> capture(const ChildEnvironment::Options& options) {
        std::optional<CaptureFailure> failed;
        auto values = capture_login_values(options, failed);
        if (failed && options.on_failure) {
            const uint32_t bit = 1u << static_cast<uint32_t>(failed->cause);
            if (!(told.fetch_or(bit) & bit)) options.on_failure(*failed);
        }
        return values;
    }
    void store(std::optional<EnvVars> values) {
        latest = Capture{std::move(values), SteadyClock::now()};
        ++finished;
        captured.notify_all();
    }
};

namespace {

using State = ChildEnvironment::State;

// The background thread: it sleeps in poll until a capture is asked for, a watched file
// changes, or the owner goes, and runs one capture at a time.
void capture_worker(std::shared_ptr<State> st, ChildEnvironment::Options options) {
    std::optional<LoginFileWatch> watch;
    for (;;) {
        {
            std::unique_lock lock(st->mutex);
            if (st->stopping) return;
            if (st->watch && !watch) {
                lock.unlock();
                watch.emplace(options.login_files.empty() ? login_shell_files()
                                                          : options.login_files);
                continue;
            }
            if (st->wanted) {
                st->wanted = false;
                st->capturing = true;
                lock.unlock();
                auto values = st->capture(options);
                lock.lock();
                st->capturing = false;
                st->store(std::move(values));
                auto ready = std::move(st->waiting);
                st->waiting.clear();
                lock.unlock();
                for (auto& r : ready) r();
                continue;
            }
        }
        pollfd fds[2] = {{st->wake.get(), POLLIN, 0}, {watch ? watch->fd() : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        uint64_t count;
        while (::read(st->wake.get(), &count, sizeof count) > 0) {
        }
        if (watch && (fds[1].revents & POLLIN) && watch->changed()) {
            std::lock_guard lock(st->mutex);
            // A capture under way may have read the file before the change: one more after it.
            st->wanted = true;
        }
    }
}

}  // namespace

ChildEnvironment::ChildEnvironment(Options options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {}

ChildEnvironment::~ChildEnvironment() {
    stop();
}

void ChildEnvironment::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->poke();
    }
    if (worker_.joinable()) worker_.join();
}

void ChildEnvironment::ensure_worker(bool watch) {
    std::lock_guard lock(state_->mutex);
    if (watch) state_->watch = true;
    if (worker_.joinable() || state_->no_worker) return;
    try {
        worker_ = std::thread(capture_worker, state_, options_);
        set_thread_name(worker_, "login-env");
    } catch (const std::system_error&) {
        state_->no_worker = true;
    }
}

void ChildEnvironment::start_watching() {
    ensure_worker(true);
    std::lock_guard lock(state_->mutex);
    if (!state_->latest) state_->ask_capture();
    state_->poke();  // the worker sets its watches up at once
}

std::optional<EnvVars> ChildEnvironment::login_values() {
    ensure_worker(false);
    std::unique_lock lock(state_->mutex);
    const auto now = SteadyClock::now();
    if (state_->latest) {
        bool stale = now - state_->latest->at >= options_.login_env_cache;
        if (!state_->no_worker || !stale) return state_->latest->values;
    }
    if (state_->no_worker) {
        lock.unlock();
        auto values = state_->capture(options_);
        lock.lock();
        state_->store(values);
        return values;
    }
    state_->ask_capture();
    // The capture has its own limit; the margin only guards against a worker that never answers.
    auto deadline = now + options_.login_shell_limit + options_.login_shell_hangup_grace +
                    std::chrono::seconds(1);
    state_->captured.wait_until(lock, deadline, [&] { return state_->latest.has_value(); });
    return state_->latest ? state_->latest->values : std::nullopt;
}

void ChildEnvironment::refresh_if_stale() {
    std::lock_guard lock(state_->mutex);
    if (state_->latest && SteadyClock::now() - state_->latest->at >= options_.login_env_cache)
        state_->ask_capture();
}

bool ChildEnvironment::captured() const {
    std::lock_guard lock(state_->mutex);
    return state_->latest.has_value();
}

bool ChildEnvironment::when_captured(std::function<void()> ready) {
    ensure_worker(false);
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->latest) {
            if (state_->no_worker) return false;
            state_->waiting.push_back(std::move(ready));
            state_->ask_capture();
            return true;
        }
    }
    ready();
    return true;
}

uint64_t ChildEnvironment::captures() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

std::vector<std::string> ChildEnvironment::build() {
    ChildEnvSources sources;
    sources.own = current_environment(options_.library_only);
    if (auto text = read_file(options_.etc_environment); text) {
        sources.machine = parse_etc_environment(*text);
    }
    sources.login = login_values();
    return build_child_env(sources);
}

}  // namespace qv
