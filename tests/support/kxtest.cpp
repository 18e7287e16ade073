#include "kxtest.h"

#include <standin_log.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace kxtest {

std::string media(const std::string &name)
{
    return std::string(KX_TEST_MEDIA_DIR) + "/" + name;
}

std::string scratch_dir(const std::string &name)
{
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
        if (!in.good() || !(out << in.rdbuf()))
            return false;
    }
    return out.good();
}

LogCapture::LogCapture()
{
    standin_log_set_sink(&LogCapture::sink, this);
}

LogCapture::~LogCapture()
{
    standin_log_set_sink(nullptr, nullptr);
}

void LogCapture::sink(void *opaque, int prio, const char *tag, const char *text)
{
    auto *self = static_cast<LogCapture *>(opaque);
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
    for (const auto &line : lines_)
        if ((tag.empty() || line.tag == tag) && line.text.find(needle) != std::string::npos)
            n++;
    return n;
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace kxtest
