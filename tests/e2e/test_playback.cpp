// Playback of generated files from start to end through kxplay: completion,
// the files it writes, seeks, pause and resume, loops, Ctrl-C, the playback
// rate and the volume.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "kxtest.h"

using e2e::JsonEvent;
using e2e::PlayRun;
using e2e::run_kxplay;

namespace {

constexpr double kClipMs = 2000;  // e2e_h264_aac_2s.mp4

std::string bytes_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t le32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

// The 16-bit samples of the bytes of a WAV file that --wav wrote, after its
// 44-byte header.
std::vector<int16_t> wav_samples(const std::string &wav)
{
    std::vector<int16_t> out;
    for (size_t i = 44; i + 1 < wav.size(); i += 2)
        out.push_back(static_cast<int16_t>(static_cast<uint8_t>(wav[i]) | (static_cast<uint8_t>(wav[i + 1]) << 8)));
    return out;
}

uint32_t be32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

// The run ended by completing the clip, cleanly (no leak, no sanitizer).
void expect_completed(const PlayRun &run)
{
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    ASSERT_NE(run.last("end"), nullptr) << run.describe();
    EXPECT_EQ(run.last("end")->str("reason"), "completed") << run.describe();
    EXPECT_EQ(run.count("completed"), 1u) << run.describe();
    EXPECT_EQ(run.count("error"), 0u) << run.describe();
    EXPECT_TRUE(run.bad_lines.empty()) << run.bad_lines.front();
}

// Wall-clock milliseconds from prepared to completed.
double played_ms(const PlayRun &run)
{
    const JsonEvent *p = run.first("prepared"), *c = run.last("completed");
    return p && c ? static_cast<double>(c->t_ms() - p->t_ms()) : -1;
}

}  // namespace

// A whole clip plays in real time with audio and pictures, completes, and
// leaves a WAV of what was played and a PNG of the picture shown at 1 s.
TEST(Playback, FullClipCompletesAndWritesWavAndPng)
{
    const std::string dir = kxtest::scratch_dir("e2e_full");
    const std::string wav = dir + "/played.wav", png = dir + "/at1s.png";
    const PlayRun run = run_kxplay({"--wav", wav, "--png", "1.0:" + png, "--status-interval", "200",
                                kxtest::media("e2e_h264_aac_2s.mp4")});
    expect_completed(run);
    for (const char *name : {"prepared", "video_rendering_start", "audio_rendering_start", "first_picture",
                             "snapshot"})
        EXPECT_EQ(run.count(name), 1u) << name << "\n" << run.describe();
    // Once after open and once for each picture slot first filled.
    ASSERT_GE(run.count("video_size"), 1u) << run.describe();
    for (const JsonEvent &e : run.all("video_size")) {
        EXPECT_EQ(e.num("width"), 320);
        EXPECT_EQ(e.num("height"), 240);
    }
    ASSERT_NE(run.first("prepared"), nullptr);
    EXPECT_NEAR(run.first("prepared")->num("duration_ms"), kClipMs, 100);
    // Real time: neither much faster nor stuck.
    EXPECT_GT(played_ms(run), kClipMs - 300) << run.describe();
    EXPECT_LT(played_ms(run), kClipMs + 3000) << run.describe();
    // 25 fps: most of the 50 pictures are shown.
    EXPECT_GT(run.last("end")->num("pictures"), 35) << run.describe();
    // Positions only move forward while it plays.
    double last = -1;
    for (const JsonEvent &s : run.all("status")) {
        if (s.str("state") != "playing" && s.str("state") != "prepared")
            continue;
        EXPECT_GE(s.num("position_ms"), last - 50);
        last = s.num("position_ms");
    }

    const std::string w = bytes_of(wav);
    ASSERT_GE(w.size(), 44u);
    EXPECT_EQ(w.substr(0, 4), "RIFF");
    EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(w, 40), w.size() - 44);
    const uint32_t byte_rate = le32(w, 28);
    ASSERT_GT(byte_rate, 0u);
    // About two seconds of sound, and not silence. The file also holds the
    // zeros the output wrote whenever the decoder was late (a loaded
    // machine), so the sound is counted by its samples, not by the length.
    size_t loud = 0, sounding = 0;
    for (const int sample : wav_samples(w)) {
        if (sample != 0)
            sounding++;
        if (std::abs(sample) > 3000)
            loud++;
    }
    EXPECT_NEAR(static_cast<double>(sounding * 2) / byte_rate, 2.0, 0.5);
    EXPECT_GT(loud, sounding / 10);

    const std::string p = bytes_of(png);
    ASSERT_GE(p.size(), 24u);
    EXPECT_EQ(p.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(be32(p, 16), 320u);
    EXPECT_EQ(be32(p, 20), 240u);
    const JsonEvent *shot = run.first("snapshot");
    ASSERT_NE(shot, nullptr);
    EXPECT_EQ(shot->str("path"), png);
}

struct SeekCase {
    const char *name;
    bool accurate;
    double low_ms, high_ms;   // where the first position after the seek may be
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const SeekCase &c, std::ostream *os) { *os << c.name; }

class Seek : public ::testing::TestWithParam<SeekCase> {};

// A seek to 1.5 s in a clip with a keyframe every second: a keyframe seek
// lands on the keyframe at 1 s (the position follows the sound, whose first
// packets after the seek may start some 100 ms before the keyframe), an
// accurate one at 1.5 s; both complete.
TEST_P(Seek, LandsAndCompletes)
{
    const SeekCase &c = GetParam();
    std::vector<std::string> args = {"--seek", "1.5", "--status-interval", "100"};
    if (c.accurate)
        args.push_back("--accurate-seek");
    args.push_back(kxtest::media("e2e_h264_aac_3s.mp4"));
    const PlayRun run = run_kxplay(args);
    expect_completed(run);
    const JsonEvent *done = run.first("seek_complete");
    ASSERT_NE(done, nullptr) << run.describe();
    EXPECT_EQ(done->num("target_ms"), 1500);
    EXPECT_GE(done->num("result"), 0);
    EXPECT_GE(run.count("video_seek_rendering_start"), 1u) << run.describe();
    if (c.accurate) {
        const JsonEvent *acc = run.first("accurate_seek_complete");
        ASSERT_NE(acc, nullptr) << run.describe();
        EXPECT_NEAR(acc->num("position_ms"), 1500, 120) << run.describe();
    }
    // The first status after the seek completed shows where it landed.
    double landed = -1;
    for (const JsonEvent &s : run.all("status"))
        if (s.t_ms() > done->t_ms() && s.str("state") != "preparing") {
            landed = s.num("position_ms");
            break;
        }
    EXPECT_GE(landed, c.low_ms) << run.describe();
    EXPECT_LE(landed, c.high_ms) << run.describe();
}

INSTANTIATE_TEST_SUITE_P(E2e, Seek,
                         ::testing::Values(SeekCase{"keyframe", false, 800, 1900},
                                           SeekCase{"accurate", true, 1400, 1900}),
                         [](const ::testing::TestParamInfo<SeekCase> &i) { return std::string(i.param.name); });

// A keyframe seek with --seek to a round time that starts a group of
// pictures (an HLS segment's start, or in an MPEG-TS file a time just before
// a key frame, the sound starting 21 ms ahead of the pictures) shows every
// picture from that key frame to the end: 6 s clips at 25 fps, a key frame
// every second, in 2 s segments.
TEST(Playback, SeekToARoundTimeShowsFromItsKeyFrame)
{
    const struct {
        const char *media;
        const char *seek;
        int pictures;
    } cases[] = {
        {"seek_frameno_gop1s_aac_6s.ts", "2", 100},
        {"hls_ts_frameno_6s.m3u8", "2", 100},
        {"hls_fmp4_frameno_6s.m3u8", "4", 50},
        {"hls_single_frameno_6s.m3u8", "2", 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.media) + " --seek " + c.seek);
        const PlayRun run = run_kxplay({"--seek", c.seek, kxtest::media(c.media)});
        expect_completed(run);
        ASSERT_NE(run.last("end"), nullptr) << run.describe();
        EXPECT_EQ(run.last("end")->num("pictures"), c.pictures) << run.describe();
    }
}

// Paused for a second, the position holds; resumed, the clip completes a
// second later than it would have.
TEST(Playback, PauseHoldsPositionAndResumes)
{
    const PlayRun run = run_kxplay({"--pause-at", "0.7", "--pause-for", "1.0", "--status-interval", "100",
                                kxtest::media("e2e_h264_aac_2s.mp4")});
    expect_completed(run);
    const JsonEvent *pause = run.first("pause_request"), *resume = run.first("start_request");
    ASSERT_NE(pause, nullptr) << run.describe();
    ASSERT_NE(resume, nullptr) << run.describe();
    std::vector<double> held;
    for (const JsonEvent &s : run.all("status"))
        if (s.t_ms() > pause->t_ms() + 200 && s.t_ms() < resume->t_ms())
            held.push_back(s.num("position_ms"));
    ASSERT_GE(held.size(), 3u) << run.describe();
    EXPECT_LE(held.back() - held.front(), 60) << run.describe();
    for (const JsonEvent &s : run.all("state"))
        if (s.t_ms() > pause->t_ms() + 200 && s.t_ms() < resume->t_ms())
            EXPECT_EQ(s.str("state"), "paused");
    EXPECT_GT(played_ms(run), kClipMs + 1000 - 300) << run.describe();
}

// Two plays of the clip: one loop back to the start, one completion at the
// end of the second, every picture shown in each play (an MPEG-TS starts
// with a key frame whose dts lies before the container's start time), with
// accurate seek as without.
TEST(Playback, LoopPlaysTwiceThenCompletes)
{
    const struct {
        const char *media;
        bool accurate;
    } cases[] = {
        {"e2e_h264_aac_2s.mp4", false},
        {"seek_frameno_gop1s_aac_2s.ts", false},
        {"seek_frameno_gop1s_aac_2s.ts", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.media) + (c.accurate ? " accurate" : ""));
        std::vector<std::string> args = {"--loop", "2", "--status-interval", "100", kxtest::media(c.media)};
        if (c.accurate)
            args.insert(args.begin(), "--accurate-seek");
        const PlayRun run = run_kxplay(args);
        expect_completed(run);
        EXPECT_EQ(run.count("loop"), 1u) << run.describe();
        EXPECT_GT(played_ms(run), 2 * kClipMs - 400) << run.describe();
        // 2 s at 25 fps, twice.
        EXPECT_EQ(run.last("end")->num("pictures"), 100) << run.describe();
    }
}

// Ctrl-C while playing: the player stops, releases everything (a leak would
// fail the sanitizer's exit check) and exits 0.
TEST(Playback, InterruptStopsCleanly)
{
    e2e::RunOptions o;
    o.interrupt_after_prepared = std::chrono::milliseconds(500);
    const PlayRun run = run_kxplay({kxtest::media("h264_aac_10s.mp4")}, o);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    ASSERT_NE(run.last("end"), nullptr) << run.describe();
    EXPECT_EQ(run.last("end")->str("reason"), "interrupted");
    EXPECT_EQ(run.count("completed"), 0u);
    // Well before the 10 s clip would have ended.
    EXPECT_LT(run.last("end")->t_ms() - run.first("prepared")->t_ms(), 6000) << run.describe();
}

namespace {

constexpr double kSyncClipS = 3.0;         // sync_beep_flash_3s.mkv
constexpr double kSyncBeepPeriodS = 0.5;   // a beep and a flash every half second
constexpr double kSyncClipBytesPerS = 48000 * 2;  // its sound: 48 kHz mono, 16-bit
constexpr double kInSyncMs = 40;

struct RateCase {
    const char *name;
    double rate;
    bool soundtouch;
};

void PrintTo(const RateCase &c, std::ostream *os) { *os << c.name; }

class Rate : public ::testing::TestWithParam<RateCase> {};

}  // namespace

// At a playback rate the clip plays in its length over the rate: the output
// plays the same samples faster or slower, or the tempo processor makes as
// many fewer or more of them ("soundtouch"). The beeps sound a period over
// the rate apart (as the audio device times them), and each flash shows
// with its beep.
TEST_P(Rate, PlaysFasterOrSlowerWithPicturesOnTheSound)
{
    const RateCase &c = GetParam();
    std::vector<std::string> args = {"--sync-probe", "--rate", std::to_string(c.rate)};
    if (c.soundtouch)
        args.insert(args.end(), {"--player", "soundtouch=1"});
    args.push_back(kxtest::media("sync_beep_flash_3s.mkv"));
    const PlayRun run = run_kxplay(args);
    expect_completed(run);

    // Wall-clock time only bounds it (generously on the slow side); the
    // device's own account is the spacing of the beeps.
    const double wall_ms = kSyncClipS * 1000 / c.rate;
    EXPECT_GT(played_ms(run), wall_ms * 0.95) << run.describe();
    EXPECT_LT(played_ms(run), wall_ms + 3000) << run.describe();
    const double sound_s = run.last("end")->num("audio_bytes") / kSyncClipBytesPerS;
    const double want_sound_s = c.soundtouch ? kSyncClipS / c.rate : kSyncClipS;
    EXPECT_GT(sound_s, want_sound_s * 0.95) << run.describe();
    EXPECT_LT(sound_s, want_sound_s * 1.10) << run.describe();

    std::vector<int64_t> beeps, flashes;
    for (const JsonEvent &e : run.all("beep"))
        beeps.push_back(e.t_ms());
    for (const JsonEvent &e : run.all("flash"))
        flashes.push_back(e.t_ms());
    // The first beep is judged by the start, which other tests cover.
    ASSERT_GE(beeps.size(), 4u) << run.describe();
    beeps.erase(beeps.begin());
    const double period_ms = kSyncBeepPeriodS * 1000 / c.rate;
    const double spacing_ms = static_cast<double>(beeps.back() - beeps.front()) / (beeps.size() - 1);
    EXPECT_GT(spacing_ms, period_ms * 0.95) << run.describe();
    EXPECT_LT(spacing_ms, period_ms * 1.10) << run.describe();
    ASSERT_FALSE(flashes.empty()) << run.describe();
    for (int64_t beep : beeps) {
        const int64_t flash = *std::min_element(flashes.begin(), flashes.end(), [beep](int64_t a, int64_t b) {
            return std::llabs(a - beep) < std::llabs(b - beep);
        });
        EXPECT_LE(std::llabs(flash - beep), kInSyncMs) << "beep at " << beep << " ms, flash at " << flash << " ms\n"
                                                      << run.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(E2e, Rate,
                         ::testing::Values(RateCase{"half", 0.5, false}, RateCase{"double", 2.0, false},
                                           RateCase{"half_soundtouch", 0.5, true},
                                           RateCase{"double_soundtouch", 2.0, true}),
                         [](const ::testing::TestParamInfo<RateCase> &i) { return std::string(i.param.name); });

// The volume scales the sound the output plays, and so what --wav writes:
// half the amplitude at 0.5, silence at 0. kxplay gives --volume to the
// audio output's stereo volume, as a host's volume goes to its output, so
// this checks the output's scaling, not a property of the engine.
TEST(Playback, VolumeScalesThePlayedSound)
{
    const std::string dir = kxtest::scratch_dir("e2e_volume");
    auto peak_at = [&](const char *volume, size_t *samples) {
        const std::string wav = dir + "/volume_" + volume + ".wav";
        const PlayRun run =
            run_kxplay({"--volume", volume, "--wav", wav, "--stop-after", "1", kxtest::media("e2e_h264_aac_2s.mp4")});
        EXPECT_EQ(run.exit_code, 0) << run.describe();
        const std::vector<int16_t> played = wav_samples(bytes_of(wav));
        int peak = 0;
        for (const int sample : played)
            peak = std::max(peak, std::abs(sample));
        *samples = played.size();
        return peak;
    };
    size_t full_samples = 0, half_samples = 0, silent_samples = 0;
    const int full = peak_at("1", &full_samples);
    const int half = peak_at("0.5", &half_samples);
    const int silent = peak_at("0", &silent_samples);
    ASSERT_GT(full, 1000);
    EXPECT_NEAR(half, full / 2.0, 1.0);
    EXPECT_EQ(silent, 0);
    // Each of the three wrote the second it played.
    for (size_t n : {full_samples, half_samples, silent_samples})
        EXPECT_GT(n, 48000u * 8 / 10);
}
