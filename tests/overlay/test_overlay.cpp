// The framework-frame overlay: the plan by overlay format, the fill by
// reference or by conversion, the fast converter, and what it refuses.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <libyuv/convert_argb.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "frame_decode.h"
#include "kxtest.h"
#include "platform/sdl_fourcc.h"
#include "platform/sdl_image_convert.h"
#include "platform/sdl_vout.h"
#include "platform/sdl_vout_dummy.h"
#include "platform/sdl_vout_overlay_ffmpeg.h"

// Stand-ins that the library's calls reach first: each fails while its
// switch is on and otherwise hands over to the real function.
namespace {
bool g_fail_mutex = false;
bool g_fail_frame_ref = false;
}  // namespace

// This definition has the same C name as the library's function, so calls that go through dynamic
// symbol lookup reach it first. A call bound inside the library itself would pass it by.
extern "C" SDL_Mutex *SDL_CreateMutex(void)
{
    using Fn = SDL_Mutex *(*)(void);
    // RTLD_NEXT looks for the next definition after this one in the search order; a plain lookup
    // could find this function again and recurse without end. The static keeps the address after
    // the first call, and a failed lookup gives null like a failed creation.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SDL_CreateMutex"));
    return g_fail_mutex || !real ? nullptr : real();
}

extern "C" int av_frame_ref(AVFrame *dst, const AVFrame *src)
{
    using Fn = int (*)(AVFrame *, const AVFrame *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "av_frame_ref"));
    return g_fail_frame_ref || !real ? AVERROR(ENOMEM) : real(dst, src);
}

namespace {

struct FrameDeleter {
    // av_frame_free takes the address of the pointer and nulls it. Here that is only the
    // parameter's copy, which is enough because unique_ptr gives up its own pointer.
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct VoutDeleter {
    void operator()(SDL_Vout *v) const { SDL_VoutFree(v); }
};
using VoutPtr = std::unique_ptr<SDL_Vout, VoutDeleter>;

// Freeing the overlay also drops the frame reference it may hold, which check_fill measures by
// resetting the pointer and counting again.
struct OverlayDeleter {
    void operator()(SDL_VoutOverlay *o) const { SDL_VoutFreeYUVOverlay(o); }
};
using OverlayPtr = std::unique_ptr<SDL_VoutOverlay, OverlayDeleter>;

// First picture of a generated file, decoded by the framework.
FramePtr decode_first(const std::string &name)
{
    // The helper's own smart pointer gives up ownership here, so that the frame is freed once, by
    // this file's deleter.
    return FramePtr(kxtest::decode_first_picture(kxtest::media(name)).release());
}

// Decodes each media file once and lends out the cached frame, which the map owns until the
// process ends. The frame is shared by all tests, hence const: a test that wants to alter fields
// takes a ref_of first.
const AVFrame *media_frame(const std::string &name)
{
    static std::map<std::string, FramePtr> cache;
    auto it = cache.find(name);
    // A failed decode is stored as null as well and is not tried again, so callers check the
    // result for null.
    if (it == cache.end())
        it = cache.emplace(name, decode_first(name)).first;
    return it->second.get();
}

// Makes a second AVFrame over the same pixel buffers. Its fields are its own, so a test may change
// format, data pointers or line sizes without touching the cached frame, but writing pixels
// through it would change the picture for every other test.
FramePtr ref_of(const AVFrame *frame)
{
    FramePtr copy(av_frame_alloc());
    if (av_frame_ref(copy.get(), frame) < 0)
        return nullptr;
    return copy;
}

VoutPtr vout_asking(uint32_t format)
{
    VoutPtr vout(SDL_VoutDummy_Create());
    SDL_VoutSetOverlayFormat(vout.get(), format);
    return vout;
}

// Makes an overlay that fits the frame's size and format. The output is local and freed on return,
// so the overlay is used after its output is gone and must not depend on it.
OverlayPtr make_overlay(uint32_t format, const AVFrame *frame)
{
    VoutPtr vout = vout_asking(format);
    return OverlayPtr(SDL_VoutFFmpeg_CreateOverlay(frame->width, frame->height, frame->format, vout.get()));
}

// Turns a code into readable text for the failure traces, lowest byte first: 0x3231564E gives 4E,
// 56, 31, 32, which reads "NV12".
std::string fourcc_text(uint32_t code)
{
    std::string s(4, ' ');
    for (int i = 0; i < 4; i++)
        s[i] = (char)(code >> (8 * i));
    return s;
}

// Maps a held overlay format to the framework layout its bytes are compared in. YV12 shares the
// I420 layout because the exchanged chroma planes are handled by v_first in expect_same_picture.
// SDL_FCC__GLES2 has no entry: it is only ever asked for, and the overlay then holds a concrete
// format.
AVPixelFormat layout_of(uint32_t format)
{
    switch (format) {
    case SDL_FCC_I420:
    case SDL_FCC_YV12: return AV_PIX_FMT_YUV420P;
    case SDL_FCC_I4AL: return AV_PIX_FMT_YUV444P10LE;
    case SDL_FCC_RV16: return AV_PIX_FMT_RGB565LE;
    case SDL_FCC_RV24: return AV_PIX_FMT_RGB24;
    case SDL_FCC_RV32: return AV_PIX_FMT_RGB0;
    default: return AV_PIX_FMT_NONE;
    }
}

// How a fill is expected to get its picture. Reference means the overlay points at the frame's own
// planes; the other two name the library that convert_directly calls to make the expected bytes.
enum class Path { Reference, Libyuv, Scaler };

// The picture a direct libyuv or scaler call makes of the frame, in the
// overlay format's framework layout, planes in U-then-V order.
struct Expected {
    // Freed with av_free because the block comes from av_mallocz. It may stay null, with data
    // pointing at planes owned by someone else, as in the chroma pitch test.
    std::unique_ptr<uint8_t, void (*)(void *)> memory{nullptr, av_free};
    uint8_t *data[4] = {};
    int linesize[4] = {};
};

// Makes the expected picture without the overlay code, so that the two results can be compared.
// Any path other than Libyuv goes to the scaler, and a failed step gives null.
std::unique_ptr<Expected> convert_directly(const AVFrame *frame, AVPixelFormat dst_format, Path path)
{
    auto out = std::make_unique<Expected>();
    // Alignment 1 packs the lines with no padding. A 319x241 yuv420p picture takes 319 * 241 + 2 *
    // 160 * 121 = 115599 bytes. The overlay's pitches may be wider, so the two pictures can only
    // be compared line by line.
    const int size = av_image_get_buffer_size(dst_format, frame->width, frame->height, 1);
    if (size < 0)
        return nullptr;
    // Room past the end for the scaler's wide stores, from the framework's
    // allocator: its vector code stores to aligned addresses only (a plain
    // heap block, 8-byte aligned on 32-bit ARM, faults there).
    out->memory.reset(static_cast<uint8_t *>(av_mallocz((size_t)size + 64)));
    if (!out->memory)
        return nullptr;
    // The alignment has to be the same 1 as in the size above, or the planes would be laid out
    // past the size that was computed.
    av_image_fill_arrays(out->data, out->linesize, out->memory.get(), dst_format, frame->width, frame->height, 1);
    if (path == Path::Libyuv) {
        // A full-range frame goes through libyuv's JPEG-range conversions.
        const bool full = frame->format == AV_PIX_FMT_YUVJ420P;
        // libyuv names its formats by the little-endian word, so its ABGR is R, G, B, A in memory
        // and fits RGB0. Any destination other than RGB0 is taken to be RGB565, so this branch
        // serves only RV32 and RV16.
        const auto fn = dst_format == AV_PIX_FMT_RGB0 ? (full ? libyuv::J420ToABGR : libyuv::I420ToABGR)
                                                      : (full ? libyuv::J420ToRGB565 : libyuv::I420ToRGB565);
        if (fn(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
               frame->linesize[2], out->data[0], out->linesize[0], frame->width, frame->height) != 0)
            return nullptr;
        return out;
    }
    // Source and destination have the same size, so the scaler only converts the format and
    // resamples chroma. The result is compared byte for byte, so another flag here could change
    // the expected picture.
    SwsContext *sws = sws_getContext(frame->width, frame->height, (AVPixelFormat)frame->format, frame->width,
                                     frame->height, dst_format, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws)
        return nullptr;
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, out->data, out->linesize);
    sws_freeContext(sws);
    return out;
}

// Compares the visible bytes of every plane, line by line.
void expect_same_picture(const SDL_VoutOverlay *overlay, const Expected &want, AVPixelFormat layout, bool v_first,
                         int width, int height)
{
    // Takes the plane count, the bytes per line and the chroma height from the layout, so one loop
    // serves packed and planar formats. A failed ASSERT leaves only this helper; the calling test
    // goes on.
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(layout);
    const int planes = av_pix_fmt_count_planes(layout);
    ASSERT_EQ(overlay->planes, planes);
    for (int p = 0; p < planes; p++) {
        // In a V-first overlay plane 1 is compared with plane 2 of the expected picture and plane
        // 2 with plane 1, by 3 - p. Luma stays at 0.
        const int src_plane = v_first && p > 0 ? 3 - p : p;
        const int bytes = av_image_get_linesize(layout, width, p);
        // Chroma height rounds up: 241 lines of yuv420p have 121 chroma lines. Rounding down would
        // leave the last one unchecked. For yuv444p10le the shift is 0 and all lines are compared.
        const int lines = p > 0 ? AV_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
        ASSERT_NE(overlay->pixels[p], nullptr);
        // Differing lines are counted instead of checked one at a time, so a wrong plane gives one
        // message rather than one per line.
        int differing = 0;
        for (int y = 0; y < lines; y++)
            differing += memcmp(overlay->pixels[p] + (size_t)y * overlay->pitches[p],
                                want.data[src_plane] + (size_t)y * want.linesize[src_plane], bytes) != 0;
        EXPECT_EQ(differing, 0) << "plane " << p;
    }
}

struct FillCase {
    uint32_t asked;          // the output's overlay format
    const char *media;
    uint32_t held;           // the overlay's format
    // Must agree with what the fill really does: check_fill tests pointers and reference counts
    // for Reference, and the bytes of the named converter for the others.
    Path path;
};

// The table follows a few rules. A frame whose layout already is the held one is shown by
// reference. 4:2:0 frames of either range go to RV32 and RV16 through libyuv, and the other pairs
// go through the scaler. SDL_FCC__GLES2 lets the frame decide: I4AL for yuv444p10le, YV12 for
// yuv420p and yuv422p.
const FillCase kFillCases[] = {
    {SDL_FCC_I420, "overlay_h264_1918x1080.mp4", SDL_FCC_I420, Path::Reference},
    {SDL_FCC_YV12, "overlay_h264_1918x1080.mp4", SDL_FCC_YV12, Path::Reference},
    {SDL_FCC__GLES2, "overlay_h264_1918x1080.mp4", SDL_FCC_YV12, Path::Reference},
    {SDL_FCC_RV32, "overlay_h264_1918x1080.mp4", SDL_FCC_RV32, Path::Libyuv},
    {SDL_FCC_RV16, "overlay_h264_1918x1080.mp4", SDL_FCC_RV16, Path::Libyuv},
    {SDL_FCC_RV24, "overlay_h264_1918x1080.mp4", SDL_FCC_RV24, Path::Scaler},
    {SDL_FCC_I4AL, "overlay_h264_1918x1080.mp4", SDL_FCC_I4AL, Path::Scaler},
    {SDL_FCC_I420, "overlay_mjpeg_yuvj420p.mkv", SDL_FCC_I420, Path::Reference},
    {SDL_FCC_RV32, "overlay_mjpeg_yuvj420p.mkv", SDL_FCC_RV32, Path::Libyuv},
    {SDL_FCC_RV16, "overlay_mjpeg_yuvj420p.mkv", SDL_FCC_RV16, Path::Libyuv},
    {SDL_FCC_I4AL, "overlay_ffv1_yuv444p10le.mkv", SDL_FCC_I4AL, Path::Reference},
    {SDL_FCC__GLES2, "overlay_ffv1_yuv444p10le.mkv", SDL_FCC_I4AL, Path::Reference},
    {SDL_FCC_YV12, "overlay_ffv1_yuv444p10le.mkv", SDL_FCC_YV12, Path::Scaler},
    {SDL_FCC_RV32, "overlay_ffv1_yuv444p10le.mkv", SDL_FCC_RV32, Path::Scaler},
    {SDL_FCC_RV16, "overlay_ffv1_yuv444p10le.mkv", SDL_FCC_RV16, Path::Scaler},
    {SDL_FCC_I420, "overlay_ffv1_319x241.mkv", SDL_FCC_I420, Path::Reference},
    {SDL_FCC_YV12, "overlay_ffv1_319x241.mkv", SDL_FCC_YV12, Path::Reference},
    {SDL_FCC_RV32, "overlay_ffv1_319x241.mkv", SDL_FCC_RV32, Path::Libyuv},
    {SDL_FCC_RV24, "overlay_ffv1_319x241.mkv", SDL_FCC_RV24, Path::Scaler},
    {SDL_FCC_I4AL, "overlay_ffv1_319x241.mkv", SDL_FCC_I4AL, Path::Scaler},
    {SDL_FCC_RV32, "overlay_ffv1_yuv422p.mkv", SDL_FCC_RV32, Path::Scaler},
    {SDL_FCC_YV12, "overlay_ffv1_yuv422p.mkv", SDL_FCC_YV12, Path::Scaler},
    {SDL_FCC__GLES2, "overlay_ffv1_yuv422p.mkv", SDL_FCC_YV12, Path::Scaler},
};

// Fills an overlay made for the frame and checks the path and the picture.
void check_fill(const FillCase &c, const AVFrame *decoded)
{
    FramePtr frame = ref_of(decoded);
    ASSERT_TRUE(frame);
    OverlayPtr overlay = make_overlay(c.asked, frame.get());
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->kind, SDL_VoutFFmpeg_OverlayKind());
    EXPECT_STREQ(overlay->kind->name, "FFmpegVoutOverlay");
    EXPECT_EQ(overlay->format, c.held);
    EXPECT_EQ(overlay->is_private, 0);
    EXPECT_EQ(overlay->unref, nullptr);
    // Copied before the fill, because a fill by reference replaces the pitches by the frame's line
    // sizes while a conversion has to leave them alone.
    const std::vector<uint16_t> made_pitches(overlay->pitches, overlay->pitches + overlay->planes);
    // References to the frame's buffer before the fill (the test's own).
    const int refs = av_buffer_get_ref_count(frame->buf[0]);

    // The fill is made between lock and unlock, and each of the three calls has to report 0.
    ASSERT_EQ(SDL_VoutLockYUVOverlay(overlay.get()), 0);
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(overlay.get(), frame.get()), 0);
    ASSERT_EQ(SDL_VoutUnlockYUVOverlay(overlay.get()), 0);
    const bool v_first = c.held == SDL_FCC_YV12;

    if (c.path == Path::Reference) {
        EXPECT_EQ(overlay->planes, 3);
        for (int p = 0; p < 3; p++) {
            // The expected source plane is exchanged for YV12 just as in expect_same_picture, here
            // for pointers and pitches instead of bytes.
            const int src = v_first && p > 0 ? 3 - p : p;
            EXPECT_EQ(overlay->pixels[p], frame->data[src]) << "plane " << p;
            EXPECT_EQ(overlay->pitches[p], frame->linesize[src]) << "plane " << p;
        }
        // The overlay holds a reference to the frame's own buffer until freed.
        EXPECT_EQ(av_buffer_get_ref_count(frame->buf[0]), refs + 1);
        // Freed early so that the count can be seen to fall back while the frame is still alive to
        // be asked.
        overlay.reset();
        EXPECT_EQ(av_buffer_get_ref_count(frame->buf[0]), refs);
        return;
    }
    // Converted into the overlay's own buffer, whose pitches are those of
    // its creation.
    EXPECT_NE(overlay->pixels[0], frame->data[0]);
    // A conversion copies pixels, so no reference to the source frame may remain once the fill has
    // returned.
    EXPECT_EQ(av_buffer_get_ref_count(frame->buf[0]), refs);
    EXPECT_EQ(std::vector<uint16_t>(overlay->pitches, overlay->pitches + overlay->planes), made_pitches);
    auto want = convert_directly(frame.get(), layout_of(c.held), c.path);
    ASSERT_TRUE(want);
    expect_same_picture(overlay.get(), *want, layout_of(c.held), v_first, frame->width, frame->height);
    // The buffer is made once: a second fill writes into the same memory.
    uint8_t *const first = overlay->pixels[0];
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(overlay.get(), frame.get()), 0);
    // The same address shows that the memory was reused. A new buffer for each fill would also
    // invalidate pointers taken after the first one.
    EXPECT_EQ(overlay->pixels[0], first);
}

TEST(FFmpegOverlay, FillTableByOverlayAndFrameFormat)
{
    // A failed check inside check_fill ends only that case and the loop goes on, while a file that
    // cannot be decoded ends the whole test. The trace names the asked format and the media file.
    for (const FillCase &c : kFillCases) {
        SCOPED_TRACE(fourcc_text(c.asked) + " x " + c.media);
        const AVFrame *decoded = media_frame(c.media);
        ASSERT_NE(decoded, nullptr);
        check_fill(c, decoded);
    }
}

TEST(FFmpegOverlay, DecodedFramesHaveTheFormatsTheTableNames)
{
    // The fill table rests on these formats: if a file decoded to another one, its rows would test
    // a different path from the one they name. The 319x241 picture is odd in both directions,
    // which brings in the rounding of chroma sizes.
    const struct {
        const char *media;
        AVPixelFormat format;
        int width, height;
    } cases[] = {
        {"overlay_h264_1918x1080.mp4", AV_PIX_FMT_YUV420P, 1918, 1080},
        {"overlay_mjpeg_yuvj420p.mkv", AV_PIX_FMT_YUVJ420P, 320, 240},
        {"overlay_ffv1_yuv444p10le.mkv", AV_PIX_FMT_YUV444P10LE, 320, 240},
        {"overlay_ffv1_319x241.mkv", AV_PIX_FMT_YUV420P, 319, 241},
        {"overlay_ffv1_yuv422p.mkv", AV_PIX_FMT_YUV422P, 320, 240},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.media);
        const AVFrame *f = media_frame(c.media);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->format, c.format);
        EXPECT_EQ(f->width, c.width);
        EXPECT_EQ(f->height, c.height);
    }
}

TEST(FFmpegOverlay, PitchesAtCreationFollowThePlan)
{
    // The 1918 pixel lines are padded. RV32 needs 1918 * 4 = 7672 bytes and gets 7680, RV16 goes
    // from 3836 to 3840, RV24 from 5754 to 5760, and I420 luma from 1918 to 1920 with half of that
    // for chroma. I4AL has two bytes per sample and full-width chroma, so its three pitches are
    // equal.
    const struct {
        uint32_t format;
        int planes;
        uint16_t pitches[3];
    } cases[] = {
        {SDL_FCC_RV32, 1, {7680}},
        {SDL_FCC_RV16, 1, {3840}},
        {SDL_FCC_RV24, 1, {5760}},
        {SDL_FCC_I420, 3, {1920, 960, 960}},
        {SDL_FCC_YV12, 3, {1920, 960, 960}},
        {SDL_FCC_I4AL, 3, {3840, 3840, 3840}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(fourcc_text(c.format));
        VoutPtr vout = vout_asking(c.format);
        OverlayPtr overlay(SDL_VoutFFmpeg_CreateOverlay(1918, 1080, AV_PIX_FMT_YUV420P, vout.get()));
        ASSERT_TRUE(overlay);
        EXPECT_EQ(overlay->w, 1918);
        EXPECT_EQ(overlay->h, 1080);
        EXPECT_EQ(overlay->planes, c.planes);
        for (int p = 0; p < c.planes; p++) {
            EXPECT_EQ(overlay->pitches[p], c.pitches[p]) << "plane " << p;
            // No memory before the first fill.
            EXPECT_EQ(overlay->pixels[p], nullptr) << "plane " << p;
        }
    }
}

TEST(FFmpegOverlay, CreationRefusesWhatCannotBeHeld)
{
    // The limit comes from the 16-bit pitch, at most 65535, and it applies after padding. For
    // RV32, 16380 * 4 = 65520 fits, while 16381 * 4 = 65524 would fit unpadded but rounds up to
    // 65536. INT32_MAX pixels of two bytes do not even fit a 32-bit int, so the size has to be
    // refused without overflowing.
    const struct {
        const char *what;
        uint32_t format;
        int width, height;
        bool made;
    } cases[] = {
        {"RV32 16380 wide fits 65520", SDL_FCC_RV32, 16380, 2, true},
        {"RV32 16381 wide rounds to 65536", SDL_FCC_RV32, 16381, 2, false},
        {"RV32 16384 wide needs 65536", SDL_FCC_RV32, 16384, 2, false},
        {"RV24 21840 wide fits 65520", SDL_FCC_RV24, 21840, 2, true},
        {"RV24 21841 wide needs 65568", SDL_FCC_RV24, 21841, 2, false},
        {"I420 65535 wide needs 65536", SDL_FCC_I420, 65535, 2, false},
        {"I4AL 32768 wide needs 65536", SDL_FCC_I4AL, 32768, 2, false},
        {"zero width", SDL_FCC_I420, 0, 2, false},
        {"negative height", SDL_FCC_RV32, 16, -2, false},
        {"huge width", SDL_FCC_RV16, INT32_MAX, 2, false},
        {"not a picture layout", SDL_FCC__AMC, 16, 16, false},
        {"unset overlay format", 0, 16, 16, false},
        {"unknown code", SDL_FOURCC('N', 'V', '1', '2'), 16, 16, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        VoutPtr vout = vout_asking(c.format);
        OverlayPtr overlay(SDL_VoutFFmpeg_CreateOverlay(c.width, c.height, AV_PIX_FMT_YUV420P, vout.get()));
        EXPECT_EQ(overlay != nullptr, c.made);
    }
    // Without an output there is no overlay format to ask for, so the creation gives null too.
    EXPECT_EQ(SDL_VoutFFmpeg_CreateOverlay(16, 16, AV_PIX_FMT_YUV420P, nullptr), nullptr);
}

TEST(FFmpegOverlay, NoOverlayWithoutItsMutex)
{
    // The output is made before the switch goes on, so only the creation of the overlay meets the
    // failing mutex.
    VoutPtr vout = vout_asking(SDL_FCC_RV32);
    g_fail_mutex = true;
    SDL_VoutOverlay *overlay = SDL_VoutFFmpeg_CreateOverlay(64, 64, AV_PIX_FMT_YUV420P, vout.get());
    // Switched off before the first check, so that no outcome of this test can leave the failure
    // on for the next one.
    g_fail_mutex = false;
    EXPECT_EQ(overlay, nullptr);
    // When the test passes this frees a null pointer, which the call has to accept. Otherwise it
    // releases the unexpected overlay.
    SDL_VoutFreeYUVOverlay(overlay);
}

TEST(FFmpegOverlay, FrameOfAnotherSizeIsRefusedAndThePictureKept)
{
    const AVFrame *big = media_frame("overlay_h264_1918x1080.mp4");
    const AVFrame *small = media_frame("overlay_ffv1_319x241.mkv");
    ASSERT_TRUE(big && small);
    // The formats cover both ways of filling: I420 and YV12 show this frame by reference, the
    // other three convert it.
    for (uint32_t format : {SDL_FCC_I420, SDL_FCC_YV12, SDL_FCC_RV32, SDL_FCC_RV24, SDL_FCC_I4AL}) {
        SCOPED_TRACE(fourcc_text(format));
        FramePtr frame = ref_of(small);
        OverlayPtr overlay = make_overlay(format, frame.get());
        ASSERT_TRUE(overlay);
        ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(overlay.get(), frame.get()), 0);
        uint8_t *const shown = overlay->pixels[0];
        const uint16_t pitch = overlay->pitches[0];
        FramePtr larger = ref_of(big);
        // Counted after the test's own reference was taken, so an equal count later shows that the
        // refused frame was not kept.
        const int refs = av_buffer_get_ref_count(larger->buf[0]);
        EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(overlay.get(), larger.get()), -1);
        EXPECT_EQ(overlay->pixels[0], shown);
        EXPECT_EQ(overlay->pitches[0], pitch);
        EXPECT_EQ(av_buffer_get_ref_count(larger->buf[0]), refs);
    }
    // Smaller in one direction only.
    FramePtr frame = ref_of(small);
    // The overlay is one line taller than the 241 line frame and equally wide. Both heights give
    // 121 chroma lines, so only the picture height tells them apart.
    VoutPtr vout = vout_asking(SDL_FCC_RV32);
    OverlayPtr taller(SDL_VoutFFmpeg_CreateOverlay(319, 242, AV_PIX_FMT_YUV420P, vout.get()));
    ASSERT_TRUE(taller);
    EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(taller.get(), frame.get()), -1);
}

TEST(FFmpegOverlay, FailedReferenceGivesMinusOneAndKeepsThePicture)
{
    const AVFrame *decoded = media_frame("overlay_ffv1_319x241.mkv");
    ASSERT_NE(decoded, nullptr);
    FramePtr first = ref_of(decoded);
    FramePtr second = ref_of(decoded);
    OverlayPtr overlay = make_overlay(SDL_FCC_I420, first.get());
    ASSERT_TRUE(overlay);
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(overlay.get(), first.get()), 0);
    // Includes the reference the overlay took in the first fill. Had the overlay let go of its
    // picture before trying the new one, the count after the failure would be lower.
    const int refs = av_buffer_get_ref_count(first->buf[0]);
    g_fail_frame_ref = true;
    const int r = SDL_VoutFillFrameYUVOverlay(overlay.get(), second.get());
    g_fail_frame_ref = false;
    EXPECT_EQ(r, -1);
    // Still showing the first picture, which it still holds.
    EXPECT_EQ(overlay->pixels[0], first->data[0]);
    EXPECT_EQ(av_buffer_get_ref_count(first->buf[0]), refs);
}

// A yuv420p frame whose two chroma planes have line sizes of their own
// (a frame put together by a filter or by hand may; a decoder's never
// differ): shown by reference, each overlay plane keeps its own plane's
// pitch, so YV12, which exchanges the chroma planes, exchanges the pitches
// with them.
TEST(FFmpegOverlay, ChromaPlanesOfTheirOwnPitchAreShownWithIt)
{
    const int w = 64, h = 16;
    // The visible chroma lines are 32 bytes, so 48 and 96 are both valid, and their difference
    // shows whether a pitch stays with its plane.
    const int linesizes[3] = {w, 48, 96};
    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    for (int p = 0; p < 3; p++) {
        const int lines = p ? h / 2 : h;
        // Each plane gets a buffer of its own, held in buf, so freeing the frame releases all
        // three.
        frame->buf[p] = av_buffer_alloc((size_t)linesizes[p] * lines);
        ASSERT_NE(frame->buf[p], nullptr);
        frame->data[p] = frame->buf[p]->data;
        frame->linesize[p] = linesizes[p];
        // The bytes depend on plane, line and column. U lies in 80 to 121 and V in 160 to 201, so
        // exchanged chroma planes cannot match by chance, and a wrong pitch gives lines that
        // differ.
        for (int y = 0; y < lines; y++)
            for (int x = 0; x < linesizes[p]; x++)
                frame->data[p][y * linesizes[p] + x] = (uint8_t)(p * 80 + y * 5 + x % 7);
    }
    for (uint32_t format : {SDL_FCC_I420, SDL_FCC_YV12}) {
        SCOPED_TRACE(fourcc_text(format));
        OverlayPtr overlay = make_overlay(format, frame.get());
        ASSERT_TRUE(overlay);
        ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(overlay.get(), frame.get()), 0);
        ASSERT_EQ(overlay->pixels[0], frame->data[0]) << "shown by reference";
        // The expected planes are borrowed from the frame and memory stays null, since a fill by
        // reference has to show exactly these bytes.
        Expected want;
        for (int p = 0; p < 3; p++) {
            want.data[p] = frame->data[p];
            want.linesize[p] = frame->linesize[p];
        }
        expect_same_picture(overlay.get(), want, AV_PIX_FMT_YUV420P, format == SDL_FCC_YV12, w, h);
    }
}

// An overlay showing a decoded frame by reference lets go of it when a
// later fill converts: the old frame's buffers are not kept alive behind a
// picture that no longer shows them.
TEST(FFmpegOverlay, AConversionLetsGoOfTheFrameShownBefore)
{
    const AVFrame *yuvj420p = media_frame("overlay_mjpeg_yuvj420p.mkv");
    const AVFrame *yuv422p = media_frame("overlay_ffv1_yuv422p.mkv");
    ASSERT_TRUE(yuvj420p && yuv422p);
    // Equal sizes are a precondition: a frame of another size is refused, and the second fill
    // would then never reach the conversion.
    ASSERT_EQ(yuvj420p->width, yuv422p->width);
    ASSERT_EQ(yuvj420p->height, yuv422p->height);
    FramePtr shown = ref_of(yuvj420p);
    FramePtr converted = ref_of(yuv422p);
    const int refs = av_buffer_get_ref_count(shown->buf[0]);
    OverlayPtr overlay = make_overlay(SDL_FCC_I420, shown.get());
    ASSERT_TRUE(overlay);
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(overlay.get(), shown.get()), 0);
    ASSERT_EQ(overlay->pixels[0], shown->data[0]);
    ASSERT_EQ(av_buffer_get_ref_count(shown->buf[0]), refs + 1);
    // yuv422p has more chroma lines than I420 can show, so this frame has to be converted into the
    // overlay's own buffer.
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(overlay.get(), converted.get()), 0);
    EXPECT_NE(overlay->pixels[0], shown->data[0]);
    EXPECT_EQ(av_buffer_get_ref_count(shown->buf[0]), refs);
}

// A frame with the by-reference layout whose line sizes a 16-bit pitch
// cannot hold is converted instead: 65520 pixels in lines of 65536 bytes,
// and a bottom-up view of a decoded picture (negative line sizes).
TEST(FFmpegOverlay, LineSizesThatDoNotFitAreConverted)
{
    // The frame is aligned to 64 bytes, which turns 65520 into lines of 65536, one more than a
    // 16-bit pitch holds. The overlay itself can still be made, because 65520 fits.
    FramePtr wide(av_frame_alloc());
    wide->format = AV_PIX_FMT_YUV420P;
    wide->width = 65520;
    wide->height = 2;
    ASSERT_EQ(av_frame_get_buffer(wide.get(), 64), 0);
    ASSERT_GT(wide->linesize[0], 65535);
    // Gives every line a constant value: 16 and 17 for luma, 56 for U and 96 for V. A picture two
    // lines high has a single chroma line.
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < (p ? 1 : 2); y++)
            memset(wide->data[p] + (size_t)y * wide->linesize[p], 16 + 40 * p + y, wide->linesize[p]);

    const AVFrame *decoded = media_frame("overlay_ffv1_319x241.mkv");
    ASSERT_NE(decoded, nullptr);
    FramePtr flipped = ref_of(decoded);
    for (int p = 0; p < 3; p++) {
        const int lines = p ? (flipped->height + 1) / 2 : flipped->height;
        // Points at the last line and then negates the line size, so the same memory reads upside
        // down. For 241 lines luma moves down by 240 lines and chroma by 120. The pointer has to
        // move first, while the line size is still positive. Only this reference changes; the
        // cached frame keeps its fields.
        flipped->data[p] += (ptrdiff_t)(lines - 1) * flipped->linesize[p];
        flipped->linesize[p] = -flipped->linesize[p];
    }

    const struct {
        const char *what;
        AVFrame *frame;
        uint32_t format;
    } cases[] = {
        {"lines of 65536 bytes into I420", wide.get(), SDL_FCC_I420},
        {"bottom-up into YV12", flipped.get(), SDL_FCC_YV12},
        {"bottom-up into I420", flipped.get(), SDL_FCC_I420},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        OverlayPtr overlay = make_overlay(c.format, c.frame);
        ASSERT_TRUE(overlay);
        ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(overlay.get(), c.frame), 0);
        for (int p = 0; p < 3; p++)
            EXPECT_NE(overlay->pixels[p], c.frame->data[p]);
        // The scaler accepts negative line sizes and gives a top-down picture, so one call makes
        // the expected bytes for all three cases.
        auto want = convert_directly(c.frame, AV_PIX_FMT_YUV420P, Path::Scaler);
        ASSERT_TRUE(want);
        expect_same_picture(overlay.get(), *want, AV_PIX_FMT_YUV420P, c.format == SDL_FCC_YV12, c.frame->width,
                            c.frame->height);
    }
}

TEST(FFmpegOverlay, IncompleteFramesAreRefused)
{
    const AVFrame *decoded = media_frame("overlay_ffv1_319x241.mkv");
    ASSERT_NE(decoded, nullptr);
    // Each spoil function changes one field of a fresh reference and leaves the pixels alone, so
    // the damage does not carry over to the next case. YUVA420P claims a fourth plane that a
    // yuv420p frame does not have.
    const struct {
        const char *what;
        void (*spoil)(AVFrame *);
    } cases[] = {
        {"no format", [](AVFrame *f) { f->format = AV_PIX_FMT_NONE; }},
        {"unknown format", [](AVFrame *f) { f->format = 100000; }},
        {"hardware format", [](AVFrame *f) { f->format = AV_PIX_FMT_VAAPI; }},
        {"missing chroma plane", [](AVFrame *f) { f->data[2] = nullptr; }},
        {"luma lines too short", [](AVFrame *f) { f->linesize[0] = f->width - 1; }},
        {"zero chroma line size", [](AVFrame *f) { f->linesize[1] = 0; }},
        {"claims more planes", [](AVFrame *f) { f->format = AV_PIX_FMT_YUVA420P; }},
    };
    // For this yuv420p frame the three formats stand for the three paths: by reference, through
    // libyuv and through the scaler. Each has to refuse every spoiled frame.
    for (uint32_t format : {SDL_FCC_I420, SDL_FCC_RV32, SDL_FCC_RV24}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(fourcc_text(format) + ": " + c.what);
            FramePtr frame = ref_of(decoded);
            // Made from the frame while it is still whole, so that the refusal comes from the fill
            // and not from the creation.
            OverlayPtr overlay = make_overlay(format, frame.get());
            ASSERT_TRUE(overlay);
            c.spoil(frame.get());
            EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(overlay.get(), frame.get()), -1);
        }
    }
    FramePtr frame = ref_of(decoded);
    OverlayPtr overlay = make_overlay(SDL_FCC_RV32, frame.get());
    ASSERT_TRUE(overlay);
    EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(overlay.get(), nullptr), -1);
    EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(nullptr, frame.get()), -1);
    // No unref slot: the dispatcher does nothing.
    SDL_VoutUnrefYUVOverlay(overlay.get());
}

TEST(ImageConvert, PairsWithoutAFastConverterAreNotCovered)
{
    const AVFrame *decoded = media_frame("overlay_ffv1_319x241.mkv");
    ASSERT_NE(decoded, nullptr);
    // Holds 241 lines of 1280 bytes. The widest covered output, RGB0, needs 319 * 4 = 1276 bytes a
    // line, and RGB565 fits as well.
    std::vector<uint8_t> out((size_t)320 * 4 * 241);
    uint8_t *dst[4] = {out.data()};
    int dst_linesize[4] = {320 * 4};
    // Covered pairs are matched exactly. RGBA has the same byte order as RGB0 but is not covered,
    // and neither is the big-endian RGB565.
    const struct {
        int src, dst;
        bool covered;
    } cases[] = {
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGB0, true},
        {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_RGB565LE, true},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGB24, false},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGBA, false},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGB565BE, false},
        {AV_PIX_FMT_YUV422P, AV_PIX_FMT_RGB0, false},
        {AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_RGB0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name((AVPixelFormat)c.src)) + " -> " +
                     av_get_pix_fmt_name((AVPixelFormat)c.dst));
        EXPECT_EQ(zuq_image_convert(decoded->width, decoded->height, c.dst, dst, dst_linesize, c.src,
                                    decoded->data, decoded->linesize),
                  c.covered ? 0 : -1);
    }
    // A missing destination array is refused even for a covered pair.
    EXPECT_EQ(zuq_image_convert(16, 16, AV_PIX_FMT_RGB0, nullptr, dst_linesize, AV_PIX_FMT_YUV420P,
                                decoded->data, decoded->linesize),
              -1);
}

}  // namespace
