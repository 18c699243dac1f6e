#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json.hpp"
#include "common/os_error.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace qv::shell {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kLineLimit = 64 * 1024;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

Result<sockaddr_un> socket_address(const fs::path& path) {
    if (auto fits = check_socket_path(path); !fits) return fail(fits.error());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    return addr;
}

bool same_user_peer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Reads up to the first line feed before the deadline; none on a timeout, a close or an
// over-long line.
Result<std::string> read_line(int fd, Clock::time_point deadline) {
    std::string got;
    char buf[4096];
    while (true) {
        auto nl = got.find('\n');
        if (nl != std::string::npos) return got.substr(0, nl);
        if (got.size() > kLineLimit) return fail("line too long");
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return fail("no answer in time");
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return fail("connection closed");
        got.append(buf, static_cast<size_t>(n));
    }
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// One hand-over attempt: connect, check the listener is ours, send, wait for "ok".
Status hand_over(const fs::path& socket_path, const Handover& mine, milliseconds wait) {
    auto addr = socket_address(socket_path);
    if (!addr) return fail(addr.error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(os_error_text(errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0)
        return fail(os_error_text(errno));
    if (!same_user_peer(fd.get())) return fail("the instance socket belongs to another user");
    auto deadline = Clock::now() + wait;
    if (!write_all(fd.get(), handover_line(mine), deadline))
        return fail("the instance did not read");
    auto answer = read_line(fd.get(), deadline);
    if (!answer) return fail(answer.error());
    if (*answer != "ok") return fail("the instance refused the hand-over");
    return {};
}

Result<UniqueFd> listen_at(const fs::path& socket_path) {
    auto addr = socket_address(socket_path);
    if (!addr) return fail(addr.error());
    // Whoever held the lock before us is gone; its socket file is stale.
    ::unlink(socket_path.c_str());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(os_error_text(errno));
    // The socket file is created owner-only; the folder already is.
    mode_t old = ::umask(0177);
    int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
    int bind_errno = errno;
    ::umask(old);
    if (bound != 0) return fail(os_error_text(bind_errno));
    if (::listen(fd.get(), 8) != 0) return fail(os_error_text(errno));
    return fd;
}

}  // namespace

std::string handover_line(const Handover& handover) {
    OrderedJson j = OrderedJson::object();
    j["args"] = handover.args;
    j["cwd"] = handover.cwd;
    j["activation_token"] = handover.activation_token;
    return dump_json(j) + "\n";
}

Result<Handover> read_handover(std::string_view line) {
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) return fail("not a hand-over");
    const Json& j = *parsed;
    Handover h;
    auto args = j.find("args");
    auto cwd = j.find("cwd");
    auto token = j.find("activation_token");
    if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string() ||
        token == j.end() || !token->is_string())
        return fail("not a hand-over");
    for (const auto& a : *args) {
        if (!a.is_string()) return fail("not a hand-over");
        h.args.push_back(a.get<std::string>());
    }
    h.cwd = cwd->get<std::string>();
    h.activation_token = token->get<std::string>();
    return h;
}

Result<std::variant<FirstInstance, HandedOver>> claim_instance(const fs::path& runtime_dir,
                                                               const Handover& mine,
                                                               const InstanceTimings& timings) {
    if (auto dir = ensure_private_dir(runtime_dir); !dir)
        return fail("runtime folder " + runtime_dir.string() + ": " + dir.error());
    auto lock = open_lock_file(runtime_dir / kInstanceLockName);
    if (!lock) return fail("instance lock: " + lock.error());
    fs::path socket_path = runtime_dir / kInstanceSocketName;
    auto give_up = Clock::now() + timings.give_up;
    std::string last = "no answer";
    while (true) {
        auto locked = try_lock_exclusive(lock->get());
        if (locked) {
            auto listener = listen_at(socket_path);
            if (!listener) return fail("instance socket: " + listener.error());
            return std::variant<FirstInstance, HandedOver>(
                FirstInstance{std::move(*lock), std::move(*listener), socket_path});
        }
        if (locked.error() != os_error_text(EWOULDBLOCK))
            return fail("instance lock: " + locked.error());
        auto handed = hand_over(socket_path, mine, timings.answer_wait);
        if (handed) return std::variant<FirstInstance, HandedOver>(HandedOver{});
        last = handed.error();
        if (Clock::now() >= give_up)
            return fail("another Quorvane instance is running but did not answer: " + last);
        std::this_thread::sleep_for(timings.retry_pause);
    }
}

std::optional<FirstInstance> keep_inherited_instance(const fs::path& runtime_dir, UniqueFd lock) {
    struct stat held {
    }, named{};
    const fs::path lock_path = runtime_dir / kInstanceLockName;
    if (!lock || ::fstat(lock.get(), &held) != 0 || ::stat(lock_path.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino ||
        !try_lock_exclusive(lock.get())) {
        return std::nullopt;
    }
    fs::path socket_path = runtime_dir / kInstanceSocketName;
    auto listener = listen_at(socket_path);
    if (!listener) return std::nullopt;
    return FirstInstance{std::move(lock), std::move(*listener), socket_path};
}

InstanceListener::InstanceListener(UniqueFd listener, std::function<bool(Handover)> on_handover,
                                   milliseconds read_limit)
    : listener_(std::move(listener)),
      on_handover_(std::move(on_handover)),
      read_limit_(read_limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        stop_read_ = UniqueFd(fds[0]);
        stop_write_ = UniqueFd(fds[1]);
    }
    thread_ = std::thread([this] { serve(); });
}

InstanceListener::~InstanceListener() {
    if (stop_write_) {
        char c = 1;
        [[maybe_unused]] auto n = ::write(stop_write_.get(), &c, 1);
    }
    if (thread_.joinable()) thread_.join();
}

void InstanceListener::serve() {
    while (true) {
        pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        int r = ::poll(p, stop_read_ ? 2 : 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents != 0)) return;
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn) continue;
        serve_one(conn.get());
    }
}

void InstanceListener::serve_one(int fd) {
    if (!same_user_peer(fd)) return;
    auto deadline = Clock::now() + read_limit_;
    auto line = read_line(fd, deadline);
    if (!line) return;
    auto handover = read_handover(*line);
    if (!handover) return;
    if (on_handover_(std::move(*handover))) write_all(fd, "ok\n", Clock::now() + read_limit_);
}

}  // namespace qv::shell
