// Properties by id: the answers without a player or session, the figures the
// event handlers and the engine's threads store, and the setters.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "io/zuq_io.h"
#include "engine/ff_player.h"
#include "engine/ff_properties.h"
#include "kxtest.h"

namespace {

constexpr int64_t kDflt = -77;
constexpr float kDfltF = -7.5f;

struct PlayerFree {
    void operator()(FFPlayer *ffp) const { ffp_destroy(ffp); }
};
using PlayerPtr = std::unique_ptr<FFPlayer, PlayerFree>;

PlayerPtr new_player()
{
    ffp_global_init();
    PlayerPtr ffp(ffp_create());
    EXPECT_NE(ffp, nullptr);
    return ffp;
}

const int kIntIds[] = {20001, 20002, 20003, 20004, 20005, 20006, 20007, 20008, 20009, 20010, 20011, 20100,
                       20200, 20201, 20202, 20203, 20204, 20205, 20206, 20207, 20208, 20209, 20300, 20400};
const int kFloatIds[] = {10001, 10002, 10003, 10004, 10005, 10006, 10007};
// Ids that no getter answers: neighbours of real ones and the two set-only
// ids.
const int kUnknownIds[] = {0, -1, 10000, 10008, 20000, 20012, 20099, 20210, 20211, 20401, 30000};

// Without a player every get answers its default, except the audio decoder
// kind; a player without a session answers its own figures (zero at
// creation, rate and volume 1), and the stream indexes stay the default.
TEST(Properties, AnswersWithoutPlayerOrSession)
{
    PlayerPtr fresh = new_player();
    for (FFPlayer *ffp : {static_cast<FFPlayer *>(nullptr), fresh.get()}) {
        SCOPED_TRACE(ffp ? "player without a session" : "no player");
        for (int id : kIntIds) {
            int64_t expected = ffp ? 0 : kDflt;
            if (id == 20004)
                expected = 1;
            else if (id == 20001 || id == 20002 || id == 20011)
                expected = kDflt;
            EXPECT_EQ(ffp_get_property_int64(ffp, id, kDflt), expected) << id;
        }
        for (int id : kFloatIds) {
            float expected = ffp ? 0.0f : kDfltF;
            if (ffp && (id == 10003 || id == 10006))
                expected = 1.0f;
            EXPECT_EQ(ffp_get_property_float(ffp, id, kDfltF), expected) << id;
        }
        for (int id : kUnknownIds) {
            EXPECT_EQ(ffp_get_property_int64(ffp, id, kDflt), kDflt) << id;
            EXPECT_EQ(ffp_get_property_float(ffp, id, kDfltF), kDfltF) << id;
        }
    }
}

// Each id reads its own figure: every figure gets a distinct value through
// the path that writes it in a running player (the event handlers for the
// network and IO figures), and each id must give back exactly its own.
TEST(Properties, EachIdReadsItsOwnFigure)
{
    PlayerPtr player = new_player();
    FFPlayer *ffp = player.get();
    int host = 0;
    ffp_set_inject_opaque(ffp, &host);
    ffp_set_zuqio_inject_opaque(ffp, &host);
    ASSERT_NE(ffp->app_ctx, nullptr);

    PlaybackStatistics &stat = ffp->stat;
    stat.video_decoder_kind = 1;
    stat.video_cache.duration = 105;
    stat.audio_cache.duration = 106;
    stat.video_cache.bytes = 107;
    stat.audio_cache.bytes = 108;
    stat.video_cache.packets = 109;
    stat.audio_cache.packets = 110;
    stat.bit_rate = 1100;
    stat.latest_seek_load_duration = 3000;
    stat.current_play_time = 4000;
    stat.decode_fps = 1.5f;
    stat.output_fps = 2.5f;
    stat.av_delay = 4.5f;
    stat.av_diff = 5.5f;
    stat.drop_frame_rate = 7.5f;

    AVApplicationTrafficEvent traffic{};
    traffic.bytes = 2040;
    EXPECT_EQ(ffp_on_app_event(ffp->app_ctx, AVAPP_EVENT_IO_TRAFFIC, &traffic, sizeof(traffic)), 0);
    AVApplicationAsyncStatistic async{};
    async.size = sizeof(async);
    async.buf_backwards = 201;
    async.buf_forwards = 202;
    async.buf_capacity = 203;
    EXPECT_EQ(ffp_on_app_event(ffp->app_ctx, AVAPP_EVENT_ASYNC_STATISTIC, &async, sizeof(async)), 0);
    const int64_t io_cache[5] = {205, 206, 207, 208, 209};
    ffp_on_io_cache_statistic(ffp, 4099, io_cache, sizeof(io_cache));

    struct IntCase {
        int id;
        int64_t value;
    } int_cases[] = {
        {20003, 1},    {20004, 1},    {20005, 105},  {20006, 106},  {20007, 107},  {20008, 108},
        {20009, 109},  {20010, 110},  {20100, 1100}, {20201, 201},  {20202, 202},  {20203, 203},
        {20204, 2040}, {20205, 205},  {20206, 206},  {20207, 207},  {20208, 208},  {20209, 209},
        {20300, 3000}, {20400, 4000},
    };
    for (const IntCase &c : int_cases)
        EXPECT_EQ(ffp_get_property_int64(ffp, c.id, kDflt), c.value) << c.id;
    // The tcp meter saw the traffic event's bytes (its speed needs some time
    // to have passed since them).
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GT(ffp_get_property_int64(ffp, 20200, kDflt), 0);

    ffp_set_playback_rate(ffp, 3.5f);
    ffp_set_playback_volume(ffp, 6.5f);
    struct FloatCase {
        int id;
        float value;
    } float_cases[] = {{10001, 1.5f}, {10002, 2.5f}, {10003, 3.5f}, {10004, 4.5f},
                       {10005, 5.5f}, {10006, 6.5f}, {10007, 7.5f}};
    for (const FloatCase &c : float_cases)
        EXPECT_EQ(ffp_get_property_float(ffp, c.id, kDfltF), c.value) << c.id;
}

// Rate and volume are the only float properties that can be set, and they go
// through the setters that flag the change for the audio thread; the two
// IO manager properties do nothing while there is no manager (the host gave
// no IO handle, or the manager could not be made) and reach it once there is
// one, and every other id is ignored.
TEST(Properties, Setters)
{
    ffp_set_property_float(nullptr, 10003, 2.0f);
    ffp_set_property_int64(nullptr, 20210, 1);
    ffp_set_property_int64(nullptr, 20211, 1);

    PlayerPtr player = new_player();
    FFPlayer *ffp = player.get();
    ffp_set_property_float(ffp, 10003, 2.0f);
    EXPECT_EQ(ffp_get_property_float(ffp, 10003, kDfltF), 2.0f);
    EXPECT_EQ(ffp->playback_rate_changed.load(), 1);
    ffp_set_property_float(ffp, 10006, 0.25f);
    EXPECT_EQ(ffp_get_property_float(ffp, 10006, kDfltF), 0.25f);
    EXPECT_EQ(ffp->playback_volume_changed.load(), 1);

    for (int id : {10001, 10002, 10004, 10005, 10007, 0})
        ffp_set_property_float(ffp, id, 9.0f);
    for (int id : kFloatIds) {
        if (id == 10003 || id == 10006)
            continue;
        EXPECT_EQ(ffp_get_property_float(ffp, id, kDfltF), 0.0f) << id;
    }

    int host = 0;
    for (bool with_io_handle : {false, true}) {
        SCOPED_TRACE(with_io_handle ? "IO handle given" : "no IO handle");
        if (with_io_handle)
            ffp_set_zuqio_inject_opaque(ffp, &host);
        ASSERT_EQ(ffp->zuqio_manager != nullptr, with_io_handle);
        for (int64_t value : {int64_t(1), int64_t(0), int64_t(-1)}) {
            ffp_set_property_int64(ffp, 20210, value);
            ffp_set_property_int64(ffp, 20211, value);
        }
        if (with_io_handle) {
            // Without a map path sharing only logs; the reconnect request
            // waits for the http hook.
            EXPECT_EQ(ffp->zuqio_manager->application->shared, 0);
            EXPECT_EQ(ffp->zuqio_manager->application->immediate_reconnect.load(), 1);
        }
        for (int id : {20001, 20004, 20007, 20400, 0})
            ffp_set_property_int64(ffp, id, 5);
        EXPECT_EQ(ffp_get_property_int64(ffp, 20007, kDflt), 0);
        EXPECT_EQ(ffp_get_property_int64(ffp, 20400, kDflt), 0);
        EXPECT_EQ(ffp_get_property_int64(ffp, 20004, kDflt), 1);
    }
}

}  // namespace
