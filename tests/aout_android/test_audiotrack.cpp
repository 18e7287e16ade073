// The AudioTrack output in a real JVM on the paced AudioTrack stand-in: the
// rate folding, refusals, the 256-byte turns, pause, flush and rate
// requests applied on the writer, a resume before its first turn, the
// session id, a tiny platform minimum, a writer without a Java environment,
// the native output rate, the conformance checks and the engine end to end.
#include <gtest/gtest.h>

#include <stdarg.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "aout_android_support.h"
#include "aout_conformance.h"
#include "jvm_harness.h"
#include "kxtest.h"
#include "platform-android/android_audiotrack.h"
#include "platform-android/aout_android_audiotrack.h"
#include "platform-android/aout_android_opensles.h"

namespace {

using namespace std::chrono_literals;
using namespace aouttest;

const char kWriter[] = "ff_aout_android";
const char kTrack[] = "android/media/AudioTrack";

JNIEnv *env() { return kxjvm::main_env(); }

// The stand-in's static test controls, called from the main thread.
struct Track {
    static jclass clazz() { return kxjvm::find_class(env(), kTrack); }
    static void call(const char *name, const char *sig, ...)
    {
        jclass c = clazz();
        jmethodID id = env()->GetStaticMethodID(c, name, sig);
        va_list args;
        va_start(args, sig);
        env()->CallStaticVoidMethodV(c, id, args);
        va_end(args);
        EXPECT_FALSE(kxjvm::take_exception(env())) << name;
        env()->DeleteLocalRef(c);
    }
    static void clear() { call("clearControls", "()V"); }
    static void set_min_buffer_size(int size) { call("setMinBufferSize", "(I)V", (jint)size); }
    static void set_native_rate(int rate) { call("setNativeOutputSampleRate", "(I)V", (jint)rate); }
    static void close_gate() { call("closeGate", "()V"); }
    static void open_gate() { call("openGate", "()V"); }
    static void set_throwing(const char *method, bool on)
    {
        jstring name = env()->NewStringUTF(method);
        call("setThrowing", "(Ljava/lang/String;Z)V", name, (jboolean)on);
        env()->DeleteLocalRef(name);
    }
    static bool await_held_write()
    {
        jclass c = clazz();
        jmethodID id = env()->GetStaticMethodID(c, "awaitHeldWrite", "(J)Z");
        const bool held = env()->CallStaticBooleanMethod(c, id, (jlong)10000);
        EXPECT_FALSE(kxjvm::take_exception(env()));
        env()->DeleteLocalRef(c);
        return held;
    }
    static std::vector<long long> take_written_at_flushes()
    {
        jclass c = clazz();
        auto frames = static_cast<jlongArray>(
            env()->CallStaticObjectMethod(c, env()->GetStaticMethodID(c, "takeWrittenAtFlushes", "()[J")));
        EXPECT_FALSE(kxjvm::take_exception(env()));
        env()->DeleteLocalRef(c);
        return kxjvm::take_longs(env(), frames);
    }
    static std::vector<std::string> take_log()
    {
        jclass c = clazz();
        jmethodID id = env()->GetStaticMethodID(c, "takeLog", "()[Ljava/lang/String;");
        auto entries = static_cast<jobjectArray>(env()->CallStaticObjectMethod(c, id));
        EXPECT_FALSE(kxjvm::take_exception(env()));
        std::vector<std::string> out;
        for (jsize i = 0; entries && i < env()->GetArrayLength(entries); i++) {
            auto entry = static_cast<jstring>(env()->GetObjectArrayElement(entries, i));
            const char *chars = env()->GetStringUTFChars(entry, nullptr);
            out.push_back(chars);
            env()->ReleaseStringUTFChars(entry, chars);
            env()->DeleteLocalRef(entry);
        }
        env()->DeleteLocalRef(entries);
        env()->DeleteLocalRef(c);
        return out;
    }
    // The last track made, a local reference (NULL before any).
    static jobject last_track(jclass c)
    {
        jobject last = env()->CallStaticObjectMethod(c, env()->GetStaticMethodID(c, "last", "()Landroid/media/AudioTrack;"));
        EXPECT_FALSE(kxjvm::take_exception(env()));
        return last;
    }
    // An int getter of the last track made; -1 without one.
    static int last_int(const char *getter)
    {
        jclass c = clazz();
        jobject last = last_track(c);
        int value = -1;
        if (last) {
            value = env()->CallIntMethod(last, env()->GetMethodID(c, getter, "()I"));
            EXPECT_FALSE(kxjvm::take_exception(env())) << getter;
        }
        env()->DeleteLocalRef(last);
        env()->DeleteLocalRef(c);
        return value;
    }
    // Starts the last track from this thread.
    static void play_last()
    {
        jclass c = clazz();
        jobject last = last_track(c);
        if (last) {
            env()->CallVoidMethod(last, env()->GetMethodID(c, "play", "()V"));
            EXPECT_FALSE(kxjvm::take_exception(env()));
        }
        env()->DeleteLocalRef(last);
        env()->DeleteLocalRef(c);
    }
    // How many bytes the last track took (0 without one).
    static size_t captured_size()
    {
        const int size = last_int("capturedSize");
        return size > 0 ? size_t(size) : 0;
    }
    // Every byte the last track took.
    static std::vector<uint8_t> captured()
    {
        jclass c = clazz();
        jobject last = last_track(c);
        std::vector<uint8_t> out;
        if (last) {
            auto bytes = static_cast<jbyteArray>(env()->CallObjectMethod(last, env()->GetMethodID(c, "captured", "()[B")));
            EXPECT_FALSE(kxjvm::take_exception(env()));
            out.resize(bytes ? env()->GetArrayLength(bytes) : 0);
            if (!out.empty())
                env()->GetByteArrayRegion(bytes, 0, (jsize)out.size(), reinterpret_cast<jbyte *>(out.data()));
            env()->DeleteLocalRef(bytes);
        }
        env()->DeleteLocalRef(last);
        env()->DeleteLocalRef(c);
        return out;
    }
};

// Waits until the track's log has shown every entry of want in order,
// collecting what it took into seen.
bool wait_log(const std::vector<std::string> &want, std::vector<std::string> &seen)
{
    size_t next = 0;
    return wait_for(
        [&] {
            for (const std::string &entry : Track::take_log()) {
                seen.push_back(entry);
                if (next < want.size() && entry == want[next])
                    next++;
            }
            return next == want.size();
        },
        10s);
}

class AudioTrackOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kxjvm::load_once(), JNI_VERSION_1_4);
        frame_ = std::make_unique<kxjvm::LocalFrame>(env());
        Track::clear();
        aout_ = SDL_AoutAndroid_CreateForAudioTrack();
        ASSERT_NE(aout_, nullptr);
    }
    void TearDown() override
    {
        counter_.hold = false;
        kxjvm::hold_attach(false);
        Track::open_gate();
        SDL_AoutFreeP(&aout_);
        EXPECT_TRUE(wait_thread_gone(kWriter, 10s));
        kxjvm::refuse_attach(false);
        Track::clear();
        frame_.reset();
    }
    int open(int freq = 44100, int channels = 2, uint16_t format = AUDIO_S16SYS)
    {
        SDL_AudioSpec spec = counter_spec(&counter_, freq, channels, format);
        return SDL_AoutOpenAudio(aout_, &spec, &obtained_);
    }

    SDL_Aout *aout_ = nullptr;
    SDL_AudioSpec obtained_{};
    Counter counter_;
    std::unique_ptr<kxjvm::LocalFrame> frame_;
};

// Rates outside 4000..48000 Hz are doubled or halved into it; the track
// and the obtained spec say the same.
TEST_F(AudioTrackOutput, RatesFoldIntoTheTracksRange)
{
    const std::pair<int, int> cases[] = {{3000, 6000}, {96000, 48000}, {200000, 25000}, {44100, 44100},
                                         {4000, 4000}, {48000, 48000}, {1000, 4000}};
    for (const auto &[desired, track] : cases) {
        SCOPED_TRACE(desired);
        ASSERT_EQ(open(desired), 0);
        EXPECT_EQ(obtained_.freq, track);
        EXPECT_EQ(Track::last_int("getSampleRate"), track);
        EXPECT_EQ(obtained_.channels, 2);
        EXPECT_EQ(obtained_.format, AUDIO_S16SYS);
        // Twice the stand-in's minimum of 40 ms.
        EXPECT_EQ(obtained_.size, uint32_t(track / 25 * 4 * 2));
        SDL_AoutCloseAudio(aout_);
    }
}

// Channel counts and formats the output cannot play are refused with no
// writer left, each refusal logged under libkxsdl's tag; mono and 8-bit
// open.
TEST_F(AudioTrackOutput, RefusesWhatItCannotPlay)
{
    kxtest::LogCapture log;
    struct Case {
        int channels;
        uint16_t format;
        int result;
    };
    for (const Case &c : {Case{6, AUDIO_S16SYS, -1}, Case{2, AUDIO_F32, -1}, Case{0, AUDIO_S16SYS, -1},
                          Case{1, AUDIO_S16SYS, 0}, Case{2, AUDIO_U8, 0}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, format " + std::to_string(c.format));
        EXPECT_EQ(open(44100, c.channels, c.format), c.result);
        if (c.result == 0) {
            EXPECT_EQ(obtained_.channels, c.channels);
            EXPECT_EQ(obtained_.format, c.format);
        } else {
            EXPECT_FALSE(thread_running(kWriter));
        }
        SDL_AoutCloseAudio(aout_);
        EXPECT_TRUE(wait_thread_gone(kWriter, 10s));
    }
    EXPECT_EQ(counter_.calls, 0);
    EXPECT_GE(log.count("XNB", "refused"), 2u);
    EXPECT_EQ(log.count("DAReru", "refused"), 0u);
}

// The writer pulls 256 bytes per turn and writes each: the captured PCM is
// the callback's running counter, contiguous, with nothing repeated or
// lost across a pause, and nothing taken while paused.
TEST_F(AudioTrackOutput, TurnsOf256BytesAcrossAPause)
{
    ASSERT_EQ(open(), 0);
    std::vector<std::string> seen;
    ASSERT_TRUE(wait_log({"pause"}, seen)) << "the writer did not take the first pause";
    EXPECT_EQ(counter_.calls, 0) << "filled before the first resume";

    SDL_AoutPauseAudio(aout_, 0);
    ASSERT_TRUE(wait_for([] { return Track::captured_size() >= 8192; }, 10s));
    SDL_AoutPauseAudio(aout_, 1);
    ASSERT_TRUE(wait_log({"pause"}, seen));
    const int calls = counter_.calls;
    EXPECT_EQ(Track::captured_size(), size_t(calls) * 256) << "a filled chunk was not written";
    std::this_thread::sleep_for(200ms);  // a watch: nothing may happen while paused
    EXPECT_EQ(counter_.calls, calls) << "filled while paused";

    SDL_AoutPauseAudio(aout_, 0);
    ASSERT_TRUE(wait_log({"play"}, seen));
    ASSERT_TRUE(wait_for([&] { return Track::captured_size() >= size_t(calls) * 256 + 8192; }, 10s));
    SDL_AoutCloseAudio(aout_);

    const std::vector<uint16_t> samples = samples_of(Track::captured());
    EXPECT_EQ(samples.size() * 2, size_t(counter_.calls) * 256);
    for (size_t i = 0; i < samples.size(); i++)
        ASSERT_EQ(samples[i], uint16_t(i)) << "sample " << i;
    EXPECT_EQ(counter_.bytes, counter_.calls * 256);
}

// A resume that comes before the writer's first turn (here while it waits
// to attach to the VM) starts the track before the first chunk goes to it:
// a chunk written to a track never started waits there for good once the
// track's buffer is full.
TEST_F(AudioTrackOutput, AResumeBeforeTheFirstTurnStartsTheTrack)
{
    constexpr int kPlaying = 3;  // PLAYSTATE_PLAYING
    kxjvm::hold_attach(true);
    ASSERT_EQ(open(), 0);
    const bool held = kxjvm::await_held_attach(10s);
    SDL_AoutPauseAudio(aout_, 0);
    Track::close_gate();
    kxjvm::hold_attach(false);
    ASSERT_TRUE(held) << "the writer never attached";
    ASSERT_TRUE(Track::await_held_write());
    const int state = Track::last_int("getPlayState");
    if (state != kPlaying)
        Track::play_last();  // so that the writer can end
    EXPECT_EQ(state, kPlaying) << "the first chunk went to a track never started";
    Track::open_gate();
    EXPECT_TRUE(wait_for([] { return Track::captured_size() >= 8192; }, 10s));
}

// A flush asked for while paused reaches the track before it plays again.
TEST_F(AudioTrackOutput, FlushWhilePausedGoesBeforePlay)
{
    ASSERT_EQ(open(), 0);
    std::vector<std::string> seen;
    ASSERT_TRUE(wait_log({"pause"}, seen));
    SDL_AoutFlushAudio(aout_);
    SDL_AoutPauseAudio(aout_, 0);
    seen.clear();
    ASSERT_TRUE(wait_log({"play"}, seen));
    const auto flush = std::find(seen.begin(), seen.end(), "flush");
    ASSERT_NE(flush, seen.end()) << "the flush was not applied";
    EXPECT_LT(flush - seen.begin(), std::find(seen.begin(), seen.end(), "play") - seen.begin());
}

// The engine flushes from inside the fill callback (a seek met there): the
// flush reaches the track before the chunk that callback filled, which
// belongs to the new position.
TEST_F(AudioTrackOutput, FlushFromInsideTheFillGoesBeforeItsChunk)
{
    counter_.on_fill = [this] {
        if (counter_.calls == 5)
            SDL_AoutFlushAudio(aout_);
    };
    ASSERT_EQ(open(), 0);
    Track::take_written_at_flushes();
    SDL_AoutPauseAudio(aout_, 0);
    ASSERT_TRUE(wait_for([this] { return counter_.calls >= 8; }, 10s));
    SDL_AoutPauseAudio(aout_, 1);
    std::vector<std::string> seen;
    ASSERT_TRUE(wait_log({"pause"}, seen));
    // Five chunks of 64 stereo 16-bit frames before it, not six.
    EXPECT_EQ(Track::take_written_at_flushes(), std::vector<long long>{5 * 64});
}

// Two rate requests while a write is held: one speed call, with the last
// value, on the writer's next turn. Below API level 23 the track's playback
// rate moves (48000 x 0.5); from 23 its parameters carry the speed.
void check_rate_requests_coalesce(SDL_Aout *aout, Counter &counter, const std::string &want)
{
    SDL_AudioSpec spec = counter_spec(&counter, 48000, 2);
    ASSERT_EQ(SDL_AoutOpenAudio(aout, &spec, nullptr), 0);
    SDL_AoutPauseAudio(aout, 0);
    ASSERT_TRUE(wait_for([] { return Track::captured_size() > 0; }, 10s));
    Track::close_gate();
    ASSERT_TRUE(Track::await_held_write());
    SDL_AoutSetPlaybackRate(aout, 2.0f);
    SDL_AoutSetPlaybackRate(aout, 0.5f);
    Track::take_log();
    const int calls = counter.calls;
    Track::open_gate();
    // Two turns later the request has surely been taken.
    ASSERT_TRUE(wait_for([&] { return counter.calls >= calls + 2; }, 10s));
    SDL_AoutPauseAudio(aout, 1);
    std::vector<std::string> seen;
    ASSERT_TRUE(wait_log({"pause"}, seen));
    std::vector<std::string> rates;
    for (const std::string &entry : seen) {
        if (entry.rfind("setPlayback", 0) == 0)
            rates.push_back(entry);
    }
    EXPECT_EQ(rates, std::vector<std::string>{want});
}

TEST_F(AudioTrackOutput, RateRequestsCoalesceAt22)
{
    ASSERT_EQ(kxjvm::api_level(), 22);
    check_rate_requests_coalesce(aout_, counter_, "setPlaybackRate 24000");
}

TEST_F(AudioTrackOutput, RateRequestsCoalesceAt23)
{
    ASSERT_EQ(kxjvm::api_level(), 23);
    check_rate_requests_coalesce(aout_, counter_, "setPlaybackParams speed=0.5");
}

// A stereo volume request reaches the track on the writer.
TEST_F(AudioTrackOutput, VolumeReachesTheTrack)
{
    ASSERT_EQ(open(), 0);
    SDL_AoutSetStereoVolume(aout_, 0.25f, 0.75f);
    SDL_AoutPauseAudio(aout_, 0);
    std::vector<std::string> seen;
    EXPECT_TRUE(wait_log({"setStereoVolume 0.25 0.75"}, seen));
}

// A new track starts at full volume and its own rate; the volume and rate
// asked for before, for the track it replaces (a track switch or the next
// prepare opens the output again), reach it on its first turn.
TEST_F(AudioTrackOutput, ANewTrackGetsTheVolumeAndRateAskedBefore)
{
    const std::string speed =
        kxjvm::api_level() >= 23 ? "setPlaybackParams speed=1.5" : "setPlaybackRate " + std::to_string(44100 * 3 / 2);
    ASSERT_EQ(open(), 0);
    SDL_AoutSetStereoVolume(aout_, 0.0f, 0.0f);
    SDL_AoutSetPlaybackRate(aout_, 1.5f);
    SDL_AoutPauseAudio(aout_, 0);
    std::vector<std::string> seen;
    ASSERT_TRUE(wait_log({"setStereoVolume 0.0 0.0", speed}, seen));
    SDL_AoutCloseAudio(aout_);

    ASSERT_EQ(open(), 0);
    SDL_AoutPauseAudio(aout_, 0);
    seen.clear();
    EXPECT_TRUE(wait_log({"setStereoVolume 0.0 0.0", speed}, seen)) << ::testing::PrintToString(seen);
}

// The session id is read once at open; a getter that throws gives 0.
TEST_F(AudioTrackOutput, SessionIdFromOpen)
{
    ASSERT_EQ(open(), 0);
    const int id = Track::last_int("getAudioSessionId");
    EXPECT_GT(id, 0);
    EXPECT_EQ(SDL_AoutGetAudioSessionId(aout_), id);
    SDL_AoutCloseAudio(aout_);

    Track::set_throwing("getAudioSessionId", true);
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(SDL_AoutGetAudioSessionId(aout_), 0);
    Track::set_throwing("getAudioSessionId", false);
}

// A platform minimum smaller than one turn: the native buffer still holds
// the 256 bytes each turn fills (the sanitizer watches), and every turn is
// written.
TEST_F(AudioTrackOutput, TinyPlatformMinimum)
{
    Track::set_min_buffer_size(100);
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(obtained_.size, 200u);
    SDL_AoutPauseAudio(aout_, 0);
    ASSERT_TRUE(wait_for([] { return Track::captured_size() >= 256 * 8; }, 10s));
    SDL_AoutCloseAudio(aout_);
    EXPECT_EQ(Track::captured_size(), size_t(counter_.calls) * 256);
}

// A close while the writer waits paused ends it at once: no fill, no write,
// and the track is released.
TEST_F(AudioTrackOutput, CloseWhilePausedFillsNothing)
{
    ASSERT_EQ(open(), 0);
    std::vector<std::string> seen;
    ASSERT_TRUE(wait_log({"pause"}, seen));
    SDL_AoutCloseAudio(aout_);
    EXPECT_EQ(counter_.calls, 0);
    EXPECT_TRUE(Track::captured().empty());
    EXPECT_TRUE(wait_log({"release"}, seen));
}

// A writer that cannot attach to the VM plays nothing and ends; close
// releases the track it could not.
TEST_F(AudioTrackOutput, WriterWithoutJavaEnvironment)
{
    const int attaches = kxjvm::attach_count();
    kxjvm::refuse_attach(true);
    ASSERT_EQ(open(), 0);  // this thread has its environment already
    SDL_AoutPauseAudio(aout_, 0);
    ASSERT_TRUE(wait_for([&] { return kxjvm::attach_count() > attaches; }, 10s));
    EXPECT_TRUE(wait_thread_gone(kWriter, 10s));
    kxjvm::refuse_attach(false);
    Track::take_log();
    SDL_AoutCloseAudio(aout_);
    std::vector<std::string> seen;
    EXPECT_TRUE(wait_log({"release"}, seen)) << "the track was left behind";
    EXPECT_EQ(counter_.calls, 0);
}

// The dispatchers' defaults for the slots this output leaves empty.
TEST_F(AudioTrackOutput, EmptySlotsGiveTheDefaults)
{
    EXPECT_DOUBLE_EQ(SDL_AoutGetLatencySeconds(aout_), 0.0);
    SDL_AoutSetDefaultLatencySeconds(aout_, 0.25);
    EXPECT_DOUBLE_EQ(SDL_AoutGetLatencySeconds(aout_), 0.25);
    EXPECT_EQ(SDL_AoutGetAudioPerSecondCallBacks(aout_), 30);
    EXPECT_TRUE(SDL_AoutAndroid_IsObjectOfAudioTrack(aout_));
    EXPECT_FALSE(SDL_AoutAndroid_IsObjectOfOpenSLES(aout_));
    EXPECT_FALSE(SDL_AoutAndroid_IsObjectOfAudioTrack(nullptr));
}

// The device's output rate for the music stream, from any thread; -1 when
// the platform throws or answers nothing.
TEST_F(AudioTrackOutput, NativeOutputSampleRate)
{
    Track::set_native_rate(44100);
    EXPECT_EQ(audiotrack_get_native_output_sample_rate(env()), 44100);
    int from_thread = 0;
    std::thread([&] { from_thread = audiotrack_get_native_output_sample_rate(nullptr); }).join();
    EXPECT_EQ(from_thread, 44100);
    Track::set_native_rate(0);
    EXPECT_EQ(audiotrack_get_native_output_sample_rate(env()), -1);
    Track::set_native_rate(48000);
    Track::set_throwing("getNativeOutputSampleRate", true);
    EXPECT_EQ(audiotrack_get_native_output_sample_rate(env()), -1);
    Track::set_throwing("getNativeOutputSampleRate", false);
}

kxtest::AoutConformance audiotrack_conformance()
{
    EXPECT_EQ(kxjvm::load_once(), JNI_VERSION_1_4);
    Track::clear();
    return android_conformance([] { return SDL_AoutAndroid_CreateForAudioTrack(); });
}

KX_AOUT_CONFORMANCE_TESTS(AudioTrackConformance, audiotrack_conformance)

// The engine plays the tone through the output on the paced stand-in.
TEST(AudioTrackEndToEnd, PlaysPausesAndSeeks)
{
    ASSERT_EQ(kxjvm::load_once(), JNI_VERSION_1_4);
    kxjvm::LocalFrame frame(env(), 256);
    Track::clear();
    E2EOutput output;
    output.factory = [] { return SDL_AoutAndroid_CreateForAudioTrack(); };
    output.captured = [] { return Track::captured(); };
    output.captured_size = [] { return Track::captured_size(); };
    output.clear_device_log = [] { Track::take_log(); };
    output.device_paused = [] {
        const std::vector<std::string> log = Track::take_log();
        return std::find(log.begin(), log.end(), "pause") != log.end();
    };
    play_tone_end_to_end(output);
}

}  // namespace
