/*
 * The MediaCodec node's creation: the choice of mime type for the stream's
 * codec and profile, the host's codec name, the input format with its
 * codec-specific data and rotation, and the codec's (re)configuration on
 * the current Surface. The running side is amc_node_loops.cpp.
 */
#include "android/ffpipenode_android_mediacodec_vdec.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

extern "C" {
#include "libavutil/mem.h"
}

#include "android/amc_codec_data.h"
#include "android/amc_node_internal.h"
#include "android/binding_log.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "engine/ff_properties.h"
#include "engine/ff_session.h"
#include "platform-android/android_amediacodec_java.h"
#include "platform-android/jni_env.h"
#include "platform-android/vout_android_window.h"

using amc::opaque_of;

namespace {

// The lowest API level with MediaCodec by name.
constexpr int kMinApiLevel = 16;
// The lowest API level whose codecs rotate by "rotation-degrees".
constexpr int kMinRotateApiLevel = 21;
// FourCC tags keep their first character in the lowest byte, so 'D' (0x44) and 'X' (0x58) read as
// 0x5844 here.
constexpr int kMpeg4DivxTag = 0x5844;  // "DX" in the tag's low 16 bits
// One less than the 128-byte mime_type and codec_name arrays of MediaCodecSelectInfo, which leaves
// room for the terminator that copy_name adds.
constexpr size_t kMaxNameBytes = 127;

// One row of the H.264 profile policy: accepted decides, name only labels the log line.
struct H264Profile {
    int profile;
    const char *name;
    bool accepted;
};

// Rows are matched on the exact value. FFmpeg builds constrained baseline and the intra profiles
// as a base profile with a flag bit added, so each needs a row of its own: 66 is baseline, 66 +
// 512 = 578 is constrained baseline. The refused rows are the profiles that go beyond 8-bit 4:2:0
// video.
const H264Profile kH264Profiles[] = {
    {FF_PROFILE_H264_BASELINE, "H264_BASELINE", true},
    {FF_PROFILE_H264_CONSTRAINED_BASELINE, "H264_CONSTRAINED_BASELINE", true},
    {FF_PROFILE_H264_MAIN, "H264_MAIN", true},
    {FF_PROFILE_H264_EXTENDED, "H264_EXTENDED", true},
    {FF_PROFILE_H264_HIGH, "H264_HIGH", true},
    {FF_PROFILE_H264_CAVLC_444, "H264_CAVLC_444", false},
    {FF_PROFILE_H264_HIGH_10, "H264_HIGH_10", false},
    {FF_PROFILE_H264_HIGH_422, "H264_HIGH_10_422", false},
    {FF_PROFILE_H264_HIGH_444, "H264_HIGH_10_444", false},
    {FF_PROFILE_H264_HIGH_444_PREDICTIVE, "H264_HIGH_444_PREDICTIVE", false},
    {FF_PROFILE_H264_HIGH_10_INTRA, "H264_HIGH_10_INTRA", false},
    {FF_PROFILE_H264_HIGH_422_INTRA, "H264_HIGH_10_INTRA", false},
    {FF_PROFILE_H264_HIGH_444_INTRA, "H264_HIGH_444_INTRA", false},
};

// dst needs at least kMaxNameBytes + 1 bytes. A longer src is cut at 127 bytes and a null src
// gives an empty string; the "" stands in so that memcpy gets a valid pointer even for zero bytes.
void copy_name(char *dst, const char *src)
{
    size_t n = src ? strnlen(src, kMaxNameBytes) : 0;
    memcpy(dst, src ? src : "", n);
    dst[n] = '\0';
}

// Says whether MediaCodec may take this H.264 profile. A profile without a row is refused, and so
// is a stream whose profile FFmpeg could not tell (a negative value). During node creation the
// refusal ends in a NULL node, and open_video_decoder then takes the software decoder.
bool h264_profile_allowed(int profile, const char *func)
{
    for (const H264Profile &p : kH264Profiles) {
        if (p.profile != profile)
            continue;
        if (p.accepted)
            BINDING_LOGI("%s: MediaCodec: %s: enabled\n", func, p.name);
        else
            BINDING_LOGW("%s: MediaCodec: %s: disabled\n", func, p.name);
        return p.accepted;
    }
    BINDING_LOGW("%s: MediaCodec: (%d) unknown profile: disabled\n", func, profile);
    return false;
}

// Whether the host's option lets MediaCodec decode the codec; logged when not.
bool codec_enabled(bool enabled, const char *func, const char *what, int codec_id)
{
    if (!enabled)
        BINDING_LOGE("%s: %s is disabled. codec_id:%d \n", func, what, codec_id);
    return enabled;
}

// The mime type, profile and level for the stream in codecpar, or false
// (logged) when MediaCodec may not decode it.
bool choose_codec(MediaCodecNodeOpaque *opaque, const char *func)
{
    // Writes only the profile, level and mime type of mcc. codec_name is left alone on purpose of
    // order: the early node already has its name there when the config step calls this.
    const FFPlayer *ffp = opaque->ffp;
    const AVCodecParameters *par = opaque->codecpar;
    MediaCodecSelectInfo *mcc = &opaque->mcc;
    // The "all videos" option stands in for the per-codec options only. The DivX and H.264 profile
    // checks below still apply, and a codec without a case is still refused.
    const bool all = ffp->mediacodec_all_videos != 0;
    const char *mime = nullptr;
    mcc->profile = par->profile;
    mcc->level = par->level;
    switch (par->codec_id) {
    case AV_CODEC_ID_MPEG2VIDEO:
        if (!codec_enabled(all || ffp->mediacodec_mpeg2, func, "MediaCodec/MPEG2VIDEO", par->codec_id))
            return false;
        mime = "video/mpeg2";
        break;
    case AV_CODEC_ID_MPEG4:
        if (!codec_enabled(all || ffp->mediacodec_mpeg4, func, "MediaCodec/MPEG4", par->codec_id))
            return false;
        // Only the low two characters of the tag count, so "DX50" matches as well: its low 16 bits
        // are 0x5844 whatever follows.
        if ((par->codec_tag & 0xFFFF) == kMpeg4DivxTag) {
            BINDING_LOGE("%s: divx is not supported \n", func);
            return false;
        }
        mime = "video/mp4v-es";
        // FFmpeg reports an unknown profile or level as a negative number. For MPEG-4 these become
        // profile 0 and level 1 before the select callback sees them; the other codecs pass the
        // stream's values on unchanged.
        if (mcc->profile < 0)
            mcc->profile = 0;
        if (mcc->level < 0)
            mcc->level = 1;
        break;
    case AV_CODEC_ID_H264:
        if (!codec_enabled(all || ffp->mediacodec_avc, func, "MediaCodec: AVC/H264", par->codec_id))
            return false;
        if (!h264_profile_allowed(par->profile, func))
            return false;
        mime = "video/avc";
        break;
    // There is no profile table for HEVC: the profile goes to the host's select callback, which
    // can still turn the stream down by returning 0.
    case AV_CODEC_ID_HEVC:
        if (!codec_enabled(all || ffp->mediacodec_hevc, func, "MediaCodec/HEVC", par->codec_id))
            return false;
        mime = "video/hevc";
        break;
    default:
        BINDING_LOGE("%s:create: not H264 or H265/HEVC, codec_id:%d \n", func, par->codec_id);
        return false;
    }
    copy_name(mcc->mime_type, mime);
    return true;
}

// Locks and conditions of a new node: 0, or -1 when any is missing.
int create_locks(MediaCodecNodeOpaque *opaque, const char *func)
{
    // All six are attempted before the check. When one is missing, those that were made stay in
    // the node's state, where func_destroy releases them.
    opaque->codec_mutex = SDL_CreateMutex();
    opaque->codec_cond = SDL_CreateCond();
    opaque->first_output_mutex = SDL_CreateMutex();
    opaque->first_output_cond = SDL_CreateCond();
    opaque->input_wait_mutex = SDL_CreateMutex();
    opaque->input_wait_cond = SDL_CreateCond();
    if (!opaque->codec_mutex || !opaque->codec_cond || !opaque->first_output_mutex ||
        !opaque->first_output_cond || !opaque->input_wait_mutex || !opaque->input_wait_cond) {
        BINDING_LOGE("%s:open_video_decoder: SDL_CreateCond() failed\n", func);
        return -1;
    }
    return 0;
}

// The node's destroy slot. It has to cope with a node that failed at any step of its creation,
// which works because alloc_node starts from zeroed state and each member is filled in as its step
// succeeds.
void func_destroy(FFPipenode *node)
{
    MediaCodecNodeOpaque *opaque = opaque_of(node);
    if (!opaque)
        return;
    SDL_DestroyCondP(&opaque->input_wait_cond);
    SDL_DestroyMutexP(&opaque->input_wait_mutex);
    SDL_DestroyCondP(&opaque->codec_cond);
    SDL_DestroyMutexP(&opaque->codec_mutex);
    SDL_DestroyCondP(&opaque->first_output_cond);
    SDL_DestroyMutexP(&opaque->first_output_mutex);
    SDL_AMediaCodec_decreaseReferenceP(&opaque->acodec);
    SDL_AMediaFormat_deleteP(&opaque->input_format);
    SDL_AMediaFormat_deleteP(&opaque->output_format);
    avcodec_parameters_free(&opaque->codecpar);
    free(opaque->delayed_outputs);
    opaque->delayed_outputs = nullptr;
    JNIEnv *env = nullptr;
    // Deleting a global reference needs a JNIEnv, so the thread is set up for JNI only when there
    // is a Surface to let go.
    if (opaque->surface_ref && SDL_JNI_SetupThreadEnv(&env) == 0)
        SDL_JNI_DeleteGlobalRefP(env, &opaque->surface_ref);
}

// A node with zeroed state, its slots and the player's pointers; NULL when
// memory runs out.
FFPipenode *alloc_node(FFPlayer *ffp, FFPipeline *pipeline, SDL_Vout *vout)
{
    FFPipenode *node = ffpipenode_alloc(sizeof(MediaCodecNodeOpaque));
    if (!node)
        return nullptr;
    // Its members are trivially destructible: ffpipenode_free needs no
    // destructor call.
    auto *opaque = new (node->opaque) MediaCodecNodeOpaque();
    opaque->ffp = ffp;
    opaque->pipeline = pipeline;
    opaque->vout = vout;
    // Needs ffp->is, so callers go through creation_allowed first. For an early node the config
    // step sets this pointer again.
    opaque->decoder = &ffp->is->video_decoder;
    node->destroy = func_destroy;
    // The run loop is fixed when the node is made; changing mediacodec_sync later has no effect on
    // a node that exists.
    node->run_sync = ffp->mediacodec_sync ? amc::func_run_sync_loop : amc::func_run_sync;
    node->flush = amc::func_flush;
    return node;
}

// The order matters: ffp is tested before it is read, and a true result guarantees the ffp->is
// that alloc_node dereferences.
bool creation_allowed(FFPlayer *ffp)
{
    return ffp && SDL_Android_GetApiLevel() >= kMinApiLevel && ffp->is;
}

// The frame size and reordering rules for a newly made codec.
void adopt_codec(MediaCodecNodeOpaque *opaque)
{
    // While this is set, a reconfiguration replaces an already configured codec with a new one
    // instead of configuring the same object again.
    opaque->recreate_codec_on_reconfigure = true;
    // Codecs with this name prefix (in any letter case) get one output held back. The test uses
    // the chosen name, not the kind of codec, so a node that starts on the dummy also gets
    // output_delay 1, and finish_creation allocates the slot the real codec will need once a
    // Surface arrives.
    if (strncasecmp(opaque->mcc.codec_name, AMC_BUFFERED_OUTPUT_PREFIX, strlen(AMC_BUFFERED_OUTPUT_PREFIX)) == 0) {
        opaque->output_delay = 1;
        BINDING_LOGD("using buffered output for %s", opaque->mcc.codec_name);
    }
    // rotate_degrees is non-zero only when recreate_format_l handed the rotation to the codec, so
    // that must run first. A 1920x1080 stream rotated by 90 then gives 1080x1920 frames; 180 keeps
    // the size.
    const bool swapped = opaque->rotate_degrees == 90 || opaque->rotate_degrees == 270;
    opaque->frame_width = swapped ? opaque->codecpar->height : opaque->codecpar->width;
    opaque->frame_height = swapped ? opaque->codecpar->width : opaque->codecpar->height;
    opaque->frame_sar = opaque->codecpar->sample_aspect_ratio;
}

// A Java codec by name with a Surface, the dummy without: 0 or -1.
int create_codec_l(JNIEnv *env, MediaCodecNodeOpaque *opaque)
{
    // surface_ref must already hold the new Surface, since it alone decides between the two kinds
    // of codec. On failure acodec stays NULL, and a later reconfigure_codec_l starts again from
    // creation.
    if (opaque->surface_ref) {
        opaque->acodec = SDL_AMediaCodecJava_createByCodecName(env, opaque->mcc.codec_name);
        if (opaque->acodec)
            copy_name(opaque->acodec_name, opaque->mcc.codec_name);
    } else {
        opaque->acodec = SDL_AMediaCodecDummy_create();
    }
    if (!opaque->acodec)
        return -1;
    adopt_codec(opaque);
    return 0;
}

// Configures and starts the node's codec on surface_ref: 0 or -1. func
// names the caller in the lines.
int configure_and_start_l(JNIEnv *env, MediaCodecNodeOpaque *opaque, const char *func)
{
    if (SDL_AMediaCodec_configure_surface(env, opaque->acodec, opaque->input_format, opaque->surface_ref, nullptr,
                                          0) != 0) {
        BINDING_LOGE("%s:configure_surface: failed\n", func);
        return -1;
    }
    if (SDL_AMediaCodec_start(opaque->acodec) != 0) {
        BINDING_LOGE("%s:SDL_AMediaCodec_start: failed\n", func);
        return -1;
    }
    // Set only once the codec runs. The video output likewise learns of the codec last, so a codec
    // that failed to configure or start is not handed to it here.
    opaque->first_output_pending = true;
    BINDING_LOGI("%s:new acodec: %p\n", func, (void *)opaque->acodec);
    SDL_VoutAndroid_setAMediaCodec(opaque->vout, opaque->acodec);
    return 0;
}

// The held-back outputs' storage for output_delay; 0 or -1.
int alloc_delayed_outputs(MediaCodecNodeOpaque *opaque)
{
    // With no delay the storage stays NULL, which the users of delayed_outputs have to allow for.
    opaque->delayed_count = 0;
    if (opaque->output_delay <= 0)
        return 0;
    opaque->delayed_outputs =
        static_cast<MediaCodecBufferedOutput *>(calloc(size_t(opaque->output_delay), sizeof(MediaCodecBufferedOutput)));
    if (!opaque->delayed_outputs)
        return -1;
    // calloc leaves pts at 0.0, which is a valid timestamp, so every slot is marked explicitly as
    // having none. drop_delayed_outputs_l restores this same state.
    for (int i = 0; i < opaque->output_delay; i++)
        opaque->delayed_outputs[i].pts = double(AV_NOPTS_VALUE);
    return 0;
}

// Creation's last steps: codec info, reorder storage, meters: 0 or -1.
int finish_creation(MediaCodecNodeOpaque *opaque)
{
    FFPlayer *ffp = opaque->ffp;
    ffp_set_video_codec_info(ffp, "MediaCodec", opaque->mcc.codec_name);
    if (alloc_delayed_outputs(opaque) < 0)
        return -1;
    SDL_SpeedSamplerReset(&opaque->decode_rate_meter);
    // A relaxed store is atomic but orders no other memory access: a reader that sees this value
    // may not conclude that the node's other fields are visible to it.
    ffp->stat.video_decoder_kind.store(2, std::memory_order_relaxed);
    return 0;
}

// Fills codecpar from the opened stream decoder's context: 0 or -1.
int fill_codecpar(MediaCodecNodeOpaque *opaque)
{
    // The early node brings its own codecpar, which is reused; a fresh node allocates it here.
    // FFmpeg's copy includes the extradata, so the parameters do not depend on the decoder context
    // afterwards. On failure codecpar stays with the node.
    if (!opaque->codecpar && !(opaque->codecpar = avcodec_parameters_alloc()))
        return -1;
    AVCodecContext *avctx = opaque->decoder ? opaque->decoder->avctx : nullptr;
    if (!avctx)
        return -1;
    return avcodec_parameters_from_context(opaque->codecpar, avctx) < 0 ? -1 : 0;
}

// Logs the data four bytes a line and fills a short last group with zeros: 6 bytes give two lines,
// the second ending in 0000 that is not part of the data.
void dump_csd(const uint8_t *data, size_t len)
{
    BINDING_LOGE("csd-0[%d]", int(len));
    for (size_t i = 0; i < len; i += 4) {
        uint8_t b[4] = {0, 0, 0, 0};
        memcpy(b, data + i, len - i < 4 ? len - i : 4);  // never past the data
        BINDING_LOGE("csd-0[%d]: %02x%02x%02x%02x\n", int(len), b[0], b[1], b[2], b[3]);
    }
}

// Sets "csd-0" from the extradata when the codec has a form for it: 0, or
// -1 when a conversion fails.
int set_codec_data(MediaCodecNodeOpaque *opaque)
{
    const AVCodecParameters *par = opaque->codecpar;
    const uint8_t *extra = par->extradata;
    const int size = par->extradata_size;
    // Missing extradata is no error: the format simply goes without "csd-0".
    if (!extra || size <= 0) {
        BINDING_LOGE("no buffer(%d)\n", size);
        return 0;
    }
    // MPEG-4 extradata is wrapped in an esds descriptor, hence the extra AMC_ESDS_OVERHEAD bytes.
    // Failing here is soft, unlike the H.264 and HEVC conversions below: without memory or a
    // usable result the format is left without "csd-0" and creation goes on.
    if (par->codec_id == AV_CODEC_ID_MPEG4) {
        uint8_t *esds = static_cast<uint8_t *>(calloc(1, size_t(size) + AMC_ESDS_OVERHEAD));
        if (!esds)
            return 0;
        const int len = amc_write_mpeg4_esds(esds, extra, size_t(size), par->bit_rate);
        if (len > 0)
            SDL_AMediaFormat_setBuffer(opaque->input_format, "csd-0", esds, size_t(len));
        free(esds);
        return 0;
    }
    // An avcC or hvcC record begins with version byte 1, while Annex B data begins with a start
    // code (00 00 01 or 00 00 00 01), whose first two bytes are 0. The size test for HEVC comes
    // before the reads so that extra[1] exists.
    const bool avcc = par->codec_id == AV_CODEC_ID_H264 && extra[0] == 1;
    const bool hvcc = par->codec_id == AV_CODEC_ID_HEVC && size >= 4 && (extra[0] == 1 || extra[1] == 1);
    if (!avcc && !hvcc) {
        BINDING_LOGE("csd-0: naked\n");
        return 0;
    }
    const size_t capacity = size_t(size) + AMC_CSD_PADDING;
    uint8_t *csd = static_cast<uint8_t *>(calloc(1, capacity));
    if (!csd) {
        BINDING_LOGE("%s:sps_pps_buffer: alloc failed\n", "recreate_format_l");
        return -1;
    }
    size_t len = 0;
    // The two converters report differently: the H.264 one returns the length or a negative value,
    // the HEVC one returns a status and writes the length to len. Both also store the stream's NAL
    // length size in the node.
    if (avcc) {
        const int n = convert_sps_pps(extra, size_t(size), csd, capacity, &opaque->nal_length_size);
        if (n < 0) {
            BINDING_LOGE("%s:convert_sps_pps: failed\n", "recreate_format_l");
            free(csd);
            return -1;
        }
        len = size_t(n);
    } else if (convert_hevc_nal_units(extra, size_t(size), csd, capacity, &len, &opaque->nal_length_size) != 0) {
        BINDING_LOGE("%s:convert_hevc_nal_units: failed\n", "recreate_format_l");
        free(csd);
        return -1;
    }
    SDL_AMediaFormat_setBuffer(opaque->input_format, "csd-0", csd, len);
    dump_csd(csd, len);
    if (opaque->nal_length_size == 1 || opaque->nal_length_size == 2)
        BINDING_LOGW("%s: NAL length size %d: packets go to the codec unconverted\n", __func__,
                     opaque->nal_length_size);
    free(csd);
    return 0;
}

}  // namespace

namespace amc {

// Builds a new input_format from the mime type and codecpar, so fill_codecpar and choose_codec
// must have succeeded. It also settles who rotates the picture, which adopt_codec relies on for
// the frame size. After a failure in set_codec_data the incomplete format stays in the node, to be
// deleted by the next call or by func_destroy.
int recreate_format_l(JNIEnv *env, MediaCodecNodeOpaque *opaque)
{
    FFPlayer *ffp = opaque->ffp;
    const AVCodecParameters *par = opaque->codecpar;
    BINDING_LOGI("AMediaFormat: %s, %dx%d\n", opaque->mcc.mime_type, par->width, par->height);
    SDL_AMediaFormat_deleteP(&opaque->input_format);
    opaque->input_format = SDL_AMediaFormatJava_createVideoFormat(env, opaque->mcc.mime_type, par->width, par->height);
    if (!opaque->input_format)
        return -1;
    if (set_codec_data(opaque) < 0)
        return -1;

    // Exactly one side rotates. For a 90 degree stream with auto-rotate on and API level 21 or
    // higher, the codec gets 90 and the message says 0; otherwise the message says 90 and the
    // codec is told nothing. Posting 90 in both cases would have the picture turned twice.
    const int degrees = ffp_get_video_rotate_degrees(ffp);
    if (degrees != 0 && ffp->mediacodec_auto_rotate && SDL_Android_GetApiLevel() >= kMinRotateApiLevel) {
        BINDING_LOGI("amc: rotate in decoder: %d\n", degrees);
        opaque->rotate_degrees = degrees;
        SDL_AMediaFormat_setInt32(opaque->input_format, "rotation-degrees", degrees);
        ffp_post_msg_args(ffp, FFP_MSG_VIDEO_ROTATION_CHANGED, 0, 0);
    } else {
        BINDING_LOGI("amc: rotate notify: %d\n", degrees);
        ffp_post_msg_args(ffp, FFP_MSG_VIDEO_ROTATION_CHANGED, degrees, 0);
    }
    return 0;
}

// Moves the node to surface, or to the dummy codec when it is NULL, and starts the codec there.
// The caller keeps its own reference, as the node takes another. A missing codec is created, a
// configured one is stopped and perhaps replaced, and one created but not yet configured goes
// straight to configuration. Only a failed NewGlobalRef leaves the node as it was; later failures
// come after surface_ref has changed.
int reconfigure_codec_l(JNIEnv *env, MediaCodecNodeOpaque *opaque, jobject surface)
{
    // A Surface that cannot be held keeps the old one: nothing changed.
    jobject new_ref = nullptr;
    if (surface) {
        new_ref = env->NewGlobalRef(surface);
        // A Java exception left pending would make most later JNI calls on this thread invalid, so
        // it is cleared and reported as -1.
        if (env->ExceptionCheck() || !new_ref) {
            env->ExceptionClear();
            if (new_ref)
                env->DeleteGlobalRef(new_ref);
            BINDING_LOGE("%s: NewGlobalRef failed\n", __func__);
            return -1;
        }
    }
    SDL_JNI_DeleteGlobalRefP(env, &opaque->surface_ref);
    opaque->surface_ref = new_ref;

    // Buffers of the codec being stopped or replaced are never rendered.
    drop_delayed_outputs_l(opaque);
    if (!opaque->acodec) {
        if (create_codec_l(env, opaque) < 0) {
            BINDING_LOGE("%s:open_video_decoder: create_codec failed\n", __func__);
            return -1;
        }
    } else if (SDL_AMediaCodec_isConfigured(opaque->acodec)) {
        if (SDL_AMediaCodec_isStarted(opaque->acodec)) {
            // Stopping a MediaCodec takes back all its buffers, so the output's hold on them is
            // invalidated first; otherwise it could try to render a buffer that no longer belongs
            // to it.
            SDL_VoutAndroid_invalidateAllBuffers(opaque->vout);
            SDL_AMediaCodec_stop(opaque->acodec);
        }
        if (opaque->recreate_codec_on_reconfigure) {
            BINDING_LOGI("quirk: reconfigure with new codec");
            SDL_AMediaCodec_decreaseReferenceP(&opaque->acodec);
            // The output lets go of the old codec before a new one is created. If creation fails,
            // it is left with no codec rather than the replaced one; on success
            // configure_and_start_l gives it the new one.
            SDL_VoutAndroid_setAMediaCodec(opaque->vout, nullptr);
            if (create_codec_l(env, opaque) < 0) {
                BINDING_LOGE("%s:open_video_decoder: create_codec failed\n", __func__);
                return -1;
            }
        }
    }
    return configure_and_start_l(env, opaque, __func__);
}

// Forgets the held-back outputs without returning their buffers to the codec. The storage is
// tested as well as the count because adopt_codec sets output_delay before alloc_delayed_outputs
// has run.
void drop_delayed_outputs_l(MediaCodecNodeOpaque *opaque)
{
    opaque->delayed_count = 0;
    for (int i = 0; i < opaque->output_delay && opaque->delayed_outputs; i++)
        opaque->delayed_outputs[i].pts = double(AV_NOPTS_VALUE);
}

}  // namespace amc

// Makes a complete, started node for an opened stream, or NULL, upon which open_video_decoder uses
// the software node. The steps build on each other: the stream's parameters give the mime type,
// that gives the format and the question to the host, and the host's codec name is needed to
// create the codec.
extern "C" FFPipenode *ffpipenode_create_video_decoder_from_android_mediacodec(FFPlayer *ffp, FFPipeline *pipeline,
                                                                             SDL_Vout *vout)
{
    BINDING_LOGD("ffpipenode_create_video_decoder_from_android_mediacodec()\n");
    if (!creation_allowed(ffp))
        return nullptr;
    FFPipenode *node = alloc_node(ffp, pipeline, vout);
    if (!node)
        return nullptr;
    MediaCodecNodeOpaque *opaque = opaque_of(node);
    // Declared up here because C++ does not allow a goto to jump forward over an initialised
    // variable into its scope.
    JNIEnv *env = nullptr;
    jobject surface = nullptr;
    int ret = -1;

    if (fill_codecpar(opaque) < 0 || !choose_codec(opaque, __func__))
        goto fail;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        BINDING_LOGE("%s:create: SetupThreadEnv failed\n", __func__);
        goto fail;
    }
    if (create_locks(opaque, __func__) < 0)
        goto fail;
    if (amc::recreate_format_l(env, opaque) < 0) {
        BINDING_LOGE("amc: recreate_format_l failed\n");
        goto fail;
    }
    // Without a select callback this returns 0, so the host must install one to get MediaCodec on
    // this path. A callback that answers non-zero but leaves the name empty counts as no choice
    // too.
    if (!ffpipeline_select_mediacodec_l(pipeline, &opaque->mcc) || !opaque->mcc.codec_name[0]) {
        BINDING_LOGE("amc: no suitable codec\n");
        goto fail;
    }
    // NULL is fine here: reconfigure_codec_l then starts the node on the dummy codec. This
    // reference is only borrowed by that call, so it is deleted whatever the result.
    surface = ffpipeline_get_surface_as_global_ref(env, pipeline);
    ret = amc::reconfigure_codec_l(env, opaque, surface);
    SDL_JNI_DeleteGlobalRefP(env, &surface);
    if (ret < 0 || finish_creation(opaque) < 0)
        goto fail;
    return node;

fail:
    ffpipenode_free_p(&node);
    return nullptr;
}

// Creates the codec early, by the player's default name, before anything is known about the
// stream. The node has no format, no Surface and empty codecpar;
// ffpipenode_config_from_android_mediacodec supplies them and starts the codec.
extern "C" FFPipenode *ffpipenode_init_decoder_from_android_mediacodec(FFPlayer *ffp, FFPipeline *pipeline,
                                                                     SDL_Vout *vout)
{
    if (!creation_allowed(ffp))
        return nullptr;
    FFPipenode *node = alloc_node(ffp, pipeline, vout);
    if (!node)
        return nullptr;
    MediaCodecNodeOpaque *opaque = opaque_of(node);
    JNIEnv *env = nullptr;
    const char *name = ffp->mediacodec_default_name;
    if (create_locks(opaque, __func__) < 0 || !(opaque->codecpar = avcodec_parameters_alloc()))
        goto fail;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        BINDING_LOGE("%s:create: SetupThreadEnv failed\n", __func__);
        goto fail;
    }
    BINDING_LOGI("%s:use default mediacodec name: %s\n", __func__, name ? name : "(null)");
    if (!name || !name[0])
        goto fail;
    // This name must last until the config step, which reads it again for acodec_name, the output
    // delay and the codec info.
    copy_name(opaque->mcc.codec_name, name);
    opaque->acodec = SDL_AMediaCodecJava_createByCodecName(env, opaque->mcc.codec_name);
    if (!opaque->acodec)
        goto fail;
    return node;

fail:
    BINDING_LOGW("%s: init fail\n", __func__);
    ffpipenode_free_p(&node);
    return nullptr;
}

// Second half of the early path: fits a node from ffpipenode_init_decoder_from_android_mediacodec
// to the opened stream and starts its codec. The select callback is not asked, as the codec
// already exists.
extern "C" int ffpipenode_config_from_android_mediacodec(FFPlayer *ffp, FFPipeline *pipeline, SDL_Vout *vout,
                                                         FFPipenode *node)
{
    // On failure the node stays the caller's: the engine frees it and opens
    // a decoder afresh.
    MediaCodecNodeOpaque *opaque = opaque_of(node);
    if (!ffp || !ffp->is || !opaque || !opaque->codec_mutex)
        return -1;
    opaque->decoder = &ffp->is->video_decoder;
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        BINDING_LOGE("%s:create: SetupThreadEnv failed\n", __func__);
        return -1;
    }
    if (fill_codecpar(opaque) < 0 || !choose_codec(opaque, __func__))
        return -1;
    const char *wanted = ffp->video_mime_type;
    // The early codec was picked before the stream was known, so the stream's type has to equal
    // the announced one. If "video/avc" was announced and the stream is HEVC, this returns -1 and
    // the early codec is not used.
    if (!wanted || strcmp(opaque->mcc.mime_type, wanted) != 0) {
        BINDING_LOGW("amc: video_mime_type error opaque->mcc.mime_type = %s\n", opaque->mcc.mime_type);
        return -1;
    }
    if (amc::recreate_format_l(env, opaque) < 0) {
        BINDING_LOGE("amc: recreate_format_l failed\n");
        return -1;
    }
    // The early codec is a Java codec: it needs a Surface. Without one the
    // engine makes a node afresh, which takes the dummy.
    SDL_JNI_DeleteGlobalRefP(env, &opaque->surface_ref);
    // The new global reference becomes the node's own, so it is not deleted here; func_destroy or
    // the next reconfiguration does that.
    opaque->surface_ref = ffpipeline_get_surface_as_global_ref(env, pipeline);
    if (!opaque->surface_ref) {
        BINDING_LOGW("%s: no surface for the early codec\n", __func__);
        return -1;
    }
    if (!opaque->acodec)
        return -1;
    // create_codec_l, which otherwise records the name and adopts the codec, is bypassed on this
    // path, so both are done here. It has to follow recreate_format_l, which sets the rotation
    // that adopt_codec reads.
    copy_name(opaque->acodec_name, opaque->mcc.codec_name);
    adopt_codec(opaque);
    if (configure_and_start_l(env, opaque, "configure_codec_l") < 0)
        return -1;
    return finish_creation(opaque) < 0 ? -1 : 0;
}
