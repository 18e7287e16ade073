/*
 * The audio fill callback and its decode step (see ff_audio.h).
 *
 * Flow of one callback: take the rate and volume requests, then hand out
 * len bytes, each time the current block runs out making the next one from
 * a decoded frame (or 512 bytes of silence), then set the audio clock from
 * what is still unwritten and from the output's latency, running at the
 * speed the stream plays at (the playback rate, once the tempo processor or
 * the output plays it).
 *
 * Tempo change with "soundtouch": the processor holds samples between
 * calls. They belong to one serial (audio_tempo_serial); a frame of another
 * serial clears them first, so audio from before a seek never plays after
 * it, and so does a return to rate 1.0, where no processing is done.
 *
 * Locks: none is held here except inside the frame ring and the output's
 * own dispatchers.
 */
#include "engine/ff_audio.h"

extern "C" {
#include "libavutil/channel_layout.h"
#include "libavutil/mem.h"
#include "libavutil/opt.h"
#include "libavutil/samplefmt.h"
#include "libavutil/time.h"
#include "libswresample/swresample.h"
}

#include <limits.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "engine/ff_clock.h"
#include "engine/ff_log.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "engine/ff_session.h"
#include "engine/ff_soundtouch.h"
#include "platform/sdl_aout.h"
#include "platform/sdl_audio.h"
#include "platform/sdl_timer.h"

namespace {

// Extra output room of one conversion, in sample frames.
constexpr int kResampleHeadroomFrames = 256;

struct ChannelLayout {
    AVChannelLayout layout{};
    ChannelLayout() = default;
    ChannelLayout(const ChannelLayout &) = delete;
    ChannelLayout &operator=(const ChannelLayout &) = delete;
    ~ChannelLayout() { av_channel_layout_uninit(&layout); }
};

// The frame's own layout when it is set and has the frame's channel count,
// else the default layout of that count.
void decoded_layout(const AVFrame *frame, AVChannelLayout *out)
{
    const int channels = frame->ch_layout.nb_channels;
    if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && av_channel_layout_check(&frame->ch_layout) &&
        av_channel_layout_copy(out, &frame->ch_layout) >= 0)
        return;
    av_channel_layout_uninit(out);
    av_channel_layout_default(out, channels);
}

bool is_5_1_back(const AVChannelLayout &layout)
{
    return layout.order == AV_CHANNEL_ORDER_NATIVE && layout.u.mask == AV_CH_LAYOUT_5POINT1_BACK;
}

const char *fmt_name(int fmt)
{
    const char *name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(fmt));
    return name ? name : "none";
}

// After a failed rebuild the recorded source describes no resampler: it
// is cleared, so the next frame builds one again whatever its format.
void forget_source_format(PlaybackSession *is)
{
    AudioParams &src = is->audio_source_params;
    av_channel_layout_uninit(&src.ch_layout);
    src.freq = 0;
    src.fmt = AV_SAMPLE_FMT_NONE;
}

// Whether the frame's samples are already in the output's format, layout
// and rate, so that its bytes can be handed out as they are.
bool matches_output(const PlaybackSession *is, const AVFrame *frame, const AVChannelLayout &layout)
{
    const AudioParams &tgt = is->audio_target_params;
    return frame->format == tgt.fmt && frame->sample_rate == tgt.freq &&
           av_channel_layout_compare(&layout, &tgt.ch_layout) == 0;
}

// Bytes of output silence as long as the frame, or -1 when that is no
// sensible size.
int silence_for(const PlaybackSession *is, const AVFrame *frame)
{
    const AudioParams &tgt = is->audio_target_params;
    if (tgt.frame_size <= 0 || tgt.freq <= 0)
        return -1;
    const int64_t frames = av_rescale(frame->nb_samples, tgt.freq, frame->sample_rate);
    if (frames < 0 || frames > INT_MAX / tgt.frame_size)
        return -1;
    return static_cast<int>(frames) * tgt.frame_size;
}

// Replaces the resampler with one from the frame's format to the output's.
// 0, or -1 after the error line (no resampler and no source format are
// left then).
int rebuild_resampler(FFPlayer *ffp, PlaybackSession *is, const AVFrame *frame, const AVChannelLayout *layout)
{
    const AudioParams &tgt = is->audio_target_params;
    swr_free(&is->resampler);
    SwrContext *swr = nullptr;
    // The framework takes the layouts by non-const pointer but only reads them.
    int ret = swr_alloc_set_opts2(&swr, const_cast<AVChannelLayout *>(&tgt.ch_layout), tgt.fmt, tgt.freq,
                                  const_cast<AVChannelLayout *>(layout), static_cast<AVSampleFormat>(frame->format),
                                  frame->sample_rate, 0, nullptr);
    if (ret >= 0 && swr) {
        AVDictionary *opts = nullptr;
        ffp_copy_options(ffp, FFP_OPT_CATEGORY_SWR, &opts);
        ret = av_opt_set_dict(swr, &opts);
        av_dict_free(&opts);
        // 5.1 with back channels takes the player's centre level, over any
        // resampler option.
        if (ret >= 0 && is_5_1_back(frame->ch_layout))
            ret = av_opt_set_double(swr, "center_mix_level", ffp->preset_5_1_center_mix_level, 0);
        if (ret >= 0)
            ret = swr_init(swr);
    }
    if (!swr || ret < 0) {
        av_log(ffp, AV_LOG_ERROR,
               "Cannot create sample rate converter for conversion of %d Hz %s %d channels to %d Hz %s %d "
               "channels!\n",
               frame->sample_rate, fmt_name(frame->format), frame->ch_layout.nb_channels, tgt.freq,
               fmt_name(tgt.fmt), tgt.ch_layout.nb_channels);
        swr_free(&swr);
        forget_source_format(is);
        return -1;
    }
    is->resampler = swr;
    AudioParams &src = is->audio_source_params;
    av_channel_layout_uninit(&src.ch_layout);
    av_channel_layout_copy(&src.ch_layout, layout);
    src.freq = frame->sample_rate;
    src.fmt = static_cast<AVSampleFormat>(frame->format);
    return 0;
}

// Converts the frame into audio_resample_buf for wanted samples: the byte
// count, or a negative value after the error line. *out_size is the room the
// conversion was given.
int resample(FFPlayer *ffp, PlaybackSession *is, const AVFrame *frame, int wanted, int64_t *out_size)
{
    const AudioParams &tgt = is->audio_target_params;
    const int channels = tgt.ch_layout.nb_channels;
    const int64_t out_count64 = static_cast<int64_t>(wanted) * tgt.freq / frame->sample_rate + kResampleHeadroomFrames;
    const int size = out_count64 > INT_MAX / 8
                         ? -1
                         : av_samples_get_buffer_size(nullptr, channels, static_cast<int>(out_count64), tgt.fmt, 0);
    if (size < 0) {
        av_log(ffp, AV_LOG_ERROR, "av_samples_get_buffer_size() failed\n");
        return -1;
    }
    const int out_count = static_cast<int>(out_count64);
    if (wanted != frame->nb_samples) {
        const int delta = static_cast<int>(static_cast<int64_t>(wanted - frame->nb_samples) * tgt.freq / frame->sample_rate);
        const int distance = static_cast<int>(static_cast<int64_t>(wanted) * tgt.freq / frame->sample_rate);
        if (swr_set_compensation(is->resampler, delta, distance) < 0) {
            av_log(ffp, AV_LOG_ERROR, "swr_set_compensation() failed\n");
            return -1;
        }
    }
    av_fast_malloc(&is->audio_resample_buf, &is->audio_resample_buf_size, static_cast<size_t>(size));
    if (!is->audio_resample_buf)
        return AVERROR(ENOMEM);
    uint8_t *out = is->audio_resample_buf;
    const int converted = swr_convert(is->resampler, &out, out_count,
                                      const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples);
    if (converted < 0) {
        av_log(ffp, AV_LOG_ERROR, "swr_convert() failed\n");
        return -1;
    }
    if (converted == out_count) {
        av_log(ffp, AV_LOG_WARNING, "audio buffer is probably too small\n");
        if (swr_init(is->resampler) < 0) {
            swr_free(&is->resampler);
            forget_source_format(is);
        }
    }
    *out_size = size;
    return converted * channels * av_get_bytes_per_sample(tgt.fmt);
}

// An output without a rate control (OpenSL ES) plays every rate at 1.
bool output_plays_rate(const SDL_Aout *aout)
{
    return aout && aout->set_playback_rate;
}

bool tempo_wanted(FFPlayer *ffp, PlaybackSession *is, float rate)
{
    return ffp->soundtouch && is->soundtouch_handle && rate != 1.0f && !is->abort_requested;
}

// Runs size bytes at src through the tempo processor into audio_tempo_buf.
// The buffer gets out_size x attempt bytes, and at a rate below 1 the room
// for the longer output on top, so what the processor makes from one frame
// always fits; more ready frames than fit stay in the processor. The bytes
// now in audio_tempo_buf; 0 while the processor still collects input;
// negative on a failure.
int tempo_step(PlaybackSession *is, const uint8_t *src, int size, int64_t out_size, int attempt, float rate)
{
    const AudioParams &tgt = is->audio_target_params;
    const int channels = tgt.ch_layout.nb_channels;
    if (tgt.frame_size <= 0 || channels <= 0)
        return -1;
    double room = static_cast<double>(std::max<int64_t>(out_size, size)) * attempt;
    if (rate < 1.0f)
        room /= rate;
    if (room > INT_MAX / 2)
        return -1;
    const int capacity = static_cast<int>(room) / tgt.frame_size * tgt.frame_size;
    av_fast_malloc(&is->audio_tempo_buf, &is->audio_tempo_buf_size, static_cast<size_t>(capacity));
    if (!is->audio_tempo_buf)
        return AVERROR(ENOMEM);
    // The output format is native-order 16-bit, as the processor wants it.
    memcpy(is->audio_tempo_buf, src, static_cast<size_t>(size));
    return ffp::soundtouch_translate(is->soundtouch_handle, reinterpret_cast<int16_t *>(is->audio_tempo_buf),
                                     capacity / 2, rate, 1.0f / rate, size / 2, 2, channels, tgt.freq);
}

// The "sync-av-start" hold: true while audio should stay silent for the
// first picture. Giving up after FFP_AUDIO_FIRST_VIDEO_WAIT_MS marks
// nothing: the video decoder's first-frame flag stays its own (its 406
// depends on it) and the audio decoder's stays clear for its 405; the
// time test alone lets audio through from then on.
bool hold_for_first_video(FFPlayer *ffp, PlaybackSession *is)
{
    const StreamDecoder &vd = is->video_decoder;
    if (!ffp->sync_av_start || is->video_stream < 0 || vd.first_frame_decoded || vd.finished == is->video_packets.serial)
        return false;
    const int64_t now = static_cast<int64_t>(SDL_GetTickHR());
    return now >= vd.first_frame_decoded_time && now <= vd.first_frame_decoded_time + FFP_AUDIO_FIRST_VIDEO_WAIT_MS;
}

// Byte-exact volume: n bytes of buf from offset scaled by volume into dst,
// whatever the parity of offset (a request may end inside a sample).
void write_scaled(uint8_t *dst, const uint8_t *buf, int offset, int n, int volume)
{
    memset(dst, 0, static_cast<size_t>(n));
    int i = 0;
    if (offset & 1) {
        uint8_t pair[2] = {0, 0};
        SDL_MixAudio(pair, buf + offset - 1, 2, volume);
        dst[0] = pair[1];
        i = 1;
    }
    const int whole = (n - i) & ~1;
    SDL_MixAudio(dst + i, buf + offset + i, static_cast<uint32_t>(whole), volume);
    i += whole;
    if (i < n) {
        uint8_t pair[2] = {0, 0};
        SDL_MixAudio(pair, buf + offset + i, 2, volume);
        dst[i] = pair[0];
    }
}

// True while no sound may be handed out: paused, a single step, or the
// hold for the first picture.
bool sound_held_back(FFPlayer *ffp, PlaybackSession *is)
{
    if (is->paused || is->step_frame)
        return true;
    if (!hold_for_first_video(ffp, is))
        return false;
    // Only silence that stands before the first sound is dropped later:
    // sound already handed out (the hold began after the audio output
    // started) stays.
    if (!is->audio_sounded)
        is->audio_held_for_video.store(1, std::memory_order_release);
    return true;
}

// The start sync of "sync-av-start", once the first picture came and before
// any sound went out: whether the frame ends before that picture's time. A
// live source joined in the middle of a group of pictures has sound from
// the join on but its first picture only at the next keyframe; played, that
// sound would put the picture as far ahead of the clock, and the video would
// make it up at half its rate. Such frames are dropped, so the sound starts
// with the first picture. Far apart (a discontinuity) nothing is dropped.
bool ends_before_first_picture(FFPlayer *ffp, PlaybackSession *is, const QueuedFrame *af)
{
    const StreamDecoder &vd = is->video_decoder;
    if (!ffp->sync_av_start || is->audio_sounded || is->video_stream < 0 || !vd.first_frame_decoded ||
        vd.first_frame_serial != is->video_packets.serial || isnan(af->pts) || af->frame->sample_rate <= 0)
        return false;
    const double first = vd.first_frame_pts;
    const double end = af->pts + static_cast<double>(af->frame->nb_samples) / af->frame->sample_rate;
    return !isnan(first) && end <= first && first - end < FFP_CLOCK_NOSYNC_THRESHOLD;
}

}  // namespace

extern "C" int synchronize_audio(FFPlayer *ffp, int nb_samples)
{
    PlaybackSession *is = ffp->is;
    if (ffp::master_sync_type(is) == FFP_SYNC_AUDIO_MASTER)
        return nb_samples;
    int wanted = nb_samples;
    const double diff = ffp::clock_get(&is->audio_clk) - ffp::master_clock(is);
    if (isnan(diff) || fabs(diff) >= FFP_CLOCK_NOSYNC_THRESHOLD) {
        // Too far apart to be drift: start measuring again.
        is->audio_diff_count = 0;
        is->audio_diff_sum = 0;
        return nb_samples;
    }
    is->audio_diff_sum = diff + is->audio_diff_avg_coef * is->audio_diff_sum;
    if (is->audio_diff_count < FFP_AUDIO_DIFF_AVG_NB) {
        is->audio_diff_count++;
        return nb_samples;
    }
    const double avg = is->audio_diff_sum * (1.0 - is->audio_diff_avg_coef);
    if (fabs(avg) >= is->audio_diff_threshold) {
        wanted = nb_samples + static_cast<int>(diff * is->audio_source_params.freq);
        const int min_samples = nb_samples * (100 - FFP_AUDIO_SAMPLE_CORRECTION_PERCENT_MAX) / 100;
        const int max_samples = nb_samples * (100 + FFP_AUDIO_SAMPLE_CORRECTION_PERCENT_MAX) / 100;
        wanted = std::clamp(wanted, min_samples, max_samples);
    }
    av_log(ffp, AV_LOG_TRACE, "diff=%f adiff=%f sample_diff=%d apts=%0.3f %f\n", diff, avg, wanted - nb_samples,
           is->audio_clock, is->audio_diff_threshold);
    return wanted;
}

extern "C" int audio_decode_frame(FFPlayer *ffp)
{
    PlaybackSession *is = ffp->is;
    if (sound_held_back(ffp, is))
        return -1;

    // Raised each time the tempo processor takes a frame without giving
    // anything back, so the next try has room for what it collected.
    int attempt = 1;
    for (;;) {
        QueuedFrame *af;
        do {
            af = ffp_frame_queue_peek_readable(&is->sample_frames);
            if (!af)
                return -1;
            // The wait for a frame can be long: the first callback waits
            // while the read thread still opens the video stream, whose
            // hold then begins. A frame of the current serial stays in the
            // ring for when the sound may go.
            if (af->serial == is->audio_packets.serial && sound_held_back(ffp, is))
                return -1;
            ffp_frame_queue_next(&is->sample_frames);
        } while (af->serial != is->audio_packets.serial || ends_before_first_picture(ffp, is, af));

        const AVFrame *frame = af->frame;
        const int channels = frame->ch_layout.nb_channels;
        if (channels <= 0 || frame->sample_rate <= 0 || frame->nb_samples < 0) {
            av_log(ffp, AV_LOG_ERROR, "audio frame without rate or channels\n");
            return -1;
        }
        const int data_size = av_samples_get_buffer_size(nullptr, channels, frame->nb_samples,
                                                         static_cast<AVSampleFormat>(frame->format), 1);
        if (data_size < 0)
            return -1;
        ChannelLayout layout;
        decoded_layout(frame, &layout.layout);
        const int wanted = synchronize_audio(ffp, frame->nb_samples);

        const AudioParams &src = is->audio_source_params;
        if (frame->format != src.fmt || av_channel_layout_compare(&layout.layout, &src.ch_layout) != 0 ||
            frame->sample_rate != src.freq || (wanted != frame->nb_samples && !is->resampler))
            rebuild_resampler(ffp, is, frame, &layout.layout);

        // A frame that cannot be converted is dropped: silence as long as
        // it plays, so the clock keeps moving. Its own bytes go out only
        // when they are already in the output's format.
        uint8_t *buf = nullptr;
        int size = -1;
        int64_t out_size = 0;
        if (is->resampler) {
            size = resample(ffp, is, frame, wanted, &out_size);
            if (size >= 0)
                buf = is->audio_resample_buf;
        } else if (matches_output(is, frame, layout.layout)) {
            buf = frame->data[0];
            size = data_size;
            out_size = data_size;
        }
        if (!buf) {
            size = silence_for(is, frame);
            if (size < 0)
                return -1;
        }

        const float rate = ffp->playback_rate.load(std::memory_order_acquire);
        if (!buf) {
            // Nothing for the tempo processor.
        } else if (tempo_wanted(ffp, is, rate)) {
            if (af->serial != is->audio_tempo_serial) {
                ffp::soundtouch_clear(is->soundtouch_handle);
                is->audio_tempo_serial = af->serial;
            }
            const int tempo = tempo_step(is, buf, size, out_size, attempt, rate);
            if (tempo == 0) {
                // The processor keeps what it was given; try with the next
                // frame.
                attempt++;
                continue;
            }
            if (tempo > 0) {
                buf = is->audio_tempo_buf;
                size = tempo;
            }
            // A failure plays this frame at its own tempo.
        } else if (ffp->soundtouch && ffp::soundtouch_pending_frames(is->soundtouch_handle) > 0) {
            ffp::soundtouch_clear(is->soundtouch_handle);
        }
        is->audio_buf = buf;
        if (buf)
            is->audio_sounded = 1;

        is->audio_clock = isnan(af->pts) ? NAN : af->pts + static_cast<double>(frame->nb_samples) / frame->sample_rate;
        is->audio_clock_serial = af->serial;

        StreamDecoder &ad = is->audio_decoder;
        if (!ad.first_frame_decoded) {
            ALOGD("avcodec/Audio: first frame decoded\n");
            ffp_post_msg(ffp, FFP_MSG_AUDIO_DECODED_START);
            ad.first_frame_decoded_time = static_cast<int64_t>(SDL_GetTickHR());
            ad.first_frame_decoded = 1;
        }
        return size;
    }
}

extern "C" void ffp_audio_hold_ended(FFPlayer *ffp)
{
    PlaybackSession *is = ffp ? ffp->is : nullptr;
    // The silence of the hold, already in the output, would make the sound
    // start that much after the first picture; and the refresh corrects an
    // offset only beyond its threshold, so it would stay.
    if (is && is->audio_held_for_video.exchange(0, std::memory_order_acq_rel))
        SDL_AoutFlushAudio(ffp->aout);
}

extern "C" void ffp_audio_fill_callback(void *opaque, uint8_t *stream, int len)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(opaque);
    if (!stream || len <= 0)
        return;
    if (!ffp || !ffp->is) {
        memset(stream, 0, static_cast<size_t>(len));
        return;
    }
    PlaybackSession *is = ffp->is;
    ffp->audio_callback_time = av_gettime_relative();

    if (ffp->playback_rate_changed.exchange(0, std::memory_order_acq_rel)) {
        if (!ffp->soundtouch)
            SDL_AoutSetPlaybackRate(ffp->aout, ffp->playback_rate.load(std::memory_order_acquire));
    }
    if (ffp->playback_volume_changed.exchange(0, std::memory_order_acq_rel))
        SDL_AoutSetPlaybackVolume(ffp->aout, ffp->playback_volume.load(std::memory_order_acquire));

    // The hold ended (the first picture came, or the wait gave up) without
    // the video side dropping its silence yet: this callback drops it and
    // hands out silence itself, so the sound goes out with the next one.
    if (is->audio_held_for_video.load(std::memory_order_acquire) && !hold_for_first_video(ffp, is) &&
        is->audio_held_for_video.exchange(0, std::memory_order_acq_rel)) {
        memset(stream, 0, static_cast<size_t>(len));
        SDL_AoutFlushAudio(ffp->aout);
        len = 0;
    }

    const AudioParams &tgt = is->audio_target_params;
    const int silence_bytes = tgt.frame_size > 0 ? FFP_AUDIO_SILENCE_BLOCK_BYTES / tgt.frame_size * tgt.frame_size : 0;
    while (len > 0) {
        if (is->audio_buf_index >= static_cast<int>(is->audio_buf_size)) {
            const int size = audio_decode_frame(ffp);
            if (size < 0) {
                is->audio_buf = nullptr;
                is->audio_buf_size = static_cast<unsigned>(silence_bytes);
            } else {
                is->audio_buf_size = static_cast<unsigned>(size);
            }
            is->audio_buf_index = 0;
            if (!is->audio_buf_size) {
                // Nothing to hand out (an output format without frames).
                memset(stream, 0, static_cast<size_t>(len));
                break;
            }
        }
        // A seek or flush since this block was decoded: none of it plays,
        // nor what the output still holds. The block's own serial is checked
        // too: the decoder may have taken the flush packet already, and a
        // block of the tempo processor can hold several frames.
        if (is->audio_decoder.packet_serial != is->audio_packets.serial ||
            (is->audio_buf && is->audio_clock_serial != is->audio_packets.serial)) {
            is->audio_buf_index = static_cast<int>(is->audio_buf_size);
            memset(stream, 0, static_cast<size_t>(len));
            SDL_AoutFlushAudio(ffp->aout);
            break;
        }
        const int n = std::min(static_cast<int>(is->audio_buf_size) - is->audio_buf_index, len);
        const int volume = is->audio_volume;
        if (is->audio_buf && volume == SDL_MIX_MAXVOLUME)
            memcpy(stream, is->audio_buf + is->audio_buf_index, static_cast<size_t>(n));
        else if (is->audio_buf)
            write_scaled(stream, is->audio_buf, is->audio_buf_index, n, volume);
        else
            memset(stream, 0, static_cast<size_t>(n));
        len -= n;
        stream += n;
        is->audio_buf_index += n;
    }
    is->audio_unwritten_size = static_cast<int>(is->audio_buf_size) - is->audio_buf_index;

    if (!isnan(is->audio_clock) && tgt.bytes_per_sec > 0) {
        // The clock is where the output will be once it has played what it
        // holds and what is still unwritten here, and it runs at the speed
        // the stream plays at. Each second of tempo-processed sound holds
        // rate seconds of the stream, and that sound lags the frames given
        // to the processor by what it still holds.
        const float rate = ffp->playback_rate.load(std::memory_order_acquire);
        double ahead = static_cast<double>(is->audio_unwritten_size) / tgt.bytes_per_sec +
                       SDL_AoutGetLatencySeconds(ffp->aout);
        double speed = 1.0;
        if (tempo_wanted(ffp, is, rate)) {
            ahead = ahead * rate + ffp::soundtouch_lag_frames(is->soundtouch_handle) / tgt.freq;
            speed = rate;
        } else if (!ffp->soundtouch && output_plays_rate(ffp->aout)) {
            speed = rate;
        }
        ffp::clock_set_at(&is->audio_clk, is->audio_clock - ahead, is->audio_clock_serial,
                          ffp->audio_callback_time / 1000000.0);
        is->audio_clk.speed = speed;
        ffp::clock_sync_to_slave(&is->external_clk, &is->audio_clk);
    }

    // Posted on the first callback even when it wrote only silence: hosts
    // take it as "the audio output runs".
    if (!ffp->first_audio_frame_rendered) {
        ffp->first_audio_frame_rendered = 1;
        ffp_post_msg(ffp, FFP_MSG_AUDIO_RENDERING_START);
    }

    // The read thread arms audio_seek_load_serial at each seek; the exchange
    // lets exactly one callback report it.
    if (is->audio_clock_serial == __atomic_load_n(&is->audio_seek_load_serial, __ATOMIC_ACQUIRE)) {
        const int armed = __atomic_exchange_n(&is->audio_seek_load_serial, -1, __ATOMIC_ACQ_REL);
        if (armed == is->audio_clock_serial)
            ffp_post_msg_args(ffp, FFP_MSG_AUDIO_SEEK_RENDERING_START,
                              ffp->av_sync_type == FFP_SYNC_AUDIO_MASTER ? 1 : 0, 0);
    }

    if (ffp->render_wait_start && !ffp->start_on_prepared) {
        // Stalls the output until the player is started; also ends when the
        // audio stream closes, whose output close waits for this thread.
        while (is->pause_requested && !is->abort_requested && !is->audio_packets.abort_requested)
            SDL_Delay(FFP_AUDIO_RENDER_WAIT_STEP_MS);
    }
}
