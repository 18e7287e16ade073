/*
 * Runs the player as a child process with its stdout and stderr on pipes, and turns each stdout
 * line into an event that tests can look up by name. One thread does it all: a poll loop reads
 * both pipes, parses complete lines, sends SIGINT when the options ask for it and enforces the
 * deadline. Once both pipes are closed the child is reaped and its status becomes the exit code.
 * The lookups and the failure text work on the events collected that way.
 */
#include "e2e_support.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

void skip_ws(const std::string &s, size_t *i)
{
    while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t'))
        ++*i;
}

// Reads a quoted string starting at *i and leaves *i just past the closing quote. False means no
// opening quote, a cut-off escape or no closing quote; *out may then hold a partial value.
bool parse_string(const std::string &s, size_t *i, std::string *out)
{
    if (*i >= s.size() || s[*i] != '"')
        return false;
    ++*i;
    out->clear();
    while (*i < s.size()) {
        const char c = s[(*i)++];
        if (c == '"')
            return true;
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (*i >= s.size())
            return false;
        const char e = s[(*i)++];
        switch (e) {
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u':
            if (*i + 4 > s.size())
                return false;
            *out += static_cast<char>(strtol(s.substr(*i, 4).c_str(), nullptr, 16));
            *i += 4;
            break;
        default: *out += e; break;
        }
    }
    return false;
}

}  // namespace

// An absent key and a stored empty string look the same to the caller, and a key that holds a
// number is not found here.
std::string JsonEvent::str(const std::string &key) const
{
    auto it = strings.find(key);
    return it == strings.end() ? std::string() : it->second;
}

double JsonEvent::num(const std::string &key, double dflt) const
{
    auto it = numbers.find(key);
    return it == numbers.end() ? dflt : it->second;
}

// Fills a local event and moves it to *out only on success, so a rejected line leaves *out
// untouched. Text after the closing brace is not looked at.
bool parse_json_line(const std::string &line, JsonEvent *out)
{
    JsonEvent e;
    size_t i = 0;
    skip_ws(line, &i);
    if (i >= line.size() || line[i++] != '{')
        return false;
    for (;;) {
        skip_ws(line, &i);
        // Ends an empty object, and also one whose last pair is followed by a comma.
        if (i < line.size() && line[i] == '}')
            break;
        std::string key;
        if (!parse_string(line, &i, &key))
            return false;
        skip_ws(line, &i);
        if (i >= line.size() || line[i++] != ':')
            return false;
        skip_ws(line, &i);
        if (i < line.size() && line[i] == '"') {
            std::string value;
            if (!parse_string(line, &i, &value))
                return false;
            // A repeated key keeps its last value.
            e.strings[key] = value;
        } else {
            char *end = nullptr;
            const double v = strtod(line.c_str() + i, &end);
            // No digits consumed means the value is no number: true, null, arrays and nested
            // objects are rejected here, which keeps events flat.
            if (end == line.c_str() + i)
                return false;
            i = static_cast<size_t>(end - line.c_str());
            e.numbers[key] = v;
        }
        skip_ws(line, &i);
        if (i < line.size() && line[i] == ',') {
            i++;
            continue;
        }
        if (i < line.size() && line[i] == '}')
            break;
        return false;
    }
    *out = std::move(e);
    return true;
}

std::vector<JsonEvent> PlayRun::all(const std::string &name) const
{
    std::vector<JsonEvent> out;
    for (const JsonEvent &e : events)
        if (e.name() == name)
            out.push_back(e);
    return out;
}

// The pointer refers into events, so it is valid only while the run exists and events is not
// changed.
const JsonEvent *PlayRun::first(const std::string &name) const
{
    for (const JsonEvent &e : events)
        if (e.name() == name)
            return &e;
    return nullptr;
}

const JsonEvent *PlayRun::last(const std::string &name) const
{
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->name() == name)
            return &*it;
    return nullptr;
}

std::string PlayRun::describe() const
{
    std::string out = "exit " + std::to_string(exit_code) + (timed_out ? " (timed out)" : "") + "\nevents:";
    for (const JsonEvent &e : events) {
        if (e.name() == "status")
            continue;
        out += " " + e.name() + "@" + std::to_string(e.t_ms());
    }
    if (const JsonEvent *s = last("status"))
        out += "\nlast status: position " + std::to_string(s->num("position_ms")) + " state " + s->str("state");
    // Only the first 4000 bytes of stderr are shown.
    return out + "\nstderr:\n" + err.substr(0, 4000);
}

PlayRun run_kxplay(const std::vector<std::string> &args, const RunOptions &options)
{
    PlayRun run;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return run;
    std::vector<std::string> argv_s = {KXPLAY_PATH, "--json"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers refer to the strings in argv_s, which must not change or grow between here and
    // execv.
    for (std::string &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the copy, so stdout and stderr survive execv while the
        // original pipe ends close.
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // The parent must drop its write ends, or read would never report end of file and the loop
    // would last until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return run;
    }

    const Clock::time_point deadline = Clock::now() + options.timeout;
    Clock::time_point interrupt_at = Clock::time_point::max();
    Clock::time_point interrupted_at = Clock::time_point::max();
    Clock::time_point ended_at = Clock::time_point::max();
    std::string out_buf;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            run.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // Not asked again once SIGINT was sent, so the predicate triggers one signal.
        if (interrupted_at == Clock::time_point::max() && options.interrupt_when && options.interrupt_when(pid))
            interrupt_at = now;
        if (now >= interrupt_at) {
            kill(pid, SIGINT);
            interrupted_at = now;
            interrupt_at = Clock::time_point::max();
        }
        // poll ignores negative descriptors, so a closed stream no longer wakes it. The 20 ms
        // limit keeps the deadline and the interrupt checks running while the child is silent.
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        // After EINTR revents are still 0, so neither pipe is read in that round.
        if (poll(fds, 2, 20) < 0 && errno != EINTR)
            break;
        char buf[4096];
        // POLLHUP can come without POLLIN; the read then returns 0 and marks the stream closed.
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) {
            const ssize_t n = read(out_pipe[0], buf, sizeof(buf));
            if (n <= 0) {
                out_open = false;
            } else {
                out_buf.append(buf, static_cast<size_t>(n));
                size_t nl;
                // A read may end inside a line, so the rest stays in out_buf for the next one:
                // "{..}\n{.." yields one event now.
                while ((nl = out_buf.find('\n')) != std::string::npos) {
                    const std::string line = out_buf.substr(0, nl);
                    out_buf.erase(0, nl + 1);
                    JsonEvent e;
                    if (parse_json_line(line, &e)) {
                        if (e.name() == "prepared" && options.interrupt_after_prepared.count() > 0)
                            interrupt_at = Clock::now() + options.interrupt_after_prepared;
                        if (e.name() == "end" && ended_at == Clock::time_point::max())
                            ended_at = Clock::now();
                        if (options.on_event)
                            options.on_event(e);
                        // Moved last, because the checks and the callback above still use e.
                        run.events.push_back(std::move(e));
                    } else if (!line.empty()) {
                        run.bad_lines.push_back(line);
                    }
                }
            }
        }
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) {
            const ssize_t n = read(err_pipe[0], buf, sizeof(buf));
            if (n <= 0)
                err_open = false;
            else
                run.err.append(buf, static_cast<size_t>(n));
        }
    }
    if (interrupted_at != Clock::time_point::max() && !run.timed_out) {
        // Without an "end" event the time runs to the close of both outputs.
        const Clock::time_point end = ended_at != Clock::time_point::max() ? ended_at : Clock::now();
        run.ended_ms_after_interrupt = std::chrono::duration_cast<std::chrono::milliseconds>(end - interrupted_at).count();
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    // Bounded: a child that closed its outputs but does not end is killed.
    int status = 0;
    // Also reaps the child killed in the loop above. The deadline is the same one, so reading and
    // waiting share a single time-out.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            run.timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    // A child ended by SIGKILL (9) gives 137; a failed execv gives 127.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace e2e
