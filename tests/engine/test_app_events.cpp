#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/ff_log.h"
#include "io/zuq_io.h"
#include "engine/ff_player.h"
#include "kxtest.h"
#include "platform/sdl_fourcc.h"

namespace {

struct Injected {
    void *opaque;
    int what;
    void *data;
    size_t size;
};

std::mutex g_mutex;
std::vector<Injected> g_injected;
int g_answer = 0;

int record_inject(void *opaque, int what, void *data, size_t size)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_injected.push_back({opaque, what, data, size});
    return g_answer;
}

class AppEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        ffp_global_init();
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_injected.clear();
            g_answer = 0;
        }
        zuqmp_global_set_inject_callback(record_inject);
        ffp = ffp_create();
        ASSERT_NE(ffp, nullptr);
        EXPECT_EQ(ffp_set_inject_opaque(ffp, &host), nullptr);
        ASSERT_NE(ffp->app_ctx, nullptr);
        ASSERT_EQ(ffp->app_ctx->opaque, ffp);
        ASSERT_EQ(ffp->app_ctx->event_callback, ffp_on_app_event);
    }
    void TearDown() override
    {
        ffp_destroy(ffp);
        zuqmp_global_set_inject_callback(nullptr);
    }

    size_t injected()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_injected.size();
    }

    int host = 0;
    FFPlayer *ffp = nullptr;
};

TEST_F(AppEvents, TrafficCountsOnlyPositiveReads)
{
    struct Case {
        int bytes;
        size_t size;
        int64_t total_after;
    } cases[] = {
        {1000, sizeof(AVApplicationTrafficEvent), 1000},
        {0, sizeof(AVApplicationTrafficEvent), 1000},
        {-5, sizeof(AVApplicationTrafficEvent), 1000},
        {500, sizeof(AVApplicationTrafficEvent) - 4, 1000},  // not the record it claims
        {24, sizeof(AVApplicationTrafficEvent), 1024},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        AVApplicationTrafficEvent event = {};
        event.bytes = c.bytes;
        g_answer = 7;
        EXPECT_EQ(ffp_on_app_event(ffp->app_ctx, AVAPP_EVENT_IO_TRAFFIC, &event, c.size), 7);
        EXPECT_EQ(ffp->stat.traffic_bytes.load(), c.total_after) << c.bytes;
        // Every event reaches the host, with the same arguments.
        ASSERT_EQ(injected(), ++n);
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_EQ(g_injected.back().opaque, &host);
        EXPECT_EQ(g_injected.back().what, AVAPP_EVENT_IO_TRAFFIC);
        EXPECT_EQ(g_injected.back().data, &event);
        EXPECT_EQ(g_injected.back().size, c.size);
    }
    // The meter saw the two positive reads (its speed needs time to pass).
    std::lock_guard<std::mutex> lock(ffp->stat.tcp_read_mutex);
    EXPECT_EQ(ffp->stat.tcp_read_sampler.last_profile_quantity, 1024);
}

TEST_F(AppEvents, ReadAheadStatisticIsCopied)
{
    AVApplicationAsyncStatistic statistic = {};
    statistic.size = sizeof(statistic);
    statistic.buf_backwards = 11;
    statistic.buf_forwards = 22;
    statistic.buf_capacity = 33;
    ffp_on_app_event(ffp->app_ctx, AVAPP_EVENT_ASYNC_STATISTIC, &statistic, sizeof(statistic));
    EXPECT_EQ(ffp->stat.buf_backwards.load(), 11);
    EXPECT_EQ(ffp->stat.buf_forwards.load(), 22);
    EXPECT_EQ(ffp->stat.buf_capacity.load(), 33);
    EXPECT_EQ(injected(), 1u);
}

TEST_F(AppEvents, MissingPiecesSendNothing)
{
    AVApplicationTrafficEvent event = {};
    event.bytes = 100;
    AVApplicationContext orphan = {};  // no owner
    EXPECT_EQ(ffp_on_app_event(nullptr, AVAPP_EVENT_IO_TRAFFIC, &event, sizeof(event)), 0);
    EXPECT_EQ(ffp_on_app_event(ffp->app_ctx, AVAPP_EVENT_IO_TRAFFIC, nullptr, sizeof(event)), 0);
    EXPECT_EQ(ffp_on_app_event(&orphan, AVAPP_EVENT_IO_TRAFFIC, &event, sizeof(event)), 0);
    ffp->inject_opaque = nullptr;
    EXPECT_EQ(ffp_on_app_event(ffp->app_ctx, AVAPP_EVENT_IO_TRAFFIC, &event, sizeof(event)), 0);
    EXPECT_EQ(injected(), 0u);
    EXPECT_EQ(ffp->stat.traffic_bytes.load(), 0);
}

TEST_F(AppEvents, FrameworkSendersReachTheEngine)
{
    int obj;
    EXPECT_EQ(av_application_did_io_tcp_read(ffp->app_ctx, &obj, 4096, 10, AVAPP_TRAFFIC_KIND_VIDEO), 0);
    EXPECT_EQ(ffp->stat.traffic_bytes.load(), 4096);
    g_answer = -3;
    EXPECT_EQ(av_application_on_tcp_will_open(ffp->app_ctx), -3);
    ASSERT_EQ(injected(), 2u);
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_injected[1].what, AVAPP_CTRL_WILL_TCP_OPEN);
}

TEST_F(AppEvents, ManyThreadsAtOnce)
{
    constexpr int kThreads = 4;
    constexpr int kEvents = 500;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++)
        senders.emplace_back([this] {
            int obj;
            for (int i = 0; i < kEvents; i++)
                av_application_did_io_tcp_read(ffp->app_ctx, &obj, 2, 0, AVAPP_TRAFFIC_KIND_AUDIO);
        });
    for (auto &t : senders)
        t.join();
    EXPECT_EQ(ffp->stat.traffic_bytes.load(), 2 * kThreads * kEvents);
}

// Open connections and option copies hold the context's address: a new
// opaque keeps the context, and the next event reaches the host with it.
TEST_F(AppEvents, ReplacingTheInjectOpaqueKeepsTheContext)
{
    AVApplicationContext *context = ffp->app_ctx;
    int other;
    EXPECT_EQ(ffp_set_inject_opaque(ffp, &other), &host);
    EXPECT_EQ(ffp->inject_opaque.load(), &other);
    EXPECT_EQ(ffp->app_ctx, context);
    EXPECT_EQ(ffp->app_ctx->opaque, ffp);
    EXPECT_EQ(ffp->app_ctx->event_callback, ffp_on_app_event);
    const AVDictionaryEntry *e = av_dict_get(ffp->format_opts, FFP_OPT_KEY_APPLICATION, nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(strtoll(e->value, nullptr, 10), (long long)(intptr_t)context);

    EXPECT_EQ(av_application_on_tcp_will_open(context), 0);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ASSERT_EQ(g_injected.size(), 1u);
        EXPECT_EQ(g_injected[0].opaque, &other);
    }
    EXPECT_EQ(ffp_set_inject_opaque(nullptr, &other), nullptr);
}

// A sender on another thread while the host replaces the opaque: each event
// reaches the host with one of the two opaques, never a freed context.
TEST_F(AppEvents, ReplacingTheOpaqueWhileEventsArrive)
{
    AVApplicationContext *context = ffp->app_ctx;
    int other;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (int i = 0; i < 2000 && !stop.load(); i++)
            av_application_on_tcp_will_open(context);
    });
    for (int i = 0; i < 200; i++)
        ffp_set_inject_opaque(ffp, (i & 1) ? &host : &other);
    stop = true;
    sender.join();
    EXPECT_EQ(ffp->app_ctx, context);
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Injected &event : g_injected)
        EXPECT_TRUE(event.opaque == &host || event.opaque == &other);
}

TEST_F(AppEvents, IoCacheStatistic)
{
    const int64_t figures[5] = {1, 2, 3, 4, -1};
    struct Case {
        int event;
        int size;
        bool io_opaque;
        bool copied;
    } cases[] = {
        {4099, 40, true, true},
        {4099, 32, true, false},
        {4098, 40, true, false},
        {4099, 40, false, false},
    };
    for (const Case &c : cases) {
        ffp->stat.reset();
        ffp->zuqio_inject_opaque = c.io_opaque ? &host : nullptr;
        ffp_on_io_cache_statistic(ffp, c.event, figures, c.size);
        const IoCacheStatistic &io = ffp->stat.io_cache;
        int64_t got[5] = {io.physical_pos, io.cached_ahead, io.writer_pos, io.cached_total, io.source_size};
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(got[i], c.copied ? figures[i] : 0) << c.event << " " << c.size << " " << i;
    }
    ffp_on_io_cache_statistic(nullptr, 4099, figures, 40);
    ffp_on_io_cache_statistic(ffp, 4099, nullptr, 40);
}

TEST(Setters, OverlayFormat)
{
    kxtest::LogCapture log;
    ffp_global_init();
    FFPlayer *ffp = ffp_create();
    ASSERT_NE(ffp, nullptr);
    struct Case {
        uint32_t fourcc;
        bool accepted;
    } cases[] = {
        {SDL_FCC_I420, true}, {SDL_FCC_YV12, true}, {SDL_FCC_RV32, true}, {SDL_FCC__GLES2, true},
        {SDL_FCC_RV24, true}, {SDL_FCC_RV16, true}, {SDL_FOURCC('N', 'V', '1', '2'), false},
        {SDL_FCC__AMC, false}, {0, false},
    };
    for (const Case &c : cases) {
        ffp->overlay_format = SDL_FCC_RV32;
        size_t errors = log.count(FFP_LOG_TAG, "ffp_set_overlay_format: unknown chroma fourcc");
        ffp_set_overlay_format(ffp, c.fourcc);
        EXPECT_EQ(ffp->overlay_format, c.accepted ? c.fourcc : SDL_FCC_RV32) << c.fourcc;
        EXPECT_EQ(log.count(FFP_LOG_TAG, "ffp_set_overlay_format: unknown chroma fourcc") - errors,
                  c.accepted ? 0u : 1u);
    }
    ffp_set_overlay_format(nullptr, SDL_FCC_I420);
    ffp_destroy(ffp);
}

TEST(Setters, CodecInfoRateAndVolume)
{
    FFPlayer *ffp = ffp_create();
    ASSERT_NE(ffp, nullptr);
    char *out = reinterpret_cast<char *>(&out);
    EXPECT_EQ(ffp_get_video_codec_info(ffp, nullptr), -1);
    EXPECT_EQ(ffp_get_video_codec_info(ffp, &out), 0);
    EXPECT_EQ(out, nullptr);
    ffp->audio_codec_info = av_strdup("avcodec, aac");
    EXPECT_EQ(ffp_get_audio_codec_info(ffp, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "avcodec, aac");
    EXPECT_NE(out, ffp->audio_codec_info);
    free(out);
    EXPECT_EQ(ffp_get_audio_codec_info(nullptr, &out), -1);

    ffp_set_playback_rate(ffp, 1.5f);
    EXPECT_FLOAT_EQ(ffp->playback_rate.load(), 1.5f);
    EXPECT_EQ(ffp->playback_rate_changed.load(), 1);
    ffp_set_playback_volume(ffp, 0.25f);
    EXPECT_FLOAT_EQ(ffp->playback_volume.load(), 0.25f);
    EXPECT_EQ(ffp->playback_volume_changed.load(), 1);
    ffp_set_playback_rate(nullptr, 2.0f);
    ffp_set_playback_volume(nullptr, 2.0f);
    ffp_destroy(ffp);
    ffp_destroy(nullptr);
    ffp_destroy_p(nullptr);
}

TEST(Setters, PostedObjectsAreReleasedWhenDropped)
{
    FFPlayer *ffp = ffp_create();
    ASSERT_NE(ffp, nullptr);
    // The queue is aborted until the first prepare: the text must not leak.
    ffp_post_msg_obj(ffp, FFP_MSG_SUBTITLE_TEXT, 0, 0, av_strdup("hello"), av_free);
    ffp_msg_queue_start(&ffp->msg_queue);
    ffp_post_msg_obj(ffp, FFP_MSG_SUBTITLE_TEXT, 0, 0, av_strdup("queued"), av_free);
    ffp_post_msg_value(ffp, FFP_MSG_BUFFERING_PROGRESS, 40);
    ffp_post_msg_args(ffp, FFP_MSG_VIDEO_SIZE_CHANGED, 320, 240);
    ffp_post_msg_obj(nullptr, FFP_MSG_SUBTITLE_TEXT, 0, 0, av_strdup("nobody"), av_free);
    PlayerMessage msg;
    ASSERT_EQ(ffp_msg_queue_get(&ffp->msg_queue, &msg, 0), 1);
    EXPECT_EQ(msg.what, FFP_MSG_FLUSH);
    ASSERT_EQ(ffp_msg_queue_get(&ffp->msg_queue, &msg, 0), 1);
    EXPECT_EQ(msg.what, FFP_MSG_SUBTITLE_TEXT);
    EXPECT_STREQ(static_cast<char *>(msg.obj), "queued");
    ffp_msg_release_obj(&msg);
    ASSERT_EQ(ffp_msg_queue_get(&ffp->msg_queue, &msg, 0), 1);
    EXPECT_EQ(msg.param1, 0);
    EXPECT_EQ(msg.param2, 40);
    ffp_destroy(ffp);  // the size message is still queued and goes with it
}

}  // namespace
