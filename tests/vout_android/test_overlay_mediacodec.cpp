// The MediaCodec overlay made by the native-window output: each buffer it
// takes goes back to the codec once, rendered when displayed, dropped when
// refilled, unreferenced or freed first.

#include <gtest/gtest.h>
#include <standin_native_window.h>

#include <string.h>

#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "platform-android/vout_overlay_mediacodec.h"
#include "platform/sdl_fourcc.h"
#include "platform/sdl_vout_overlay_ffmpeg.h"
#include "recording_codec.h"
#include "vout_support.h"

namespace {

using kxvout::RecordingCodec;
using kxvout::VoutPtr;
using kxvout::WindowPtr;
using Release = RecordingCodec::Release;

// The generation the codec starts in; fill() uses it by default, so its buffers count as current.
constexpr int kSerial = 5;

struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

class MediaCodecOverlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        vout_.reset(SDL_VoutAndroid_CreateForANativeWindow());
        ASSERT_TRUE(vout_);
        window_.reset(standin_native_window_create(64, 32, WINDOW_FORMAT_RGBX_8888));
        SDL_VoutAndroid_SetNativeWindow(vout_.get(), window_.get());
        codec_ = new RecordingCodec(kSerial);
        SDL_VoutAndroid_setAMediaCodec(vout_.get(), codec_->get());
        // The frame format picks the overlay kind here. The codec is already set on the output, as
        // it would be in playback.
        overlay_ = SDL_Vout_CreateOverlay(64, 32, SDL_FRAME_FORMAT_MEDIACODEC, vout_.get());
        ASSERT_TRUE(overlay_);
    }

    // The overlay goes first, since freeing it can give a held buffer back to the codec. A test
    // that freed it already leaves null here.
    void TearDown() override
    {
        SDL_VoutFreeYUVOverlay(overlay_);
        SDL_AMediaCodec_decreaseReference(codec_->get());
        vout_.reset();
    }

    // Fills the overlay, as the engine does, from a frame carrying a proxy
    // for buffer index; the frame's opaque after the fill.
    void *fill(int index, int serial = kSerial, int width = 64, int height = 32)
    {
        const SDL_AMediaCodecBufferInfo i = kxvout::info(index * 1000);
        // The proxy ties the buffer index to the serial it was obtained under, which is later
        // compared with the codec's own serial.
        SDL_AMediaCodecBufferProxy *proxy = SDL_VoutAndroid_obtainBufferProxy(vout_.get(), serial, index, &i);
        FramePtr frame(kxvout::codec_frame(proxy, width, height));
        SDL_VoutLockYUVOverlay(overlay_);
        EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(overlay_, frame.get()), 0);
        SDL_VoutUnlockYUVOverlay(overlay_);
        return frame->opaque;
    }
    int display() { return SDL_VoutDisplayYUVOverlay(vout_.get(), overlay_); }

    VoutPtr vout_;
    WindowPtr window_;
    RecordingCodec *codec_ = nullptr;
    SDL_VoutOverlay *overlay_ = nullptr;
};

TEST_F(MediaCodecOverlay, IsMadeForFramesOfTheCodecFormat)
{
    EXPECT_EQ(overlay_->format, SDL_FCC__AMC);
    EXPECT_STREQ(overlay_->kind->name, "AndroidMediaCodecVoutOverlay");
    EXPECT_EQ(overlay_->is_private, 1);
    EXPECT_EQ(overlay_->planes, 0);
    EXPECT_EQ(overlay_->w, 64);
    EXPECT_EQ(overlay_->h, 32);
    // The framework-frame overlay needs a pixel format for its output. The same output then makes
    // either kind, depending on the frame format alone.
    SDL_VoutSetOverlayFormat(vout_.get(), SDL_FCC_RV32);
    SDL_VoutOverlay *other = SDL_Vout_CreateOverlay(64, 32, AV_PIX_FMT_YUV420P, vout_.get());
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind, SDL_VoutFFmpeg_OverlayKind());
    SDL_VoutFreeYUVOverlay(other);
}

TEST_F(MediaCodecOverlay, FillTakesTheProxyFromTheFrame)
{
    // The frame no longer carries the proxy: whoever made it can tell the
    // overlay took it.
    EXPECT_EQ(fill(1, kSerial, 48, 24), nullptr);
    EXPECT_EQ(overlay_->format, SDL_FCC__AMC);
    // The plane count goes from 0 to 1 with the fill and the size follows the frame, 48x24 instead
    // of 64x32. The plane has no pixels and no pitch because the picture stays in the codec's
    // buffer.
    EXPECT_EQ(overlay_->planes, 1);
    EXPECT_EQ(overlay_->w, 48);
    EXPECT_EQ(overlay_->h, 24);
    EXPECT_EQ(overlay_->pixels[0], nullptr);
    EXPECT_EQ(overlay_->pitches[0], 0);
    // Taking a buffer does not release it; that waits for a display, a refill, an unref or a free.
    EXPECT_TRUE(codec_->releases().empty());
}

TEST_F(MediaCodecOverlay, FillingTwiceDropsTheFirstUnrendered)
{
    fill(1);
    fill(2);
    // The refill gives buffer 1 back with render false before any display, and only buffer 2
    // reaches the screen.
    EXPECT_EQ(codec_->releases(), (std::vector<Release>{{1, false}}));
    EXPECT_EQ(display(), 0);
    EXPECT_EQ(codec_->releases(), (std::vector<Release>{{1, false}, {2, true}}));
}

TEST_F(MediaCodecOverlay, DisplayRendersOnce)
{
    fill(4);
    EXPECT_EQ(display(), 0);
    // The first display gave the buffer away, so this one holds nothing, succeeds and adds no
    // release.
    EXPECT_EQ(display(), 0);
    EXPECT_EQ(codec_->releases(), (std::vector<Release>{{4, true}}));
    // Nothing was drawn into the window: the codec renders on its own.
    EXPECT_EQ(standin_native_window_calls(window_.get(), STANDIN_WINDOW_LOCK), 0);
}

TEST_F(MediaCodecOverlay, RefusedRenderIsReported)
{
    fill(4);
    codec_->set_release_result(SDL_AMEDIA_ERROR_UNKNOWN);
    // The codec records the release and answers with an error, which the display reports as -1.
    // The buffer counts as given back all the same, so the next display returns 0 and the total
    // stays at one release.
    EXPECT_EQ(display(), -1);
    EXPECT_EQ(display(), 0);
    EXPECT_EQ(codec_->releases().size(), 1u);
}

TEST_F(MediaCodecOverlay, BuffersOfAnEarlierGenerationAreNotRendered)
{
    fill(1);
    // Buffer 1 was obtained under serial 5 and the codec is now at 6, so its index no longer names
    // that buffer and must not reach the codec. The display still succeeds.
    codec_->set_serial(kSerial + 1);  // the codec was flushed
    EXPECT_EQ(display(), 0);
    fill(2, kSerial + 1);
    // Buffer 2 matched serial 6 until this call. Neither it nor buffer 1 may show up in the
    // releases, not even as a drop.
    SDL_VoutAndroid_invalidateAllBuffers(vout_.get());  // and again
    EXPECT_EQ(display(), 0);
    EXPECT_TRUE(codec_->releases().empty());
}

TEST_F(MediaCodecOverlay, UnrefAndFreeDropTheBufferUnrendered)
{
    fill(1);
    SDL_VoutUnrefYUVOverlay(overlay_);
    // The first unref dropped buffer 1, so the second finds nothing and the release is not
    // repeated.
    SDL_VoutUnrefYUVOverlay(overlay_);
    fill(2);
    SDL_VoutFreeYUVOverlay(overlay_);
    // Keeps TearDown from freeing the overlay a second time.
    overlay_ = nullptr;
    EXPECT_EQ(codec_->releases(), (std::vector<Release>{{1, false}, {2, false}}));
}

TEST_F(MediaCodecOverlay, ReleaseFrameOnlyForThisKind)
{
    SDL_VoutSetOverlayFormat(vout_.get(), SDL_FCC_RV32);
    SDL_VoutOverlay *framework = SDL_Vout_CreateOverlay(64, 32, AV_PIX_FMT_YUV420P, vout_.get());
    ASSERT_TRUE(framework);
    // Carries the codec format but not the codec overlay's kind, which shows that the format alone
    // does not make an overlay acceptable.
    SDL_VoutOverlay *plain = SDL_VoutOverlayAlloc(0);
    plain->format = SDL_FCC__AMC;
    EXPECT_EQ(SDL_VoutOverlayAMediaCodec_releaseFrame_l(framework, codec_->get(), true), -1);
    EXPECT_EQ(SDL_VoutOverlayAMediaCodec_releaseFrame_l(plain, codec_->get(), true), -1);
    EXPECT_EQ(SDL_VoutOverlayAMediaCodec_releaseFrame_l(nullptr, codec_->get(), true), -1);
    // Holding nothing releases nothing.
    EXPECT_EQ(SDL_VoutOverlayAMediaCodec_releaseFrame_l(overlay_, codec_->get(), true), 0);
    // An "_AMC" overlay of another kind is not released through the output.
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout_.get(), plain), -1);
    // Our fill refuses other overlays.
    FramePtr frame(kxvout::codec_frame(nullptr));
    // Called through the slot directly, so the overlay passed in differs from the one that owns
    // the function.
    EXPECT_EQ(overlay_->fill_frame(framework, frame.get()), -1);
    EXPECT_EQ(overlay_->fill_frame(plain, frame.get()), -1);
    SDL_VoutFreeYUVOverlay(framework);
    SDL_VoutFreeYUVOverlay(plain);
    EXPECT_TRUE(codec_->releases().empty());
}

TEST_F(MediaCodecOverlay, IsKindOf)
{
    SDL_VoutSetOverlayFormat(vout_.get(), SDL_FCC_RV32);
    SDL_VoutOverlay *framework = SDL_Vout_CreateOverlay(64, 32, AV_PIX_FMT_YUV420P, vout_.get());
    SDL_VoutOverlay *plain = SDL_VoutOverlayAlloc(0);
    // A bytewise copy has the right kind but loses its state below. It lives on the stack and is
    // never freed, because its remaining pointers still belong to overlay_.
    SDL_VoutOverlay stateless;
    memcpy(&stateless, overlay_, sizeof(stateless));
    stateless.opaque = nullptr;
    const struct {
        const char *name;
        SDL_VoutOverlay *overlay;
        bool want;
    } cases[] = {
        {"none", nullptr, false},
        {"framework", framework, false},
        {"plain", plain, false},
        {"codec kind without state", &stateless, false},
        {"codec", overlay_, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SDL_VoutOverlayAMediaCodec_isKindOf(c.overlay), c.want) << c.name;
    SDL_VoutFreeYUVOverlay(framework);
    SDL_VoutFreeYUVOverlay(plain);
}

}  // namespace
