/*
 * Formats values as JSON or plain text and prints them as lines. Each add() stores both renderings
 * of a value at once, so the Reporter picks json() or text() by its mode. One mutex covers the
 * output and last_status_, the copy of the status line on screen, which lets an event erase that
 * line, print itself and draw the line again beneath.
 */
#include "kxplay_report.h"

#include <math.h>

namespace kxplay {

std::string json_quote(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

Fields &Fields::add(const char *name, int64_t value)
{
    const std::string v = std::to_string(value);
    items_.push_back({name, v, v});
    return *this;
}

Fields &Fields::add(const char *name, double value, int decimals)
{
    char buf[64];
    // JSON has no NaN or infinity, so either is written as 0.
    if (!isfinite(value))
        value = 0;
    snprintf(buf, sizeof(buf), "%.*f", decimals, value);
    items_.push_back({name, buf, buf});
    return *this;
}

Fields &Fields::add(const char *name, const std::string &value)
{
    items_.push_back({name, json_quote(value), value});
    return *this;
}

std::string Fields::json() const
{
    std::string out;
    for (const Item &i : items_)
        out += "," + json_quote(i.name) + ":" + i.json;
    return out;
}

std::string Fields::text() const
{
    std::string out;
    for (const Item &i : items_) {
        if (!out.empty())
            out += ' ';
        out += i.name + "=" + i.text;
    }
    return out;
}

// status_line_ can be true only in text mode, so the other methods need not test the mode before
// using terminal escapes.
Reporter::Reporter(Mode mode, bool status_line, FILE *out)
    : mode_(mode), status_line_(status_line && mode == Mode::kText), out_(out)
{
}

// Caller holds mutex_. Erases the line on screen but keeps last_status_, so event() can redraw it.
void Reporter::clear_status_l()
{
    if (status_line_ && !last_status_.empty())
        fputs("\r\x1b[K", out_);
}

void Reporter::event(int64_t t_ms, const char *name, const Fields &fields)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode_ == Mode::kJson) {
        fprintf(out_, "{\"t_ms\":%lld,\"event\":%s%s}\n", static_cast<long long>(t_ms),
                json_quote(name).c_str(), fields.json().c_str());
    } else {
        clear_status_l();
        const std::string text = fields.text();
        // A t_ms of 1234 prints as [  1.234].
        fprintf(out_, "[%7.3f] %s%s%s\n", t_ms / 1000.0, name, text.empty() ? "" : " ", text.c_str());
        if (status_line_ && !last_status_.empty())
            fputs(last_status_.c_str(), out_);
    }
    fflush(out_);
}

void Reporter::status(int64_t t_ms, const Fields &fields, const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode_ == Mode::kJson) {
        fprintf(out_, "{\"t_ms\":%lld,\"event\":\"status\"%s}\n", static_cast<long long>(t_ms),
                fields.json().c_str());
    } else if (status_line_) {
        last_status_ = line;
        fprintf(out_, "\r\x1b[K%s", line.c_str());
    } else {
        // Text mode without a status line prints no status at all.
        return;
    }
    fflush(out_);
}

void Reporter::error(int64_t t_ms, const std::string &message)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clear_status_l();
        if (status_line_ && !last_status_.empty()) {
            // Pushes the erase out before the message goes to stderr, a separate stream.
            fflush(out_);
            last_status_.clear();
        }
        fprintf(stderr, "kxplay: %s\n", message.c_str());
        fflush(stderr);
    }
    // event() takes mutex_ itself and the mutex is not recursive, so the block above must release
    // it first.
    if (mode_ == Mode::kJson)
        event(t_ms, "error", Fields().add("message", message));
}

void Reporter::finish()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_line_ && !last_status_.empty()) {
        fputc('\n', out_);
        fflush(out_);
        // Emptying it makes a second finish() print nothing.
        last_status_.clear();
    }
}

}  // namespace kxplay
