/*
 * The framework-frame overlay.
 *
 * Locks: only the overlay's own mutex, taken by its lock/unlock slots around
 * fill and display; nothing here takes another lock.
 */
#include "platform/sdl_vout_overlay_ffmpeg.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/sdl_fourcc.h"
#include "platform/sdl_image_convert.h"
#include "platform/sdl_mutex.h"

namespace {

const SDL_ObjectKind kFFmpegOverlayKind = {"FFmpegVoutOverlay"};

// Largest line size an overlay pitch can hold.
constexpr int kMaxPitch = UINT16_MAX;
// Line alignment of the overlay's own buffer, in bytes: none, the buffer
// width's rounding already gives the renderers their alignment.
constexpr int kBufferAlign = 1;
// Bytes past the end of the conversion buffer, so that the scaler's wide
// stores on the last line stay inside the allocation.
constexpr int kBufferPadding = 64;
constexpr int kScalerFlags = SWS_BILINEAR;
// Planes an image can have in the framework (data[0..3]).
constexpr int kImagePlanes = 4;

// How pictures are held in one overlay format.
struct Plan {
    uint32_t format;
    int planes;
    int width_multiple;            // buffer width is the width rounded up to this
    AVPixelFormat buffer_format;   // layout of the overlay's own buffer
    bool swap_chroma;              // planes 1 and 2 exchanged (V before U)
};

const Plan kPlans[] = {
    {SDL_FCC_I420, 3, 16, AV_PIX_FMT_YUV420P, false},
    {SDL_FCC_YV12, 3, 16, AV_PIX_FMT_YUV420P, true},
    {SDL_FCC_I4AL, 3, 16, AV_PIX_FMT_YUV444P10LE, false},
    {SDL_FCC_RV16, 1, 8, AV_PIX_FMT_RGB565LE, false},
    {SDL_FCC_RV24, 1, 16, AV_PIX_FMT_RGB24, false},
    {SDL_FCC_RV32, 1, 4, AV_PIX_FMT_RGB0, false},
};

const Plan *find_plan(uint32_t format)
{
    for (const Plan &plan : kPlans)
        if (plan.format == format)
            return &plan;
    return nullptr;
}

/*
 * Private state, allocated zeroed in the overlay's block. Every field is
 * written at creation; afterwards the frames, buffer and scaler are touched
 * only by fill and free, which the engine brackets with the overlay's lock.
 */
struct FFmpegOverlayOpaque {
    SDL_Mutex *mutex;
    const Plan *plan;
    int buffer_size;          // bytes of the overlay's own picture
    AVFrame *managed_frame;   // describes the own buffer (format, size, planes)
    AVBufferRef *frame_buffer;  // memory of managed_frame, from the first conversion on
    AVFrame *linked_frame;    // reference to the decoded frame shown without a copy
    AVFrame *spare_frame;     // empty; takes the next reference before linked_frame lets go
    SwsContext *scaler;       // cached, created on first need
};

FFmpegOverlayOpaque *opaque_of(SDL_VoutOverlay *overlay)
{
    return static_cast<FFmpegOverlayOpaque *>(overlay->opaque);
}

void overlay_free(SDL_VoutOverlay *overlay)
{
    if (!overlay)
        return;
    FFmpegOverlayOpaque *op = opaque_of(overlay);
    if (op) {
        sws_freeContext(op->scaler);
        av_frame_free(&op->managed_frame);
        av_frame_free(&op->linked_frame);
        av_frame_free(&op->spare_frame);
        av_buffer_unref(&op->frame_buffer);
        SDL_DestroyMutexP(&op->mutex);
        memset(op, 0, sizeof(*op));
    }
    memset(overlay, 0, sizeof(*overlay));
    free(overlay);
}

int overlay_lock(SDL_VoutOverlay *overlay)
{
    return SDL_LockMutex(opaque_of(overlay)->mutex);
}

int overlay_unlock(SDL_VoutOverlay *overlay)
{
    return SDL_UnlockMutex(opaque_of(overlay)->mutex);
}

bool pitch_fits(int linesize)
{
    return linesize >= 1 && linesize <= kMaxPitch;
}

/*
 * Whether the frame's planes are there and wide enough for its format and
 * width, so that neither a converter nor the display reads past a line.
 * Decoded frames always pass; a frame put together by hand may not.
 */
bool frame_is_whole(const AVFrame *frame, const AVPixFmtDescriptor *desc)
{
    const int planes = av_pix_fmt_count_planes((AVPixelFormat)frame->format);
    if (planes <= 0 || planes > kImagePlanes)
        return false;
    for (int i = 0; i < planes; i++) {
        const int needed = av_image_get_linesize((AVPixelFormat)frame->format, frame->width, i);
        const int64_t given = frame->linesize[i] < 0 ? -(int64_t)frame->linesize[i] : frame->linesize[i];
        if (!frame->data[i] || needed <= 0 || given < needed)
            return false;
    }
    if ((desc->flags & AV_PIX_FMT_FLAG_PAL) && !frame->data[1])
        return false;
    return true;
}

bool is_yuv(const Plan &plan)
{
    return plan.planes == 3;
}

// What a picture's YUV samples mean (an overlay's full_range and
// color_matrix).
struct Color {
    int32_t full_range;
    int32_t matrix;
};

// RGB pictures, which have no YUV meaning.
constexpr Color kNoColor = {0, SDL_YUV_MATRIX_UNTAGGED};
// What the scaler makes of RGB when it writes YUV: its defaults, limited
// range and BT.601.
constexpr Color kScalerYuvColor = {0, SDL_YUV_MATRIX_BT601};

bool has_yuv_samples(const AVFrame *frame)
{
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get((AVPixelFormat)frame->format);
    return desc && !(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
}

// The frame's own: full range for the JPEG-range formats and for frames
// that say so; the matrix when the frame names BT.601 (either of its SD
// tags) or BT.709.
Color color_of(const AVFrame *frame)
{
    Color color = {frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0, SDL_YUV_MATRIX_UNTAGGED};
    switch (frame->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        color.full_range = 1;
        break;
    default:
        break;
    }
    switch (frame->colorspace) {
    case AVCOL_SPC_BT709:
        color.matrix = SDL_YUV_MATRIX_BT709;
        break;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        color.matrix = SDL_YUV_MATRIX_BT601;
        break;
    default:
        break;
    }
    return color;
}

void show_color(SDL_VoutOverlay *overlay, const Color &color)
{
    overlay->full_range = color.full_range;
    overlay->color_matrix = color.matrix;
}

// The scaler's coefficient table for a matrix; its default (BT.601) for an
// untagged picture.
const int *scaler_coefficients(int32_t matrix)
{
    return sws_getCoefficients(matrix == SDL_YUV_MATRIX_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT);
}

// Tells the scaler the YUV source's range and matrix. A YUV picture keeps
// both (nothing is converted but the layout, and the overlay says what the
// samples mean); an RGB one is made with them. Set only when they differ
// from what the context holds, as a change makes the scaler rebuild its
// tables.
void set_scaler_color(SwsContext *scaler, const Plan &plan, const Color &color)
{
    int *src_table = nullptr, *dst_table = nullptr;
    int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(scaler, &src_table, &src_range, &dst_table, &dst_range, &brightness, &contrast,
                                 &saturation) < 0)
        return;
    const int *table = scaler_coefficients(color.matrix);
    const bool yuv = is_yuv(plan);
    const int *want_dst_table = yuv ? table : dst_table;
    const int want_dst_range = yuv ? color.full_range : dst_range;
    if (src_range == color.full_range && dst_range == want_dst_range && !memcmp(src_table, table, 4 * sizeof(int)) &&
        !memcmp(dst_table, want_dst_table, 4 * sizeof(int)))
        return;
    sws_setColorspaceDetails(scaler, table, color.full_range, want_dst_table, want_dst_range, brightness, contrast,
                             saturation);
}

bool can_link(const Plan &plan, const AVFrame *frame)
{
    const bool yuv420 = frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P;
    const bool same_layout = ((plan.format == SDL_FCC_I420 || plan.format == SDL_FCC_YV12) && yuv420) ||
                             (plan.format == SDL_FCC_I4AL && frame->format == AV_PIX_FMT_YUV444P10LE);
    if (!same_layout)
        return false;
    // A pitch is 16 bits: a line size that does not fit (or a bottom-up
    // picture's negative one) is converted instead of wrapping.
    for (int i = 0; i < plan.planes; i++)
        if (!pitch_fits(frame->linesize[i]))
            return false;
    return true;
}

void show_planes(SDL_VoutOverlay *overlay, const Plan &plan, uint8_t *const data[], const int linesize[], int count)
{
    overlay->planes = plan.planes;
    for (int i = 0; i < SDL_VOUT_OVERLAY_MAX_PLANES; i++) {
        const bool used = i < count;
        overlay->pixels[i] = used ? data[i] : nullptr;
        overlay->pitches[i] = used && pitch_fits(linesize[i]) ? (uint16_t)linesize[i] : 0;
    }
}

// Shows the decoded frame itself: a new reference, then the old one goes.
int fill_by_reference(SDL_VoutOverlay *overlay, FFmpegOverlayOpaque *op, AVFrame *frame)
{
    if (av_frame_ref(op->spare_frame, frame) < 0) {
        av_frame_unref(op->spare_frame);
        return -1;
    }
    av_frame_unref(op->linked_frame);
    std::swap(op->linked_frame, op->spare_frame);
    show_planes(overlay, *op->plan, op->linked_frame->data, op->linked_frame->linesize, AV_NUM_DATA_POINTERS);
    if (op->plan->swap_chroma) {
        std::swap(overlay->pixels[1], overlay->pixels[2]);
        std::swap(overlay->pitches[1], overlay->pitches[2]);
    }
    show_color(overlay, color_of(frame));
    return 0;
}

int ensure_buffer(FFmpegOverlayOpaque *op)
{
    if (op->frame_buffer)
        return 0;
    AVBufferRef *buffer = av_buffer_alloc((size_t)op->buffer_size + kBufferPadding);
    if (!buffer)
        return -1;
    AVFrame *managed = op->managed_frame;
    if (av_image_fill_arrays(managed->data, managed->linesize, buffer->data, (AVPixelFormat)managed->format,
                             managed->width, managed->height, kBufferAlign) < 0) {
        av_buffer_unref(&buffer);
        return -1;
    }
    op->frame_buffer = buffer;
    return 0;
}

// Converts the decoded frame into the overlay's own buffer.
int fill_by_conversion(SDL_VoutOverlay *overlay, FFmpegOverlayOpaque *op, const AVFrame *frame)
{
    if (ensure_buffer(op) < 0)
        return -1;
    const Plan &plan = *op->plan;
    AVFrame *managed = op->managed_frame;
    uint8_t *dst[kImagePlanes];
    int dst_linesize[kImagePlanes];
    for (int i = 0; i < kImagePlanes; i++) {
        dst[i] = managed->data[i];
        dst_linesize[i] = managed->linesize[i];
    }
    // The converters write U into plane 1; for V-first overlays that is the
    // buffer's third plane.
    if (plan.swap_chroma) {
        std::swap(dst[1], dst[2]);
        std::swap(dst_linesize[1], dst_linesize[2]);
    }
    const bool yuv_source = has_yuv_samples(frame);
    const Color source = yuv_source ? color_of(frame) : kNoColor;
    if (zuq_image_convert_color(frame->width, frame->height, plan.buffer_format, dst, dst_linesize, frame->format,
                                frame->data, frame->linesize, source.full_range, source.matrix) != 0) {
        op->scaler = sws_getCachedContext(op->scaler, frame->width, frame->height, (AVPixelFormat)frame->format,
                                          frame->width, frame->height, plan.buffer_format, kScalerFlags,
                                          nullptr, nullptr, nullptr);
        if (!op->scaler)
            return -1;
        if (yuv_source)
            set_scaler_color(op->scaler, plan, source);
        if (sws_scale(op->scaler, frame->data, frame->linesize, 0, frame->height, dst, dst_linesize) < 0)
            return -1;
    }
    av_frame_unref(op->linked_frame);
    show_planes(overlay, plan, managed->data, managed->linesize, plan.planes);
    show_color(overlay, !is_yuv(plan) ? kNoColor : (yuv_source ? source : kScalerYuvColor));
    return 0;
}

int overlay_fill_frame(SDL_VoutOverlay *overlay, AVFrame *frame)
{
    if (!overlay || !frame)
        return -1;
    FFmpegOverlayOpaque *op = opaque_of(overlay);
    // The buffer and pitches were made for the overlay's size; the engine
    // makes a new overlay when the pictures change size.
    if (frame->width != overlay->w || frame->height != overlay->h)
        return -1;
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get((AVPixelFormat)frame->format);
    if (!desc || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) || !frame_is_whole(frame, desc))
        return -1;
    if (can_link(*op->plan, frame))
        return fill_by_reference(overlay, op, frame);
    return fill_by_conversion(overlay, op, frame);
}

uint32_t chosen_format(uint32_t asked, int frame_format)
{
    if (asked != SDL_FCC__GLES2)
        return asked;
    return frame_format == AV_PIX_FMT_YUV444P10LE ? SDL_FCC_I4AL : SDL_FCC_YV12;
}

// Lays out the overlay's own picture; its pitches are final from here on.
int lay_out(SDL_VoutOverlay *overlay, FFmpegOverlayOpaque *op, int width, int height)
{
    const Plan &plan = *op->plan;
    const int64_t buffer_width = ((int64_t)width + plan.width_multiple - 1) / plan.width_multiple * plan.width_multiple;
    if (buffer_width > INT32_MAX)
        return -1;
    AVFrame *managed = op->managed_frame;
    managed->format = plan.buffer_format;
    managed->width = (int)buffer_width;
    managed->height = height;
    // With no memory the plane pointers stay NULL; they are set at the
    // first conversion, and a by-reference fill never needs them.
    if (av_image_fill_arrays(managed->data, managed->linesize, nullptr, plan.buffer_format,
                             managed->width, height, kBufferAlign) < 0)
        return -1;
    op->buffer_size = av_image_get_buffer_size(plan.buffer_format, managed->width, height, kBufferAlign);
    if (op->buffer_size < 0)
        return -1;
    for (int i = 0; i < plan.planes; i++)
        if (!pitch_fits(managed->linesize[i]))
            return -1;
    show_planes(overlay, plan, managed->data, managed->linesize, plan.planes);
    return 0;
}

}  // namespace

extern "C" const SDL_ObjectKind *SDL_VoutFFmpeg_OverlayKind(void)
{
    return &kFFmpegOverlayKind;
}

extern "C" SDL_VoutOverlay *SDL_VoutFFmpeg_CreateOverlay(int width, int height, int frame_format, SDL_Vout *vout)
{
    if (!vout || width <= 0 || height <= 0)
        return nullptr;
    const uint32_t format = chosen_format(vout->overlay_format, frame_format);
    const Plan *plan = find_plan(format);
    if (!plan)
        return nullptr;
    SDL_VoutOverlay *overlay = SDL_VoutOverlayAlloc(sizeof(FFmpegOverlayOpaque));
    if (!overlay)
        return nullptr;
    FFmpegOverlayOpaque *op = opaque_of(overlay);
    overlay->w = width;
    overlay->h = height;
    overlay->format = format;
    overlay->is_private = 0;
    overlay->kind = &kFFmpegOverlayKind;
    overlay->free = overlay_free;
    overlay->lock = overlay_lock;
    overlay->unlock = overlay_unlock;
    overlay->fill_frame = overlay_fill_frame;
    op->plan = plan;
    op->mutex = SDL_CreateMutex();
    op->managed_frame = av_frame_alloc();
    op->linked_frame = av_frame_alloc();
    op->spare_frame = av_frame_alloc();
    // An overlay without its lock could not keep fill and display apart.
    if (!op->mutex || !op->managed_frame || !op->linked_frame || !op->spare_frame ||
        lay_out(overlay, op, width, height) < 0) {
        overlay_free(overlay);
        return nullptr;
    }
    return overlay;
}
