// Packet queues: accounting, serials, abort, node recycling, and real
// refcounted packets read from a generated file (run under ASan).

#include <gtest/gtest.h>

extern "C" {
#include "libavformat/avformat.h"
}

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "engine/ff_packet_queue.h"
#include "kxtest.h"

namespace {

using std::chrono::milliseconds;

// av_packet_free drops the packet's reference on its payload as well as the struct, so a PacketPtr
// that goes out of scope with data still in it leaks nothing. It nulls only the local copy of the
// pointer, which is enough here.
struct PacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Payload byte i holds i modulo 256. A size of 0 still gives the packet a buffer of its own, and
// the duration is stored as given, negative values included, so tests can feed the queue raw
// values.
PacketPtr make_packet(int size, int64_t duration)
{
    PacketPtr pkt(av_packet_alloc());
    EXPECT_EQ(av_new_packet(pkt.get(), size), 0);
    for (int i = 0; i < size; i++)
        pkt->data[i] = (uint8_t)i;
    pkt->duration = duration;
    return pkt;
}

// A queue initialised for the test and destroyed after it.
struct Queue {
    PacketQueue q;
    // EXPECT rather than ASSERT, because ASSERT returns from the function on failure and gtest
    // does not allow that in a constructor.
    Queue() { EXPECT_EQ(ffp_packet_queue_init(&q), 0); }
    // Tests may return with packets still queued; destroy has to release those too.
    ~Queue() { ffp_packet_queue_destroy(&q); }
};

// The charged values are what this one packet adds to the queue's totals, without the share of the
// flush packet queued by the start.
struct AccountingCase {
    int size;
    int64_t duration;
    int charged_bytes;
    int64_t charged_duration;
};

// Compares the totals before the put, after it and after both gets. For {1000, 30} the start
// accounts for 112 bytes and duration 15, the put brings them to 1224 and 45, and the two gets
// must bring both back to 0.
TEST(PacketQueue, ChargesPayloadPlusNodeBytesAndAtLeastTheMinimumDuration)
{
    // Bytes are size + 112 and duration is the larger of the given one and 15: 0, -5 and INT64_MIN
    // are charged as 15, while 16 stays 16. The literals pin the constants, so changing either
    // constant makes the table fail.
    const AccountingCase cases[] = {
        {0, 0, 112, 15},    {1000, 0, 1112, 15}, {0, -5, 112, 15},   {1000, 30, 1112, 30},
        {1, 15, 113, 15},   {1000, 16, 1112, 16}, {0, INT64_MIN, 112, 15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " duration " << c.duration);
        Queue queue;
        ffp_packet_queue_start(&queue.q);  // the flush packet is charged too
        EXPECT_EQ(queue.q.packet_count, 1);
        EXPECT_EQ(queue.q.byte_size, FFP_PACKET_QUEUE_NODE_BYTES);
        EXPECT_EQ(queue.q.duration, FFP_PACKET_QUEUE_MIN_DURATION);

        PacketPtr pkt = make_packet(c.size, c.duration);
        ASSERT_EQ(ffp_packet_queue_put(&queue.q, pkt.get()), 0);
        EXPECT_EQ(pkt->buf, nullptr) << "the references moved into the queue";
        EXPECT_EQ(queue.q.packet_count, 2);
        EXPECT_EQ(queue.q.byte_size, FFP_PACKET_QUEUE_NODE_BYTES + c.charged_bytes);
        EXPECT_EQ(queue.q.duration, FFP_PACKET_QUEUE_MIN_DURATION + c.charged_duration);

        // Gets give back exactly what the puts charged.
        PacketPtr out(av_packet_alloc());
        // The gets pass 0 for blocking, so a lost packet shows up as a return of 0 instead of
        // hanging the test.
        EXPECT_EQ(ffp_packet_queue_get(&queue.q, out.get(), 0, nullptr), 1);
        EXPECT_TRUE(ffp_is_flush_packet(out.get()));
        EXPECT_EQ(ffp_packet_queue_get(&queue.q, out.get(), 0, nullptr), 1);
        EXPECT_EQ(out->size, c.size);
        // The minimum applies to the accounting alone: a packet put with duration -5 is charged 15
        // but comes out with -5.
        EXPECT_EQ(out->duration, c.duration);
        EXPECT_EQ(queue.q.packet_count, 0);
        EXPECT_EQ(queue.q.byte_size, 0);
        EXPECT_EQ(queue.q.duration, 0);
    }
}

// Puts a mix of packets and flushes, noting the serial expected for each, then takes them out and
// compares. The serial has to be stored with the packet at the put: by the time the first one is
// taken the queue is already at 4.
TEST(PacketQueue, FlushPacketsRaiseTheSerialAndTagTheirFollowers)
{
    Queue queue;
    PacketQueue *q = &queue.q;
    EXPECT_EQ(q->serial, 0);
    ffp_packet_queue_start(q);
    EXPECT_EQ(q->serial, 1);

    // Each step: what is put, and the serial the queue has afterwards.
    struct Step {
        bool flush;
        int serial_after;
    };
    // Starting from serial 1, a packet leaves it at 1, two flushes raise it to 2 and 3, two
    // packets stay at 3, a flush gives 4 and the last packet stays at 4.
    const Step steps[] = {{false, 1}, {true, 2}, {true, 3}, {false, 3}, {false, 3}, {true, 4}, {false, 4}};
    // Both lists begin with the start's own flush packet, so they hold eight entries for seven
    // steps.
    std::vector<int> expected_serials = {1};  // the start's flush packet
    std::vector<bool> expected_flush = {true};
    for (const auto &s : steps) {
        if (s.flush) {
            EXPECT_EQ(ffp::packet_queue_put_flush(q), 0);
        } else {
            PacketPtr pkt = make_packet(10, 1);
            EXPECT_EQ(ffp_packet_queue_put(q, pkt.get()), 0);
        }
        EXPECT_EQ(q->serial, s.serial_after);
        // A flush packet carries the serial it has just raised the queue to, not the one before
        // it, so one rule covers both kinds of step.
        expected_serials.push_back(s.serial_after);
        expected_flush.push_back(s.flush);
    }

    PacketPtr out(av_packet_alloc());
    for (size_t i = 0; i < expected_serials.size(); i++) {
        SCOPED_TRACE(i);
        int serial = -1;
        ASSERT_EQ(ffp_packet_queue_get(q, out.get(), 0, &serial), 1);
        EXPECT_EQ(serial, expected_serials[i]);
        EXPECT_EQ(ffp_is_flush_packet(out.get()) == 1, expected_flush[i]);
    }

    // A flush empties the queue and keeps the serial.
    PacketPtr pkt = make_packet(10, 1);
    ffp_packet_queue_put(q, pkt.get());
    // Unlike packet_queue_put_flush, this call drops what is queued and adds no marker, so the
    // serial stays at 4 and the totals fall to 0.
    ffp_packet_queue_flush(q);
    EXPECT_EQ(q->serial, 4);
    EXPECT_EQ(q->packet_count, 0);
    EXPECT_EQ(q->byte_size, 0);
    EXPECT_EQ(q->duration, 0);
    // 0 means empty but still running; an aborted queue would answer -1.
    EXPECT_EQ(ffp_packet_queue_get(q, out.get(), 0, nullptr), 0);
    EXPECT_EQ(ffp_is_flush_packet(&ffp_flush_packet), 1);
    EXPECT_EQ(ffp_is_flush_packet(nullptr), 0);
}

TEST(PacketQueue, ABlockedGetWakesWithMinusOneOnAbort)
{
    Queue queue;
    ffp_packet_queue_start(&queue.q);
    PacketPtr out(av_packet_alloc());
    // With the start's flush packet gone the queue is empty, so the blocking get below has nothing
    // to return at once.
    ASSERT_EQ(ffp_packet_queue_get(&queue.q, out.get(), 0, nullptr), 1);  // the flush packet
    EXPECT_EQ(ffp_packet_queue_get(&queue.q, out.get(), 0, nullptr), 0) << "empty, not blocking";

    // Set from inside the getter thread, so that the 100 ms below measure the blocked get and not
    // the time the thread takes to start.
    std::promise<void> waiting;
    // The future is declared after the queue, so on an early return its destructor waits for the
    // thread before the queue is destroyed.
    auto getter = std::async(std::launch::async, [&] {
        PacketPtr pkt(av_packet_alloc());
        waiting.set_value();
        return ffp_packet_queue_get(&queue.q, pkt.get(), 1, nullptr);
    });
    waiting.get_future().wait();
    // The getter is blocked (or about to block): nothing ends it but the abort.
    EXPECT_EQ(getter.wait_for(milliseconds(100)), std::future_status::timeout);
    ffp_packet_queue_abort(&queue.q);
    ASSERT_EQ(getter.wait_for(milliseconds(2000)), std::future_status::ready);
    EXPECT_EQ(getter.get(), -1);
    EXPECT_EQ(ffp_packet_queue_get(&queue.q, out.get(), 0, nullptr), -1) << "aborted, not blocking";
}

TEST(PacketQueue, APutAfterAbortReleasesThePacketButNeverTheFlushPacket)
{
    Queue queue;  // initialised queues start aborted
    ffp_packet_queue_start(&queue.q);
    ffp_packet_queue_abort(&queue.q);
    const int count_before = queue.q.packet_count;

    PacketPtr pkt = make_packet(100, 1);
    // A second reference on the payload keeps the buffer alive after the put, so its count can
    // still be read: 2 while the packet holds it, 1 once the refused put has let go.
    AVBufferRef *watch = av_buffer_ref(pkt->buf);
    ASSERT_EQ(av_buffer_get_ref_count(watch), 2);
    EXPECT_EQ(ffp_packet_queue_put(&queue.q, pkt.get()), -1);
    EXPECT_EQ(av_buffer_get_ref_count(watch), 1) << "the refused packet was released";
    EXPECT_EQ(pkt->data, nullptr);
    av_buffer_unref(&watch);

    const int serial_before = queue.q.serial;
    EXPECT_EQ(ffp_packet_queue_put(&queue.q, &ffp_flush_packet), -1);
    EXPECT_EQ(ffp::packet_queue_put_flush(&queue.q), -1);
    // The marker is recognised by its data pointing at the flush packet itself. Unreferencing it
    // like an ordinary packet would null that pointer, and later flushes would no longer be
    // recognised.
    EXPECT_EQ(ffp_flush_packet.data, reinterpret_cast<uint8_t *>(&ffp_flush_packet));
    EXPECT_EQ(ffp_flush_packet.size, 0);
    // A packet that only points where the flush packet points is left as is.
    PacketPtr copy(av_packet_alloc());
    copy->data = ffp_flush_packet.data;
    EXPECT_EQ(ffp_packet_queue_put(&queue.q, copy.get()), -1);
    EXPECT_TRUE(ffp_is_flush_packet(copy.get()));
    // A refused flush must leave the serial alone, or packets already queued would look outdated
    // without any marker to explain it.
    EXPECT_EQ(queue.q.serial, serial_before);
    EXPECT_EQ(queue.q.packet_count, count_before);
    EXPECT_EQ(ffp::packet_queue_put_empty(&queue.q, 3), -1);
}

TEST(PacketQueue, EmptyPacketCarriesItsStreamIndex)
{
    Queue queue;
    ffp_packet_queue_start(&queue.q);
    // An empty packet has null data and size 0. The flush packet also has size 0, so the data
    // pointer is what tells them apart.
    ASSERT_EQ(ffp::packet_queue_put_empty(&queue.q, 3), 0);
    PacketPtr out(av_packet_alloc());
    ASSERT_EQ(ffp_packet_queue_get(&queue.q, out.get(), 0, nullptr), 1);  // flush
    // With the flush packet taken, what remains is the empty packet's charge: no payload, just the
    // node.
    ASSERT_EQ(queue.q.byte_size, FFP_PACKET_QUEUE_NODE_BYTES);
    ASSERT_EQ(ffp_packet_queue_get(&queue.q, out.get(), 0, nullptr), 1);
    EXPECT_FALSE(ffp_is_flush_packet(out.get()));
    EXPECT_EQ(out->data, nullptr);
    EXPECT_EQ(out->size, 0);
    EXPECT_EQ(out->stream_index, 3);
}

struct RecycleCase {
    int batch;          // packets put before they are taken again
    // One more than the batch, because the start's flush packet is still queued when the first
    // batch goes in: a batch of 7 needs 8 nodes at its peak.
    int max_allocated;  // nodes the queue may allocate over all rounds
};

// Fills and drains the queue in rounds. After the first round the nodes handed back by the gets
// must cover the puts, so the allocation count stays at the peak length instead of growing with
// the number of packets.
TEST(PacketQueue, NodesAreRecycledOverTenThousandPutsAndGets)
{
    constexpr int kPackets = 10000;
    const RecycleCase cases[] = {{1, 2}, {7, 8}, {100, 101}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "batch " << c.batch);
        Queue queue;
        ffp_packet_queue_start(&queue.q);
        PacketPtr pkt(av_packet_alloc());
        PacketPtr out(av_packet_alloc());
        int taken = 0;
        for (int put = 0; put < kPackets;) {
            // put advances here and not in the outer loop. The second condition cuts the last
            // round short: with batches of 7, 1428 rounds make 9996 packets and the final one adds
            // 4.
            for (int i = 0; i < c.batch && put < kPackets; i++, put++) {
                // The put moved the references out of pkt, so it is blank again and can be
                // refilled without leaking the previous payload.
                ASSERT_EQ(av_new_packet(pkt.get(), 64), 0);
                ASSERT_EQ(ffp_packet_queue_put(&queue.q, pkt.get()), 0);
            }
            while (ffp_packet_queue_get(&queue.q, out.get(), 0, nullptr) == 1)
                taken++;
        }
        EXPECT_EQ(taken, kPackets + 1);  // with the start's flush packet
        EXPECT_LE(queue.q.alloc_count, c.max_allocated);
        // Each put uses either a new node or a recycled one, so the two counters add up to the
        // puts plus the start's flush. With a batch of 1 and at most 2 allocations, at least 9999
        // puts must have reused a node.
        EXPECT_EQ(queue.q.alloc_count + queue.q.recycle_count, kPackets + 1);
    }
}

TEST(PacketQueue, BadArgumentsAreRefused)
{
    PacketPtr pkt = make_packet(8, 1);
    // A put takes over the packet's references even when it fails, so callers must not expect to
    // retry with the same packet.
    EXPECT_EQ(ffp_packet_queue_put(nullptr, pkt.get()), -1);
    EXPECT_EQ(pkt->data, nullptr) << "released although the queue was missing";
    EXPECT_EQ(ffp_packet_queue_get(nullptr, pkt.get(), 0, nullptr), -1);
    EXPECT_EQ(ffp_packet_queue_init(nullptr), -1);
    ffp_packet_queue_destroy(nullptr);
    ffp_packet_queue_abort(nullptr);
    ffp_packet_queue_start(nullptr);
    ffp_packet_queue_flush(nullptr);

    Queue queue;
    ffp_packet_queue_start(&queue.q);
    EXPECT_EQ(ffp_packet_queue_put(&queue.q, nullptr), -1);
    EXPECT_EQ(ffp_packet_queue_get(&queue.q, nullptr, 0, nullptr), -1);
    // Taking into the flush packet would overwrite the marker.
    EXPECT_EQ(ffp_packet_queue_get(&queue.q, &ffp_flush_packet, 0, nullptr), -1);
    EXPECT_EQ(ffp_flush_packet.data, reinterpret_cast<uint8_t *>(&ffp_flush_packet));

    // A queue never initialised (zeroed) or destroyed twice refuses work.
    PacketQueue blank;
    // Asks for a blocking get on purpose: without an initialised queue nothing could wake the
    // wait, so the call has to refuse before waiting.
    EXPECT_EQ(ffp_packet_queue_get(&blank, pkt.get(), 1, nullptr), -1);
    ffp_packet_queue_destroy(&blank);
    // The fixture's destructor destroys this queue a second time, so that call must cope with what
    // this one leaves behind.
    ffp_packet_queue_destroy(&queue.q);
    EXPECT_EQ(queue.q.mutex, nullptr);
}

struct FormatClose {
    void operator()(AVFormatContext *ic) const { avformat_close_input(&ic); }
};

// What a packet read from the file looked like when it went in.
struct Seen {
    int64_t pts;
    int size;
    uint32_t checksum;
};

// Order matters: bytes 1, 2 give 1 * 31 + 2 = 33, while 2, 1 give 63. Unsigned arithmetic wraps on
// overflow without undefined behaviour, and an empty packet gives 0.
uint32_t checksum(const AVPacket *pkt)
{
    uint32_t sum = 0;
    for (int i = 0; i < pkt->size; i++)
        sum = sum * 31 + pkt->data[i];
    return sum;
}

// Sorts the packets of a real file into one queue per stream while keeping its own record of sums
// and contents, then checks the queues against that record.
TEST(PacketQueue, RealPacketsComeOutIntactAndQueuedOnesAreReleasedAtDestroy)
{
    AVFormatContext *raw = nullptr;
    ASSERT_EQ(avformat_open_input(&raw, kxtest::media("h264_aac_10s.mp4").c_str(), nullptr, nullptr), 0);
    std::unique_ptr<AVFormatContext, FormatClose> ic(raw);
    ASSERT_GE(avformat_find_stream_info(ic.get(), nullptr), 0);
    ASSERT_EQ(ic->nb_streams, 2u);

    Queue queues[2];
    std::vector<Seen> seen[2];
    // Both sums begin with the flush packet that the start puts into each queue.
    int64_t bytes[2] = {FFP_PACKET_QUEUE_NODE_BYTES, FFP_PACKET_QUEUE_NODE_BYTES};
    int64_t durations[2] = {FFP_PACKET_QUEUE_MIN_DURATION, FFP_PACKET_QUEUE_MIN_DURATION};
    for (auto &q : queues)
        ffp_packet_queue_start(&q.q);

    PacketPtr pkt(av_packet_alloc());
    constexpr int kMaxPackets = 5000;  // the file has about 720
    int read = 0;
    // The limit is tested first, so no packet is read and then left unqueued when it is reached.
    while (read < kMaxPackets && av_read_frame(ic.get(), pkt.get()) >= 0) {
        read++;
        const int s = pkt->stream_index;
        // The stream index selects an element of the two-entry arrays below, so it has to be
        // checked before its first use.
        ASSERT_TRUE(s == 0 || s == 1);
        ASSERT_NE(pkt->buf, nullptr) << "demuxed packets are refcounted";
        // Recorded before the put, which empties pkt.
        seen[s].push_back({pkt->pts, pkt->size, checksum(pkt.get())});
        bytes[s] += pkt->size + FFP_PACKET_QUEUE_NODE_BYTES;
        durations[s] += std::max<int64_t>(pkt->duration, FFP_PACKET_QUEUE_MIN_DURATION);
        ASSERT_EQ(ffp_packet_queue_put(&queues[s].q, pkt.get()), 0);
    }
    // Guards against a file that ends early, which would let the comparisons below pass on next to
    // nothing.
    ASSERT_GT(read, 500);

    PacketPtr out(av_packet_alloc());
    for (int s = 0; s < 2; s++) {
        SCOPED_TRACE(s);
        EXPECT_EQ(queues[s].q.packet_count, (int)seen[s].size() + 1);
        EXPECT_EQ(queues[s].q.byte_size, bytes[s]);
        EXPECT_EQ(queues[s].q.duration, durations[s]);
        ASSERT_EQ(ffp_packet_queue_get(&queues[s].q, out.get(), 0, nullptr), 1);
        ASSERT_TRUE(ffp_is_flush_packet(out.get()));
        // Take the first half out and check it; leave the rest for destroy,
        // which must release it (ASan reports a leak otherwise).
        for (size_t i = 0; i < seen[s].size() / 2; i++) {
            ASSERT_EQ(ffp_packet_queue_get(&queues[s].q, out.get(), 0, nullptr), 1);
            EXPECT_EQ(out->pts, seen[s][i].pts);
            EXPECT_EQ(out->size, seen[s][i].size);
            EXPECT_EQ(checksum(out.get()), seen[s][i].checksum);
            EXPECT_EQ(out->stream_index, s);
        }
    }
}

}  // namespace
