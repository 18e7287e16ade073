// The audio output dispatchers, the audio spec helpers and the mix.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/sdl_aout.h"
#include "platform/sdl_audio.h"

namespace {

// What the recording slots saw, in call order.
struct SlotCall {
    std::string slot;
    // Floats are widened to double, which is exact, so the recorded values can be compared for
    // equality.
    std::vector<double> args;        // numeric arguments after the object
    std::vector<const void *> ptrs;  // pointer arguments after the object
};

// Kept outside the audio object and reached through its opaque pointer, so the test can read the
// record after the dispatcher has returned.
struct Recording {
    std::vector<SlotCall> calls;
    SDL_Aout *expected_self = nullptr;
    int self_mismatches = 0;  // a slot called with another object first
};

// Each recording slot finds its record through the object it was given. A wrong object is counted
// here and checked later by the test, so its opaque also has to point at a Recording.
Recording *rec(SDL_Aout *aout)
{
    Recording *r = static_cast<Recording *>(aout->opaque);
    if (aout != r->expected_self)
        r->self_mismatches++;
    return r;
}

// Results the recording slots give, each distinct from every default.
constexpr int kOpenResult = 4096;
// A power of two, so it is exact in binary, and it differs from both the preset default and 0.
constexpr double kLatencyResult = 0.125;
constexpr int kCallbacksResult = 50;
constexpr int kSessionIdResult = 7;

// The slots are plain function pointers, so the lambdas cannot capture anything and go through rec
// instead. The free slot is left empty, and releasing the object therefore takes the dispatcher's
// own route.
void fill_recording_slots(SDL_Aout *aout)
{
    aout->open_audio = [](SDL_Aout *a, const SDL_AudioSpec *desired, SDL_AudioSpec *obtained) {
        // Only the addresses of the two specs are recorded. The test compares them with those of
        // the globals, which shows that the dispatcher hands on the caller's specs and not copies.
        rec(a)->calls.push_back({"open_audio", {}, {desired, obtained}});
        return kOpenResult;
    };
    aout->pause_audio = [](SDL_Aout *a, int pause_on) {
        rec(a)->calls.push_back({"pause_audio", {(double)pause_on}, {}});
    };
    aout->flush_audio = [](SDL_Aout *a) { rec(a)->calls.push_back({"flush_audio", {}, {}}); };
    aout->set_stereo_volume = [](SDL_Aout *a, float l, float r) {
        rec(a)->calls.push_back({"set_stereo_volume", {l, r}, {}});
    };
    aout->close_audio = [](SDL_Aout *a) { rec(a)->calls.push_back({"close_audio", {}, {}}); };
    aout->get_latency_seconds = [](SDL_Aout *a) {
        rec(a)->calls.push_back({"get_latency_seconds", {}, {}});
        return kLatencyResult;
    };
    aout->set_default_latency_seconds = [](SDL_Aout *a, double s) {
        rec(a)->calls.push_back({"set_default_latency_seconds", {s}, {}});
    };
    aout->set_playback_rate = [](SDL_Aout *a, float rate) {
        rec(a)->calls.push_back({"set_playback_rate", {rate}, {}});
    };
    aout->set_playback_volume = [](SDL_Aout *a, float v) {
        rec(a)->calls.push_back({"set_playback_volume", {v}, {}});
    };
    aout->get_audio_persecond_callbacks = [](SDL_Aout *a) {
        rec(a)->calls.push_back({"get_audio_persecond_callbacks", {}, {}});
        return kCallbacksResult;
    };
    aout->get_audio_session_id = [](SDL_Aout *a) {
        rec(a)->calls.push_back({"get_audio_session_id", {}, {}});
        return kSessionIdResult;
    };
}

// Globals, because the lambdas in the case table refer to them without capturing and the expected
// pointer list needs their fixed addresses.
SDL_AudioSpec g_desired{};
SDL_AudioSpec g_obtained{};
// Differs from 0 and from kLatencyResult, so a latency test can tell the stored default, the null
// object's result and the slot's result apart.
constexpr double kPresetDefaultLatency = 0.75;

// One dispatcher: how to call it, which slot it reaches and what it gives.
struct DispatchCase {
    const char *dispatcher;
    // With nullptr the dispatcher has to give slot_result by itself although every slot is filled,
    // as when SDL_AoutOpenAudio gets no desired spec and returns -1.
    const char *slot;  // nullptr: no slot may be called
    std::function<double(SDL_Aout *)> call;  // the result as a double (0 for none)
    std::function<void(SDL_Aout *)> clear_slot;
    double null_result;    // with a NULL object
    double empty_result;   // with the slot empty
    double slot_result;    // with the recording slot (passed through)
    std::vector<double> args;
    std::vector<const void *> ptrs;
    // Checked on the object after the call, with and without the slot.
    std::function<void(SDL_Aout *)> after = nullptr;
};

std::vector<DispatchCase> dispatch_cases()
{
    // The default latency has to be stored on the object whether or not the slot exists, because
    // SDL_AoutGetLatencySeconds falls back to it when its own slot is empty.
    auto expect_stored = [](SDL_Aout *a) { EXPECT_EQ(a->default_latency_seconds, 0.25); };
    return {
        {"SDL_AoutOpenAudio", "open_audio",
         [](SDL_Aout *a) { return (double)SDL_AoutOpenAudio(a, &g_desired, &g_obtained); },
         [](SDL_Aout *a) { a->open_audio = nullptr; }, -1, -1, kOpenResult, {}, {&g_desired, &g_obtained}},
        {"SDL_AoutOpenAudio(desired NULL)", nullptr,
         [](SDL_Aout *a) { return (double)SDL_AoutOpenAudio(a, nullptr, &g_obtained); },
         [](SDL_Aout *a) { a->open_audio = nullptr; }, -1, -1, -1, {}, {}},
        {"SDL_AoutPauseAudio", "pause_audio",
         [](SDL_Aout *a) { SDL_AoutPauseAudio(a, 1); return 0.0; },
         [](SDL_Aout *a) { a->pause_audio = nullptr; }, 0, 0, 0, {1}, {}},
        {"SDL_AoutFlushAudio", "flush_audio",
         [](SDL_Aout *a) { SDL_AoutFlushAudio(a); return 0.0; },
         [](SDL_Aout *a) { a->flush_audio = nullptr; }, 0, 0, 0, {}, {}},
        {"SDL_AoutSetStereoVolume", "set_stereo_volume",
         [](SDL_Aout *a) { SDL_AoutSetStereoVolume(a, 0.25f, 0.75f); return 0.0; },
         [](SDL_Aout *a) { a->set_stereo_volume = nullptr; }, 0, 0, 0, {0.25, 0.75}, {}},
        {"SDL_AoutCloseAudio", "close_audio",
         [](SDL_Aout *a) { SDL_AoutCloseAudio(a); return 0.0; },
         [](SDL_Aout *a) { a->close_audio = nullptr; }, 0, 0, 0, {}, {}},
        {"SDL_AoutGetLatencySeconds", "get_latency_seconds",
         [](SDL_Aout *a) { return SDL_AoutGetLatencySeconds(a); },
         [](SDL_Aout *a) { a->get_latency_seconds = nullptr; }, 0.0, kPresetDefaultLatency, kLatencyResult, {}, {}},
        {"SDL_AoutSetDefaultLatencySeconds", "set_default_latency_seconds",
         [](SDL_Aout *a) { SDL_AoutSetDefaultLatencySeconds(a, 0.25); return 0.0; },
         [](SDL_Aout *a) { a->set_default_latency_seconds = nullptr; }, 0, 0, 0, {0.25}, {}, expect_stored},
        {"SDL_AoutSetPlaybackRate", "set_playback_rate",
         [](SDL_Aout *a) { SDL_AoutSetPlaybackRate(a, 1.5f); return 0.0; },
         [](SDL_Aout *a) { a->set_playback_rate = nullptr; }, 0, 0, 0, {1.5}, {}},
        {"SDL_AoutSetPlaybackVolume", "set_playback_volume",
         [](SDL_Aout *a) { SDL_AoutSetPlaybackVolume(a, 0.5f); return 0.0; },
         [](SDL_Aout *a) { a->set_playback_volume = nullptr; }, 0, 0, 0, {0.5}, {}},
        {"SDL_AoutGetAudioPerSecondCallBacks", "get_audio_persecond_callbacks",
         [](SDL_Aout *a) { return (double)SDL_AoutGetAudioPerSecondCallBacks(a); },
         [](SDL_Aout *a) { a->get_audio_persecond_callbacks = nullptr; }, 30, 30, kCallbacksResult, {}, {}},
        {"SDL_AoutGetAudioSessionId", "get_audio_session_id",
         [](SDL_Aout *a) { return (double)SDL_AoutGetAudioSessionId(a); },
         [](SDL_Aout *a) { a->get_audio_session_id = nullptr; }, 0, 0, kSessionIdResult, {}, {}},
    };
}

// An object with every slot recording; free releases it with the dispatcher.
struct RecordingAout {
    // Declared before the audio object and destroyed after the destructor body, so the record
    // outlives the object that points at it. That pointer also means a RecordingAout must not be
    // copied or moved.
    Recording recording;
    // A private size of 0 leaves opaque null, so the constructor can point it at the record
    // without losing an allocation.
    SDL_Aout *aout = SDL_AoutAlloc(0);
    RecordingAout()
    {
        aout->opaque = &recording;
        recording.expected_self = aout;
        aout->default_latency_seconds = kPresetDefaultLatency;
        fill_recording_slots(aout);
    }
    ~RecordingAout() { SDL_AoutFreeP(&aout); }
};

TEST(AoutDispatch, NullObjectGivesTheDefault)
{
    for (const auto &c : dispatch_cases()) {
        SCOPED_TRACE(c.dispatcher);
        // No recording object exists here: every dispatcher has to return before it reads a slot.
        // The defaults differ, such as -1 for opening and 30 for the callbacks per second.
        EXPECT_EQ(c.call(nullptr), c.null_result);
    }
}

TEST(AoutDispatch, EmptySlotGivesTheDefaultAndCallsNoOtherSlot)
{
    for (const auto &c : dispatch_cases()) {
        SCOPED_TRACE(c.dispatcher);
        RecordingAout r;
        // Only the slot under test is emptied. The others still record, so a dispatcher that fell
        // back to another slot would leave a call behind.
        c.clear_slot(r.aout);
        EXPECT_EQ(c.call(r.aout), c.empty_result);
        // The message is built only when the check fails, and then calls has a first element to
        // name.
        EXPECT_TRUE(r.recording.calls.empty()) << "called " << r.recording.calls[0].slot;
        if (c.after)
            c.after(r.aout);
    }
}

TEST(AoutDispatch, SlotIsCalledOnceWithTheExactArguments)
{
    for (const auto &c : dispatch_cases()) {
        SCOPED_TRACE(c.dispatcher);
        RecordingAout r;
        EXPECT_EQ(c.call(r.aout), c.slot_result);
        if (!c.slot) {
            EXPECT_TRUE(r.recording.calls.empty());
            continue;
        }
        // ASSERT and not EXPECT, because the next line reads the first element and an empty record
        // would be read out of bounds.
        ASSERT_EQ(r.recording.calls.size(), 1u);
        const SlotCall &call = r.recording.calls[0];
        EXPECT_EQ(call.slot, c.slot);
        EXPECT_EQ(call.args, c.args);
        EXPECT_EQ(call.ptrs, c.ptrs);
        EXPECT_EQ(r.recording.self_mismatches, 0);
        if (c.after)
            c.after(r.aout);
    }
}

TEST(AoutDispatch, LatencyFallsBackToTheLastDefault)
{
    // Only the getter's slot is emptied. The setter's slot still records, so each value has to be
    // stored on the object as well as passed on.
    RecordingAout r;
    r.aout->get_latency_seconds = nullptr;
    r.aout->default_latency_seconds = 0.0;  // as made by an implementation
    EXPECT_EQ(SDL_AoutGetLatencySeconds(r.aout), 0.0);
    // The getter has to return each value unchanged, including 0.0464, which is not exact in
    // binary; a detour through float would change it.
    for (double s : {0.2, 0.0464, 1.5}) {
        SDL_AoutSetDefaultLatencySeconds(r.aout, s);
        EXPECT_EQ(SDL_AoutGetLatencySeconds(r.aout), s);
    }
}

// A global, because the free slot is a plain function pointer whose lambda cannot capture a local
// counter.
int g_free_slot_calls = 0;

TEST(AoutFree, SlotOrPlainReleaseAndTheVariableCleared)
{
    // Null is accepted at both levels: no object, no variable, and a variable that holds null.
    SDL_AoutFree(nullptr);
    SDL_AoutFreeP(nullptr);
    SDL_Aout *none = nullptr;
    SDL_AoutFreeP(&none);
    EXPECT_EQ(none, nullptr);

    // No free slot: the dispatcher releases the object and its mutex (ASan
    // reports a leak otherwise).
    SDL_Aout *plain = SDL_AoutAlloc(64);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(plain->mutex, nullptr);
    SDL_AoutFreeP(&plain);
    EXPECT_EQ(plain, nullptr);

    SDL_Aout *slotted = SDL_AoutAlloc(0);
    ASSERT_NE(slotted, nullptr);
    // A filled free slot takes over the whole release, so it has to call SDL_AoutFreeInternal
    // itself or the object would leak. The dispatcher must not release the object a second time
    // after it.
    slotted->free = [](SDL_Aout *a) {
        g_free_slot_calls++;
        SDL_AoutFreeInternal(a);
    };
    // Set back to 0 so that the count is right when the test is repeated in one process.
    g_free_slot_calls = 0;
    SDL_AoutFreeP(&slotted);
    EXPECT_EQ(g_free_slot_calls, 1);
    EXPECT_EQ(slotted, nullptr);
}

TEST(AoutAlloc, ZeroedWithAlignedPrivateState)
{
    // Size 0 gives no private state at all. Sizes 1 and 3 are smaller than the strictest
    // alignment, which has to be kept all the same, and 4096 is a large block whose far end is
    // checked too.
    for (size_t size : {size_t(0), size_t(1), size_t(3), size_t(4096)}) {
        SCOPED_TRACE(size);
        SDL_Aout *aout = SDL_AoutAlloc(size);
        ASSERT_NE(aout, nullptr);
        EXPECT_EQ(aout->default_latency_seconds, 0.0);
        EXPECT_EQ(aout->kind, nullptr);
        EXPECT_EQ(aout->open_audio, nullptr);
        if (size == 0) {
            EXPECT_EQ(aout->opaque, nullptr);
        } else {
            ASSERT_NE(aout->opaque, nullptr);
            // An implementation may put any ordinary type into its private state, so the address
            // has to suit the strictest standard alignment.
            EXPECT_EQ((uintptr_t)aout->opaque % alignof(max_align_t), 0u);
            const std::vector<uint8_t> zeros(size, 0);
            EXPECT_EQ(memcmp(aout->opaque, zeros.data(), size), 0);
            memset(aout->opaque, 0xA5, size);  // the whole state is writable
        }
        SDL_AoutFreeP(&aout);
    }
}

struct SpecCase {
    uint16_t format;
    uint8_t channels;
    uint16_t samples;
    uint32_t size;
    uint8_t silence;
};

TEST(AudioSpec, CalculateSetsSizeAndSilence)
{
    // The size is samples * channels * bytes per sample: 1024 * 2 * 2 = 4096 for 16-bit and 256 *
    // 2 * 4 = 2048 for float. 65535 * 2 = 131070 does not fit 16 bits, so the product has to be
    // made in a wider type. Unsigned 8-bit audio is silent at its midpoint 0x80, the signed and
    // float formats at 0.
    const SpecCase cases[] = {
        {AUDIO_S16SYS, 2, 1024, 4096, 0x00},
        {AUDIO_U8, 1, 512, 512, 0x80},
        {AUDIO_F32, 2, 256, 2048, 0x00},
        {AUDIO_S16SYS, 6, 0, 0, 0x00},
        {AUDIO_U8, 2, 65535, 131070, 0x80},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " channels " << (int)c.channels
                                        << " samples " << c.samples);
        SDL_AudioSpec spec{};
        spec.format = c.format;
        spec.channels = c.channels;
        spec.samples = c.samples;
        // A value that is neither result, so a silence left unset would show up.
        spec.silence = 0x55;  // overwritten either way
        SDL_CalculateAudioSpec(&spec);
        EXPECT_EQ(spec.size, c.size);
        EXPECT_EQ(spec.silence, c.silence);
    }
    SDL_CalculateAudioSpec(nullptr);
}

// Bytes of int16 samples in native order, followed by one guard byte.
std::vector<uint8_t> sample_bytes(const std::vector<int16_t> &samples, uint8_t guard)
{
    // The extra byte follows the last sample directly, so a mix that writes one byte too many
    // changes the guard.
    std::vector<uint8_t> bytes(samples.size() * 2 + 1);
    memcpy(bytes.data(), samples.data(), samples.size() * 2);
    bytes.back() = guard;
    return bytes;
}

struct MixCase {
    const char *name;
    std::vector<int16_t> dst;
    std::vector<int16_t> src;
    // May be shorter than the buffers or odd. Only whole samples are mixed: 3 bytes mix one sample
    // and leave the second as it was.
    uint32_t len;  // bytes mixed
    int volume;
    std::vector<int16_t> expected;
};

TEST(MixAudio, SignedSixteenBitMixWithVolumeAndSaturation)
{
    // Each sample becomes dst + src * volume / 128, held within the int16 range. At volume 64 a
    // source of 3 gives 1 and -3 gives -1, so the division rounds toward zero; an arithmetic shift
    // would give -2. 30000 + 10000 = 40000 becomes 32767. The volume itself is limited to 0 to
    // 128, so 1000 adds the full 100.
    const MixCase cases[] = {
        {"full volume adds", {0, 100, -100, 1000}, {10, -50, -50, 2000}, 8, 128, {10, 50, -150, 3000}},
        {"half volume", {0, 0, 0, 0}, {1000, -1000, 3, -3}, 8, 64, {500, -500, 1, -1}},
        {"volume 0 leaves dst", {7, -7}, {30000, -30000}, 4, 0, {7, -7}},
        {"saturates high", {30000, 32767}, {10000, 1}, 4, 128, {32767, 32767}},
        {"saturates low", {-30000, -32768}, {-10000, -1}, 4, 128, {-32768, -32768}},
        {"volume above 128 is 128", {1}, {100}, 2, 1000, {101}},
        {"negative volume is 0", {1}, {100}, 2, -5, {1}},
        {"odd length leaves the last byte", {1, 2}, {10, 20}, 3, 128, {11, 2}},
        {"length 1 mixes nothing", {1}, {10}, 1, 128, {1}},
        {"length 0 mixes nothing", {1}, {10}, 0, 128, {1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        constexpr uint8_t kGuard = 0xAB;
        std::vector<uint8_t> dst = sample_bytes(c.dst, kGuard);
        std::vector<uint8_t> src = sample_bytes(c.src, 0x11);
        SDL_MixAudio(dst.data(), src.data(), c.len, c.volume);
        std::vector<int16_t> mixed(c.dst.size());
        memcpy(mixed.data(), dst.data(), mixed.size() * 2);
        EXPECT_EQ(mixed, c.expected);
        // Checked in every case, so neither an odd length nor a clamped volume may lead to a write
        // past the samples.
        EXPECT_EQ(dst.back(), kGuard);
    }
}

TEST(MixAudio, UnalignedBuffersAndNullArguments)
{
    // Offsets of 1 put every sample at an odd address.
    uint8_t dst[9] = {0};
    uint8_t src[9] = {0};
    const int16_t d = 1000, s = -3000;
    // The samples are copied in and out with memcpy, since reading an int16_t through a pointer to
    // an odd address is undefined.
    memcpy(dst + 1, &d, 2);
    memcpy(src + 1, &s, 2);
    // At full volume 1000 + -3000 gives -2000.
    SDL_MixAudio(dst + 1, src + 1, 2, 128);
    int16_t out;
    memcpy(&out, dst + 1, 2);
    EXPECT_EQ(out, -2000);

    // With either pointer null the call has to return without touching the other buffer, so the
    // earlier result is still there below.
    SDL_MixAudio(nullptr, src, 2, 128);
    SDL_MixAudio(dst, nullptr, 2, 128);
    memcpy(&out, dst + 1, 2);
    EXPECT_EQ(out, -2000);
}

}  // namespace
