// Picture queueing without the refresh thread: overlays made per slot by
// size and format, the size messages, the first-picture message, skipped
// pictures and the end on abort. The test plays the consumer by advancing
// the ring itself.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <thread>
#include <vector>

#include "engine/ff_msg_queue.h"
#include "engine/ff_video.h"
#include "kxtest.h"
#include "platform/sdl_fourcc.h"
#include "platform/sdl_vout_overlay_ffmpeg.h"
#include "video_support.h"

namespace {

using kxvideo::VideoRig;

struct Size {
    int width, height;
    bool operator==(const Size &o) const { return width == o.width && height == o.height; }
};

std::vector<Size> size_messages(VideoRig &rig)
{
    std::vector<Size> out;
    for (const auto &m : rig.messages_of(FFP_MSG_VIDEO_SIZE_CHANGED))
        out.push_back({m.param1, m.param2});
    return out;
}

// Each slot compares a picture with the one it held before: the start and
// every size change post the size once per slot that takes a picture of the
// new size; a format change alone makes a new overlay without a message.
TEST(QueuePicture, OverlaysAndSizeMessagesPerSlot)
{
    VideoRig rig(3);
    FrameQueue *pictq = &rig.is()->picture_frames;
    const struct {
        int width, height, format;
        bool new_overlay;
        bool size_message;
    } steps[] = {
        {64, 48, AV_PIX_FMT_YUV420P, true, true},    // slot 0
        {64, 48, AV_PIX_FMT_YUV420P, true, true},    // slot 1
        {64, 48, AV_PIX_FMT_YUV420P, true, true},    // slot 2
        {64, 48, AV_PIX_FMT_YUV420P, false, false},  // slot 0 again: reused
        {32, 32, AV_PIX_FMT_YUV420P, true, true},    // slot 1
        {32, 32, AV_PIX_FMT_YUV444P, true, true},    // slot 2 held 64x48
        {32, 32, AV_PIX_FMT_YUV444P, true, true},    // slot 0 held 64x48
        {32, 32, AV_PIX_FMT_YUV444P, true, false},   // slot 1 held 32x32 yuv420p: format only
        {32, 32, AV_PIX_FMT_YUV444P, false, false},  // slot 2: same
    };
    int n = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE(n);
        const int creations = rig.out().creations();
        const size_t messages = size_messages(rig).size();
        QueuedFrame *slot = &pictq->slots[pictq->write_index];
        SDL_VoutOverlay *before = slot->overlay;
        ASSERT_EQ(rig.queue(n, n * 0.04, 0.04, -1, s.width, s.height, s.format), 0);
        EXPECT_EQ(rig.out().creations() - creations, s.new_overlay ? 1 : 0);
        if (!s.new_overlay) {
            EXPECT_EQ(slot->overlay, before);
        }
        ASSERT_NE(slot->overlay, nullptr);
        EXPECT_EQ(slot->overlay->kind, SDL_VoutFFmpeg_OverlayKind());
        EXPECT_EQ(slot->overlay->w, s.width);
        EXPECT_EQ(slot->overlay->h, s.height);
        EXPECT_EQ(slot->allocated, 1);
        const std::vector<Size> sizes = size_messages(rig);
        ASSERT_EQ(sizes.size() - messages, s.size_message ? 1u : 0u);
        if (s.size_message) {
            EXPECT_EQ(sizes.back(), (Size{s.width, s.height}));
        }
        // The queued slot carries the picture's own timing.
        EXPECT_DOUBLE_EQ(slot->pts, n * 0.04);
        EXPECT_EQ(slot->serial, rig.is()->video_packets.serial.load());
        // Free a slot for the next step as the refresh thread would.
        if (pictq->size == pictq->max_size) {
            ffp_frame_queue_next(pictq);
            if (!pictq->read_index_shown)
                ffp_frame_queue_next(pictq);
            ffp_frame_queue_next(pictq);
        }
        n++;
    }
    EXPECT_EQ(rig.count(FFP_MSG_VIDEO_DECODED_START), 1);
    EXPECT_EQ(rig.is()->video_decoder.first_frame_decoded, 1);
}

// The engine asks overlays in "overlay-format"; a yuv420p picture in an
// I420 overlay is shown from the decoded frame itself, its aspect ratio
// copied. The exported entry behaves the same.
TEST(QueuePicture, OverlayInTheOptionsFormatWithTheFramesAspect)
{
    const struct {
        uint32_t format;
        bool by_reference;
    } cases[] = {{SDL_FCC_I420, true}, {SDL_FCC_RV32, false}, {SDL_FCC_YV12, true}};
    for (const auto &c : cases) {
        VideoRig rig(3);
        rig.ffp()->overlay_format = c.format;
        AVFrame *f = kxvideo::make_picture(64, 48, AV_PIX_FMT_YUV420P, 7);
        f->sample_aspect_ratio = {4, 3};
        ASSERT_EQ(ffp_queue_picture(rig.ffp(), f, 0.5, 0.04, 1234, rig.is()->video_packets.serial), 0);
        const QueuedFrame &slot = rig.is()->picture_frames.slots[0];
        ASSERT_NE(slot.overlay, nullptr);
        EXPECT_EQ(rig.out().vout()->overlay_format, c.format);
        EXPECT_EQ(slot.overlay->format, c.format);
        EXPECT_EQ(slot.overlay->pixels[0] == f->data[0], c.by_reference);
        EXPECT_EQ(slot.overlay->sar_num, 4);
        EXPECT_EQ(slot.overlay->sar_den, 3);
        EXPECT_EQ(slot.sar.num, 4);
        EXPECT_EQ(slot.pos, 1234);
        EXPECT_EQ(rig.is()->picture_frames.size, 1);
        av_frame_free(&f);
    }
}

// A picture whose overlay cannot be made (none, or too narrow), or whose
// fill fails, is skipped with its log line; the next one tries again.
TEST(QueuePicture, PicturesWithoutAUsableOverlayAreSkipped)
{
    const struct {
        const char *what;
        std::function<SDL_VoutOverlay *(int, int, int, SDL_Vout *)> create;
        const char *log;
    } cases[] = {
        {"no overlay", [](int, int, int, SDL_Vout *) -> SDL_VoutOverlay * { return nullptr; },
         "does not support an image"},
        {"first pitch narrower than the picture",
         [](int w, int h, int fmt, SDL_Vout *v) {
             SDL_VoutOverlay *o = SDL_VoutFFmpeg_CreateOverlay(w, h, fmt, v);
             if (o)
                 o->pitches[0] = static_cast<uint16_t>(w - 1);
             return o;
         },
         "does not support an image"},
        {"fill fails (overlay of another size)",
         [](int w, int h, int fmt, SDL_Vout *v) { return SDL_VoutFFmpeg_CreateOverlay(w + 16, h, fmt, v); },
         "Cannot initialize the conversion context"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kxtest::LogCapture log;
        VideoRig rig(3);
        rig.out().create = c.create;
        EXPECT_EQ(rig.queue(1, 0.0), 0);
        EXPECT_EQ(rig.queue(2, 0.04), 0);
        EXPECT_EQ(rig.is()->picture_frames.size, 0);
        EXPECT_EQ(rig.out().creations(), c.log[0] == 'C' ? 1 : 2);
        EXPECT_GE(log.count("", c.log), 1u);
        EXPECT_EQ(rig.count(FFP_MSG_VIDEO_DECODED_START), 0);
        // Once overlays can be made again, pictures are queued.
        rig.out().create = nullptr;
        rig.is()->picture_frames.slots[0].allocated = 0;
        EXPECT_EQ(rig.queue(3, 0.08), 0);
        EXPECT_EQ(rig.is()->picture_frames.size, 1);
        EXPECT_EQ(rig.count(FFP_MSG_VIDEO_DECODED_START), 1);
    }
}

// An aborted video queue ends the caller's loop, also while it waits for a
// slot.
TEST(QueuePicture, AbortEndsQueueing)
{
    VideoRig rig(3);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(rig.queue(i, i * 0.04), 0);
    int result = 0;
    std::thread producer([&] { result = rig.queue(3, 0.12); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ffp_packet_queue_abort(&rig.is()->video_packets);
    ffp_frame_queue_signal(&rig.is()->picture_frames);
    producer.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(rig.queue(4, 0.16), -1);
    EXPECT_EQ(rig.is()->picture_frames.size, 3);
}

}  // namespace
