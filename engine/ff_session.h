/*
 * PlaybackSession: the engine's per-open state, from ffp_prepare_async_l
 * until stream_close. FFPlayer holds it in `is`; every engine thread and the
 * MediaCodec node reach it from there.
 *
 * Threads of a session: "ff_read" is the only producer of the three packet
 * queues; "ff_audio_dec", "ff_video_dec" and "ff_subtitle_dec" turn packets
 * into the three frame rings; "ff_vout" shows pictures by the master clock;
 * the audio output's writer thread pulls sound through the fill callback,
 * which drives the audio clock. The player API thread builds and closes the
 * session and changes the transport state.
 *
 * Lock order: the player mutex may be held while taking play_mutex, a queue
 * or ring mutex or the message queue's mutex; play_mutex may be held while
 * taking the message queue's mutex and while pausing the audio output;
 * queue, ring and message-queue mutexes are leaf locks. accurate_seek_mutex
 * couples the audio and video sides of an accurate seek; every wait on its
 * conditions is bounded.
 *
 * Field groups say who writes a field. Flags that one thread sets and others
 * poll are atomics. Time units: presentation times in rings and clocks are
 * seconds (double); seek positions and framework clock values microseconds
 * (int64).
 */
#ifndef KX_ENGINE_FF_SESSION_H
#define KX_ENGINE_FF_SESSION_H

extern "C" {
#include "libavcodec/avcodec.h"
#include "libavformat/avformat.h"
#include "libavutil/channel_layout.h"
#include "libavutil/rational.h"
#include "libavutil/samplefmt.h"
}

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "engine/ff_clock.h"
#include "engine/ff_frame_queue.h"
#include "engine/ff_packet_queue.h"
#include "platform/sdl_mutex.h"
#include "platform/sdl_thread.h"
#include "platform/sdl_timer.h"

struct FFPlayer;
struct SwrContext;
struct SwsContext;

/* Requested master clock (av_sync_type). */
enum {
    FFP_SYNC_AUDIO_MASTER = 0,
    FFP_SYNC_VIDEO_MASTER = 1,
    FFP_SYNC_EXTERNAL_CLOCK = 2,
};

/* What the read thread waits for (PlaybackSession.read_wait_state). */
enum {
    FFP_READ_WAIT_NONE = 0,
    FFP_READ_WAIT_START = 1,         // the start after prepared
    FFP_READ_WAIT_PAUSED_LIVE = 2,   // a paused live input
    FFP_READ_WAIT_QUEUES_FULL = 3,
    FFP_READ_WAIT_END_OF_INPUT = 4,  // the pause after a read reached the end
    FFP_READ_WAIT_READ_ERROR = 5,    // the short wait after a failed read
    FFP_READ_WAIT_COMPLETED = 6,
    FFP_READ_WAIT_DECODER_INIT = 7,  // the prepare still makes or frees the video node
};

/* Capacities of the frame rings. */
#define FFP_PICTURE_QUEUE_MAX_SIZE FFP_FRAME_QUEUE_CAPACITY
#define FFP_SUBTITLE_QUEUE_SIZE 16
#define FFP_SAMPLE_QUEUE_SIZE 9

/*
 * One side of the audio conversion. ch_layout may own memory (a custom
 * order): copy it with av_channel_layout_copy and release it with
 * av_channel_layout_uninit; the session releases both sides at its end.
 */
struct AudioParams {
    int freq;
    AVChannelLayout ch_layout;   // its nb_channels is the channel count
    enum AVSampleFormat fmt;
    int frame_size;              // bytes of one sample frame
    int bytes_per_sec;
};

/*
 * The decoding state of one stream. Initialised by ffp::decoder_init when
 * the stream opens; used by that stream's decoder thread only, except that
 * the thread record and the packets are released by ffp::decoder_destroy
 * after the thread has been joined. The atomics are written by the decoder
 * thread (and by decoder_init) and polled by the read thread and the audio
 * fill callback.
 */
struct StreamDecoder {
    AVPacket *pending_packet;    // kept after the decoder refused it
    int packet_pending;
    AVPacket *work_packet;
    PacketQueue *queue;
    AVCodecContext *avctx;
    std::atomic<int> packet_serial{0};  // serial of the packet being decoded
    std::atomic<int> finished{0};       // serial at which the stream ended, 0 while decoding
    SDL_Cond *empty_queue_cond;  // the session's continue_read_cond
    int64_t start_pts;           // AV_NOPTS_VALUE when unset
    AVRational start_pts_tb;
    int64_t next_pts;
    AVRational next_pts_tb;
    SDL_Thread *decoder_tid;
    SDL_Thread decoder_thread_storage;
    SDL_Profiler decode_profiler;
    std::atomic<int64_t> first_frame_decoded_time{0};  // ms of SDL_GetTickHR
    /* The first picture after the start (video decoder only): its time (s,
       NaN without one) and serial, stored before first_frame_decoded is
       set, which publishes them. */
    std::atomic<double> first_frame_pts{0};
    std::atomic<int> first_frame_serial{0};
    std::atomic<int> first_frame_decoded{0};
    /* The decoder's own thread only: the skip_frame the codec had before an
       accurate seek raised it for the pictures before its target. */
    int seek_skip_raised;
    AVDiscard skip_frame_before_seek;
};

struct PlaybackSession {
    /* Threads: started and joined by the player API thread. */
    SDL_Thread *read_tid = nullptr;
    SDL_Thread read_thread_storage = {};

    /* Fixed when the session is built. */
    const AVInputFormat *iformat = nullptr;  // forced input format, or NULL

    /* Polled by every thread of the session. */
    std::atomic<int> abort_requested{0};     // 1 stops every thread
    std::atomic<int> force_refresh{0};       // redraw on the next refresh turn
    /* Transport state: under play_mutex, polled elsewhere. */
    std::atomic<int> paused{0};              // clocks frozen, audio output paused
    int last_paused = 0;                     // read thread's copy of paused
    std::atomic<int> attachments_requested{0};  // queue the attached picture again
    /* Seek request: written under seek_mutex by the player API thread (and
       by the read thread for a loop), which then sets seek_requested; the
       read thread takes a copy under it (ffp::seek_take) and clears the
       flag when it is done, unless a newer request came meanwhile: the
       latest target wins, and it runs once the running seek has ended. A
       request at or past the end (ffp::seek_drop) runs nowhere: it clears
       the flag of the one waiting at once, that of the one running when
       it ends. */
    std::mutex seek_mutex;
    std::atomic<int> seek_requested{0};      // a request waits or runs
    int seek_flags = 0;                      // seek by bytes (bit 2) always cleared
    std::atomic<int64_t> seek_pos{0};        // us, container start time included
    int64_t seek_relative = 0;               // always 0
    int seek_msec = 0;                       // ms of the latest request, for ic->seek_msec
    int seek_serial = 0;                     // raised by every request
    int seek_running = 0;                    // the read thread runs the seek it took
    int seek_dropped_serial = 0;             // serial of the latest request at or past the end
    /* A seek at or past the end with accurate seek on completes playback at
       once, without a seek, and drops the request still waiting (and the
       report of one running): the position reads the duration until the
       next seek request or start. Written by the player API thread (and by
       the read thread's "seek-at-start" request), read by the position. */
    std::atomic<int> position_at_end{0};

    /* Owned by the read thread until stored here; closed by stream_close. */
    AVFormatContext *ic = nullptr;           // published with a release store (see input())
    std::atomic<int> is_realtime{0};         // set before the streams open; the refresh thread polls it
    /* Set by the read thread once it has opened its chosen streams (before
       the prepared message); from then on the player API thread may close
       and open streams too (stream selection). */
    std::atomic<int> prepared{0};

    /* Clocks: see ff_clock.h for who writes them. audio_clk follows
       audio_packets.serial, video_clk video_packets.serial, external_clk
       its own. */
    PlaybackClock audio_clk;
    PlaybackClock video_clk;
    PlaybackClock external_clk;

    /* Frame rings, each with its own lock; bound to video_packets,
       subtitle_packets and audio_packets. */
    FrameQueue picture_frames;   // keep-last, min("video-pictq-size", 16) slots
    FrameQueue subtitle_frames;  // 16 slots
    FrameQueue sample_frames;    // keep-last, 9 slots

    /* Each decoder's own thread (see StreamDecoder). */
    StreamDecoder audio_decoder = {};
    StreamDecoder video_decoder = {};
    StreamDecoder subtitle_decoder = {};

    /* Stream selection. Until `prepared` the read thread alone opens
       streams. From then on the player API thread may close and open them
       (ffp_set_stream_selected), and does so holding select_mutex; the read
       thread holds it wherever it uses a stream's index, stream pointer,
       queue membership or the video decoder node (FFPlayer.node_vdec) in
       one step: a seek's flushes, queueing a packet, the attached picture,
       the drain packets, the fullness and end checks. It never holds it
       across a framework call that may block on the input. Other threads
       read the stream pointers and indexes as momentary values (atomics);
       the AVStream records themselves live until the input closes. A
       stream's decoder thread is joined before its stream pointer is
       cleared or the node it runs is freed. Lock order: player mutex ->
       select_mutex -> queue and ring mutexes. */
    std::mutex select_mutex;
    /* Stream indexes: written by the thread opening or closing a stream,
       read by the player API thread (properties): atomics, -1 when none. */
    std::atomic<int> audio_stream{-1};

    /* Copied from FFPlayer at build; the read thread may turn it to video
       master while the refresh thread and the fill callback read it. */
    std::atomic<int> av_sync_type{FFP_SYNC_AUDIO_MASTER};
    void *soundtouch_handle = nullptr;         // tempo processor, or NULL
    int audio_tempo_serial = -1;               // serial of the samples in it (fill callback)

    /* Audio fill callback (audio output's writer thread). */
    double audio_clock = 0;                 // s, reached by the decoded audio
    int audio_clock_serial = -1;
    double audio_diff_sum = 0;
    double audio_diff_avg_coef = 0;
    double audio_diff_threshold = 0;
    int audio_diff_count = 0;
    std::atomic<AVStream *> audio_st{nullptr};  // set with audio_stream (see select_mutex)
    PacketQueue audio_packets;
    int audio_device_buf_size = 0;          // bytes of the output's buffer
    uint8_t *audio_buf = nullptr;           // bytes being handed to the output
    uint8_t *audio_resample_buf = nullptr;  // av_malloc'd, freed at close
    uint8_t *audio_tempo_buf = nullptr;     // av_malloc'd, freed at close
    unsigned int audio_buf_size = 0;
    unsigned int audio_resample_buf_size = 0;
    unsigned int audio_tempo_buf_size = 0;
    int audio_buf_index = 0;
    int audio_unwritten_size = 0;
    /* 1 once the fill callback handed out silence to hold the sound back
       for the first picture before any sound; the side that sees the hold end first takes it
       back to 0 and drops that silence from the output. */
    std::atomic<int> audio_held_for_video{0};
    int audio_sounded = 0;  // fill callback only: set once decoded sound
                            // went out in this session; not reset when the
                            // audio stream reopens (a track change)
    /* Written by the player API thread, read by the fill callback. */
    std::atomic<int> audio_volume{0};       // 0..128
    std::atomic<int> muted{0};
    AudioParams audio_source_params = {};
    AudioParams audio_target_params = {};
    SwrContext *resampler = nullptr;

    /* Frame-drop counters (decoder and refresh threads). */
    int early_drop_count = 0;
    int late_drop_count = 0;
    int consecutive_early_drops = 0;

    std::atomic<int> display_mode{0};       // set by the read thread, polled by the refresh thread

    std::atomic<int> subtitle_stream{-1};
    AVStream *subtitle_st = nullptr;
    PacketQueue subtitle_packets;

    /* Video refresh thread: it alone writes frame_timer. A thread that
       resumes the clocks adds the time they stood still to
       frame_timer_shift_us, which the refresh thread folds into
       frame_timer before its next use. */
    double frame_timer = 0;                 // s, display time base
    std::atomic<int64_t> frame_timer_shift_us{0};
    double last_frame_returned_time = 0;
    double last_filter_delay = 0;

    std::atomic<int> video_stream{-1};
    std::atomic<AVStream *> video_st{nullptr};  // set with video_stream (see select_mutex)
    PacketQueue video_packets;

    double max_frame_duration = 0;          // s; a larger jump is a discontinuity
    SwsContext *picture_scaler = nullptr;   // freed at close
    std::atomic<int> eof{0};                // the read thread reached the end of input
    char *filename = nullptr;               // av_strdup'd URL, freed at close

    int display_width = 0;
    int display_height = 0;
    int display_left = 0;
    int display_top = 0;
    std::atomic<int> step_frame{0};         // single step; cleared by pause and start

    int last_video_stream = -1;
    int last_audio_stream = -1;
    int last_subtitle_stream = -1;

    SDL_Cond *continue_read_cond = nullptr; // wakes the read thread (timed waits only)
    /* Wakes of the read thread. A thread that changes what the read thread
       waits for (a seek request, a stream selection, the start, the abort)
       calls ffp::wake_read_thread, which counts the wake and signals
       continue_read_cond under continue_read_mutex; the read thread checks
       the flags and the count under it before each wait, so no wake is
       lost between its check and its wait. Every field here is under
       continue_read_mutex (a leaf lock). */
    SDL_Mutex *continue_read_mutex = nullptr;
    int read_wakes = 0;                     // raised by every wake
    int read_waits_ended = 0;               // waits on continue_read_cond the read thread finished
    int wake_waits = 0;                     // read_waits_ended at the latest wake
    /* The most waits a seek request (the wake after it) outlived before the
       read thread took it: at most 1, the wait running when it came.
       Written by the read thread, read by the tests. */
    std::atomic<int> seek_request_waits_max{0};
    /* What the read thread waits for now (FFP_READ_WAIT_*); set by the read
       thread (under continue_read_mutex for its waits on
       continue_read_cond), polled by the tests. */
    std::atomic<int> read_wait_state{0};
    SDL_Mutex *play_mutex = nullptr;        // pause, start and seek completion

    SDL_Thread *video_refresh_tid = nullptr;
    SDL_Thread video_refresh_thread_storage = {};
    /* Wakes of the refresh thread between its turns (ffp::wake_refresh_thread:
       a picture queued, the clocks resumed, the abort), so that a picture
       that may be shown does not wait for the end of the sleep. Under
       refresh_mutex (a leaf lock). */
    SDL_Mutex *refresh_mutex = nullptr;
    SDL_Cond *refresh_cond = nullptr;
    int refresh_wakes = 0;

    /* Buffering: under play_mutex, polled elsewhere. */
    std::atomic<int> buffering_on{0};
    std::atomic<int> pause_requested{0};    // by the user or by completion

    int dropping_frames = 0;
    int video_high_fps = 0;
    int video_high_res = 0;

    /* The queue whose running dry starts buffering: the audio queue while
       audio is open, else the video queue, else none. Chosen again by every
       stream open and close (ffp::choose_buffer_indicator). */
    std::atomic<PacketQueue *> buffer_indicator{nullptr};

    /* Armed by the read thread at each seek, taken by one exchange on the
       refresh thread and in the fill callback: only __atomic builtins
       touch them once the threads run. */
    int video_seek_load_serial = 0;
    int audio_seek_load_serial = 0;
    std::atomic<int64_t> seek_load_start_time{0};  // us; the read thread sets it, the refresh thread reads it

    /* Accurate seek: the flags and the start time change under
       accurate_seek_mutex; the counts and positions are also polled
       outside it, so they are atomics. */
    std::atomic<int> drop_aframe_count{0};
    std::atomic<int> drop_vframe_count{0};
    std::atomic<int64_t> accurate_seek_start_time{0};  // ms of the relative clock, 0 unset
    std::atomic<int64_t> accurate_seek_video_pts{0};   // us
    std::atomic<int64_t> accurate_seek_audio_pts{0};   // us
    std::atomic<int> audio_accurate_seek_pending{0};
    std::atomic<int> video_accurate_seek_pending{0};
    SDL_Mutex *accurate_seek_mutex = nullptr;
    SDL_Cond *video_accurate_seek_cond = nullptr;
    SDL_Cond *audio_accurate_seek_cond = nullptr;

    /* 0 while ffp_prepare_async_l builds the session, 1 after (also after a
       failed build). The prepare frees FFPlayer.node_vdec of an earlier
       session and may make one early meanwhile, so the read thread touches
       the node only once it has seen 1 (it polls). */
    std::atomic<int> decoder_init_done{0};
    std::atomic<int> buffering_for_seek{0};  // the current buffering began for a seek
};

extern "C" {

/*
 * The master clock type: av_sync_type 1 gives 1 when a video stream is
 * open, else 0; 0 gives 0 when an audio stream is open, else 2; any other
 * value 2. A NULL session gives 2.
 */
int ffp_get_master_sync_type(PlaybackSession *is);
/* Seconds of the master clock (video, audio or external); NaN for a NULL
   session. */
double ffp_get_master_clock(PlaybackSession *is);

/*
 * A get for a decoder that may start buffering. With "packet-buffering" off
 * (or no player): a blocking get, 1 or -1. Otherwise, repeatedly: a
 * non-blocking get; when the queue is empty, is the buffer indicator and
 * *finished is 0, buffering starts (ffp_toggle_buffering(ffp, 1)); then a
 * blocking get. A packet whose serial equals *finished (the serial at which
 * the decoder already ended) is released and the loop goes on. 1 with a
 * packet, -1 on abort. serial and finished may be NULL.
 */
int ffp_packet_queue_get_or_buffering(FFPlayer *ffp, PacketQueue *q, AVPacket *pkt, int *serial,
                                      int *finished);

/* Starts (start non-zero) or ends a buffering phase; takes the session's
   play_mutex. Provided by the buffering control. */
void ffp_toggle_buffering(FFPlayer *ffp, int start);

}  // extern "C"

namespace ffp {

// A session with every field at its initial value: stream indexes and last
// stream indexes -1, audio_clock_serial -1, clocks NaN with serial -1 and
// speed 1.0 bound to their queues, the three packet queues initialised and
// aborted, the three rings (pictures min(pictq_size, 16) keep-last,
// subtitles 16, samples 9 keep-last), play_mutex, accurate_seek_mutex,
// continue_read_cond, continue_read_mutex, refresh_cond and refresh_mutex. The two accurate-seek conditions are made when
// possible: NULL ones (after a fatal log line) leave the session usable
// without accurate seek. NULL when anything else cannot be made; nothing is
// left allocated then.
PlaybackSession *session_create(int pictq_size);
// Destroys the queues, rings, conditions and mutexes, frees the buffers,
// tempo processor, scaler, resampler and filename the session owns, and
// frees it. The
// session's threads must have been joined and its streams and input closed.
// NULL does nothing.
void session_destroy(PlaybackSession *is);

// Wakes the read thread from any wait on continue_read_cond: counts the
// wake, notes the waits the thread has finished so far and signals, under
// continue_read_mutex. Called after the change the thread must see (seek
// flag, abort, stream selection, start).
void wake_read_thread(PlaybackSession *is);
// Ends the refresh thread's sleep between two turns, from any thread.
void wake_refresh_thread(PlaybackSession *is);

// Master clock helpers for the engine's own threads (same as the exported
// pair).
int master_sync_type(const PlaybackSession *is);
double master_clock(const PlaybackSession *is);

// Clears d and sets it up for avctx on queue: start_pts unset, first-frame
// time now, profiler reset, its two packets allocated. d must hold nothing
// (never initialised, or destroyed). 0, or -12 when a packet cannot be had.
int decoder_init(StreamDecoder *d, AVCodecContext *avctx, PacketQueue *queue, SDL_Cond *empty_queue_cond);
// Releases the decoder's packets and frees its codec context. The decoder
// thread must have been joined. A second call does nothing.
void decoder_destroy(StreamDecoder *d);

// The read thread stores the input it opened with publish_input; the player
// API thread reads it with input(), which sees the whole opened context or
// NULL. The read thread itself and threads it started use is->ic.
inline void publish_input(PlaybackSession *is, AVFormatContext *ic)
{
    __atomic_store_n(&is->ic, ic, __ATOMIC_RELEASE);
}
inline AVFormatContext *input(const PlaybackSession *is)
{
    return __atomic_load_n(&is->ic, __ATOMIC_ACQUIRE);
}

// Moves the refresh thread's frame timer on by seconds (time the clocks
// stood still), from any thread.
inline void shift_frame_timer(PlaybackSession *is, double seconds)
{
    is->frame_timer_shift_us.fetch_add(static_cast<int64_t>(seconds * 1000000.0));
}

}  // namespace ffp

#endif
