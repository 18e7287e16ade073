/*
 * Lets a test steer and observe the tcp protocol by supplying name resolution, servers and the
 * application side. The getaddrinfo() and freeaddrinfo() at the end go through one process-wide
 * resolver, which builds lists for scripted hosts, remembers the nodes it allocated and hands
 * other work to the C library. One mutex guards its script, record and node table, and one
 * condition variable wakes both hanging lookups and a waiting test. The HTTP server takes
 * connections from a listener it does not own, so the listener must live longer. The application
 * context copies what is reported under its own lock.
 */
#include "tcp_support.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tcptest {

namespace {

bool scripted_host(const char *node)
{
    if (!node)
        return false;
    size_t n = strlen(node);
    // At least one character must precede the suffix: "a.test" (n = 6) is scripted, ".test" alone
    // (n = 5) is not.
    return n > 5 && !strcmp(node + n - 5, ".test");
}

using GetaddrinfoFn = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
using FreeaddrinfoFn = void (*)(addrinfo *);

GetaddrinfoFn real_getaddrinfo()
{
    // RTLD_NEXT skips this executable's own definition; a plain getaddrinfo() call here would come
    // back into lookup().
    static GetaddrinfoFn fn = reinterpret_cast<GetaddrinfoFn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return fn;
}

FreeaddrinfoFn real_freeaddrinfo()
{
    static FreeaddrinfoFn fn = reinterpret_cast<FreeaddrinfoFn>(dlsym(RTLD_NEXT, "freeaddrinfo"));
    return fn;
}

// One node with its socket address in the same block.
struct Node {
    // Must stay the first member: release() casts the addrinfo pointer back to the Node to free
    // the whole block.
    addrinfo ai;
    sockaddr_storage addr;
};

}  // namespace

ScriptedResolver &ScriptedResolver::get()
{
    static ScriptedResolver *r = new ScriptedResolver();  // outlives every thread
    return *r;
}

// Replaces the script and the record of calls, but leaves nodes_, active_ and hanging_ alone,
// since lists and lookups of an earlier script may still be around.
void ScriptedResolver::script(const std::map<int, Answer> &answers)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answers_ = answers;
    released_ = false;
    calls_ = 0;
    families_.clear();
    threads_.clear();
}

void ScriptedResolver::clear()
{
    // Comes before the lock because it takes the same non-recursive mutex. released_ then stays
    // true until the next script().
    release_hang();
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.clear();
}

void ScriptedResolver::release_hang()
{
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cond_.notify_all();
}

int ScriptedResolver::calls()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<int> ScriptedResolver::families()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return families_;
}

std::vector<std::thread::id> ScriptedResolver::threads()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
}

int ScriptedResolver::lists_alive()
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // Two lists of three nodes count as 2, even after a caller has joined them.
    for (const auto &node : nodes_)
        n += node.second;  // 1 for a list head
    return n;
}

bool ScriptedResolver::wait_all_freed(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty table alone is not enough: a lookup still in progress could add nodes.
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return active_ == 0 && nodes_.empty(); });
}

bool ScriptedResolver::wait_hanging(int n, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return hanging_ >= n; });
}

int ScriptedResolver::lookup(const char *node, const char *service, const addrinfo *hints, addrinfo **res)
{
    if (!scripted_host(node))
        return real_getaddrinfo()(node, service, hints, res);

    std::unique_lock<std::mutex> lock(mutex_);
    // Counts the lookup as running until it returns by whatever path. Declared after the lock, so
    // it is destroyed first and active_ changes while the mutex is still held.
    struct Active {
        ScriptedResolver *r;
        explicit Active(ScriptedResolver *r) : r(r) { r->active_++; }
        ~Active()
        {
            r->active_--;
            r->cond_.notify_all();
        }
    } active(this);
    int family = hints ? hints->ai_family : AF_UNSPEC;
    calls_++;
    families_.push_back(family);
    threads_.push_back(std::this_thread::get_id());
    // The family must match exactly: an AF_INET lookup does not fall back to the AF_UNSPEC answer.
    auto it = answers_.find(family);
    if (it == answers_.end())
        return EAI_NONAME;
    // Copied because the wait below gives up the mutex, and script() or clear() may replace
    // answers_ meanwhile.
    Answer answer = it->second;
    if (answer.hang) {
        hanging_++;
        cond_.notify_all();
        // Bounded: a test that forgets to release does not hang the suite.
        cond_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
        hanging_--;
    }
    if (answer.error)
        return answer.error;

    int port = service ? atoi(service) : 0;
    // tail points at the link to fill next, which keeps the nodes in the order of answer.ips.
    addrinfo *head = nullptr, **tail = &head;
    for (const std::string &ip : answer.ips) {
        auto *n = static_cast<Node *>(calloc(1, sizeof(Node)));
        n->ai.ai_socktype = SOCK_STREAM;
        n->ai.ai_protocol = IPPROTO_TCP;
        n->ai.ai_addr = reinterpret_cast<sockaddr *>(&n->addr);
        auto *in4 = reinterpret_cast<sockaddr_in *>(&n->addr);
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&n->addr);
        // in4 and in6 view the same storage. A text that is not IPv4 is taken as IPv6.
        if (inet_pton(AF_INET, ip.c_str(), &in4->sin_addr) == 1) {
            in4->sin_family = AF_INET;
            in4->sin_port = htons(port);
            n->ai.ai_family = AF_INET;
            n->ai.ai_addrlen = sizeof(sockaddr_in);
        } else {
            inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = answer.zero_port ? 0 : htons(port);
            n->ai.ai_family = AF_INET6;
            n->ai.ai_addrlen = sizeof(sockaddr_in6);
        }
        // This entry is how release() recognises the node later; the value 1 marks the head for
        // lists_alive().
        nodes_[&n->ai] = head ? 0 : 1;
        *tail = &n->ai;
        tail = &n->ai.ai_next;
    }
    *res = head;
    // An empty ips list ends as EAI_NONAME with *res null.
    return head ? 0 : EAI_NONAME;
}

// Judges a list by its first node. False makes freeaddrinfo() pass the list on to the C library.
bool ScriptedResolver::release(addrinfo *ai)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ai || !nodes_.count(ai))
        return false;
    // Lists may have been joined (one lookup per family): free node by node.
    while (ai) {
        addrinfo *next = ai->ai_next;
        nodes_.erase(ai);
        free(reinterpret_cast<Node *>(ai));
        ai = next;
    }
    cond_.notify_all();
    return true;
}

// On failure fd_ is left at -1, which ok() reports; nothing is thrown.
Listener::Listener(const char *ip, int port, int backlog)
{
    sockaddr_storage ss{};
    socklen_t len;
    auto *in4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    int family;
    if (inet_pton(AF_INET, ip, &in4->sin_addr) == 1) {
        family = in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        len = sizeof(*in4);
    } else {
        inet_pton(AF_INET6, ip, &in6->sin6_addr);
        family = in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        len = sizeof(*in6);
    }
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Keeps the IPv6 socket off IPv4 traffic, so an IPv4 listener can hold the same port number.
    if (family == AF_INET6)
        setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    if (bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) < 0 || listen(fd_, backlog) < 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len);
    port_ = ntohs(family == AF_INET ? in4->sin_port : in6->sin6_port);
}

Listener::~Listener()
{
    if (fd_ >= 0)
        close(fd_);
}

int Listener::accept_one(int timeout_ms)
{
    pollfd p = {fd_, POLLIN, 0};
    // A timeout (0) and an error (-1) both end as -1. poll() ignores a negative descriptor, so a
    // listener that failed to open just waits out the time.
    if (poll(&p, 1, timeout_ms) != 1)
        return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool Listener::pending()
{
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// The thread starts inside the initialiser list. thread_ is the last member declared, so run()
// finds the others already constructed.
HttpServer::HttpServer(Listener *listener, bool fast_open_info)
    : listener_(listener), fast_open_info_(fast_open_info), thread_([this] { run(); })
{
}

HttpServer::~HttpServer()
{
    // run() and serve() look at stop_ between polls of 50 ms, which keeps the join short.
    stop_ = true;
    thread_.join();
}

int HttpServer::connections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(requests_.size());
}

std::vector<int> HttpServer::requests_per_connection()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<bool> HttpServer::syn_data()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return syn_data_;
}

void HttpServer::run()
{
    while (!stop_) {
        int fd = listener_->accept_one(50);
        if (fd >= 0)
            serve(fd);
    }
}

// One connection at a time: reads requests until the peer closes (or 2 s
// of silence) and answers each.
void HttpServer::serve(int fd)
{
    bool syn = false;
#ifdef TCPI_OPT_SYN_DATA
    if (fast_open_info_) {
        tcp_info info{};
        // getsockopt() overwrites len with the size it returned. tcpi_options lies at offset 5, so
        // a 4-byte answer does not reach it, and syn_data_visible_ turns false for good.
        socklen_t len = sizeof(info);
        if (!getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len))
            syn = (info.tcpi_options & TCPI_OPT_SYN_DATA) != 0;
        // A user-mode emulator may hand back only the first 4 bytes.
        if (len <= offsetof(tcp_info, tcpi_options))
            syn_data_visible_ = false;
    }
#endif
    size_t index;
    {
        // Both vectors grow under one lock, so index names the same connection in each.
        std::lock_guard<std::mutex> lock(mutex_);
        index = requests_.size();
        requests_.push_back(0);
        syn_data_.push_back(syn);
    }
    std::string data;
    char buf[4096];
    // 40 quiet polls of 50 ms make the 2 s. Data does not reset idle, so the quiet polls of the
    // whole connection add up.
    for (int idle = 0; idle < 40 && !stop_;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) {
            idle++;
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        data.append(buf, n);
        size_t end;
        // One read may hold several requests or only part of one: each complete header block is
        // answered and the rest waits in data.
        while ((end = data.find("\r\n\r\n")) != std::string::npos) {
            data.erase(0, end + 4);
            {
                // Counted before the reply goes out, so a client that has read the reply finds its
                // request in the count.
                std::lock_guard<std::mutex> lock(mutex_);
                requests_[index]++;
            }
            static const char reply[] =
                "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello";
            // The size leaves out the terminating NUL; MSG_NOSIGNAL turns a closed peer into an
            // error instead of SIGPIPE.
            send(fd, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
        }
    }
    close(fd);
}

App::App()
{
    av_application_alloc(&ctx_, this);
    if (ctx_)
        ctx_->event_callback = &App::callback;
}

App::~App()
{
    av_application_closep(&ctx_);
}

void App::answer(int code, int value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[code] = value;
}

std::vector<Seen> App::seen()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

std::vector<Seen> App::seen(int code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Seen> out;
    for (const Seen &s : seen_)
        if (s.code == code)
            out.push_back(s);
    return out;
}

void App::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
}

void App::put(AVDictionary **opts)
{
    av_dict_set_int(opts, "zuqapplication", static_cast<int64_t>(reinterpret_cast<intptr_t>(ctx_)), 0);
}

// Runs on the thread that reports. The bytes are copied, so a Seen stays readable after the
// sender's record is gone; a code without an answer gets 0.
int App::callback(AVApplicationContext *h, int code, void *data, size_t size)
{
    auto *self = static_cast<App *>(h->opaque);
    std::lock_guard<std::mutex> lock(self->mutex_);
    const auto *p = static_cast<const uint8_t *>(data);
    self->seen_.push_back({code, std::vector<uint8_t>(p, p + size)});
    auto it = self->answers_.find(code);
    return it == self->answers_.end() ? 0 : it->second;
}

int open_url(URLContext **uc, const std::string &url, AVDictionary *opts, const AVIOInterruptCB *cb)
{
    // The open may change the dictionary through &opts, so whatever is left is freed here on
    // success and failure alike. The caller must not use its pointer again.
    int ret = ffurl_open_whitelist(uc, url.c_str(), AVIO_FLAG_READ_WRITE, cb, &opts,
                                   nullptr, nullptr, nullptr);
    av_dict_free(&opts);
    return ret;
}

std::string url(const char *host, int port, const char *query)
{
    std::string h = host;
    // A colon means an IPv6 literal, whose own colons need brackets to stay apart from the one
    // before the port.
    if (h.find(':') != std::string::npos)
        h = "[" + h + "]";
    return "tcp://" + h + ":" + std::to_string(port) + query;
}

}  // namespace tcptest

// The resolver the framework calls in this executable.
extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res)
{
    return tcptest::ScriptedResolver::get().lookup(node, service, hints, res);
}

extern "C" void freeaddrinfo(struct addrinfo *ai) noexcept
{
    if (!tcptest::ScriptedResolver::get().release(ai))
        tcptest::real_freeaddrinfo()(ai);
}
