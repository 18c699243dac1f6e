#pragma once
// A tiny HTTP server on a thread for readiness tests: it listens on a loopback or wildcard
// address at an ephemeral port and answers every request the way it is told (a status, no answer
// at all, or headers followed by a body that never comes). It records each request's first line
// and Host header.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class HttpTestServer {
  public:
    enum class Mode { Status, Hang, StallBody };
    struct Request {
        std::string line;
        std::string host;
    };

    // address: "127.0.0.1", "::1" or "::"; v6only applies to "::".
    explicit HttpTestServer(const std::string& address, bool v6only = false) {
        bool v6 = address.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (v6) {
            int only = v6only ? 1 : 0;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
            ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin6_port);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
        ok_ = ok_ && ::listen(fd_, 16) == 0 && ::pipe2(wake_, O_CLOEXEC) == 0;
        if (ok_) thread_ = std::thread([this] { serve(); });
    }

    ~HttpTestServer() {
        stop_ = true;
        if (ok_) {
            char b = 0;
            (void)!::write(wake_[1], &b, 1);
            thread_.join();
            ::close(wake_[0]);
            ::close(wake_[1]);
        }
        ::close(fd_);
    }

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

    void answer_status(int status) {
        status_ = status;
        mode_ = Mode::Status;
    }
    void hang() { mode_ = Mode::Hang; }
    void stall_body(int status) {
        status_ = status;
        mode_ = Mode::StallBody;
    }

    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    size_t request_count() const { return requests().size(); }
    // Connections accepted and not yet closed by the client.
    size_t open_connections() const { return open_.load(); }

  private:
    struct Conn {
        int fd;
        std::string in;
        bool answered = false;
        bool closed = false;
    };

    void serve() {
        std::vector<Conn> conns;
        while (!stop_) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
            for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
            open_ = conns.size();
            if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
            if (fds[1].revents & POLLIN) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) conns.push_back(Conn{c, {}});
            }
            for (size_t i = 0; i < conns.size(); ++i) {
                if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                conns[i].closed = !read_from(conns[i]);
            }
            std::vector<Conn> kept;
            for (auto& c : conns) {
                if (c.closed) {
                    ::close(c.fd);
                } else {
                    kept.push_back(std::move(c));
                }
            }
            conns = std::move(kept);
        }
        for (auto& c : conns) ::close(c.fd);
    }

    // False when the connection is to be closed.
    bool read_from(Conn& c) {
        char buf[4096];
        ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) return false;
        c.in.append(buf, static_cast<size_t>(n));
        if (c.answered || c.in.find("\r\n\r\n") == std::string::npos) return true;
        c.answered = true;
        record(c.in);
        Mode mode = mode_;
        if (mode == Mode::Hang) return true;
        std::string head = "HTTP/1.1 " + std::to_string(status_.load()) + " X\r\n";
        if (status_ >= 300 && status_ < 400) head += "Location: http://127.0.0.1:9/\r\n";
        if (mode == Mode::StallBody) {
            head += "Content-Length: 100000\r\n\r\n";
            (void)!::write(c.fd, head.data(), head.size());
            return true;
        }
        head += "Content-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)!::write(c.fd, head.data(), head.size());
        return false;
    }

    void record(const std::string& text) {
        Request r;
        r.line = text.substr(0, text.find("\r\n"));
        size_t h = text.find("\r\nHost: ");
        if (h != std::string::npos) {
            size_t start = h + 8;
            r.host = text.substr(start, text.find("\r\n", start) - start);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(r));
    }

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    bool ok_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<Mode> mode_{Mode::Status};
    std::atomic<int> status_{200};
    std::atomic<size_t> open_{0};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace qv::test
