/*
 * The read thread (see ff_read_thread.h).
 *
 * Lock order: the thread holds at most one lock at a time: the session's
 * continue_read_mutex (a leaf lock, only around its waits on
 * continue_read_cond), play_mutex (pause changes, through the transport and
 * the buffering toggle), accurate_seek_mutex, the metadata root's mutex (around each fill of
 * the tree), the player's opts_mutex (around each copy of its options),
 * or the session's select_mutex (around each use of the open
 * streams, see ff_session.h). Queue and ring mutexes are taken inside the
 * queue calls, also under select_mutex.
 *
 * Every wait here is a timed wait on continue_read_cond that ends at once on
 * the session's abort and on every wake (ffp::wake_read_thread: a seek
 * request, a stream selection, the start); those that a seek concerns end
 * on a pending seek too. The flags and the wake count are checked under
 * continue_read_mutex, which every waker takes, so no wake is lost. The
 * framework calls end on the abort through their interrupt callback, which
 * during a read also runs the buffering check when one is due: a read may
 * wait inside the demuxer (a live playlist's next segment) while the queues
 * already hold the mark, and the start-up buffering must end all the same.
 *
 * Seek fields: the player API writes seek_pos, seek_relative and seek_flags
 * under seek_mutex before it sets the atomic seek_requested; this thread
 * takes a copy under the same lock once it has seen the flag, and clears the
 * flag when the seek is done unless a newer request came meanwhile, which
 * then runs on the next turn (see ffp::seek_take).
 */
#include "engine/ff_read_thread.h"

extern "C" {
#include "libavformat/avformat.h"
#include "libavutil/avstring.h"
#include "libavutil/dict.h"
#include "libavutil/error.h"
#include "libavutil/mathematics.h"
#include "libavutil/mem.h"
#include "libavutil/opt.h"
#include "libavutil/time.h"
}

#include <inttypes.h>
#include <limits.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

#include "engine/ff_audio.h"
#include "engine/ff_buffering.h"
#include "engine/ff_cmdutils.h"
#include "engine/ff_decoder.h"
#include "engine/ff_log.h"
#include "engine/ff_meta.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_pipeline.h"
#include "engine/ff_player.h"
#include "engine/ff_properties.h"
#include "engine/ff_sdl_lock.h"
#include "engine/ff_session.h"
#include "engine/ff_soundtouch.h"
#include "engine/ff_stream.h"
#include "engine/ff_transport.h"
#include "engine/ff_video.h"
#include "platform/sdl_mutex.h"
#include "platform/sdl_stdinc.h"
#include "platform/sdl_timer.h"

namespace {

constexpr const char *kIptvUserAgent = "ZPR RTSP 1.0";
// The framework's "unknown profile".
constexpr int kProfileUnknown = -99;
// Largest jump between two timestamps that is still continuous, whatever
// the demuxer says.
constexpr double kMaxFrameDurationS = 10.0;
// A packet flag of the changed framework: the source jumped (new segment).
constexpr int kPacketFlagDiscontinuity = 0x100;
// Waits of the loop, in ms.
constexpr uint32_t kQueueFullWaitMs = 10;
constexpr uint32_t kReadErrorWaitMs = 10;
constexpr uint32_t kEndOfInputSleepMs = 100;
constexpr uint32_t kCompletedWaitMs = 100;
constexpr uint32_t kPausedLiveSleepMs = 10;
constexpr uint32_t kStartPollMs = 20;
// Distance between buffering checks before and after the first frames.
constexpr uint32_t kEarlyCheckMs = 50;
constexpr uint32_t kLateCheckMs = 500;

void check_buffering_in_read(const PlaybackSession *is);

// Called by every framework call on the session's input, on the read thread
// and on the IO threads under it. On the read thread inside a read it also
// runs the buffering check when one is due: a live demuxer waits in there
// for its next segment, polling this, while the queues may hold the mark.
int interrupt_cb(void *opaque)
{
    const PlaybackSession *is = static_cast<PlaybackSession *>(opaque);
    check_buffering_in_read(is);
    return is->abort_requested.load();
}

// Every message of this thread goes through here. A stopped session says
// nothing more: the player may already be preparing the next one, and a late
// PREPARED or error of this one would be taken for the new session's.
void post(FFPlayer *ffp, const PlaybackSession *is, int what, int arg1 = 0, int arg2 = 0)
{
    if (is->abort_requested.load())
        return;
    ffp_post_msg_args(ffp, what, arg1, arg2);
}

// A read error as the log names it: the framework's name of six common
// codes, else the text of the code (av_strerror also knows the tcp
// protocol's own codes).
std::string read_error_name(int err)
{
    switch (err) {
    case AVERROR(ENOMEM): return "AVERROR(ENOMEM)";
    case AVERROR(EINVAL): return "AVERROR(EINVAL)";
    case AVERROR(EAGAIN): return "AVERROR(EAGAIN)";
    case AVERROR(ETIMEDOUT): return "AVERROR(ETIMEDOUT)";
    case AVERROR_EOF: return "AVERROR_EOF";
    case AVERROR_EXIT: return "AVERROR_EXIT";
    default: break;
    }
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(err, text, sizeof(text));
    return text;
}

// A source that sent nothing for the input's "timeout": the read fails
// with one of these whether an IO context or the demuxer's own socket
// (RTSP) timed out.
bool is_timeout(int err)
{
    return err == AVERROR(ETIMEDOUT) || err == ZUQ_TCP_ERROR_READ_TIMEOUT;
}

struct PacketDeleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};

// Holds the metadata root's mutex for one scope.
class MetaLock {
public:
    explicit MetaLock(MediaMeta *meta) : meta_(meta) { zuqmeta_lock(meta_); }
    ~MetaLock() { zuqmeta_unlock(meta_); }
    MetaLock(const MetaLock &) = delete;
    MetaLock &operator=(const MetaLock &) = delete;

private:
    MediaMeta *meta_;
};

// How a wait of the thread ends early (besides the abort and a wake).
enum WaitEnd {
    kAnySignal = 1,  // a decoder's signal too: it took packets
    kOnSeek = 2,     // a pending seek
};

// The state the thread keeps for its lifetime.
struct Reader {
    FFPlayer *ffp;
    PlaybackSession *is;
    AVFormatContext *ic = nullptr;       // owned until stored in is->ic
    int completed = 0;
    int meta_initialised = 0;
    uint32_t last_buffering_check = 0;
    int queued_drain_error = 0;          // the read error whose drain packets went out
    int input_failed = 0;                // the IO context failed: nothing is read until a seek
    int plays_done = 0;                  // ends of input reached in this session ("loop")
    int seen_wakes = 0;                  // is->read_wakes when the last wait ended

    /*
     * Waits on continue_read_cond for at most ms. It ends at once (or does
     * not begin) on the abort, on a wake that came since the last wait
     * ended, and with kOnSeek on a pending seek; with kAnySignal any signal
     * ends it, else it goes on to its full length. state says what it
     * waits for (tests poll it).
     */
    void wait(int state, uint32_t ms, int ends)
    {
        ffp::SdlLock lock(is->continue_read_mutex);
        const uint64_t deadline = SDL_GetTickHR() + ms;
        is->read_wait_state = state;
        for (;;) {
            if (is->abort_requested || is->read_wakes != seen_wakes || ((ends & kOnSeek) && is->seek_requested))
                break;
            const uint64_t now = SDL_GetTickHR();
            if (now >= deadline)
                break;
            SDL_CondWaitTimeout(is->continue_read_cond, lock.mutex(), static_cast<uint32_t>(deadline - now));
            is->read_waits_ended++;
            if (ends & kAnySignal)
                break;
        }
        seen_wakes = is->read_wakes;
        is->read_wait_state = FFP_READ_WAIT_NONE;
    }
};

// The "listen" flag of "rtsp_flags" makes the RTSP client a server waiting
// for one to connect: a player plays what it is pointed at. The value is
// read as the demuxer reads it ("listen", "+listen", "filter_src+listen",
// a number), and the other flags stay; a value the demuxer would refuse is
// left for the open to refuse.
void drop_rtsp_listen_flag(FFPlayer *ffp, AVDictionary **opts)
{
    const AVDictionaryEntry *e = av_dict_get(*opts, "rtsp_flags", nullptr, AV_DICT_MATCH_CASE);
    const AVInputFormat *rtsp = av_find_input_format("rtsp");
    if (!e || !rtsp || !rtsp->priv_class)
        return;
    const AVClass *cls = rtsp->priv_class;
    const AVOption *flags_opt = av_opt_find(&cls, "rtsp_flags", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
    const AVOption *listen = av_opt_find(&cls, "listen", "rtsp_flags", 0, AV_OPT_SEARCH_FAKE_OBJ);
    int flags = 0;
    if (!flags_opt || !listen || av_opt_eval_flags(&cls, flags_opt, e->value, &flags) < 0 ||
        !(flags & listen->default_val.i64))
        return;
    av_log(ffp, AV_LOG_WARNING, "remove 'listen' from 'rtsp_flags' option for rtsp.\n");
    av_dict_set_int(opts, "rtsp_flags", flags & ~listen->default_val.i64, 0);
}

// Changes the open's copy of the format options; true when
// "scan_all_pmts" was added here (it is no option of the caller's).
bool rewrite_format_options(FFPlayer *ffp, const char *url, AVDictionary **opts)
{
    bool added_scan_all_pmts = false;
    if (!av_dict_get(*opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
        av_dict_set(opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
        added_scan_all_pmts = true;
    }
    // For RTMP "timeout" means listen mode, also for a long URL behind the
    // long-URL protocol. For RTSP it is the socket I/O time-out (the
    // connect, every reply and the wait for media), kept so that a dead
    // server cannot stall the read; there "listen_timeout" is what turns
    // the client into a server waiting for one to connect, and it goes.
    // Only this copy changes: the player's options stay for its next
    // prepare.
    const AVDictionaryEntry *long_url =
        strcmp(url, FFP_LONG_URL) ? nullptr : av_dict_get(*opts, FFP_LONG_URL_OPTION, nullptr, AV_DICT_MATCH_CASE);
    if (!av_strncasecmp(long_url ? long_url->value : url, "rtmp", 4)) {
        av_log(ffp, AV_LOG_WARNING, "remove 'timeout' option for rtmp.\n");
        av_dict_set(opts, "timeout", nullptr, 0);
    }
    if (!av_strncasecmp(url, "rtsp", 4)) {
        if (av_dict_get(*opts, "listen_timeout", nullptr, AV_DICT_MATCH_CASE)) {
            av_log(ffp, AV_LOG_WARNING, "remove 'listen_timeout' option for rtsp.\n");
            av_dict_set(opts, "listen_timeout", nullptr, 0);
        }
        drop_rtsp_listen_flag(ffp, opts);
    }
    if (!av_strncasecmp(url, "rtmp", 4) || !av_strncasecmp(url, "rtsp", 4)) {
        // The RTSP demuxer knows only "user_agent", so that is the key that
        // reaches the server.
        av_dict_set(opts, "user_agent", kIptvUserAgent, 0);
        av_dict_set(opts, "rtsp_transport", "tcp", 0);
    }
    if (ffp->skip_calc_frame_rate)
        av_dict_set_int(opts, "skip-calc-frame-rate", ffp->skip_calc_frame_rate, 0);
    return added_scan_all_pmts;
}

// The first key of the open's options that nothing took, leaving out the
// outcome keys that http writes back (nothing here reads them) and a
// "scan_all_pmts" that the read thread added itself.
const AVDictionaryEntry *first_unconsumed(const AVDictionary *opts, bool skip_scan_all_pmts)
{
    const AVDictionaryEntry *t = nullptr;
    while ((t = av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
        if (strcmp(t->key, "zuq-http-code") && strcmp(t->key, "zuq-http-error") &&
            !(skip_scan_all_pmts && !strcmp(t->key, "scan_all_pmts")))
            return t;
    }
    return nullptr;
}

// Probes the streams unless a "data:" input already knows all of them.
int probe_streams(FFPlayer *ffp, PlaybackSession *is, AVFormatContext *ic, int64_t opened_at)
{
    bool skip = !av_strncasecmp(is->filename, "data:", 5) && ic->nb_streams > 0;
    for (unsigned i = 0; skip && i < ic->nb_streams; i++) {
        const AVCodecParameters *par = ic->streams[i]->codecpar;
        if (!par || par->profile == kProfileUnknown)
            skip = false;
    }
    const unsigned orig_nb_streams = ic->nb_streams;
    AVDictionary *codec_opts = nullptr;
    int err = ffp_copy_options(ffp, FFP_OPT_CATEGORY_CODEC, &codec_opts);
    AVDictionary **opts = err < 0 ? nullptr : setup_find_stream_info_opts(ic, codec_opts);
    av_dict_free(&codec_opts);
    if (err < 0)
        return err;
    if (!skip)
        err = avformat_find_stream_info(ic, opts);
    post(ffp, is, FFP_MSG_FIND_STREAM_INFO);
    av_log(ffp, AV_LOG_INFO, "find stream time: = %lld\n",
           static_cast<long long>((av_gettime() - opened_at) / 1000));
    if (opts) {
        for (unsigned i = 0; i < orig_nb_streams; i++)
            av_dict_free(&opts[i]);
        av_freep(&opts);
    }
    if (err < 0) {
        av_log(ffp, AV_LOG_WARNING, "%s: could not find codec parameters\n", ffp::mask_urls(is->filename).c_str());
        return err;
    }
    return 0;
}

// Opening phase; 0 when the session is prepared and reading may start.
int open_input(Reader &r)
{
    FFPlayer *ffp = r.ffp;
    PlaybackSession *is = r.is;
    int st_index[AVMEDIA_TYPE_NB];
    for (int &i : st_index)
        i = -1;
    is->video_stream = -1;
    is->last_video_stream = -1;
    is->audio_stream = -1;
    is->last_audio_stream = -1;
    is->subtitle_stream = -1;
    is->last_subtitle_stream = -1;
    is->eof = 0;

    r.ic = avformat_alloc_context();
    if (!r.ic) {
        av_log(nullptr, AV_LOG_FATAL, "Could not allocate context.\n");
        return AVERROR(ENOMEM);
    }
    r.ic->interrupt_callback.callback = interrupt_cb;
    r.ic->interrupt_callback.opaque = is;

    // The open works on a copy of the player's options, taken under their
    // lock: the host may set options while it runs (a value set meanwhile
    // applies from the next open), the open replaces the dictionary it is
    // given by what nothing took and http adds its outcome keys to it. The
    // player's options (application context, user agent, headers...) stay
    // as the host set them for the next prepare.
    AVDictionary *opts = nullptr;
    std::unique_ptr<AVDictionary *, void (*)(AVDictionary **)> opts_owner(&opts, av_dict_free);
    int err = ffp_copy_options(ffp, FFP_OPT_CATEGORY_FORMAT, &opts);
    const bool added_scan_all_pmts = err >= 0 && rewrite_format_options(ffp, is->filename, &opts);
    if (ffp->iformat_name)
        is->iformat = av_find_input_format(ffp->iformat_name);
    if (err >= 0)
        err = avformat_open_input(&r.ic, is->filename, is->iformat, &opts);
    if (err < 0) {
        print_error(is->filename, err);
        return err;
    }
    post(ffp, is, FFP_MSG_OPEN_INPUT);
    if (const AVDictionaryEntry *t = first_unconsumed(opts, added_scan_all_pmts))
        av_log(nullptr, AV_LOG_ERROR, "Option %s not found.\n", t->key);

    AVFormatContext *ic = r.ic;
    ffp::publish_input(is, ic);
    r.ic = nullptr;
    // Only the probe reads the key. Put there before the open it is lost one
    // way or the other: the MP3 demuxer replaces the metadata with the file's
    // ID3v2 tags, and the open drops those tags when it finds metadata.
    if (ffp->skip_calc_frame_rate)
        av_dict_set_int(&ic->metadata, "skip-calc-frame-rate", ffp->skip_calc_frame_rate, 0);
    const int64_t opened_at = av_gettime();

    if (ffp->find_stream_info && (err = probe_streams(ffp, is, ic, opened_at)) < 0)
        return err;
    if (ic->pb)
        ic->pb->eof_reached = 0;
    is->max_frame_duration = kMaxFrameDurationS;
    av_log(ffp, AV_LOG_INFO, "max_frame_duration: %.3f\n", is->max_frame_duration);

    const char *name = ic->iformat->name;
    is->is_realtime = !strcmp(name, "rtp") || !strcmp(name, "rtsp") || !strcmp(name, "sdp") ||
                      (ic->pb && ic->url && (!strncmp(ic->url, "rtp:", 4) || !strncmp(ic->url, "udp:", 4)));
    av_dump_format(ic, 0, is->filename, 0);

    int video_count = 0;
    int first_h264 = -1;
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        AVStream *st = ic->streams[i];
        st->discard = AVDISCARD_ALL;
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            video_count++;
            if (st->codecpar->codec_id == AV_CODEC_ID_H264 && first_h264 < 0)
                first_h264 = static_cast<int>(i);
        }
    }
    if (video_count > 1) {
        st_index[AVMEDIA_TYPE_VIDEO] = first_h264;
        av_log(nullptr, AV_LOG_WARNING, "multiple video stream found, prefer first h264 stream: %d\n", first_h264);
    }
    if (!ffp->video_disable)
        st_index[AVMEDIA_TYPE_VIDEO] =
            av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, st_index[AVMEDIA_TYPE_VIDEO], -1, nullptr, 0);
    if (!ffp->audio_disable)
        st_index[AVMEDIA_TYPE_AUDIO] = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, st_index[AVMEDIA_TYPE_AUDIO],
                                                           st_index[AVMEDIA_TYPE_VIDEO], nullptr, 0);
    if (!ffp->video_disable)
        st_index[AVMEDIA_TYPE_SUBTITLE] = av_find_best_stream(
            ic, AVMEDIA_TYPE_SUBTITLE, st_index[AVMEDIA_TYPE_SUBTITLE],
            st_index[AVMEDIA_TYPE_AUDIO] >= 0 ? st_index[AVMEDIA_TYPE_AUDIO] : st_index[AVMEDIA_TYPE_VIDEO],
            nullptr, 0);

    is->display_mode = ffp->show_mode;
    if (st_index[AVMEDIA_TYPE_AUDIO] >= 0) {
        stream_component_open(ffp, st_index[AVMEDIA_TYPE_AUDIO]);
    } else {
        ffp->av_sync_type = FFP_SYNC_VIDEO_MASTER;
        is->av_sync_type = FFP_SYNC_VIDEO_MASTER;
    }
    int video_ret = -1;
    if (st_index[AVMEDIA_TYPE_VIDEO] >= 0)
        video_ret = stream_component_open(ffp, st_index[AVMEDIA_TYPE_VIDEO]);
    if (is->display_mode == -1)
        is->display_mode = video_ret == 0 ? 0 : 2;
    if (st_index[AVMEDIA_TYPE_SUBTITLE] >= 0)
        stream_component_open(ffp, st_index[AVMEDIA_TYPE_SUBTITLE]);
    // A video decoder made early at prepare that no stream took holds a
    // platform codec: it goes now, not with the next prepare.
    if (is->video_stream < 0)
        ffp::release_unused_video_node(ffp);
    post(ffp, is, FFP_MSG_COMPONENT_OPEN);

    {
        // The tree starts clean for this input: no keys of an earlier
        // playback on this player (the fill itself drops old children).
        MetaLock lock(ffp->meta);
        zuqmeta_reset(ffp->meta);
        if (!ffp->zuqmeta_delay_init)
            zuqmeta_set_avformat_context_l(ffp->meta, ic);
    }

    ffp->stat.bit_rate.store(ic->bit_rate, std::memory_order_relaxed);
    ffp->stat.current_play_time.store(ic->current_play_time, std::memory_order_relaxed);

    {
        MetaLock lock(ffp->meta);
        if (st_index[AVMEDIA_TYPE_VIDEO] >= 0)
            zuqmeta_set_int64_l(ffp->meta, "video", st_index[AVMEDIA_TYPE_VIDEO]);
        if (st_index[AVMEDIA_TYPE_AUDIO] >= 0)
            zuqmeta_set_int64_l(ffp->meta, "audio", st_index[AVMEDIA_TYPE_AUDIO]);
        if (st_index[AVMEDIA_TYPE_SUBTITLE] >= 0)
            zuqmeta_set_int64_l(ffp->meta, "timedtext", st_index[AVMEDIA_TYPE_SUBTITLE]);
    }

    if (is->video_stream < 0 && is->audio_stream < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Failed to open file '%s' or configure filtergraph\n",
               ffp::mask_urls(is->filename).c_str());
        return -1;
    }
    ffp::choose_buffer_indicator(is);

    const bool wait_for_start = !ffp->render_wait_start && !ffp->start_on_prepared;
    if (wait_for_start) {
        ffp::SdlLock lock(is->play_mutex);
        stream_pause_requested_l(ffp);
    }
    const AVStream *video_st = is->video_st.load();
    if (video_st && video_st->codecpar->width) {
        post(ffp, is, FFP_MSG_VIDEO_SIZE_CHANGED, video_st->codecpar->width, video_st->codecpar->height);
        post(ffp, is, FFP_MSG_SAR_CHANGED, video_st->codecpar->sample_aspect_ratio.num,
             video_st->codecpar->sample_aspect_ratio.den);
    }
    ffp->prepared = 1;
    is->prepared = 1;
    post(ffp, is, FFP_MSG_PREPARED);
    if (wait_for_start) {
        // The start wakes this thread; a seek asked for meanwhile runs
        // once it has started reading.
        while (is->pause_requested && !is->abort_requested)
            r.wait(FFP_READ_WAIT_START, kStartPollMs, 0);
    }
    if (ffp->auto_resume.exchange(0))
        post(ffp, is, FFP_REQ_START);
    // Without the player mutex: ffp_seek_to_l only reads the container and
    // publishes the seek fields under seek_mutex.
    if (ffp->seek_at_start > 0)
        ffp_seek_to_l(ffp, static_cast<long>(std::min<int64_t>(ffp->seek_at_start, LONG_MAX)));
    return 0;
}

// The demuxer reads a stream's discard flag more than once while it reads a
// packet, so only this thread writes it, between reads: a selection on
// another thread changes the open stream indexes only. A flag changed in the
// middle of a read made the demuxer skip a packet it had already filled (and
// leak it), or hand out an empty one. A seek reads through the demuxer too
// (the timestamp search of inputs without an index reads packets of the
// stream it seeks on), so it goes after the flags are set.
void apply_stream_discards(PlaybackSession *is)
{
    std::lock_guard<std::mutex> select_lock(is->select_mutex);
    AVFormatContext *ic = is->ic;
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        const int index = static_cast<int>(i);
        const bool open = index == is->audio_stream || index == is->video_stream || index == is->subtitle_stream;
        const AVDiscard want = open ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        if (ic->streams[i]->discard != want)
            ic->streams[i]->discard = want;
    }
}

void do_seek(Reader &r)
{
    FFPlayer *ffp = r.ffp;
    PlaybackSession *is = r.is;
    AVFormatContext *ic = is->ic;
    // A request made from here on waits for the next turn (latest wins).
    ffp::SeekTarget taken{};
    if (!ffp::seek_take(is, &taken))
        return;
    {
        ffp::SdlLock lock(is->continue_read_mutex);
        const int outlived = is->read_waits_ended - is->wake_waits;
        if (outlived > is->seek_request_waits_max)
            is->seek_request_waits_max = outlived;
    }
    const int64_t target = taken.pos;
    const int64_t rel = taken.relative;
    const int64_t min = rel > 0 ? target - rel + 2 : INT64_MIN;
    const int64_t max = rel < 0 ? target - rel - 2 : INT64_MAX;

    ffp_toggle_buffering(ffp, 1);
    post(ffp, is, FFP_MSG_BUFFERING_PROGRESS, 0, 0);
    apply_stream_discards(is);
    // What the seek itself costs: a search that reads packets fetches
    // ranges of the source before the read goes on (no count for an input
    // without a byte stream).
    const int64_t read_before = ic->pb ? ic->pb->bytes_read : 0;
    // The IO context keeps its failure, and every read after it would end
    // in it, the last one of a film read in full after this seek included:
    // after the seek the input is read again, and fails anew if it still
    // does (a protocol may keep its own failure until it is asked for
    // another position).
    if (r.input_failed && ic->pb) {
        ic->pb->error = 0;
        ic->pb->eof_reached = 0;
    }
    const int64_t seek_began = av_gettime_relative();
    const int ret = avformat_seek_file(ic, -1, min, target, max, taken.flags);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s: error while seeking\n", ffp::mask_urls(ic->url).c_str());
    } else {
        av_log(ffp, AV_LOG_INFO, "seek to %" PRId64 " ms: %" PRId64 " bytes read in %" PRId64 " ms\n",
               target / 1000, ic->pb ? ic->pb->bytes_read - read_before : 0,
               (av_gettime_relative() - seek_began) / 1000);
        // A selection may close a stream and free the video node meanwhile.
        std::lock_guard<std::mutex> select_lock(is->select_mutex);
        if (is->audio_stream >= 0) {
            ffp_packet_queue_flush(&is->audio_packets);
            ffp::packet_queue_put_flush(&is->audio_packets);
        }
        if (is->subtitle_stream >= 0) {
            ffp_packet_queue_flush(&is->subtitle_packets);
            ffp::packet_queue_put_flush(&is->subtitle_packets);
        }
        if (is->video_stream >= 0) {
            if (ffp->node_vdec)
                ffpipenode_flush(ffp->node_vdec);
            ffp_packet_queue_flush(&is->video_packets);
            ffp::packet_queue_put_flush(&is->video_packets);
        }
        // A decoder waiting for a slot with a frame of the old position
        // drops it and goes on.
        ffp_frame_queue_signal(&is->sample_frames);
        ffp_frame_queue_signal(&is->picture_frames);
        ffp::clock_set(&is->external_clk, target / 1000000.0, 0);
        // The start time first: the refresh thread and the fill callback
        // read it once they see their serial armed.
        is->seek_load_start_time = av_gettime_relative();
        __atomic_store_n(&is->video_seek_load_serial, is->video_packets.serial.load(), __ATOMIC_RELEASE);
        __atomic_store_n(&is->audio_seek_load_serial, is->audio_packets.serial.load(), __ATOMIC_RELEASE);
    }
    ffp->dcc.current_high_water_mark_ms = ffp->dcc.first_high_water_mark_ms;
    const bool reported = ffp::seek_done(is, taken);
    is->attachments_requested = 1;
    is->eof = 0;
    r.completed = 0;
    r.queued_drain_error = 0;
    r.input_failed = 0;
    // A seek at or past the end came meanwhile and completed playback: the
    // engine stays paused, and no report of this seek follows the
    // completion, nor does the buffering phase it began stay on after it.
    if (!reported) {
        ffp_toggle_buffering(ffp, 0);
        return;
    }

    {
        ffp::SdlLock lock(is->play_mutex);
        if (ffp->auto_resume) {
            is->pause_requested = 0;
            if (ffp->packet_buffering)
                is->buffering_on = 1;
            ffp->auto_resume = 0;
            stream_update_pause_l(ffp);
        }
        if (is->pause_requested) {
            // One frame is shown at the new position; sound stays paused.
            is->step_frame = 1;
            if (is->paused) {
                ffp::shift_frame_timer(is, ffp::clock_now() - is->video_clk.last_updated);
                ffp::clock_set(&is->video_clk, ffp::clock_get(&is->video_clk), is->video_clk.serial);
                ffp::clock_set(&is->audio_clk, ffp::clock_get(&is->audio_clk), is->audio_clk.serial);
                ffp::clock_set(&is->external_clk, ffp::clock_get(&is->external_clk), is->external_clk.serial);
                is->paused = 0;
                is->video_clk.paused = 0;
                is->external_clk.paused = 0;
            }
        }
    }
    if (ffp->enable_accurate_seek && is->accurate_seek_mutex && is->audio_accurate_seek_cond &&
        is->video_accurate_seek_cond)
        ffp::accurate_seek_arm(is);
    // param1 keeps the container start time in: hosts compare it with the
    // position they asked for plus that offset.
    post(ffp, is, FFP_MSG_SEEK_COMPLETE, static_cast<int>(av_rescale(target, 1000, 1000000)), ret);
    ffp_toggle_buffering(ffp, 1);
}

bool has_enough_packets(AVStream *st, int index, const PacketQueue &q, int min_frames)
{
    return index < 0 || q.abort_requested || (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ||
           q.packet_count > min_frames;
}

bool queues_full(FFPlayer *ffp, PlaybackSession *is)
{
    if (ffp->infinite_buffer || is->seek_requested)
        return false;
    std::lock_guard<std::mutex> select_lock(is->select_mutex);
    const int64_t bytes = static_cast<int64_t>(is->audio_packets.byte_size) + is->video_packets.byte_size +
                          is->subtitle_packets.byte_size;
    if (bytes > ffp->dcc.max_buffer_size)
        return true;
    return has_enough_packets(is->audio_st.load(), is->audio_stream, is->audio_packets, ffp->dcc.min_frames) &&
           has_enough_packets(is->video_st.load(), is->video_stream, is->video_packets, ffp->dcc.min_frames) &&
           has_enough_packets(is->subtitle_st, is->subtitle_stream, is->subtitle_packets, ffp->dcc.min_frames);
}

bool playback_ended(PlaybackSession *is, int completed)
{
    if (is->paused && !completed)
        return false;
    std::lock_guard<std::mutex> select_lock(is->select_mutex);
    const bool audio_done = is->audio_st == nullptr ||
                            (is->audio_decoder.finished == is->audio_packets.serial &&
                             ffp_frame_queue_nb_remaining(&is->sample_frames) == 0);
    const bool video_done = is->video_st == nullptr ||
                            (is->video_decoder.finished == is->video_packets.serial &&
                             ffp_frame_queue_nb_remaining(&is->picture_frames) == 0);
    return audio_done && video_done;
}

// End of playback; false when the thread must start its next turn at once.
bool end_playback(Reader &r)
{
    FFPlayer *ffp = r.ffp;
    PlaybackSession *is = r.is;
    // The host's "loop" stays as it set it: a re-prepared player loops as
    // often again, so the count of plays is this session's own.
    const int loop = ffp_get_loop(ffp);  // the host may change it meanwhile
    if (loop != 1 && (loop <= 0 || ++r.plays_done < loop)) {
        ffp::seek_request_loop(is);
        ffp::wake_read_thread(is);
        return true;
    }
    ffp_statistic_l(ffp);
    if (r.completed) {
        av_log(ffp, AV_LOG_INFO, "ffp_toggle_buffering: eof\n");
        while (!is->abort_requested && !is->seek_requested)
            r.wait(FFP_READ_WAIT_COMPLETED, kCompletedWaitMs, kOnSeek);
        return false;
    }
    r.completed = 1;
    ffp->auto_resume = 0;
    ffp_toggle_buffering(ffp, 0);
    {
        ffp::SdlLock lock(is->play_mutex);
        stream_pause_requested_l(ffp);
    }
    if (ffp->error) {
        av_log(ffp, AV_LOG_INFO, "ffp_toggle_buffering: error: %d\n", ffp->error.load());
        post(ffp, is, FFP_MSG_ERROR);
    } else {
        av_log(ffp, AV_LOG_INFO, "ffp_toggle_buffering: completed: OK\n");
        post(ffp, is, FFP_MSG_COMPLETED);
    }
    return true;
}

void put_drain_packets(PlaybackSession *is)
{
    std::lock_guard<std::mutex> select_lock(is->select_mutex);
    if (is->video_stream >= 0)
        ffp::packet_queue_put_empty(&is->video_packets, is->video_stream);
    if (is->audio_stream >= 0)
        ffp::packet_queue_put_empty(&is->audio_packets, is->audio_stream);
    if (is->subtitle_stream >= 0)
        ffp::packet_queue_put_empty(&is->subtitle_packets, is->subtitle_stream);
}

// A failed read: end of input, with or without an error.
void on_read_failure(Reader &r, int ret)
{
    FFPlayer *ffp = r.ffp;
    PlaybackSession *is = r.is;
    AVFormatContext *ic = is->ic;
    // avio_feof() reads once more to see whether the end still holds (a
    // file that grows). After a failure that read would wait on the failed
    // connection again, as long as the failure took (a time-out), on every
    // turn: the failure is the end.
    const bool io_failed = ic->pb && ic->pb->error;
    const bool at_end = ret == AVERROR_EOF || io_failed || (ic->pb && avio_feof(ic->pb));
    // Without packet buffering the host gets no buffering message at all.
    if (at_end && !is->eof && ffp->packet_buffering)
        ffp_check_buffering_l(ffp);
    // A time-out ends the input with that error even where no IO context
    // carries it: reading again would wait as long again, for ever on a
    // silent server, and the host would never hear of it. A demuxer without
    // an IO context reads its own connections (RTSP) and returns their
    // failures itself, where others leave them in the IO context: each is
    // the input's error (a connection that ended before the stream did is
    // no end of it), only "again" is not.
    int error = 0;
    if (io_failed)
        error = ic->pb->error;
    else if (ret == AVERROR_EXIT || is_timeout(ret) || (!ic->pb && !at_end && ret != AVERROR(EAGAIN)))
        error = ret;
    if (at_end || error) {
        // The drain packets go out once per end of input (and once per new
        // error): a decoder drains once, not on every turn of this loop.
        const bool new_error = error && error != r.queued_drain_error;
        if (!is->eof || new_error)
            put_drain_packets(is);
        if (new_error)
            r.queued_drain_error = error;
        is->eof = 1;
        r.input_failed = io_failed && ic->pb->error != AVERROR(EAGAIN) && (ic->pb->seekable & AVIO_SEEKABLE_NORMAL);
        if (error) {
            ffp->error = error;
            av_log(ffp, AV_LOG_ERROR, "av_read_frame error: %s\n", read_error_name(error).c_str());
        } else {
            ffp->error = 0;
        }
    }
    if (is->eof) {
        ffp_toggle_buffering(ffp, 0);
        // Nothing to read until a seek: paced, but a seek, a stream change
        // or the abort ends the pause at once.
        r.wait(FFP_READ_WAIT_END_OF_INPUT, kEndOfInputSleepMs, kOnSeek);
    }
    r.wait(FFP_READ_WAIT_READ_ERROR, kReadErrorWaitMs, kAnySignal | kOnSeek);
    ffp_statistic_l(ffp);
}

// Puts pkt into the queue of the open stream it belongs to (or drops it).
// The index compared and the queue put into belong to one selection.
void route_packet(PlaybackSession *is, AVPacket *pkt)
{
    std::lock_guard<std::mutex> select_lock(is->select_mutex);
    if (pkt->flags & kPacketFlagDiscontinuity) {
        if (is->audio_stream >= 0)
            ffp::packet_queue_put_flush(&is->audio_packets);
        if (is->subtitle_stream >= 0)
            ffp::packet_queue_put_flush(&is->subtitle_packets);
        if (is->video_stream >= 0)
            ffp::packet_queue_put_flush(&is->video_packets);
    }
    const AVStream *video_st = is->video_st.load();
    if (pkt->stream_index == is->audio_stream)
        ffp_packet_queue_put(&is->audio_packets, pkt);
    else if (pkt->stream_index == is->video_stream && video_st &&
             !(video_st->disposition & AV_DISPOSITION_ATTACHED_PIC))
        ffp_packet_queue_put(&is->video_packets, pkt);
    else if (pkt->stream_index == is->subtitle_stream)
        ffp_packet_queue_put(&is->subtitle_packets, pkt);
    else
        av_packet_unref(pkt);
}

void queue_packet(Reader &r, AVPacket *pkt)
{
    r.is->eof = 0;
    r.queued_drain_error = 0;
    route_packet(r.is, pkt);
    ffp_statistic_l(r.ffp);
}

// With "zuqmeta-delay-init" the tree is filled once the first frames of
// the open streams are out, so the fill does not delay the first picture.
void fill_meta_late(Reader &r)
{
    FFPlayer *ffp = r.ffp;
    PlaybackSession *is = r.is;
    if (!ffp->zuqmeta_delay_init || r.meta_initialised)
        return;
    if ((is->video_st && !ffp->first_video_frame_rendered) || (is->audio_st && !ffp->first_audio_frame_rendered))
        return;
    MetaLock lock(ffp->meta);
    zuqmeta_set_avformat_context_l(ffp->meta, is->ic);
    r.meta_initialised = 1;
}

// The Reader of this thread while it is inside av_read_frame, else NULL.
thread_local Reader *t_reading = nullptr;

void check_buffering(Reader &r)
{
    FFPlayer *ffp = r.ffp;
    PlaybackSession *is = r.is;
    if (!ffp->packet_buffering)
        return;
    // 32-bit ticks: the difference wraps around with them, so it is always
    // the forward distance.
    const uint32_t now = static_cast<uint32_t>(SDL_GetTickHR());
    const uint32_t since = now - r.last_buffering_check;
    // A phase ends as soon as the mark is buffered (a seek's at about its
    // first 100 ms): a wait for the next periodic check would hold the
    // first picture of a seek, or the resume after a stall, that much longer.
    if (is->buffering_on && ffp::buffering_phase_may_end(ffp)) {
        r.last_buffering_check = now;
        ffp_check_buffering_l(ffp);
        return;
    }
    const bool early = (is->video_st && !ffp->first_video_frame_rendered) ||
                       (is->audio_st && !ffp->first_audio_frame_rendered);
    if (early) {
        if (since > kEarlyCheckMs) {
            r.last_buffering_check = now;
            ffp->dcc.current_high_water_mark_ms = ffp->dcc.first_high_water_mark_ms;
            ffp_check_buffering_l(ffp);
        }
    } else if (since > kLateCheckMs) {
        r.last_buffering_check = now;
        ffp_check_buffering_l(ffp);
    }
}

void check_buffering_in_read(const PlaybackSession *is)
{
    if (t_reading && t_reading->is == is)
        check_buffering(*t_reading);
}

int read_frame(Reader &r, AVPacket *pkt)
{
    t_reading = &r;
    const int ret = av_read_frame(r.is->ic, pkt);
    t_reading = nullptr;
    return ret;
}

// Read loop; 0 on abort, negative when the thread must end with an error.
int read_loop(Reader &r)
{
    FFPlayer *ffp = r.ffp;
    PlaybackSession *is = r.is;
    AVFormatContext *ic = is->ic;
    std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
    if (!pkt)
        return AVERROR(ENOMEM);
    while (!is->abort_requested) {
        // Live inputs are not pulled while the host holds a pause. A pause
        // for buffering must go on reading: it ends only once packets come.
        if (is->paused && is->pause_requested &&
            (!strcmp(ic->iformat->name, "rtsp") ||
             (ic->pb && ffp->input_filename && !strncmp(ffp->input_filename, "mmsh:", 5)))) {
            // A seek waits for the resume, which wakes this thread.
            r.wait(FFP_READ_WAIT_PAUSED_LIVE, kPausedLiveSleepMs, 0);
            continue;
        }
        if (is->seek_requested)
            do_seek(r);
        if (is->attachments_requested) {
            std::lock_guard<std::mutex> select_lock(is->select_mutex);
            AVStream *video_st = is->video_st.load();
            if (video_st && (video_st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                std::unique_ptr<AVPacket, PacketDeleter> copy(av_packet_alloc());
                if (!copy || av_packet_ref(copy.get(), &video_st->attached_pic) < 0)
                    return AVERROR(ENOMEM);
                ffp_packet_queue_put(&is->video_packets, copy.get());
                ffp::packet_queue_put_empty(&is->video_packets, is->video_stream);
            }
            is->attachments_requested = 0;
        }
        if (queues_full(ffp, is)) {
            if (!is->eof)
                ffp_toggle_buffering(ffp, 0);
            r.wait(FFP_READ_WAIT_QUEUES_FULL, kQueueFullWaitMs, kAnySignal | kOnSeek);
            continue;
        }
        if (playback_ended(is, r.completed) && !end_playback(r))
            continue;
        // A failed input that seeks is read again only after a seek: its
        // IO context ends there, and a demuxer that read on would seek it
        // for what follows (the MP4 demuxer skips to its next sample), each
        // seek a request to the server that failed, whose failure would
        // replace the first one. A live input reads on as it did.
        if (r.input_failed) {
            r.wait(FFP_READ_WAIT_END_OF_INPUT, kEndOfInputSleepMs, kOnSeek);
            continue;
        }

        pkt->flags = 0;
        apply_stream_discards(is);
        const int ret = read_frame(r, pkt.get());
        if (ret < 0) {
            on_read_failure(r, ret);
            continue;
        }
        queue_packet(r, pkt.get());
        fill_meta_late(r);
        check_buffering(r);
    }
    return 0;
}

}  // namespace

extern "C" int read_thread(void *arg)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(arg);
    Reader r{ffp, ffp->is};
    int ret = open_input(r);
    if (ret == 0)
        ret = read_loop(r);
    if (r.ic)
        avformat_close_input(&r.ic);
    // A stopped session reports no error (post drops it): the stop, not the
    // input, ended it.
    if (ret < 0 && !r.is->abort_requested) {
        ffp->last_error = 0;
        post(ffp, r.is, FFP_MSG_ERROR);
    }
    return 0;
}
