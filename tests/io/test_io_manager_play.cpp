// The IO manager under a playing engine: "zuqio:" URLs through the player's
// own manager, the host's sharing and reconnect requests on another thread
// meanwhile, a new IO handle while a session reads, and the statistics the
// engine's properties show.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

extern "C" {
#include "libavutil/application.h"
}

#include "../support/range_http_server.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "io/zuq_io.h"
#include "kxtest.h"
#include "read_support.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 30000ms;

std::atomic<int> g_controls{0};

// The host: asks for every retry the hooks offer.
int handle_retries(void *, int what, void *data, size_t size)
{
    if (what == AVAPP_CTRL_WILL_HTTP_OPEN && size == sizeof(AVApplicationIoControl)) {
        static_cast<AVApplicationIoControl *>(data)->is_handled = 1;
        g_controls.fetch_add(1);
    }
    return 0;
}

struct InjectGuard {
    InjectGuard() { ffp_global_set_inject_callback(handle_retries); }
    ~InjectGuard() { ffp_global_set_inject_callback(nullptr); }
};

bool ended(const kxread::Msg &m)
{
    return m.what == FFP_MSG_COMPLETED || m.what == FFP_MSG_ERROR;
}

// Playback through the http hook while the host toggles sharing and asks for
// immediate reconnects (the threaded case ThreadSanitizer watches).
TEST(IoManagerPlay, PlaysThroughTheHttpHookWhileTheHostTogglesSharing)
{
    const std::filesystem::path file = kxtest::media("e2e_h264_aac_3s.mp4");
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    kxtest::RangeHttpServer server(file.parent_path().string());
    ASSERT_NE(server.port(), 0);
    const std::string dir = kxtest::scratch_dir("io_manager_play_share");

    InjectGuard inject;
    kxread::Engine e;
    FFPlayer *ffp = e.ffp();
    int host = 0;
    ffp_set_inject_opaque(ffp, &host);
    ffp_set_zuqio_inject_opaque(ffp, &host);
    ASSERT_NE(ffp->zuqio_manager, nullptr);
    ASSERT_EQ(ffp_set_option(ffp, FFP_OPT_CATEGORY_FORMAT, "cache_map_path", (dir + "/cache.map").c_str()), 0);
    g_controls.store(0);

    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread toggler([&] {
        for (int i = 0; i < 400 && !done.load(); i++) {
            ffp_set_property_int64(ffp, 20210, 1);
            ffp_set_property_int64(ffp, 20210, 0);
            if (i % 8 == 0)
                ffp_set_property_int64(ffp, 20211, 1);
            rounds.fetch_add(1);
            std::this_thread::yield();
        }
    });
    ASSERT_EQ(e.prepare("zuqio:httphook:ffio:" + server.url(file.filename().string())), 0);
    const bool finished = e.pump_until(ended, kWait);
    done.store(true);
    toggler.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(e.count(FFP_MSG_ERROR), 0);
    EXPECT_EQ(e.count(FFP_MSG_COMPLETED), 1);
    EXPECT_GT(rounds.load(), 0);
    EXPECT_GT(g_controls.load(), 0) << "the hook asked the host";
    e.stop();
}

// A new IO handle during playback leaves the session's manager in place; the
// next prepare makes the new one.
TEST(IoManagerPlay, ANewIoHandleDuringPlaybackWaitsForTheNextPrepare)
{
    const std::string file = kxtest::media("e2e_h264_aac_3s.mp4");
    kxread::Engine e;
    FFPlayer *ffp = e.ffp();
    int host = 0, other = 0;
    ffp_set_zuqio_inject_opaque(ffp, &host);
    ZuqIOManagerContext *first = ffp->zuqio_manager;
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(e.prepare("zuqio:ffio:file:" + file), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));

    EXPECT_EQ(ffp_set_zuqio_inject_opaque(ffp, &other), &host);
    EXPECT_EQ(ffp->zuqio_manager, first);
    EXPECT_TRUE(zuqio_manager_is_live(first));
    EXPECT_EQ(ffp->zuqio_manager_renew, 1);
    // The read thread goes back to the manager for the seek.
    ASSERT_EQ(ffp_seek_to_l(ffp, 0), 0);
    ASSERT_TRUE(e.pump_until(ended, kWait));
    EXPECT_EQ(e.count(FFP_MSG_ERROR), 0);
    EXPECT_GE(e.count(FFP_MSG_SEEK_COMPLETE), 1);
    e.stop();

    ffp_msg_queue_start(&ffp->msg_queue);
    ASSERT_EQ(e.prepare("zuqio:ffio:file:" + file), 0);
    EXPECT_EQ(ffp->zuqio_manager_renew, 0);
    ASSERT_NE(ffp->zuqio_manager, nullptr);
    EXPECT_TRUE(zuqio_manager_is_live(ffp->zuqio_manager));
    ASSERT_TRUE(e.pump_until(ended, kWait));
    EXPECT_EQ(e.count(FFP_MSG_ERROR), 0);
    e.stop();
}

// The manager's statistic event reaches the engine's properties.
TEST(IoManagerPlay, CacheStatisticsShowInTheProperties)
{
    kxread::Engine e;
    FFPlayer *ffp = e.ffp();
    int host = 0;
    ffp_set_zuqio_inject_opaque(ffp, &host);
    ASSERT_NE(ffp->zuqio_manager, nullptr);
    ZuqIOCacheStatistic rec = {1205, 1206, 1207, 1208, -1};
    EXPECT_EQ(zuqio_application_on_cache_statistic(ffp->zuqio_manager->application, &rec), 0);
    const int64_t expected[5] = {1205, 1206, 1207, 1208, -1};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(ffp_get_property_int64(ffp, 20205 + i, -77), expected[i]) << 20205 + i;
    EXPECT_EQ(ffp_on_zuqio_app_event(nullptr, 4099, &rec, 40), 0);
}

}  // namespace
