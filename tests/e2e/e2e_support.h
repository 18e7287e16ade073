// Runs kxplay as a child process and reads back its JSON events.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// One JSON object of kxplay's output: flat, strings and numbers.
struct JsonEvent {
    std::map<std::string, std::string> strings;
    std::map<std::string, double> numbers;

    std::string name() const { return str("event"); }
    std::string str(const std::string &key) const;
    double num(const std::string &key, double dflt = -1) const;
    int64_t t_ms() const { return static_cast<int64_t>(num("t_ms")); }
};

// Parses one line; false when it is not a flat JSON object.
bool parse_json_line(const std::string &line, JsonEvent *out);

struct PlayRun {
    int exit_code = -1;          // or 128 + signal
    bool timed_out = false;
    std::vector<JsonEvent> events;
    std::vector<std::string> bad_lines;  // stdout lines that were not JSON
    std::string err;             // stderr
    // From the SIGINT to the "end" event (to the outputs' close without one):
    // the player's own work, not the process teardown after it.
    int64_t ended_ms_after_interrupt = -1;

    std::vector<JsonEvent> all(const std::string &name) const;
    const JsonEvent *first(const std::string &name) const;
    const JsonEvent *last(const std::string &name) const;
    size_t count(const std::string &name) const { return all(name).size(); }
    // For messages in test failures.
    std::string describe() const;
};

struct RunOptions {
    std::chrono::milliseconds timeout{60000};
    // SIGINT this long after the "prepared" event was read; 0: never.
    std::chrono::milliseconds interrupt_after_prepared{0};
    // Polled with the player's process id while it runs: SIGINT once it
    // returns true.
    std::function<bool(pid_t)> interrupt_when;
    // Called on the test's thread for each event as it is read.
    std::function<void(const JsonEvent &)> on_event;
};

// Runs kxplay --json <args...>; kills it when the time-out passes.
PlayRun run_kxplay(const std::vector<std::string> &args, const RunOptions &options = {});

}  // namespace e2e
