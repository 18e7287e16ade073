/*
 * Helpers of the tcp tests: a scripted name resolver, loopback listeners and
 * a small HTTP server, and an application context that records what the tcp
 * protocol reports.
 *
 * The resolver: this executable defines getaddrinfo() and freeaddrinfo(),
 * which take precedence over the C library's for libkxffmpeg too. Host names
 * ending in ".test" get the answers a test scripted; every other name goes to
 * the real resolver.
 */
#pragma once

extern "C" {
#include "libavformat/network.h"
#include "libavformat/url.h"
#include "libavutil/application.h"
#include "libavutil/dict.h"
#include "libavutil/dns_cache.h"
#include "libavutil/opt.h"
}

#include <netdb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tcptest {

// What the resolver answers for one address family of the hints.
struct Answer {
    int error = 0;                    // an EAI_* code, or 0
    std::vector<std::string> ips;     // the list, in order
    bool zero_port = false;           // leave the port of IPv6 addresses at 0
    bool hang = false;                // wait for release_hang() first
};

class ScriptedResolver {
public:
    static ScriptedResolver &get();

    // Answers for AF_UNSPEC, AF_INET or AF_INET6 hints; clears the record.
    void script(const std::map<int, Answer> &answers);
    void clear();
    // Lets every hanging lookup go on.
    void release_hang();

    int calls();
    std::vector<int> families();          // the hints' family of each call
    std::vector<std::thread::id> threads();
    int lists_alive();                    // scripted lists not freed yet
    // Waits (bounded) until no lookup runs and every scripted list has
    // been freed.
    bool wait_all_freed(int timeout_ms);
    // Waits (bounded) until n lookups are hanging.
    bool wait_hanging(int n, int timeout_ms);

    int lookup(const char *node, const char *service, const addrinfo *hints, addrinfo **res);
    bool release(addrinfo *ai);           // false: not a scripted list

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::map<int, Answer> answers_;
    bool released_ = false;
    int hanging_ = 0;
    int active_ = 0;                      // lookups not returned yet
    int calls_ = 0;
    std::vector<int> families_;
    std::vector<std::thread::id> threads_;
    std::map<addrinfo *, int> nodes_;     // every scripted node alive
};

// A listening socket on a loopback address.
class Listener {
public:
    // port 0: any free port.
    Listener(const char *ip, int port = 0, int backlog = 16);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int port() const { return port_; }
    // An accepted connection within timeout_ms, or -1.
    int accept_one(int timeout_ms);
    // Whether a connection waits to be accepted right now.
    bool pending();

private:
    int fd_ = -1;
    int port_ = 0;
};

// Accepts connections on a thread and answers each HTTP request with a
// 5-byte body; counts the requests of every connection.
class HttpServer {
public:
    explicit HttpServer(Listener *listener, bool fast_open_info = false);
    ~HttpServer();

    int connections();
    std::vector<int> requests_per_connection();
    // Per connection: whether its SYN carried data (TCPI_OPT_SYN_DATA).
    std::vector<bool> syn_data();
    // Whether the kernel's TCP_INFO came back whole, so that syn_data()
    // tells anything.
    bool syn_data_visible() const { return syn_data_visible_; }

private:
    void run();
    void serve(int fd);

    Listener *listener_;
    bool fast_open_info_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> requests_;
    std::vector<bool> syn_data_;
    std::atomic<bool> syn_data_visible_{true};
    std::thread thread_;
};

// One event or control as the application saw it.
struct Seen {
    int code;
    std::vector<uint8_t> bytes;

    const AVApplicationTcpEvent &tcp() const { return *reinterpret_cast<const AVApplicationTcpEvent *>(bytes.data()); }
    const AVApplicationDnsEvent &dns() const { return *reinterpret_cast<const AVApplicationDnsEvent *>(bytes.data()); }
    const AVApplicationTrafficEvent &traffic() const { return *reinterpret_cast<const AVApplicationTrafficEvent *>(bytes.data()); }
};

// An application context that records everything and answers per code.
class App {
public:
    App();
    ~App();

    AVApplicationContext *ctx() { return ctx_; }
    void answer(int code, int value);
    std::vector<Seen> seen();
    std::vector<Seen> seen(int code);
    void clear();
    // "zuqapplication" for the open's options.
    void put(AVDictionary **opts);

private:
    static int callback(AVApplicationContext *h, int code, void *data, size_t size);

    AVApplicationContext *ctx_ = nullptr;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::map<int, int> answers_;
};

// Opens url with the protocols' own open; opts are consumed.
int open_url(URLContext **uc, const std::string &url, AVDictionary *opts,
             const AVIOInterruptCB *cb = nullptr);

std::string url(const char *host, int port, const char *query = "");

}  // namespace tcptest
