/*
 * Stream open and close (see ff_stream.h).
 *
 * Lock order: none held across calls here, except that a queue's own mutex
 * is taken inside its functions (leaf). The audio output's open may block
 * for a while; an abort of the session ends its retries.
 */
#include "engine/ff_stream.h"

extern "C" {
#include "libavcodec/avcodec.h"
#include "libavformat/avformat.h"
#include "libavutil/channel_layout.h"
#include "libavutil/mem.h"
#include "libavutil/samplefmt.h"
#include "libswresample/swresample.h"
}

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "engine/ff_audio.h"
#include "engine/ff_buffering.h"
#include "engine/ff_cmdutils.h"
#include "engine/ff_decoder.h"
#include "engine/ff_pipeline.h"
#include "engine/ff_player.h"
#include "engine/ff_properties.h"
#include "engine/ff_session.h"
#include "engine/ff_snapshot.h"
#include "engine/ff_soundtouch.h"
#include "engine/ff_video.h"
#include "platform/sdl_aout.h"
#include "platform/sdl_stdinc.h"
#include "platform/sdl_thread.h"
#include "platform/sdl_timer.h"

namespace {

// Fallback rates when the output refuses every channel count at the wanted
// rate, tried from the highest below the wanted one downwards; 0 ends.
constexpr int kFallbackRates[] = {0, 44100, 48000};
// Channel count to try after a refusal, by the refused count (7 for more).
constexpr int kNextChannels[] = {0, 0, 1, 6, 2, 6, 4, 6};
// Floor for the callback size in samples per channel, so a low rate or frequent callbacks cannot
// ask for a tiny buffer.
constexpr int kMinCallbackSamples = 512;
// exp(ln(0.01) / 20): the audio difference average forgets 99 % in 20 turns.
constexpr int kAudioDiffAverageTurns = 20;
// Polling step of the wait for an early video decoder node.
constexpr uint32_t kDecoderInitPollMs = 5;
// A stream's nominal rate can be a wild guess, so rates from here up do not count as high: with
// max_fps 31, 60 fps is flagged and 1000 fps is not.
constexpr double kHighFpsCeiling = 130.0;
// SDL_AudioSpec holds the channel count in 8 bits: 256 would wrap to 0.
constexpr int kMaxSpecChannels = 255;

// avcodec_free_context wants the address of the pointer; it clears only the local copy, which is
// enough because the unique_ptr drops its own.
struct CodecContextDeleter {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

struct DictDeleter {
    void operator()(AVDictionary *d) const { av_dict_free(&d); }
};

// A null pointer passed for %s in a log call would be undefined, so a missing text gets a
// placeholder.
const char *sdl_error_text()
{
    const char *text = SDL_GetError();
    return text ? text : "unknown";
}

// The channel mask FFmpeg prefers for a count, e.g. 2 gives 0x3 (front left and right). 0 means
// the count has no native layout; callers treat that as unknown.
uint64_t default_mask(int channels)
{
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    const uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
    av_channel_layout_uninit(&layout);
    return mask;
}

// Counts the channels of a mask. FFmpeg refuses an empty mask, so 0 comes back for it and callers
// can compare without a special case.
int mask_channels(uint64_t mask)
{
    AVChannelLayout layout{};
    if (av_channel_layout_from_mask(&layout, mask) < 0)
        return 0;
    const int n = layout.nb_channels;
    av_channel_layout_uninit(&layout);
    return n;
}

// Starts d's queue (the flush packet goes first) and its thread.
int decoder_start(StreamDecoder *d, SDL_ThreadFunction fn, FFPlayer *ffp, const char *name)
{
    // The queue is started before the thread exists, so the thread's first read meets a running
    // queue.
    ffp_packet_queue_start(d->queue);
    d->decoder_tid = SDL_CreateThreadEx(&d->decoder_thread_storage, fn, ffp, name);
    // The queue stays started on this path; a later decoder_stop copes, as it joins only when
    // there is a thread.
    if (!d->decoder_tid) {
        av_log(nullptr, AV_LOG_ERROR, "SDL_CreateThread(): %s\n", sdl_error_text());
        return AVERROR(ENOMEM);
    }
    return 0;
}

// Ends the decoder thread in an order that cannot hang: the abort releases a wait for packets, the
// signal a wait for room in the frame queue, and only then is the thread joined. The flush comes
// last, when the thread no longer takes packets. A record that was never initialised has no queue
// and is left alone.
void decoder_stop(StreamDecoder *d, FrameQueue *frames)
{
    if (!d->queue)
        return;
    ffp_packet_queue_abort(d->queue);
    ffp_frame_queue_signal(frames);
    if (d->decoder_tid) {
        SDL_WaitThread(d->decoder_tid, nullptr);
        d->decoder_tid = nullptr;
    }
    ffp_packet_queue_flush(d->queue);
}

void log_fps(FFPlayer *ffp, PlaybackSession *is, AVRational rate, bool reset_profiler)
{
    if (!rate.num || !rate.den)
        return;
    const double fps = av_q2d(rate);
    if (reset_profiler)
        SDL_ProfilerReset(&is->video_decoder.decode_profiler, static_cast<int>(fps + 0.5));
    if (fps > ffp->max_fps && fps < kHighFpsCeiling) {
        is->video_high_fps = 1;
        av_log(ffp, AV_LOG_WARNING, "fps: %lf (too high)\n", fps);
    } else {
        av_log(ffp, AV_LOG_WARNING, "fps: %lf (normal)\n", fps);
    }
}

// Opens the output first, because the format it accepts becomes the resampling target, then hands
// the codec context to the decoder and starts its thread. The caller's avctx keeps ownership until
// decoder_init succeeds, so each earlier return frees the context.
int open_audio(FFPlayer *ffp, PlaybackSession *is, CodecContextPtr &avctx, AVStream *st, const AVCodec *codec)
{
    uint64_t layout = avctx->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? avctx->ch_layout.u.mask : 0;
    int channels = avctx->ch_layout.nb_channels;
    const int rate = avctx->sample_rate;
    AudioParams target{};
    const int size = ffp::audio_open(ffp, layout, channels, rate, &target);
    if (size < 0) {
        // audio_open can fail after it has filled in the layout, so the layout is released here
        // too.
        av_channel_layout_uninit(&target.ch_layout);
        return -1;
    }
    ffp_set_audio_codec_info(ffp, "avcodec", codec->name);
    is->audio_device_buf_size = size;
    // Layouts of an earlier audio stream may own memory; they are released before the plain
    // assignments below overwrite them.
    av_channel_layout_uninit(&is->audio_target_params.ch_layout);
    av_channel_layout_uninit(&is->audio_source_params.ch_layout);
    is->audio_target_params = target;
    is->audio_source_params = target;
    // The struct assignment copied the layout bit by bit, so both records would own the same
    // memory. The source's copy is blanked without freeing it, then replaced by a real one; the
    // target record keeps the original.
    is->audio_source_params.ch_layout = {};
    av_channel_layout_copy(&is->audio_source_params.ch_layout, &target.ch_layout);
    is->audio_buf_size = 0;
    is->audio_buf_index = 0;
    is->audio_diff_avg_coef = exp(log(0.01) / kAudioDiffAverageTurns);
    is->audio_diff_count = 0;
    // Two device buffers, in seconds: 8192 bytes at 48 kHz stereo 16-bit (192000 bytes/s) give
    // about 0.085. audio_open has refused a byte rate of 0 or less, so the division is defined.
    is->audio_diff_threshold = 2.0 * is->audio_device_buf_size / is->audio_target_params.bytes_per_sec;
    is->audio_stream = st->index;
    is->audio_st = st;

    if (ffp::decoder_init(&is->audio_decoder, avctx.get(), &is->audio_packets, is->continue_read_cond) < 0)
        return AVERROR(ENOMEM);
    // The decoder record owns the context from here; keeping it in avctx as well would free it
    // twice.
    avctx.release();
    const AVInputFormat *ifmt = is->ic->iformat;
    // Any one of the flags is enough, provided the demuxer has no read_seek of its own. The start
    // time goes in with the stream's time base, in which it is counted, and before the thread
    // starts, so the thread cannot miss it.
    if ((ifmt->flags & (AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK)) && !ifmt->read_seek) {
        is->audio_decoder.start_pts = st->start_time;
        is->audio_decoder.start_pts_tb = st->time_base;
    }
    int ret = decoder_start(&is->audio_decoder, audio_decode_thread, ffp, "ff_audio_dec");
    if (ret < 0)
        return ret;
    // Sound starts last, once the decoder thread is there to feed the callback.
    SDL_AoutPauseAudio(ffp->aout, 0);
    return 0;
}

// Waits until the prepare is done with ffp->node_vdec (it frees a node of
// an earlier session and may make one early); false when the session
// aborts first. Read thread, while it opens its streams.
bool wait_decoder_init(PlaybackSession *is)
{
    if (is->decoder_init_done)
        return true;
    is->read_wait_state = FFP_READ_WAIT_DECODER_INIT;
    // Checking the abort as well keeps stream_close from joining a read thread stuck here; either
    // flag ends the wait within about one 5 ms step.
    while (!is->decoder_init_done && !is->abort_requested)
        SDL_Delay(kDecoderInitPollMs);
    is->read_wait_state = FFP_READ_WAIT_NONE;
    return is->decoder_init_done;
}

// Uses the node made early by the prepare if it accepts this stream, else builds the decoder and a
// new node. The context leaves the smart pointer at once, so each failure path must free it or
// leave that to the decoder record. The stream index and pointer are set first and taken back if
// no node results.
int open_video(FFPlayer *ffp, PlaybackSession *is, CodecContextPtr &avctx, AVStream *st)
{
    is->video_stream = st->index;
    is->video_st = st;
    AVCodecContext *ctx = avctx.release();
    bool configured = false;
    if (ffp->async_init_decoder) {
        if (!wait_decoder_init(is)) {
            avcodec_free_context(&ctx);
            is->video_stream = -1;
            is->video_st = nullptr;
            return -1;
        }
        if (ffp->node_vdec) {
            is->video_decoder.avctx = ctx;
            // If the node refuses the stream, the record must let go of ctx: the decoder_destroy
            // below would free it, and decoder_init still needs it.
            configured = ffpipeline_config_video_decoder(ffp->pipeline, ffp) == 0;
            if (!configured)
                is->video_decoder.avctx = nullptr;
        }
    }
    if (!configured) {
        // An early node that could not be configured, or none: the decoder
        // starts afresh with a node for this stream.
        ffp::decoder_destroy(&is->video_decoder);
        if (ffp::decoder_init(&is->video_decoder, ctx, &is->video_packets, is->continue_read_cond) < 0) {
            avcodec_free_context(&ctx);
            is->video_stream = -1;
            is->video_st = nullptr;
            return AVERROR(ENOMEM);
        }
        // node_vdec belongs to the player and can outlive a session, so an old node is freed
        // before the pointer is overwritten.
        ffpipenode_free_p(&ffp->node_vdec);
        ffp->node_vdec = ffpipeline_open_video_decoder(ffp->pipeline, ffp);
        if (!ffp->node_vdec) {
            // ctx belongs to the decoder record by now, so destroying the record frees it; a
            // separate free would be a second one.
            ffp::decoder_destroy(&is->video_decoder);
            is->video_stream = -1;
            is->video_st = nullptr;
            return -1;
        }
    }
    // A failure here leaves video_stream set, so stream_close still finds the stream and frees its
    // decoder.
    int ret = decoder_start(&is->video_decoder, video_decode_thread, ffp, "ff_video_dec");
    if (ret < 0)
        return ret;
    is->attachments_requested = 1;

    // A negative max_fps turns the check off. The average rate also resets the profiler; the
    // nominal rate can only add the high-rate flag.
    if (ffp->max_fps >= 0) {
        log_fps(ffp, is, st->avg_frame_rate, true);
        log_fps(ffp, is, st->r_frame_rate, false);
    }
    if (is->video_high_fps) {
        AVCodecContext *ctx = is->video_decoder.avctx;
        // Skips at least the frames no other frame refers to, which leaves the rest decodable. The
        // maximum keeps a stronger setting from the codec options, such as decoding key frames
        // only.
        ctx->skip_frame = std::max(ctx->skip_frame, AVDISCARD_NONREF);
        ctx->skip_loop_filter = std::max(ctx->skip_loop_filter, AVDISCARD_NONREF);
        ctx->skip_idct = std::max(ctx->skip_idct, AVDISCARD_NONREF);
    }
    return 0;
}

int open_subtitle(FFPlayer *ffp, PlaybackSession *is, CodecContextPtr &avctx, AVStream *st, const AVCodec *codec)
{
    // Success without a decoder: the stream index stays as it was, and the caller's smart pointer
    // frees the context.
    if (!ffp->subtitle)
        return 0;
    is->subtitle_stream = st->index;
    is->subtitle_st = st;
    ffp_set_subtitle_codec_info(ffp, "avcodec", codec->name);
    if (ffp::decoder_init(&is->subtitle_decoder, avctx.get(), &is->subtitle_packets, is->continue_read_cond) < 0)
        return AVERROR(ENOMEM);
    avctx.release();
    return decoder_start(&is->subtitle_decoder, subtitle_decode_thread, ffp, "ff_subtitle_dec");
}

}  // namespace

namespace ffp {

void release_unused_video_node(FFPlayer *ffp)
{
    if (wait_decoder_init(ffp->is))
        ffpipenode_free_p(&ffp->node_vdec);
}

int audio_open(FFPlayer *ffp, uint64_t wanted_layout, int wanted_channels, int wanted_rate, AudioParams *target)
{
    PlaybackSession *is = ffp->is;
    const char *env = SDL_getenv("SDL_AUDIO_CHANNELS");
    // The environment overrides the stream's count. Text that is not a number gives 0, which the
    // range check below refuses.
    if (env) {
        wanted_channels = atoi(env);
        wanted_layout = default_mask(wanted_channels);
    }
    if (wanted_channels <= 0 || wanted_channels > kMaxSpecChannels || wanted_rate <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid sample rate or channel count!\n");
        return -1;
    }
    // A mask that disagrees with the count is dropped in favour of the count: a stereo mask with 6
    // channels becomes the default 6-channel layout. The two downmix bits are not speaker
    // positions, so they are removed.
    if (!wanted_layout || wanted_channels != mask_channels(wanted_layout)) {
        wanted_layout = default_mask(wanted_channels);
        wanted_layout &= ~(AV_CH_STEREO_LEFT | AV_CH_STEREO_RIGHT);
    }
    if (wanted_layout)
        wanted_channels = mask_channels(wanted_layout);
    if (wanted_channels <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid sample rate or channel count!\n");
        return -1;
    }

    // Finds the first fallback below the wanted rate: 96000 starts at 48000, 48000 at 44100, while
    // 22050 reaches the 0 entry at once and so has no second rate.
    int fallback = static_cast<int>(std::size(kFallbackRates)) - 1;
    while (fallback > 0 && kFallbackRates[fallback] >= wanted_rate)
        fallback--;

    SDL_AudioSpec wanted{};
    wanted.channels = static_cast<uint8_t>(wanted_channels);
    wanted.freq = wanted_rate;
    wanted.format = AUDIO_S16SYS;
    wanted.silence = 0;
    // At least 1, because it divides the rate below.
    const int per_second = std::max(1, SDL_AoutGetAudioPerSecondCallBacks(ffp->aout));
    // A power of two above the samples due per callback: 48000 Hz at 30 callbacks gives 1600,
    // whose log2 is 10, so 2048. The upper limit fits the 16-bit field, where 65536 would wrap to
    // 0.
    wanted.samples = static_cast<uint16_t>(
        std::min(65535, std::max(kMinCallbackSamples, 2 << av_log2(wanted.freq / per_second))));
    wanted.callback = ffp_audio_fill_callback;
    wanted.userdata = ffp;

    SDL_AudioSpec obtained{};
    // Each refusal lowers the channel count or the rate, so the loop ends
    // after at most 8 x 3 attempts.
    while (SDL_AoutOpenAudio(ffp->aout, &wanted, &obtained) < 0) {
        // Checked after each refusal, so closing the session does not wait for the remaining
        // combinations.
        if (is && is->abort_requested)
            return -1;
        av_log(nullptr, AV_LOG_WARNING, "SDL_OpenAudio (%d channels, %d Hz): %s\n", wanted.channels, wanted.freq,
               sdl_error_text());
        // Refused counts step down through the table, e.g. 8, 6, 4, 2, 1, then 0, which moves on
        // to the next rate.
        wanted.channels = static_cast<uint8_t>(kNextChannels[std::min(7, static_cast<int>(wanted.channels))]);
        if (!wanted.channels) {
            // A new rate starts again from the full channel count. Wanting 48000 Hz, 44100 is
            // tried next; after that the 0 entry ends the search.
            wanted.freq = kFallbackRates[fallback];
            if (fallback > 0)
                fallback--;
            wanted.channels = static_cast<uint8_t>(wanted_channels);
            if (!wanted.freq) {
                av_log(nullptr, AV_LOG_ERROR, "No more combinations to try, audio open failed\n");
                return -1;
            }
        }
        wanted_layout = default_mask(wanted.channels);
    }
    if (obtained.format != AUDIO_S16SYS) {
        av_log(nullptr, AV_LOG_ERROR, "SDL advised audio format %d is not supported!\n", obtained.format);
        return -1;
    }
    // The output may open with another count than asked; the layout must describe what it really
    // plays.
    if (obtained.channels != wanted.channels) {
        wanted_layout = default_mask(obtained.channels);
        if (!wanted_layout) {
            av_log(nullptr, AV_LOG_ERROR, "SDL advised channel count %d is not supported!\n", obtained.channels);
            return -1;
        }
    }
    av_channel_layout_uninit(&target->ch_layout);
    if (!wanted_layout || av_channel_layout_from_mask(&target->ch_layout, wanted_layout) < 0)
        av_channel_layout_default(&target->ch_layout, obtained.channels);
    target->fmt = AV_SAMPLE_FMT_S16;
    target->freq = obtained.freq;
    // Bytes of one sample across all channels, unpadded because of alignment 1: stereo gives 4.
    target->frame_size = av_samples_get_buffer_size(nullptr, obtained.channels, 1, AV_SAMPLE_FMT_S16, 1);
    target->bytes_per_sec =
        av_samples_get_buffer_size(nullptr, obtained.channels, obtained.freq, AV_SAMPLE_FMT_S16, 1);
    if (target->frame_size <= 0 || target->bytes_per_sec <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "av_samples_get_buffer_size failed\n");
        return -1;
    }
    // Two buffers, the same span that open_audio takes as its sync threshold.
    SDL_AoutSetDefaultLatencySeconds(ffp->aout, 2.0 * obtained.size / target->bytes_per_sec);
    return static_cast<int>(obtained.size);
}

}  // namespace ffp

extern "C" int stream_component_open(FFPlayer *ffp, int stream_index)
{
    if (!ffp || !ffp->is || !ffp->is->ic)
        return -1;
    PlaybackSession *is = ffp->is;
    AVFormatContext *ic = is->ic;
    if (stream_index < 0 || stream_index >= static_cast<int>(ic->nb_streams))
        return -1;
    AVStream *st = ic->streams[stream_index];

    CodecContextPtr avctx(avcodec_alloc_context3(nullptr));
    if (!avctx)
        return AVERROR(ENOMEM);
    int ret = avcodec_parameters_to_context(avctx.get(), st->codecpar);
    if (ret < 0)
        return ret;
    avctx->pkt_timebase = st->time_base;
    const AVCodec *codec = avcodec_find_decoder(avctx->codec_id);
    // Noted before the decoder check, so the choice is remembered even when the open fails
    // afterwards.
    switch (avctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO: is->last_audio_stream = stream_index; break;
    case AVMEDIA_TYPE_VIDEO: is->last_video_stream = stream_index; break;
    case AVMEDIA_TYPE_SUBTITLE: is->last_subtitle_stream = stream_index; break;
    default: break;
    }
    if (!codec) {
        av_log(nullptr, AV_LOG_WARNING, "No codec could be found with id %d\n", avctx->codec_id);
        return AVERROR(EINVAL);
    }
    avctx->codec_id = codec->id;
    if (ffp->fast)
        avctx->flags2 |= AV_CODEC_FLAG2_FAST;

    // "refcounted_frames" is gone from the framework: every decoded frame is
    // reference-counted now, so it is not asked for.
    // The host may set codec options meanwhile: the filter reads a copy.
    AVDictionary *codec_opts = nullptr;
    ret = ffp_copy_options(ffp, FFP_OPT_CATEGORY_CODEC, &codec_opts);
    AVDictionary *opts = ret < 0 ? nullptr : filter_codec_opts(codec_opts, avctx->codec_id, ic, st, codec);
    av_dict_free(&codec_opts);
    if (ret < 0)
        return ret;
    // A thread count set by the host wins over the automatic one.
    if (!av_dict_get(opts, "threads", nullptr, 0))
        av_dict_set(&opts, "threads", "auto", 0);
    ret = avcodec_open2(avctx.get(), codec, &opts);
    // avcodec_open2 replaces the dictionary with the options it did not use, so the guard takes
    // the pointer only after the call.
    std::unique_ptr<AVDictionary, DictDeleter> left(opts);
    if (ret < 0)
        return ret;
    // Only the first unused option is named, and the open goes on.
    if (const AVDictionaryEntry *t = av_dict_get(opts, "", nullptr, AV_DICT_IGNORE_SUFFIX))
        av_log(nullptr, AV_LOG_ERROR, "Option %s not found.\n", t->key);

    // The read thread sets the demuxer's discard flag from the open indexes
    // before its next read.
    is->eof = 0;
    switch (avctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO: ret = open_audio(ffp, is, avctx, st, codec); break;
    case AVMEDIA_TYPE_VIDEO: ret = open_video(ffp, is, avctx, st); break;
    case AVMEDIA_TYPE_SUBTITLE: ret = open_subtitle(ffp, is, avctx, st, codec); break;
    default: ret = 0; break;
    }
    // Also after a failure, since the attempt may have changed which streams are open.
    ffp::choose_buffer_indicator(is);
    return ret;
}

extern "C" void stream_component_close(FFPlayer *ffp, int stream_index)
{
    if (!ffp || !ffp->is || !ffp->is->ic)
        return;
    PlaybackSession *is = ffp->is;
    AVFormatContext *ic = is->ic;
    if (stream_index < 0 || stream_index >= static_cast<int>(ic->nb_streams))
        return;
    AVStream *st = ic->streams[stream_index];
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        decoder_stop(&is->audio_decoder, &is->sample_frames);
        // Closed after the decoder thread is joined but before the resampler and buffers go, since
        // the fill callback may still use them.
        SDL_AoutCloseAudio(ffp->aout);
        ffp::decoder_destroy(&is->audio_decoder);
        swr_free(&is->resampler);
        av_freep(&is->audio_resample_buf);
        is->audio_resample_buf_size = 0;
        is->audio_buf = nullptr;
        break;
    case AVMEDIA_TYPE_VIDEO:
        decoder_stop(&is->video_decoder, &is->picture_frames);
        ffp::decoder_destroy(&is->video_decoder);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        decoder_stop(&is->subtitle_decoder, &is->subtitle_frames);
        ffp::decoder_destroy(&is->subtitle_decoder);
        break;
    default:
        break;
    }
    // The indexes are cleared only after the decoder threads have ended, so a running thread does
    // not lose its stream.
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        is->audio_st = nullptr;
        is->audio_stream = -1;
        break;
    case AVMEDIA_TYPE_VIDEO:
        is->video_st = nullptr;
        is->video_stream = -1;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        is->subtitle_st = nullptr;
        is->subtitle_stream = -1;
        break;
    default:
        break;
    }
    ffp::choose_buffer_indicator(is);
}

extern "C" void stream_close(FFPlayer *ffp)
{
    if (!ffp || !ffp->is)
        return;
    PlaybackSession *is = ffp->is;
    // Set before the wake-ups and the join, so each woken thread finds the abort and leaves
    // instead of waiting again.
    is->abort_requested = 1;
    is->decoder_init_done = 1;
    ffp::wake_read_thread(is);
    ffp::wake_refresh_thread(is);
    ffp_packet_queue_abort(&is->video_packets);
    ffp_packet_queue_abort(&is->audio_packets);
    av_log(nullptr, AV_LOG_DEBUG, "wait for read_tid\n");
    // Once the read thread is gone it can open no further stream, so the indexes tested below are
    // stable.
    if (is->read_tid) {
        SDL_WaitThread(is->read_tid, nullptr);
        is->read_tid = nullptr;
    }
    if (is->audio_stream >= 0)
        stream_component_close(ffp, is->audio_stream);
    if (is->video_stream >= 0)
        stream_component_close(ffp, is->video_stream);
    if (is->subtitle_stream >= 0)
        stream_component_close(ffp, is->subtitle_stream);
    // A decoder record set up without a stream (the early video node of
    // prepare) still holds its packets.
    ffp::decoder_destroy(&is->video_decoder);
    // Only after the streams are closed: stream_component_close returns early without an input and
    // would leave the decoder threads running.
    avformat_close_input(&is->ic);

    av_log(nullptr, AV_LOG_DEBUG, "wait for video_refresh_tid\n");
    // Must end before session_destroy frees the session it works on.
    if (is->video_refresh_tid) {
        SDL_WaitThread(is->video_refresh_tid, nullptr);
        is->video_refresh_tid = nullptr;
    }
    ffp::session_destroy(is);
    // A request serves one session; its decoder thread is gone.
    ffp_snapshot_release(ffp);
    ffp->is = nullptr;
}
