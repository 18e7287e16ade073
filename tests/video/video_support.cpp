/*
 * Runs the player's video path for tests in two ways. VideoRig builds a session by hand: the test
 * queues numbered pictures and subtitles, and the refresh thread, once started, brings pictures to
 * RecordingVout. Player instead prepares a url over a headless pipeline and needs its message pump
 * to run, because playback starts when the pump meets the start request. Both take messages
 * through take_message and read picture numbers back from the luma. Display records are guarded by
 * a mutex since displays run on another thread, while the message lists have no lock and belong to
 * the thread that pumps.
 */
#include "video_support.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <thread>

extern "C" {
#include "libavutil/pixdesc.h"
}

#include "engine/ff_msg_queue.h"
#include "engine/ff_packet_queue.h"
#include "engine/ff_video.h"
#include "platform/sdl_fourcc.h"
#include "platform/sdl_vout_overlay_ffmpeg.h"

namespace kxvideo {

bool take_message(FFPlayer *ffp, Msg *out)
{
    PlayerMessage m{};
    // Zero and negative results both become false, so a caller cannot tell an empty queue from a
    // failed get.
    if (ffp_msg_queue_get(&ffp->msg_queue, &m, 0) <= 0)
        return false;
    *out = Msg{m.what, m.param1, m.param2, m.obj != nullptr, {}, NAN};
    // The object is read as a string for this message kind alone, and copied now because it is
    // released below.
    if (m.obj && m.what == FFP_MSG_SUBTITLE_TEXT)
        out->text = static_cast<const char *>(m.obj);
    if (ffp->is)
        out->clock = ffp_get_master_clock(ffp->is);
    ffp_msg_release_obj(&m);
    return true;
}

RecordingVout::RecordingVout()
{
    // The opaque block holds a single pointer back to this object. The static callbacks receive
    // just the SDL_Vout and find the recorder through it.
    vout_ = SDL_VoutAlloc(sizeof(RecordingVout *));
    if (!vout_)
        return;
    *static_cast<RecordingVout **>(vout_->opaque) = this;
    vout_->create_overlay = create_overlay;
    vout_->display_overlay = display;
}

RecordingVout::~RecordingVout()
{
    SDL_VoutFreeInternal(vout_);
}

std::vector<Shown> RecordingVout::shown() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
}

size_t RecordingVout::shown_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_.size();
}

SDL_VoutOverlay *RecordingVout::create_overlay(int width, int height, int frame_format, SDL_Vout *vout)
{
    RecordingVout *self = *static_cast<RecordingVout **>(vout->opaque);
    // Counted before the overlay is made, so failed creations and those of a replacement count
    // too.
    self->creations_++;
    if (self->create)
        return self->create(width, height, frame_format, vout);
    return SDL_VoutFFmpeg_CreateOverlay(width, height, frame_format, vout);
}

int RecordingVout::display(SDL_Vout *vout, SDL_VoutOverlay *overlay)
{
    RecordingVout *self = *static_cast<RecordingVout **>(vout->opaque);
    // Time and number are taken on entry, but the record is added after the delay, so
    // shown_count() rises when a display is ending. The lock is taken after the sleep to keep
    // readers from waiting for it.
    Shown s{Clock::now(), overlay->w, overlay->h, overlay->format, picture_number(overlay)};
    const int delay = self->display_delay_ms;
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->shown_.push_back(s);
    return 0;
}

AVFrame *make_picture(int width, int height, int format, int number)
{
    AVFrame *f = av_frame_alloc();
    if (!f)
        return nullptr;
    f->width = width;
    f->height = height;
    f->format = format;
    if (av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        return nullptr;
    }
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    for (int p = 0; p < 4 && f->data[p]; p++) {
        // Planes 1 and 2 are the chroma planes, whose line count is rounded up: a height of 49
        // with halved chroma gives 25 lines.
        const int lines = p == 1 || p == 2 ? AV_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
        memset(f->data[p], 0x80, static_cast<size_t>(f->linesize[p]) * lines);
    }
    // Written after the fill, which would overwrite it. Number 300 is stored as 44 and 1, and
    // picture_number returns 44 + 1 * 256 = 300; above 65535 the number wraps.
    f->data[0][0] = static_cast<uint8_t>(number & 0xff);
    f->data[0][1] = static_cast<uint8_t>((number >> 8) & 0xff);
    return f;
}

int picture_number(const SDL_VoutOverlay *overlay)
{
    // Both formats keep luma in plane 0 and differ in the order of the chroma planes, so one read
    // serves both.
    if (!overlay || (overlay->format != SDL_FCC_I420 && overlay->format != SDL_FCC_YV12) || !overlay->pixels[0])
        return -1;
    return overlay->pixels[0][0] | (overlay->pixels[0][1] << 8);
}

VideoRig::VideoRig(int pictq_size)
{
    ffp_global_init();
    ffp_ = ffp_create();
    ffp_msg_queue_start(&ffp_->msg_queue);
    out_ = new RecordingVout;
    ffp_->vout = out_->vout();
    ffp_->overlay_format = SDL_FCC_I420;
    ffp_->av_sync_type = FFP_SYNC_VIDEO_MASTER;
    is_ = ffp::session_create(pictq_size);
    is_->av_sync_type = FFP_SYNC_VIDEO_MASTER;
    is_->max_frame_duration = 10.0;
    is_->display_mode = 0;
    is_->video_stream = 0;
    ffp_packet_queue_start(&is_->video_packets);
    // The session is attached last, when its clock settings and video queue are ready.
    ffp_->is = is_;
}

// The refresh thread has to end before anything it uses is freed. The session and the output are
// detached from the player before ffp_destroy, because this class frees them itself.
VideoRig::~VideoRig()
{
    stop();
    ffp_->is = nullptr;
    ffp::session_destroy(is_);
    ffp_->vout = nullptr;
    ffp_destroy(ffp_);
    delete out_;
}

void VideoRig::open_subtitles()
{
    is_->subtitle_stream = 1;
    ffp_packet_queue_start(&is_->subtitle_packets);
}

void VideoRig::start_refresh()
{
    refresh_ = SDL_CreateThreadEx(&is_->video_refresh_thread_storage, video_refresh_thread, ffp_, "ff_vout");
    is_->video_refresh_tid = refresh_;
}

void VideoRig::stop()
{
    // The flag is set before the aborts and signals, so that a thread woken by them finds it set.
    // A later call skips the join because refresh_ is null by then, which lets a test stop early
    // and the destructor stop again.
    is_->abort_requested = 1;
    ffp_packet_queue_abort(&is_->video_packets);
    ffp_packet_queue_abort(&is_->subtitle_packets);
    ffp_frame_queue_signal(&is_->picture_frames);
    ffp_frame_queue_signal(&is_->subtitle_frames);
    if (refresh_) {
        SDL_WaitThread(refresh_, nullptr);
        refresh_ = nullptr;
        is_->video_refresh_tid = nullptr;
    }
}

int VideoRig::queue(int number, double pts, double duration, int serial, int width, int height, int format)
{
    AVFrame *f = make_picture(width, height, format, number);
    if (!f)
        return -100;
    // With the default serial the picture belongs to the queue's current generation. Passing the
    // old serial after flush_video() makes a stale one. The frame is freed here whether queueing
    // worked or not; -100 above is kept for a picture that could not be made.
    const int r = queue_picture(ffp_, f, pts, duration, -1, serial < 0 ? is_->video_packets.serial.load() : serial);
    av_frame_free(&f);
    return r;
}

void VideoRig::queue_subtitle(double pts, uint32_t start_ms, uint32_t end_ms, const char *text, const char *ass)
{
    QueuedFrame *sp = ffp_frame_queue_peek_writable(&is_->subtitle_frames);
    // Without a writable slot the subtitle is left out and the test is not told.
    if (!sp)
        return;
    AVSubtitle &sub = sp->subtitle;
    memset(&sub, 0, sizeof(sub));
    sub.start_display_time = start_ms;
    sub.end_display_time = end_ms;
    sub.num_rects = 1;
    // Rectangles and strings come from libavutil's allocator because avsubtitle_free releases them
    // with its counterpart.
    sub.rects = static_cast<AVSubtitleRect **>(av_mallocz(sizeof(AVSubtitleRect *)));
    sub.rects[0] = static_cast<AVSubtitleRect *>(av_mallocz(sizeof(AVSubtitleRect)));
    // Plain text decides the type when both strings are given, though the ASS string is still
    // stored.
    sub.rects[0]->type = text ? SUBTITLE_TEXT : SUBTITLE_ASS;
    sub.rects[0]->text = text ? av_strdup(text) : nullptr;
    sub.rects[0]->ass = ass ? av_strdup(ass) : nullptr;
    sp->pts = pts;
    sp->serial = is_->subtitle_packets.serial;
    sp->uploaded = 0;
    // The push hands the slot to the reader, so every field must be filled before it.
    ffp_frame_queue_push(&is_->subtitle_frames);
}

void VideoRig::flush_video()
{
    ffp::packet_queue_put_flush(&is_->video_packets);
}

const std::vector<Msg> &VideoRig::messages()
{
    Msg msg{};
    while (take_message(ffp_, &msg))
        messages_.push_back(msg);
    return messages_;
}

std::vector<Msg> VideoRig::messages_of(int what)
{
    std::vector<Msg> out;
    // messages() drains the queue first, so the result and count() include what was posted since
    // the last call.
    for (const Msg &m : messages())
        if (m.what == what)
            out.push_back(m);
    return out;
}

int VideoRig::count(int what)
{
    return static_cast<int>(messages_of(what).size());
}

int frameno_of(const uint8_t *luma, int pitch, int width, int height)
{
    if (!luma || width < 2 || height < 4)
        return -1;
    // Levels sit mid-step (k * 16 + 8), so coding noise below 8 keeps k.
    auto level = [](int v) { return std::min(15, v / 16); };
    // Samples the middle column at a quarter and three quarters of the height, far from the edge
    // between the blocks. Number 37 has luma 88 above and 40 below: 88 / 16 = 5, 40 / 16 = 2, and
    // 5 + 16 * 2 = 37. Numbers repeat after 255.
    const int low = level(luma[static_cast<size_t>(height / 4) * pitch + width / 2]);
    const int high = level(luma[static_cast<size_t>(height * 3 / 4) * pitch + width / 2]);
    return low + 16 * high;
}

Player::Player(kxtest::HeadlessOptions options)
{
    ffp_global_init();
    ffp_ = ffp_create();
    ffp_->pipeline = kxtest::headless_pipeline_create(ffp_, record, options);
    // The callback keeps this pointer, so displays must be over before the object goes; the
    // destructor stops playback first.
    ffp_->vout = kxtest::headless_vout_create(
        record, options,
        [this](const kxtest::DisplayedPicture &p, const SDL_VoutOverlay *o) { on_display(p, o); });
    ffp_msg_queue_start(&ffp_->msg_queue);
}

Player::~Player()
{
    stop();
    ffp_destroy(ffp_);
}

void Player::option(const char *name, int64_t value)
{
    ffp_set_option_int(ffp_, FFP_OPT_CATEGORY_PLAYER, name, value);
}

int Player::prepare(const std::string &url)
{
    return ffp_prepare_async_l(ffp_, url.c_str());
}

void Player::stop()
{
    ffp_wait_stop_l(ffp_);
}

void Player::on_display(const kxtest::DisplayedPicture &picture, const SDL_VoutOverlay *overlay)
{
    Displayed d{picture.when, picture.width, picture.height, -1, NAN};
    const bool luma8 = picture.frame_format == AV_PIX_FMT_YUV420P || picture.frame_format == AV_PIX_FMT_YUVJ420P;
    if (luma8 && overlay->planes > 0)
        d.number = frameno_of(overlay->pixels[0], overlay->pitches[0], overlay->w, overlay->h);
    if (ffp_->is)
        d.master_clock = ffp_get_master_clock(ffp_->is);
    {
        // The lock covers the append alone. Unlike RecordingVout::display, the picture is recorded
        // before the delay, so a test can see it while the display is still busy.
        std::lock_guard<std::mutex> lock(mutex_);
        displayed_.push_back(d);
    }
    const int delay = display_delay_ms;
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

bool Player::pump_until(const std::function<bool(const Msg &)> &stop, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        Msg msg;
        if (!take_message(ffp_, &msg)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // What the message thread does with the read thread's request.
        if (msg.what == FFP_REQ_START)
            ffp_start_l(ffp_);
        // Stored before the test of stop, so the matching message is in messages() too. Messages
        // behind it stay queued for the next pump.
        messages_.push_back(msg);
        if (stop(msg))
            return true;
    }
    return false;
}

bool Player::pump_until_what(int what, std::chrono::milliseconds timeout)
{
    return pump_until([what](const Msg &m) { return m.what == what; }, timeout);
}

std::vector<Msg> Player::messages_of(int what) const
{
    std::vector<Msg> out;
    for (const Msg &m : messages_)
        if (m.what == what)
            out.push_back(m);
    return out;
}

std::vector<Displayed> Player::displayed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return displayed_;
}

bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look catches a condition that came true during the final sleep, and makes a zero
    // timeout still check once.
    return pred();
}

}  // namespace kxvideo
