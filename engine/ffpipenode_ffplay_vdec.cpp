/*
 * The software video node: its run slot is the framework decode loop.
 */
#include "engine/ffpipenode_ffplay_vdec.h"

extern "C" {
#include "libavcodec/avcodec.h"
}

#include "engine/ff_audio.h"
#include "engine/ff_decoder.h"
#include "engine/ff_player.h"
#include "engine/ff_properties.h"
#include "engine/ff_session.h"
#include "engine/ff_soundtouch.h"
#include "engine/ff_video.h"

namespace {

// Statistics' video decoder kind of this node (property 20003).
constexpr int64_t kSoftwareDecoderKind = 1;

struct NodeState {
    FFPlayer *ffp;  // immutable after creation
};

void destroy(FFPipenode *)
{
}

int run_sync(FFPipenode *node)
{
    return ffp_video_thread(static_cast<NodeState *>(node->opaque)->ffp);
}

}  // namespace

extern "C" FFPipenode *ffpipenode_create_video_decoder_from_ffplay(FFPlayer *ffp)
{
    FFPipenode *node = ffpipenode_alloc(sizeof(NodeState));
    if (!node)
        return nullptr;
    static_cast<NodeState *>(node->opaque)->ffp = ffp;
    node->destroy = destroy;
    node->run_sync = run_sync;

    if (ffp) {
        // The decoder context exists once the stream is open; a node made
        // without one still names its module.
        const AVCodecContext *avctx = ffp->is ? ffp->is->video_decoder.avctx : nullptr;
        ffp_set_video_codec_info(ffp, "avcodec", avctx ? avcodec_get_name(avctx->codec_id) : "");
        ffp->stat.video_decoder_kind.store(kSoftwareDecoderKind, std::memory_order_relaxed);
    }
    return node;
}
