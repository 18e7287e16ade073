/*
 * Test helpers that prepare files, collect log lines and look into running processes. Names of
 * generated files go through media(), while files a test writes for itself go under a scratch
 * folder that is emptied on each request. A LogCapture registers itself as the log sink and guards
 * its lines with a mutex. The process probes read /proc once and answer for that instant only, so
 * a state still to come has to be polled for, as wait_until does with a predicate.
 */
#include "kxtest.h"

#include <standin_log.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace kxtest {

std::string media(const std::string &name)
{
    return std::string(KX_TEST_MEDIA_DIR) + "/" + name;
}

std::string scratch_dir(const std::string &name)
{
    // The name must be unique among tests that may run together, since remove_all deletes whatever
    // an earlier caller left there. An empty name would mean the scratch root itself.
    std::filesystem::path dir = std::filesystem::path(KX_BINARY_DIR) / "scratch" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

bool join_media(const std::string &path, const std::vector<std::string> &names)
{
    std::ofstream out(path, std::ios::binary);
    for (const std::string &name : names) {
        std::ifstream in(media(name), std::ios::binary);
        // Inserting a stream buffer that yields no characters sets failbit, so an empty input also
        // returns false. The output written so far stays at path.
        if (!in.good() || !(out << in.rdbuf()))
            return false;
    }
    return out.good();
}

std::string copy_media(const std::string &name, const std::vector<std::string> &files)
{
    const std::string dir = scratch_dir(name);
    // copy_file refuses an existing target, so a name listed twice throws.
    for (const std::string &f : files)
        std::filesystem::copy_file(media(f), dir + "/" + f);
    return dir;
}

LogCapture::LogCapture()
{
    standin_log_set_sink(&LogCapture::sink, this);
}

LogCapture::~LogCapture()
{
    // No earlier sink is remembered or put back here.
    standin_log_set_sink(nullptr, nullptr);
}

void LogCapture::sink(void *opaque, int prio, const char *tag, const char *text)
{
    auto *self = static_cast<LogCapture *>(opaque);
    // The text is copied into the line under the lock, so readers on other threads get whole
    // entries.
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({prio, tag, text});
}

std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

size_t LogCapture::count(const std::string &tag, const std::string &needle) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // An empty needle is found in every text, so count("", "") is the number of lines captured.
    for (const auto &line : lines_)
        if ((tag.empty() || line.tag == tag) && line.text.find(needle) != std::string::npos)
            n++;
    return n;
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step)
{
    auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (!pred()) {
        // The last pred() catches a condition that came true between the loop's check and the
        // clock reading. Even a zero timeout evaluates pred.
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(step);
    }
    return true;
}

// A thread in read(2) has the syscall line "0 <fd in hex> ...".
// Under the target's emulator the thread that blocks is the emulator's host
// thread, and /proc shows the host's number for read(2).
#ifdef KX_TEST_HOST_SYS_READ
constexpr long kReadCall = KX_TEST_HOST_SYS_READ;
#else
constexpr long kReadCall = SYS_read;
#endif

bool blocked_reading(pid_t pid, const std::string &path)
{
    // The links under /proc/pid/fd hold resolved paths, so a symlink or relative path would never
    // compare equal. If resolving fails, path is compared as given.
    char *resolved = realpath(path.c_str(), nullptr);
    const std::string want = resolved ? resolved : path;
    free(resolved);
    const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(task_dir.c_str());
    if (!tasks)
        return false;
    bool found = false;
    for (int i = 0; i < 256 && !found; i++) {
        const dirent *e = readdir(tasks);
        if (!e)
            break;
        if (e->d_name[0] == '.')
            continue;
        std::ifstream syscall(task_dir + "/" + e->d_name + "/syscall");
        long number = -1;
        std::string fd_hex;
        // A thread that is running shows a word instead of a number, which fails the extraction
        // and skips it.
        if (!(syscall >> number >> fd_hex) || number != kReadCall)
            continue;
        // Base 16 accepts the 0x prefix: "0x1a" becomes descriptor 26.
        const std::string fd_link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(strtol(fd_hex.c_str(), nullptr, 16));
        char target[4096];
        const ssize_t n = readlink(fd_link.c_str(), target, sizeof(target) - 1);
        found = n > 0 && std::string(target, size_t(n)) == want;
    }
    closedir(tasks);
    return found;
}

bool sleeps_in_futex(pid_t tid)
{
    std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string where;
    return std::getline(wchan, where) && where.find("futex") != std::string::npos;
}

pid_t start_process(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The empty check must come first, because argv[0] is then the null terminator.
    if (args.empty() || posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

void end_process(pid_t *pid)
{
    // kill() treats zero and negative ids as process groups or, for -1, every process it may
    // signal.
    if (*pid <= 0)
        return;
    kill(*pid, SIGKILL);
    int status = 0;
    waitpid(*pid, &status, 0);
    *pid = -1;
}

int free_loopback_port(int type)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return 0;
    // Port 0 lets the kernel choose, and getsockname reads back its choice.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (!bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) &&
        !getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len))
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// /proc/net/tcp names the listening socket ("0A") by inode; one of pid's
// descriptors links to "socket:[inode]" when the socket is its own.
bool listens_on(pid_t pid, int port)
{
    char local[32];
    snprintf(local, sizeof(local), "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Drops the column headings.
    std::getline(table, line);
    std::string inode;
    for (int i = 0; i < 100000 && inode.empty() && std::getline(table, line); i++) {
        std::istringstream fields(line);
        std::string slot, addr, remote, state, queues, timer, retr, uid, timeout, node;
        if (fields >> slot >> addr >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> node &&
            addr == local && state == "0A")
            inode = node;
    }
    if (inode.empty())
        return false;
    const std::string want = "socket:[" + inode + "]";
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(fd_dir.c_str());
    if (!fds)
        return false;
    bool found = false;
    for (int i = 0; i < 65536 && !found; i++) {
        const dirent *e = readdir(fds);
        if (!e)
            break;
        char target[256];
        // readlink adds no terminator, hence the explicit length. It fails on "." and "..", which
        // therefore need no skipping.
        const ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        found = n > 0 && std::string(target, size_t(n)) == want;
    }
    closedir(fds);
    return found;
}

}  // namespace kxtest
