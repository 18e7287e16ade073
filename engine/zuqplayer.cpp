/*
 * The player API: reference counting, the state machine of the transport
 * calls, the message thread, and the forwarding wrappers.
 *
 * Allowed states (every other state answers FFP_ERR_STATE and changes
 * nothing): set_data_source 0; prepare_async 1 and 7; start, pause and
 * seek_to 3 to 6; stop 2 to 7.
 *
 * The message thread. Each prepare starts "ff_msg_loop" on a thread record
 * of its own on the heap. A thread writes its result into its record after
 * the host's loop has returned, and the loop may have dropped the player's
 * last reference, freeing the player on that thread. So the record is never
 * part of the player: whoever ends the player's interest in a thread either
 * joins it (any other thread: a prepare after stop, or the final release),
 * or, when that is the thread itself, detaches it and hands the record to
 * the thread, which frees it when it has ended. Joins happen without the
 * player mutex, since the pump of the old thread may be waiting for it.
 */
#include "engine/zuqplayer_internal.h"

#include <limits.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "engine/ff_log.h"
#include "engine/ff_player.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

bool in_states(int state, int first, int last)
{
    return state >= first && state <= last;
}

bool prepare_allowed(int state)
{
    return state == MP_STATE_INITIALIZED || state == MP_STATE_STOPPED;
}

// A message thread that released its own player: nobody is left to join
// it, so the thread owns its record, which this destructor frees at thread
// exit, after the thread's entry has written its result.
thread_local std::unique_ptr<SDL_Thread> t_own_msg_thread;

void release_msg_thread(std::unique_ptr<SDL_Thread> thread)
{
    if (!thread)
        return;
    if (pthread_equal(thread->id, pthread_self())) {
        SDL_DetachThread(thread.get());
        t_own_msg_thread = std::move(thread);
        return;
    }
    SDL_WaitThread(thread.get(), nullptr);
}

int msg_thread_entry(void *arg)
{
    ZuqPlayer *mp = static_cast<ZuqPlayer *>(arg);
    return mp->msg_loop(mp);
}

void remove_transport_requests_l(ZuqPlayer *mp)
{
    ffp_msg_queue_remove(&mp->ffplayer->msg_queue, FFP_REQ_START);
    ffp_msg_queue_remove(&mp->ffplayer->msg_queue, FFP_REQ_PAUSE);
}

int set_data_source_l(ZuqPlayer *mp, const char *url)
{
    if (mp->mp_state.load() != MP_STATE_IDLE)
        return FFP_ERR_STATE;
    if (!url)
        return FFP_ERR_FAILED;
    mp->data_source.reset();
    mp->data_source.reset(strdup(url));
    if (!mp->data_source)
        return FFP_ERR_NOMEM;
    zuqmp_change_state_l(mp, MP_STATE_INITIALIZED);
    return 0;
}

// Caller holds mp->mutex; the previous message thread has been released.
int start_prepare_l(ZuqPlayer *mp)
{
    FFPlayer *ffp = mp->ffplayer;
    // The stopped session goes first: its threads are joined while the
    // queue is still aborted, so nothing they post (a late PREPARED, an
    // error, a buffering start) reaches the queue of this prepare. They
    // never take the player mutex, so joining them under it cannot block.
    ffp_wait_stop_l(ffp);
    // Whatever an earlier session left queued is stale: a PREPARED from it
    // would move this prepare on before its session exists.
    ffp_msg_queue_start(&ffp->msg_queue);
    mp->seek_req = 0;
    mp->seek_msec = 0;
    mp->restart = 0;
    mp->restart_from_beginning = 0;
    zuqmp_change_state_l(mp, MP_STATE_ASYNC_PREPARING);

    zuqmp_inc_ref(mp);  // the message thread's
    std::unique_ptr<SDL_Thread> thread(new (std::nothrow) SDL_Thread());
    if (!thread || !mp->msg_loop ||
        !SDL_CreateThreadEx(thread.get(), msg_thread_entry, mp, "ff_msg_loop")) {
        ALOGE("zuqmp_prepare_async: cannot start ff_msg_loop\n");
        // The caller holds a reference of its own, so this never frees.
        mp->ref_count.fetch_sub(1);
        ffp_msg_queue_abort(&ffp->msg_queue);
        zuqmp_change_state_l(mp, MP_STATE_ERROR);
        return FFP_ERR_NOMEM;
    }
    mp->msg_thread = std::move(thread);

    int ret = ffp_prepare_async_l(ffp, mp->data_source.get());
    if (ret < 0) {
        zuqmp_change_state_l(mp, MP_STATE_ERROR);
        return ret;
    }
    return 0;
}

int prepare_async(ZuqPlayer *mp)
{
    std::unique_ptr<SDL_Thread> previous;
    {
        Lock lock(mp->mutex);
        if (!prepare_allowed(mp->mp_state.load()))
            return FFP_ERR_STATE;
        previous = std::move(mp->msg_thread);
    }
    // The stop that led here aborted the queue, so the old thread ends.
    release_msg_thread(std::move(previous));

    Lock lock(mp->mutex);
    if (!prepare_allowed(mp->mp_state.load()))  // another prepare won meanwhile
        return FFP_ERR_STATE;
    return start_prepare_l(mp);
}

}  // namespace

void zuqmp_change_state_l(ZuqPlayer *mp, int new_state)
{
    mp->mp_state.store(new_state);
    ffp_post_msg(mp->ffplayer, FFP_MSG_STATE_CHANGED);
}

extern "C" void zuqmp_global_init(void)
{
    ffp_global_init();
}

extern "C" void zuqmp_global_uninit(void)
{
    ffp_global_uninit();
}

extern "C" void zuqmp_global_set_log_report(int use_report)
{
    ffp_global_set_log_report(use_report);
}

extern "C" void zuqmp_global_set_log_level(int android_priority)
{
    ffp_global_set_log_level(android_priority);
}

extern "C" void zuqmp_global_set_inject_callback(InjectCallback cb)
{
    ffp_global_set_inject_callback(cb);
}

extern "C" const char *zuqmp_version(void)
{
    return ZUQMP_VERSION;
}

extern "C" void zuqmp_io_stat_register(void (*cb)(void))
{
    (void)cb;
}

extern "C" void zuqmp_io_stat_complete_register(void (*cb)(void))
{
    (void)cb;
}

extern "C" ZuqPlayer *zuqmp_create(MessageLoopFunc msg_loop)
{
    ZuqPlayer *mp = new (std::nothrow) ZuqPlayer();
    if (!mp)
        return nullptr;
    mp->ffplayer = ffp_create();
    if (!mp->ffplayer) {
        delete mp;
        return nullptr;
    }
    mp->msg_loop = msg_loop;
    return mp;
}

extern "C" void zuqmp_inc_ref(ZuqPlayer *mp)
{
    if (mp)
        mp->ref_count.fetch_add(1, std::memory_order_seq_cst);
}

extern "C" void zuqmp_dec_ref(ZuqPlayer *mp)
{
    if (!mp)
        return;
    if (mp->ref_count.fetch_sub(1, std::memory_order_seq_cst) != 1)
        return;

    // Last reference: nobody else can reach mp any more.
    ALOGD("zuqmp_dec_ref(): ref=0\n");
    zuqmp_shutdown(mp);
    release_msg_thread(std::move(mp->msg_thread));
    ffp_destroy_p(&mp->ffplayer);
    if (mp->host_free)
        mp->host_free(mp->host_data);
    delete mp;
}

extern "C" void zuqmp_dec_ref_p(ZuqPlayer **pmp)
{
    if (!pmp || !*pmp)
        return;
    zuqmp_dec_ref(*pmp);
    *pmp = nullptr;
}

extern "C" int zuqmp_set_data_source(ZuqPlayer *mp, const char *url)
{
    if (!mp)
        return FFP_ERR_FAILED;
    std::string shown = ffp::mask_urls(url);
    ALOGD("zuqmp_set_data_source(url=\"%s\")\n", shown.c_str());
    int ret;
    {
        Lock lock(mp->mutex);
        ret = set_data_source_l(mp, url);
    }
    ALOGD("zuqmp_set_data_source(url=\"%s\")=%d\n", shown.c_str(), ret);
    return ret;
}

extern "C" int zuqmp_prepare_async(ZuqPlayer *mp)
{
    if (!mp)
        return FFP_ERR_FAILED;
    ALOGD("zuqmp_prepare_async()\n");
    int ret = prepare_async(mp);
    ALOGD("zuqmp_prepare_async()=%d\n", ret);
    return ret;
}

// Start and pause are requests that the message pump carries out; a new one
// replaces any transport request still queued.
static int post_transport_request(ZuqPlayer *mp, const char *name, int request)
{
    if (!mp)
        return FFP_ERR_FAILED;
    ALOGD("%s()\n", name);
    int ret = FFP_ERR_STATE;
    {
        Lock lock(mp->mutex);
        if (in_states(mp->mp_state.load(), MP_STATE_PREPARED, MP_STATE_COMPLETED)) {
            remove_transport_requests_l(mp);
            ffp_post_msg(mp->ffplayer, request);
            ret = 0;
        }
    }
    ALOGD("%s()=%d\n", name, ret);
    return ret;
}

extern "C" int zuqmp_start(ZuqPlayer *mp)
{
    return post_transport_request(mp, "zuqmp_start", FFP_REQ_START);
}

extern "C" int zuqmp_pause(ZuqPlayer *mp)
{
    return post_transport_request(mp, "zuqmp_pause", FFP_REQ_PAUSE);
}

extern "C" int zuqmp_stop(ZuqPlayer *mp)
{
    if (!mp)
        return FFP_ERR_FAILED;
    ALOGD("zuqmp_stop()\n");
    int ret = FFP_ERR_STATE;
    {
        Lock lock(mp->mutex);
        if (in_states(mp->mp_state.load(), MP_STATE_ASYNC_PREPARING, MP_STATE_STOPPED)) {
            remove_transport_requests_l(mp);
            ret = ffp_stop_l(mp->ffplayer);
            if (ret >= 0) {
                zuqmp_change_state_l(mp, MP_STATE_STOPPED);
                ret = 0;
            }
        }
    }
    ALOGD("zuqmp_stop()=%d\n", ret);
    return ret;
}

extern "C" int zuqmp_seek_to_l(ZuqPlayer *mp, long msec)
{
    if (!mp)
        return FFP_ERR_FAILED;
    if (!in_states(mp->mp_state.load(), MP_STATE_PREPARED, MP_STATE_COMPLETED))
        return FFP_ERR_STATE;
    // A target before the start is the start, as the engine takes it.
    // Message arguments are ints: a target beyond them is the farthest one
    // they can carry, never a wrapped (negative) one.
    const int target = static_cast<int>(std::clamp<long>(msec, 0, INT_MAX));
    mp->seek_req = 1;
    mp->seek_msec = target;
    ffp_msg_queue_remove(&mp->ffplayer->msg_queue, FFP_REQ_SEEK);
    ffp_post_msg_args(mp->ffplayer, FFP_REQ_SEEK, target, 0);
    return 0;
}

extern "C" int zuqmp_seek_to(ZuqPlayer *mp, long msec)
{
    if (!mp)
        return FFP_ERR_FAILED;
    ALOGD("zuqmp_seek_to(%ld)\n", msec);
    int ret;
    {
        Lock lock(mp->mutex);
        ret = zuqmp_seek_to_l(mp, msec);
    }
    ALOGD("zuqmp_seek_to(%ld)=%d\n", msec, ret);
    return ret;
}

extern "C" void zuqmp_shutdown_l(ZuqPlayer *mp)
{
    if (!mp)
        return;
    ALOGD("zuqmp_shutdown_l()\n");
    if (mp->ffplayer) {
        ffp_stop_l(mp->ffplayer);
        ffp_wait_stop_l(mp->ffplayer);
    }
    ALOGD("zuqmp_shutdown_l()=void\n");
}

// Closing the session joins its threads under the player mutex; they never
// take it, so this cannot deadlock.
extern "C" void zuqmp_shutdown(ZuqPlayer *mp)
{
    if (!mp)
        return;
    Lock lock(mp->mutex);
    zuqmp_shutdown_l(mp);
}

extern "C" int zuqmp_is_playing(ZuqPlayer *mp)
{
    if (!mp)
        return 0;
    int state = mp->mp_state.load(std::memory_order_relaxed);
    return state == MP_STATE_PREPARED || state == MP_STATE_STARTED;
}

extern "C" int zuqmp_get_state(ZuqPlayer *mp)
{
    return mp ? mp->mp_state.load(std::memory_order_relaxed) : MP_STATE_ERROR;
}

extern "C" long zuqmp_get_current_position(ZuqPlayer *mp)
{
    if (!mp)
        return 0;
    Lock lock(mp->mutex);
    if (mp->seek_req)
        return mp->seek_msec;
    return ffp_get_current_position_l(mp->ffplayer);
}

extern "C" long zuqmp_get_duration(ZuqPlayer *mp)
{
    if (!mp)
        return 0;
    Lock lock(mp->mutex);
    return ffp_get_duration_l(mp->ffplayer);
}

extern "C" long zuqmp_get_playable_duration(ZuqPlayer *mp)
{
    if (!mp)
        return 0;
    Lock lock(mp->mutex);
    return ffp_get_playable_duration_l(mp->ffplayer);
}

extern "C" void zuqmp_set_loop(ZuqPlayer *mp, int loop)
{
    if (!mp)
        return;
    Lock lock(mp->mutex);
    ffp_set_loop(mp->ffplayer, loop);
}

extern "C" int zuqmp_get_loop(ZuqPlayer *mp)
{
    if (!mp)
        return 1;
    Lock lock(mp->mutex);
    return ffp_get_loop(mp->ffplayer);
}

extern "C" void *zuqmp_get_weak_thiz(ZuqPlayer *mp)
{
    return mp ? mp->weak_thiz.load() : nullptr;
}

extern "C" void *zuqmp_set_weak_thiz(ZuqPlayer *mp, void *weak_thiz)
{
    return mp ? mp->weak_thiz.exchange(weak_thiz) : nullptr;
}

// The two opaque setters replace format options, so they take the player
// mutex like every other writer of the option dictionaries.
extern "C" void *zuqmp_set_inject_opaque(ZuqPlayer *mp, void *opaque)
{
    if (!mp)
        return nullptr;
    ALOGD("%s(%p)\n", __func__, opaque);
    void *previous;
    {
        Lock lock(mp->mutex);
        previous = ffp_set_inject_opaque(mp->ffplayer, opaque);
    }
    ALOGD("%s()=void\n", __func__);
    return previous;
}

extern "C" void *zuqmp_set_zuqio_inject_opaque(ZuqPlayer *mp, void *opaque)
{
    if (!mp)
        return nullptr;
    ALOGD("%s(%p)\n", __func__, opaque);
    void *previous;
    {
        Lock lock(mp->mutex);
        previous = ffp_set_zuqio_inject_opaque(mp->ffplayer, opaque);
    }
    ALOGD("%s()=void\n", __func__);
    return previous;
}

extern "C" void zuqmp_set_frame_at_time(ZuqPlayer *mp, const char *path, int64_t start_ms, int64_t end_ms,
                                        int num, int definition)
{
    if (!mp)
        return;
    ALOGD("%s(%s,%lld,%lld,%d,%d)\n", __func__, path ? path : "", (long long)start_ms, (long long)end_ms,
          num, definition);
    ffp_set_frame_at_time(mp->ffplayer, path, start_ms, end_ms, num, definition);
    ALOGD("%s()=void\n", __func__);
}

extern "C" int zuqmp_set_option(ZuqPlayer *mp, int category, const char *name, const char *value)
{
    if (!mp)
        return FFP_ERR_FAILED;
    Lock lock(mp->mutex);
    return ffp_set_option(mp->ffplayer, category, name, value);
}

extern "C" int zuqmp_set_option_int(ZuqPlayer *mp, int category, const char *name, int64_t value)
{
    if (!mp)
        return FFP_ERR_FAILED;
    Lock lock(mp->mutex);
    return ffp_set_option_int(mp->ffplayer, category, name, value);
}

extern "C" int zuqmp_get_video_codec_info(ZuqPlayer *mp, char **out)
{
    if (!mp)
        return FFP_ERR_FAILED;
    ALOGD("%s\n", __func__);
    int ret;
    {
        Lock lock(mp->mutex);
        ret = ffp_get_video_codec_info(mp->ffplayer, out);
    }
    ALOGD("%s()=void\n", __func__);
    return ret;
}

extern "C" int zuqmp_get_audio_codec_info(ZuqPlayer *mp, char **out)
{
    if (!mp)
        return FFP_ERR_FAILED;
    ALOGD("%s\n", __func__);
    int ret;
    {
        Lock lock(mp->mutex);
        ret = ffp_get_audio_codec_info(mp->ffplayer, out);
    }
    ALOGD("%s()=void\n", __func__);
    return ret;
}

extern "C" void zuqmp_set_playback_rate(ZuqPlayer *mp, float rate)
{
    if (!mp)
        return;
    ALOGD("%s(%f)\n", __func__, rate);
    {
        Lock lock(mp->mutex);
        ffp_set_playback_rate(mp->ffplayer, rate);
    }
    ALOGD("%s()=void\n", __func__);
}

extern "C" void zuqmp_set_playback_volume(ZuqPlayer *mp, float volume)
{
    if (!mp)
        return;
    ALOGD("%s(%f)\n", __func__, volume);
    {
        Lock lock(mp->mutex);
        ffp_set_playback_volume(mp->ffplayer, volume);
    }
    ALOGD("%s()=void\n", __func__);
}

extern "C" int zuqmp_set_stream_selected(ZuqPlayer *mp, int stream, int selected)
{
    if (!mp)
        return FFP_ERR_FAILED;
    ALOGD("%s(%d, %d)\n", __func__, stream, selected);
    int ret;
    {
        Lock lock(mp->mutex);
        ret = ffp_set_stream_selected(mp->ffplayer, stream, selected);
    }
    ALOGD("%s(%d, %d)=%d\n", __func__, stream, selected, ret);
    return ret;
}

extern "C" float zuqmp_get_property_float(ZuqPlayer *mp, int id, float dflt)
{
    if (!mp)
        return dflt;
    Lock lock(mp->mutex);
    return ffp_get_property_float(mp->ffplayer, id, dflt);
}

extern "C" void zuqmp_set_property_float(ZuqPlayer *mp, int id, float value)
{
    if (!mp)
        return;
    Lock lock(mp->mutex);
    ffp_set_property_float(mp->ffplayer, id, value);
}

extern "C" int64_t zuqmp_get_property_int64(ZuqPlayer *mp, int id, int64_t dflt)
{
    if (!mp)
        return dflt;
    Lock lock(mp->mutex);
    return ffp_get_property_int64(mp->ffplayer, id, dflt);
}

extern "C" void zuqmp_set_property_int64(ZuqPlayer *mp, int id, int64_t value)
{
    if (!mp)
        return;
    Lock lock(mp->mutex);
    ffp_set_property_int64(mp->ffplayer, id, value);
}

extern "C" MediaMeta *zuqmp_get_meta_l(ZuqPlayer *mp)
{
    if (!mp)
        return nullptr;
    ALOGD("%s\n", __func__);
    MediaMeta *meta = ffp_get_meta_l(mp->ffplayer);
    ALOGD("%s()=void\n", __func__);
    return meta;
}
