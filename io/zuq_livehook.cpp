/*
 * The demuxer "zuqlivehook" ("Live Hook Controller"): a live input under
 * "zuqlivehook:<url>". Before every (re)open of the real URL it asks the
 * application (control 0x20005, which may rewrite the URL or refuse); when
 * the input breaks it asks again and, when the application says to go on
 * (is_handled), reopens it and marks the next packet as a discontinuity.
 *
 * Retries need an application: without one the first failure is the
 * result, and so is a failure the application does not handle, so nothing
 * reopens in a tight loop on its own. A reopened input must have the
 * streams of the first one (count and codec ids): its packets then go to
 * the same outer streams, in their time bases; an input that changed its
 * streams ends the demuxer with AVERROR_INVALIDDATA.
 *
 * The framework's demuxer list holds a placeholder of this name and cannot
 * take this record at run time: callers pass zuqff_zuqlivehook_demuxer to
 * avformat_open_input themselves.
 *
 * Threads: the thread that demuxes (header, packets, close); the
 * application's callback runs on it.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include "libavformat/avformat.h"
#include "libavformat/internal.h"
#include "libavutil/application.h"
#include "libavutil/avstring.h"
#include "libavutil/dict.h"
#include "libavutil/error.h"
#include "libavutil/log.h"
#include "libavutil/mem.h"
#include "libavutil/opt.h"
#include "libavutil/time.h"
}

#include "io/zuq_protocols.h"

namespace {

constexpr const char *kScheme = "zuqlivehook:";
// The packet flag of the first packet after a reopen.
constexpr int kPacketFlagDiscontinuity = 0x100;
// An input with nothing to give now (EAGAIN) is asked again after this
// pause, in microseconds, rather than at once.
constexpr unsigned kAgainPauseUs = 10000;

struct LiveHookContext {
    const AVClass *av_class;            // written by the framework
    int64_t application_option;         // "zuqapplication": applied before the header read

    // The demuxing thread's, from the header read to close.
    AVApplicationContext *application;  // NULL: nobody to ask, no retries
    AVFormatContext *inner;             // the real input; replaced by every reopen
    AVApplicationIoControl io_control;  // sent with 0x20005; its url is the real URL
    AVDictionary *open_options;         // the header's options, for every (re)open
    int discontinuity;                  // the next packet carries kPacketFlagDiscontinuity
    int error;                          // final: every later read returns it
};

LiveHookContext *context_of(AVFormatContext *s)
{
    return static_cast<LiveHookContext *>(s->priv_data);
}

int livehook_probe(const AVProbeData *p)
{
    return p->filename && av_strstart(p->filename, kScheme, nullptr) ? AVPROBE_SCORE_MAX : 0;
}

// Before an open: 0 to go on, AVERROR_EXIT when the interrupt fired or the
// application refused (a non-zero answer or an emptied URL). With an
// application, is_handled holds its answer afterwards.
int ask_application(AVFormatContext *s)
{
    LiveHookContext *c = context_of(s);
    AVApplicationIoControl *ctl = &c->io_control;
    if (ff_check_interrupt(&s->interrupt_callback))
        return AVERROR_EXIT;
    if (c->application) {
        av_log(s, AV_LOG_INFO, "livehook %s\n", ctl->url);
        char sent[sizeof(ctl->url)];
        memcpy(sent, ctl->url, sizeof(sent));
        ctl->is_handled = 0;
        int answer = av_application_on_io_control(c->application, AVAPP_CTRL_WILL_LIVE_OPEN, ctl);
        if (!memchr(ctl->url, 0, sizeof(ctl->url))) {
            // An answer without its terminator: the URL sent stays.
            memcpy(ctl->url, sent, sizeof(sent));
            av_log(s, AV_LOG_ERROR, "livehook: the application's url does not fit %d bytes\n",
                   int(sizeof(ctl->url)));
            return AVERROR_EXIT;
        }
        if (answer || !ctl->url[0])
            return AVERROR_EXIT;
    }
    if (ff_check_interrupt(&s->interrupt_callback))
        return AVERROR_EXIT;
    return 0;
}

// The outer streams for the first input: one per inner stream.
int add_streams(AVFormatContext *s, const AVFormatContext *ic)
{
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        const AVStream *ist = ic->streams[i];
        AVStream *st = avformat_new_stream(s, nullptr);
        if (!st)
            return AVERROR(ENOMEM);
        if (ist->codecpar->codec_id != AV_CODEC_ID_NONE) {
            int ret = avcodec_parameters_copy(st->codecpar, ist->codecpar);
            if (ret < 0)
                return ret;
            st->r_frame_rate = ist->r_frame_rate;
            st->avg_frame_rate = ist->avg_frame_rate;
            avpriv_set_pts_info(st, ist->pts_wrap_bits, ist->time_base.num, ist->time_base.den);
            st->sample_aspect_ratio = ist->sample_aspect_ratio;
            ret = av_dict_copy(&st->metadata, ist->metadata, 0);
            if (ret < 0)
                return ret;
        } else if (ist->codecpar->extradata_size > 0) {
            AVCodecParameters *par = st->codecpar;
            if (par->extradata_size < ist->codecpar->extradata_size) {
                av_freep(&par->extradata);
                par->extradata_size = 0;
                par->extradata = static_cast<uint8_t *>(
                    av_mallocz(size_t(ist->codecpar->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
                if (!par->extradata)
                    return AVERROR(ENOMEM);
            }
            memcpy(par->extradata, ist->codecpar->extradata, size_t(ist->codecpar->extradata_size));
            par->extradata_size = ist->codecpar->extradata_size;
        }
    }
    return 0;
}

// Whether a reopened input has the streams the outer context shows.
bool same_streams(const AVFormatContext *s, const AVFormatContext *ic)
{
    if (s->nb_streams != ic->nb_streams)
        return false;
    for (unsigned i = 0; i < ic->nb_streams; i++)
        if (s->streams[i]->codecpar->codec_id != ic->streams[i]->codecpar->codec_id)
            return false;
    return true;
}

// Opens the record's URL with the header's options and the outer probe
// settings. On success the new input replaces the old one; on failure the
// old one stays. A reopened input that changed its streams is final: error
// becomes AVERROR_INVALIDDATA.
int open_inner(AVFormatContext *s)
{
    LiveHookContext *c = context_of(s);
    AVFormatContext *ic = avformat_alloc_context();
    if (!ic)
        return AVERROR(ENOMEM);
    AVDictionary *options = nullptr;
    int ret = av_dict_copy(&options, c->open_options, 0);
    if (ret >= 0)
        ret = av_dict_set_int(&options, "probesize", s->probesize, 0);
    if (ret >= 0)
        ret = av_dict_set_int(&options, "formatprobesize", s->format_probesize, 0);
    if (ret >= 0)
        ret = av_dict_set_int(&options, "analyzeduration", s->max_analyze_duration, 0);
    if (ret >= 0)
        ret = av_dict_set_int(&options, "fpsprobesize", s->fps_probe_size, 0);
    if (ret >= 0)
        ret = av_dict_set_int(&options, "max_ts_probe", s->max_ts_probe, 0);
    if (ret >= 0) {
        const AVDictionaryEntry *e = av_dict_get(options, "skip-calc-frame-rate", nullptr, AV_DICT_MATCH_CASE);
        long long skip = e ? strtoll(e->value, nullptr, 10) : 0;
        if (skip > 0)
            ret = av_dict_set_int(&ic->metadata, "skip-calc-frame-rate", skip, 0);
    }
    if (ret < 0) {
        av_dict_free(&options);
        avformat_free_context(ic);
        return ret;
    }

    ic->interrupt_callback = s->interrupt_callback;
    ret = avformat_open_input(&ic, c->io_control.url, nullptr, &options);  // frees ic on failure
    av_dict_free(&options);
    if (ret < 0)
        return ret;
    ret = avformat_find_stream_info(ic, nullptr);
    if (ret >= 0) {
        if (s->nb_streams == 0) {
            ret = add_streams(s, ic);
        } else if (!same_streams(s, ic)) {
            av_log(s, AV_LOG_ERROR, "livehook: the reopened input has %u other streams\n", ic->nb_streams);
            ret = c->error = AVERROR_INVALIDDATA;
        }
    }
    if (ret < 0) {
        avformat_close_input(&ic);
        return ret;
    }
    avformat_close_input(&c->inner);
    c->inner = ic;
    return 0;
}

// Whether a failure gets a reopen: only an application can ask for one,
// by setting is_handled in its answer to the retry's question. false: the
// failure stands, or *result holds the refusal (AVERROR_EXIT).
bool may_reopen(AVFormatContext *s, int *result)
{
    LiveHookContext *c = context_of(s);
    if (!c->application)
        return false;
    c->io_control.retry_counter++;
    int asked = ask_application(s);
    if (asked) {
        *result = asked;
        return false;
    }
    if (!c->io_control.is_handled)
        return false;
    c->discontinuity = 1;
    return true;
}

int livehook_read_header(AVFormatContext *s, AVDictionary **options)
{
    LiveHookContext *c = context_of(s);
    c->application = av_application_from_option(c->application_option);

    const char *url = s->url ? s->url : "";
    av_strstart(url, kScheme, &url);
    c->io_control.size = int32_t(sizeof(c->io_control));
    av_strlcpy(c->io_control.url, url, sizeof(c->io_control.url));

    // rtmp takes "timeout" as its listen wait (rtsp's is its socket time-out).
    if (!av_strncasecmp(c->io_control.url, "rtmp", 4)) {
        av_log(s, AV_LOG_WARNING, "remove 'timeout' option for rtmp.\n");
        if (options)
            av_dict_set(options, "timeout", nullptr, 0);
    }
    if (options && *options) {
        int ret = av_dict_copy(&c->open_options, *options, 0);
        if (ret < 0)
            return ret;
    }

    c->io_control.retry_counter = 0;
    int ret = ask_application(s);
    if (ret)
        return ret;
    ret = open_inner(s);
    while (ret < 0 && ret != AVERROR_EXIT) {
        if (!may_reopen(s, &ret))
            return ret;
        ret = open_inner(s);
    }
    return ret < 0 ? ret : 0;
}

// A packet of the current input for the outer stream of its index.
int take_packet(AVFormatContext *s, AVPacket *pkt)
{
    LiveHookContext *c = context_of(s);
    if (pkt->stream_index < 0 || unsigned(pkt->stream_index) >= s->nb_streams) {
        av_packet_unref(pkt);
        return AVERROR_INVALIDDATA;
    }
    AVRational from = c->inner->streams[pkt->stream_index]->time_base;
    AVRational to = s->streams[pkt->stream_index]->time_base;
    if (av_cmp_q(from, to))
        av_packet_rescale_ts(pkt, from, to);
    if (c->discontinuity) {
        pkt->flags |= kPacketFlagDiscontinuity;
        c->discontinuity = 0;
    }
    return 0;
}

int livehook_read_packet(AVFormatContext *s, AVPacket *pkt)
{
    LiveHookContext *c = context_of(s);
    if (c->error)
        return c->error;
    int ret = c->inner ? av_read_frame(c->inner, pkt) : -1;
    c->io_control.retry_counter = 0;
    while (ret < 0) {
        if (c->inner && c->inner->pb && s->pb && c->inner->pb->error)
            s->pb->error = c->inner->pb->error;
        if (ret == AVERROR_EXIT || c->error) {
            c->error = c->error ? c->error : ret;
            return c->error;
        }
        if (ret == AVERROR(EAGAIN)) {
            av_usleep(kAgainPauseUs);
            if (ff_check_interrupt(&s->interrupt_callback)) {
                c->error = AVERROR_EXIT;
                return c->error;
            }
            ret = av_read_frame(c->inner, pkt);
            continue;
        }
        if (!may_reopen(s, &ret))
            return ret;
        ret = open_inner(s);
        if (ret == 0)
            ret = av_read_frame(c->inner, pkt);
    }
    return take_packet(s, pkt);
}

int livehook_read_close(AVFormatContext *s)
{
    LiveHookContext *c = context_of(s);
    avformat_close_input(&c->inner);
    av_dict_free(&c->open_options);
    return 0;
}

#define OFFSET(x) offsetof(LiveHookContext, x)
#define D AV_OPT_FLAG_DECODING_PARAM

const AVOption livehook_options[] = {
    {"zuqapplication", "AVApplicationContext", OFFSET(application_option), AV_OPT_TYPE_INT64, {.i64 = 0},
     double(INT64_MIN), double(INT64_MAX), D},
    {nullptr},
};

#undef D
#undef OFFSET

const AVClass livehook_class = {
    .class_name = "LiveHook demuxer",
    .item_name = av_default_item_name,
    .option = livehook_options,
    .version = LIBAVUTIL_VERSION_INT,
};

}  // namespace

extern "C" const AVInputFormat zuqff_zuqlivehook_demuxer = {
    .name = "zuqlivehook",
    .long_name = "Live Hook Controller",
    .flags = AVFMT_NOFILE | AVFMT_TS_DISCONT,
    .priv_class = &livehook_class,
    .priv_data_size = sizeof(LiveHookContext),
    .flags_internal = FF_FMT_INIT_CLEANUP,  // a failed header read is closed too
    .read_probe = livehook_probe,
    .read_header = nullptr,
    .read_header_with_options = livehook_read_header,
    .read_packet = livehook_read_packet,
    .read_close = livehook_read_close,
};
