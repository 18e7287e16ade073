// Transport on sessions whose threads are the pending ones (they end at
// once): prepare and its failures, stop and close, pause and start, seeks,
// position and duration over containers opened from generated files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <limits.h>
#include <math.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "libavformat/avformat.h"
#include "libavformat/avio.h"
}

#include "aout_conformance.h"
#include "engine/ff_error.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "engine/ff_session.h"
#include "engine/ffpipeline_ffplay.h"
#include "engine/zuqplayer.h"
#include "engine/zuqplayer_internal.h"
#include "headless_pipeline.h"
#include "kxtest.h"
#include "range_http_server.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 5000ms;
const char *const kUrl = "file:/nonexistent/never-opened.mp4";

// An engine context with the headless pipeline, its message queue started
// as the player API does before a prepare.
struct Engine {
    std::shared_ptr<kxtest::HeadlessRecord> record = std::make_shared<kxtest::HeadlessRecord>();
    FFPlayer *ffp = nullptr;

    explicit Engine(kxtest::HeadlessOptions options = {})
    {
        ffp_global_init();
        ffp = ffp_create();
        ffp->pipeline = kxtest::headless_pipeline_create(ffp, record, options);
        ffp_msg_queue_start(&ffp->msg_queue);
    }
    ~Engine()
    {
        ffp_wait_stop_l(ffp);
        ffp_destroy(ffp);
    }
    PlaybackSession *is() const { return ffp->is; }

    // Opens path as the session's container, as the read thread would.
    void open_container(const std::string &path)
    {
        ASSERT_NE(is(), nullptr);
        ASSERT_EQ(avformat_open_input(&is()->ic, path.c_str(), nullptr, nullptr), 0) << path;
        ASSERT_GE(avformat_find_stream_info(is()->ic, nullptr), 0);
    }
    int queued(int what)
    {
        return ffp_msg_queue_count(&ffp->msg_queue, what);
    }
    // The read thread hands the options to the framework while it opens the
    // input; a failed open posts its error once it has given them back.
    bool open_failed()
    {
        return kxtest::wait_until([&] { return queued(FFP_MSG_ERROR) > 0; }, kWait);
    }
};

TEST(Transport, WithoutSessionTable)
{
    Engine e;
    struct Case {
        const char *name;
        std::function<long(FFPlayer *)> call;
        long expected;
    };
    const Case cases[] = {
        {"start", [](FFPlayer *f) { return (long)ffp_start_l(f); }, FFP_ERR_NO_SESSION},
        {"pause", [](FFPlayer *f) { return (long)ffp_pause_l(f); }, FFP_ERR_NO_SESSION},
        {"seek", [](FFPlayer *f) { return (long)ffp_seek_to_l(f, 1000); }, FFP_ERR_NO_SESSION},
        {"start from", [](FFPlayer *f) { return (long)ffp_start_from_l(f, 1000); }, FFP_ERR_NO_SESSION},
        {"is paused", [](FFPlayer *f) { return (long)ffp_is_paused_l(f); }, 1},
        {"position", [](FFPlayer *f) { return ffp_get_current_position_l(f); }, 0},
        {"duration", [](FFPlayer *f) { return ffp_get_duration_l(f); }, 0},
        {"wait stop", [](FFPlayer *f) { return (long)ffp_wait_stop_l(f); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(e.ffp), c.expected);
        EXPECT_EQ(c.call(nullptr), c.expected);
    }
    EXPECT_EQ(ffp_get_playable_duration_l(nullptr), 0);
    EXPECT_EQ(ffp_get_loop(nullptr), 1);
    ffp_set_loop(e.ffp, 3);
    EXPECT_EQ(ffp_get_loop(e.ffp), 3);

    // Stop without a session aborts the message queue and nothing else.
    EXPECT_EQ(ffp_stop_l(e.ffp), 0);
    ffp_post_msg(e.ffp, FFP_MSG_COMPLETED);
    EXPECT_EQ(e.queued(FFP_MSG_COMPLETED), 0);
}

TEST(Transport, PrepareBuildsSessionAndWaitStopReleasesIt)
{
    Engine e;
    ASSERT_EQ(ffp_prepare_async_l(e.ffp, kUrl), 0);
    PlaybackSession *is = e.is();
    ASSERT_NE(is, nullptr);
    ASSERT_NE(e.ffp->aout, nullptr);
    EXPECT_EQ(e.ffp->aout->kind, &kxtest::headless_aout_kind);
    EXPECT_STREQ(is->filename, kUrl);
    EXPECT_STREQ(e.ffp->input_filename, kUrl);
    EXPECT_EQ(is->decoder_init_done, 1);
    EXPECT_EQ(is->pause_requested, 0);
    EXPECT_EQ(is->audio_clock_serial, -1);
    EXPECT_EQ(is->picture_frames.max_size, std::min(e.ffp->pictq_size, 16));
    EXPECT_EQ(is->sample_frames.max_size, 9);
    EXPECT_EQ(is->subtitle_frames.max_size, 16);
    EXPECT_EQ(is->sample_frames.keep_last, 1);
    EXPECT_EQ(is->subtitle_frames.keep_last, 0);
    EXPECT_TRUE(isnan(ffp::clock_get(&is->video_clk)));
    EXPECT_TRUE(isnan(ffp::clock_get(&is->external_clk)));
    EXPECT_NE(is->play_mutex, nullptr);
    EXPECT_NE(is->continue_read_cond, nullptr);

    SDL_Aout *aout = e.ffp->aout;
    EXPECT_EQ(ffp_wait_stop_l(e.ffp), 0);
    EXPECT_EQ(e.is(), nullptr);
    // The audio output outlives its session and serves the next one.
    ASSERT_EQ(ffp_prepare_async_l(e.ffp, kUrl), 0);
    EXPECT_EQ(e.ffp->aout, aout);
}

TEST(Transport, StartOnPreparedOffAsksForPause)
{
    Engine e;
    e.ffp->start_on_prepared = 0;
    ASSERT_EQ(ffp_prepare_async_l(e.ffp, kUrl), 0);
    EXPECT_EQ(e.is()->pause_requested, 1);
}

TEST(Transport, StartupVolumeTable)
{
    struct Case {
        int volume;
        int audio_volume;
        const char *warning;
    };
    const Case cases[] = {
        {100, 128, nullptr}, {50, 64, nullptr}, {0, 0, nullptr},
        {150, 128, "-volume=150 > 100, setting to 100"},
        {-5, 0, "-volume=-5 < 0, setting to 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.volume);
        Engine e;
        kxtest::LogCapture log;
        e.ffp->startup_volume = c.volume;
        ASSERT_EQ(ffp_prepare_async_l(e.ffp, kUrl), 0);
        EXPECT_EQ(e.is()->audio_volume, c.audio_volume);
        EXPECT_EQ(e.is()->muted, 0);
        if (c.warning)
            EXPECT_EQ(log.count("", c.warning), 1u);
    }
}

// "timeout" is listen mode for RTMP only (also behind the long-URL
// protocol); for RTSP it is the socket time-out. The read thread takes it
// from its own copy of the options: the player's keep it, so a later prepare
// of a URL of another scheme on the same player has its time-out, and a
// server that never answers ends the open (a listener that takes the
// connection and sends nothing).
TEST(Transport, TimeoutOptionRemovedForRtmpOnly)
{
    struct Case {
        std::string url;
        bool keeps_timeout;
    };
    const Case cases[] = {
        {"rtsp://127.0.0.1:1/live", true},
        {"RTMP://127.0.0.1:1/x", false},
        {"rtmp://127.0.0.1:1/x", false},
        {"rtmp://127.0.0.1:1/" + std::string(1100, 'x'), false},
        {"RtSp://127.0.0.1:1/live", true},
        {"http://127.0.0.1:1/a.mp4", true},
        {"file:/x/rtmp.mp4", true},
    };
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(silent, 8), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const std::string silent_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/a.mp4";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url.substr(0, 40));
        Engine e;
        kxtest::LogCapture log;
        ffp_set_option(e.ffp, FFP_OPT_CATEGORY_FORMAT, "timeout", "200000");
        ASSERT_EQ(ffp_prepare_async_l(e.ffp, c.url.c_str()), 0);
        ASSERT_TRUE(e.open_failed());
        EXPECT_NE(av_dict_get(e.ffp->format_opts, "timeout", nullptr, 0), nullptr);
        EXPECT_EQ(log.count("", "remove 'timeout' option for rtmp."), c.keeps_timeout ? 0u : 1u);

        ffp_msg_queue_flush(&e.ffp->msg_queue);
        ASSERT_EQ(ffp_prepare_async_l(e.ffp, silent_url.c_str()), 0);
        EXPECT_TRUE(e.open_failed()) << "no time-out on the next prepare";
    }
    close(silent);
}

// A URL past the framework's file-name buffers goes through the long-URL
// protocol, which opens it whole: the request reaches the server with every
// byte of the path. A shorter one is opened as it is. (The framework lists
// the protocol's name whether or not the engine registered it; an
// unregistered one fails the open before any connection.)
TEST(Transport, LongUrlsGoThroughTheLongUrlProtocol)
{
    kxtest::RangeHttpServer server(kxtest::media(""));
    ASSERT_NE(server.port(), 0);
    // Up to the http protocol's own URL buffers (4096 bytes).
    for (size_t length : {size_t(1023), size_t(1024), size_t(4000)}) {
        SCOPED_TRACE(length);
        Engine e;
        std::string url = server.url("");
        url.append(length - url.size(), 'a');
        const size_t requests = server.heads().size();
        ASSERT_EQ(ffp_prepare_async_l(e.ffp, url.c_str()), 0);
        ASSERT_TRUE(e.open_failed());  // the server has no such file
        const AVDictionaryEntry *option = av_dict_get(e.ffp->format_opts, "zuqlongurl-url", nullptr, 0);
        if (length < 1024) {
            EXPECT_EQ(std::string(e.ffp->input_filename), url);
            EXPECT_EQ(option, nullptr);
        } else {
            EXPECT_STREQ(e.ffp->input_filename, "zuqlongurl:");
            ASSERT_NE(option, nullptr);
            EXPECT_EQ(std::string(option->value), url);
        }
        const std::vector<std::string> heads = server.heads();
        ASSERT_GT(heads.size(), requests);
        const std::string path = url.substr(url.find('/', strlen("http://")));
        EXPECT_EQ(heads[requests].rfind("GET " + path + " HTTP/1.1\r\n", 0), 0u) << heads[requests].substr(0, 80);
    }
}

// A pipeline that cannot give an audio output: the prepare fails with -1,
// builds no session and the player enters its error state.
TEST(Transport, PrepareWithoutAudioOutputFailsWithMinusOneAndState8)
{
    struct Case {
        const char *name;
        std::function<FFPipeline *(FFPlayer *)> make;
    };
    const Case cases[] = {
        {"headless without audio", [](FFPlayer *f) {
             kxtest::HeadlessOptions o;
             o.no_audio_output = true;
             return kxtest::headless_pipeline_create(f, nullptr, o);
         }},
        {"software pipeline", [](FFPlayer *f) { return ffpipeline_create_from_ffplay(f); }},
        {"no pipeline", [](FFPlayer *) { return (FFPipeline *)nullptr; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZuqPlayer *mp = zuqmp_create([](void *arg) {
            ZuqPlayer *p = static_cast<ZuqPlayer *>(arg);
            PlayerMessage msg;
            while (zuqmp_get_msg(p, &msg, 1) >= 0)
                ffp_msg_release_obj(&msg);
            zuqmp_dec_ref_p(&p);
            return 0;
        });
        ASSERT_NE(mp, nullptr);
        mp->ffplayer->pipeline = c.make(mp->ffplayer);
        ASSERT_EQ(zuqmp_set_data_source(mp, kUrl), 0);
        EXPECT_EQ(zuqmp_prepare_async(mp), FFP_ERR_FAILED);
        EXPECT_EQ(zuqmp_get_state(mp), MP_STATE_ERROR);
        EXPECT_EQ(mp->ffplayer->is, nullptr);
        EXPECT_EQ(mp->ffplayer->aout, nullptr);
        zuqmp_shutdown(mp);
        zuqmp_dec_ref_p(&mp);
    }
}

// A prepare after stop closes the stopped session first (its threads are
// joined, its memory freed: ASan sees any leak), and the thread count stays
// flat over many cycles.
TEST(Transport, FiftyStopPrepareCyclesKeepThreadsAndMemory)
{
    Engine e;
    ASSERT_EQ(ffp_prepare_async_l(e.ffp, kUrl), 0);
    ffp_wait_stop_l(e.ffp);
    const int baseline = kxtest::process_thread_count();
    for (int cycle = 0; cycle < 50; cycle++) {
        ffp_msg_queue_start(&e.ffp->msg_queue);
        ASSERT_EQ(ffp_prepare_async_l(e.ffp, kUrl), 0) << cycle;
        ASSERT_EQ(ffp_stop_l(e.ffp), 0);
        EXPECT_NE(e.is(), nullptr);          // stopped, still allocated
        EXPECT_EQ(e.is()->abort_requested, 1);
        if (cycle % 2)
            ffp_wait_stop_l(e.ffp);          // else the next prepare closes it
    }
    ffp_wait_stop_l(e.ffp);
    EXPECT_TRUE(kxtest::wait_until([&] { return kxtest::process_thread_count() <= baseline; }, kWait))
        << kxtest::process_thread_count() << " threads, " << baseline << " before";
}

// A prepare after stop closes the stopped session before anything else, while
// the stop still holds the message queue aborted: nothing the old threads
// post reaches the queue that the player API restarts afterwards.
TEST(Transport, PrepareAfterStopClosesTheOldSessionBeforeTheQueueRestarts)
{
    Engine e;
    ASSERT_EQ(ffp_prepare_async_l(e.ffp, kUrl), 0);
    ffp_stop_l(e.ffp);
    const int queued_at_stop = ffp_msg_queue_count(&e.ffp->msg_queue, -1);
    kxtest::LogCapture log;
    ASSERT_EQ(ffp_prepare_async_l(e.ffp, kUrl), 0);
    EXPECT_EQ(log.count("", "closing the previous session"), 1u);
    EXPECT_NE(e.is(), nullptr);
    EXPECT_EQ(e.is()->abort_requested, 0);
    EXPECT_EQ(ffp_msg_queue_count(&e.ffp->msg_queue, -1), queued_at_stop);
    ffp_msg_queue_start(&e.ffp->msg_queue);
    ffp_post_msg(e.ffp, FFP_MSG_PREPARED);
    EXPECT_EQ(e.queued(FFP_MSG_PREPARED), 1);
}

TEST(Transport, PauseAndStartDriveClocksAndOutput)
{
    Engine e;
    ASSERT_EQ(ffp_prepare_async_l(e.ffp, kUrl), 0);
    PlaybackSession *is = e.is();
    ffp::clock_set(&is->external_clk, 5.0, is->external_clk.serial);

    // Start without a pause before: clocks untouched, step ended, resume on.
    const double updated = is->video_clk.last_updated;
    is->step_frame = 1;
    e.ffp->auto_resume = 0;
    ASSERT_EQ(ffp_start_l(e.ffp), 0);
    EXPECT_EQ(is->video_clk.last_updated, updated);
    EXPECT_EQ(is->step_frame, 0);
    EXPECT_EQ(e.ffp->auto_resume, 1);
    EXPECT_EQ(ffp_is_paused_l(e.ffp), 0);

    ASSERT_EQ(ffp_pause_l(e.ffp), 0);
    EXPECT_EQ(ffp_is_paused_l(e.ffp), 1);
    EXPECT_EQ(is->pause_requested, 1);
    EXPECT_EQ(e.ffp->auto_resume, 0);
    EXPECT_EQ(is->audio_clk.paused, 1);
    EXPECT_EQ(is->video_clk.paused, 1);
    EXPECT_EQ(is->external_clk.paused, 1);
    const double held = ffp::clock_get(&is->external_clk);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ffp::clock_get(&is->external_clk), held);   // a paused clock holds

    // The start refreshes the video clock before it resumes: the frame timer
    // moves on only by the moment between the two, never back, and the
    // external clock resumes from where it stood. Both on the engine's own
    // clock, whatever the load.
    const int64_t start_shift_before = is->frame_timer_shift_us;
    const double start_called = ffp::clock_now();
    ASSERT_EQ(ffp_start_l(e.ffp), 0);
    const double resumed = ffp::clock_get(&is->external_clk);
    const double start_done = ffp::clock_now();
    EXPECT_EQ(ffp_is_paused_l(e.ffp), 0);
    EXPECT_EQ(is->external_clk.paused, 0);
    EXPECT_GE(is->video_clk.last_updated, start_called);
    const int64_t start_shift_us = is->frame_timer_shift_us - start_shift_before;
    EXPECT_GE(start_shift_us, 0);
    EXPECT_LE(start_shift_us, llround((start_done - start_called) * 1e6) + 1);
    EXPECT_GE(resumed, held);                                     // resumes without a jump
    EXPECT_LE(resumed, held + (start_done - start_called) + 1e-6);
    const std::vector<int> pauses = e.record->pause_calls();
    ASSERT_GE(pauses.size(), 2u);
    EXPECT_EQ(pauses[pauses.size() - 2], 1);
    EXPECT_EQ(pauses.back(), 0);

    // A resume that nothing refreshed before (the end of a buffering phase)
    // moves the frame timer on by the whole time the video clock stood still.
    ASSERT_EQ(e.ffp->packet_buffering, 1);
    ffp_toggle_buffering(e.ffp, 1);
    ASSERT_EQ(ffp_is_paused_l(e.ffp), 1);
    const double stood_from = is->video_clk.last_updated;
    ASSERT_TRUE(kxtest::wait_until([&] { return ffp::clock_now() > stood_from + 0.002; }, kWait));
    const int64_t shift_before = is->frame_timer_shift_us;
    const double end_called = ffp::clock_now();
    ffp_toggle_buffering(e.ffp, 0);
    EXPECT_EQ(ffp_is_paused_l(e.ffp), 0);
    const int64_t shift_us = is->frame_timer_shift_us - shift_before;
    EXPECT_GE(shift_us, llround((end_called - stood_from) * 1e6) - 1);
    EXPECT_LE(shift_us, llround((is->video_clk.last_updated - stood_from) * 1e6) + 1);
}

TEST(Transport, SeekMsecWrittenOnlyForAcceptedSeeks)
{
    Engine e;
    ASSERT_EQ(ffp_prepare_async_l(e.ffp, kUrl), 0);
    e.open_container(kxtest::media("h264_aac_10s.mp4"));
    PlaybackSession *is = e.is();
    EXPECT_EQ(ffp_get_duration_l(e.ffp), 10000);

    struct Step {
        long msec;
        bool clear_pending_first;   // as the read thread does once it seeks
        int64_t seek_pos;           // expected pending target, microseconds
        int seek_msec;              // expected container field
    };
    const Step steps[] = {
        {3000, false, 3000000, 3000},
        {7000, false, 7000000, 7000},   // the latest target replaces a waiting one
        {5000, true, 5000000, 5000},
        {-20, true, 0, 0},              // before the start is the start
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.msec);
        if (s.clear_pending_first)
            is->seek_requested = 0;
        is->seek_flags = AVSEEK_FLAG_BYTE;
        ASSERT_EQ(ffp_seek_to_l(e.ffp, s.msec), 0);
        EXPECT_EQ(is->seek_requested, 1);
        EXPECT_EQ(is->seek_pos, s.seek_pos);
        EXPECT_EQ(is->ic->seek_msec, s.seek_msec);
    }
    // Position while every clock is NaN: the seek target.
    is->seek_requested = 0;
    ASSERT_EQ(ffp_seek_to_l(e.ffp, 4000), 0);
    EXPECT_EQ(is->seek_flags & AVSEEK_FLAG_BYTE, 0);
    EXPECT_EQ(ffp_get_current_position_l(e.ffp), 4000);
}

// The getters answer in a long (32 bits on the 32-bit targets): times past
// it, as the wall-clock positions of a time-shifted stream, read as the
// farthest a long holds, never wrapped.
TEST(Transport, MillisecondGettersSaturateAtALong)
{
    Engine e;
    ASSERT_EQ(ffp_prepare_async_l(e.ffp, kUrl), 0);
    e.open_container(kxtest::media("h264_aac_10s.mp4"));
    PlaybackSession *is = e.is();
    const int64_t far_ms = int64_t(30) * 24 * 3600 * 1000;   // 30 days, above 2^31 ms
    const long want = long(std::min<int64_t>(far_ms, LONG_MAX));
    is->ic->duration = far_ms * 1000;
    is->ic->start_time = 0;
    EXPECT_EQ(ffp_get_duration_l(e.ffp), want);
    // Every clock is NaN: the position is the pending seek target.
    is->seek_pos = far_ms * 1000;
    for (int no_time_adjust : {0, 1}) {
        SCOPED_TRACE(no_time_adjust);
        e.ffp->no_time_adjust = no_time_adjust;
        EXPECT_EQ(ffp_get_current_position_l(e.ffp), want);
    }
    e.ffp->playable_duration_ms = far_ms;
    EXPECT_EQ(ffp_get_playable_duration_l(e.ffp), want);
}

TEST(Transport, SeekAtOrPastTheEndTable)
{
    struct Case {
        int accurate_seek;
        long msec;
        bool completes;
    };
    const Case cases[] = {
        {1, 10000, true}, {1, 12000, true}, {1, 9999, false}, {0, 10000, false}, {0, 12000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.accurate_seek) + "/" + std::to_string(c.msec));
        Engine e;
        ASSERT_EQ(ffp_prepare_async_l(e.ffp, kUrl), 0);
        e.open_container(kxtest::media("h264_aac_10s.mp4"));
        e.ffp->enable_accurate_seek = c.accurate_seek;
        ASSERT_EQ(ffp_seek_to_l(e.ffp, c.msec), 0);
        EXPECT_EQ(e.queued(FFP_MSG_COMPLETED), c.completes ? 1 : 0);
        EXPECT_EQ(e.is()->seek_requested, c.completes ? 0 : 1);
        EXPECT_EQ(ffp_is_paused_l(e.ffp), c.completes ? 1 : 0);
        EXPECT_EQ(e.is()->ic->seek_msec, c.completes ? 0 : (int)c.msec);
    }
}

// A stream starting at about 11.4 s (10 s offset plus the muxer's delay).
TEST(Transport, StartTimeOffsetInSeeksAndPosition)
{
    for (int no_time_adjust : {0, 1}) {
        SCOPED_TRACE(no_time_adjust);
        Engine e;
        ASSERT_EQ(ffp_prepare_async_l(e.ffp, kUrl), 0);
        e.open_container(kxtest::media("start10_h264_aac_4s.ts"));
        e.ffp->no_time_adjust = no_time_adjust;
        const int64_t start = e.is()->ic->start_time;
        ASSERT_GT(start, 10000000);
        ASSERT_EQ(ffp_seek_to_l(e.ffp, 0), 0);
        EXPECT_EQ(e.is()->seek_pos, start);
        EXPECT_EQ(ffp_get_current_position_l(e.ffp), no_time_adjust ? av_rescale(start, 1000, AV_TIME_BASE) : 0);
    }
}

TEST(Transport, StartFromRequestsSeekAndResume)
{
    Engine e;
    ASSERT_EQ(ffp_prepare_async_l(e.ffp, kUrl), 0);
    e.ffp->auto_resume = 0;
    ASSERT_EQ(ffp_start_from_l(e.ffp, 2500), 0);
    EXPECT_EQ(e.ffp->auto_resume, 1);
    EXPECT_EQ(e.is()->seek_requested, 1);
    EXPECT_EQ(e.is()->seek_pos, 2500000);
}

TEST(Transport, StopAbortsSessionPausesAndReleasesAccurateSeek)
{
    Engine e;
    ASSERT_EQ(ffp_prepare_async_l(e.ffp, kUrl), 0);
    e.ffp->enable_accurate_seek = 1;
    e.is()->audio_accurate_seek_pending = 1;
    e.is()->video_accurate_seek_pending = 1;
    e.ffp->auto_resume = 1;
    ASSERT_EQ(ffp_stop_l(e.ffp), 0);
    EXPECT_EQ(e.is()->abort_requested, 1);
    EXPECT_EQ(e.is()->pause_requested, 1);
    EXPECT_EQ(e.ffp->auto_resume, 0);
    EXPECT_EQ(e.is()->audio_accurate_seek_pending, 0);
    EXPECT_EQ(e.is()->video_accurate_seek_pending, 0);
    ffp_post_msg(e.ffp, FFP_MSG_COMPLETED);
    EXPECT_EQ(e.queued(FFP_MSG_COMPLETED), 0);   // the queue is aborted
}

}  // namespace
