// HLS on loopback HTTP played end to end over the headless pipeline, each
// picture carrying its frame number: seeks in fMP4 segments land where the
// same seeks land in MPEG-TS segments and in byte ranges of one fMP4 file
// (keyframe and accurate; at prepare and while playing; forward and back;
// into the first, a middle and the last segment, and onto segments' starts,
// which lie a fraction of a tick of the video's time base past a round
// time), the sound comes back in sync and every picture after the last seek
// is shown to the end, before the completion; a part spliced in with an init
// section of its own plays at its own size and sound format, on one
// timeline, also after a seek into it.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/range_http_server.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "engine/ff_session.h"
#include "kxtest.h"
#include "platform/sdl_audio.h"
#include "read_support.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10000ms;
constexpr int kFrameMs = 40;
// hls_*_frameno_6s: 150 pictures in three segments of 2 s.
constexpr int kLastPicture = 149;
constexpr int kPicturesPerSegment = 50;
// Sound and pictures further apart than this are out of sync.
constexpr double kSyncS = 0.040;

using kxread::Shown;

// A player whose video output records every displayed picture, with the
// seeks and waits of these cases.
class Playback : public kxread::ShownPlayback {
public:
    using ShownPlayback::ShownPlayback;
    PlaybackSession *is() { return engine().ffp()->is; }
    // Pumps the player's messages until pred holds for the pictures shown
    // so far, or timeout passes.
    bool pump_until_shown(const std::function<bool(const std::vector<Shown> &)> &pred,
                          std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + kxtest::scaled(timeout);
        while (!pred(shown())) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            engine().pump_until([](const kxread::Msg &) { return true; }, 10ms);
        }
        return true;
    }
    // Prepares url, with a start offset when start_ms is above 0 (the
    // player's seek at prepare, made before the first packet is read);
    // false when the player is not prepared (and the offset's seek done) in
    // time.
    bool prepare(const std::string &url, int start_ms = 0)
    {
        if (start_ms > 0)
            engine().player_option("seek-at-start", start_ms);
        return engine().prepare(url) == 0 && engine().pump_until_what(FFP_MSG_PREPARED, kWait) &&
               (start_ms <= 0 || seek_done());
    }
    // Seeks to target_ms once the picture after frame is shown with the
    // current serial and waits for the seek to complete.
    bool seek_after(int frame, int target_ms)
    {
        const int serial = is()->video_packets.serial;
        return pump_until_shown(
                   [&](const std::vector<Shown> &all) {
                       return std::any_of(all.begin(), all.end(),
                                          [&](const Shown &x) { return x.serial == serial && x.frame > frame; });
                   },
                   kWait) &&
               ffp_seek_to_l(engine().ffp(), target_ms) == 0 && seek_done();
    }

private:
    // The next seek completion, and whether the framework's seek succeeded.
    bool seek_done()
    {
        return engine().pump_until_what(FFP_MSG_SEEK_COMPLETE, kWait) && engine().messages().back().param2 >= 0;
    }
};

// The median of sound clock minus picture time over the pictures of a run
// after its first ten (the sound starts a little after the first picture).
double sync_offset(const std::vector<Shown> &run)
{
    std::vector<double> d;
    for (size_t i = 10; i < run.size(); i++)
        d.push_back(run[i].audio_clock - run[i].pts);
    if (d.empty())
        return NAN;
    std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
    return d[d.size() / 2];
}

struct SeekStep {
    int after_frame;   // seek once the picture after this one is shown; -1: at prepare (the first step)
    int target_ms;
    int keyframe_landing;   // the first picture of a keyframe seek (its segment's first)
};

struct SeekCase {
    std::string name;
    const char *playlist;
    bool accurate;
    std::vector<SeekStep> steps;
};

void PrintTo(const SeekCase &c, std::ostream *os) { *os << c.name; }

class HlsPlaybackSeek : public ::testing::TestWithParam<SeekCase> {};

// Each seek lands: a keyframe seek on the first picture of the target's
// segment, an accurate one on the first picture at or after the target (its
// report within a frame of it); the sound clock follows the pictures within
// 40 ms; after the last seek every picture to the clip's last is shown once,
// in order, and the completion comes after the last one.
TEST_P(HlsPlaybackSeek, LandsAndPlaysToTheEnd)
{
    const SeekCase &c = GetParam();
    kxtest::RangeHttpServer server(KX_TEST_MEDIA_DIR);
    ASSERT_GT(server.port(), 0);
    Playback p;
    kxread::Engine &e = p.engine();
    e.player_option("enable-accurate-seek", c.accurate);

    int serial = -1;
    for (const SeekStep &s : c.steps) {
        SCOPED_TRACE(s.target_ms);
        const size_t before = e.messages().size();
        if (s.after_frame < 0)
            ASSERT_TRUE(p.prepare(server.url(c.playlist), s.target_ms)) << "not prepared, or the seek failed";
        else
            ASSERT_TRUE(p.seek_after(s.after_frame, s.target_ms)) << "the seek failed";
        serial = p.is()->video_packets.serial;
        const double start_s = p.is()->ic->start_time / 1e6;
        ASSERT_TRUE(p.pump_until_shown([&](const std::vector<Shown> &) { return p.shown(serial).size() > 12; },
                                       kWait))
            << "nothing shown after the seek";
        const std::vector<Shown> run = p.shown(serial);
        if (c.accurate) {
            const double landed = run.front().pts - start_s;
            EXPECT_GE(landed, s.target_ms / 1000.0 - 0.001);
            EXPECT_LT(landed, s.target_ms / 1000.0 + kFrameMs / 1000.0);
            const auto reported = [&] {
                for (size_t m = before; m < e.messages().size(); m++)
                    if (e.messages()[m].what == FFP_MSG_ACCURATE_SEEK_COMPLETE)
                        return true;
                return false;
            };
            ASSERT_TRUE(reported() || e.pump_until_what(FFP_MSG_ACCURATE_SEEK_COMPLETE, kWait));
        } else {
            EXPECT_EQ(run.front().frame, s.keyframe_landing);
        }
        EXPECT_NEAR(sync_offset(run), 0, kSyncS);
        for (size_t m = before; m < e.messages().size(); m++)
            EXPECT_NE(e.messages()[m].what, FFP_MSG_COMPLETED) << "completed right after the seek";
    }

    ASSERT_TRUE(e.pump_until_what(FFP_MSG_COMPLETED, kWait)) << "no completion";
    const std::vector<Shown> run = p.shown(serial);
    ASSERT_FALSE(run.empty());
    for (size_t i = 1; i < run.size(); i++)
        ASSERT_EQ(run[i].frame, run[i - 1].frame + 1) << "picture " << run[i - 1].frame << " then " << run[i].frame;
    EXPECT_EQ(run.back().frame, kLastPicture);
    EXPECT_NEAR(sync_offset(run), 0, kSyncS);
    EXPECT_EQ(e.count(FFP_MSG_ERROR), 0);
}

// The same steps for the three forms of the clip: where a keyframe seek
// lands is where it lands in MPEG-TS segments.
std::vector<SeekCase> seek_cases()
{
    const std::vector<SeekStep> keyframe = {
        {-1, 3300, kPicturesPerSegment},      // at prepare, into the middle segment
        {60, 500, 0},                         // back into the first
        {20, 5100, 2 * kPicturesPerSegment},  // forward into the last
    };
    const std::vector<SeekStep> accurate = {
        {-1, 4500, 0},   // at prepare, into the last segment
        {120, 1300, 0},  // back into the first
        {40, 2700, 0},   // forward into the middle
    };
    // Each target a segment's start: it lands on that segment's first
    // picture, not on the segment before.
    const std::vector<SeekStep> starts = {
        {-1, 2000, kPicturesPerSegment},       // at prepare
        {60, 4000, 2 * kPicturesPerSegment},   // forward
        {110, 2000, kPicturesPerSegment},      // back
    };
    std::vector<SeekCase> cases;
    for (const auto &f : {std::pair<const char *, const char *>{"fmp4", "hls_fmp4_frameno_6s.m3u8"},
                          {"ts", "hls_ts_frameno_6s.m3u8"},
                          {"byte_ranges", "hls_single_frameno_6s.m3u8"}}) {
        cases.push_back({f.first, f.second, false, keyframe});
        cases.push_back({f.first, f.second, true, accurate});
        cases.push_back({std::string(f.first) + "_segment_starts", f.second, false, starts});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Read, HlsPlaybackSeek, ::testing::ValuesIn(seek_cases()),
                         [](const ::testing::TestParamInfo<SeekCase> &i) {
                             return std::string(i.param.name) + (i.param.accurate ? "_accurate" : "_keyframe");
                         });

// An accurate seek past the end of an fMP4 playlist completes at once.
TEST(HlsPlayback, AccurateSeekPastTheEndCompletesAtOnce)
{
    kxtest::RangeHttpServer server(KX_TEST_MEDIA_DIR);
    ASSERT_GT(server.port(), 0);
    Playback p;
    kxread::Engine &e = p.engine();
    e.player_option("enable-accurate-seek", 1);
    ASSERT_TRUE(p.prepare(server.url("hls_fmp4_frameno_6s.m3u8")));
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_VIDEO_RENDERING_START, kWait));
    ASSERT_EQ(ffp_seek_to_l(e.ffp(), 6500), 0);
    EXPECT_TRUE(e.pump_until_what(FFP_MSG_COMPLETED, 1000ms));
}

// The splice: hls_splice_a_2s (320x180, stereo 48 kHz, 440 Hz, pictures 0
// to 49) then, after a discontinuity and a new init section,
// hls_splice_b_2s (640x360, mono 44.1 kHz, 880 Hz, pictures 50 to 99).
std::string splice_playlist(const kxtest::RangeHttpServer &media)
{
    std::string t = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                    "#EXT-X-PLAYLIST-TYPE:VOD\n";
    const std::string parts[] = {"hls_splice_a_2s", "hls_splice_b_2s"};
    for (size_t p = 0; p < std::size(parts); p++) {
        if (p > 0)
            t += "#EXT-X-DISCONTINUITY\n";
        t += "#EXT-X-MAP:URI=\"" + media.url(parts[p] + "_init.mp4") + "\"\n";
        for (int i = 0; i < 2; i++)
            t += "#EXTINF:1.000000,\n" + media.url(parts[p] + "_" + std::to_string(i) + ".m4s") + "\n";
    }
    return t + "#EXT-X-ENDLIST\n";
}

// The pitch of the sound before its end: sign changes of the first channel
// over the last 0.3 s of sound, as a frequency in Hz (0 without sound).
double ending_pitch(const std::vector<uint8_t> &pcm, const SDL_AudioSpec &spec)
{
    const size_t frame = size_t(spec.channels) * 2;
    if (spec.format != AUDIO_S16SYS || spec.channels <= 0 || spec.freq <= 0 || pcm.size() < frame)
        return 0;
    auto sample = [&](size_t i) {
        int16_t v;
        memcpy(&v, pcm.data() + i * frame, sizeof(v));
        return v;
    };
    size_t end = pcm.size() / frame;
    while (end > 0 && std::abs(sample(end - 1)) < 1000)
        end--;
    const size_t window = size_t(spec.freq) * 3 / 10;
    if (end < window)
        return 0;
    int changes = 0;
    for (size_t i = end - window + 1; i < end; i++)
        changes += (sample(i - 1) < 0) != (sample(i) < 0);
    return changes / 2.0 / 0.3;
}

// Played from the start, every picture of both parts is shown once, in
// order, at its part's size; the host hears the second size, the sound of
// the second part comes out of its own format (the engine converts from
// mono 44.1 kHz) at its pitch, and the pictures run on one timeline. An
// accurate seek at prepare into the second part plays it at its size from
// the target to the end.
TEST(HlsPlayback, NewInitSectionPlaysItsOwnSizeAndSound)
{
    kxtest::RangeHttpServer media(KX_TEST_MEDIA_DIR);
    ASSERT_GT(media.port(), 0);
    const std::string dir = kxtest::scratch_dir("read_hls_splice");
    std::ofstream(dir + "/splice.m3u8") << splice_playlist(media);
    kxtest::RangeHttpServer lists(dir);
    ASSERT_GT(lists.port(), 0);

    {
        kxtest::HeadlessOptions o;
        o.keep_pictures = false;
        o.capture_pcm = true;
        Playback p(o);
        kxread::Engine &e = p.engine();
        ASSERT_TRUE(p.prepare(lists.url("splice.m3u8")));
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_COMPLETED, kWait)) << "no completion";
        const std::vector<Shown> run = p.shown();
        ASSERT_EQ(run.size(), 100u);
        for (size_t i = 0; i < run.size(); i++) {
            EXPECT_EQ(run[i].frame, int(i));
            EXPECT_EQ(run[i].width, i < 50 ? 320 : 640) << "picture " << i;
            if (i > 0) {
                EXPECT_NEAR(run[i].pts - run[i - 1].pts, kFrameMs / 1000.0, 0.002) << "picture " << i;
            }
        }
        std::vector<std::pair<int, int>> sizes;
        for (const kxread::Msg &m : e.messages())
            if (m.what == FFP_MSG_VIDEO_SIZE_CHANGED && (sizes.empty() || sizes.back() != std::make_pair(m.param1, m.param2)))
                sizes.push_back({m.param1, m.param2});
        EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{320, 180}, {640, 360}}));
        EXPECT_EQ(p.is()->audio_source_params.freq, 44100);
        EXPECT_EQ(p.is()->audio_source_params.ch_layout.nb_channels, 1);
        EXPECT_NEAR(ending_pitch(e.record->pcm(), e.record->obtained_spec()), 880, 60);
        EXPECT_EQ(e.count(FFP_MSG_ERROR), 0);
    }

    Playback p;
    kxread::Engine &e = p.engine();
    e.player_option("enable-accurate-seek", 1);
    ASSERT_TRUE(p.prepare(lists.url("splice.m3u8"), 3300));
    const double start_s = p.is()->ic->start_time / 1e6;
    const int serial = p.is()->video_packets.serial;
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_COMPLETED, kWait)) << "no completion";
    const std::vector<Shown> run = p.shown(serial);
    ASSERT_FALSE(run.empty());
    EXPECT_GE(run.front().pts - start_s, 3.3 - 0.001);
    EXPECT_LT(run.front().pts - start_s, 3.3 + kFrameMs / 1000.0);
    EXPECT_EQ(run.back().frame, 99);
    EXPECT_EQ(run.size(), size_t(99 - run.front().frame + 1));
    for (const Shown &s : run)
        EXPECT_EQ(s.width, 640);
    EXPECT_NEAR(sync_offset(run), 0, kSyncS);
}

}  // namespace
