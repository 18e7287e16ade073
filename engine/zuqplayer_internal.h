/*
 * The record behind the player API, for the engine's and the binding's C++.
 *
 * Lock order: mutex (the player mutex) -> a session's play_mutex -> queue
 * mutexes and the message queue's mutex (leaf locks). The engine's threads
 * never take the player mutex; the pump takes it only after the message
 * queue's mutex is released, and nobody joins the message thread while
 * holding it (the thread's pump may be waiting for it).
 */
#ifndef KX_ENGINE_ZUQPLAYER_INTERNAL_H
#define KX_ENGINE_ZUQPLAYER_INTERNAL_H

#include <atomic>
#include <memory>
#include <mutex>

#include <stdlib.h>

#include "engine/zuqplayer.h"
#include "platform/sdl_thread.h"

struct FFPlayer;

namespace ffp {

struct CFree {
    void operator()(char *p) const { free(p); }
};

}  // namespace ffp

struct ZuqPlayer {
    /* Any thread, no lock. */
    std::atomic<int> ref_count{1};
    std::mutex mutex;                           // the player mutex

    /* Immutable after zuqmp_create. */
    FFPlayer *ffplayer = nullptr;               // freed by the last reference
    MessageLoopFunc msg_loop = nullptr;

    /* Guarded by mutex. The thread record lives on the heap, apart from the
       player: the thread writes its result into it after the host's loop has
       returned, which may be after the player was freed (see zuqplayer.cpp). */
    std::unique_ptr<SDL_Thread> msg_thread;     // NULL when none was started
    std::unique_ptr<char, ffp::CFree> data_source;
    int restart = 0;                            // completion: the next start restarts
    int restart_from_beginning = 0;             // ... from position 0
    int seek_req = 0;                           // a seek has not completed yet
    int seek_msec = 0;                          // its target

    /* Written under mutex, read anywhere without it. */
    std::atomic<int> mp_state{MP_STATE_IDLE};

    /* Replaced and read from any thread. */
    std::atomic<void *> weak_thiz{nullptr};

    /* The host's own record for this player (what it must release with the
       player, such as a descriptor the session reads). Set once by the host
       right after creation; host_free runs when the player is freed, on the
       thread that drops the last reference, after the session has closed. */
    void *host_data = nullptr;
    void (*host_free)(void *host_data) = nullptr;
};

/* Stores the state and posts FFP_MSG_STATE_CHANGED. Caller holds mp->mutex. */
void zuqmp_change_state_l(ZuqPlayer *mp, int new_state);

#endif
