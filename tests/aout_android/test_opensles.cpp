// The OpenSL ES output on the stand-in library: open geometry and refusals,
// creation and open failures, latency from the queue, volume levels, pause,
// flush and enqueue failures on the stand-in's stepped clock, the
// conformance checks on its real-time clock, and the engine end to end.
#include <gtest/gtest.h>

#include <standin_opensles.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "aout_android_support.h"
#include "aout_conformance.h"
#include "platform-android/aout_android_audiotrack.h"
#include "platform-android/aout_android_opensles.h"

namespace {

using namespace std::chrono_literals;
using namespace aouttest;

// The OS cuts the writer's name to 15 bytes.
const char kWriter[] = "ff_aout_opensle";
constexpr int kWaitMs = 10000;
constexpr int kQueue = 255;

std::vector<std::string> take_log()
{
    std::vector<char> text(standin_sles_take_log(nullptr, 0) + 4096);
    standin_sles_take_log(text.data(), text.size());
    std::vector<std::string> lines;
    std::istringstream in(text.data());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<uint8_t> captured()
{
    std::vector<uint8_t> out(standin_sles_capture(0, nullptr, 0));
    standin_sles_capture(0, out.data(), out.size());
    return out;
}

uint64_t counter(StandinSlesCounter c) { return standin_sles_counter(c); }

// Each test starts from a clean stand-in with its stepped clock.
class OpenSLES : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin_sles_reset();
        standin_sles_set_stepped_clock(1);
        aout_ = SDL_AoutAndroid_CreateForOpenSLES();
        ASSERT_NE(aout_, nullptr);
    }
    void TearDown() override
    {
        counter_.hold = false;
        SDL_AoutFreeP(&aout_);
        EXPECT_EQ(standin_sles_live_objects(), 0) << "objects left after free";
        EXPECT_TRUE(wait_thread_gone(kWriter, 10s));
        standin_sles_reset();
    }
    // Opens 44100 Hz stereo and resumes; the writer then waits on the full queue.
    void open_and_play()
    {
        SDL_AudioSpec spec = counter_spec(&counter_, 44100, 2);
        ASSERT_EQ(SDL_AoutOpenAudio(aout_, &spec, nullptr), 449820);
        SDL_AoutPauseAudio(aout_, 0);
    }
    // Asks for a pause and waits until the writer has paused the player,
    // which it does at the next played buffer or after its safety wait:
    // buffers are granted one at a time until then. The buffers played
    // meanwhile.
    int pause_and_wait_paused()
    {
        const uint64_t played = counter(STANDIN_SLES_PLAYED);
        SDL_AoutPauseAudio(aout_, 1);
        take_log();
        bool paused = false;
        for (int i = 0; i < 100 && !paused; i++) {
            standin_sles_step(1, 100);
            for (const std::string &line : take_log())
                paused = paused || line == "SetPlayState 2";
        }
        EXPECT_TRUE(paused) << "the writer never paused the player";
        return int(counter(STANDIN_SLES_PLAYED) - played);
    }
    // Plays n buffers and waits until the writer has refilled each.
    void play_and_refill(int n)
    {
        const uint64_t enqueued = counter(STANDIN_SLES_ENQUEUED);
        ASSERT_EQ(standin_sles_step(n, kWaitMs), n);
        ASSERT_TRUE(standin_sles_wait_counter(STANDIN_SLES_ENQUEUED, enqueued + n, kWaitMs));
    }

    SDL_Aout *aout_ = nullptr;
    Counter counter_;
};

struct OpenCase {
    int freq;
    int channels;
    uint16_t format;
    int result;  // capacity, or -1
};

// The ring of 255 buffers of 10 ms is the open's result and the obtained
// size; what the output cannot play is refused without a player or a writer.
TEST_F(OpenSLES, OpenGivesTheRingCapacityOrRefuses)
{
    const OpenCase cases[] = {
        {44100, 2, AUDIO_S16SYS, 449820}, {22050, 1, AUDIO_S16SYS, 112200}, {48000, 2, AUDIO_S16SYS, 489600},
        {8000, 1, AUDIO_S16SYS, 40800},   {7999, 2, AUDIO_S16SYS, -1},      {48001, 2, AUDIO_S16SYS, -1},
        {44100, 6, AUDIO_S16SYS, -1},     {44100, 2, AUDIO_U8, -1},         {44100, 2, AUDIO_F32, -1},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.freq) + " Hz, " + std::to_string(c.channels) + " channels");
        SDL_AudioSpec desired = counter_spec(&counter_, c.freq, c.channels, c.format);
        SDL_AudioSpec obtained{};
        EXPECT_EQ(SDL_AoutOpenAudio(aout_, &desired, &obtained), c.result);
        if (c.result > 0) {
            EXPECT_EQ(obtained.freq, c.freq);
            EXPECT_EQ(obtained.size, uint32_t(c.result));
            EXPECT_EQ(obtained.channels, c.channels);
            EXPECT_EQ(obtained.callback, desired.callback);
            EXPECT_EQ(standin_sles_live_objects(), 3);
            EXPECT_EQ(standin_sles_queue_count(), kQueue) << "the ring is not queued";
            EXPECT_TRUE(wait_for([&] { return thread_running(kWriter); }, 10s));
        } else {
            EXPECT_EQ(standin_sles_live_objects(), 2) << "a refused open left a player";
            EXPECT_FALSE(thread_running(kWriter));
        }
        SDL_AoutCloseAudio(aout_);
        EXPECT_EQ(standin_sles_live_objects(), 2);
        EXPECT_TRUE(wait_thread_gone(kWriter, 10s));
    }
    EXPECT_EQ(counter_.calls, 0);
}

// Any failing call while the engine and the mix are made gives no output
// and leaves nothing behind.
TEST(OpenSLESCreate, AFailingCallGivesNullAndNothingLeft)
{
    for (const char *call :
         {"slCreateEngine", "Engine.Realize", "Engine.GetInterface", "Engine.CreateOutputMix", "OutputMix.Realize"}) {
        SCOPED_TRACE(call);
        standin_sles_reset();
        standin_sles_fail(call, SL_RESULT_RESOURCE_ERROR);
        SDL_Aout *aout = SDL_AoutAndroid_CreateForOpenSLES();
        EXPECT_EQ(aout, nullptr);
        SDL_AoutFreeP(&aout);
        EXPECT_EQ(standin_sles_live_objects(), 0);
    }
    standin_sles_reset();
}

// Any failing call while a player is made gives -1 with no player and no
// writer left, and the output opens again once the call works.
TEST_F(OpenSLES, AFailingOpenLeavesNoPlayer)
{
    for (const char *call : {"Engine.CreateAudioPlayer", "AudioPlayer.Realize", "AudioPlayer.GetInterface",
                             "BufferQueue.RegisterCallback", "BufferQueue.Enqueue"}) {
        SCOPED_TRACE(call);
        standin_sles_fail(call, SL_RESULT_INTERNAL_ERROR);
        SDL_AudioSpec spec = counter_spec(&counter_, 44100, 2);
        EXPECT_EQ(SDL_AoutOpenAudio(aout_, &spec, nullptr), -1);
        EXPECT_EQ(standin_sles_live_objects(), 2);
        EXPECT_FALSE(thread_running(kWriter));
        standin_sles_fail(call, SL_RESULT_SUCCESS);
    }
    SDL_AudioSpec spec = counter_spec(&counter_, 44100, 2);
    EXPECT_EQ(SDL_AoutOpenAudio(aout_, &spec, nullptr), 449820);
}

// The latency is the whole primed ring after open, then the queued buffers
// x 10 ms: five played while the writer is held in the fill callback.
TEST_F(OpenSLES, LatencyFollowsTheQueue)
{
    SDL_AudioSpec spec = counter_spec(&counter_, 44100, 2);
    ASSERT_EQ(SDL_AoutOpenAudio(aout_, &spec, nullptr), 449820);
    EXPECT_DOUBLE_EQ(SDL_AoutGetLatencySeconds(aout_), 2.55);

    counter_.hold = true;
    SDL_AoutPauseAudio(aout_, 0);
    ASSERT_EQ(standin_sles_step(5, kWaitMs), 5);
    ASSERT_TRUE(wait_for([&] { return counter_.in_callback.load(); }, 10s));
    EXPECT_EQ(standin_sles_queue_count(), kQueue - 5);
    EXPECT_DOUBLE_EQ(SDL_AoutGetLatencySeconds(aout_), 2.50);

    // Released, the writer refills the five and the ring is full again.
    counter_.hold = false;
    ASSERT_TRUE(standin_sles_wait_counter(STANDIN_SLES_ENQUEUED, kQueue + 5, kWaitMs));
    EXPECT_EQ(counter_.calls, 5);
    EXPECT_DOUBLE_EQ(SDL_AoutGetLatencySeconds(aout_), 2.55);

    // A queue that cannot say counts as full.
    standin_sles_fail("BufferQueue.GetState", SL_RESULT_INTERNAL_ERROR);
    EXPECT_DOUBLE_EQ(SDL_AoutGetLatencySeconds(aout_), 2.55);
    standin_sles_fail("BufferQueue.GetState", SL_RESULT_SUCCESS);
}

// The stereo volume becomes one level in millibels on the writer's next
// turn: the mean in millibels, the minimum for silence, never above 0.
TEST_F(OpenSLES, VolumeInMillibels)
{
    open_and_play();
    struct VolumeCase {
        float left, right;
        int level;
    };
    const VolumeCase cases[] = {{0.5f, 0.5f, -602}, {0.1f, 0.1f, -2000}, {0.0f, 0.0f, -32768},
                                {2.0f, 2.0f, 0},    {1.0f, 1.0f, 0},     {1.0f, 0.0f, -602}};
    take_log();
    uint64_t sets = counter(STANDIN_SLES_VOLUME_SETS);
    for (const VolumeCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.left) + " " + std::to_string(c.right));
        SDL_AoutSetStereoVolume(aout_, c.left, c.right);
        play_and_refill(1);
        ASSERT_TRUE(standin_sles_wait_counter(STANDIN_SLES_VOLUME_SETS, ++sets, kWaitMs));
        std::vector<std::string> levels;
        for (const std::string &line : take_log()) {
            if (line.rfind("SetVolumeLevel", 0) == 0)
                levels.push_back(line);
        }
        EXPECT_EQ(levels, std::vector<std::string>{"SetVolumeLevel " + std::to_string(c.level)});
    }
}

// A new player starts at full volume; the volume asked for before, for the
// player it replaces (a track switch or the next prepare opens the output
// again), reaches it on the writer's first turn.
TEST_F(OpenSLES, ANewPlayerGetsTheVolumeAskedBefore)
{
    for (int player = 0; player < 2; player++) {
        SCOPED_TRACE(player);
        open_and_play();
        if (player == 0)
            SDL_AoutSetStereoVolume(aout_, 0.0f, 0.0f);
        take_log();
        const uint64_t sets = counter(STANDIN_SLES_VOLUME_SETS);
        play_and_refill(1);
        ASSERT_TRUE(standin_sles_wait_counter(STANDIN_SLES_VOLUME_SETS, sets + 1, kWaitMs));
        std::vector<std::string> levels;
        for (const std::string &line : take_log()) {
            if (line.rfind("SetVolumeLevel", 0) == 0)
                levels.push_back(line);
        }
        EXPECT_EQ(levels, std::vector<std::string>{"SetVolumeLevel -32768"});
        SDL_AoutCloseAudio(aout_);
    }
}

// Rate and session id are not this output's: the dispatchers' defaults.
TEST_F(OpenSLES, NoRateNoSessionId)
{
    open_and_play();
    SDL_AoutSetPlaybackRate(aout_, 2.0f);
    EXPECT_EQ(SDL_AoutGetAudioSessionId(aout_), 0);
    EXPECT_EQ(SDL_AoutGetAudioPerSecondCallBacks(aout_), 30);
    EXPECT_TRUE(SDL_AoutAndroid_IsObjectOfOpenSLES(aout_));
    EXPECT_FALSE(SDL_AoutAndroid_IsObjectOfAudioTrack(aout_));
    EXPECT_FALSE(SDL_AoutAndroid_IsObjectOfOpenSLES(nullptr));
}

// Play states follow the requests: playing after the resume, paused at the
// next played buffer, and the device takes nothing while paused; close
// stops the player and clears its queue.
TEST_F(OpenSLES, PauseStopsTheDevice)
{
    open_and_play();
    ASSERT_TRUE(wait_for([] { return standin_sles_counter(STANDIN_SLES_ENQUEUED) == kQueue; }, 10s));
    play_and_refill(3);
    EXPECT_EQ(counter_.calls, 3);

    const int played_while_pausing = pause_and_wait_paused();
    EXPECT_EQ(standin_sles_step(3, 200), 0) << "the device played while paused";
    EXPECT_EQ(counter_.calls, 3) << "the writer filled while paused";

    // Resumed, the writer refills the buffers played while it paused.
    SDL_AoutPauseAudio(aout_, 0);
    ASSERT_TRUE(standin_sles_wait_counter(STANDIN_SLES_ENQUEUED, kQueue + 3 + played_while_pausing, kWaitMs));
    play_and_refill(2);
    EXPECT_EQ(counter_.calls, 5 + played_while_pausing);
    take_log();
    SDL_AoutCloseAudio(aout_);
    std::vector<std::string> log = take_log();
    EXPECT_NE(std::find(log.begin(), log.end(), "SetPlayState 1"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Clear"), log.end());
    EXPECT_EQ(standin_sles_live_objects(), 2);
}

// After a flush that dropped chunks 1 to 5: once the queue is full again,
// 26 buffers play, six primer buffers of silence, then the chunks from 6 on.
void expect_primer_then_chunks_from_6()
{
    ASSERT_TRUE(wait_for([] { return standin_sles_queue_count() == kQueue; }, 10s));
    ASSERT_EQ(standin_sles_step(20, kWaitMs), 20);
    const std::vector<uint16_t> samples = samples_of(captured());
    const size_t per_buffer = 441 * 2;
    ASSERT_EQ(samples.size(), 26 * per_buffer);
    for (size_t i = 0; i < samples.size(); i++) {
        const size_t buffer = i / per_buffer;
        const uint16_t want = buffer < 6 ? 0 : uint16_t(buffer);
        ASSERT_EQ(samples[i], want) << "sample " << i << " of buffer " << buffer;
    }
}

// A flush clears the queue on the writer's next turn, before it fills: of
// what the writer filled before it nothing is played, and what follows
// plays in order.
TEST_F(OpenSLES, FlushDropsWhatWasQueued)
{
    counter_.tag_chunks = true;
    std::array<std::atomic<int>, 8> queued_at_fill{};  // by call, for the first calls
    counter_.on_fill = [&] {
        if (const size_t call = size_t(counter_.calls.load()); call < queued_at_fill.size())
            queued_at_fill[call] = standin_sles_queue_count();
    };
    open_and_play();
    play_and_refill(5);  // chunks 1..5 queued behind the primer

    SDL_AoutFlushAudio(aout_);
    play_and_refill(1);  // the writer's turn: the queue is cleared, chunk 6 queued
    ASSERT_EQ(counter(STANDIN_SLES_CLEARS), 1u);
    EXPECT_EQ(queued_at_fill[4], kQueue - 1) << "chunk 5 was not filled on a full queue";
    EXPECT_EQ(queued_at_fill[5], 0) << "chunk 6 was filled before the queue was cleared";
    expect_primer_then_chunks_from_6();
}

// The engine flushes from inside the fill callback (a seek met there): the
// queue is cleared before the buffer that callback filled goes in, so that
// buffer, the new position's first, plays.
TEST_F(OpenSLES, FlushFromInsideTheFillKeepsItsBuffer)
{
    counter_.tag_chunks = true;
    counter_.on_fill = [this] {
        if (counter_.calls == 5)
            SDL_AoutFlushAudio(aout_);
    };
    open_and_play();
    play_and_refill(5);  // chunks 1..5 queued behind the primer
    play_and_refill(1);  // chunk 6, whose fill flushes
    ASSERT_EQ(counter(STANDIN_SLES_CLEARS), 1u) << "the flush waited for the next turn";
    expect_primer_then_chunks_from_6();
}

// An enqueue that fails for another reason than a full queue ends the
// writer (kept: nothing plays until the next open); close still joins and
// releases. A full queue only drops that buffer.
TEST_F(OpenSLES, EnqueueFailures)
{
    open_and_play();
    ASSERT_TRUE(wait_for([] { return standin_sles_counter(STANDIN_SLES_ENQUEUED) == kQueue; }, 10s));

    standin_sles_fail("BufferQueue.Enqueue", SL_RESULT_BUFFER_INSUFFICIENT);
    // Every buffer is refused as if the queue were full: the writer fills on.
    ASSERT_EQ(standin_sles_step(2, kWaitMs), 2);
    ASSERT_TRUE(wait_for([&] { return counter_.calls >= 4; }, 10s));
    EXPECT_TRUE(thread_running(kWriter)) << "a full queue ended the writer";

    standin_sles_fail("BufferQueue.Enqueue", SL_RESULT_INTERNAL_ERROR);
    EXPECT_TRUE(wait_thread_gone(kWriter, 10s)) << "the writer went on after a failed enqueue";
    const int calls = counter_.calls;
    EXPECT_EQ(standin_sles_step(3, kWaitMs), 3);
    EXPECT_EQ(counter_.calls, calls);
    SDL_AoutCloseAudio(aout_);
    EXPECT_EQ(standin_sles_live_objects(), 2);
}

// A close while the writer waits paused ends it at once: no fill, no
// enqueue after the wait.
TEST_F(OpenSLES, CloseWhilePausedFillsNothing)
{
    open_and_play();
    play_and_refill(1);
    pause_and_wait_paused();  // the writer is in its paused wait
    SDL_AoutCloseAudio(aout_);
    EXPECT_EQ(counter_.calls, 1);
    EXPECT_EQ(counter(STANDIN_SLES_ENQUEUED), uint64_t(kQueue + 1));
}

kxtest::AoutConformance opensles_conformance()
{
    standin_sles_reset();  // the real-time clock
    return android_conformance([] { return SDL_AoutAndroid_CreateForOpenSLES(); });
}

KX_AOUT_CONFORMANCE_TESTS(OpenSLESConformance, opensles_conformance)

// The engine plays the tone through the output on the real-time clock.
TEST(OpenSLESEndToEnd, PlaysPausesAndSeeks)
{
    standin_sles_reset();
    E2EOutput output;
    output.factory = [] { return SDL_AoutAndroid_CreateForOpenSLES(); };
    output.captured = captured;
    output.captured_size = [] { return standin_sles_capture(0, nullptr, 0); };
    output.silent_prefix = size_t(kQueue) * 441 * 4;
    output.clear_device_log = [] { take_log(); };
    output.device_paused = [] {
        for (const std::string &line : take_log()) {
            if (line == "SetPlayState 2")
                return true;
        }
        return false;
    };
    play_tone_end_to_end(output);
    EXPECT_EQ(standin_sles_live_objects(), 0);
}

}  // namespace
