/*
 * FFPlayer: the engine's per-player context.
 *
 * It holds the option dictionaries by category and the option fields that
 * the option table (ff_options.cpp) writes, the current playback session, the
 * outputs and pipeline, the message queue, metadata, rate meters, playback
 * rate and volume, the host's opaque handles, statistics, buffering settings,
 * the application-event context and the IO manager.
 *
 * Who touches what:
 * - Option fields: written through the option table under the player mutex
 *   (or before any thread exists); engine threads read them without a lock
 *   while a session runs.
 * - The option dictionaries: the host may set options at any time, also
 *   while a session's threads open and decode, so every access holds
 *   opts_mutex, and engine threads work on copies taken under it
 *   (ffp_copy_options): a value set meanwhile applies from the next use.
 * - Run state (is, aout, vout, pipeline, node_vdec, codec infos, ...): under
 *   the player mutex, or by the session's own threads as their owners say.
 * - stat: written by engine threads and by event handlers on framework and
 *   IO threads at any time, so every figure is a relaxed atomic and the tcp
 *   rate meter has its own leaf lock.
 * - playback_rate / playback_volume and their changed flags: written under
 *   the player mutex, read by the audio thread; atomics.
 *
 * Lock order: player mutex -> a session's play_mutex -> queue mutexes and the
 * message queue's mutex (leaf); stat.tcp_read_mutex and opts_mutex are leaf
 * locks; player mutex -> img_info_mutex -> the message queue's mutex.
 */
#ifndef KX_ENGINE_FF_PLAYER_H
#define KX_ENGINE_FF_PLAYER_H

extern "C" {
#include "libavcodec/packet.h"
#include "libavutil/application.h"
#include "libavutil/avutil.h"
#include "libavutil/dict.h"
#include "libavutil/log.h"
}

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "engine/ff_msg_queue.h"
#include "engine/zuqplayer.h"
#include "platform/sdl_mutex.h"
#include "platform/sdl_timer.h"

struct PlaybackSession;       // engine/ff_session.h
struct SDL_Aout;              // platform audio output
struct SDL_Vout;              // platform video output
struct FFPipeline;            // pipeline of the platform
struct FFPipenode;            // video decoder node
struct MediaMeta;             // metadata tree
struct FrameImageInfo;        // frame-snapshot request
struct ZuqIOManagerContext;   // per-player IO manager
struct ZuqIOApplicationContext;

/* Option categories: the first argument of every option call. */
#define FFP_OPT_CATEGORY_FORMAT 1
#define FFP_OPT_CATEGORY_CODEC  2
#define FFP_OPT_CATEGORY_SWS    3
#define FFP_OPT_CATEGORY_PLAYER 4
#define FFP_OPT_CATEGORY_SWR    5

/* Format options that carry native pointers as integers. Only the engine sets
   them (ffp_set_inject_opaque, ffp_set_zuqio_inject_opaque); the public
   option setters refuse them. */
#define FFP_OPT_KEY_APPLICATION "zuqapplication"
#define FFP_OPT_KEY_IO_MANAGER  "zuqiomanager"

/* Property of the tcp rate meter: the window over which it averages. */
#define FFP_TCP_READ_SAMPLER_RANGE_MS 2000

/* Cache figures of one track, computed from its packet queue. */
struct TrackCacheStatistic {
    std::atomic<int64_t> duration{0};  // ms
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> packets{0};
};

/* A copy of the IO manager's cache statistic record, in its order. */
struct IoCacheStatistic {
    std::atomic<int64_t> physical_pos{0};
    std::atomic<int64_t> cached_ahead{0};
    std::atomic<int64_t> writer_pos{0};
    std::atomic<int64_t> cached_total{0};
    std::atomic<int64_t> source_size{0};
};

/*
 * Statistics block. Written by engine threads and event handlers without the
 * player mutex, read by the property getters under it: every figure is a
 * relaxed atomic (a reader sees some recent value, never a torn one).
 */
struct PlaybackStatistics {
    std::atomic<int64_t> video_decoder_kind{0};  // 0 none yet, 1 software, 2 MediaCodec
    std::atomic<float> output_fps{0};
    std::atomic<float> decode_fps{0};
    std::atomic<float> av_delay{0};
    std::atomic<float> av_diff{0};
    std::atomic<int64_t> bit_rate{0};
    TrackCacheStatistic video_cache;
    TrackCacheStatistic audio_cache;
    std::atomic<int64_t> buf_backwards{0};       // read-ahead buffer, bytes
    std::atomic<int64_t> buf_forwards{0};
    std::atomic<int64_t> buf_capacity{0};
    std::mutex tcp_read_mutex;                   // guards tcp_read_sampler (leaf lock)
    SDL_SpeedSampler2 tcp_read_sampler;          // bytes per second of tcp reads
    std::atomic<int64_t> latest_seek_load_duration{0};  // ms
    std::atomic<int64_t> traffic_bytes{0};
    IoCacheStatistic io_cache;
    std::atomic<int> drop_frame_count{0};
    std::atomic<int> decode_frame_count{0};
    std::atomic<float> drop_frame_rate{0};
    std::atomic<int64_t> current_play_time{0};

    // Zeroes every figure and resets the tcp meter to its 2000 ms window.
    void reset();
    // Feeds one tcp read into the meter (any thread).
    void add_tcp_read(int bytes);
    // Current tcp read speed in bytes per second (any thread).
    int64_t tcp_read_speed();
};

/* Buffering settings; their use is the buffering control's. */
struct BufferingControl {
    int min_frames;                  // option "min-frames"
    int max_buffer_size;             // bytes, option "max-buffer-size"
    int high_water_mark_in_bytes;
    int first_high_water_mark_ms;    // option "first-high-water-mark-ms"
    int next_high_water_mark_ms;     // option "next-high-water-mark-ms"
    int last_high_water_mark_ms;     // option "last-high-water-mark-ms"
    int current_high_water_mark_ms;
};

/* Fields in this order; "opt" names the player option that sets a field. */
struct FFPlayer {
    const AVClass *av_class;         // ffp_context_class; immutable

    /* Session: under the player mutex. */
    PlaybackSession *is;
    /* Option dictionaries: guarded by opts_mutex. */
    AVDictionary *format_opts;       // category 1
    AVDictionary *codec_opts;        // category 2
    AVDictionary *sws_opts;          // category 3
    AVDictionary *player_opts;       // category 4
    AVDictionary *swr_opts;          // category 5
    AVDictionary *swr_preset_opts;   // never filled
    std::mutex opts_mutex;
    char *input_filename;            // URL of the last successful prepare

    /* Option fields (set before a session's threads start, then read-only). */
    int audio_disable;               // opt "an"
    int video_disable;               // opt "vn"
    int subtitle_disable;
    char *wanted_stream_spec[AVMEDIA_TYPE_NB];
    int seek_by_bytes;
    int display_disable;             // opt "nodisp"
    int show_status;
    int av_sync_type;                // 0 audio, 1 video, 2 external master clock
    int64_t start_time;
    int64_t play_duration;
    int fast;                        // opt "fast"
    int genpts;
    int lowres;
    int decoder_reorder_pts;
    int autoexit;
    int loop;                        // opt "loop"; also any time through ffp_set_loop (atomic accesses)
    int framedrop;                   // opt "framedrop"
    int64_t seek_at_start;           // opt "seek-at-start"
    int subtitle;                    // opt "subtitle"
    int infinite_buffer;             // opt "infbuf"
    int show_mode;
    char *audio_codec_name;
    char *subtitle_codec_name;
    char *video_codec_name;
    double rdftspeed;                // s, refresh of the audio display
    int rdftspeed_ms;                // opt "rdftspeed"; stored only
    int autorotate;
    int find_stream_info;            // opt "find_stream_info"
    int sws_flags;
    int64_t audio_callback_time;

    /* Platform objects: made by the platform's player creation and the first
       prepare, freed by ffp_destroy; under the player mutex. node_vdec is
       also the session's: the stream open makes and frees it (see
       PlaybackSession.select_mutex), on the read thread only once the
       prepare is done with it (decoder_init_done). */
    SDL_Aout *aout;
    SDL_Vout *vout;
    FFPipeline *pipeline;
    FFPipenode *node_vdec;
    int sar_num;
    int sar_den;

    char *video_codec_info;          // "module, codec"; framework-allocated by the setters
    char *audio_codec_info;
    char *subtitle_codec_info;
    uint32_t overlay_format;         // fourcc, opt "overlay-format"

    /* Run state of the session (transport and read thread). */
    int last_error;
    int prepared;
    std::atomic<int> auto_resume;    // the player API and the read thread
    std::atomic<int> error;          // the read thread's last read error, polled by the player API
    int error_count;
    int start_on_prepared;           // opt "start-on-prepared"
    /* Set by the refresh thread and the fill callback, polled by the read
       thread. */
    std::atomic<int> first_video_frame_rendered;
    std::atomic<int> first_audio_frame_rendered;
    int sync_av_start;               // opt "sync-av-start"

    PlayerMessageQueue msg_queue;    // its own mutex

    std::atomic<int64_t> playable_duration_ms;  // the read thread's buffering, read by the player API
    int packet_buffering;            // opt "packet-buffering"
    int pictq_size;                  // opt "video-pictq-size"
    int max_fps;                     // opt "max-fps"
    int startup_volume;              // opt "volume", 0..100

    int videotoolbox;                // opt "videotoolbox" and companions; stored only
    int vtb_max_frame_width;
    int vtb_async;
    int vtb_wait_async;
    int vtb_handle_resolution_change;

    int mediacodec_all_videos;       // opt "mediacodec-all-videos"
    int mediacodec_avc;              // opt "mediacodec-avc" and "mediacodec"
    int mediacodec_hevc;
    int mediacodec_mpeg2;
    int mediacodec_mpeg4;
    int mediacodec_handle_resolution_change;
    int mediacodec_auto_rotate;

    int opensles;                    // opt "opensles"
    int soundtouch;                  // opt "soundtouch"
    char *iformat_name;              // opt "iformat"
    int no_time_adjust;              // opt "no-time-adjust"
    double preset_5_1_center_mix_level;  // opt "preset-5-1-center-mix-level"

    MediaMeta *meta;                 // metadata root; its own mutex

    SDL_SpeedSampler vfps_sampler;   // output frame rate, video refresh thread
    SDL_SpeedSampler vdps_sampler;   // decode frame rate, video decoder thread

    SDL_Mutex *vf_mutex;
    SDL_Mutex *af_mutex;
    int vf_changed;                  // guarded by vf_mutex
    int af_changed;                  // guarded by af_mutex

    /* Written under the player mutex, applied by the audio thread. */
    std::atomic<float> playback_rate;
    std::atomic<int> playback_rate_changed;
    std::atomic<float> playback_volume;
    std::atomic<int> playback_volume_changed;

    /* The host's handles. inject_opaque may change while connections report
       (read per event on their threads): atomic. zuqio_inject_opaque is set
       right after creation, before any thread. */
    std::atomic<void *> inject_opaque;
    void *zuqio_inject_opaque;

    PlaybackStatistics stat;
    BufferingControl dcc;

    /* Handed to the framework as "zuqapplication"; made by the first
       ffp_set_inject_opaque and kept until ffp_destroy, since open
       connections and copies of the format options hold its address. */
    AVApplicationContext *app_ctx;
    ZuqIOManagerContext *zuqio_manager;  // handed over as "zuqiomanager"
    /* A new IO handle came while a session's read thread could be calling
       the manager: the next prepare makes the new one. Player mutex. */
    int zuqio_manager_renew;

    int enable_accurate_seek;        // opt "enable-accurate-seek"
    int accurate_seek_timeout;       // ms, opt "accurate-seek-timeout"
    int mediacodec_sync;             // opt "mediacodec-sync"
    int skip_calc_frame_rate;        // opt "skip-calc-frame-rate"
    int get_frame_mode;              // opt "get-frame-mode"
    /* The frame-snapshot request (engine/ff_snapshot.h): written by the API
       thread, read by the video decoder thread, both under img_info_mutex. */
    std::mutex img_info_mutex;
    FrameImageInfo *img_info;
    int async_init_decoder;          // opt "async-init-decoder"
    char *video_mime_type;           // opt "video-mime-type"
    char *mediacodec_default_name;   // opt "mediacodec-default-name"
    int zuqmeta_delay_init;          // opt "zuqmeta-delay-init"
    int render_wait_start;           // opt "render-wait-start"
    int stream_type;                 // opt "stream-type"; stored only
};

extern "C" {

/* Option class of FFPlayer: class and item name "FFPlayer", the player
   option table, no children. */
extern const AVClass ffp_context_class;

/* The process-wide flush packet: its data pointer points at itself, and only
   its address matters. Ready once the library is loaded. */
extern AVPacket ffp_flush_packet;

/* Process-wide. */
void ffp_global_init(void);
void ffp_global_uninit(void);
void ffp_global_set_log_report(int use_report);
void ffp_global_set_log_level(int android_priority);
void ffp_global_set_inject_callback(InjectCallback cb);
/* Calls the stored inject callback; 0 when none is stored. */
int inject_callback(void *opaque, int what, void *data, size_t size);
void ffp_io_stat_register(void (*cb)(void));
void ffp_io_stat_complete_register(void (*cb)(void));

/* Per player: creation, destruction, options. */
FFPlayer *ffp_create(void);
void ffp_destroy(FFPlayer *ffp);
void ffp_destroy_p(FFPlayer **pffp);
/* Stores name=value in the dictionary of category (1 to 5): the framework's
   result. A missing ffp gives 0; an unknown category or a reserved key
   AVERROR(EINVAL) with an error line. */
int ffp_set_option(FFPlayer *ffp, int category, const char *name, const char *value);
int ffp_set_option_int(FFPlayer *ffp, int category, const char *name, int64_t value);
/* Copies the dictionary of category (1 to 5) into *copy (NULL at first)
   under opts_mutex; the caller frees *copy, also after a failure. The
   framework's result; AVERROR(EINVAL) for a missing ffp or copy or an
   unknown category. */
int ffp_copy_options(FFPlayer *ffp, int category, AVDictionary **copy);
/* Applies player_opts to the option fields (av_opt_set_dict): stops at the
   first refused entry, leaves unknown ones in the dictionary. */
int ffp_apply_player_options(FFPlayer *ffp);
/* Logs the library versions and every option by category at info level,
   secrets masked. */
void ffp_show_versions_and_options(FFPlayer *ffp);

void *ffp_set_inject_opaque(FFPlayer *ffp, void *opaque);
void *ffp_set_zuqio_inject_opaque(FFPlayer *ffp, void *opaque);
/* Destroys the IO manager and makes a new one for the current IO handle;
   only while no session is open. */
void ffp_renew_zuqio_manager_l(FFPlayer *ffp);
void ffp_set_overlay_format(FFPlayer *ffp, uint32_t fourcc);
/* *out = a malloc'd copy of the info text (the caller frees it), or NULL
   when there is none; 0. FFP_ERR_FAILED for a missing ffp or out. */
int ffp_get_video_codec_info(FFPlayer *ffp, char **out);
int ffp_get_audio_codec_info(FFPlayer *ffp, char **out);
void ffp_set_playback_rate(FFPlayer *ffp, float rate);
void ffp_set_playback_volume(FFPlayer *ffp, float volume);
int ffp_get_video_rotate_degrees(FFPlayer *ffp);

/* Event handlers (framework and IO threads, no lock). */
int ffp_on_app_event(AVApplicationContext *h, int event, void *data, size_t size);
/* Copies an IO cache statistic (event 4099, 40 bytes) into ffp->stat. */
void ffp_on_io_cache_statistic(FFPlayer *ffp, int event, const void *data, int size);
/* The IO manager's event callback: from the application context's owner
   (this FFPlayer) to ffp_on_io_cache_statistic. Always 0. */
int ffp_on_zuqio_app_event(ZuqIOApplicationContext *h, int event, void *data, int size);

/* Message posting from any engine thread. Dropped quietly on an aborted
   queue. */
void ffp_post_msg(FFPlayer *ffp, int what);
void ffp_post_msg_value(FFPlayer *ffp, int what, int param2);
void ffp_post_msg_args(FFPlayer *ffp, int what, int param1, int param2);
/* obj is owned by the message from here on, also when it is dropped. */
void ffp_post_msg_obj(FFPlayer *ffp, int what, int param1, int param2,
                      void *obj, PlayerMessageFreeFunc free_l);

/* Transport (caller holds the player mutex). */
int ffp_prepare_async_l(FFPlayer *ffp, const char *url);
int ffp_start_l(FFPlayer *ffp);
int ffp_pause_l(FFPlayer *ffp);
int ffp_is_paused_l(FFPlayer *ffp);
int ffp_stop_l(FFPlayer *ffp);
int ffp_wait_stop_l(FFPlayer *ffp);
int ffp_seek_to_l(FFPlayer *ffp, long msec);
int ffp_start_from_l(FFPlayer *ffp, long msec);
long ffp_get_current_position_l(FFPlayer *ffp);
long ffp_get_duration_l(FFPlayer *ffp);
long ffp_get_playable_duration_l(FFPlayer *ffp);
void ffp_set_loop(FFPlayer *ffp, int loop);
int ffp_get_loop(FFPlayer *ffp);

/* Properties, stream selection, snapshots, metadata (player mutex held). */
float ffp_get_property_float(FFPlayer *ffp, int id, float dflt);
void ffp_set_property_float(FFPlayer *ffp, int id, float value);
int64_t ffp_get_property_int64(FFPlayer *ffp, int id, int64_t dflt);
void ffp_set_property_int64(FFPlayer *ffp, int id, int64_t value);
int ffp_set_stream_selected(FFPlayer *ffp, int stream, int selected);
/* Stores a frame-snapshot request in place of the previous one; refused
   (count 0, FFP_MSG_FRAME_IMAGE_STATE (0, -1)) without a directory, for a
   path longer than FFP_SNAPSHOT_MAX_PATH, a negative time, end before start
   or num below 1. Needs no player mutex (takes img_info_mutex). */
void ffp_set_frame_at_time(FFPlayer *ffp, const char *path, int64_t start_ms,
                           int64_t end_ms, int num, int definition);
MediaMeta *ffp_get_meta_l(FFPlayer *ffp);

}  // extern "C"

#endif
