// Frame rings: a producer and a consumer thread, keep-last, release of the
// slots' frames and overlays, and aborts that end blocked waits.

#include <gtest/gtest.h>

#include <math.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "engine/ff_frame_queue.h"
#include "engine/ff_packet_queue.h"
#include "platform/sdl_vout.h"

namespace {

using std::chrono::milliseconds;

// A packet queue (started) and a ring bound to it.
struct Ring {
    PacketQueue packets;
    FrameQueue frames;
    Ring(int max_size, int keep_last)
    {
        EXPECT_EQ(ffp_packet_queue_init(&packets), 0);
        ffp_packet_queue_start(&packets);
        EXPECT_EQ(ffp_frame_queue_init(&frames, &packets, max_size, keep_last), 0);
    }
    ~Ring()
    {
        ffp_frame_queue_destroy(&frames);
        ffp_packet_queue_destroy(&packets);
    }
    void abort()
    {
        ffp_packet_queue_abort(&packets);
        ffp_frame_queue_signal(&frames);
    }
};

// Writes frame number n into the next writable slot: a real frame with its
// own buffers, so a slot that is never released shows up under ASan.
bool produce(FrameQueue *f, int n)
{
    QueuedFrame *slot = ffp_frame_queue_peek_writable(f);
    if (!slot)
        return false;
    AVFrame *frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_GRAY8;
    frame->width = 16;
    frame->height = 2;
    EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
    frame->data[0][0] = (uint8_t)n;
    av_frame_move_ref(slot->frame, frame);
    av_frame_free(&frame);
    slot->pts = n * 0.04;
    slot->serial = n;
    slot->pos = n;
    ffp_frame_queue_push(f);
    return true;
}

struct ThreadedCase {
    int max_size;
    int keep_last;
};

TEST(FrameQueue, ProducerAndConsumerThreadsPassEveryFrameInOrder)
{
    constexpr int kFrames = 300;
    const ThreadedCase cases[] = {{1, 0}, {2, 1}, {3, 1}, {9, 1}, {16, 0}, {16, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "max_size " << c.max_size << " keep_last " << c.keep_last);
        Ring ring(c.max_size, c.keep_last);
        std::atomic<int> max_seen_size{0};
        auto producer = std::async(std::launch::async, [&] {
            for (int n = 0; n < kFrames; n++) {
                if (!produce(&ring.frames, n))
                    return n;
                max_seen_size = std::max(max_seen_size.load(), ring.frames.size.load());
            }
            return kFrames;
        });

        // Should the producer stall, the abort ends the consumer's wait.
        std::promise<void> done;
        auto watchdog = std::async(std::launch::async, [&ring, finished = done.get_future()] {
            if (finished.wait_for(std::chrono::seconds(10)) == std::future_status::timeout)
                ring.abort();
        });

        std::vector<int> got;
        int last_shown = -1;
        bool keep_last_held = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((int)got.size() < kFrames && std::chrono::steady_clock::now() < deadline) {
            QueuedFrame *slot = ffp_frame_queue_peek_readable(&ring.frames);
            if (!slot) {
                ADD_FAILURE() << "peek_readable gave no frame";
                break;
            }
            got.push_back(slot->serial);
            EXPECT_EQ(slot->frame->data[0][0], (uint8_t)slot->serial);
            EXPECT_DOUBLE_EQ(slot->pts, slot->serial * 0.04);
            ffp_frame_queue_next(&ring.frames);
            if (c.keep_last) {
                // The frame just consumed stays in its slot as the last shown.
                QueuedFrame *last = ffp_frame_queue_peek_last(&ring.frames);
                keep_last_held = keep_last_held && last->serial == got.back() && last->frame->buf[0];
                last_shown = last->serial;
            }
        }
        if ((int)got.size() < kFrames)
            ring.abort();  // releases a producer stuck on a full ring
        done.set_value();
        watchdog.wait();
        ASSERT_EQ(producer.wait_for(milliseconds(5000)), std::future_status::ready);
        EXPECT_EQ(producer.get(), kFrames);
        ASSERT_EQ((int)got.size(), kFrames);
        for (int n = 0; n < kFrames; n++)
            ASSERT_EQ(got[n], n);
        EXPECT_LE(max_seen_size.load(), ring.frames.max_size);
        if (c.keep_last) {
            EXPECT_TRUE(keep_last_held);
            EXPECT_EQ(last_shown, kFrames - 1);
            EXPECT_EQ(ffp_frame_queue_nb_remaining(&ring.frames), 0);
            EXPECT_EQ(ring.frames.size, 1) << "the last frame stays shown";
        } else {
            EXPECT_EQ(ring.frames.size, 0);
        }
    }
}

TEST(FrameQueue, KeepLastHoldsTheShownFrameUntilTheNextAdvance)
{
    struct Case {
        int keep_last;
        // remaining frames, and whether frame 0 still holds its buffers,
        // after each of three advances
        std::vector<int> remaining;
        std::vector<bool> frame0_held;
    };
    const Case cases[] = {
        {1, {2, 1, 0}, {true, false, false}},
        {0, {2, 1, 0}, {false, false, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keep_last);
        Ring ring(3, c.keep_last);
        for (int n = 0; n < 3; n++)
            ASSERT_TRUE(produce(&ring.frames, n));
        EXPECT_EQ(ffp_frame_queue_nb_remaining(&ring.frames), 3);
        QueuedFrame *slot0 = ffp_frame_queue_peek(&ring.frames);
        EXPECT_EQ(slot0->serial, 0);
        EXPECT_EQ(ffp_frame_queue_peek_next(&ring.frames)->serial, 1);
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            ffp_frame_queue_next(&ring.frames);
            EXPECT_EQ(ffp_frame_queue_nb_remaining(&ring.frames), c.remaining[i]);
            EXPECT_EQ(slot0->frame->buf[0] != nullptr, c.frame0_held[i]);
            if (c.remaining[i] > 0) {
                EXPECT_EQ(ffp_frame_queue_peek(&ring.frames)->serial, i + 1);
            }
        }
    }
}

TEST(FrameQueue, KeepLastRingHasRoomForOneMoreThanTheShownFrame)
{
    // A keep-last ring of one slot could never take a second frame while
    // the first stays shown; it is given two.
    Ring ring(1, 1);
    EXPECT_EQ(ring.frames.max_size, 2);
    ASSERT_TRUE(produce(&ring.frames, 0));
    ffp_frame_queue_next(&ring.frames);  // shown
    ASSERT_TRUE(produce(&ring.frames, 1));
    EXPECT_EQ(ffp_frame_queue_nb_remaining(&ring.frames), 1);
}

// The read thread's end check counts the frames not yet shown while the
// refresh thread shows them. The two threads are ordered here by relaxed
// flags only, which order nothing for ThreadSanitizer: a count kept in plain
// fields is reported as a race, whatever the timing. The counting thread
// counts before and after the other has shown: a count that follows the
// show always meets the show's write, where a show that follows a count
// may not see that read (the sanitizer keeps a few earlier accesses of each
// word, and the showing thread's own reads of the ring can displace it).
TEST(FrameQueue, UnshownCountIsReadableFromAnotherThreadWhileShowing)
{
    for (int keep_last : {1, 0}) {
        SCOPED_TRACE(keep_last);
        Ring ring(3, keep_last);
        ASSERT_TRUE(produce(&ring.frames, 0));
        ASSERT_TRUE(produce(&ring.frames, 1));
        std::atomic<int> counted{0};
        std::atomic<int> shown{0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto wait_for = [&deadline](const std::atomic<int> &flag) {
            while (!flag.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        };
        std::thread observer([&] {
            EXPECT_EQ(ffp_frame_queue_nb_remaining(&ring.frames), 2);
            counted.store(1, std::memory_order_relaxed);
            wait_for(shown);
            EXPECT_EQ(ffp_frame_queue_nb_remaining(&ring.frames), 1);
        });
        wait_for(counted);
        ffp_frame_queue_next(&ring.frames);
        shown.store(1, std::memory_order_relaxed);
        EXPECT_EQ(ffp_frame_queue_nb_remaining(&ring.frames), 1);
        observer.join();
    }
}

struct BlockedCase {
    const char *name;
    bool writer;  // else a reader
};

TEST(FrameQueue, AbortOfThePacketQueueReleasesABlockedWaiter)
{
    const BlockedCase cases[] = {{"writer on a full ring", true}, {"reader on an empty ring", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ring ring(3, 1);
        if (c.writer) {
            for (int n = 0; n < 3; n++)
                ASSERT_TRUE(produce(&ring.frames, n));
        }
        auto waiter = std::async(std::launch::async, [&] {
            return c.writer ? ffp_frame_queue_peek_writable(&ring.frames)
                            : ffp_frame_queue_peek_readable(&ring.frames);
        });
        EXPECT_EQ(waiter.wait_for(milliseconds(100)), std::future_status::timeout) << "did not block";
        ring.abort();
        ASSERT_EQ(waiter.wait_for(milliseconds(2000)), std::future_status::ready);
        EXPECT_EQ(waiter.get(), nullptr);
        // Once aborted, no wait starts at all.
        EXPECT_EQ(ffp_frame_queue_peek_writable(&ring.frames), nullptr);
        EXPECT_EQ(ffp_frame_queue_peek_readable(&ring.frames), nullptr);
    }
}

// A writer of the serial given, started on its own thread; it must block on
// the full ring until release() runs, then end within the bound (else the
// ring is aborted, so that the test fails rather than hangs).
struct SerialWriter {
    Ring &ring;
    int stale = -1;
    std::future<QueuedFrame *> done;
    SerialWriter(Ring &r, int serial) : ring(r)
    {
        done = std::async(std::launch::async, [this, serial] {
            return ffp_frame_queue_peek_writable_serial(&ring.frames, serial, &stale);
        });
    }
    bool blocks() { return done.wait_for(milliseconds(100)) == std::future_status::timeout; }
    bool ends()
    {
        const bool ended = done.wait_for(milliseconds(5000)) == std::future_status::ready;
        if (!ended)
            ring.abort();
        return ended;
    }
};

// A writer whose frame is of an older serial than its packet queue (a seek
// came meanwhile) does not wait on a full ring: the seek's signal releases
// it with no slot and the stale mark; a writer of the current serial waits
// on, and a ring with room gives its slot to either.
TEST(FrameQueue, SeekReleasesAWriterOfTheOldSerialOnAFullRing)
{
    Ring ring(3, 1);
    for (int n = 0; n < 3; n++)
        ASSERT_TRUE(produce(&ring.frames, n));
    const int old_serial = ring.packets.serial;
    SerialWriter old_writer(ring, old_serial);
    EXPECT_TRUE(old_writer.blocks());
    ffp::packet_queue_put_flush(&ring.packets);
    ffp_frame_queue_signal(&ring.frames);
    ASSERT_TRUE(old_writer.ends());
    EXPECT_EQ(old_writer.done.get(), nullptr);
    EXPECT_EQ(old_writer.stale, 1);

    SerialWriter new_writer(ring, ring.packets.serial);
    EXPECT_TRUE(new_writer.blocks());
    ffp_frame_queue_next(&ring.frames);  // marks the first frame shown
    ffp_frame_queue_next(&ring.frames);  // frees its slot
    ASSERT_TRUE(new_writer.ends());
    EXPECT_NE(new_writer.done.get(), nullptr);
    EXPECT_EQ(new_writer.stale, 0);

    int stale = -1;
    EXPECT_NE(ffp_frame_queue_peek_writable_serial(&ring.frames, old_serial, &stale), nullptr);
    EXPECT_EQ(stale, 0);
}

int g_overlay_unrefs = 0;
int g_overlay_frees = 0;

SDL_VoutOverlay *counting_overlay()
{
    SDL_VoutOverlay *o = SDL_VoutOverlayAlloc(0);
    o->unref = [](SDL_VoutOverlay *) { g_overlay_unrefs++; };
    o->free = [](SDL_VoutOverlay *ov) {
        g_overlay_frees++;
        free(ov);
    };
    return o;
}

TEST(FrameQueue, AdvanceUnrefsOverlaysAndDestroyFreesThem)
{
    g_overlay_unrefs = 0;
    g_overlay_frees = 0;
    {
        Ring ring(3, 0);
        for (int i = 0; i < 3; i++)
            ring.frames.slots[i].overlay = counting_overlay();
        ASSERT_TRUE(produce(&ring.frames, 0));
        ASSERT_TRUE(produce(&ring.frames, 1));
        ffp_frame_queue_next(&ring.frames);
        EXPECT_EQ(g_overlay_unrefs, 1);
        EXPECT_EQ(g_overlay_frees, 0);
        // A queued subtitle is freed with its slot.
        ring.frames.slots[1].subtitle.num_rects = 1;
        ring.frames.slots[1].subtitle.rects = static_cast<AVSubtitleRect **>(av_mallocz(sizeof(AVSubtitleRect *)));
        ring.frames.slots[1].subtitle.rects[0] = static_cast<AVSubtitleRect *>(av_mallocz(sizeof(AVSubtitleRect)));
    }
    EXPECT_EQ(g_overlay_frees, 3);
}

TEST(FrameQueue, BadArgumentsAreRefused)
{
    PacketQueue packets;
    FrameQueue frames;
    EXPECT_EQ(ffp_frame_queue_init(nullptr, &packets, 3, 0), -1);
    EXPECT_EQ(ffp_frame_queue_init(&frames, nullptr, 3, 0), -1);
    // A ring never initialised answers without waiting.
    EXPECT_EQ(ffp_frame_queue_peek_writable(&frames), nullptr);
    EXPECT_EQ(ffp_frame_queue_peek_readable(&frames), nullptr);
    EXPECT_EQ(ffp_frame_queue_peek(&frames), nullptr);
    ffp_frame_queue_push(&frames);
    ffp_frame_queue_next(&frames);
    ffp_frame_queue_signal(&frames);
    EXPECT_EQ(ffp_frame_queue_nb_remaining(nullptr), 0);
    ffp_frame_queue_destroy(&frames);
    ffp_frame_queue_destroy(nullptr);

    // Sizes outside 1..16 are clamped.
    ASSERT_EQ(ffp_packet_queue_init(&packets), 0);
    for (int size : {-5, 0, 17, 1000}) {
        ASSERT_EQ(ffp_frame_queue_init(&frames, &packets, size, 0), 0);
        EXPECT_GE(frames.max_size, 1);
        EXPECT_LE(frames.max_size, FFP_FRAME_QUEUE_CAPACITY);
        ffp_frame_queue_destroy(&frames);
    }
    ffp_packet_queue_destroy(&packets);
}

}  // namespace
