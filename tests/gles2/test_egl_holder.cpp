// The EGL holder through its host seam (Mesa's surfaceless display, a
// pbuffer per window geometry) and the stand-in native window, whose posted
// frames the tests read back.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <standin_native_window.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "kxtest.h"
#include "mesa_driver.h"
#include "picture_support.h"
#include "platform-android/egl_holder.h"
#include "platform/sdl_fourcc.h"

// EGL as the library sees it: the real calls, counted, and made to fail
// while a test asks.
namespace {
// Atomic because the library may call EGL from more than one test thread. The fixture zeroes the
// counters before each of its tests, since the Mesa environment's own initialize and terminate
// calls pass through these wrappers as well.
std::atomic<int> g_initialize_calls{0};
std::atomic<int> g_terminate_calls{0};
std::atomic<int> g_contexts_created{0};
std::atomic<int> g_contexts_destroyed{0};
std::atomic<bool> g_no_config{false};        // eglChooseConfig finds nothing
std::atomic<bool> g_no_context{false};       // eglCreateContext fails
std::atomic<EGLContext> g_lost_context{EGL_NO_CONTEXT};  // never made current again

// RTLD_NEXT looks past the executable to the next definition of the name, which is the EGL
// library's. An ordinary lookup could find the wrapper below and recurse without end.
template <typename Fn>
Fn real(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

// Defined in the executable with C linkage, so calls to this name bind here ahead of the shared
// EGL library. The real function is looked up once, on the first call.
extern "C" EGLBoolean eglInitialize(EGLDisplay display, EGLint *major, EGLint *minor)
{
    static auto fn = real<EGLBoolean (*)(EGLDisplay, EGLint *, EGLint *)>("eglInitialize");
    g_initialize_calls++;
    return fn(display, major, minor);
}

extern "C" EGLBoolean eglTerminate(EGLDisplay display)
{
    static auto fn = real<EGLBoolean (*)(EGLDisplay)>("eglTerminate");
    g_terminate_calls++;
    return fn(display);
}

// Success with a count of 0 is how EGL reports that no config matches, so the return value is left
// as it was and the caller has to look at the count.
extern "C" EGLBoolean eglChooseConfig(EGLDisplay display, const EGLint *attributes, EGLConfig *configs,
                                      EGLint size, EGLint *count)
{
    static auto fn = real<EGLBoolean (*)(EGLDisplay, const EGLint *, EGLConfig *, EGLint, EGLint *)>(
        "eglChooseConfig");
    const EGLBoolean ok = fn(display, attributes, configs, size, count);
    // A config is written all the same: only the count says there is none.
    if (ok && g_no_config && count)
        *count = 0;
    return ok;
}

extern "C" EGLContext eglCreateContext(EGLDisplay display, EGLConfig config, EGLContext share,
                                       const EGLint *attributes)
{
    static auto fn = real<EGLContext (*)(EGLDisplay, EGLConfig, EGLContext, const EGLint *)>("eglCreateContext");
    // Fails before the real call, so no context exists that somebody would have to destroy, and
    // g_contexts_created counts only contexts that were really made.
    if (g_no_context)
        return EGL_NO_CONTEXT;
    EGLContext context = fn(display, config, share, attributes);
    if (context != EGL_NO_CONTEXT)
        g_contexts_created++;
    return context;
}

extern "C" EGLBoolean eglDestroyContext(EGLDisplay display, EGLContext context)
{
    static auto fn = real<EGLBoolean (*)(EGLDisplay, EGLContext)>("eglDestroyContext");
    g_contexts_destroyed++;
    return fn(display, context);
}

extern "C" EGLBoolean eglMakeCurrent(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context)
{
    static auto fn = real<EGLBoolean (*)(EGLDisplay, EGLSurface, EGLSurface, EGLContext)>("eglMakeCurrent");
    // The test for EGL_NO_CONTEXT lets calls that unbind a context through. Without it they would
    // match g_lost_context's default value and be refused in every test.
    if (context != EGL_NO_CONTEXT && context == g_lost_context.load())
        return EGL_FALSE;
    return fn(display, draw, read, context);
}

namespace {

// Runs as a static initialiser, so the environment is registered before the tests start;
// GoogleTest then owns and deletes it.
KX_KEEP_MESA_DRIVER_LOADED();

using kxgl::OverlayPtr;
using kxgl::near_rgb;
using kxgl::Rgb;

// Gives back the reference that came with creation; the tests check that a fresh window in use by
// a holder still counts just one.
struct WindowDeleter {
    void operator()(ANativeWindow *w) const { ANativeWindow_release(w); }
};
using WindowPtr = std::unique_ptr<ANativeWindow, WindowDeleter>;

struct HolderDeleter {
    void operator()(ZUQ_EGL *egl) const { ZUQ_EGL_free(egl); }
};
using HolderPtr = std::unique_ptr<ZUQ_EGL, HolderDeleter>;

// The base is value-initialised so that the destructor can clear a frame that was never filled, as
// happens when no picture has been posted.
struct Frame : StandinWindowFrame {
    Frame() : StandinWindowFrame() {}
    ~Frame() { standin_native_window_frame_clear(this); }
    Rgb at(int x, int y) const
    {
        // stride counts pixels, not bytes, and may exceed the width, so it is added up before the
        // multiplication by 4 bytes per RGBA pixel. Alpha is not returned.
        const uint8_t *p = bytes + ((size_t)y * stride + x) * 4;
        return {p[0], p[1], p[2]};
    }
};

// Every bar centre of the last posted frame, on its middle line.
void expect_bars(ANativeWindow *window, int width, int height)
{
    Frame frame;
    // A failed ASSERT leaves only this helper; the calling test records the failure and carries
    // on.
    ASSERT_EQ(standin_native_window_last_frame(window, &frame), 0);
    ASSERT_EQ(frame.width, width);
    ASSERT_EQ(frame.height, height);
    EXPECT_EQ(frame.format, WINDOW_FORMAT_RGBA_8888);
    for (int i = 0; i < 8; i++) {
        const kxgl::Bar &bar = kxgl::kBars[i];
        // The centre of bar i is (2i + 1) sixteenths of the width: for 64 pixels that is x = 4,
        // 12, and so on up to 60.
        EXPECT_TRUE(near_rgb(frame.at((2 * i + 1) * width / 16, height / 2), kxgl::bt709_8bit(bar.y, bar.u, bar.v)))
            << bar.name;
    }
}

// Gives each test a new holder with counters at zero and no fault switched on, so the counts a
// test checks come from its own calls.
class EglHolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_initialize_calls = g_terminate_calls = g_contexts_created = g_contexts_destroyed = 0;
        g_no_config = g_no_context = false;
        g_lost_context = EGL_NO_CONTEXT;
        egl_.reset(ZUQ_EGL_create());
        ASSERT_TRUE(egl_);
    }

    static WindowPtr window(int width, int height)
    {
        return WindowPtr(standin_native_window_create(width, height, WINDOW_FORMAT_RGBA_8888));
    }

    // The frame is local and goes away on return, so the tests draw from the overlay alone. Null
    // means that either the frame or the overlay could not be made, and callers assert on it.
    static OverlayPtr bars(int width, int height)
    {
        kxgl::FramePtr frame = kxgl::bars_yuv420p(width, height);
        return frame ? kxgl::overlay_from_frame(SDL_FCC_I420, frame.get()) : nullptr;
    }

    // Checks the EGL handles but not the window, because a holder whose display failed stays bound
    // to its window.
    static void expect_torn_down(const ZUQ_EGL *egl)
    {
        EXPECT_EQ(egl->display, EGL_NO_DISPLAY);
        EXPECT_EQ(egl->surface, EGL_NO_SURFACE);
        EXPECT_EQ(egl->context, EGL_NO_CONTEXT);
    }

    // As a fixture member it outlives the windows created in a test body, so the holder is usually
    // freed after its borrowed window has been released.
    HolderPtr egl_;
};

TEST_F(EglHolder, TwoDisplaysOnOneWindowSetUpOnce)
{
    WindowPtr w = window(64, 32);
    OverlayPtr o = bars(64, 32);
    ASSERT_TRUE(w && o);
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), w.get(), o.get()), 1);
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), w.get(), o.get()), 1);
    // Two displays but one initialisation and one context: the second call has to reuse what the
    // first set up.
    EXPECT_EQ(g_initialize_calls, 1);
    EXPECT_EQ(g_contexts_created, 1);
    EXPECT_EQ(standin_native_window_posted(w.get()), 2);
    EXPECT_EQ(standin_native_window_refs(w.get()), 1) << "the holder borrows the window";
    expect_bars(w.get(), 64, 32);
    EXPECT_STREQ(egl_->kind->name, "EGL");
}

TEST_F(EglHolder, AnotherWindowTearsTheFirstDown)
{
    WindowPtr first = window(64, 32), second = window(64, 32);
    OverlayPtr o = bars(64, 32);
    ASSERT_TRUE(first && second && o);
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), first.get(), o.get()), 1);
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), second.get(), o.get()), 1);
    // The second window gets a context of its own, and the first window's context is destroyed,
    // which leaves one alive.
    EXPECT_EQ(g_contexts_created, 2);
    EXPECT_EQ(g_contexts_destroyed, 1);
    EXPECT_EQ(standin_native_window_posted(first.get()), 1);
    EXPECT_EQ(standin_native_window_posted(second.get()), 1);
    EXPECT_EQ(egl_->window, second.get());

    // No window: torn down and unbound.
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), nullptr, o.get()), 0);
    EXPECT_EQ(egl_->window, nullptr);
    expect_torn_down(egl_.get());
}

TEST_F(EglHolder, TheWindowsBuffersTakeThePictureSize)
{
    // The window is made larger than the picture, so the size checks below can tell which of the
    // two the buffers took.
    WindowPtr w = window(1920, 1080);
    OverlayPtr o = bars(1280, 720);
    ASSERT_TRUE(w && o);
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), w.get(), o.get()), 1);
    EXPECT_EQ(ANativeWindow_getWidth(w.get()), 1280);
    EXPECT_EQ(ANativeWindow_getHeight(w.get()), 720);
    EXPECT_EQ(ANativeWindow_getFormat(w.get()), WINDOW_FORMAT_RGBA_8888) << "visual id 0 keeps the format";
    EXPECT_EQ(egl_->width, 1280);
    EXPECT_EQ(egl_->height, 720);
    expect_bars(w.get(), 1280, 720);

    // The window goes back to its own size behind the holder's back: the
    // next display sees the surface follow it and sizes the buffers again.
    ASSERT_EQ(ANativeWindow_setBuffersGeometry(w.get(), 0, 0, 0), 0);
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), w.get(), o.get()), 1);
    EXPECT_EQ(ANativeWindow_getWidth(w.get()), 1280);
    EXPECT_EQ(ANativeWindow_getHeight(w.get()), 720);
    expect_bars(w.get(), 1280, 720);
    // Following the changed size must not cost a new context.
    EXPECT_EQ(g_contexts_created, 1);
}

TEST_F(EglHolder, AnOverlayWithoutARendererDrawsNothing)
{
    WindowPtr w = window(64, 32);
    ASSERT_TRUE(w);
    // Has no planes at all, so there is nothing a renderer could upload.
    kxgl::PlaneOverlay amc(SDL_FCC__AMC, 64, 32, {}, {});
    amc.get()->is_private = 1;
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), w.get(), amc.get()), 0);
    EXPECT_EQ(standin_native_window_posted(w.get()), 0);

    // A later overlay of a drawable format is drawn.
    OverlayPtr o = bars(64, 32);
    // Uses the same holder and window, so the refused overlay must not have left them unusable.
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), w.get(), o.get()), 1);
}

// A stream that changes its pictures' format (a change of bit depth turns
// YV12 into I4AL) keeps the EGL objects; the holder makes a renderer for
// each new format, and every one is drawn.
TEST_F(EglHolder, EveryFormatChangeGetsARendererForIt)
{
    WindowPtr w = window(64, 32);
    kxgl::FramePtr bars8 = kxgl::bars_yuv420p(64, 32), bars10 = kxgl::bars_yuv444p10le(64, 32);
    ASSERT_TRUE(w && bars8 && bars10);
    // I420 comes first and last, so returning to a format already drawn is covered as well.
    const uint32_t formats[] = {SDL_FCC_I420, SDL_FCC_YV12, SDL_FCC_RV32, SDL_FCC_RV16,
                                SDL_FCC_RV24, SDL_FCC_I4AL, SDL_FCC_I420};
    int posted = 0;
    for (uint32_t format : formats) {
        // The four characters of the code sit in memory in reading order on a little-endian
        // machine, which gives a readable trace name.
        const std::string name(reinterpret_cast<const char *>(&format), 4);
        SCOPED_TRACE(name);
        // I4AL is filled from the 10-bit 4:4:4 frame, the other formats from the 8-bit 4:2:0 one.
        OverlayPtr o = kxgl::overlay_from_frame(format, format == SDL_FCC_I4AL ? bars10.get() : bars8.get());
        ASSERT_TRUE(o);
        // Has to stop the test on failure; otherwise the pixels below would be those of the
        // previous format's frame.
        ASSERT_EQ(ZUQ_EGL_display(egl_.get(), w.get(), o.get()), 1);
        EXPECT_EQ(standin_native_window_posted(w.get()), ++posted);
        const bool rgb = format == SDL_FCC_RV32 || format == SDL_FCC_RV16 || format == SDL_FCC_RV24;
        Frame frame;
        ASSERT_EQ(standin_native_window_last_frame(w.get(), &frame), 0);
        for (int i = 0; i < 8; i++) {
            const int x = (2 * i + 1) * 64 / 16;
            const kxgl::Bar &bar = kxgl::kBars[i];
            // RGB pictures are the overlay's own pixels (converted as BT.601).
            const Rgb want = rgb ? kxgl::overlay_rgb_at(o.get(), x, 16) : kxgl::bt709_8bit(bar.y, bar.u, bar.v);
            EXPECT_TRUE(near_rgb(frame.at(x, 16), want, format == SDL_FCC_RV16 ? 4 : 3)) << bar.name;
        }
    }
    // Seven displays and six changes of format share a single context and a single initialisation.
    EXPECT_EQ(g_contexts_created, 1);
    EXPECT_EQ(g_initialize_calls, 1);
}

// The holder and its renderer log with libkxsdl's tag, and a display that
// fails on every frame (here an overlay no renderer draws, with the GL
// strings a renderer's creation reads) is told once per run of failures.
TEST_F(EglHolder, AFailureThatRepeatsIsToldOncePerRun)
{
    // Installed before the first display, so the lines of the first failure are captured too.
    kxtest::LogCapture log;
    WindowPtr w = window(64, 32);
    OverlayPtr o = bars(64, 32);
    ASSERT_TRUE(w && o);
    kxgl::PlaneOverlay amc(SDL_FCC__AMC, 64, 32, {}, {});
    amc.get()->is_private = 1;

    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), w.get(), amc.get()), 0);
    // Serves as the baseline: ten more identical failures must leave this number unchanged.
    const size_t told = log.count("XNB", "");
    EXPECT_EQ(log.count("XNB", "no renderer for overlay format"), 1u);
    EXPECT_EQ(log.count("XNB", "Extensions = "), 1u);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(ZUQ_EGL_display(egl_.get(), w.get(), amc.get()), 0);
    EXPECT_EQ(log.count("XNB", ""), told) << "the same failure was told again";

    // A display that draws ends the run; the next failure is told again.
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), w.get(), o.get()), 1);
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), w.get(), amc.get()), 0);
    // The count is cumulative, so 2 means one message for each of the two runs of failures.
    EXPECT_EQ(log.count("XNB", "no renderer for overlay format"), 2u);
    // The total equals the tagged count only if no captured line carries another tag.
    EXPECT_EQ(log.lines().size(), log.count("XNB", "")) << "a line with another tag";
}

TEST_F(EglHolder, TerminateOnAHolderThatNeverDrewDoesNothing)
{
    // Nothing has been displayed, so these calls must not reach EGL, which the two zero counts
    // confirm.
    ZUQ_EGL_terminate(egl_.get());
    ZUQ_EGL_releaseWindow(egl_.get());
    ZUQ_EGL_terminate(nullptr);
    EXPECT_EQ(g_initialize_calls, 0);
    EXPECT_EQ(g_terminate_calls, 0);
    expect_torn_down(egl_.get());
    // Ownership leaves the smart pointer first, because ZUQ_EGL_freep frees the holder and nulls
    // only the pointer it is given; egl_ would otherwise free it a second time.
    ZUQ_EGL *egl = egl_.release();
    ZUQ_EGL_freep(&egl);
    EXPECT_EQ(egl, nullptr);
    ZUQ_EGL_freep(nullptr);
}

// eglTerminate ends a display for everyone in the process who uses it, so with two holders on one
// display only the last to finish may call it.
TEST_F(EglHolder, TerminatingOneHolderLeavesAnotherDrawing)
{
    HolderPtr other(ZUQ_EGL_create());
    WindowPtr first = window(64, 32), second = window(64, 32);
    OverlayPtr o = bars(64, 32);
    ASSERT_TRUE(other && first && second && o);
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), first.get(), o.get()), 1);
    EXPECT_EQ(ZUQ_EGL_display(other.get(), second.get(), o.get()), 1);

    ZUQ_EGL_terminate(egl_.get());
    EXPECT_EQ(g_terminate_calls, 0) << "the display is still in use";
    EXPECT_EQ(ZUQ_EGL_display(other.get(), second.get(), o.get()), 1);
    EXPECT_EQ(standin_native_window_posted(second.get()), 2);
    expect_bars(second.get(), 64, 32);

    // Frees the second holder, the only remaining user, and the count moves from 0 to 1.
    other.reset();
    EXPECT_EQ(g_terminate_calls, 1) << "the last user terminates";
    // The first holder sets everything up again on its window.
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), first.get(), o.get()), 1);
    // One frame from before the termination and one from after it.
    EXPECT_EQ(standin_native_window_posted(first.get()), 2);
}

TEST_F(EglHolder, DisplaysComeFromTwoThreadsInTurn)
{
    // The first thread stays alive while the second displays: a context
    // still current on it could not be made current on the second.
    WindowPtr w = window(64, 32);
    OverlayPtr o = bars(64, 32);
    ASSERT_TRUE(w && o);
    // -1 is not a result the test expects, so a thread that never stored its result shows up in
    // the checks.
    int results[2] = {-1, -1};
    std::promise<void> first_done, second_done;
    // first_done makes the displays happen in turn, and second_done keeps this thread from ending
    // early.
    std::thread first([&] {
        results[0] = ZUQ_EGL_display(egl_.get(), w.get(), o.get());
        first_done.set_value();
        second_done.get_future().wait();
    });
    first_done.get_future().wait();
    std::thread second([&] { results[1] = ZUQ_EGL_display(egl_.get(), w.get(), o.get()); });
    // Joined before second_done is set, so the first thread lives through the whole of the second
    // display. Both joins come before the results are read, which keeps those reads free of a
    // race.
    second.join();
    second_done.set_value();
    first.join();
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);
    EXPECT_EQ(g_contexts_created, 1);
    EXPECT_EQ(standin_native_window_posted(w.get()), 2);
    expect_bars(w.get(), 64, 32);
}

TEST_F(EglHolder, ALostContextIsReplacedOnTheNextDisplay)
{
    WindowPtr w = window(64, 32);
    OverlayPtr o = bars(64, 32);
    ASSERT_TRUE(w && o);
    ASSERT_EQ(ZUQ_EGL_display(egl_.get(), w.get(), o.get()), 1);
    // From now on the holder's context cannot be made current.
    g_lost_context = egl_->context;
    // The display that meets the lost context fails and tears everything down; it does not retry
    // within the same call.
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), w.get(), o.get()), 0);
    expect_torn_down(egl_.get());
    // The window stays bound, so the next display can set up on it again.
    EXPECT_EQ(egl_->window, w.get());
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), w.get(), o.get()), 1);
    EXPECT_EQ(g_contexts_created, 2);
    // The failed display in the middle posted nothing, so three calls give two frames.
    EXPECT_EQ(standin_native_window_posted(w.get()), 2);
}

enum class SetUpFault { NoConfig, NoContext };

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SetUpFault.
void PrintTo(SetUpFault fault, std::ostream *os)
{
    *os << (fault == SetUpFault::NoConfig ? "no config" : "no context");
}

class EglHolderSetUp : public EglHolder, public ::testing::WithParamInterface<SetUpFault> {};

// Each fault strikes after the display has been initialised, so one initialise must be matched by
// one terminate and no handle may remain in the holder.
TEST_P(EglHolderSetUp, AFailedSetUpKeepsNoHandleAndTheNextOneWorks)
{
    WindowPtr w = window(64, 32);
    OverlayPtr o = bars(64, 32);
    ASSERT_TRUE(w && o);
    (GetParam() == SetUpFault::NoConfig ? g_no_config : g_no_context) = true;
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), w.get(), o.get()), 0);
    expect_torn_down(egl_.get());
    EXPECT_EQ(g_initialize_calls, 1);
    EXPECT_EQ(g_terminate_calls, 1) << "the display is given back";
    EXPECT_EQ(standin_native_window_posted(w.get()), 0);

    // Clearing both switches is enough whichever fault was chosen, and the same holder must then
    // draw.
    g_no_config = g_no_context = false;
    EXPECT_EQ(ZUQ_EGL_display(egl_.get(), w.get(), o.get()), 1);
    expect_bars(w.get(), 64, 32);
}

INSTANTIATE_TEST_SUITE_P(Faults, EglHolderSetUp, ::testing::Values(SetUpFault::NoConfig, SetUpFault::NoContext),
                         [](const ::testing::TestParamInfo<SetUpFault> &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // spaced text from PrintTo cannot be used here.
                             return info.param == SetUpFault::NoConfig ? "no_config" : "no_context";
                         });

TEST(StandinNativeWindow, GeometryAndReferences)
{
    WindowPtr w(standin_native_window_create(320, 240, WINDOW_FORMAT_RGB_565));
    ASSERT_TRUE(w);
    EXPECT_EQ(standin_native_window_create(0, 240, WINDOW_FORMAT_RGB_565), nullptr);
    EXPECT_EQ(standin_native_window_create(320, 240, 3), nullptr);
    EXPECT_EQ(ANativeWindow_setBuffersGeometry(w.get(), 160, 120, STANDIN_WINDOW_FORMAT_YV12), 0);
    EXPECT_EQ(ANativeWindow_getWidth(w.get()), 160);
    EXPECT_EQ(ANativeWindow_getFormat(w.get()), STANDIN_WINDOW_FORMAT_YV12);
    // A size of 0 by 0 brings back the window's own 320 by 240, while format 0 keeps the current
    // one, so YV12 stays.
    EXPECT_EQ(ANativeWindow_setBuffersGeometry(w.get(), 0, 0, 0), 0);
    EXPECT_EQ(ANativeWindow_getWidth(w.get()), 320);
    EXPECT_EQ(ANativeWindow_getHeight(w.get()), 240);
    EXPECT_EQ(ANativeWindow_getFormat(w.get()), STANDIN_WINDOW_FORMAT_YV12);
    // Width and height must be both zero or both set; 10 by 0 is refused.
    EXPECT_LT(ANativeWindow_setBuffersGeometry(w.get(), 10, 0, 0), 0);
    EXPECT_LT(ANativeWindow_setBuffersGeometry(w.get(), 10, 10, 3), 0);
    ANativeWindow_acquire(w.get());
    EXPECT_EQ(standin_native_window_refs(w.get()), 2);
    ANativeWindow_release(w.get());
    EXPECT_EQ(standin_native_window_refs(w.get()), 1);
    Frame none;
    // Changing geometry posts nothing, so there is no last frame to return.
    EXPECT_EQ(standin_native_window_last_frame(w.get(), &none), -ENOENT);
}

}  // namespace
