/*
 * Runs nginx as a child process for the lifetime of the object and reads back its logs. The
 * constructor writes a configuration, forks and polls until the child listens; only then are the
 * pid and port kept, so port 0 means no server. The log readers reopen their files on each call.
 */
#include "nginx_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "kxtest.h"

namespace cachetest {

Nginx::Nginx(const std::string &root, const std::string &work, const Settings &settings) : work_(work)
{
    // A few tries: the port found free may be taken before nginx binds it,
    // by a server of another test that would then answer in nginx's place.
    for (int attempt = 0; attempt < 5 && !port_; attempt++) {
        int port = kxtest::free_loopback_port();
        if (!port)
            continue;
        // With daemon and master process off, the forked process is itself the server, so its pid
        // can be polled, signalled and reaped. The temporary stream closes at the end of the
        // statement, so the file is complete before the fork.
        std::ofstream(work_ + "/nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << work_ << "/nginx.pid;\n"
            << "error_log " << work_ << "/error.log info;\nevents { worker_connections 64; }\nhttp {\n"
            << "  log_format ranges '$request range=$http_range';\n"
            << "  access_log " << work_ << "/access.log ranges;\n"
            << "  client_body_temp_path " << work_ << "/body;\n  proxy_temp_path " << work_ << "/proxy;\n"
            << "  fastcgi_temp_path " << work_ << "/fastcgi;\n  uwsgi_temp_path " << work_ << "/uwsgi;\n"
            << "  scgi_temp_path " << work_ << "/scgi;\n" << settings.http << "\n"
            << "  server { listen 127.0.0.1:" << port << " " << settings.listen << "; root " << root << "; }\n}\n";
        pid_t pid = fork();
        if (pid == 0) {
            execl("/usr/sbin/nginx", "nginx", "-p", work_.c_str(), "-e", (work_ + "/error.log").c_str(), "-c",
                  (work_ + "/nginx.conf").c_str(), static_cast<char *>(nullptr));
            // Reached only if the exec fails; _exit skips the exit handlers and stdio buffers
            // inherited from the test.
            _exit(127);
        }
        if (pid < 0)
            break;
        // Bounded: nginx listens within moments or has exited.
        for (int i = 0; i < 1000; i++) {
            // Up to 1000 polls 10 ms apart, so about 10 s per attempt.
            if (kxtest::listens_on(pid, port)) {
                pid_ = pid;
                port_ = port;
                break;
            }
            int status = 0;
            // This reaps a child that exited early; port_ stays 0 and the next attempt picks
            // another port.
            if (waitpid(pid, &status, WNOHANG) == pid)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!port_ && kill(pid, SIGKILL) == 0)
            waitpid(pid, nullptr, 0);
    }
}

Nginx::~Nginx()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string Nginx::url(const std::string &name) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

size_t Nginx::error_log_count(const std::string &needle) const
{
    size_t n = 0;
    std::ifstream in(work_ + "/error.log");
    // Counts lines, not occurrences: a line holding needle twice adds 1.
    for (std::string line; std::getline(in, line);)
        n += line.find(needle) != std::string::npos;
    return n;
}

std::vector<std::string> Nginx::requests() const
{
    std::vector<std::string> out;
    std::ifstream in(work_ + "/access.log");
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

}  // namespace cachetest
