// The native-window output's display paths and window changes, on the
// stand-in window: the software copy into locked buffers (read back byte for
// byte from what was posted), the EGL path on Mesa, and window references.

#include <gtest/gtest.h>
#include <standin_native_window.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "mesa_driver.h"
#include "picture_support.h"
#include "platform-android/vout_android_window_copy.h"
#include "platform/sdl_fourcc.h"
#include "vout_support.h"

KX_KEEP_MESA_DRIVER_LOADED();

namespace {

using kxgl::OverlayPtr;
using kxgl::PlaneOverlay;
using kxvout::Posted;
using kxvout::VoutPtr;
using kxvout::WindowPtr;

constexpr int32_t kYv12 = STANDIN_WINDOW_FORMAT_YV12;

// An overlay over test planes of pseudo-random bytes.
std::unique_ptr<PlaneOverlay> random_overlay(uint32_t format, int width, int height, const std::vector<int> &pitches)
{
    // Plane 0 has the full height, the chroma planes half of it rounded up: 75 lines give 38.
    std::vector<int> lines(pitches.size(), height);
    for (size_t i = 1; i < lines.size(); i++)
        lines[i] = (height + 1) / 2;
    auto overlay = std::make_unique<PlaneOverlay>(format, width, height, pitches, lines);
    // Seeded from the size, so a failing case sees the same bytes on every run.
    std::mt19937 random(width * 131 + height);
    for (size_t i = 0; i < pitches.size(); i++)
        for (size_t b = 0; b < (size_t)pitches[i] * lines[i]; b++)
            overlay->plane((int)i)[b] = (uint8_t)random();
    return overlay;
}

// Where a plane lies in a posted buffer and how much of it the picture fills.
struct PlaneSpan {
    size_t offset;  // bytes from the buffer's start
    int pitch;      // bytes per line
    int lines;      // picture lines
    int bytes;      // picture bytes per line
};

// The picture's planes in a posted buffer of format (stride and height the
// buffer's), for an overlay of width x height.
std::vector<PlaneSpan> spans(int32_t format, int stride, int buffer_height, int width, int height)
{
    // Works from the posted format and stride alone, independent of the copying code it is used to
    // judge.
    switch (format) {
    case WINDOW_FORMAT_RGBA_8888:
    case WINDOW_FORMAT_RGBX_8888:
    case STANDIN_WINDOW_FORMAT_BGRA_8888:
        return {{0, stride * 4, height, width * 4}};
    case WINDOW_FORMAT_RGB_565:
        return {{0, stride * 2, height, width * 2}};
    case kYv12: {
        // Chroma lines are half the stride rounded up to 16: a stride of 128 gives 64, one of 96
        // gives 48.
        const int c_pitch = (stride / 2 + 15) & ~15;
        // V comes before U, and both offsets count the buffer's lines and not the picture's. For
        // stride 128 and height 76, V starts at 9728 and U at 9728 + 64 * 76 / 2 = 12160.
        const size_t v = (size_t)stride * buffer_height;
        const size_t u = v + (size_t)c_pitch * buffer_height / 2;
        // Odd sizes round up so that the last column and line keep their chroma: 99 x 75 has 50
        // bytes in each of 38 lines.
        const int c_lines = (height + 1) / 2;
        const int c_bytes = (width + 1) / 2;
        return {{0, stride, height, width}, {v, c_pitch, c_lines, c_bytes}, {u, c_pitch, c_lines, c_bytes}};
    }
    default:
        // No planes for a format not handled above, so the caller's plane count comparison fails
        // instead of passing unchecked.
        return {};
    }
}

// Every picture byte of the overlay is in the posted frame, in the layout of
// the posted frame's format, and the window saw no misuse.
void expect_posted_picture(ANativeWindow *window, const SDL_VoutOverlay *overlay, int32_t want_format)
{
    Posted posted(window);
    // A failed ASSERT leaves just this helper; the calling test goes on with its next statement.
    ASSERT_TRUE(posted.ok);
    EXPECT_EQ(posted.format, want_format);
    // Buffers are asked for in even sizes, so a 63 x 15 picture sits in 64 x 16.
    EXPECT_EQ(posted.width, (overlay->w + 1) & ~1);
    EXPECT_EQ(posted.height, (overlay->h + 1) & ~1);
    EXPECT_EQ(posted.stride, standin_native_window_stride(posted.width));
    EXPECT_EQ(standin_native_window_violations(window), 0);
    const std::vector<PlaneSpan> planes = spans(posted.format, posted.stride, posted.height, overlay->w, overlay->h);
    ASSERT_EQ((int)planes.size(), overlay->planes);
    for (size_t i = 0; i < planes.size(); i++) {
        const PlaneSpan &p = planes[i];
        for (int line = 0; line < p.lines; line++) {
            // Source and destination advance by their own pitches, and just the picture's bytes
            // are compared, as the padding may differ.
            const uint8_t *got = posted.bytes + p.offset + (size_t)line * p.pitch;
            const uint8_t *want = overlay->pixels[i] + (size_t)line * overlay->pitches[i];
            ASSERT_EQ(memcmp(got, want, p.bytes), 0) << "plane " << i << " line " << line;
        }
    }
}

// Gives each test an output without a window or codec, and keeps the output's return values
// visible to the tests.
class VoutWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        vout_.reset(SDL_VoutAndroid_CreateForANativeWindow());
        ASSERT_TRUE(vout_);
    }

    // The caller gets the creating reference and the output takes its own, so the window outlives
    // the returned pointer for as long as it stays bound.
    WindowPtr bind(int width, int height, int32_t format)
    {
        WindowPtr window(standin_native_window_create(width, height, format));
        SDL_VoutAndroid_SetNativeWindow(vout_.get(), window.get());
        return window;
    }

    // Calls the output's function directly to get its result: 1 when EGL drew, 0 when a copy was
    // posted, negative when the display was refused or a window call failed. A failed EGL set-up
    // gives 0 as well, so tests of that path also look at the posted count.
    int display(SDL_VoutOverlay *overlay) { return vout_->display_overlay(vout_.get(), overlay); }
    // Colour bars of 64 x 32 in a framework-frame overlay of format.
    static OverlayPtr bars(uint32_t format)
    {
        kxgl::FramePtr frame = kxgl::bars_yuv420p(64, 32);
        // Null when the frame could not be made, which callers have to test before displaying.
        return frame ? kxgl::overlay_from_frame(format, frame.get()) : nullptr;
    }
    // Reads the output's private state; its context tells whether EGL is set up at the moment.
    ZUQ_EGL *egl() { return kxvout::state(vout_.get())->egl; }

    VoutPtr vout_;
};

TEST_F(VoutWindow, StartsEmpty)
{
    EXPECT_EQ(vout_->kind, SDL_VoutAndroid_Kind());
    EXPECT_STREQ(vout_->kind->name, "ANativeWindow_Vout");
    // With no overlay format set, YV12 is copied; the tests that want EGL for it set GLES2 first.
    EXPECT_EQ(vout_->overlay_format, 0u);
    EXPECT_EQ(SDL_VoutAndroid_peekAMediaCodec(vout_.get()), nullptr);
    // No window: nothing is shown.
    auto overlay = random_overlay(SDL_FCC_RV32, 16, 16, {64});
    EXPECT_EQ(display(overlay->get()), -1);
    VoutPtr other(SDL_VoutAndroid_CreateForAndroidSurface());
    ASSERT_TRUE(other);
    // Both ways of creating an output share one kind, so code that tests the kind accepts either.
    EXPECT_EQ(other->kind, SDL_VoutAndroid_Kind());
}

TEST_F(VoutWindow, EmptyOverlaysAreRefused)
{
    WindowPtr window = bind(16, 16, WINDOW_FORMAT_RGBX_8888);
    EXPECT_EQ(display(nullptr), -1);
    for (auto size : {std::pair<int, int>{0, 16}, {16, 0}, {-2, 16}}) {
        auto overlay = random_overlay(SDL_FCC_RV32, 16, 16, {64});
        // Changed after the overlay is built, since its planes need a real size to be allocated.
        overlay->get()->w = size.first;
        overlay->get()->h = size.second;
        EXPECT_EQ(display(overlay->get()), -1);
        // The copy function is called directly too, as it has to refuse such sizes without relying
        // on its caller.
        EXPECT_EQ(SDL_Android_NativeWindow_display_l(window.get(), overlay->get()), -1);
    }
    // A buffer once locked has to be posted, so the refusal must come before any lock.
    EXPECT_EQ(standin_native_window_calls(window.get(), STANDIN_WINDOW_LOCK), 0);
}

// Every overlay the copy path writes, into a window already of its size:
// the picture is posted in one display, byte for byte, in one block when
// the overlay's pitch is the buffer's line, line by line otherwise. A window
// of another format is first asked for the overlay's, and the buffer locked
// after that gets the picture.
struct CopyCase {
    const char *name;
    // Format the window has before the display; where it differs from posted_format, the copy has
    // to change it.
    int32_t window_format;
    uint32_t overlay_format;
    int width, height;
    // Bytes per line, one entry for each plane.
    std::vector<int> pitches;
    int32_t posted_format;
};

TEST_F(VoutWindow, CopiesEveryFormatByteExact)
{
    // A 64-wide buffer has a stride of 96, so the one-block cases use pitches of 384 for RV32, 192
    // for RV16 and 96, 48, 48 for YV12. The RV32 row with pitch 260 differs from the buffer's 384
    // and has to go line by line.
    const CopyCase cases[] = {
        {"rv32 line by line", WINDOW_FORMAT_RGBX_8888, SDL_FCC_RV32, 63, 15, {260}, WINDOW_FORMAT_RGBX_8888},
        {"rv32 one block", WINDOW_FORMAT_RGBX_8888, SDL_FCC_RV32, 64, 16, {96 * 4}, WINDOW_FORMAT_RGBX_8888},
        {"rv32 into bgra", STANDIN_WINDOW_FORMAT_BGRA_8888, SDL_FCC_RV32, 64, 16, {256}, WINDOW_FORMAT_RGBX_8888},
        {"rv32 into rgba", WINDOW_FORMAT_RGBA_8888, SDL_FCC_RV32, 64, 16, {256}, WINDOW_FORMAT_RGBX_8888},
        {"rv32 into rgb565", WINDOW_FORMAT_RGB_565, SDL_FCC_RV32, 64, 16, {256}, WINDOW_FORMAT_RGBX_8888},
        {"rv16 line by line", WINDOW_FORMAT_RGB_565, SDL_FCC_RV16, 63, 15, {130}, WINDOW_FORMAT_RGB_565},
        {"rv16 one block", WINDOW_FORMAT_RGB_565, SDL_FCC_RV16, 64, 16, {96 * 2}, WINDOW_FORMAT_RGB_565},
        {"rv16 into rgbx", WINDOW_FORMAT_RGBX_8888, SDL_FCC_RV16, 64, 16, {128}, WINDOW_FORMAT_RGB_565},
        {"yv12 odd height", kYv12, SDL_FCC_YV12, 100, 75, {112, 56, 56}, kYv12},
        {"yv12 odd width and height", kYv12, SDL_FCC_YV12, 99, 75, {112, 56, 56}, kYv12},
        {"yv12 one block", kYv12, SDL_FCC_YV12, 64, 16, {96, 48, 48}, kYv12},
        {"yv12 into rgbx", WINDOW_FORMAT_RGBX_8888, SDL_FCC_YV12, 64, 16, {64, 32, 32}, kYv12},
    };
    for (const CopyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Created at the rounded size, so at most the format is wrong and the very first display
        // can show the picture.
        WindowPtr window = bind((c.width + 1) & ~1, (c.height + 1) & ~1, c.window_format);
        auto overlay = random_overlay(c.overlay_format, c.width, c.height, c.pitches);
        EXPECT_EQ(display(overlay->get()), 0);
        EXPECT_EQ(standin_native_window_posted(window.get()), 1);
        expect_posted_picture(window.get(), overlay->get(), c.posted_format);
        // The buffer's last line is not the picture's when its height is odd.
        if (c.height & 1) {
            Posted posted(window.get());
            // Plane 0 is enough here: for height 15 the line at index 15 is the buffer's
            // sixteenth, which must still hold the fill byte.
            const int pitch = spans(posted.format, posted.stride, posted.height, c.width, c.height)[0].pitch;
            EXPECT_EQ(posted.bytes[(size_t)c.height * pitch], STANDIN_WINDOW_FILL);
        }
        // Lets the output drop its reference, so the next case starts without a window.
        SDL_VoutAndroid_SetNativeWindow(vout_.get(), nullptr);
    }
}

// A wrong size costs one display, unlike a wrong format known to the table, because the buffer in
// hand is still the old size. The new geometry, 1279 x 719 rounded to 1280 x 720, applies from the
// next lock.
TEST_F(VoutWindow, OddSizedRv32AsksForEvenBuffersThenPostsByteExact)
{
    WindowPtr window = bind(1920, 1080, WINDOW_FORMAT_RGBX_8888);
    auto overlay = random_overlay(SDL_FCC_RV32, 1279, 719, {1279 * 4});
    // The buffer locked first has the window's own size: the picture waits.
    EXPECT_EQ(display(overlay->get()), -1);
    EXPECT_EQ(ANativeWindow_getWidth(window.get()), 1280);
    EXPECT_EQ(ANativeWindow_getHeight(window.get()), 720);
    EXPECT_EQ(ANativeWindow_getFormat(window.get()), WINDOW_FORMAT_RGBX_8888);
    EXPECT_EQ(display(overlay->get()), 0);
    // The wrongly sized buffer was posted as well, since a locked buffer has no other way back.
    EXPECT_EQ(standin_native_window_posted(window.get()), 2);
    expect_posted_picture(window.get(), overlay->get(), WINDOW_FORMAT_RGBX_8888);
}

TEST_F(VoutWindow, FrameworkOverlayIsCopied)
{
    VoutPtr dummy(SDL_VoutAndroid_CreateForANativeWindow());
    // The overlay takes its pixel format from the output it is created on. Using a second output
    // leaves vout_ without an overlay format, and filling the overlay converts the YUV frame to
    // RV32.
    SDL_VoutSetOverlayFormat(dummy.get(), SDL_FCC_RV32);
    kxgl::FramePtr frame = kxgl::bars_yuv420p(1280, 720);
    ASSERT_TRUE(frame);
    SDL_VoutOverlay *overlay = SDL_Vout_CreateOverlay(1280, 720, AV_PIX_FMT_YUV420P, dummy.get());
    ASSERT_TRUE(overlay);
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(overlay, frame.get()), 0);
    WindowPtr window = bind(1280, 720, WINDOW_FORMAT_RGBX_8888);
    EXPECT_EQ(display(overlay), 0);
    expect_posted_picture(window.get(), overlay, WINDOW_FORMAT_RGBX_8888);
    // Freed while the output it was created on still exists.
    SDL_VoutFreeYUVOverlay(overlay);
}

TEST_F(VoutWindow, OverlayWithoutPixelsIsNotCopied)
{
    WindowPtr window = bind(64, 16, WINDOW_FORMAT_RGBX_8888);
    for (uint32_t format : {SDL_FCC_RV32, SDL_FCC_YV12}) {
        auto overlay = random_overlay(format, 64, 16, format == SDL_FCC_RV32 ? std::vector<int>{256}
                                                                             : std::vector<int>{64, 32, 32});
        // Takes away the last plane, which is the single one of RV32 but the third of YV12, so a
        // test of the first pointer alone would not catch it.
        overlay->get()->pixels[overlay->get()->planes - 1] = nullptr;
        // The buffer locked is posted (it cannot be given back), unwritten.
        EXPECT_EQ(display(overlay->get()), -1);
    }
    // The same window serves both rounds, so a lock left behind by the first would be counted as
    // misuse in the second.
    EXPECT_EQ(standin_native_window_violations(window.get()), 0);
}

// With no table row for the window's format, the copy sets the geometry and returns before
// locking. The picture appears with the second display, whereas a format that has a row is changed
// and posted in one go.
TEST_F(VoutWindow, WindowFormatOutsideTheTableGetsTheGeometryFirst)
{
    WindowPtr window = bind(64, 16, STANDIN_WINDOW_FORMAT_NV21);
    auto overlay = random_overlay(SDL_FCC_RV32, 63, 15, {256});
    EXPECT_EQ(display(overlay->get()), -1);
    EXPECT_EQ(standin_native_window_calls(window.get(), STANDIN_WINDOW_LOCK), 0);
    EXPECT_EQ(ANativeWindow_getFormat(window.get()), WINDOW_FORMAT_RGBX_8888);
    EXPECT_EQ(display(overlay->get()), 0);
    expect_posted_picture(window.get(), overlay->get(), WINDOW_FORMAT_RGBX_8888);
}

// The overlay's format is looked up before the window is touched, so an unknown one changes
// neither its buffers nor its geometry.
TEST_F(VoutWindow, UnknownOverlayFormatIsRefused)
{
    WindowPtr window = bind(64, 16, WINDOW_FORMAT_RGBX_8888);
    auto overlay = random_overlay(SDL_FOURCC('N', 'V', '1', '2'), 64, 16, {64});
    EXPECT_EQ(display(overlay->get()), -1);
    EXPECT_EQ(standin_native_window_calls(window.get(), STANDIN_WINDOW_LOCK), 0);
    EXPECT_EQ(standin_native_window_calls(window.get(), STANDIN_WINDOW_SET_GEOMETRY), 0);
}

// A window call that fails ends the display with its error, and the window
// is never left locked.
TEST_F(VoutWindow, WindowFailuresEndTheDisplay)
{
    const struct {
        StandinWindowCall call;
        // Chosen so that the failing call is really reached: setting the geometry needs a window
        // whose format differs from RGBX.
        int32_t window_format;
    } cases[] = {
        {STANDIN_WINDOW_SET_GEOMETRY, WINDOW_FORMAT_RGB_565},  // a format change is needed
        {STANDIN_WINDOW_SET_GEOMETRY, STANDIN_WINDOW_FORMAT_NV21},
        {STANDIN_WINDOW_LOCK, WINDOW_FORMAT_RGBX_8888},
        {STANDIN_WINDOW_UNLOCK_AND_POST, WINDOW_FORMAT_RGBX_8888},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        WindowPtr window = bind(64, 16, c.window_format);
        standin_native_window_fail(window.get(), c.call, -19);
        auto overlay = random_overlay(SDL_FCC_RV32, 64, 16, {256});
        // The window's own error comes through unchanged, and so stays distinct from the plain -1
        // of a refusal.
        EXPECT_EQ(display(overlay->get()), -19);
        EXPECT_EQ(standin_native_window_posted(window.get()), 0);
        standin_native_window_fail(window.get(), c.call, 0);
        // A window format outside the table takes one more picture.
        if (c.window_format == STANDIN_WINDOW_FORMAT_NV21) {
            EXPECT_EQ(display(overlay->get()), -1);
        }
        // The same overlay and window work once the switch is off, so the failure left no lasting
        // state behind.
        EXPECT_EQ(display(overlay->get()), 0);
        EXPECT_EQ(standin_native_window_violations(window.get()), 0);
        SDL_VoutAndroid_SetNativeWindow(vout_.get(), nullptr);
    }
}

TEST_F(VoutWindow, Es2ChoosesEglForYv12ElseCopies)
{
    WindowPtr window = bind(64, 32, kYv12);
    OverlayPtr overlay = bars(SDL_FCC_YV12);
    ASSERT_TRUE(overlay);

    EXPECT_EQ(display(overlay.get()), 0);
    EXPECT_EQ(Posted(window.get()).format, kYv12);
    // Copying must not set EGL up, as a native window takes one producer at a time.
    EXPECT_EQ(egl()->context, EGL_NO_CONTEXT);

    SDL_VoutSetOverlayFormat(vout_.get(), SDL_FCC__GLES2);
    EXPECT_EQ(display(overlay.get()), 1);
    // What EGL draws reaches the stand-in as RGBA.
    EXPECT_EQ(Posted(window.get()).format, WINDOW_FORMAT_RGBA_8888);
    EXPECT_NE(egl()->context, EGL_NO_CONTEXT);
    // The single lock is that of the copy above: EGL posts its frames without going through
    // ANativeWindow_lock.
    EXPECT_EQ(standin_native_window_calls(window.get(), STANDIN_WINDOW_LOCK), 1);

    // Back to copying: EGL lets go of the window first.
    SDL_VoutSetOverlayFormat(vout_.get(), 0);
    // Puts back the format EGL changed, so the display below meets a YV12 window again.
    ANativeWindow_setBuffersGeometry(window.get(), 64, 32, kYv12);
    // Neither the overlay format nor the geometry change ends EGL; the next display that copies
    // does.
    EXPECT_NE(egl()->context, EGL_NO_CONTEXT);
    EXPECT_EQ(display(overlay.get()), 0);
    EXPECT_EQ(egl()->context, EGL_NO_CONTEXT);
    EXPECT_EQ(Posted(window.get()).format, kYv12);
}

// I420 goes to EGL even with no overlay format set. When EGL cannot be set up the display returns
// 0 and posts nothing, with no fall back to copying.
TEST_F(VoutWindow, EglOnlyFormatsAreNeverCopied)
{
    WindowPtr window = bind(64, 32, WINDOW_FORMAT_RGBX_8888);
    OverlayPtr overlay = bars(SDL_FCC_I420);
    ASSERT_TRUE(overlay);
    // EGL's set-up sizes the window's buffers: made to fail, nothing draws.
    standin_native_window_fail(window.get(), STANDIN_WINDOW_SET_GEOMETRY, -22);
    EXPECT_EQ(display(overlay.get()), 0);
    EXPECT_EQ(display(overlay.get()), 0);
    EXPECT_EQ(standin_native_window_calls(window.get(), STANDIN_WINDOW_LOCK), 0);
    EXPECT_EQ(standin_native_window_posted(window.get()), 0);
    // The next display tries again.
    standin_native_window_fail(window.get(), STANDIN_WINDOW_SET_GEOMETRY, 0);
    // A failed set-up is not remembered, so one bad display does not silence the output for good.
    EXPECT_EQ(display(overlay.get()), 1);
    EXPECT_EQ(standin_native_window_posted(window.get()), 1);
}

TEST_F(VoutWindow, SameWindowKeepsEglAnotherTearsItDown)
{
    WindowPtr first = bind(64, 32, WINDOW_FORMAT_RGBA_8888);
    OverlayPtr overlay = bars(SDL_FCC_I420);
    ASSERT_TRUE(overlay);
    ASSERT_EQ(display(overlay.get()), 1);
    // Comparing the handle shows that the context was kept and not destroyed and made anew.
    const EGLContext context = egl()->context;
    ASSERT_NE(context, EGL_NO_CONTEXT);

    SDL_VoutAndroid_SetNativeWindow(vout_.get(), first.get());
    EXPECT_EQ(egl()->context, context);
    EXPECT_EQ(display(overlay.get()), 1);
    EXPECT_EQ(egl()->context, context);

    WindowPtr second(standin_native_window_create(64, 32, WINDOW_FORMAT_RGBA_8888));
    SDL_VoutAndroid_SetNativeWindow(vout_.get(), second.get());
    // Torn down during the window change itself, without waiting for a display, so EGL no longer
    // draws to the old window.
    EXPECT_EQ(egl()->context, EGL_NO_CONTEXT);
    EXPECT_EQ(display(overlay.get()), 1);
    EXPECT_EQ(standin_native_window_posted(first.get()), 2);
    EXPECT_EQ(standin_native_window_posted(second.get()), 1);
}

TEST_F(VoutWindow, WindowReferencesGoBackWithTheOutput)
{
    const int64_t null_calls = standin_native_window_null_reference_calls();
    WindowPtr first(standin_native_window_create(16, 16, WINDOW_FORMAT_RGBX_8888));
    WindowPtr second(standin_native_window_create(16, 16, WINDOW_FORMAT_RGBX_8888));
    SDL_VoutAndroid_SetNativeWindow(vout_.get(), first.get());
    // One reference is the test's, the other the output's; binding the same window again must
    // leave it at two.
    EXPECT_EQ(standin_native_window_refs(first.get()), 2);
    SDL_VoutAndroid_SetNativeWindow(vout_.get(), first.get());
    EXPECT_EQ(standin_native_window_refs(first.get()), 2);
    SDL_VoutAndroid_SetNativeWindow(vout_.get(), second.get());
    EXPECT_EQ(standin_native_window_refs(first.get()), 1);
    EXPECT_EQ(standin_native_window_refs(second.get()), 2);
    SDL_VoutAndroid_SetNativeWindow(vout_.get(), nullptr);
    EXPECT_EQ(standin_native_window_refs(second.get()), 1);
    auto overlay = random_overlay(SDL_FCC_RV32, 16, 16, {64});
    EXPECT_EQ(display(overlay->get()), -1);
    SDL_VoutAndroid_SetNativeWindow(vout_.get(), second.get());
    // Displaying may use the window but must not keep a further reference, which the count after
    // the reset would show.
    EXPECT_EQ(display(overlay->get()), 0);
    vout_.reset();
    EXPECT_EQ(standin_native_window_refs(second.get()), 1);
    // The steps above pass through having no window several times, and none of them may acquire or
    // release a null window.
    EXPECT_EQ(standin_native_window_null_reference_calls(), null_calls);
}

TEST(WindowFormatTable, RowsAreFoundFromTheTop)
{
    const struct {
        // The table is searched with window formats and overlay codes alike, so both kinds of key
        // appear here.
        uint32_t key;
        const char *name;
        // Several keys can lead to one window format: 4 and RV16 both give 4. RV32 gives 2, which
        // is why an RV32 overlay turns RGBA and BGRA windows into RGBX.
        int32_t hal_format;
    } rows[] = {
        {0x32315659, "HAL_YV12", 0x32315659},  // the "YV12" row has the same key
        {4, "HAL_RGB_565", 4},
        {SDL_FCC_RV16, "RV16", 4},
        {2, "HAL_RGBX_8888", 2},
        {1, "HAL_RGBA_8888", 1},
        {5, "HAL_BGRA_8888", 5},
        {SDL_FCC_RV32, "RV32", 2},
    };
    for (const auto &row : rows) {
        const NativeWindowFormatDesc *desc = native_window_get_desc(row.key);
        // Stops the test on a missing row, as the lines below read through desc.
        ASSERT_TRUE(desc) << row.name;
        EXPECT_STREQ(desc->name, row.name);
        EXPECT_EQ(desc->hal_format, row.hal_format) << row.name;
    }
    // I420 and the other overlay codes here have no row and so no copy path. A null result is the
    // normal answer for them, which callers have to handle.
    for (uint32_t key : {0u, 3u, SDL_FCC_I420, SDL_FCC_RV24, SDL_FCC__AMC, SDL_FCC__GLES2})
        EXPECT_EQ(native_window_get_desc(key), nullptr) << key;
}

}  // namespace
