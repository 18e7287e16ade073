// A player engine over the headless pipeline and its video output that
// records every message the read thread posts, for the end-to-end tests of
// this folder.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <errno.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "headless_pipeline.h"

namespace kxread {

struct Msg {
    int what;
    int param1;
    int param2;
};

class Engine {
public:
    // on_display, when given, sees every displayed overlay (see
    // headless_vout_create).
    explicit Engine(kxtest::HeadlessOptions options = {}, kxtest::DisplayHook on_display = {});
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    FFPlayer *ffp() const { return ffp_; }
    void player_option(const char *name, int64_t value);
    int prepare(const std::string &url);
    // Takes messages until stop holds for one of them or timeout passes;
    // true when stop held.
    bool pump_until(const std::function<bool(const Msg &)> &stop, std::chrono::milliseconds timeout);
    bool pump_until_what(int what, std::chrono::milliseconds timeout);
    const std::vector<Msg> &messages() const { return messages_; }
    std::vector<int> whats() const;
    int count(int what) const;
    void stop();

    std::shared_ptr<kxtest::HeadlessRecord> record = std::make_shared<kxtest::HeadlessRecord>();

private:
    FFPlayer *ffp_ = nullptr;
    std::vector<Msg> messages_;
};

// The frame number a picture of the *_frameno_* media carries: ten 16-pixel
// blocks across the middle row of its luma, block i white when bit i of the
// number is set; -1 for an overlay without such a row.
int frame_number(const SDL_VoutOverlay *overlay);

// A picture of the *_frameno_* media as the video output showed it: its
// frame number, the serial, time and width of its picture-ring slot, and
// the sound clock then.
struct Shown {
    int frame;
    int serial;
    double pts;
    int width;
    double audio_clock;
};

// An engine whose video output records every picture it shows, in the
// order shown; by default the output keeps none of the pictures themselves.
class ShownPlayback {
public:
    explicit ShownPlayback(kxtest::HeadlessOptions options = pictures_not_kept());
    ShownPlayback(const ShownPlayback &) = delete;
    ShownPlayback &operator=(const ShownPlayback &) = delete;

    Engine &engine() { return engine_; }
    std::vector<Shown> shown() const;
    // Those shown with serial.
    std::vector<Shown> shown(int serial) const;

    static kxtest::HeadlessOptions pictures_not_kept();

private:
    // On the refresh thread, from the output's display hook: it displays
    // the slot at the picture ring's read index, so reading that slot here
    // is safe.
    void record(const SDL_VoutOverlay *overlay);

    // The record outlives the engine, whose refresh thread writes it.
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;   // guarded by mutex_
    Engine engine_;
};

// A TCP socket listening on 127.0.0.1 at a port the system chose (in
// *port), or -1.
inline int listen_on_loopback(int backlog, int *port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// A connection accepted on fd within usec microseconds, or -1.
inline int accept_within(int fd, long usec)
{
    timeval tv{0, usec};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0)
        return -1;
    return accept(fd, nullptr, nullptr);
}

// Reads a request's head from c, up to its blank line (64 KiB at most, each
// read waiting 2 s at most); false when the peer closed or went silent
// before it ended.
inline bool read_request_head(int c, std::string *req)
{
    timeval rtv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof(rtv));
    char buf[1024];
    while (req->find("\r\n\r\n") == std::string::npos && req->size() < 65536) {
        const ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0)
            return false;
        req->append(buf, static_cast<size_t>(n));
    }
    return true;
}

// A loopback listener on 127.0.0.1 that runs one scripted reply per
// connection, at most max_connections times, and records each request.
class LoopbackServer {
public:
    using Script = std::function<void(int fd, const std::string &request)>;
    LoopbackServer(Script script, int max_connections) : script_(std::move(script))
    {
        fd_ = listen_on_loopback(4, &port_);
        thread_ = std::thread([this, max_connections] {
            for (int i = 0; i < max_connections && !stop_; i++) {
                const int c = accept_within(fd_, 200000);
                if (c < 0) {
                    i--;
                    continue;
                }
                std::string req;
                read_request_head(c, &req);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(req);
                }
                script_(c, req);
                close(c);
            }
        });
    }
    ~LoopbackServer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A loopback HTTP server for one body on 127.0.0.1 that honours
// "Range: bytes=N-" (206 with Content-Range) and paces what it sends:
// chunk_bytes, then chunk_pause, again. Each connection has its own thread.
// slow_new_connections(n, bytes, pause) lets every connection accepted after
// the call send n bytes at its pace, then go on at `bytes` per `pause`: a test
// keeps the input short of its end while the player still reads.
class HttpFileServer {
public:
    HttpFileServer(std::string body, size_t chunk_bytes, std::chrono::milliseconds chunk_pause)
        : body_(std::move(body)), chunk_bytes_(chunk_bytes), chunk_pause_(chunk_pause)
    {
        fd_ = listen_on_loopback(8, &port_);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~HttpFileServer()
    {
        stop_ = true;
        accept_thread_.join();
        for (std::thread &t : connections_)
            t.join();
        close(fd_);
    }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void slow_new_connections(size_t after, size_t bytes, std::chrono::milliseconds pause)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slow_ = Slowdown{static_cast<int64_t>(after), bytes, pause};
    }
    int connections() const { return accepted_.load(); }

private:
    struct Slowdown {
        int64_t after = -1;  // bytes at full pace; -1: never slowed
        size_t bytes = 0;
        std::chrono::milliseconds pause{0};
    };

    // Bounded by the server's life: every loop also ends on stop_.
    static constexpr int kMaxConnections = 64;

    void accept_loop()
    {
        while (!stop_ && connections_.size() < kMaxConnections) {
            const int c = accept_within(fd_, 100000);
            if (c < 0)
                continue;
            Slowdown slow;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slow = slow_;
            }
            accepted_++;
            connections_.emplace_back([this, c, slow] { serve(c, slow); });
        }
    }

    void serve(int c, Slowdown slow)
    {
        std::string req;
        read_request_head(c, &req);
        size_t start = 0;
        const size_t range = req.find("Range: bytes=");
        if (range != std::string::npos)
            start = std::min(body_.size(), static_cast<size_t>(std::stoull(req.substr(range + 13))));
        std::string head;
        if (range != std::string::npos) {
            head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) + "-" +
                   std::to_string(body_.size() - 1) + "/" + std::to_string(body_.size()) + "\r\n";
        } else {
            head = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n";
        }
        head += "Content-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(body_.size() - start) + "\r\nConnection: close\r\n\r\n";
        bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) >= 0;
        size_t sent = 0;
        for (size_t off = start; ok && off < body_.size() && !stop_;) {
            const bool slowed = slow.after >= 0 && sent >= static_cast<size_t>(slow.after);
            const size_t n = std::min(slowed ? slow.bytes : chunk_bytes_, body_.size() - off);
            ok = send(c, body_.data() + off, n, MSG_NOSIGNAL) >= 0;
            off += n;
            sent += n;
            std::this_thread::sleep_for(slowed ? slow.pause : chunk_pause_);
        }
        close(c);
    }

    const std::string body_;
    const size_t chunk_bytes_;
    const std::chrono::milliseconds chunk_pause_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    Slowdown slow_;
    std::vector<std::thread> connections_;  // accept thread only, joined at the end
    std::thread accept_thread_;
};

// Writes all of data to the socket fd, or stops at the first failure.
inline void send_all(int fd, const std::string &data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

inline std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kxread
