// The GLES2 renderer on Mesa: every overlay format drawn into a pbuffer and
// read back, against a CPU reference of its colours; the crop of padded
// lines, orientation, odd heights, gravity; the life cycle and the error
// drain.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "gl_context.h"
#include "kxtest.h"
#include "picture_support.h"
#include "platform/gles2/zuq_gles2.h"
#include "platform/sdl_fourcc.h"
#include "platform/sdl_vout_dummy.h"
#include "platform/sdl_vout_overlay_ffmpeg.h"

// glGetError as the library sees it: while g_error_forever is set it
// answers an error on every read, as a lost context does, and counts the
// reads; after kErrorReadsCap it gives up, so that an unbounded drain fails
// the test instead of hanging it.
namespace {
bool g_error_forever = false;
int g_error_reads = 0;
constexpr int kErrorReadsCap = 100000;
}  // namespace

extern "C" GLenum glGetError(void)
{
    using Fn = GLenum (*)(void);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "glGetError"));
    if (g_error_forever) {
        return ++g_error_reads < kErrorReadsCap ? GL_INVALID_OPERATION : GL_NO_ERROR;
    }
    return real ? real() : GL_NO_ERROR;
}

namespace {

using kxgl::OverlayPtr;
using kxgl::near_rgb;
using kxgl::Rgb;

struct RendererDeleter {
    void operator()(ZUQ_GLES2_Renderer *r) const
    {
        ZUQ_GLES2_Renderer_reset(r);
        ZUQ_GLES2_Renderer_free(r);
    }
};
using RendererPtr = std::unique_ptr<ZUQ_GLES2_Renderer, RendererDeleter>;

constexpr int kTolerance = 3;

class RendererTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gl_.ok()) << "no GL ES 2 context on the surfaceless display";
        ZUQ_GLES2_Renderer_setupGLES();
    }

    // A renderer for the overlay, used, with the pbuffer sized to the
    // overlay unless a size is given.
    RendererPtr renderer_for(SDL_VoutOverlay *overlay, int width = 0, int height = 0)
    {
        EXPECT_TRUE(gl_.resize(width ? width : overlay->w, height ? height : overlay->h));
        RendererPtr r(ZUQ_GLES2_Renderer_create(overlay));
        if (r) {
            EXPECT_TRUE(ZUQ_GLES2_Renderer_use(r.get()));
        }
        return r;
    }

    // Draws the overlay and reads the picture back.
    std::vector<uint8_t> draw(ZUQ_GLES2_Renderer *r, SDL_VoutOverlay *overlay)
    {
        EXPECT_TRUE(ZUQ_GLES2_Renderer_renderOverlay(r, overlay));
        return gl_.read();
    }

    kxgl::GlContext gl_;
};

// --- Colours -------------------------------------------------------------

enum class Source { Bars420, Bars444p10, Smptebars };

struct ColourCase {
    const char *name;
    Source source;
    uint32_t format;
};

const ColourCase kColourCases[] = {
    {"bars_I420", Source::Bars420, SDL_FCC_I420},
    {"bars_YV12", Source::Bars420, SDL_FCC_YV12},
    {"bars_RV16", Source::Bars420, SDL_FCC_RV16},
    {"bars_RV24", Source::Bars420, SDL_FCC_RV24},
    {"bars_RV32", Source::Bars420, SDL_FCC_RV32},
    {"bars_I4AL", Source::Bars444p10, SDL_FCC_I4AL},
    {"smptebars_I420", Source::Smptebars, SDL_FCC_I420},
    {"smptebars_YV12", Source::Smptebars, SDL_FCC_YV12},
    {"smptebars_RV32", Source::Smptebars, SDL_FCC_RV32},
};

void PrintTo(const ColourCase &c, std::ostream *os)
{
    *os << c.name;
}

class RendererColours : public RendererTest, public ::testing::WithParamInterface<ColourCase> {};

// The colour the renderer must show at (x, y): for YUV overlays the matrix
// applied to the source frame's own samples (so the overlay's plane order
// is checked too), for RGB overlays the overlay's own pixel.
Rgb reference_at(const AVFrame *frame, const SDL_VoutOverlay *overlay, int x, int y)
{
    if (overlay->format == SDL_FCC_RV16 || overlay->format == SDL_FCC_RV24 || overlay->format == SDL_FCC_RV32)
        return kxgl::overlay_rgb_at(overlay, x, y);
    if (frame->format == AV_PIX_FMT_YUV444P10LE) {
        auto sample = [&](int plane) {
            const uint8_t *p = frame->data[plane] + y * frame->linesize[plane] + 2 * x;
            return p[0] | p[1] << 8;
        };
        return kxgl::bt709_10bit(sample(0), sample(1), sample(2));
    }
    return kxgl::bt709_8bit(frame->data[0][y * frame->linesize[0] + x],
                            frame->data[1][(y / 2) * frame->linesize[1] + x / 2],
                            frame->data[2][(y / 2) * frame->linesize[2] + x / 2]);
}

TEST_P(RendererColours, EveryBarCentreMatchesTheReference)
{
    const ColourCase &c = GetParam();
    kxgl::FramePtr frame;
    int bars = 8, row = 0;
    switch (c.source) {
    case Source::Bars420:
        frame = kxgl::bars_yuv420p(320, 240);
        row = 120;
        break;
    case Source::Bars444p10:
        frame = kxgl::bars_yuv444p10le(320, 240);
        row = 120;
        break;
    case Source::Smptebars:
        frame = kxtest::decode_first_picture(kxtest::media("render_smptebars_320x240.mkv"));
        bars = 7;
        row = 60;  // the seven bars fill the top two thirds
        break;
    }
    ASSERT_TRUE(frame);
    OverlayPtr overlay = kxgl::overlay_from_frame(c.format, frame.get());
    ASSERT_TRUE(overlay);
    ASSERT_EQ(overlay->format, c.format);
    if (c.format == SDL_FCC_RV32) {
        // The fourth byte is ignored: a picture of alpha 0 still shows.
        for (int y = 0; y < overlay->h; y++)
            for (int x = 0; x < overlay->w; x++)
                overlay->pixels[0][y * overlay->pitches[0] + 4 * x + 3] = 0;
    }

    RendererPtr r = renderer_for(overlay.get());
    ASSERT_TRUE(r);
    const std::vector<uint8_t> pixels = draw(r.get(), overlay.get());
    for (int i = 0; i < bars; i++) {
        const int x = (2 * i + 1) * frame->width / (2 * bars);
        EXPECT_TRUE(near_rgb(gl_.at(pixels, x, row), reference_at(frame.get(), overlay.get(), x, row), kTolerance))
            << c.name << ": bar " << i << " at x " << x;
        EXPECT_EQ(gl_.alpha_at(pixels, x, row), 255) << c.name << ": bar " << i;
    }
    if (c.source == Source::Bars420 && (c.format == SDL_FCC_I420 || c.format == SDL_FCC_YV12)) {
        // Saturated red and blue, which a swapped U and V, a transposed
        // matrix or a wrong YV12 plane order all move far.
        EXPECT_TRUE(near_rgb(gl_.at(pixels, 5 * 40 + 20, row), {255, 0, 0}, kTolerance)) << "red bar";
        EXPECT_TRUE(near_rgb(gl_.at(pixels, 6 * 40 + 20, row), {0, 0, 255}, kTolerance)) << "blue bar";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RendererColours, ::testing::ValuesIn(kColourCases),
                         [](const ::testing::TestParamInfo<ColourCase> &info) { return info.param.name; });

TEST_F(RendererTest, TenBitWhiteIsNearFullScale)
{
    kxgl::FramePtr frame = kxgl::flat_yuv444p10le(64, 16, 940, 512, 512);
    ASSERT_TRUE(frame);
    OverlayPtr overlay = kxgl::overlay_from_frame(SDL_FCC_I4AL, frame.get());
    ASSERT_TRUE(overlay);
    RendererPtr r = renderer_for(overlay.get());
    ASSERT_TRUE(r);
    const std::vector<uint8_t> pixels = draw(r.get(), overlay.get());
    // Y' = 940/1023 - 16/255 = 0.856; 1.164 x 0.856 = 0.996 of full scale.
    const int grey = (int)lrint(0.996 * 255);
    EXPECT_TRUE(near_rgb(gl_.at(pixels, 32, 8), {grey, grey, grey}, 2));
}

TEST_F(RendererTest, AMemberRefusesAnotherFormat)
{
    kxgl::FramePtr frame = kxgl::bars_yuv420p(64, 16);
    OverlayPtr rv16 = kxgl::overlay_from_frame(SDL_FCC_RV16, frame.get());
    ASSERT_TRUE(rv16);
    ASSERT_TRUE(gl_.resize(64, 16));
    RendererPtr rgb888(ZUQ_GLES2_Renderer_create_rgb888());
    ASSERT_TRUE(rgb888);
    ASSERT_TRUE(ZUQ_GLES2_Renderer_use(rgb888.get()));
    EXPECT_FALSE(rgb888->upload_texture(rgb888.get(), rv16.get()));
    EXPECT_FALSE(ZUQ_GLES2_Renderer_renderOverlay(rgb888.get(), rv16.get()));
}

TEST_F(RendererTest, AnOverlayNotFilledYetIsNotDrawn)
{
    // A framework-frame overlay has no plane pointers before its first fill.
    SDL_Vout *vout = SDL_VoutDummy_Create();
    ASSERT_TRUE(vout);
    SDL_VoutSetOverlayFormat(vout, SDL_FCC_I420);
    OverlayPtr overlay(SDL_VoutFFmpeg_CreateOverlay(64, 16, AV_PIX_FMT_YUV420P, vout));
    SDL_VoutFree(vout);
    ASSERT_TRUE(overlay);
    RendererPtr r = renderer_for(overlay.get());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->upload_texture(r.get(), overlay.get()));
    EXPECT_FALSE(ZUQ_GLES2_Renderer_renderOverlay(r.get(), overlay.get()));
}

// --- Range and matrix ----------------------------------------------------

// Pictures whose frames say what their samples mean: grey ramps over the
// whole scale in full range (by a JPEG-range format or by the range tag),
// and colour bars tagged BT.601 or BT.709, in limited and full range.
struct RangePicture {
    const char *name;
    AVPixelFormat format;
    AVColorRange range;
    AVColorSpace colorspace;
    bool ramp;  // else bars
};

const RangePicture kRangePictures[] = {
    {"ramp_yuvj420p", AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, AVCOL_SPC_UNSPECIFIED, true},
    {"ramp_full_yuv420p", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, AVCOL_SPC_UNSPECIFIED, true},
    {"ramp_full_yuv444p10le", AV_PIX_FMT_YUV444P10LE, AVCOL_RANGE_JPEG, AVCOL_SPC_UNSPECIFIED, true},
    {"bars_bt601", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, AVCOL_SPC_SMPTE170M, false},
    {"bars_bt601_yuvj420p", AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, AVCOL_SPC_BT470BG, false},
    {"bars_bt709_full", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, false},
    {"bars_bt601_yuvj422p", AV_PIX_FMT_YUVJ422P, AVCOL_RANGE_JPEG, AVCOL_SPC_BT470BG, false},
};

constexpr int kRampWidth = 256, kBarsWidth = 320, kRangeHeight = 16;

// The samples at column x, in 8-bit units: the ramp's luma is x, chroma
// neutral; the bars are kBars taken as plain samples.
kxgl::Bar sample_at(const RangePicture &picture, int x)
{
    if (picture.ramp)
        return {"ramp", x, 128, 128};
    return kxgl::kBars[x * 8 / kBarsWidth];
}

kxgl::FramePtr range_picture(const RangePicture &picture)
{
    kxgl::FramePtr frame(av_frame_alloc());
    frame->format = picture.format;
    frame->width = picture.ramp ? kRampWidth : kBarsWidth;
    frame->height = kRangeHeight;
    frame->color_range = picture.range;
    frame->colorspace = picture.colorspace;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(picture.format);
    const bool ten_bit = desc->comp[0].depth == 10;
    for (int plane = 0; plane < 3; plane++) {
        const int sx = plane ? desc->log2_chroma_w : 0, sy = plane ? desc->log2_chroma_h : 0;
        for (int y = 0; y < AV_CEIL_RSHIFT(frame->height, sy); y++)
            for (int x = 0; x < AV_CEIL_RSHIFT(frame->width, sx); x++) {
                const kxgl::Bar s = sample_at(picture, x << sx);
                const int value = plane == 0 ? s.y : (plane == 1 ? s.u : s.v);
                uint8_t *line = frame->data[plane] + y * frame->linesize[plane];
                if (ten_bit) {
                    line[2 * x] = (uint8_t)((value * 4) & 0xff);
                    line[2 * x + 1] = (uint8_t)((value * 4) >> 8);
                } else {
                    line[x] = (uint8_t)value;
                }
            }
    }
    return frame;
}

struct RangeCase {
    const RangePicture *picture;
    uint32_t format;
};

std::string range_case_name(const RangeCase &c)
{
    std::string format(4, ' ');
    for (int i = 0; i < 4; i++)
        format[i] = (char)(c.format >> (8 * i));
    return std::string(c.picture->name) + "_" + format;
}

void PrintTo(const RangeCase &c, std::ostream *os)
{
    *os << range_case_name(c);
}

std::vector<RangeCase> range_cases()
{
    std::vector<RangeCase> cases;
    for (const RangePicture &p : kRangePictures)
        for (uint32_t f : {SDL_FCC_I420, SDL_FCC_YV12, SDL_FCC_I4AL, SDL_FCC_RV32, SDL_FCC_RV16, SDL_FCC_RV24})
            cases.push_back({&p, f});
    return cases;
}

class RendererRange : public RendererTest, public ::testing::WithParamInterface<RangeCase> {};

// Every path, GL's shaders and the overlay's conversions (libyuv for 4:2:0
// into RV16 and RV32, the scaler for the rest) draws the picture as its
// frame describes it, against the definition computed on the CPU.
TEST_P(RendererRange, PicturesAreDrawnInTheirOwnRangeAndMatrix)
{
    const RangeCase &c = GetParam();
    const RangePicture &picture = *c.picture;
    kxgl::FramePtr frame = range_picture(picture);
    ASSERT_TRUE(frame);
    OverlayPtr overlay = kxgl::overlay_from_frame(c.format, frame.get());
    ASSERT_TRUE(overlay);
    RendererPtr r = renderer_for(overlay.get());
    ASSERT_TRUE(r);
    const std::vector<uint8_t> pixels = draw(r.get(), overlay.get());

    const bool full = picture.range == AVCOL_RANGE_JPEG;
    const kxgl::Matrix matrix = picture.colorspace == AVCOL_SPC_BT709 ? kxgl::Matrix::Bt709 : kxgl::Matrix::Bt601;
    // 5-6-5 keeps 5 bits of red and blue (one step is 8.2 levels), cut by
    // libyuv and dithered by the scaler; libyuv's fixed point is a level or
    // two off elsewhere.
    const int tolerance = c.format == SDL_FCC_RV16 ? 12 : kTolerance;
    const int samples = picture.ramp ? 16 : 8;
    for (int i = 0; i < samples; i++) {
        const int x = (2 * i + 1) * frame->width / (2 * samples);
        const kxgl::Bar s = sample_at(picture, x);
        EXPECT_TRUE(near_rgb(gl_.at(pixels, x, kRangeHeight / 2), kxgl::yuv_reference(s.y, s.u, s.v, full, matrix),
                             tolerance))
            << "x " << x << " (" << s.y << ", " << s.u << ", " << s.v << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, RendererRange, ::testing::ValuesIn(range_cases()),
                         [](const ::testing::TestParamInfo<RangeCase> &info) { return range_case_name(info.param); });

// A YUV overlay the scaler made from an RGB frame holds the scaler's own
// YUV (limited range, BT.601), whatever the frame's range tag says, and is
// drawn back to the frame's colours.
TEST_F(RendererTest, YuvMadeFromRgbIsDrawnBackToItsColours)
{
    const Rgb colours[8] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                            {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {16, 16, 16}};
    kxgl::FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = kBarsWidth;
    frame->height = kRangeHeight;
    frame->color_range = AVCOL_RANGE_JPEG;
    ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    for (int y = 0; y < frame->height; y++)
        for (int x = 0; x < frame->width; x++) {
            const Rgb &c = colours[x * 8 / kBarsWidth];
            uint8_t *p = frame->data[0] + y * frame->linesize[0] + 3 * x;
            p[0] = (uint8_t)c.r;
            p[1] = (uint8_t)c.g;
            p[2] = (uint8_t)c.b;
        }
    for (uint32_t format : {SDL_FCC_I420, SDL_FCC_YV12, SDL_FCC_I4AL}) {
        SCOPED_TRACE(std::string(reinterpret_cast<const char *>(&format), 4));
        OverlayPtr overlay = kxgl::overlay_from_frame(format, frame.get());
        ASSERT_TRUE(overlay);
        RendererPtr r = renderer_for(overlay.get());
        ASSERT_TRUE(r);
        const std::vector<uint8_t> pixels = draw(r.get(), overlay.get());
        for (int i = 0; i < 8; i++) {
            const int x = (2 * i + 1) * kBarsWidth / 16;
            EXPECT_TRUE(near_rgb(gl_.at(pixels, x, kRangeHeight / 2), colours[i], kTolerance)) << "bar " << i;
        }
    }
}

// --- Upload failures -----------------------------------------------------

// A plane wider than the largest texture GL takes is refused by GL, and the
// render says so instead of leaving the last picture on screen as this
// one. Devices cap textures at 2048 or 4096; Mesa's cap is reached within a
// 16-bit pitch in the YUV members and in RGB 5-6-5.
TEST_F(RendererTest, AnUploadGlRefusesIsNotDrawn)
{
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    ASSERT_GT(max_size, 0);
    const int wide = max_size + 16;  // even: chroma is half of it
    const struct {
        uint32_t format;
        int pixel_bytes;
        bool half_chroma;
    } cases[] = {{SDL_FCC_I420, 1, true}, {SDL_FCC_I4AL, 2, false}, {SDL_FCC_RV16, 2, false}};
    int tried = 0;
    for (const auto &c : cases) {
        if (wide * c.pixel_bytes > UINT16_MAX)
            continue;
        SCOPED_TRACE(c.format == SDL_FCC_I420 ? "I420" : (c.format == SDL_FCC_I4AL ? "I4AL" : "RV16"));
        tried++;
        auto make = [&](int width) {
            const int pitch = width * c.pixel_bytes;
            if (c.format == SDL_FCC_RV16)
                return kxgl::PlaneOverlay(c.format, width, 2, {pitch}, {2});
            const int chroma = c.half_chroma ? pitch / 2 : pitch;
            return kxgl::PlaneOverlay(c.format, width, 2, {pitch, chroma, chroma}, {2, 2, 2});
        };
        kxgl::PlaneOverlay small = make(64), huge = make(wide);
        RendererPtr r = renderer_for(small.get(), 64, 16);
        ASSERT_TRUE(r);
        EXPECT_TRUE(ZUQ_GLES2_Renderer_renderOverlay(r.get(), small.get()));
        EXPECT_FALSE(ZUQ_GLES2_Renderer_renderOverlay(r.get(), huge.get())) << wide << " wide, limit " << max_size;
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR) << "the error is drained";
        EXPECT_TRUE(ZUQ_GLES2_Renderer_renderOverlay(r.get(), small.get())) << "the next picture is drawn";
    }
    if (tried == 0)
        GTEST_SKIP() << "GL_MAX_TEXTURE_SIZE " << max_size << " is beyond a 16-bit pitch";
}

// --- Geometry ------------------------------------------------------------

// An I420 overlay of one colour per half: top and bottom.
kxgl::PlaneOverlay halves(int width, int height, const kxgl::Bar &top, const kxgl::Bar &bottom)
{
    kxgl::PlaneOverlay o(SDL_FCC_I420, width, height, {width, width / 2, width / 2},
                         {height, height / 2, height / 2});
    for (int y = 0; y < height; y++) {
        const kxgl::Bar &bar = y < height / 2 ? top : bottom;
        memset(o.plane(0) + y * o.pitch(0), bar.y, width);
        if (y % 2 == 0) {
            memset(o.plane(1) + (y / 2) * o.pitch(1), bar.u, width / 2);
            memset(o.plane(2) + (y / 2) * o.pitch(2), bar.v, width / 2);
        }
    }
    return o;
}

TEST_F(RendererTest, TheFirstLineIsShownAtTheTop)
{
    const kxgl::Bar &red = kxgl::kBars[5], &blue = kxgl::kBars[6];
    kxgl::PlaneOverlay o = halves(64, 64, red, blue);
    RendererPtr r = renderer_for(o.get());
    ASSERT_TRUE(r);
    const std::vector<uint8_t> pixels = draw(r.get(), o.get());
    // glReadPixels' first row is the bottom line.
    EXPECT_TRUE(near_rgb({pixels[0], pixels[1], pixels[2]}, kxgl::bt709_8bit(blue.y, blue.u, blue.v), kTolerance));
    EXPECT_TRUE(near_rgb(gl_.at(pixels, 32, 0), kxgl::bt709_8bit(red.y, red.u, red.v), kTolerance));
    EXPECT_TRUE(near_rgb(gl_.at(pixels, 32, 63), kxgl::bt709_8bit(blue.y, blue.u, blue.v), kTolerance));
}

TEST_F(RendererTest, ThePaddingOfEachLineIsNotShown)
{
    // 1918 pixels in lines of 1920, the two padding pixels white.
    const int w = 1918, h = 8;
    kxgl::PlaneOverlay o(SDL_FCC_I420, w, h, {1920, 960, 960}, {h, h / 2, h / 2});
    o.fill(0, 16);
    o.fill(1, 128);
    o.fill(2, 128);
    for (int y = 0; y < h; y++)
        o.plane(0)[y * 1920 + 1918] = o.plane(0)[y * 1920 + 1919] = 235;
    RendererPtr r = renderer_for(o.get());
    ASSERT_TRUE(r);
    const std::vector<uint8_t> pixels = draw(r.get(), o.get());
    EXPECT_FLOAT_EQ(r->texcoords[2], 1.0f - 2.0f / 1920.0f);
    EXPECT_FLOAT_EQ(r->texcoords[6], 1.0f - 2.0f / 1920.0f);
    for (int y = 0; y < h; y++)
        EXPECT_TRUE(near_rgb(gl_.at(pixels, w - 1, y), {0, 0, 0}, kTolerance)) << "right column, line " << y;
}

TEST_F(RendererTest, ANewPitchAtTheSameWidthIsCroppedAnew)
{
    // One 320-wide picture of eight bars in lines of 384, 320, then 384
    // again; the padding is white. All three must show the same.
    const int w = 320, h = 16;
    auto make = [&](int pitch) {
        kxgl::PlaneOverlay o(SDL_FCC_I420, w, h, {pitch, pitch / 2, pitch / 2}, {h, h / 2, h / 2});
        o.fill(0, 235);
        o.fill(1, 128);
        o.fill(2, 128);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                o.plane(0)[y * pitch + x] = (uint8_t)(16 + (x / 40) * 28);
        return o;
    };
    kxgl::PlaneOverlay wide = make(384), tight = make(320);
    RendererPtr r = renderer_for(wide.get());
    ASSERT_TRUE(r);
    const std::vector<uint8_t> first = draw(r.get(), wide.get());
    const std::vector<uint8_t> second = draw(r.get(), tight.get());
    const std::vector<uint8_t> third = draw(r.get(), wide.get());
    int worst_second = 0, worst_third = 0;
    for (size_t i = 0; i < first.size(); i++) {
        worst_second = std::max(worst_second, abs(first[i] - second[i]));
        worst_third = std::max(worst_third, abs(first[i] - third[i]));
    }
    EXPECT_LE(worst_second, 2) << "pitch 320 after 384";
    EXPECT_LE(worst_third, 2) << "pitch 384 after 320";
    EXPECT_FLOAT_EQ(r->texcoords[2], 320.0f / 384.0f);
}

TEST_F(RendererTest, TheLastChromaLineOfAnOddHeightIsShown)
{
    // 719 lines: 360 chroma lines, the last one red, the others grey.
    const int w = 64, h = 719;
    kxgl::PlaneOverlay o(SDL_FCC_I420, w, h, {w, w / 2, w / 2}, {h, 360, 360});
    o.fill(0, 128);
    o.fill(1, 128);
    o.fill(2, 128);
    memset(o.plane(2) + 359 * (w / 2), 240, w / 2);
    RendererPtr r = renderer_for(o.get());
    ASSERT_TRUE(r);
    const std::vector<uint8_t> pixels = draw(r.get(), o.get());
    EXPECT_TRUE(near_rgb(gl_.at(pixels, 32, h - 1), kxgl::bt709_8bit(128, 128, 240), kTolerance)) << "bottom row";
    EXPECT_TRUE(near_rgb(gl_.at(pixels, 32, h / 2), kxgl::bt709_8bit(128, 128, 128), kTolerance)) << "middle row";
}

TEST_F(RendererTest, RedrawingBeforeAnyOverlayGivesTheFullQuad)
{
    ASSERT_TRUE(gl_.resize(16, 16));
    RendererPtr r(ZUQ_GLES2_Renderer_create_yuv420p());
    ASSERT_TRUE(r);
    ASSERT_TRUE(ZUQ_GLES2_Renderer_use(r.get()));
    EXPECT_TRUE(ZUQ_GLES2_Renderer_renderOverlay(r.get(), nullptr));
    const GLfloat texcoords[8] = {0, 1, 1, 1, 0, 0, 1, 0};
    const GLfloat vertices[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    for (int i = 0; i < 8; i++) {
        EXPECT_TRUE(isfinite(r->texcoords[i])) << i;
        EXPECT_EQ(r->texcoords[i], texcoords[i]) << i;
        EXPECT_EQ(r->vertices[i], vertices[i]) << i;
    }
}

struct GravityCase {
    int sar_num, sar_den;
    float half_width;  // of the quad, in viewport units
};

void PrintTo(const GravityCase &c, std::ostream *os)
{
    *os << "sar " << c.sar_num << ":" << c.sar_den;
}

class RendererGravity : public RendererTest, public ::testing::WithParamInterface<GravityCase> {};

TEST_P(RendererGravity, AFittedPictureKeepsItsAspect)
{
    // 1440 x 1080 fitted into a 1920 x 1080 layer, drawn at a tenth of that.
    const GravityCase &c = GetParam();
    kxgl::PlaneOverlay o(SDL_FCC_I420, 1440, 1080, {1440, 720, 720}, {1080, 540, 540});
    o.fill(0, 235);
    o.fill(1, 128);
    o.fill(2, 128);
    o.get()->sar_num = c.sar_num;
    o.get()->sar_den = c.sar_den;
    RendererPtr r = renderer_for(o.get(), 192, 108);
    ASSERT_TRUE(r);
    ZUQ_GLES2_Renderer_setGravity(r.get(), ZUQ_GLES2_GRAVITY_RESIZE_ASPECT, 1920, 1080);
    const std::vector<uint8_t> pixels = draw(r.get(), o.get());
    EXPECT_FLOAT_EQ(r->vertices[2], c.half_width);
    EXPECT_FLOAT_EQ(r->vertices[5], 1.0f);
    EXPECT_FLOAT_EQ(r->vertices[0], -c.half_width);
    // Columns just inside and just outside the quad's left edge.
    const int edge = (int)lrint((1.0f - c.half_width) / 2.0f * 192);
    EXPECT_TRUE(near_rgb(gl_.at(pixels, 96, 54), {255, 255, 255}, kTolerance));
    EXPECT_TRUE(near_rgb(gl_.at(pixels, edge + 1, 54), {255, 255, 255}, kTolerance)) << "x " << edge + 1;
    if (edge > 1) {
        EXPECT_TRUE(near_rgb(gl_.at(pixels, edge - 2, 54), {0, 0, 0}, kTolerance)) << "x " << edge - 2;
    }
}

INSTANTIATE_TEST_SUITE_P(Sar, RendererGravity,
                         ::testing::Values(GravityCase{4, 3, 1.0f}, GravityCase{1, 1, 0.75f}),
                         [](const ::testing::TestParamInfo<GravityCase> &info) {
                             return "sar_" + std::to_string(info.param.sar_num) + "_" +
                                    std::to_string(info.param.sar_den);
                         });

// --- Life cycle ----------------------------------------------------------

TEST_F(RendererTest, ResetLeavesNoProgramAndNoTexture)
{
    kxgl::PlaneOverlay o = halves(16, 16, kxgl::kBars[0], kxgl::kBars[7]);
    RendererPtr r = renderer_for(o.get());
    ASSERT_TRUE(r);
    draw(r.get(), o.get());
    const GLuint program = r->program, vs = r->vertex_shader, fs = r->fragment_shader;
    const GLuint textures[3] = {r->plane_textures[0], r->plane_textures[1], r->plane_textures[2]};
    ASSERT_TRUE(glIsProgram(program));
    for (GLuint t : textures)
        ASSERT_TRUE(glIsTexture(t));

    ZUQ_GLES2_Renderer_reset(r.get());
    EXPECT_FALSE(glIsProgram(program));
    EXPECT_FALSE(glIsShader(vs));
    EXPECT_FALSE(glIsShader(fs));
    for (GLuint t : textures)
        EXPECT_FALSE(glIsTexture(t));
    EXPECT_EQ(r->program, 0u);
    EXPECT_EQ(r->plane_textures[0], 0u);
    EXPECT_FALSE(ZUQ_GLES2_Renderer_isValid(r.get()));
}

TEST_F(RendererTest, FormatsWithoutAMemberGetNoRenderer)
{
    kxgl::PlaneOverlay amc(SDL_FCC__AMC, 16, 16, {}, {});
    EXPECT_EQ(ZUQ_GLES2_Renderer_create(amc.get()), nullptr);
    EXPECT_EQ(ZUQ_GLES2_Renderer_create(nullptr), nullptr);

    kxgl::PlaneOverlay i420 = halves(16, 16, kxgl::kBars[0], kxgl::kBars[7]);
    RendererPtr r(ZUQ_GLES2_Renderer_create(i420.get()));
    ASSERT_TRUE(r);
    EXPECT_TRUE(ZUQ_GLES2_Renderer_isFormat(r.get(), SDL_FCC_I420));
    EXPECT_FALSE(ZUQ_GLES2_Renderer_isFormat(r.get(), SDL_FCC_YV12));
}

TEST_F(RendererTest, ErrorDrainEndsOnALostContext)
{
    g_error_reads = 0;
    g_error_forever = true;
    ZUQ_GLES2_checkError("test");
    g_error_forever = false;
    EXPECT_EQ(g_error_reads, ZUQ_GLES2_MAX_ERROR_READS);
}

}  // namespace
