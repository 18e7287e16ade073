/*
 * Result codes of the engine and of the player API.
 *
 * 0 is success, a negative value a failure, a positive value a count.
 * Framework results (AVERROR) pass through unchanged; the engine's own
 * failures use the names below and nothing else.
 */
#ifndef KX_ENGINE_FF_ERROR_H
#define KX_ENGINE_FF_ERROR_H

enum {
    FFP_OK = 0,
    /* A call that cannot be carried out: a missing player or argument, an
       aborted message queue, no audio output at prepare. */
    FFP_ERR_FAILED = -1,
    /* An allocation failed, or a thread could not be started. */
    FFP_ERR_NOMEM = -2,
    /* The player is not in a state that allows the call. */
    FFP_ERR_STATE = -3,
    /* The call needs a playback session and there is none. */
    FFP_ERR_NO_SESSION = -4,
    /* A queue, lock or condition of the engine could not be set up. */
    FFP_ERR_SETUP = -12,
};

#endif
