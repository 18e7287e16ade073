#include "range_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kxtest {

namespace {

constexpr size_t kMaxRequestHeader = 16384;
// The longest a held body waits for its release (a test that forgot it).
constexpr std::chrono::seconds kHoldMax{120};

// Sends all of data; *sent (when given) grows by what reached the socket,
// also when the peer went away part of the way.
bool send_all(int fd, const char *data, size_t size, int64_t *sent = nullptr)
{
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (sent)
            *sent += n;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Whether the peer has closed or reset the connection.
bool peer_gone(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// The value of header name (case-insensitive) in the request head, or "".
std::string header_value(const std::string &head, const std::string &name)
{
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::string key = "\r\n" + name + ":";
    size_t at = lower.find(key);
    if (at == std::string::npos)
        return "";
    size_t start = at + key.size();
    size_t end = head.find("\r\n", start);
    std::string value = head.substr(start, end - start);
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
}

}  // namespace

RangeHttpServer::RangeHttpServer(std::string root) : root_(std::move(root))
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0)
        return;
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 || listen(listen_fd_, 16) < 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) < 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

RangeHttpServer::~RangeHttpServer()
{
    {
        // Under the lock: a held reply between its look at stopping_ and
        // its wait still sees this.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true);
        changed_.notify_all();
    }
    if (listen_fd_ >= 0)
        shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable())
        acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : client_fds_)
            shutdown(fd, SHUT_RDWR);
    }
    for (auto &t : clients_)
        t.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

std::string RangeHttpServer::url(const std::string &name) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void RangeHttpServer::accept_loop()
{
    while (!stopping_.load()) {
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_.load()) {
            close(fd);
            return;
        }
        client_fds_.push_back(fd);
        clients_.emplace_back([this, fd] { serve(fd); });
    }
}

void RangeHttpServer::set_faults(Faults faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = std::move(faults);
}

std::vector<std::string> RangeHttpServer::heads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
}

std::vector<std::string> RangeHttpServer::ranges() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_;
}

std::vector<int64_t> RangeHttpServer::body_bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return body_bytes_;
}

bool RangeHttpServer::wait_idle(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return client_fds_.empty(); });
}

void RangeHttpServer::release_hold()
{
    std::lock_guard<std::mutex> lock(mutex_);
    hold_released_ = true;
    changed_.notify_all();
}

bool RangeHttpServer::hold_released() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return hold_released_;
}

void RangeHttpServer::wait_for_stop(std::unique_lock<std::mutex> &lock) const
{
    changed_.wait_for(lock, kHoldMax, [this] { return stopping_.load(); });
}

bool RangeHttpServer::gone() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return gone_;
}

std::chrono::steady_clock::time_point RangeHttpServer::gone_since() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return gone_since_;
}

void RangeHttpServer::serve(int fd)
{
    Ending ending = Ending::kClose;
    for (bool first = true; !stopping_.load(); first = false) {
        ending = serve_request(fd, first);
        if (ending != Ending::kKeep)
            break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    client_fds_.erase(std::remove(client_fds_.begin(), client_fds_.end(), fd), client_fds_.end());
    if (ending == Ending::kReset) {
        // Closed with unsent data discarded: the peer gets a reset.
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    } else {
        shutdown(fd, SHUT_RDWR);
    }
    close(fd);
    changed_.notify_all();
}

RangeHttpServer::Ending RangeHttpServer::serve_request(int fd, bool first)
{
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHeader) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        head.append(buf, size_t(n));
    }
    // A kept connection the peer closed asked for nothing more.
    if (!first && head.empty())
        return Ending::kClose;
    requests_++;
    std::string range = header_value(head, "range");
    Faults faults;
    size_t index;
    char method[16] = {}, target[1024] = {};
    bool parsed = sscanf(head.c_str(), "%15s %1023s", method, target) == 2;
    std::string path = parsed ? std::string(target) : std::string();
    bool refuse = false, gone = false;
    Ending ending = Ending::kClose;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        index = heads_.size();
        heads_.push_back(head);
        ranges_.push_back(range);
        body_bytes_.push_back(0);
        faults = faults_;
        gone = gone_;
        if (faults_.refuse_count != 0 && std::chrono::steady_clock::now() < faults_.refuse_until &&
            path.compare(0, faults_.refuse_path.size(), faults_.refuse_path) == 0) {
            refuse = true;
            if (faults_.refuse_count > 0)
                faults_.refuse_count--;
        }
    }

    std::string reply;
    std::string body_path;
    int64_t from = 0, to = -1;
    int64_t size = -1;
    if (parsed && !strcmp(method, "GET") && path.size() > 1 && path[0] == '/' &&
        path.find("..") == std::string::npos) {
        body_path = root_ + path;
        std::ifstream probe(body_path, std::ios::binary | std::ios::ate);
        if (probe)
            size = int64_t(probe.tellg());
    }

    auto redirect = std::find_if(faults.redirects.begin(), faults.redirects.end(),
                                 [&](const std::pair<std::string, std::string> &r) { return r.first == path; });
    const bool mute = gone && faults.gone_as == Faults::Gone::kMute;
    if (gone && !mute) {
        // Taken and never answered (a connection made before the listener
        // went is closed at once).
        std::unique_lock<std::mutex> lock(mutex_);
        if (faults.gone_as != Faults::Gone::kRefusing)
            wait_for_stop(lock);
    } else if (refuse) {
        refused_++;
        if (faults.refuse_status > 0) {
            reply = "HTTP/1.1 " + std::to_string(faults.refuse_status) +
                    " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(fd, reply.data(), reply.size());
        }
    } else if (parsed && redirect != faults.redirects.end()) {
        reply = "HTTP/1.1 302 Found\r\nLocation: " + redirect->second +
                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send_all(fd, reply.data(), reply.size());
    } else if (size < 0) {
        reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send_all(fd, reply.data(), reply.size());
    } else {
        bool partial = false;
        if (!range.empty()) {
            range_requests_++;
            long long a = -1, b = -1;
            if (!faults.ignore_range && sscanf(range.c_str(), "bytes=%lld-%lld", &a, &b) >= 1 && a >= 0) {
                partial = true;
                from = a;
                to = (b >= a && b < size) ? b : size - 1;
            }
        }
        if (partial && from >= size) {
            reply = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(fd, reply.data(), reply.size());
        } else {
            if (!partial) {
                from = 0;
                to = size - 1;
            }
            int64_t length = to - from + 1;
            bool as_206 = partial && !faults.range_as_200;
            int64_t announced = partial && faults.range_as_200 ? length + faults.range_as_200_length_delta : length;
            reply = std::string(as_206 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
                    "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n";
            if (!faults.no_content_length)
                reply += "Content-Length: " + std::to_string(announced) + "\r\n";
            if (as_206 && !faults.no_content_range)
                reply += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                         std::to_string(size) + "\r\n";
            reply += faults.keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";

            // The first unspent cut inside this body ends it there; an
            // unspent hold inside it stops it there for a while. Taken
            // before the head goes out: faults set once the client has the
            // head are for the next replies.
            const int64_t full_end = from + std::min(length, announced);
            int64_t end = full_end;
            int64_t hold = -1;
            bool goes = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto &drops = faults_.drop_at;
                auto cut = std::find_if(drops.begin(), drops.end(), [&](int64_t at) { return at > from && at < end; });
                if (cut != drops.end()) {
                    end = *cut;
                    drops.erase(cut);
                }
                if (faults_.cut_every > 0)
                    end = std::min(end, from + faults_.cut_every);
                if (faults_.gone_at > from && faults_.gone_at < end) {
                    end = faults_.gone_at;
                    goes = true;
                    faults_.gone_at = -1;
                }
                if (faults_.hold_at > from && faults_.hold_at < end) {
                    hold = faults_.hold_at;
                    faults_.hold_at = -1;
                }
            }
            bool ok = send_all(fd, reply.data(), reply.size());
            if (mute) {
                std::unique_lock<std::mutex> lock(mutex_);
                wait_for_stop(lock);
                return Ending::kClose;
            }
            // When the last piece of the body began to go out: no later
            // than the peer had it.
            std::chrono::steady_clock::time_point last_piece = std::chrono::steady_clock::now();
            std::ifstream in(body_path, std::ios::binary);
            in.seekg(from);
            int64_t pos = from;
            while (ok && pos < end && in) {
                if (pos == hold) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait_for(lock, kHoldMax, [this] { return hold_released_ || stopping_.load(); });
                    hold = -1;
                    // What a peer that went away meanwhile never asks for
                    // is not counted as sent.
                    if (peer_gone(fd))
                        break;
                }
                const int64_t stop = hold > pos ? hold : end;
                in.read(buf, std::streamsize(std::min<int64_t>(stop - pos, sizeof(buf))));
                std::streamsize got = in.gcount();
                if (got <= 0)
                    break;
                int64_t sent = 0;
                last_piece = std::chrono::steady_clock::now();
                ok = send_all(fd, buf, size_t(got), &sent);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    body_bytes_[index] += sent;
                }
                pos += got;
                if (faults.piece_pause.count() > 0)
                    std::this_thread::sleep_for(faults.piece_pause);
            }
            if (goes) {
                // Gone before the cut is seen: the reconnect it brings
                // finds the server so.
                std::unique_lock<std::mutex> lock(mutex_);
                gone_ = true;
                gone_since_ = last_piece;
                if (faults.gone_as == Faults::Gone::kRefusing)
                    shutdown(listen_fd_, SHUT_RDWR);
                else if (faults.gone_as == Faults::Gone::kFrozen)
                    wait_for_stop(lock);
            }
            if (end < full_end && faults.cuts_reset)
                ending = Ending::kReset;
            else if (ok && end == full_end && pos == end && faults.keep_alive)
                ending = Ending::kKeep;
        }
    }
    return ending;
}

}  // namespace kxtest
