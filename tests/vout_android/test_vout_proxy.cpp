// The native-window output's codec reference and buffer proxies, with a
// recording codec: which releases reach the codec, and that each buffer
// reaches it at most once.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "recording_codec.h"
#include "vout_support.h"

namespace {

using kxvout::info;
using kxvout::RecordingCodec;
using kxvout::VoutPtr;
using Release = RecordingCodec::Release;

// Obtains buffer proxies from an output, releases them, and compares what the recording codec was
// given with what should have reached it. A proxy carries the serial and buffer index it was
// obtained with, and its release is passed on only while the serial matches the codec's and no
// invalidation came in between. Codec changes, window changes and invalidateAllBuffers all cut off
// the proxies still outstanding. Released proxies go back to a pool in the output and are handed
// out again under a new id. The fixture shares one output and one codec, whose reference count the
// tests follow.
constexpr int kSerial = 7;

// Owns one output bound to one recording codec. Two references to the codec exist after SetUp, the
// test's and the output's, and the codec is destroyed when both are gone.
class VoutProxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        vout_.reset(SDL_VoutAndroid_CreateForANativeWindow());
        ASSERT_TRUE(vout_);
        codec_ = new RecordingCodec(kSerial, &destroyed_);
        SDL_VoutAndroid_setAMediaCodec(vout_.get(), codec_->get());
    }

    void TearDown() override
    {
        // The output goes first, so its reference is dropped while destroyed_ still exists to be
        // written. If the test already gave up its own reference, the codec is gone by now and
        // codec_ must not be touched.
        vout_.reset();
        if (!destroyed_)
            SDL_AMediaCodec_decreaseReference(codec_->get());
    }

    SDL_AMediaCodecBufferProxy *obtain(int serial, int index, uint32_t flags = 0)
    {
        // The presentation time follows from the index, so index 2 gives 2000 us and a reused
        // proxy shows whether its info was replaced.
        const SDL_AMediaCodecBufferInfo i = info(index * 1000, flags);
        return SDL_VoutAndroid_obtainBufferProxy(vout_.get(), serial, index, &i);
    }
    int release(SDL_AMediaCodecBufferProxy **proxy, bool render)
    {
        return SDL_VoutAndroid_releaseBufferProxyP(vout_.get(), proxy, render);
    }

    VoutPtr vout_;
    RecordingCodec *codec_ = nullptr;  // the test's reference, dropped in TearDown
    // Set when the codec is destroyed; it decides whether TearDown still has a reference to drop.
    std::atomic<bool> destroyed_{false};
};

// What one release gives the codec, by the proxy's state.
TEST_F(VoutProxy, ReleaseReachesTheCodecOnlyForCurrentBuffers)
{
    enum Setup { kCurrent, kStaleSerial, kFake, kInvalidated, kNoCodec, kNoBuffer, kRefused };
    const struct {
        const char *name;
        Setup setup;
        bool render;
        // What the release returns. Skipping the codec counts as success, so only a refusal by the
        // codec itself gives -1.
        int result;
        std::vector<Release> releases;
    } cases[] = {
        {"current, rendered", kCurrent, true, 0, {{3, true}}},
        {"current, dropped", kCurrent, false, 0, {{3, false}}},
        {"stale serial", kStaleSerial, true, 0, {}},
        {"fake frame", kFake, true, 0, {}},
        {"invalidated", kInvalidated, true, 0, {}},
        {"no codec", kNoCodec, true, 0, {}},
        {"no buffer", kNoBuffer, true, 0, {}},
        {"codec refused", kRefused, true, -1, {{3, true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCodec *codec = new RecordingCodec(kSerial);
        // Takes the place of the fixture's codec, so each case starts with an empty list of
        // releases.
        SDL_VoutAndroid_setAMediaCodec(vout_.get(), c.setup == kNoCodec ? nullptr : codec->get());
        // A stale proxy carries serial 6 while the codec is at 7; index -1 stands for a proxy
        // without a codec buffer.
        SDL_AMediaCodecBufferProxy *proxy = obtain(c.setup == kStaleSerial ? kSerial - 1 : kSerial,
                                                   c.setup == kNoBuffer ? -1 : 3,
                                                   c.setup == kFake ? FAKE_FRAME_FLAG : 0);
        ASSERT_TRUE(proxy);
        // Must come after the obtain, as invalidation affects proxies already handed out and not
        // later ones.
        if (c.setup == kInvalidated)
            SDL_VoutAndroid_invalidateAllBuffers(vout_.get());
        if (c.setup == kRefused)
            codec->set_release_result(SDL_AMEDIA_ERROR_UNKNOWN);
        EXPECT_EQ(release(&proxy, c.render), c.result);
        EXPECT_EQ(proxy, nullptr);
        // Read before buffer 4 is released below, which would add an entry in most cases.
        EXPECT_EQ(codec->releases(), c.releases);
        // Given back either way: the next obtain reuses it.
        codec->set_release_result(0);
        SDL_AMediaCodecBufferProxy *again = obtain(kSerial, 4);
        EXPECT_EQ(again->buffer_index, 4);
        EXPECT_EQ(release(&again, false), 0);
        // Both the output's and the test's references have to go, or the codec of this case would
        // leak.
        SDL_VoutAndroid_setAMediaCodec(vout_.get(), nullptr);
        SDL_AMediaCodec_decreaseReference(codec->get());
    }
}

TEST_F(VoutProxy, NullArgumentsGiveNothing)
{
    EXPECT_EQ(release(nullptr, true), 0);
    SDL_AMediaCodecBufferProxy *none = nullptr;
    EXPECT_EQ(release(&none, true), 0);
    const SDL_AMediaCodecBufferInfo i = info(0);
    EXPECT_EQ(SDL_VoutAndroid_obtainBufferProxy(nullptr, kSerial, 0, &i), nullptr);
    EXPECT_EQ(SDL_VoutAndroid_obtainBufferProxy(vout_.get(), kSerial, 0, nullptr), nullptr);
    SDL_AMediaCodecBufferProxy *proxy = obtain(kSerial, 1);
    SDL_AMediaCodecBufferProxy *copy = proxy;
    // Without an output the variable is cleared but the proxy itself stays untouched, so proxy can
    // still be released properly below.
    EXPECT_EQ(SDL_VoutAndroid_releaseBufferProxyP(nullptr, &copy, true), 0);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(release(&proxy, true), 0);
    EXPECT_EQ(codec_->releases(), (std::vector<Release>{{1, true}}));
}

TEST_F(VoutProxy, SecondReleaseThroughAnotherVariableDoesNothing)
{
    SDL_AMediaCodecBufferProxy *proxy = obtain(kSerial, 5);
    SDL_AMediaCodecBufferProxy *alias = proxy;
    EXPECT_EQ(release(&proxy, true), 0);
    // The variable still points at the pooled record, so the record itself has to remember that it
    // was released; clearing the caller's pointer is not enough.
    EXPECT_EQ(release(&alias, true), 0);
    EXPECT_EQ(alias, nullptr);
    EXPECT_EQ(codec_->releases(), (std::vector<Release>{{5, true}}));
    // Pooled once, so handed out once.
    SDL_AMediaCodecBufferProxy *a = obtain(kSerial, 6);
    SDL_AMediaCodecBufferProxy *b = obtain(kSerial, 7);
    // Had the second release pooled the record again, both obtains would return the same address.
    EXPECT_NE(a, b);
    EXPECT_EQ(release(&a, false), 0);
    EXPECT_EQ(release(&b, false), 0);
    EXPECT_EQ(codec_->releases(), (std::vector<Release>{{5, true}, {6, false}, {7, false}}));
}

TEST_F(VoutProxy, ReusedProxyGetsANewId)
{
    SDL_AMediaCodecBufferProxy *first = obtain(kSerial, 1);
    // Kept for comparing addresses, since the release sets first to null.
    const SDL_AMediaCodecBufferProxy *record = first;
    const int32_t first_id = first->buffer_id;
    ASSERT_EQ(release(&first, false), 0);
    SDL_AMediaCodecBufferProxy *second = obtain(kSerial + 1, 2, 0);
    EXPECT_EQ(second, record);
    // The address alone cannot tell two uses of a record apart, the id can.
    EXPECT_EQ(second->buffer_id, first_id + 1);
    EXPECT_EQ(second->buffer_index, 2);
    EXPECT_EQ(second->acodec_serial, kSerial + 1);
    EXPECT_EQ(second->buffer_info.presentation_time_us, 2000);
    EXPECT_EQ(release(&second, false), 0);
}

TEST_F(VoutProxy, ManyOutstandingProxiesStayDistinct)
{
    std::vector<SDL_AMediaCodecBufferProxy *> proxies;
    std::set<SDL_AMediaCodecBufferProxy *> distinct;
    std::set<int32_t> ids;
    for (int i = 0; i < 100; i++) {
        proxies.push_back(obtain(kSerial, i));
        ASSERT_TRUE(proxies.back());
        distinct.insert(proxies.back());
        ids.insert(proxies.back()->buffer_id);
    }
    EXPECT_EQ(distinct.size(), 100u);
    // Ids are distinct across records too, not just across the uses of one.
    EXPECT_EQ(ids.size(), 100u);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(release(&proxies[i], true), 0);
    // The codec was flushed: the rest give nothing back.
    SDL_VoutAndroid_invalidateAllBuffers(vout_.get());
    for (int i = 50; i < 100; i++)
        EXPECT_EQ(release(&proxies[i], true), 0);
    // Buffers 0 to 49 reached the codec; 50 to 99 were cut off by the invalidation although their
    // serial still matched.
    EXPECT_EQ(codec_->releases().size(), 50u);
}

TEST_F(VoutProxy, SerialRenewedByAFlushMakesOlderBuffersStale)
{
    SDL_AMediaCodecBufferProxy *old_buffer = obtain(kSerial, 1);
    // Nothing invalidates here: the older buffer is turned away purely because its serial 7 no
    // longer equals the codec's 8.
    codec_->set_serial(kSerial + 1);
    SDL_AMediaCodecBufferProxy *new_buffer = obtain(kSerial + 1, 1);
    EXPECT_EQ(release(&old_buffer, true), 0);
    EXPECT_EQ(release(&new_buffer, true), 0);
    // Both proxies name index 1, so letting the old one through would give that index back twice.
    EXPECT_EQ(codec_->releases(), (std::vector<Release>{{1, true}}));
}

TEST_F(VoutProxy, CodecChangeHoldsOneReferenceAndInvalidates)
{
    EXPECT_EQ(codec_->refs(), 2);
    EXPECT_EQ(SDL_VoutAndroid_peekAMediaCodec(vout_.get()), codec_->get());
    SDL_VoutAndroid_setAMediaCodec(vout_.get(), codec_->get());
    // Setting the codec already in use must not add a reference, or the codec would never be
    // destroyed.
    EXPECT_EQ(codec_->refs(), 2);

    SDL_AMediaCodecBufferProxy *proxy = obtain(kSerial, 2);
    std::atomic<bool> other_destroyed{false};
    RecordingCodec *other = new RecordingCodec(kSerial, &other_destroyed);
    SDL_VoutAndroid_setAMediaCodec(vout_.get(), other->get());
    EXPECT_EQ(codec_->refs(), 1);
    EXPECT_EQ(other->refs(), 2);
    // Same serial, other codec: the old buffer must not reach it.
    EXPECT_EQ(release(&proxy, true), 0);
    EXPECT_TRUE(other->releases().empty());
    EXPECT_TRUE(codec_->releases().empty());

    // The output's reference is the last one: freeing it destroys the codec.
    SDL_AMediaCodec_decreaseReference(other->get());
    EXPECT_FALSE(other_destroyed);
    // Freed inside the test because other_destroyed is a local, which must outlive the codec that
    // writes to it.
    vout_.reset();
    EXPECT_TRUE(other_destroyed);
}

TEST_F(VoutProxy, OutputDropsItsCodecReferenceWhenFreed)
{
    SDL_AMediaCodec *codec = codec_->get();
    SDL_AMediaCodec_decreaseReferenceP(&codec);
    EXPECT_EQ(codec, nullptr);
    EXPECT_FALSE(destroyed_);
    // The output now holds the last reference, so clearing its codec destroys it. TearDown sees
    // destroyed_ and leaves codec_ alone.
    SDL_VoutAndroid_setAMediaCodec(vout_.get(), nullptr);
    EXPECT_TRUE(destroyed_);
    EXPECT_EQ(SDL_VoutAndroid_peekAMediaCodec(vout_.get()), nullptr);
}

TEST_F(VoutProxy, WindowChangesInvalidate)
{
    // Held by the test through a plain pointer; its one reference is given back at the end, after
    // the output has let go of the window.
    ANativeWindow *window = standin_native_window_create(16, 16, WINDOW_FORMAT_RGBX_8888);
    // A new window or none again invalidates; the same window does not.
    const struct {
        ANativeWindow *next;
        bool invalidates;
    } steps[] = {{window, true}, {window, false}, {nullptr, true}, {nullptr, true}};
    for (const auto &step : steps) {
        SDL_AMediaCodecBufferProxy *proxy = obtain(kSerial, 1);
        SDL_VoutAndroid_SetNativeWindow(vout_.get(), step.next);
        // Taken after the window change, so the difference is down to this one release.
        const size_t before = codec_->releases().size();
        EXPECT_EQ(release(&proxy, true), 0);
        EXPECT_EQ(codec_->releases().size(), before + (step.invalidates ? 0 : 1));
    }
    ANativeWindow_release(window);
}

}  // namespace
