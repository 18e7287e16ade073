/*
 * Opens a FIFO without blocking and copies a byte range of a file into it, polling whenever the
 * pipe is full. The feed's own descriptor counts as a writer, so the reader sees no end until
 * close_end.
 */
#include "fifo_feed.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "kxtest.h"

namespace kxtest {

FifoFeed::FifoFeed(const std::string &path, std::chrono::milliseconds timeout) : path_(path), timeout_(timeout)
{
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
        return;
    fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

FifoFeed::~FifoFeed()
{
    close_end();
}

bool FifoFeed::write_file(const std::string &file, size_t from, size_t to)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The default SIZE_MAX becomes the file's size; an unreadable file gives 0, which fails the
    // range test.
    to = std::min(to, data.size());
    if (fd_ < 0 || from >= to)
        return false;
    const int wait_ms = static_cast<int>(scaled(timeout_).count());
    size_t done = from;
    while (done < to) {
        const ssize_t n = write(fd_, data.data() + done, to - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // The pipe is full: wait for the reader, bounded.
        pollfd p{fd_, POLLOUT, 0};
        // The time-out starts anew at each full pipe, so it limits one stall, not the whole
        // transfer.
        if (poll(&p, 1, wait_ms) <= 0)
            return false;
    }
    return true;
}

void FifoFeed::close_end()
{
    if (fd_ >= 0)
        close(fd_);
    // Makes a second call, such as the destructor's, do nothing.
    fd_ = -1;
}

}  // namespace kxtest
