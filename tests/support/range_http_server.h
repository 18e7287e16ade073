/*
 * A small HTTP/1.1 file server on 127.0.0.1 for tests that need byte
 * ranges: GET of a file under its root, whole (200) or one "Range:
 * bytes=a-[b]" (206, or 416 past the end), one thread per connection, every
 * reply with "Connection: close" unless the connection is to be kept. Fault modes make it misbehave the way real
 * servers do: a body cut (closed or reset) at given offsets or after every
 * so many bytes, headers left out, a range answered with 200 or ignored, a
 * body sent slowly, requests refused for a while, a server gone for good.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kxtest {

class RangeHttpServer {
public:
    // How the next replies misbehave; set_faults() replaces the whole set.
    struct Faults {
        // File offsets at which a body is cut (the connection closed once the
        // byte before it is sent); each offset cuts one reply, then is spent.
        std::vector<int64_t> drop_at;
        // Every reply's body ends after this many bytes (0: none), as a
        // server that closes each connection after a few MiB.
        int64_t cut_every = 0;
        // A cut resets the connection (RST) instead of closing it.
        bool cuts_reset = false;
        bool no_content_length = false;
        // A 206 reply without its Content-Range header.
        bool no_content_range = false;
        // A range answered as "200 OK" with the bytes from the range's start
        // and a Content-Length of the remaining length plus this (0 or -1);
        // unset: ranges get 206.
        bool range_as_200 = false;
        int64_t range_as_200_length_delta = 0;
        // A range ignored: "200 OK" with the whole file.
        bool ignore_range = false;
        // A request for the first path ("/name") is answered "302 Found"
        // with the second as its Location.
        std::vector<std::pair<std::string, std::string>> redirects;
        // A pause after each 4 KiB of a body: a server slower than the
        // stream it sends.
        std::chrono::milliseconds piece_pause{0};
        // A file offset at which a body stops (the byte before it sent)
        // until release_hold(): a connection whose bytes have not come yet.
        // One reply, then spent; -1: none.
        int64_t hold_at = -1;
        // A server that refuses for a while, as an origin under load or
        // down: requests whose path starts with refuse_path ("": every
        // one), the next refuse_count of them (-1: all) until refuse_until,
        // get refuse_status with no body, or with 0 a connection closed
        // before any reply.
        std::string refuse_path;
        int refuse_count = 0;
        std::chrono::steady_clock::time_point refuse_until = std::chrono::steady_clock::time_point::max();
        int refuse_status = 503;
        // A file offset at which the server goes for good: the reply that
        // reaches it stops there (the byte before it sent), and from then
        // on the server is gone as gone_as says. -1: never.
        int64_t gone_at = -1;
        enum class Gone {
            kRefusing,   // the reply is cut, the port refuses connections
            kSilent,     // the reply is cut, connections are taken and never answered
            kFrozen,     // the reply sends nothing more on its open connection, and
                         // connections are taken and never answered
            kMute,       // the reply is cut, and later replies send their head and
                         // none of their body
        };
        Gone gone_as = Gone::kRefusing;
        // A whole 200 or 206 reply says "Connection: keep-alive" and its
        // connection takes the next request; every other reply, a cut one
        // among them, closes it.
        bool keep_alive = false;
    };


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
    // Requests refused so far (Faults::refuse_count).
    int refused() const { return refused_.load(); }
    // Whether the server has gone (Faults::gone_at), and since when: the
    // moment its last bytes began to go out, no later than the peer got them.
    bool gone() const;
    std::chrono::steady_clock::time_point gone_since() const;
    void set_faults(Faults faults);
    // Every request's head so far, in arrival order, and its Range header
    // value ("" for none).
    std::vector<std::string> heads() const;
    std::vector<std::string> ranges() const;
    // Body bytes each request has put on its socket so far (what the peer
    // may never have read included), in arrival order.
    std::vector<int64_t> body_bytes() const;
    // Waits until no reply is being sent (every connection so far has
    // ended, its body counted in full): true, or false after timeout.
    bool wait_idle(std::chrono::milliseconds timeout) const;
    // release_hold() lets every held reply, and any later one, go on;
    // hold_released() says whether it was called.
    void release_hold();
    bool hold_released() const;

private:
    // How a reply leaves its connection.
    enum class Ending { kClose, kReset, kKeep };
    void accept_loop();
    void serve(int fd);
    // Reads one request on fd and answers it; first: the connection's first.
    Ending serve_request(int fd, bool first);
    // Under lock (of mutex_): what stands still until the server stops (or
    // kHoldMax passes, a test that forgot it).
    void wait_for_stop(std::unique_lock<std::mutex> &lock) const;

    std::string root_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> range_requests_{0};
    std::atomic<int> refused_{0};
    mutable std::mutex mutex_;
    Faults faults_;                    // guarded by mutex_
    std::vector<std::string> heads_;   // guarded by mutex_
    std::vector<std::string> ranges_;  // guarded by mutex_
    std::vector<int64_t> body_bytes_;  // guarded by mutex_
    std::vector<int> client_fds_;      // guarded by mutex_; the connections being served
    bool hold_released_ = false;       // guarded by mutex_
    bool gone_ = false;                // guarded by mutex_
    std::chrono::steady_clock::time_point gone_since_;  // guarded by mutex_
    // Signalled under mutex_ when a connection ends, and at the release and
    // the stop.
    mutable std::condition_variable changed_;
    std::vector<std::thread> clients_;
    std::thread acceptor_;
};

}  // namespace kxtest
