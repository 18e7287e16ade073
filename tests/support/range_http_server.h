/*
 * A small HTTP/1.1 file server on 127.0.0.1 for tests that need byte
 * ranges: GET of a file under its root, whole (200) or one "Range:
 * bytes=a-[b]" (206, or 416 past the end), one thread per connection, every
 * reply with "Connection: close".
 */
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kxtest {

class RangeHttpServer {
public:
    explicit RangeHttpServer(std::string root);
    ~RangeHttpServer();
    RangeHttpServer(const RangeHttpServer &) = delete;
    RangeHttpServer &operator=(const RangeHttpServer &) = delete;

    // 0 when the listener could not be made.
    int port() const { return port_; }
    // "http://127.0.0.1:<port>/" + name.
    std::string url(const std::string &name) const;
    // Requests served so far, and those that carried a Range header.
    int requests() const { return requests_.load(); }
    int range_requests() const { return range_requests_.load(); }

private:
    void accept_loop();
    void serve(int fd);

    std::string root_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> range_requests_{0};
    std::mutex mutex_;
    std::vector<int> client_fds_;
    std::vector<std::thread> clients_;
    std::thread acceptor_;
};

}  // namespace kxtest
