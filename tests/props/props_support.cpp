/*
 * Sets up a playback session by hand inside a headless player and counts the process's threads by
 * reading Linux's /proc. Setup problems are recorded as test failures without stopping the
 * constructor's caller.
 */
#include "props_support.h"

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/ff_pipeline.h"
#include "kxtest.h"

namespace kxprops {

OpenedSession::OpenedSession(const std::string &file, bool prepared, kxtest::HeadlessOptions options)
    : engine_(options)
{
    FFPlayer *ffp = engine_.ffp();
    ffp->aout = ffpipeline_open_audio_output(ffp->pipeline, ffp);
    EXPECT_NE(ffp->aout, nullptr);
    PlaybackSession *is = ffp::session_create(3);
    EXPECT_NE(is, nullptr);
    if (!is)
        return;
    const std::string path = kxtest::media(file);
    if (avformat_open_input(&is->ic, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(is->ic, nullptr) < 0)
        ADD_FAILURE() << "cannot open " << path;
    // A failed open leaves ic NULL, hence the check in the condition.
    for (unsigned i = 0; is->ic && i < is->ic->nb_streams; i++)
        is->ic->streams[i]->discard = AVDISCARD_ALL;
    is->prepared = prepared ? 1 : 0;
    ffp->is = is;
}

int threads_named(const std::string &name)
{
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string thread_name;
        // Linux keeps at most 15 characters of a thread name, so a longer name never matches. A
        // thread that ended meanwhile gives no line and is not counted.
        if (std::getline(comm, thread_name) && thread_name == name)
            count++;
    }
    closedir(dir);
    return count;
}

int settled_threads_named(const std::string &name, int expected)
{
    using namespace std::chrono_literals;
    kxtest::wait_until([&] { return threads_named(name) == expected; }, 3000ms);
    std::this_thread::sleep_for(50ms);
    // Counted afresh, so a second thread that appears during the pause gives 2 where 1 was
    // expected.
    return threads_named(name);
}

}  // namespace kxprops
