/*
 * A FIFO through which a test feeds media to the player at its own pace:
 * the player's reads wait for what the test writes, and end when the test
 * closes its end.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <string>

namespace kxtest {

// A FIFO at path (made when it is not there) whose writing end the test
// holds. It is opened read-write, so neither the test's open nor the
// player's waits for the other, and bytes written before the player opens
// it wait in the pipe. Every write is bounded: a reader that takes nothing
// for the feed's time-out (stretched by kTimeScale) fails it.
class FifoFeed {
public:
    explicit FifoFeed(const std::string &path,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
    // Closes the test's end, so that a read blocked on the FIFO (which sees
    // no interrupt) ends before the player stops.
    ~FifoFeed();
    FifoFeed(const FifoFeed &) = delete;
    FifoFeed &operator=(const FifoFeed &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }
    // Writes bytes from..to of the file (the whole file by default); false
    // when the file cannot be read, the range is empty, a write fails or the
    // reader takes nothing for the time-out.
    bool write_file(const std::string &file, size_t from = 0, size_t to = SIZE_MAX);
    // The reader sees the end of the input.
    void close_end();

private:
    std::string path_;
    std::chrono::milliseconds timeout_;
    int fd_ = -1;
};

}  // namespace kxtest
