/*
 * Answers HTTP requests from routes that a test sets and may change while the server runs. The
 * constructor binds, listens and starts the thread, which accepts a connection, reads the request
 * head, records it, copies the matching route and sends it in the chosen form. Routes and records
 * are shared between the threads under one mutex; the stop and release flags are atomic. The
 * destructor sets the stop flag, wakes the thread through a pipe and joins it before closing the
 * descriptors.
 */
#pragma once
// A loopback HTTP server for the updater's tests: 127.0.0.1, an ephemeral port, one connection
// at a time on its own thread. Each path answers as it is told: a status with a body and its
// Content-Length, a body without Content-Length (close-delimited or chunked), or a
// Content-Length whose body is cut off halfway, or one whose second half waits until the test
// lets it go. It records each request's path and Accept.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class ReleaseServer {
  public:
    enum class Body { WithLength, CloseDelimited, Chunked, CutOff, Held };
    struct Route {
        int status = 200;
        std::string body;
        Body form = Body::WithLength;
    };
    struct Request {
        std::string path;
        std::string accept;
    };

    ReleaseServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Port 0 in the address lets the system choose, and getsockname writes the chosen port
        // back into the same struct. The thread starts only if all four calls worked.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
              ::listen(fd_, 16) == 0 && ::pipe2(wake_, O_CLOEXEC) == 0;
        port_ = ntohs(a.sin_port);
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~ReleaseServer() {
        // Set before the byte is written, so the woken thread finds it true. Without the byte an
        // idle poll could hold up the join for a second.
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
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    bool ok() const { return ok_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void route(const std::string& path, Route r) {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_[path] = std::move(r);
    }
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Sends the rest of every held body.
    void release() { released_ = true; }

  private:
    void serve() {
        while (!stop_) {
            pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
            // A timeout, an error and the wake byte all lead back to the loop condition, where the
            // stop flag is read.
            if (::poll(fds, 2, 1000) <= 0 || !(fds[1].revents & POLLIN)) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            answer(c);
            ::close(c);
        }
    }

    // A send may take part of the text, so it goes on from the offset. The flag keeps a client
    // that hung up early, as one may over a size cap, from killing the test process with SIGPIPE.
    static void send_all(int fd, const std::string& text) {
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    static std::string header(const std::string& head, const std::string& name) {
        size_t h = head.find("\r\n" + name + ": ");
        if (h == std::string::npos) return "";
        // The 4 covers the line break, the colon and the space. For Accept the value starts 10
        // characters after the match. Names are matched with their exact case.
        size_t start = h + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    }

    void answer(int fd) {
        std::string in;
        char buf[4096];
        // A client that closes, or sends nothing for five seconds, gets no answer and is not
        // recorded.
        while (in.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        std::string line = in.substr(0, in.find("\r\n"));
        size_t sp = line.find(' ');
        // For GET /updates/latest.json HTTP/1.1 the spaces are at 3 and 24, so 20 characters are
        // taken from position 4.
        std::string path = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
        Route r{404, "not found", Body::WithLength};
        {
            // Held just to record and copy, so a long or held body does not block the test's
            // calls.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back({path, header(in, "Accept")});
            if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
        }
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
        switch (r.form) {
            case Body::WithLength:
                send_all(fd, head + "Content-Length: " + std::to_string(r.body.size()) +
                                 "\r\n\r\n" + r.body);
                break;
            case Body::CloseDelimited:
                send_all(fd, head + "\r\n" + r.body);
                break;
            case Body::Chunked: {
                send_all(fd, head + "Transfer-Encoding: chunked\r\n\r\n");
                // A full piece of 65536 bytes is announced as 10000 in hex. An empty body sends
                // only the closing zero chunk.
                for (size_t off = 0; off < r.body.size(); off += 65536) {
                    std::string piece = r.body.substr(off, 65536);
                    char size[32];
                    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                    send_all(fd, size + piece + "\r\n");
                }
                send_all(fd, "0\r\n\r\n");
                break;
            }
            case Body::CutOff:
                send_all(fd, head + "Content-Length: " + std::to_string(r.body.size()) +
                                 "\r\n\r\n" + r.body.substr(0, r.body.size() / 2));
                break;
            case Body::Held:
                send_all(fd, head + "Content-Length: " + std::to_string(r.body.size()) +
                                 "\r\n\r\n" + r.body.substr(0, r.body.size() / 2));
                // The stop flag also ends the wait; otherwise a test that forgets to release would
                // hang in the destructor's join.
                while (!released_ && !stop_) {
                    pollfd p{wake_[0], POLLIN, 0};
                    (void)::poll(&p, 1, 20);
                }
                send_all(fd, r.body.substr(r.body.size() / 2));
                break;
        }
    }

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    bool ok_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Stays set once released, so later held bodies go out without a pause.
    std::atomic<bool> released_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace qv::test
