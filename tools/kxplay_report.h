/*
 * What kxplay prints: events as lines (text, or one JSON object each) and
 * the status, as one line redrawn in place on a terminal or one JSON object
 * per interval. Thread-safe; only the main thread calls it in practice.
 */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

namespace kxplay {

// Named values of one event, in order.
class Fields {
public:
    Fields &add(const char *name, int64_t value);
    Fields &add(const char *name, int value) { return add(name, static_cast<int64_t>(value)); }
    Fields &add(const char *name, double value, int decimals = 3);
    Fields &add(const char *name, const std::string &value);
    Fields &add(const char *name, const char *value) { return add(name, std::string(value ? value : "")); }

    std::string json() const;   // ,"a":1,"b":"x"  (leading comma when not empty)
    std::string text() const;   // a=1 b=x

private:
    struct Item {
        std::string name;
        std::string json;
        std::string text;
    };
    std::vector<Item> items_;
};

std::string json_quote(const std::string &text);

class Reporter {
public:
    enum class Mode { kText, kJson };
    Reporter(Mode mode, bool status_line, FILE *out);

    // An event, at t_ms since the player was asked to prepare.
    void event(int64_t t_ms, const char *name, const Fields &fields = Fields());
    // The status: a line in place (text on a terminal) or a JSON object.
    void status(int64_t t_ms, const Fields &fields, const std::string &line);
    // A one-line error: on stderr, and as an event in JSON mode.
    void error(int64_t t_ms, const std::string &message);
    // Ends the status line, if one is shown.
    void finish();

    bool json() const { return mode_ == Mode::kJson; }

private:
    void clear_status_l();

    std::mutex mutex_;
    const Mode mode_;
    const bool status_line_;
    FILE *const out_;
    std::string last_status_;
};

}  // namespace kxplay
