/*
 * The tempo processor (see ff_soundtouch.h).
 *
 * The processor takes and gives float samples; the engine's buffers hold
 * 16-bit ones. Each translate converts the input into a scratch buffer kept
 * with the processor, feeds it, then takes out ready frames batch by batch
 * through the same scratch buffer, as many as fit the caller's room.
 */
#include "engine/ff_soundtouch.h"

#include <SoundTouch.h>

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <new>
#include <vector>

#include "engine/ff_error.h"

namespace {

// The library accepts 1 to 16 interleaved channels.
constexpr int kMaxChannels = 16;
// Frames taken out of the processor per batch.
constexpr int kReceiveBatchFrames = 4096;

struct TempoProcessor {
    soundtouch::SoundTouch st;
    std::vector<float> scratch;
};

TempoProcessor *processor_of(void *handle)
{
    return static_cast<TempoProcessor *>(handle);
}

float to_float(int16_t v)
{
    return v / 32768.0f;
}

int16_t to_int16(float v)
{
    const float scaled = v * 32767.0f;
    if (isnan(scaled))
        return 0;
    if (scaled <= -32768.0f)
        return INT16_MIN;
    if (scaled >= 32767.0f)
        return INT16_MAX;
    return static_cast<int16_t>(lrintf(scaled));
}

}  // namespace

extern "C" void *zuq_soundtouch_create(void)
{
    try {
        return new TempoProcessor;
    } catch (...) {
        return nullptr;
    }
}

extern "C" void zuq_soundtouch_destroy(void *handle)
{
    ffp::soundtouch_clear(handle);
    delete processor_of(handle);
}

extern "C" int zuq_soundtouch_translate(void *handle, short *data, float rate, float pitch, int len,
                                        int bytes_per_sample, int channels, int sample_rate)
{
    return ffp::soundtouch_translate(handle, data, len, rate, pitch, len, bytes_per_sample, channels, sample_rate);
}

extern "C" int soundtouch_ac_test(void)
{
    return printf("SoundTouch Version: %s\n", soundtouch::SoundTouch::getVersionString());
}

namespace ffp {

int soundtouch_translate(void *handle, int16_t *data, int capacity, float rate, float pitch, int len,
                         int bytes_per_sample, int channels, int sample_rate)
{
    TempoProcessor *p = processor_of(handle);
    if (!p)
        return 0;
    if (!data || len < 0 || capacity < len || channels < 1 || channels > kMaxChannels || sample_rate <= 0 ||
        bytes_per_sample != static_cast<int>(sizeof(int16_t)) || !(rate > 0) || !(pitch > 0) || !isfinite(rate) ||
        !isfinite(pitch))
        return FFP_ERR_FAILED;
    const int frames = len / channels;
    const int room_frames = capacity / channels;
    try {
        p->st.setPitch(pitch);
        p->st.setRate(rate);
        p->st.setSampleRate(static_cast<unsigned>(sample_rate));
        p->st.setChannels(static_cast<unsigned>(channels));

        const size_t scratch_frames = static_cast<size_t>(std::max(frames, kReceiveBatchFrames));
        p->scratch.resize(scratch_frames * channels);
        float *scratch = p->scratch.data();
        for (int i = 0; i < frames * channels; i++)
            scratch[i] = to_float(data[i]);
        if (frames > 0)
            p->st.putSamples(scratch, static_cast<unsigned>(frames));

        // Frames that do not fit the caller's room stay in the processor.
        int got = 0;
        while (got < room_frames) {
            const int want = std::min(room_frames - got, kReceiveBatchFrames);
            const int n = static_cast<int>(p->st.receiveSamples(scratch, static_cast<unsigned>(want)));
            if (n <= 0)
                break;
            int16_t *out = data + static_cast<size_t>(got) * channels;
            for (int i = 0; i < n * channels; i++)
                out[i] = to_int16(scratch[i]);
            got += n;
        }
        return got * channels * bytes_per_sample;
    } catch (...) {
        return FFP_ERR_FAILED;
    }
}

void soundtouch_clear(void *handle)
{
    TempoProcessor *p = processor_of(handle);
    if (!p)
        return;
    try {
        p->st.clear();
    } catch (...) {
    }
}

int soundtouch_pending_frames(void *handle)
{
    TempoProcessor *p = processor_of(handle);
    if (!p)
        return 0;
    return static_cast<int>(p->st.numSamples() + p->st.numUnprocessedSamples());
}

double soundtouch_lag_frames(void *handle)
{
    TempoProcessor *p = processor_of(handle);
    if (!p)
        return 0;
    try {
        soundtouch::SoundTouch &st = p->st;
        // Each round of the stretch plays its output sequence from the head
        // of the input, then drops its input sequence, so the last sound a
        // round makes comes from the input sequence less the output
        // sequence past the head of what is left. Ready frames not yet
        // taken out are that sound's tail, at the tempo (the ratio is
        // output per input).
        const double ratio = st.getInputOutputSampleRatio();
        const double lag = static_cast<double>(st.numUnprocessedSamples()) +
                           st.getSetting(SETTING_NOMINAL_INPUT_SEQUENCE) -
                           st.getSetting(SETTING_NOMINAL_OUTPUT_SEQUENCE) +
                           (ratio > 0 ? st.numSamples() / ratio : 0);
        return std::max(0.0, lag);
    } catch (...) {
        return 0;
    }
}

}  // namespace ffp
