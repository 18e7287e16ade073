/*
 * The software pipeline: its only real slot makes the software video node.
 */
#include "engine/ffpipeline_ffplay.h"

#include "engine/ffpipenode_ffplay_vdec.h"

extern "C" const SDL_ObjectKind ffpipeline_ffplay_kind = {"ffpipeline_ffplay"};

namespace {

struct PipelineState {
    FFPlayer *ffp;  // immutable after creation
};

void destroy(FFPipeline *)
{
}

FFPipenode *open_video_decoder(FFPipeline *, FFPlayer *ffp)
{
    return ffpipenode_create_video_decoder_from_ffplay(ffp);
}

// No platform, no sound device: the prepare that asks fails with -1.
SDL_Aout *open_audio_output(FFPipeline *, FFPlayer *)
{
    return nullptr;
}

}  // namespace

extern "C" FFPipeline *ffpipeline_create_from_ffplay(FFPlayer *ffp)
{
    FFPipeline *pipeline = ffpipeline_alloc(&ffpipeline_ffplay_kind, sizeof(PipelineState));
    if (!pipeline)
        return nullptr;
    static_cast<PipelineState *>(pipeline->opaque)->ffp = ffp;
    pipeline->destroy = destroy;
    pipeline->open_video_decoder = open_video_decoder;
    pipeline->open_audio_output = open_audio_output;
    return pipeline;
}
