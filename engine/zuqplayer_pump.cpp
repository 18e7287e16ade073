/*
 * The message pump, zuqmp_get_msg: runs on "ff_msg_loop" inside the host's
 * message loop. It takes messages out of the queue, keeps the player state
 * in step with the engine's reports, performs start, pause and seek
 * requests itself and hands every other message to the host.
 *
 * Requests act only in states 3 to 6; one consumed in any other state has
 * no effect. The player mutex is taken only after the queue's mutex has been
 * released (the get returned).
 */
#include "engine/zuqplayer_internal.h"

#include "engine/ff_log.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "engine/ff_transport.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

bool requests_act(int state)
{
    return state >= MP_STATE_PREPARED && state <= MP_STATE_COMPLETED;
}

void on_prepared(ZuqPlayer *mp)
{
    ALOGD("zuqmp_get_msg: FFP_MSG_PREPARED\n");
    FFPlayer *ffp = mp->ffplayer;
    Lock lock(mp->mutex);
    if (mp->mp_state.load() != MP_STATE_ASYNC_PREPARING) {
        // Only a prepare in progress becomes prepared (and paused, when it
        // must not start by itself); any other state stays as it is.
        av_log(ffp, AV_LOG_DEBUG, "FFP_MSG_PREPARED: expecting mp_state==MP_STATE_ASYNC_PREPARING\n");
        return;
    }
    zuqmp_change_state_l(mp, MP_STATE_PREPARED);
    if (!ffp->start_on_prepared)
        zuqmp_change_state_l(mp, MP_STATE_PAUSED);
}

void on_completed(ZuqPlayer *mp)
{
    ALOGD("zuqmp_get_msg: FFP_MSG_COMPLETED\n");
    Lock lock(mp->mutex);
    mp->restart = 1;
    mp->restart_from_beginning = 1;
    zuqmp_change_state_l(mp, MP_STATE_COMPLETED);
}

void on_seek_complete(ZuqPlayer *mp)
{
    ALOGD("zuqmp_get_msg: FFP_MSG_SEEK_COMPLETE\n");
    Lock lock(mp->mutex);
    // A later target still waits (queued here or in the engine): the
    // position stays at it rather than jumping back to the earlier one.
    if (ffp::seek_pending(mp->ffplayer) || ffp_msg_queue_count(&mp->ffplayer->msg_queue, FFP_REQ_SEEK) > 0)
        return;
    mp->seek_req = 0;
    mp->seek_msec = 0;
}

void on_start_request(ZuqPlayer *mp)
{
    ALOGD("zuqmp_get_msg: FFP_REQ_START\n");
    FFPlayer *ffp = mp->ffplayer;
    Lock lock(mp->mutex);
    if (!requests_act(mp->mp_state.load()))
        return;
    int ret;
    if (mp->restart) {
        if (mp->restart_from_beginning) {
            av_log(ffp, AV_LOG_DEBUG, "zuqmp_get_msg: FFP_REQ_START: restart from beginning\n");
            ret = ffp_start_from_l(ffp, 0);
        } else {
            av_log(ffp, AV_LOG_DEBUG, "zuqmp_get_msg: FFP_REQ_START: restart from seek pos\n");
            ret = ffp_start_l(ffp);
        }
        mp->restart = 0;
        mp->restart_from_beginning = 0;
    } else {
        av_log(ffp, AV_LOG_DEBUG, "zuqmp_get_msg: FFP_REQ_START: start on fly\n");
        ret = ffp_start_l(ffp);
    }
    if (ret == 0)
        zuqmp_change_state_l(mp, MP_STATE_STARTED);
}

void on_pause_request(ZuqPlayer *mp)
{
    ALOGD("zuqmp_get_msg: FFP_REQ_PAUSE\n");
    Lock lock(mp->mutex);
    if (requests_act(mp->mp_state.load()) && ffp_pause_l(mp->ffplayer) == 0)
        zuqmp_change_state_l(mp, MP_STATE_PAUSED);
}

void on_seek_request(ZuqPlayer *mp, int msec)
{
    ALOGD("zuqmp_get_msg: FFP_REQ_SEEK\n");
    FFPlayer *ffp = mp->ffplayer;
    Lock lock(mp->mutex);
    if (!requests_act(mp->mp_state.load()))
        return;
    mp->restart_from_beginning = 0;
    if (ffp_seek_to_l(ffp, msec) == 0)
        av_log(ffp, AV_LOG_DEBUG, "zuqmp_get_msg: FFP_REQ_SEEK: seek to %d\n", msec);
}

}  // namespace

extern "C" int zuqmp_get_msg(ZuqPlayer *mp, PlayerMessage *msg, int block)
{
    if (!mp || !msg)
        return FFP_ERR_FAILED;
    for (;;) {
        int ret = ffp_msg_queue_get(&mp->ffplayer->msg_queue, msg, block);
        if (ret <= 0)
            return ret;
        switch (msg->what) {
        case FFP_MSG_PREPARED:
            on_prepared(mp);
            return 1;
        case FFP_MSG_COMPLETED:
            on_completed(mp);
            return 1;
        case FFP_MSG_SEEK_COMPLETE:
            on_seek_complete(mp);
            return 1;
        case FFP_REQ_START:
            on_start_request(mp);
            break;
        case FFP_REQ_PAUSE:
            on_pause_request(mp);
            break;
        case FFP_REQ_SEEK:
            on_seek_request(mp, msg->param1);
            break;
        default:
            return 1;
        }
        ffp_msg_release_obj(msg);  // requests never reach the host
    }
}
