// Pipeline and node records: allocation, release and the dispatchers'
// answers for missing records and slots; the software pipeline and node.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/ff_pipeline.h"
#include "engine/ff_player.h"
#include "engine/ffpipeline_ffplay.h"
#include "engine/ffpipenode_ffplay_vdec.h"

namespace {

// Every pipeline this file allocates itself carries the address of this object, and the allocation
// test compares that address rather than the name.
const SDL_ObjectKind kTestKind = {"test_pipeline"};

// One counter per slot, plus the player the last slot call received. The pipeline stores only a
// pointer to it, so it must outlive the pipeline: the destroy slot still writes here during the
// free.
struct Calls {
    int destroy = 0;
    int open_video = 0;
    int open_audio = 0;
    int init_video = 0;
    int config_video = 0;
    FFPlayer *last_ffp = nullptr;
};

// The opaque block holds a pointer to a Calls, not a Calls itself, hence the double pointer. Use
// it only on pipelines from recording_pipeline.
Calls *calls_of(FFPipeline *p) { return *static_cast<Calls **>(p->opaque); }

// Made-up addresses that are compared and never dereferenced; both are non-null, so they differ
// from the answer for an empty slot.
FFPipenode *const kNode = reinterpret_cast<FFPipenode *>(0x10);
SDL_Aout *const kAout = reinterpret_cast<SDL_Aout *>(0x20);

FFPipeline *recording_pipeline(Calls *calls)
{
    FFPipeline *p = ffpipeline_alloc(&kTestKind, sizeof(Calls *));
    *static_cast<Calls **>(p->opaque) = calls;
    // The lambdas capture nothing and find their counters through the pipeline passed in. Destroy
    // only counts, since the Calls belongs to the test.
    p->destroy = [](FFPipeline *q) { calls_of(q)->destroy++; };
    p->open_video_decoder = [](FFPipeline *q, FFPlayer *f) { calls_of(q)->open_video++; calls_of(q)->last_ffp = f; return kNode; };
    p->open_audio_output = [](FFPipeline *q, FFPlayer *f) { calls_of(q)->open_audio++; calls_of(q)->last_ffp = f; return kAout; };
    p->init_video_decoder = [](FFPipeline *q, FFPlayer *f) { calls_of(q)->init_video++; calls_of(q)->last_ffp = f; return kNode; };
    // 7 differs from the -1 given for an empty slot, so a match shows that the slot's own result
    // came back.
    p->config_video_decoder = [](FFPipeline *q, FFPlayer *f) { calls_of(q)->config_video++; calls_of(q)->last_ffp = f; return 7; };
    return p;
}

TEST(Pipeline, AllocZeroesAndKeepsKind)
{
    FFPipeline *p = ffpipeline_alloc(&kTestKind, 64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, &kTestKind);
    ASSERT_NE(p->opaque, nullptr);
    const unsigned char *bytes = static_cast<const unsigned char *>(p->opaque);
    // The bound must match the 64 bytes requested above.
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(bytes[i], 0);
    EXPECT_EQ(p->open_audio_output, nullptr);
    ffpipeline_free_p(&p);
    EXPECT_EQ(p, nullptr);
    ffpipeline_free_p(&p);   // NULL pointer: nothing
    ffpipeline_free_p(nullptr);
    ffpipeline_free(nullptr);
}

// Each dispatcher on: a NULL pipeline, a pipeline with every slot empty, a
// recording pipeline (called once with the player, result passed through).
TEST(Pipeline, DispatchersTable)
{
    FFPlayer *const ffp = reinterpret_cast<FFPlayer *>(0x30);
    struct Case {
        const char *name;
        // Pointer and int results are both widened to intptr_t so that one table can hold all four
        // dispatchers.
        std::function<intptr_t(FFPipeline *)> call;
        intptr_t missing;     // answer for NULL record or empty slot
        intptr_t recorded;    // the recording slot's result
        int Calls::*counter;
    };
    const Case cases[] = {
        {"open_video_decoder", [&](FFPipeline *p) { return (intptr_t)ffpipeline_open_video_decoder(p, ffp); }, 0, (intptr_t)kNode, &Calls::open_video},
        {"open_audio_output", [&](FFPipeline *p) { return (intptr_t)ffpipeline_open_audio_output(p, ffp); }, 0, (intptr_t)kAout, &Calls::open_audio},
        {"init_video_decoder", [&](FFPipeline *p) { return (intptr_t)ffpipeline_init_video_decoder(p, ffp); }, 0, (intptr_t)kNode, &Calls::init_video},
        {"config_video_decoder", [&](FFPipeline *p) { return (intptr_t)ffpipeline_config_video_decoder(p, ffp); }, -1, 7, &Calls::config_video},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(nullptr), c.missing);
        FFPipeline *empty = ffpipeline_alloc(&kTestKind, 0);
        EXPECT_EQ(c.call(empty), c.missing);
        ffpipeline_free(empty);

        // Fresh counters for each row keep the expected counts at exactly 1.
        Calls calls;
        FFPipeline *p = recording_pipeline(&calls);
        EXPECT_EQ(c.call(p), c.recorded);
        // Opening and initialising a video decoder both return kNode, so only this counter shows
        // that the right slot ran.
        EXPECT_EQ(calls.*c.counter, 1);
        EXPECT_EQ(calls.last_ffp, ffp);
        ffpipeline_free(p);
        EXPECT_EQ(calls.destroy, 1);
    }
}

TEST(Pipenode, AllocFreeAndDispatchers)
{
    EXPECT_EQ(ffpipenode_run_sync(nullptr), -1);
    EXPECT_EQ(ffpipenode_flush(nullptr), 0);

    FFPipenode *node = ffpipenode_alloc(16);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(node->mutex, nullptr);
    EXPECT_NE(node->opaque, nullptr);
    EXPECT_EQ(ffpipenode_run_sync(node), -1);   // empty run slot
    EXPECT_EQ(ffpipenode_flush(node), 0);       // empty flush slot

    // Static lets the lambda without captures reach it. The separate assignment resets it if the
    // test runs again in the same process, as the initialiser runs only once.
    static int destroyed;
    destroyed = 0;
    node->run_sync = [](FFPipenode *) { return 42; };
    node->flush = [](FFPipenode *) { return -5; };
    node->destroy = [](FFPipenode *) { destroyed++; };
    // 42 and -5 differ from the empty-slot answers -1 and 0, so these checks prove that results
    // pass through, negative ones included.
    EXPECT_EQ(ffpipenode_run_sync(node), 42);
    EXPECT_EQ(ffpipenode_flush(node), -5);
    ffpipenode_free_p(&node);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(destroyed, 1);
    ffpipenode_free_p(&node);
    ffpipenode_free_p(nullptr);
    ffpipenode_free(nullptr);

    // A size of 0 gives a valid node with no opaque block, unlike the 16 bytes above.
    FFPipenode *bare = ffpipenode_alloc(0);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->opaque, nullptr);
    ffpipenode_free(bare);
}

TEST(SoftwarePipeline, NoAudioOutputAndSoftwareNode)
{
    FFPlayer *ffp = ffp_create();
    ASSERT_NE(ffp, nullptr);
    FFPipeline *p = ffpipeline_create_from_ffplay(ffp);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, &ffpipeline_ffplay_kind);
    EXPECT_STREQ(p->kind->name, "ffpipeline_ffplay");
    // These three answers equal those for an empty slot: null, null and -1.
    EXPECT_EQ(ffpipeline_open_audio_output(p, ffp), nullptr);
    EXPECT_EQ(ffpipeline_init_video_decoder(p, ffp), nullptr);
    EXPECT_EQ(ffpipeline_config_video_decoder(p, ffp), -1);

    FFPipenode *node = ffpipeline_open_video_decoder(p, ffp);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(ffpipenode_flush(node), 0);        // no flush of its own
    EXPECT_EQ(ffpipenode_run_sync(node), 0);     // the decode loop's result
    EXPECT_EQ(ffp->stat.video_decoder_kind.load(), 1);
    char *info = nullptr;
    ASSERT_EQ(ffp_get_video_codec_info(ffp, &info), 0);
    ASSERT_NE(info, nullptr);
    // Searching backwards from position 0 can match only at the start, so 0 means the text has
    // this prefix; what follows it is left open.
    EXPECT_EQ(std::string(info).rfind("avcodec, ", 0), 0u) << info;
    // The caller owns the returned string and releases it with free.
    free(info);
    // Release runs in reverse order of creation: node, pipeline, then the player both were made
    // with.
    ffpipenode_free_p(&node);
    ffpipeline_free_p(&p);
    ffp_destroy(ffp);
}

}  // namespace
