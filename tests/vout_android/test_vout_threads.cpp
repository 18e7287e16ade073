// The native-window output used from four threads at once, as the player
// does: the decoder's output side obtains proxies and fills a MediaCodec
// overlay, the refresh side displays it and a copied picture, the binding
// swaps windows, and the decoder's input side flushes (invalidates) while it
// also drops buffers of its own. Every buffer reaches the codec at most once.
// Run under ThreadSanitizer too.

#include <gtest/gtest.h>
#include <standin_native_window.h>

#include <map>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/sdl_fourcc.h"
#include "recording_codec.h"
#include "vout_support.h"

namespace {

using kxvout::RecordingCodec;
using kxvout::VoutPtr;
using kxvout::WindowPtr;

constexpr int kSerial = 9;
constexpr int kRounds = 400;

TEST(VoutThreads, ObtainReleaseDisplayAndWindowSwaps)
{
    VoutPtr vout(SDL_VoutAndroid_CreateForANativeWindow());
    ASSERT_TRUE(vout);
    RecordingCodec *codec = new RecordingCodec(kSerial);
    SDL_VoutAndroid_setAMediaCodec(vout.get(), codec->get());
    WindowPtr windows[2] = {WindowPtr(standin_native_window_create(32, 16, WINDOW_FORMAT_RGBX_8888)),
                            WindowPtr(standin_native_window_create(32, 16, WINDOW_FORMAT_RGBX_8888))};
    SDL_VoutOverlay *amc = SDL_Vout_CreateOverlay(32, 16, SDL_FRAME_FORMAT_MEDIACODEC, vout.get());
    ASSERT_TRUE(amc);

    // A copied picture, filled once and only read afterwards.
    SDL_VoutOverlay *picture = SDL_VoutOverlayAlloc(0);
    std::vector<uint8_t> pixels(32 * 4 * 16, 0x33);
    picture->w = 32;
    picture->h = 16;
    picture->format = SDL_FCC_RV32;
    picture->planes = 1;
    picture->pitches[0] = 32 * 4;
    picture->pixels[0] = pixels.data();

    std::thread decoder([&] {
        for (int i = 0; i < kRounds; i++) {
            const SDL_AMediaCodecBufferInfo info = kxvout::info(i);
            SDL_AMediaCodecBufferProxy *proxy = SDL_VoutAndroid_obtainBufferProxy(vout.get(), kSerial, i, &info);
            if (i % 3 == 0) {
                // Dropped before it reached an overlay.
                SDL_VoutAndroid_releaseBufferProxyP(vout.get(), &proxy, false);
                continue;
            }
            AVFrame *frame = kxvout::codec_frame(proxy, 32, 16);
            SDL_VoutLockYUVOverlay(amc);
            SDL_VoutFillFrameYUVOverlay(amc, frame);
            SDL_VoutUnlockYUVOverlay(amc);
            av_frame_free(&frame);
        }
    });
    std::thread refresh([&] {
        for (int i = 0; i < kRounds; i++) {
            SDL_VoutLockYUVOverlay(amc);
            SDL_VoutDisplayYUVOverlay(vout.get(), amc);
            SDL_VoutUnlockYUVOverlay(amc);
            SDL_VoutDisplayYUVOverlay(vout.get(), picture);
        }
    });
    std::thread binding([&] {
        for (int i = 0; i < kRounds; i++) {
            SDL_VoutAndroid_SetNativeWindow(vout.get(), i % 3 == 2 ? nullptr : windows[i % 2].get());
            (void)SDL_VoutAndroid_peekAMediaCodec(vout.get());
        }
    });
    std::thread input([&] {
        for (int i = 0; i < kRounds; i++) {
            const SDL_AMediaCodecBufferInfo info = kxvout::info(i);
            SDL_AMediaCodecBufferProxy *proxy =
                SDL_VoutAndroid_obtainBufferProxy(vout.get(), kSerial, kRounds + i, &info);
            if (i % 7 == 0)
                SDL_VoutAndroid_invalidateAllBuffers(vout.get());
            SDL_VoutAndroid_releaseBufferProxyP(vout.get(), &proxy, false);
        }
    });
    decoder.join();
    refresh.join();
    binding.join();
    input.join();

    SDL_VoutFreeYUVOverlay(amc);
    std::map<size_t, int> given_back;
    for (const RecordingCodec::Release &r : codec->releases())
        given_back[r.index]++;
    for (const auto &entry : given_back)
        EXPECT_EQ(entry.second, 1) << "buffer " << entry.first;
    for (const WindowPtr &w : windows)
        EXPECT_EQ(standin_native_window_violations(w.get()), 0);
    vout.reset();
    for (const WindowPtr &w : windows)
        EXPECT_EQ(standin_native_window_refs(w.get()), 1);
    SDL_AMediaCodec_decreaseReference(codec->get());
    SDL_VoutFreeYUVOverlay(picture);
}

}  // namespace
