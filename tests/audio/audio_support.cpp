/*
 * Sets up a player session around a fake output, so that the audio fill callback can be run
 * without a device and its PCM measured. Generated or decoded frames go through a pending list to
 * a feeder thread, which moves them into the session's sample ring, while the caller of pull draws
 * bytes out through the fill callback. Aborting the audio packet queue and then signalling the
 * ring is how both the feeder's teardown and the pull time limit release a blocked wait. The
 * functions at the end are pure measures on 16-bit samples.
 */
#include "audio_support.h"

extern "C" {
#include "libavcodec/avcodec.h"
#include "libavformat/avformat.h"
}

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/ff_audio.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_packet_queue.h"
#include "engine/ff_soundtouch.h"

namespace audiotest {

namespace {

// Bound of one pull: past it the ring is aborted so a callback waiting for
// frames that never come returns.
constexpr auto kPullLimit = std::chrono::seconds(30);

FakeOutput *fake_of(SDL_Aout *aout)
{
    return static_cast<FakeOutput *>(aout->opaque);
}

void fake_flush(SDL_Aout *aout) { fake_of(aout)->flushes++; }
double fake_latency(SDL_Aout *aout) { return fake_of(aout)->latency.load(); }
void fake_rate(SDL_Aout *aout, float rate)
{
    fake_of(aout)->rate = rate;
    fake_of(aout)->rate_calls++;
}
void fake_volume(SDL_Aout *aout, float) { fake_of(aout)->volume_calls++; }
void fake_free(SDL_Aout *aout)
{
    // The record is reached through aout, so it has to go before aout does. The session's output()
    // reference is dead from here on.
    delete fake_of(aout);
    SDL_AoutFreeInternal(aout);
}

}  // namespace

// The phase comes from first + i, not from the frame's own start, so frames made with consecutive
// values of first join without a jump in the wave.
FramePtr sine_frame(AVSampleFormat fmt, int rate, uint64_t channel_mask, int nb_samples, double freq,
                    double amplitude, int64_t first, uint64_t only_mask)
{
    FramePtr f(av_frame_alloc());
    f->format = fmt;
    f->sample_rate = rate;
    f->nb_samples = nb_samples;
    av_channel_layout_from_mask(&f->ch_layout, channel_mask);
    // The buffer is sized from the format, sample count and layout, so these must be set before
    // this call.
    if (av_frame_get_buffer(f.get(), 0) < 0)
        return nullptr;
    const int channels = f->ch_layout.nb_channels;
    for (int c = 0; c < channels; c++) {
        // A channel without a valid id gets no bit, so it is silent whenever only_mask is
        // non-zero.
        const uint64_t bit = av_channel_layout_channel_from_index(&f->ch_layout, c) >= 0
                                 ? 1ULL << av_channel_layout_channel_from_index(&f->ch_layout, c)
                                 : 0;
        const bool on = !only_mask || (only_mask & bit);
        for (int i = 0; i < nb_samples; i++) {
            const double v = on ? amplitude * sin(2 * M_PI * freq * double(first + i) / rate) : 0.0;
            // Planar float has one plane per channel; any other fmt is written as interleaved
            // 16-bit into plane 0. Scaling by 32767 keeps an amplitude of 1.0 within int16_t.
            if (fmt == AV_SAMPLE_FMT_FLTP)
                reinterpret_cast<float *>(f->extended_data[c])[i] = float(v);
            else
                reinterpret_cast<int16_t *>(f->data[0])[i * channels + c] = int16_t(lrint(v * 32767));
        }
    }
    return f;
}

std::vector<TimedFrame> sine_frames(AVSampleFormat fmt, int rate, uint64_t channel_mask, int frame_samples, int nb,
                                    double freq, double amplitude, int serial, double pts0)
{
    std::vector<TimedFrame> frames;
    for (int i = 0; i < nb; i++) {
        TimedFrame t;
        t.frame = sine_frame(fmt, rate, channel_mask, frame_samples, freq, amplitude, int64_t(i) * frame_samples);
        // At 48000 Hz with 1024 samples a frame, frame 3 starts at sample 3072 and has pts0 +
        // 0.064 s.
        t.pts = pts0 + double(i) * frame_samples / rate;
        t.serial = serial;
        frames.push_back(std::move(t));
    }
    return frames;
}

std::vector<TimedFrame> decode_file(const std::string &path)
{
    std::vector<TimedFrame> frames;
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return frames;
    avformat_find_stream_info(ic, nullptr);
    const AVCodec *codec = nullptr;
    const int index = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    // Without an audio stream ctx stays null, decoding is skipped and the result is empty.
    AVCodecContext *ctx = index >= 0 ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx && avcodec_parameters_to_context(ctx, ic->streams[index]->codecpar) >= 0 &&
        avcodec_open2(ctx, codec, nullptr) >= 0) {
        const AVRational tb = ic->streams[index]->time_base;
        AVPacket *pkt = av_packet_alloc();
        // One packet can yield no frame or several, so frames are taken until the decoder reports
        // an error, which includes needing more input and end of stream.
        auto drain = [&] {
            for (;;) {
                FramePtr f(av_frame_alloc());
                if (avcodec_receive_frame(ctx, f.get()) < 0)
                    break;
                TimedFrame t;
                t.pts = f->best_effort_timestamp == AV_NOPTS_VALUE ? NAN : f->best_effort_timestamp * av_q2d(tb);
                t.frame = std::move(f);
                frames.push_back(std::move(t));
            }
        };
        while (av_read_frame(ic, pkt) >= 0) {
            if (pkt->stream_index == index && avcodec_send_packet(ctx, pkt) >= 0)
                drain();
            av_packet_unref(pkt);
        }
        // A null packet puts the decoder in draining mode; without it the frames it still holds
        // back would be lost.
        avcodec_send_packet(ctx, nullptr);
        drain();
        av_packet_free(&pkt);
    }
    avcodec_free_context(&ctx);
    avformat_close_input(&ic);
    return frames;
}

AudioSession::AudioSession(int rate, int channels)
{
    ffp_ = ffp_create();
    PlaybackSession *is = ffp::session_create(3);
    ffp_->is = is;
    SDL_Aout *aout = SDL_AoutAlloc(0);
    // Owned by aout through opaque and deleted in fake_free; output_ is only a borrowed pointer.
    output_ = new FakeOutput;
    aout->opaque = output_;
    aout->free = fake_free;
    aout->flush_audio = fake_flush;
    aout->get_latency_seconds = fake_latency;
    aout->set_playback_rate = fake_rate;
    aout->set_playback_volume = fake_volume;
    ffp_->aout = aout;

    AudioParams &t = is->audio_target_params;
    t.freq = rate;
    av_channel_layout_default(&t.ch_layout, channels);
    t.fmt = AV_SAMPLE_FMT_S16;
    t.frame_size = 2 * channels;
    t.bytes_per_sec = 2 * channels * rate;
    AudioParams &s = is->audio_source_params;
    s = t;
    // The plain assignment above copied the layout's fields bitwise. Resetting them first keeps
    // av_channel_layout_copy, which releases its destination, from touching anything that belongs
    // to t.
    s.ch_layout = {};
    av_channel_layout_copy(&s.ch_layout, &t.ch_layout);
    // As the stream open sets them for an output buffer of 4096 bytes.
    is->audio_device_buf_size = 4096;
    // About 0.794: a weight multiplied by it 20 times falls to 1%.
    is->audio_diff_avg_coef = exp(log(0.01) / 20);
    // The time of two device buffers: at 48000 Hz stereo, 8192 / 192000, about 0.043 s.
    is->audio_diff_threshold = 2.0 * is->audio_device_buf_size / t.bytes_per_sec;
    is->audio_stream = 0;
    is->audio_st = &stream_record_;
    is->audio_volume = SDL_MIX_MAXVOLUME;
    ffp_packet_queue_start(&is->audio_packets);
    is->audio_decoder.packet_serial = is->audio_packets.serial.load();
    ffp_msg_queue_start(&ffp_->msg_queue);
}

AudioSession::~AudioSession()
{
    // The feeder writes into the session's sample ring, so it must be joined before the session is
    // destroyed.
    stop_feeder();
    PlaybackSession *is = ffp_->is;
    // The stream pointers may refer to stream_record_, a member of this object and not a
    // libavformat allocation, so they are cleared before teardown.
    is->audio_st = nullptr;
    is->video_st = nullptr;
    zuq_soundtouch_destroy(is->soundtouch_handle);
    is->soundtouch_handle = nullptr;
    ffp::session_destroy(is);
    ffp_->is = nullptr;
    ffp_destroy(ffp_);
}

void AudioSession::feed(std::vector<TimedFrame> frames)
{
    {
        std::lock_guard<std::mutex> l(feed_mutex_);
        // Counted before the feeder can take any of these frames, so wait_fed cannot see zero
        // while some are still pending.
        in_flight_ += int(frames.size());
        for (TimedFrame &t : frames)
            pending_.push_back(std::move(t));
    }
    feed_cv_.notify_all();
    // The thread is started by the first call only; later calls just append and wake it.
    if (feeder_.joinable())
        return;
    PlaybackSession *is = ffp_->is;
    feeder_ = std::thread([this, is] {
        for (;;) {
            TimedFrame t;
            {
                std::unique_lock<std::mutex> l(feed_mutex_);
                feed_cv_.wait(l, [this] { return stopping_ || !pending_.empty(); });
                if (stopping_)
                    return;
                t = std::move(pending_.front());
                pending_.pop_front();
            }
            // This can block on a full ring, so it runs after feed_mutex_ is released and feed can
            // still append meanwhile.
            QueuedFrame *slot = ffp_frame_queue_peek_writable(&is->sample_frames);
            if (!slot)
                return;
            // av_frame_move_ref overwrites its destination without freeing it, so whatever the
            // slot still held is released first.
            av_frame_unref(slot->frame);
            av_frame_move_ref(slot->frame, t.frame.get());
            slot->pts = t.pts;
            slot->serial = t.serial;
            slot->pos = -1;
            slot->duration = slot->frame->sample_rate > 0 ? double(slot->frame->nb_samples) / slot->frame->sample_rate : 0;
            ffp_frame_queue_push(&is->sample_frames);
            // Lowered only after the push, so zero means every frame handed over is in the ring.
            in_flight_--;
        }
    });
}

// Polls every 2 ms. If the feeder ended early the count stays above zero, and this runs to the
// timeout and returns false.
bool AudioSession::wait_fed(int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (in_flight_ > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return in_flight_ == 0;
}

std::vector<uint8_t> AudioSession::pull(size_t total, int chunk)
{
    std::vector<uint8_t> out(total);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    PlaybackSession *is = ffp_->is;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> l(m);
        // The predicate covers a pull that finishes before this thread starts waiting. On a
        // timeout the audio queue stays aborted, which ends the feeder as well.
        if (!cv.wait_for(l, kPullLimit, [&] { return done; })) {
            ffp_packet_queue_abort(&is->audio_packets);
            ffp_frame_queue_signal(&is->sample_frames);
        }
    });
    for (size_t at = 0; at < total;) {
        // The last call may be shorter: 10000 bytes in chunks of 4096 go as 4096, 4096 and 1808.
        const int n = int(std::min<size_t>(size_t(chunk), total - at));
        ffp_audio_fill_callback(ffp_, out.data() + at, n);
        at += size_t(n);
    }
    {
        std::lock_guard<std::mutex> l(m);
        done = true;
    }
    cv.notify_all();
    // The watchdog uses m, cv and done by reference, so it must end before they go out of scope.
    watchdog.join();
    return out;
}

int AudioSession::seek(bool decoder_follows)
{
    PlaybackSession *is = ffp_->is;
    ffp::packet_queue_put_flush(&is->audio_packets);
    // When skipped, the decoder keeps the old serial while the queue already has the new one, as
    // between a seek and the decoder noticing it. The new serial is returned either way.
    if (decoder_follows)
        is->audio_decoder.packet_serial = is->audio_packets.serial.load();
    return is->audio_packets.serial;
}

int AudioSession::messages(int what)
{
    return ffp_msg_queue_count(&ffp_->msg_queue, what);
}

void AudioSession::stop_feeder()
{
    PlaybackSession *is = ffp_->is;
    if (!is)
        return;
    // The feeder can be waiting in two places: stopping_ with the notify ends the wait for pending
    // frames, the abort with the signal ends the wait for a ring slot. Without a running feeder
    // the queue is not aborted.
    if (feeder_.joinable()) {
        {
            std::lock_guard<std::mutex> l(feed_mutex_);
            stopping_ = true;
        }
        feed_cv_.notify_all();
        ffp_packet_queue_abort(&is->audio_packets);
        ffp_frame_queue_signal(&is->sample_frames);
        feeder_.join();
    }
}

std::vector<int16_t> channel_of(const std::vector<uint8_t> &pcm, int channels, int ch)
{
    std::vector<int16_t> s;
    // Rounds down, so a trailing partial frame is ignored.
    const size_t frames = pcm.size() / (2 * size_t(channels));
    s.reserve(frames);
    for (size_t i = 0; i < frames; i++) {
        int16_t v;
        memcpy(&v, pcm.data() + (i * channels + ch) * 2, 2);
        s.push_back(v);
    }
    return s;
}

double zero_crossing_hz(const std::vector<int16_t> &s, int rate)
{
    // Rising crossings, placed between their two samples.
    std::vector<double> at;
    for (size_t i = 1; i < s.size(); i++)
        if (s[i - 1] < 0 && s[i] >= 0)
            at.push_back(double(i - 1) + double(s[i - 1]) / (double(s[i - 1]) - double(s[i])));
    if (at.size() < 2)
        return 0;
    // The period is the mean of the crossing intervals near their median:
    // a gap in the sound (an underrun on a starved machine) makes an
    // interval that says nothing of the pitch, so it is left out.
    std::vector<double> periods;
    for (size_t i = 1; i < at.size(); i++)
        periods.push_back(at[i] - at[i - 1]);
    std::vector<double> sorted = periods;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    double sum = 0;
    int n = 0;
    for (double p : periods)
        if (p > median * 0.75 && p < median * 1.25) {
            sum += p;
            n++;
        }
    // Ten periods adding up to 480 samples at 48000 Hz give 1000 Hz.
    return n ? double(rate) * n / sum : 0;
}

double tone_power(const std::vector<int16_t> &s, int rate, double freq)
{
    if (s.empty())
        return 0;
    double re = 0, im = 0;
    for (size_t i = 0; i < s.size(); i++) {
        const double w = 2 * M_PI * freq * double(i) / rate;
        re += s[i] / 32768.0 * cos(w);
        im += s[i] / 32768.0 * sin(w);
    }
    const double n = double(s.size());
    // Dividing by n squared makes the result independent of length: a sine of amplitude A over
    // whole periods gives about A * A / 4, so 0.5 gives 0.0625.
    return (re * re + im * im) / (n * n);
}

int peak(const std::vector<int16_t> &s)
{
    int p = 0;
    for (int16_t v : s)
        p = std::max(p, std::abs(int(v)));
    return p;
}

size_t first_sounding(const std::vector<int16_t> &s, int threshold)
{
    size_t first = 0;
    while (first < s.size() && std::abs(int(s[first])) <= threshold)
        first++;
    return first;
}

size_t sounding_samples(const std::vector<int16_t> &s, int threshold)
{
    const size_t first = first_sounding(s, threshold);
    size_t last = s.size();
    // Stopping at first makes an all-quiet input give 0. Quiet samples inside the run count: 0, 0,
    // 500, 0, -400, 0 with threshold 100 gives 3.
    while (last > first && std::abs(int(s[last - 1])) <= threshold)
        last--;
    return last - first;
}

}  // namespace audiotest
