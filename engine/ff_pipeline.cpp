/*
 * Pipeline and decoder-node records, their allocation and dispatchers.
 *
 * The dispatchers check the record and the slot before calling: a platform
 * that leaves a slot empty (the software pipeline has no early decoder, a
 * test pipeline may have no audio output) gives the engine a plain NULL or
 * -1 to act on instead of a jump through a null pointer.
 */
#include "engine/ff_pipeline.h"

#include <stdlib.h>
#include <string.h>

#include "engine/ff_error.h"

// Builds and tears down pipelines and decoder nodes, and forwards the engine's calls to whatever
// functions the platform put in their slots. Allocation zeroes the record, so each slot starts
// null and the dispatchers treat it as absent until the creator fills it. Teardown runs in
// reverse: the implementation's destroy first, then its opaque state, then the record.
extern "C" FFPipeline *ffpipeline_alloc(const SDL_ObjectKind *kind, size_t opaque_size)
{
    FFPipeline *pipeline = static_cast<FFPipeline *>(calloc(1, sizeof(FFPipeline)));
    if (!pipeline)
        return nullptr;
    // Size 0 must skip the allocation: calloc(1, 0) may return null, which would look like running
    // out of memory.
    if (opaque_size) {
        pipeline->opaque = calloc(1, opaque_size);
        if (!pipeline->opaque) {
            free(pipeline);
            return nullptr;
        }
    }
    pipeline->kind = kind;
    return pipeline;
}

extern "C" void ffpipeline_free(FFPipeline *pipeline)
{
    if (!pipeline)
        return;
    // Runs while opaque is still intact, since destroy reads it to find what to release. It must
    // not free opaque itself, or the next line would free it twice.
    if (pipeline->destroy)
        pipeline->destroy(pipeline);
    free(pipeline->opaque);
    memset(pipeline, 0, sizeof(*pipeline));
    free(pipeline);
}

extern "C" void ffpipeline_free_p(FFPipeline **pp)
{
    if (!pp)
        return;
    ffpipeline_free(*pp);
    *pp = nullptr;
}

extern "C" FFPipenode *ffpipeline_open_video_decoder(FFPipeline *pipeline, FFPlayer *ffp)
{
    if (!pipeline || !pipeline->open_video_decoder)
        return nullptr;
    return pipeline->open_video_decoder(pipeline, ffp);
}

extern "C" SDL_Aout *ffpipeline_open_audio_output(FFPipeline *pipeline, FFPlayer *ffp)
{
    if (!pipeline || !pipeline->open_audio_output)
        return nullptr;
    return pipeline->open_audio_output(pipeline, ffp);
}

extern "C" FFPipenode *ffpipeline_init_video_decoder(FFPipeline *pipeline, FFPlayer *ffp)
{
    if (!pipeline || !pipeline->init_video_decoder)
        return nullptr;
    return pipeline->init_video_decoder(pipeline, ffp);
}

extern "C" int ffpipeline_config_video_decoder(FFPipeline *pipeline, FFPlayer *ffp)
{
    // The failure code is nonzero because 0 would tell the caller to use the node.
    if (!pipeline || !pipeline->config_video_decoder)
        return FFP_ERR_FAILED;
    return pipeline->config_video_decoder(pipeline, ffp);
}

extern "C" FFPipenode *ffpipenode_alloc(size_t opaque_size)
{
    FFPipenode *node = static_cast<FFPipenode *>(calloc(1, sizeof(FFPipenode)));
    if (!node)
        return nullptr;
    if (opaque_size) {
        node->opaque = calloc(1, opaque_size);
        if (!node->opaque) {
            free(node);
            return nullptr;
        }
    }
    // Made last, so a failure here has to undo the opaque allocation too.
    node->mutex = SDL_CreateMutex();
    if (!node->mutex) {
        free(node->opaque);
        free(node);
        return nullptr;
    }
    return node;
}

extern "C" void ffpipenode_free(FFPipenode *node)
{
    if (!node)
        return;
    // Goes before the mutex is destroyed, so the implementation can still lock it while cleaning
    // up.
    if (node->destroy)
        node->destroy(node);
    SDL_DestroyMutexP(&node->mutex);
    free(node->opaque);
    memset(node, 0, sizeof(*node));
    free(node);
}

extern "C" void ffpipenode_free_p(FFPipenode **pnode)
{
    if (!pnode)
        return;
    ffpipenode_free(*pnode);
    *pnode = nullptr;
}

extern "C" int ffpipenode_run_sync(FFPipenode *node)
{
    if (!node || !node->run_sync)
        return FFP_ERR_FAILED;
    return node->run_sync(node);
}

extern "C" int ffpipenode_flush(FFPipenode *node)
{
    // Unlike run_sync, a missing flush counts as success: such a node has nothing to drop after a
    // seek.
    if (!node || !node->flush)
        return FFP_OK;
    return node->flush(node);
}
