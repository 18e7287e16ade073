// The MediaCodec object without Java: its dispatchers over a recording
// implementation, the fake-frame queue, the reference count, the serials,
// the colour-format names and the dummy codec.
#include "platform-android/android_amediacodec.h"
#include "platform-android/android_amediacodec_internal.h"
#include "platform-android/android_amediacodec_java.h"
#include "kxtest.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Generous bounds for "at once" and "a few milliseconds": CI machines may be
// busy, and the fake queue measures its budget on the coarse tick.
constexpr double kPromptlyMs = 100.0;

double elapsed_ms(Clock::time_point since)
{
    // The steady clock doesn't jump when the wall clock is set, and the double keeps fractions of
    // a millisecond, which the lower bounds of 1 ms and 2 ms need.
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// What the recording implementation saw; owned by the test, reached through
// the object's private data.
struct Recorder {
    // Guards calls alone. The tests set the canned answers below before making the calls that read
    // them, so those fields go without the lock.
    std::mutex mutex;
    std::vector<std::string> calls;
    // What the start hook answers; a test sets an error here to make the codec refuse to start.
    int start_result = 0;
    // Lies outside the fake queue's positions 0 to 4, so a dequeue that returns 7 was answered by
    // the codec and not by the fake queue.
    ssize_t output_index = 7;
    // Distinct values, so a test can tell that the fields arrive unswapped: offset 1 and
    // presentation time 3 are checked after a codec dequeue.
    SDL_AMediaCodecBufferInfo output_info{1, 2, 3, 4};
    int64_t last_output_timeout = 0;
    // Atomic because the last reference may be dropped on a holder's thread. It counts instead of
    // flagging, so a second destroy shows up as 2.
    std::atomic<int> destroyed{0};

    void record(const std::string &call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    // Hands over the calls since the previous take and leaves the list empty, so a test can
    // discard its setup calls with one take and then compare the rest exactly.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
};

// The private data is just one Recorder pointer, stored by new_recording_codec. It is valid only
// until the destroy hook frees the object.
Recorder *recorder(SDL_AMediaCodec *acodec)
{
    return *reinterpret_cast<Recorder **>(acodec->opaque);
}

const SDL_ObjectKind kRecordingKind = {"Recording"};

// Builds a codec whose hooks log their name and return a canned result. The hooks are captureless
// lambdas, as plain function pointers require, so they find the recorder through the object. The
// caller owns one reference and must keep rec alive until the object is destroyed. The configure
// hook is left unset, which the ConfiguredAndStartedFlags test relies on.
SDL_AMediaCodec *new_recording_codec(Recorder *rec)
{
    SDL_AMediaCodec *acodec = SDL_AMediaCodec_CreateInternal(sizeof(Recorder *));
    if (!acodec)
        return nullptr;
    *reinterpret_cast<Recorder **>(acodec->opaque) = rec;
    acodec->kind = &kRecordingKind;
    // The recorder is fetched before the free because the pointer to it lives in the object's
    // private data. The count goes up last, so destroyed == 1 also means that the free has
    // returned.
    acodec->destroy = [](SDL_AMediaCodec *c) {
        Recorder *r = recorder(c);
        r->record("destroy");
        SDL_AMediaCodec_FreeInternal(c);
        r->destroyed++;
        return 0;
    };
    acodec->configure_surface = [](JNIEnv *, SDL_AMediaCodec *c, const SDL_AMediaFormat *, jobject, jobject,
                                   uint32_t) {
        recorder(c)->record("configure_surface");
        return 0;
    };
    acodec->start = [](SDL_AMediaCodec *c) {
        recorder(c)->record("start");
        return recorder(c)->start_result;
    };
    acodec->stop = [](SDL_AMediaCodec *c) {
        recorder(c)->record("stop");
        return 0;
    };
    acodec->flush = [](SDL_AMediaCodec *c) {
        recorder(c)->record("flush");
        return 0;
    };
    // Reports the whole size as written without touching the data.
    acodec->writeInputData = [](SDL_AMediaCodec *c, size_t, const uint8_t *, size_t size) {
        recorder(c)->record("writeInputData");
        return (ssize_t)size;
    };
    acodec->dequeueInputBuffer = [](SDL_AMediaCodec *c, int64_t) {
        recorder(c)->record("dequeueInputBuffer");
        return (ssize_t)0;
    };
    acodec->queueInputBuffer = [](SDL_AMediaCodec *c, size_t, off_t, size_t, uint64_t, uint32_t) {
        recorder(c)->record("queueInputBuffer");
        return 0;
    };
    // Keeps the timeout so that a test can check that the dispatcher passes the caller's value on
    // unchanged. The info is filled in even though the index is canned.
    acodec->dequeueOutputBuffer = [](SDL_AMediaCodec *c, SDL_AMediaCodecBufferInfo *info, int64_t timeout) {
        Recorder *r = recorder(c);
        r->record("dequeueOutputBuffer");
        r->last_output_timeout = timeout;
        if (info)
            *info = r->output_info;
        return r->output_index;
    };
    acodec->getOutputFormat = [](SDL_AMediaCodec *c) -> SDL_AMediaFormat * {
        recorder(c)->record("getOutputFormat");
        return nullptr;
    };
    acodec->releaseOutputBuffer = [](SDL_AMediaCodec *c, size_t, bool) {
        recorder(c)->record("releaseOutputBuffer");
        return 0;
    };
    acodec->isInputBuffersValid = [](SDL_AMediaCodec *c) {
        recorder(c)->record("isInputBuffersValid");
        return true;
    };
    // This is the creator's reference: one decrease without any further increase destroys the
    // object, as TearDown expects.
    SDL_AMediaCodec_increaseReference(acodec);
    // Gives the object a serial other than 0. The dummy codec, by contrast, reports serial 0.
    acodec->object_serial = SDL_AMediaCodec_create_object_serial();
    return acodec;
}

// Gives each test a fresh recording codec, not yet started, and checks at the end that it was
// destroyed exactly once.
class RecordingCodec : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(acodec_ = new_recording_codec(&rec_), nullptr); }
    // A test may drop the last reference itself. acodec_ is then null already, the release here
    // does nothing, and the count must still be 1.
    void TearDown() override
    {
        SDL_AMediaCodec_decreaseReferenceP(&acodec_);
        EXPECT_EQ(rec_.destroyed, 1);
    }
    // Queues a fake frame of size 10 and returns the queue's answer, 0 or an error. The 99 is an
    // input index that must not come back: a take returns the entry's position in the queue, 0 to
    // 4.
    int put(int64_t pts, uint32_t flags = 0)
    {
        return SDL_AMediaCodecFake_queueFakeFrame(acodec_, 99, 0, 10, (uint64_t)pts, flags);
    }

    // The codec keeps a raw pointer to this recorder. TearDown releases the codec before the
    // fixture's members go away, so the hooks can still log.
    Recorder rec_;
    SDL_AMediaCodec *acodec_ = nullptr;
};

}  // namespace

TEST_F(RecordingCodec, FivePutsFitTheSixthIsRefusedAndATakeFreesASlot)
{
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(put(i), 0) << i;
    // A full queue refuses the put instead of waiting, and the refused frame leaves the size at 5.
    EXPECT_EQ(put(5), SDL_AMEDIA_ERROR_UNKNOWN);
    EXPECT_EQ(SDL_AMediaCodec_FakeFifo_size(&acodec_->fake_fifo), 5);

    SDL_AMediaCodecBufferInfo info{};
    EXPECT_EQ(SDL_AMediaCodecFake_dequeueFakeFrameOnly(acodec_, &info), 0);
    // The take freed one slot: put 6 fills it, and the queue is full again for put 7.
    EXPECT_EQ(put(6), 0);
    EXPECT_EQ(put(7), SDL_AMEDIA_ERROR_UNKNOWN);
    // Neither puts nor takes of fake frames may reach the codec's own hooks.
    EXPECT_TRUE(rec_.take().empty()) << "the codec itself was called";
}

// Positions 0..4 then 0 again; every entry flagged fake, whatever its put
// said; the times in put order. Fake input through queueInputBuffer lands
// in the same queue and never reaches the codec.
TEST_F(RecordingCodec, FakeFramesComeOutInOrderWithTheirPositionsAndTheFlag)
{
    // Odd entries are put with flag 0x4 and even ones with 0, to show that the fake flag is added
    // to the caller's flags and does not replace them.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(put(100 + i, i % 2 ? 0x4 : 0), 0);
    std::vector<ssize_t> indexes;
    for (int i = 0; i < 5; i++) {
        SDL_AMediaCodecBufferInfo info{};
        indexes.push_back(SDL_AMediaCodecFake_dequeueFakeFrameOnly(acodec_, &info));
        EXPECT_EQ(info.presentation_time_us, 100 + i);
        EXPECT_EQ(info.size, 10);
        EXPECT_EQ(info.flags, FAKE_FRAME_FLAG | (i % 2 ? 0x4u : 0u));
    }
    EXPECT_EQ(indexes, (std::vector<ssize_t>{0, 1, 2, 3, 4}));

    // The fake flag alone decides the route. The input index 3 does not matter to the queue: five
    // puts have wrapped the position to 0, and 0 is what the take returns.
    ASSERT_EQ(SDL_AMediaCodec_queueInputBuffer(acodec_, 3, 0, 20, 555, FAKE_FRAME_FLAG), 0);
    SDL_AMediaCodecBufferInfo info{};
    EXPECT_EQ(SDL_AMediaCodecFake_dequeueFakeFrameOnly(acodec_, &info), 0);
    EXPECT_EQ(info.presentation_time_us, 555);
    EXPECT_EQ(info.flags, (uint32_t)FAKE_FRAME_FLAG);
    EXPECT_EQ(SDL_AMediaCodecFake_dequeueFakeFrameOnly(acodec_, &info), -1);

    // The same call without the flag goes to the codec, and it is the only call recorded in this
    // test.
    EXPECT_EQ(SDL_AMediaCodec_queueInputBuffer(acodec_, 3, 0, 20, 556, 0), 0);
    EXPECT_EQ(rec_.take(), (std::vector<std::string>{"queueInputBuffer"}));
}

TEST_F(RecordingCodec, AQueuedFakeFrameGoesAheadOfTheCodecsOutput)
{
    ASSERT_EQ(put(42), 0);
    SDL_AMediaCodecBufferInfo info{};
    // The result 0 is the fake frame's position; the codec would have answered 7. Nothing is
    // recorded, so the codec was not even asked.
    EXPECT_EQ(SDL_AMediaCodecFake_dequeueOutputBuffer(acodec_, &info, 30000), 0);
    EXPECT_EQ(info.presentation_time_us, 42);
    EXPECT_TRUE(info.flags & FAKE_FRAME_FLAG);
    EXPECT_TRUE(rec_.take().empty());

    // Empty again: the codec answers, with the caller's whole timeout.
    EXPECT_EQ(SDL_AMediaCodecFake_dequeueOutputBuffer(acodec_, &info, 30000), 7);
    EXPECT_EQ(info.offset, 1);
    EXPECT_EQ(info.presentation_time_us, 3);
    EXPECT_EQ(rec_.last_output_timeout, 30000);
    EXPECT_EQ(rec_.take(), (std::vector<std::string>{"dequeueOutputBuffer"}));
}

TEST_F(RecordingCodec, TakesOnAnEmptyQueueWaitTheirRoundedUpBudget)
{
    SDL_AMediaCodecBufferInfo info{};
    auto start = Clock::now();
    // This take has no timeout argument and must not wait: an empty queue gives -1 at once.
    EXPECT_EQ(SDL_AMediaCodecFake_dequeueFakeFrameOnly(acodec_, &info), -1);
    EXPECT_LT(elapsed_ms(start), kPromptlyMs);

    // 1500 us is a budget of 2 ms, measured on a tick that moves in steps of
    // a few ms: at least 2 ms, never a long wait.
    start = Clock::now();
    EXPECT_EQ(SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(&acodec_->fake_fifo, &info, 1500), -1);
    double waited = elapsed_ms(start);
    EXPECT_GE(waited, 2.0);
    EXPECT_LT(waited, kPromptlyMs);

    // Any positive timeout waits at least a whole millisecond.
    start = Clock::now();
    EXPECT_EQ(SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(&acodec_->fake_fifo, &info, 1), -1);
    EXPECT_GE(elapsed_ms(start), 1.0);
}

// A take without a time limit ends on a put, and on an abort.
TEST_F(RecordingCodec, AnUnboundedTakeEndsOnAPutAndOnAnAbort)
{
    SDL_AMediaCodecBufferInfo info{};
    // Neither a position nor the -1 of an empty take, so a value left at -2 would show that the
    // take never stored its result.
    ssize_t got = -2;
    std::thread taker([&] { got = SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(&acodec_->fake_fifo, &info, -1); });
    // The put may come before or after the taker starts to wait; the take must return the frame in
    // both cases. The join makes got and info readable here without a lock.
    ASSERT_EQ(put(9), 0);
    taker.join();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(info.presentation_time_us, 9);

    // A large negative timeout means no limit, just as -1 does. The queue is empty again, so only
    // the abort can end this take. An abort that comes before the wait still counts, because it is
    // permanent.
    std::thread waiter([&] { got = SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(&acodec_->fake_fifo, &info, -5000000); });
    SDL_AMediaCodecFake_abort(acodec_);
    waiter.join();
    EXPECT_EQ(got, -1);
}

// An input thread feeds fake frames while the output loop drains them
// through the fake-first dequeue, which reads the queue's size without its
// lock: every frame comes out once, in order (and ThreadSanitizer sees the
// unlocked read).
TEST_F(RecordingCodec, FakeFramesCrossBetweenAnInputAndAnOutputThread)
{
    constexpr int kFrames = 200;
    std::thread input([&] {
        for (int i = 0; i < kFrames; i++) {
            // A full queue refuses the put, so the input thread waits up to 100 ms for a free slot
            // and tries again. After 100 retries it gives the frame up, and the count check below
            // then fails instead of the test hanging.
            for (int tries = 0; put(i) != 0 && tries < 100; tries++)
                SDL_AMediaCodec_FakeFifo_dequeueInputBuffer(&acodec_->fake_fifo, 100000);
        }
    });
    std::vector<int64_t> times;
    // The cap of 200 * 100 = 20000 turns ends the loop when a frame is lost.
    for (int turns = 0; (int)times.size() < kFrames && turns < kFrames * 100; turns++) {
        SDL_AMediaCodecBufferInfo info{};
        ssize_t index = SDL_AMediaCodecFake_dequeueOutputBuffer(acodec_, &info, 0);
        // Any index but 7 is a fake frame. On 7 the queue looked empty and info holds the
        // recorder's canned values, so the loop waits on the queue itself for up to 100 ms, which
        // also keeps it from spinning.
        if (index != rec_.output_index)
            times.push_back(info.presentation_time_us);
        else if (SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(&acodec_->fake_fifo, &info, 100000) >= 0)
            times.push_back(info.presentation_time_us);
    }
    input.join();
    // Checked first, because the loop below indexes times up to kFrames - 1.
    ASSERT_EQ((int)times.size(), kFrames);
    for (int i = 0; i < kFrames; i++)
        ASSERT_EQ(times[i], i);
}

TEST_F(RecordingCodec, StopAbortsTheFakeQueueForGood)
{
    ASSERT_EQ(SDL_AMediaCodec_start(acodec_), 0);
    // This frame is still queued when the stop aborts the queue; the checks below use it to show
    // that the abort freezes the contents.
    ASSERT_EQ(put(1), 0);
    ASSERT_EQ(SDL_AMediaCodec_stop(acodec_), 0);
    EXPECT_FALSE(SDL_AMediaCodec_isStarted(acodec_));

    EXPECT_EQ(put(2), SDL_AMEDIA_ERROR_UNKNOWN);
    SDL_AMediaCodecFake_flushFakeFrames(acodec_);
    EXPECT_EQ(SDL_AMediaCodec_FakeFifo_size(&acodec_->fake_fifo), 1) << "a flush after the abort emptied the queue";
    SDL_AMediaCodecBufferInfo info{};
    // The aborted queue gives -1 although one entry is still in it.
    EXPECT_EQ(SDL_AMediaCodecFake_dequeueFakeFrameOnly(acodec_, &info), -1);
    EXPECT_EQ(SDL_AMediaCodec_FakeFifo_dequeueInputBuffer(&acodec_->fake_fifo, 0), SDL_AMEDIA_ERROR_UNKNOWN);

    // A new start sets the started state again but does not undo the abort, so puts are still
    // refused.
    ASSERT_EQ(SDL_AMediaCodec_start(acodec_), 0);
    EXPECT_TRUE(SDL_AMediaCodec_isStarted(acodec_));
    EXPECT_EQ(put(3), SDL_AMEDIA_ERROR_UNKNOWN);
    // The codec's own output still comes through the fake-first dequeue.
    EXPECT_EQ(SDL_AMediaCodecFake_dequeueOutputBuffer(acodec_, &info, 0), 7);
}

TEST_F(RecordingCodec, FlushEmptiesTheFakeQueueThenFlushesTheCodec)
{
    ASSERT_EQ(put(1), 0);
    ASSERT_EQ(put(2), 0);
    EXPECT_EQ(SDL_AMediaCodec_flush(acodec_), 0);
    EXPECT_EQ(SDL_AMediaCodec_FakeFifo_size(&acodec_->fake_fifo), 0);
    EXPECT_EQ(rec_.take(), (std::vector<std::string>{"flush"}));
    // Positions start again from 0.
    ASSERT_EQ(put(3), 0);
    SDL_AMediaCodecBufferInfo info{};
    // Position 0, not 2: the flush resets the positions as well as dropping the two frames.
    EXPECT_EQ(SDL_AMediaCodecFake_dequeueFakeFrameOnly(acodec_, &info), 0);
    EXPECT_EQ(info.presentation_time_us, 3);
}

TEST_F(RecordingCodec, ConfiguredAndStartedFlags)
{
    // Both implementations leave configure empty: the dispatcher answers
    // for it instead of calling nothing.
    EXPECT_EQ(SDL_AMediaCodec_configure(acodec_, nullptr, nullptr, nullptr, 0), SDL_AMEDIA_ERROR_UNKNOWN);
    // The object counts as configured although the call returned an error.
    EXPECT_TRUE(SDL_AMediaCodec_isConfigured(acodec_));

    // A start that fails must leave the object not started; the second start succeeds and sets the
    // flag.
    rec_.start_result = SDL_AMEDIA_ERROR_UNKNOWN;
    EXPECT_EQ(SDL_AMediaCodec_start(acodec_), SDL_AMEDIA_ERROR_UNKNOWN);
    EXPECT_FALSE(SDL_AMediaCodec_isStarted(acodec_));
    rec_.start_result = 0;
    EXPECT_EQ(SDL_AMediaCodec_start(acodec_), 0);
    EXPECT_TRUE(SDL_AMediaCodec_isStarted(acodec_));
    // Configuring anew clears the started flag, so the codec has to be started again afterwards.
    EXPECT_EQ(SDL_AMediaCodec_configure_surface(nullptr, acodec_, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_TRUE(SDL_AMediaCodec_isConfigured(acodec_));
    EXPECT_FALSE(SDL_AMediaCodec_isStarted(acodec_));
    EXPECT_EQ(rec_.take(), (std::vector<std::string>{"start", "start", "configure_surface"}));
}

TEST_F(RecordingCodec, ReleasingAnotherReferenceDoesNothingTheLastStopsThenDestroys)
{
    ASSERT_EQ(SDL_AMediaCodec_start(acodec_), 0);
    // A second pointer to the same object. The increase below is what gives it a reference of its
    // own; copying the pointer does not.
    SDL_AMediaCodec *second = acodec_;
    SDL_AMediaCodec_increaseReference(second);
    // Drops the recorded start, so that the checks below see only what the releases cause.
    rec_.take();
    SDL_AMediaCodec_decreaseReferenceP(&second);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(rec_.take().empty());
    SDL_AMediaCodec_decreaseReferenceP(&acodec_);
    EXPECT_EQ(rec_.take(), (std::vector<std::string>{"stop", "destroy"}));
    EXPECT_EQ(rec_.destroyed, 1);
}

// Eight holders drop their references at once, many rounds: exactly one of
// them stops and destroys the object, stop first.
TEST(AMediaCodecReferences, TheLastOfRacingReleasesStopsThenDestroysOnce)
{
    // The rounds repeat the race, since a single round could easily miss a bad interleaving.
    constexpr int kHolders = 8, kRounds = 50;
    for (int round = 0; round < kRounds; round++) {
        Recorder rec;
        SDL_AMediaCodec *acodec = new_recording_codec(&rec);
        ASSERT_NE(acodec, nullptr);
        ASSERT_EQ(SDL_AMediaCodec_start(acodec), 0);
        rec.take();
        // Starts at 1 because the creator's reference already counts for one holder: 1 + 7 = 8
        // references for 8 threads.
        for (int i = 1; i < kHolders; i++)
            SDL_AMediaCodec_increaseReference(acodec);

        std::atomic<int> ready{0};
        std::vector<std::thread> holders;
        for (int i = 0; i < kHolders; i++) {
            // Each thread gets its own copy of the pointer, and mutable lets the release set that
            // copy to null. Sharing acodec by reference would have the threads race on the
            // variable and not on the count.
            holders.emplace_back([&, held = acodec]() mutable {
                ready++;
                // The holders spin until all eight have arrived, so that their releases fall as
                // close together as possible.
                while (ready.load() < kHolders)
                    std::this_thread::yield();
                SDL_AMediaCodec_decreaseReferenceP(&held);
            });
        }
        for (std::thread &t : holders)
            t.join();
        ASSERT_EQ(rec.destroyed, 1) << "round " << round;
        ASSERT_EQ(rec.take(), (std::vector<std::string>{"stop", "destroy"})) << "round " << round;
    }
}

TEST(AMediaCodecObject, NullsAreHarmless)
{
    SDL_AMediaCodec *none = nullptr;
    SDL_AMediaCodec_decreaseReference(nullptr);
    SDL_AMediaCodec_decreaseReferenceP(nullptr);
    SDL_AMediaCodec_decreaseReferenceP(&none);
    EXPECT_EQ(SDL_AMediaCodec_delete(nullptr), 0);
    EXPECT_EQ(SDL_AMediaCodec_deleteP(nullptr), 0);
    EXPECT_EQ(SDL_AMediaCodec_deleteP(&none), 0);
    SDL_AMediaCodec_FreeInternal(nullptr);
    SDL_AMediaCodec_FakeFifo_destroy(nullptr);
    EXPECT_EQ(SDL_AMediaCodec_getSerial(nullptr), 0);
    // A null object matches no serial, not even the 0 that getSerial returns for it. A live object
    // with serial 0, such as the dummy, does match 0.
    EXPECT_EQ(SDL_AMediaCodec_isSameSerial(nullptr, 0), 0);
}

TEST(AMediaCodecObject, SerialsSkipZeroWhenTheCounterWraps)
{
    // From -2 the next serial is -1. The one after it would be 0, which is skipped, so 1 follows.
    kx_amediacodec_set_serial_counter(-2);
    EXPECT_EQ(SDL_AMediaCodec_create_object_serial(), -1);
    EXPECT_EQ(SDL_AMediaCodec_create_object_serial(), 1);
    // Starting at -1, the very next serial would be 0, so 1 comes out directly.
    kx_amediacodec_set_serial_counter(-1);
    EXPECT_EQ(SDL_AMediaCodec_create_object_serial(), 1);
    int a = SDL_AMediaCodec_create_object_serial();
    EXPECT_EQ(SDL_AMediaCodec_create_object_serial(), a + 1);

    Recorder rec;
    SDL_AMediaCodec *acodec = new_recording_codec(&rec);
    ASSERT_NE(acodec, nullptr);
    int serial = SDL_AMediaCodec_getSerial(acodec);
    EXPECT_NE(serial, 0);
    EXPECT_EQ(SDL_AMediaCodec_isSameSerial(acodec, serial), 1);
    EXPECT_EQ(SDL_AMediaCodec_isSameSerial(acodec, serial + 1), 0);
    SDL_AMediaCodec_decreaseReferenceP(&acodec);
}

TEST(AMediaCodecObject, ColourFormatNames)
{
    const struct {
        int format;
        const char *name;
    } cases[] = {
        {0, "FormatUnknown"},
        {44, "FormatUnknown"},
        {-1, "FormatUnknown"},
        {1, "Format8bitRGB332"},
        {2, "Format8bitRGB332"},
        {21, "FormatYUV420SemiPlanar"},
        {43, "Format24BitABGR6666"},
        {2130708361, "FormatSurface"},
        {2135033992, "FormatYUV420Flexible"},
        {2141391876, "QCOM_FORMATYUV420PackedSemiPlanar32m"},
        {2143289346, "SEC_FormatNV12Tiled"},
        {2143289347, "FormatUnknown"},
    };
    // Values without a name, such as -1, 44 or the one just past the last named format, give
    // "FormatUnknown" and not a null pointer.
    for (const auto &c : cases)
        EXPECT_STREQ(SDL_AMediaCodec_getColorFormatName(c.format), c.name) << c.format;
}

// The dummy hands every input back as a fake frame with its time.
TEST(AMediaCodecDummy, EchoesInputAsFakeFramesWithTheSameTime)
{
    SDL_AMediaCodec *acodec = SDL_AMediaCodecDummy_create();
    ASSERT_NE(acodec, nullptr);
    EXPECT_STREQ(acodec->kind->name, "AMediaCodecDummy");
    // The create call hands over one reference, which the release at the end of the test gives
    // back.
    EXPECT_EQ(acodec->ref_count, 1);
    EXPECT_EQ(SDL_AMediaCodec_getSerial(acodec), 0);
    EXPECT_EQ(SDL_AMediaCodec_isSameSerial(acodec, 0), 1);
    EXPECT_EQ(SDL_AMediaCodec_configure_surface(nullptr, acodec, nullptr, nullptr, nullptr, 0), 0);
    ASSERT_EQ(SDL_AMediaCodec_start(acodec), 0);
    EXPECT_TRUE(SDL_AMediaCodec_isInputBuffersValid(acodec));

    uint8_t data[64] = {};
    // The input index is the queue's next free position, so it moves on by one with each queued
    // buffer. The sizes 100 to 102 exceed the 64 bytes written: the dummy only carries the
    // numbers, and distinct ones show which entry comes out.
    for (int i = 0; i < 3; i++) {
        ssize_t index = SDL_AMediaCodec_dequeueInputBuffer(acodec, 0);
        EXPECT_EQ(index, i);
        EXPECT_EQ(SDL_AMediaCodec_writeInputData(acodec, (size_t)index, data, sizeof(data)), (ssize_t)sizeof(data));
        EXPECT_EQ(SDL_AMediaCodec_queueInputBuffer(acodec, (size_t)index, 0, 100 + i, 40000 * i, 0), 0);
    }
    for (int i = 0; i < 3; i++) {
        SDL_AMediaCodecBufferInfo info{};
        // The object's own fake queue is empty, so the fake-first dequeue passes on to the dummy's
        // implementation, which answers from its separate queue.
        EXPECT_EQ(SDL_AMediaCodecFake_dequeueOutputBuffer(acodec, &info, 10000), i);
        EXPECT_EQ(info.presentation_time_us, 40000 * i);
        EXPECT_EQ(info.size, 100 + i);
        // The buffers were queued with flags 0; the dummy's queue adds the fake flag itself.
        EXPECT_EQ(info.flags, (uint32_t)FAKE_FRAME_FLAG);
        EXPECT_EQ(SDL_AMediaCodec_releaseOutputBuffer(acodec, (size_t)i, true), 0);
    }
    EXPECT_EQ(SDL_AMediaCodec_getOutputFormat(acodec), nullptr);

    // An empty take waits its 10 ms and gives nothing.
    SDL_AMediaCodecBufferInfo info{};
    auto start = Clock::now();
    EXPECT_EQ(SDL_AMediaCodec_dequeueOutputBuffer(acodec, &info, 10000), -1);
    double waited = elapsed_ms(start);
    EXPECT_GE(waited, 10.0);
    EXPECT_LT(waited, 10.0 + kPromptlyMs);

    EXPECT_EQ(SDL_AMediaCodec_stop(acodec), 0);
    EXPECT_FALSE(SDL_AMediaCodec_isInputBuffersValid(acodec));
    // After a stop the input dequeue gives an error code, unlike the -1 that a full queue gives.
    EXPECT_EQ(SDL_AMediaCodec_dequeueInputBuffer(acodec, 0), SDL_AMEDIA_ERROR_UNKNOWN);
    EXPECT_EQ(SDL_AMediaCodec_queueInputBuffer(acodec, 0, 0, 1, 1, 0), SDL_AMEDIA_ERROR_UNKNOWN);
    EXPECT_EQ(SDL_AMediaCodec_dequeueOutputBuffer(acodec, &info, 0), -1);
    // The restart makes the input buffers count as valid again, but the dummy's queue stays
    // aborted and refuses input.
    ASSERT_EQ(SDL_AMediaCodec_start(acodec), 0);
    EXPECT_TRUE(SDL_AMediaCodec_isInputBuffersValid(acodec));
    EXPECT_EQ(SDL_AMediaCodec_queueInputBuffer(acodec, 0, 0, 1, 1, 0), SDL_AMEDIA_ERROR_UNKNOWN)
        << "a new start revived the stopped queue";
    SDL_AMediaCodec_decreaseReferenceP(&acodec);
    EXPECT_EQ(acodec, nullptr);
}

// A full dummy refuses input at once with timeout 0, and an input dequeue
// that waits without a bound ends when the output side takes an entry: the
// take wakes it.
TEST(AMediaCodecDummy, AFullQueueRefusesInputUntilAnOutputIsTaken)
{
    SDL_AMediaCodec *acodec = SDL_AMediaCodecDummy_create();
    ASSERT_NE(acodec, nullptr);
    ASSERT_EQ(SDL_AMediaCodec_start(acodec), 0);
    // Five entries fill the queue. Input index 0 is passed each time, since the queue picks the
    // position itself.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(SDL_AMediaCodec_queueInputBuffer(acodec, 0, 0, 1, i, 0), 0);
    EXPECT_EQ(SDL_AMediaCodec_dequeueInputBuffer(acodec, 0), -1);
    EXPECT_EQ(SDL_AMediaCodec_queueInputBuffer(acodec, 0, 0, 1, 5, 0), SDL_AMEDIA_ERROR_UNKNOWN);

    std::atomic<pid_t> tid{0};
    // -2 means that the dequeue has not returned; it yields a position, -1 or an error code
    // otherwise.
    std::atomic<ssize_t> got{-2};
    std::thread input([&] {
        // The thread id is published before the blocking call, so the test can watch this thread
        // until it sleeps.
        tid = pid_t(syscall(SYS_gettid));
        got = SDL_AMediaCodec_dequeueInputBuffer(acodec, -1);
    });
    // The take comes once the input dequeue sleeps on the full queue.
    ASSERT_TRUE(kxtest::wait_until([&] { return tid != 0 && kxtest::sleeps_in_futex(tid); }, std::chrono::seconds(10)));
    SDL_AMediaCodecBufferInfo info{};
    EXPECT_EQ(SDL_AMediaCodec_dequeueOutputBuffer(acodec, &info, 0), 0);
    // A bounded wait, not a plain join: a missing wakeup then fails the test instead of hanging
    // it.
    const bool woken = kxtest::wait_until([&] { return got != -2; }, std::chrono::seconds(10));
    if (!woken)
        SDL_AMediaCodec_stop(acodec);  // the abort wakes it, so that it can be joined
    input.join();
    EXPECT_TRUE(woken) << "the take did not wake the input dequeue";
    // The five puts wrapped the write position to 0, and the take freed exactly that slot.
    EXPECT_EQ(got, 0) << "the input dequeue did not get the freed position";

    // A flush empties the dummy's queue; the object's own stays apart.
    EXPECT_EQ(SDL_AMediaCodec_flush(acodec), 0);
    EXPECT_EQ(SDL_AMediaCodec_dequeueOutputBuffer(acodec, &info, 0), -1);
    SDL_AMediaCodec_decreaseReferenceP(&acodec);
}
