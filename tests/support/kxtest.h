/*
 * Shared helpers of the tests: generated media, captured log lines, bounded
 * waits.
 */
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

namespace kxtest {

// Path of a file made from tests/media/media.list.
std::string media(const std::string &name);
// A fresh empty folder under the build tree for this test's own files.
std::string scratch_dir(const std::string &name);
// Writes the generated files `names` one after another into a new file at
// path, as one stream cut into segments; false when one cannot be read.
bool join_media(const std::string &path, const std::vector<std::string> &names);
// A fresh scratch folder (as scratch_dir(name)) holding copies of the
// generated files `files` under their own names, for a server to serve; its
// path. A file that cannot be copied throws (and fails the test).
std::string copy_media(const std::string &name, const std::vector<std::string> &files);

struct LogLine {
    int prio;
    std::string tag;
    std::string text;
};

// Collects every Android log line written while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const;
    // Lines whose tag equals tag (empty: any) and whose text contains needle.
    size_t count(const std::string &tag, const std::string &needle) const;

private:
    static void sink(void *opaque, int prio, const char *tag, const char *text);
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

#ifndef KX_TEST_TIME_SCALE
#define KX_TEST_TIME_SCALE 1
#endif
// How much slower than the host the tests run: 1 here, more under the
// target's emulator. Deadlines that only bound a hang are stretched by it
// (wait_until does so itself); what a test asserts never is.
constexpr int kTimeScale = KX_TEST_TIME_SCALE;
template <class Duration>
constexpr Duration scaled(Duration d) { return d * kTimeScale; }

// What a command line puts before this build's executables to run them:
// the target's emulator in a cross build, else nothing.
#ifdef KX_TEST_EMULATOR
inline const char *exec_prefix() { return KX_TEST_EMULATOR " "; }
#else
inline const char *exec_prefix() { return ""; }
#endif

// Polls pred every step until it holds or timeout (times kTimeScale)
// passes; returns pred().
bool wait_until(const std::function<bool()> &pred,
                std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(5));

// Whether a thread of process pid sits in read(2) on a descriptor of path
// (a FIFO the test feeds): the thread cannot be anywhere else until it is
// given bytes.
bool blocked_reading(pid_t pid, const std::string &path);

// Whether thread tid of this process sleeps in the kernel on a futex (a
// condition or a mutex wait), read from its wait channel.
bool sleeps_in_futex(pid_t tid);

// Starts the program args[0] (looked up in PATH) with args: its process id,
// or -1. end_process() kills a process so started at once and reaps it; it
// clears *pid and takes -1.
pid_t start_process(std::vector<std::string> args);
void end_process(pid_t *pid);

// A port of the socket type (TCP, or UDP with SOCK_DGRAM) free a moment ago
// on 127.0.0.1 (0 when none was found). Another process may take it before
// the caller binds it: check with listens_on (TCP).
int free_loopback_port(int type = SOCK_STREAM);
// Whether process pid holds the socket listening on 127.0.0.1:port, so that
// a connection to the port reaches that process and no other test's server.
bool listens_on(pid_t pid, int port);

}  // namespace kxtest
