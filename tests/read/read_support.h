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
    explicit Engine(kxtest::HeadlessOptions options = {});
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

// A loopback listener on 127.0.0.1 that runs one scripted reply per
// connection, at most max_connections times, and records each request.
class LoopbackServer {
public:
    using Script = std::function<void(int fd, const std::string &request)>;
    LoopbackServer(Script script, int max_connections) : script_(std::move(script))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        listen(fd_, 4);
        socklen_t len = sizeof(addr);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, max_connections] {
            for (int i = 0; i < max_connections && !stop_; i++) {
                timeval tv{0, 200000};
                fd_set set;
                FD_ZERO(&set);
                FD_SET(fd_, &set);
                if (select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0) {
                    i--;
                    continue;
                }
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0)
                    continue;
                timeval rtv{2, 0};
                setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof(rtv));
                std::string req;
                char buf[1024];
                while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
                    ssize_t n = recv(c, buf, sizeof(buf), 0);
                    if (n <= 0)
                        break;
                    req.append(buf, static_cast<size_t>(n));
                }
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

// Sends all of data on a socket; stops early when the peer is gone.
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
