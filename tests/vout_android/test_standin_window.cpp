// The stand-in window's locked buffers, as the copy path relies on them:
// strides past the width, the YV12 layout's size, and misuse caught.

#include <gtest/gtest.h>
#include <standin_native_window.h>

#include <errno.h>
#include <string.h>

#include "vout_support.h"

namespace {

using kxvout::Posted;
using kxvout::WindowPtr;

TEST(StandinWindow, LockedBuffersHaveTheGeometryAndAStrideAboveTheWidth)
{
    const struct {
        int32_t width, height, format;
        // The expected strides are the next multiple of 32 strictly above the width: 63 gives 64,
        // but 64 gives 96. Code that takes the width for the line length therefore goes wrong
        // here.
        int32_t stride;
        // Whole buffer in bytes, padding included. For 100 x 76 in YV12 that is 9728 for Y plus 2
        // * 2432 for the chroma planes, 14592 in all.
        size_t size;
    } cases[] = {
        {64, 16, WINDOW_FORMAT_RGBX_8888, 96, 96 * 4 * 16},
        {1280, 720, WINDOW_FORMAT_RGBA_8888, 1312, 1312 * 4 * 720},
        {63, 15, WINDOW_FORMAT_RGB_565, 64, 64 * 2 * 15},
        // Y, then V and U of ALIGN(stride / 2, 16) x height / 2.
        {100, 76, STANDIN_WINDOW_FORMAT_YV12, 128, 128 * 76 + 2 * 64 * 38},
        {40, 10, STANDIN_WINDOW_FORMAT_YV12, 64, 64 * 10 + 2 * 32 * 5},
    };
    for (const auto &c : cases) {
        WindowPtr window(standin_native_window_create(c.width, c.height, c.format));
        ANativeWindow_Buffer buffer;
        ASSERT_EQ(ANativeWindow_lock(window.get(), &buffer, nullptr), 0);
        EXPECT_EQ(buffer.width, c.width);
        EXPECT_EQ(buffer.height, c.height);
        EXPECT_EQ(buffer.format, c.format);
        EXPECT_EQ(buffer.stride, c.stride);
        EXPECT_EQ(standin_native_window_buffer_size(c.width, c.height, c.format), c.size);
        // Writing the whole computed size and still having no violation shows that the size does
        // not reach past the real end.
        memset(buffer.bits, 0x11, c.size);
        ASSERT_EQ(ANativeWindow_unlockAndPost(window.get()), 0);
        Posted posted(window.get());
        ASSERT_TRUE(posted.ok);
        EXPECT_EQ(posted.size, c.size);
        EXPECT_EQ(posted.bytes[c.size - 1], 0x11);
        EXPECT_EQ(standin_native_window_violations(window.get()), 0);
    }
}

TEST(StandinWindow, MisuseFailsAndIsCounted)
{
    WindowPtr window(standin_native_window_create(32, 8, WINDOW_FORMAT_RGBX_8888));
    ANativeWindow_Buffer buffer, second;
    EXPECT_EQ(ANativeWindow_unlockAndPost(window.get()), -EINVAL);
    ASSERT_EQ(ANativeWindow_lock(window.get(), &buffer, nullptr), 0);
    // A lock while the buffer is held fails and leaves the first lock in force, so buffer.bits
    // stays usable below.
    EXPECT_EQ(ANativeWindow_lock(window.get(), &second, nullptr), -EINVAL);
    // One byte past the buffer's end: the post is refused.
    static_cast<uint8_t *>(buffer.bits)[standin_native_window_buffer_size(32, 8, WINDOW_FORMAT_RGBX_8888)] = 0;
    EXPECT_EQ(ANativeWindow_unlockAndPost(window.get()), -EINVAL);
    EXPECT_EQ(standin_native_window_posted(window.get()), 0);
    // One each for the unlock without a lock, the second lock and the write past the end.
    EXPECT_EQ(standin_native_window_violations(window.get()), 3);
    // Unlocked all the same.
    ASSERT_EQ(ANativeWindow_lock(window.get(), &buffer, nullptr), 0);
    // The buffer comes filled with a known byte on locking, so tests can tell bytes that were
    // never written.
    EXPECT_EQ(static_cast<uint8_t *>(buffer.bits)[0], STANDIN_WINDOW_FILL);
    EXPECT_EQ(ANativeWindow_unlockAndPost(window.get()), 0);
}

TEST(StandinWindow, FailSwitches)
{
    WindowPtr window(standin_native_window_create(32, 8, WINDOW_FORMAT_RGBX_8888));
    ANativeWindow_Buffer buffer;
    const StandinWindowCall calls[] = {STANDIN_WINDOW_GET_WIDTH, STANDIN_WINDOW_GET_HEIGHT,
                                       STANDIN_WINDOW_GET_FORMAT, STANDIN_WINDOW_SET_GEOMETRY,
                                       STANDIN_WINDOW_LOCK};
    for (StandinWindowCall call : calls)
        standin_native_window_fail(window.get(), call, -5);
    EXPECT_EQ(ANativeWindow_getWidth(window.get()), -5);
    EXPECT_EQ(ANativeWindow_getHeight(window.get()), -5);
    EXPECT_EQ(ANativeWindow_getFormat(window.get()), -5);
    // The refused geometry must leave the window as it was, which the width of 32 read further
    // down confirms.
    EXPECT_EQ(ANativeWindow_setBuffersGeometry(window.get(), 16, 4, 0), -5);
    EXPECT_EQ(ANativeWindow_lock(window.get(), &buffer, nullptr), -5);
    for (StandinWindowCall call : calls) {
        // Calls are counted even when they are made to fail.
        EXPECT_EQ(standin_native_window_calls(window.get(), call), 1) << call;
        standin_native_window_fail(window.get(), call, 0);
    }
    EXPECT_EQ(ANativeWindow_getWidth(window.get()), 32);
    // A failing post still unlocks.
    standin_native_window_fail(window.get(), STANDIN_WINDOW_UNLOCK_AND_POST, -5);
    ASSERT_EQ(ANativeWindow_lock(window.get(), &buffer, nullptr), 0);
    EXPECT_EQ(ANativeWindow_unlockAndPost(window.get()), -5);
    // This lock succeeds only because the failed post released the buffer; the one post counted at
    // the end is the one that follows it.
    EXPECT_EQ(ANativeWindow_lock(window.get(), &buffer, nullptr), 0);
    standin_native_window_fail(window.get(), STANDIN_WINDOW_UNLOCK_AND_POST, 0);
    EXPECT_EQ(ANativeWindow_unlockAndPost(window.get()), 0);
    EXPECT_EQ(standin_native_window_posted(window.get()), 1);
    EXPECT_EQ(standin_native_window_violations(window.get()), 0);
}

}  // namespace
