/*
 * Debian's nginx as a loopback file server for the cache and reconnect
 * tests: it answers byte ranges as real servers do and logs every request
 * (with its Range header) to an access log the tests read, and what it did
 * to its connections (its time-outs among them) to an error log at info
 * level.
 */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace cachetest {

class Nginx {
public:
    // Settings besides the defaults: directives of its http block (such as
    // "send_timeout 1s;"), and parameters of its listen directive (such as
    // "sndbuf=64k").
    struct Settings {
        std::string http;
        std::string listen;
    };
    // Serves root on 127.0.0.1; work holds its configuration and logs.
    Nginx(const std::string &root, const std::string &work, const Settings &settings = {});
    ~Nginx();
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    // 0 when nginx could not be started.
    int port() const { return port_; }
    // "http://127.0.0.1:<port>/" + name.
    std::string url(const std::string &name) const;
    // Every request so far as "<request line> range=<Range header>".
    std::vector<std::string> requests() const;
    // The lines of its error log so far that contain needle.
    size_t error_log_count(const std::string &needle) const;

private:
    std::string work_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace cachetest
