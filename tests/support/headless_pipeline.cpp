/*
 * Headless audio and video outputs and the pipeline that hands them out.
 *
 * Audio device model: the device holds `queued` seconds of sound (of the
 * obtained audio format's samples), at most device_buffer. While the output plays, queued
 * drains at the playback rate times wall-clock speed, as a device track with
 * a playback speed plays the same samples faster or slower; the writer
 * thread asks the fill callback for one callback's chunk whenever the chunk
 * fits, and otherwise sleeps until it will. So callbacks come at the audio
 * format's real-time rate times the playback rate, and the latency reported is
 * the sound queued plus, during a callback, the chunk it is filling: seconds
 * of the stream, which the engine takes off the position it handed over, not
 * the wall-clock time they take to play. A writer that comes late lets the
 * device run dry: that time is counted as starved, not heard. Pausing from
 * another thread waits for a fill in progress, as a real device lock does,
 * so nothing is pulled once pause returns.
 *
 * The stereo volume scales each chunk as it is handed to the device (even
 * channels take the left volume, odd ones the right), so what is captured
 * and what on_pcm sees is what the device plays. A change reaches the
 * chunks handed over after it; a device's mixer applies it also to what it
 * still holds, at most device_buffer earlier.
 *
 * Locks: each output's state mutex guards its fields; it is never held while
 * the fill callback runs, so every slot may be called from the callback.
 * HeadlessRecord has its own leaf mutex.
 */
#include "headless_pipeline.h"

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <thread>

extern "C" {
#include "libavutil/frame.h"
#include "libavutil/imgutils.h"
#include "libavutil/pixfmt.h"
}

#include "engine/ffpipenode_ffplay_vdec.h"
#include "platform/sdl_fourcc.h"
#include "platform/sdl_vout_overlay_ffmpeg.h"

namespace kxtest {

const SDL_ObjectKind headless_pipeline_kind = {"ffpipeline_headless"};
const SDL_ObjectKind headless_aout_kind = {"aout_headless"};
const SDL_ObjectKind headless_vout_kind = {"vout_headless"};

/* Record. */

std::vector<uint8_t> HeadlessRecord::pcm() const { std::lock_guard<std::mutex> l(mutex_); return pcm_; }
SDL_AudioSpec HeadlessRecord::obtained_spec() const { std::lock_guard<std::mutex> l(mutex_); return obtained_; }
int64_t HeadlessRecord::callbacks() const { std::lock_guard<std::mutex> l(mutex_); return callbacks_; }
int HeadlessRecord::opens() const { std::lock_guard<std::mutex> l(mutex_); return opens_; }
std::vector<int> HeadlessRecord::pause_calls() const { std::lock_guard<std::mutex> l(mutex_); return pauses_; }
int HeadlessRecord::flushes() const { std::lock_guard<std::mutex> l(mutex_); return flushes_; }
float HeadlessRecord::playback_rate() const { std::lock_guard<std::mutex> l(mutex_); return rate_; }
std::vector<DisplayedPicture> HeadlessRecord::pictures() const { std::lock_guard<std::mutex> l(mutex_); return pictures_; }
size_t HeadlessRecord::picture_count() const { std::lock_guard<std::mutex> l(mutex_); return pictures_.size(); }

void HeadlessRecord::add_pcm(const uint8_t *data, size_t size, bool keep)
{
    std::lock_guard<std::mutex> l(mutex_);
    callbacks_++;
    if (keep)
        pcm_.insert(pcm_.end(), data, data + size);
}

void HeadlessRecord::set_obtained(const SDL_AudioSpec &spec)
{
    std::lock_guard<std::mutex> l(mutex_);
    obtained_ = spec;
    opens_++;
}

void HeadlessRecord::add_pause(int pause_on) { std::lock_guard<std::mutex> l(mutex_); pauses_.push_back(pause_on); }
void HeadlessRecord::add_flush() { std::lock_guard<std::mutex> l(mutex_); flushes_++; }
void HeadlessRecord::set_rate(float rate) { std::lock_guard<std::mutex> l(mutex_); rate_ = rate; }
void HeadlessRecord::add_picture(DisplayedPicture picture)
{
    std::lock_guard<std::mutex> l(mutex_);
    pictures_.push_back(std::move(picture));
}

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

/* Audio output. */

struct AoutState {
    std::shared_ptr<HeadlessRecord> record;
    HeadlessOptions options;

    std::mutex mutex;               // guards everything below
    std::condition_variable wake;   // pause, close and requests
    std::condition_variable filled; // a fill callback returned
    std::thread writer;             // joinable while open
    bool open = false;
    bool quit = false;
    bool paused = true;
    bool flush_requested = false;
    SDL_AudioSpec spec{};
    double queued_s = 0;            // sound the device holds
    double filling_s = 0;           // the chunk the fill callback is writing
    double heard_s = 0;             // drained since open
    double sounding_s = 0;          // wall-clock time the heard sound took
    double starved_s = 0;           // played with nothing queued
    bool in_callback = false;
    Clock::time_point last_drain;
    float volume_left = 1, volume_right = 1;  // 0..1
    double rate = 1;                // > 0: seconds of sound per second played

    // Lets queued sound play out up to now (only while playing).
    void drain_locked()
    {
        const Clock::time_point now = Clock::now();
        if (open && !paused) {
            const double elapsed = Seconds(now - last_drain).count();
            const double drained = std::min(queued_s, elapsed * rate);
            queued_s -= drained;
            heard_s += drained;
            sounding_s += drained / rate;
            starved_s += std::max(0.0, elapsed - drained / rate);
        }
        last_drain = now;
    }
};

AoutState *aout_state(SDL_Aout *aout)
{
    return aout ? *static_cast<AoutState **>(aout->opaque) : nullptr;
}

int bytes_per_second(const SDL_AudioSpec &spec)
{
    return spec.freq * spec.channels * ((spec.format & 0xff) / 8);
}

// The volume a device's track applies: a value out of 0..1 is clamped to
// it, and one that is no number is refused (the old one stays).
bool device_volume(float requested, float *volume)
{
    if (std::isnan(requested))
        return false;
    *volume = std::min(1.0f, std::max(0.0f, requested));
    return true;
}

// Scales interleaved samples in place: even channels by left, odd ones by
// right (a mono stream takes the left volume). Sample formats other than
// signed 16-bit, 32-bit float and unsigned 8-bit pass unchanged.
void apply_stereo_volume(const SDL_AudioSpec &spec, uint8_t *data, size_t size, float left, float right)
{
    if ((left == 1.0f && right == 1.0f) || spec.channels == 0)
        return;
    const size_t sample_bytes = (spec.format & 0xff) / 8;
    if (sample_bytes == 0)
        return;
    const size_t count = size / sample_bytes;
    for (size_t i = 0; i < count; i++) {
        const float v = (i % spec.channels) % 2 ? right : left;
        uint8_t *at = data + i * sample_bytes;
        if (spec.format == AUDIO_S16SYS) {
            int16_t x;
            memcpy(&x, at, sizeof(x));
            x = static_cast<int16_t>(lrintf(x * v));
            memcpy(at, &x, sizeof(x));
        } else if (spec.format == AUDIO_F32) {
            float x;
            memcpy(&x, at, sizeof(x));
            x *= v;
            memcpy(at, &x, sizeof(x));
        } else if (spec.format == AUDIO_U8) {
            *at = static_cast<uint8_t>(0x80 + lrintf((*at - 0x80) * v));
        }
    }
}

void writer_loop(AoutState *s)
{
    pthread_setname_np(pthread_self(), "ff_aout_headless");
    std::vector<uint8_t> buf;
    std::unique_lock<std::mutex> lock(s->mutex);
    const double chunk_s = static_cast<double>(s->spec.size) / bytes_per_second(s->spec);
    const double capacity_s =
        std::max(chunk_s, std::chrono::duration<double>(s->options.device_buffer).count());
    buf.resize(s->spec.size);
    while (!s->quit) {
        if (s->paused) {
            s->wake.wait(lock, [s] { return s->quit || !s->paused; });
            // Play time runs from the resume, where aout_pause set last_drain.
            continue;
        }
        s->drain_locked();
        if (s->flush_requested) {
            s->queued_s = 0;
            s->flush_requested = false;
        }
        // Woken early by a rate change or a flush, it looks again.
        const double wait_s = (s->queued_s + chunk_s - capacity_s) / s->rate;
        if (wait_s > 0) {
            s->wake.wait_for(lock, Seconds(wait_s));
            continue;
        }
        const SDL_AudioFillCallback callback = s->spec.callback;
        void *userdata = s->spec.userdata;
        const double rate = s->rate;
        const float left = s->volume_left, right = s->volume_right;
        const Clock::time_point sounds_at =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(s->queued_s / rate));
        // The chunk being filled is handed over already: its last byte
        // sounds after everything queued and the chunk itself.
        s->filling_s = chunk_s;
        s->in_callback = true;
        lock.unlock();
        memset(buf.data(), s->spec.silence, buf.size());
        callback(userdata, buf.data(), static_cast<int>(buf.size()));
        apply_stereo_volume(s->spec, buf.data(), buf.size(), left, right);
        s->record->add_pcm(buf.data(), buf.size(), s->options.capture_pcm);
        if (s->options.on_pcm)
            s->options.on_pcm(buf.data(), buf.size(), sounds_at, rate);
        lock.lock();
        s->drain_locked();
        // A flush asked for during the fill drops what the device held
        // before this chunk, not the chunk: the device outputs take it
        // before they write the chunk.
        if (s->flush_requested) {
            s->queued_s = 0;
            s->flush_requested = false;
        }
        s->queued_s += chunk_s;
        s->filling_s = 0;
        s->in_callback = false;
        s->filled.notify_all();
    }
}

void aout_close(SDL_Aout *aout)
{
    AoutState *s = aout_state(aout);
    if (!s)
        return;
    std::thread writer;
    {
        std::lock_guard<std::mutex> l(s->mutex);
        if (!s->open)
            return;
        s->quit = true;
        s->wake.notify_all();
        writer = std::move(s->writer);
    }
    if (writer.joinable())
        writer.join();
    std::lock_guard<std::mutex> l(s->mutex);
    s->open = false;
    s->queued_s = 0;
}

int aout_open(SDL_Aout *aout, const SDL_AudioSpec *desired, SDL_AudioSpec *obtained)
{
    AoutState *s = aout_state(aout);
    if (!s || !desired || !desired->callback)
        return -1;
    SDL_AudioSpec spec = *desired;
    const bool usable = spec.freq > 0 && spec.channels > 0 && spec.samples > 0 &&
                        (spec.format & 0xff) >= 8;
    if (!usable || (s->options.accept && !s->options.accept(spec)))
        return -1;
    spec.padding = 0;
    SDL_CalculateAudioSpec(&spec);

    std::lock_guard<std::mutex> l(s->mutex);
    if (s->open)
        return -1;
    s->spec = spec;
    s->open = true;
    s->quit = false;
    s->paused = true;
    s->flush_requested = false;
    s->queued_s = 0;
    s->heard_s = 0;
    s->sounding_s = 0;
    s->starved_s = 0;
    s->last_drain = Clock::now();
    try {
        s->writer = std::thread(writer_loop, s);
    } catch (...) {
        s->open = false;
        return -1;
    }
    if (obtained)
        *obtained = spec;
    s->record->set_obtained(spec);
    return 0;
}

void aout_pause(SDL_Aout *aout, int pause_on)
{
    AoutState *s = aout_state(aout);
    if (!s)
        return;
    s->record->add_pause(pause_on);
    std::lock_guard<std::mutex> l(s->mutex);
    s->drain_locked();
    s->paused = pause_on != 0;
    s->wake.notify_all();
}

void aout_flush(SDL_Aout *aout)
{
    AoutState *s = aout_state(aout);
    if (!s)
        return;
    s->record->add_flush();
    std::lock_guard<std::mutex> l(s->mutex);
    s->flush_requested = true;
    s->wake.notify_all();
}

void aout_volume(SDL_Aout *aout, float left, float right)
{
    AoutState *s = aout_state(aout);
    if (!s)
        return;
    std::lock_guard<std::mutex> l(s->mutex);
    float l_volume = s->volume_left, r_volume = s->volume_right;
    if (!device_volume(left, &l_volume) || !device_volume(right, &r_volume))
        return;
    s->volume_left = l_volume;
    s->volume_right = r_volume;
}

// From now on the device plays at the new speed, what it holds included.
// A speed that is no positive number is refused, as a device's track
// refuses it, and the old one stays.
void aout_rate(SDL_Aout *aout, float rate)
{
    AoutState *s = aout_state(aout);
    if (!s)
        return;
    s->record->set_rate(rate);
    if (!(rate > 0) || !std::isfinite(rate))
        return;
    std::lock_guard<std::mutex> l(s->mutex);
    s->drain_locked();
    s->rate = rate;
    s->wake.notify_all();
}

double aout_latency(SDL_Aout *aout)
{
    AoutState *s = aout_state(aout);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> l(s->mutex);
    s->drain_locked();
    return s->flush_requested ? 0 : s->queued_s + s->filling_s;
}

}  // namespace

HeadlessAoutClock headless_aout_clock(SDL_Aout *aout)
{
    AoutState *s = aout_state(aout);
    if (!s)
        return {};
    std::unique_lock<std::mutex> l(s->mutex);
    if (s->paused)
        s->filled.wait(l, [s] { return !s->in_callback; });
    s->drain_locked();
    return {s->heard_s, s->sounding_s, s->starved_s, s->flush_requested ? 0 : s->queued_s + s->filling_s, s->rate};
}

namespace {

int aout_callbacks_per_second(SDL_Aout *aout)
{
    AoutState *s = aout_state(aout);
    if (!s)
        return SDL_AOUT_DEFAULT_PERSECOND_CALLBACKS;
    std::lock_guard<std::mutex> l(s->mutex);
    if (!s->open || !s->spec.samples)
        return SDL_AOUT_DEFAULT_PERSECOND_CALLBACKS;
    return std::max(1, s->spec.freq / s->spec.samples);
}

void aout_free(SDL_Aout *aout)
{
    if (!aout)
        return;
    aout_close(aout);
    delete aout_state(aout);
    SDL_AoutFreeInternal(aout);
}

/* Video output. */

struct VoutState {
    std::shared_ptr<HeadlessRecord> record;
    HeadlessOptions options;
    DisplayHook on_display;
};

// An overlay keeps a reference to the decoded frame it was filled from.
struct OverlayState {
    std::mutex mutex;
    AVFrame *frame = nullptr;
    int frame_format = -1;
};

OverlayState *overlay_state(SDL_VoutOverlay *overlay)
{
    return overlay ? *static_cast<OverlayState **>(overlay->opaque) : nullptr;
}

uint32_t fourcc_of(int frame_format)
{
    return frame_format == AV_PIX_FMT_YUV420P || frame_format == AV_PIX_FMT_YUVJ420P ? SDL_FCC_I420 : 0;
}

void overlay_unref(SDL_VoutOverlay *overlay)
{
    OverlayState *o = overlay_state(overlay);
    if (!o)
        return;
    av_frame_unref(o->frame);
    for (int i = 0; i < SDL_VOUT_OVERLAY_MAX_PLANES; i++) {
        overlay->pixels[i] = nullptr;
        overlay->pitches[i] = 0;
    }
}

void overlay_free(SDL_VoutOverlay *overlay)
{
    OverlayState *o = overlay_state(overlay);
    if (o) {
        av_frame_free(&o->frame);
        delete o;
    }
    free(overlay);
}

int overlay_lock(SDL_VoutOverlay *overlay)
{
    OverlayState *o = overlay_state(overlay);
    if (!o)
        return -1;
    o->mutex.lock();
    return 0;
}

int overlay_unlock(SDL_VoutOverlay *overlay)
{
    OverlayState *o = overlay_state(overlay);
    if (!o)
        return -1;
    o->mutex.unlock();
    return 0;
}

int overlay_fill(SDL_VoutOverlay *overlay, AVFrame *frame)
{
    OverlayState *o = overlay_state(overlay);
    if (!o || !frame)
        return -1;
    av_frame_unref(o->frame);
    const int ret = av_frame_ref(o->frame, frame);
    if (ret < 0)
        return ret;
    overlay->w = frame->width;
    overlay->h = frame->height;
    overlay->format = fourcc_of(frame->format);
    o->frame_format = frame->format;
    overlay->planes = 0;
    for (int i = 0; i < AV_NUM_DATA_POINTERS && i < SDL_VOUT_OVERLAY_MAX_PLANES && o->frame->data[i]; i++) {
        overlay->pixels[i] = o->frame->data[i];
        overlay->pitches[i] = static_cast<uint16_t>(std::max(0, o->frame->linesize[i]));
        overlay->planes = i + 1;
    }
    return 0;
}

SDL_VoutOverlay *vout_create_overlay(int width, int height, int frame_format, SDL_Vout *vout)
{
    VoutState *s = vout ? *static_cast<VoutState **>(vout->opaque) : nullptr;
    // Until the engine names an overlay format there is nothing to convert to.
    if (s && s->options.framework_overlay && vout->overlay_format)
        return SDL_VoutFFmpeg_CreateOverlay(width, height, frame_format, vout);
    SDL_VoutOverlay *overlay = SDL_VoutOverlayAlloc(sizeof(OverlayState *));
    if (!overlay)
        return nullptr;
    OverlayState *o = new (std::nothrow) OverlayState;
    if (o)
        o->frame = av_frame_alloc();
    if (!o || !o->frame) {
        delete o;
        free(overlay);
        return nullptr;
    }
    *static_cast<OverlayState **>(overlay->opaque) = o;
    o->frame_format = frame_format;
    overlay->w = width;
    overlay->h = height;
    overlay->format = fourcc_of(frame_format);
    // Pitches of a picture of this size from the start: the engine checks
    // the first one before any fill (each fill sets the frame's own).
    int linesizes[4] = {};
    if (av_image_fill_linesizes(linesizes, static_cast<AVPixelFormat>(frame_format), width) >= 0) {
        for (int i = 0; i < 4 && linesizes[i] > 0; i++) {
            overlay->pitches[i] = static_cast<uint16_t>(std::min(linesizes[i], static_cast<int>(UINT16_MAX)));
            overlay->planes = i + 1;
        }
    }
    overlay->kind = &headless_vout_kind;
    overlay->free = overlay_free;
    overlay->lock = overlay_lock;
    overlay->unlock = overlay_unlock;
    overlay->unref = overlay_unref;
    overlay->fill_frame = overlay_fill;
    return overlay;
}

int vout_display(SDL_Vout *vout, SDL_VoutOverlay *overlay)
{
    VoutState *s = vout ? *static_cast<VoutState **>(vout->opaque) : nullptr;
    if (!s || !overlay)
        return -1;
    DisplayedPicture picture;
    picture.when = Clock::now();
    picture.width = overlay->w;
    picture.height = overlay->h;
    picture.fourcc = overlay->format;
    if (overlay->kind != &headless_vout_kind) {
        // A framework-frame overlay: its planes are in its overlay format.
        if (s->on_display && overlay->lock && overlay->lock(overlay) == 0) {
            s->on_display(picture, overlay);
            overlay->unlock(overlay);
        }
        if (s->options.keep_pictures)
            s->record->add_picture(std::move(picture));
        return 0;
    }
    OverlayState *o = overlay_state(overlay);
    if (o) {
        std::lock_guard<std::mutex> l(o->mutex);
        picture.frame_format = o->frame_format;
        if (s->options.capture_pixels && o->frame->data[0]) {
            const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(o->frame->format),
                                                      o->frame->width, o->frame->height, 1);
            if (size > 0) {
                picture.pixels.resize(size);
                av_image_copy_to_buffer(picture.pixels.data(), size, o->frame->data, o->frame->linesize,
                                        static_cast<AVPixelFormat>(o->frame->format), o->frame->width,
                                        o->frame->height, 1);
            }
        }
        if (s->on_display)
            s->on_display(picture, overlay);
    }
    if (s->options.keep_pictures)
        s->record->add_picture(std::move(picture));
    return 0;
}

void vout_free(SDL_Vout *vout)
{
    if (!vout)
        return;
    delete *static_cast<VoutState **>(vout->opaque);
    SDL_VoutFreeInternal(vout);
}

/* Pipeline. */

struct PipelineState {
    FFPlayer *ffp;
    std::shared_ptr<HeadlessRecord> record;
    HeadlessOptions options;
};

PipelineState *pipeline_state(FFPipeline *pipeline)
{
    return pipeline ? *static_cast<PipelineState **>(pipeline->opaque) : nullptr;
}

void pipeline_destroy(FFPipeline *pipeline)
{
    delete pipeline_state(pipeline);
}

std::mutex g_flush_hook_mutex;
VideoNodeFlushHook g_flush_hook;

int hooked_flush(FFPipenode *node)
{
    VideoNodeFlushHook hook;
    {
        std::lock_guard<std::mutex> lock(g_flush_hook_mutex);
        hook = g_flush_hook;
    }
    if (hook)
        hook(node);
    return 0;
}

FFPipenode *pipeline_open_video_decoder(FFPipeline *, FFPlayer *ffp)
{
    FFPipenode *node = ffpipenode_create_video_decoder_from_ffplay(ffp);
    // The software node has nothing to flush; the hook only watches.
    if (node && !node->flush)
        node->flush = hooked_flush;
    return node;
}

SDL_Aout *pipeline_open_audio_output(FFPipeline *pipeline, FFPlayer *)
{
    PipelineState *s = pipeline_state(pipeline);
    if (s && s->options.audio_output)
        return s->options.audio_output();
    return s ? headless_aout_create(s->record, s->options) : nullptr;
}

}  // namespace

SDL_Aout *headless_aout_create(std::shared_ptr<HeadlessRecord> record, const HeadlessOptions &options)
{
    SDL_Aout *aout = SDL_AoutAlloc(sizeof(AoutState *));
    if (!aout)
        return nullptr;
    AoutState *s = new (std::nothrow) AoutState;
    if (!s) {
        SDL_AoutFreeInternal(aout);
        return nullptr;
    }
    s->record = record ? std::move(record) : std::make_shared<HeadlessRecord>();
    s->options = options;
    device_volume(options.left_volume, &s->volume_left);
    device_volume(options.right_volume, &s->volume_right);
    *static_cast<AoutState **>(aout->opaque) = s;
    aout->kind = &headless_aout_kind;
    aout->free = aout_free;
    aout->open_audio = aout_open;
    aout->pause_audio = aout_pause;
    aout->flush_audio = aout_flush;
    aout->set_stereo_volume = aout_volume;
    aout->close_audio = aout_close;
    aout->get_latency_seconds = aout_latency;
    aout->set_playback_rate = aout_rate;
    aout->get_audio_persecond_callbacks = aout_callbacks_per_second;
    return aout;
}

SDL_Vout *headless_vout_create(std::shared_ptr<HeadlessRecord> record, const HeadlessOptions &options,
                               DisplayHook on_display)
{
    SDL_Vout *vout = SDL_VoutAlloc(sizeof(VoutState *));
    if (!vout)
        return nullptr;
    VoutState *s = new (std::nothrow) VoutState;
    if (!s) {
        SDL_VoutFreeInternal(vout);
        return nullptr;
    }
    s->record = record ? std::move(record) : std::make_shared<HeadlessRecord>();
    s->options = options;
    s->on_display = std::move(on_display);
    *static_cast<VoutState **>(vout->opaque) = s;
    vout->kind = &headless_vout_kind;
    vout->create_overlay = vout_create_overlay;
    vout->display_overlay = vout_display;
    vout->free = vout_free;
    return vout;
}

void set_video_node_flush_hook(VideoNodeFlushHook hook)
{
    std::lock_guard<std::mutex> lock(g_flush_hook_mutex);
    g_flush_hook = std::move(hook);
}

FFPipeline *headless_pipeline_create(FFPlayer *ffp, std::shared_ptr<HeadlessRecord> record,
                                     const HeadlessOptions &options)
{
    FFPipeline *pipeline = ffpipeline_alloc(&headless_pipeline_kind, sizeof(PipelineState *));
    if (!pipeline)
        return nullptr;
    PipelineState *s = new (std::nothrow) PipelineState{ffp, record ? std::move(record) : std::make_shared<HeadlessRecord>(), options};
    if (!s) {
        ffpipeline_free(pipeline);
        return nullptr;
    }
    *static_cast<PipelineState **>(pipeline->opaque) = s;
    pipeline->destroy = pipeline_destroy;
    pipeline->open_video_decoder = pipeline_open_video_decoder;
    if (!options.no_audio_output)
        pipeline->open_audio_output = pipeline_open_audio_output;
    return pipeline;
}

}  // namespace kxtest
