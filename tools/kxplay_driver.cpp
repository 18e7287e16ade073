#include "kxplay_driver.h"

#include <math.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

extern "C" {
#include "libavcodec/avcodec.h"
#include "libavformat/avformat.h"
#include "libavutil/opt.h"
#include "libswresample/swresample.h"
#include "libswscale/swscale.h"
}

#include <android/log.h>
#include <standin_log.h>

#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "engine/zuqplayer_internal.h"
#include "platform/sdl_vout.h"

namespace kxplay {

namespace {

// The driver's own events, below every player message code.
constexpr int kEvFirstPicture = -1;   // param: none; when: shown
constexpr int kEvFirstSound = -2;     // first audible bytes reach the sink
constexpr int kEvSnapshot = -3;       // param1: snapshot index, picture in snapshot_
constexpr int kEvBeep = -4;           // a tone starts at the audio sink
constexpr int kEvFlash = -5;          // a bright picture follows dark ones
constexpr int kEvLoopEnded = -6;      // the message loop returned

// How the read thread's line on a failed input starts.
constexpr char kReadErrorPrefix[] = "av_read_frame error: ";

// Property ids of the player API.
constexpr int kPropDecodeFps = 10001;
constexpr int kPropOutputFps = 10002;
constexpr int kPropAvDiff = 10005;
constexpr int kPropDropRate = 10007;
constexpr int kPropAudioStream = 20002;
constexpr int kPropVideoCachedMs = 20005;
constexpr int kPropAudioCachedMs = 20006;
constexpr int kPropBitRate = 20100;

// Cadences and bounds, in ms.
constexpr int64_t kTerminalStatusMs = 250;
constexpr int64_t kPollMs = 20;
constexpr int64_t kLoopEndWaitMs = 10000;
// Stopping and releasing the player joins its read thread. One that stays
// inside the framework longer than this (a call that never looks at the
// interrupt callback) is left behind: kxplay says so and exits.
constexpr int64_t kReleaseWaitMs = 2000;
// A position that falls back this far without a seek means a new loop.
constexpr long kLoopJumpMs = 500;

// The sync probe: a tone starts when a sample exceeds this fraction of full
// scale after at least kQuietMs of quiet; a flash is a picture brighter than
// kBright after one darker than kDark.
constexpr double kBeepLevel = 0.1;
constexpr int64_t kQuietMs = 100;
constexpr int kBright = 160;
constexpr int kDark = 96;

const char *state_name(int state)
{
    switch (state) {
    case MP_STATE_IDLE: return "idle";
    case MP_STATE_INITIALIZED: return "initialized";
    case MP_STATE_ASYNC_PREPARING: return "preparing";
    case MP_STATE_PREPARED: return "prepared";
    case MP_STATE_STARTED: return "playing";
    case MP_STATE_PAUSED: return "paused";
    case MP_STATE_COMPLETED: return "completed";
    case MP_STATE_STOPPED: return "stopped";
    case MP_STATE_ERROR: return "error";
    default: return "end";
    }
}

// Player messages: name, and whether the text output shows them (JSON shows
// every message).
struct MessageName {
    int what;
    const char *name;
    bool in_text;
};
const MessageName kMessages[] = {
    {FFP_MSG_FLUSH, "flush", false},
    {FFP_MSG_ERROR, "error", true},
    {FFP_MSG_PREPARED, "prepared", true},
    {FFP_MSG_COMPLETED, "completed", true},
    {FFP_MSG_VIDEO_SIZE_CHANGED, "video_size", true},
    {FFP_MSG_SAR_CHANGED, "sar", false},
    {FFP_MSG_VIDEO_RENDERING_START, "video_rendering_start", true},
    {FFP_MSG_AUDIO_RENDERING_START, "audio_rendering_start", true},
    {FFP_MSG_VIDEO_ROTATION_CHANGED, "video_rotation", false},
    {FFP_MSG_AUDIO_DECODED_START, "audio_decoded_start", false},
    {FFP_MSG_VIDEO_DECODED_START, "video_decoded_start", false},
    {FFP_MSG_OPEN_INPUT, "open_input", false},
    {FFP_MSG_FIND_STREAM_INFO, "find_stream_info", false},
    {FFP_MSG_COMPONENT_OPEN, "component_open", false},
    {FFP_MSG_VIDEO_SEEK_RENDERING_START, "video_seek_rendering_start", true},
    {FFP_MSG_AUDIO_SEEK_RENDERING_START, "audio_seek_rendering_start", true},
    {FFP_MSG_BUFFERING_START, "buffering_start", true},
    {FFP_MSG_BUFFERING_END, "buffering_end", true},
    {FFP_MSG_BUFFERING_PROGRESS, "buffering_progress", true},
    {FFP_MSG_SEEK_COMPLETE, "seek_complete", true},
    {FFP_MSG_STATE_CHANGED, "state", false},
    {FFP_MSG_SUBTITLE_TEXT, "subtitle", true},
    {FFP_MSG_ACCURATE_SEEK_COMPLETE, "accurate_seek_complete", true},
    {FFP_MSG_FRAME_IMAGE_STATE, "frame_image", false},
};

const MessageName *message_name(int what)
{
    for (const MessageName &m : kMessages)
        if (m.what == what)
            return &m;
    return nullptr;
}

std::string clock_text(long ms)
{
    if (ms < 0)
        ms = 0;
    char buf[32];
    snprintf(buf, sizeof(buf), "%02ld:%02ld.%ld", ms / 60000, (ms / 1000) % 60, (ms / 100) % 10);
    return buf;
}

// A source is a local path when it has no scheme ("file:" counts as local).
bool local_path(const std::string &source, std::string *path)
{
    if (source.rfind("file:", 0) == 0) {
        *path = source.substr(5);
        if (path->rfind("//", 0) == 0)
            *path = path->substr(2);
        return true;
    }
    const size_t colon = source.find(':');
    const size_t slash = source.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash) && colon > 1)
        return false;
    *path = source;
    return true;
}

// Format options that no option table declares: the IO stack and the
// live-hook demuxer read them from the open's options by name.
const char *const kOpenOptionKeys[] = {
    // the IO manager: the cache's data file and map
    "cache_file_path", "cache_map_path", "auto_save_map", "parse_cache_map",
    // the file cache
    "cache_max_capacity", "cache_file_forwards_capacity", "cache_file_close", "cur_file_no", "only_read_file",
    // the Java IO and the http hook under "zuqio:"
    "androidio-inject-callback", "zuqinject-segment-index", "zuqhttphook-test-fail-point",
    // the live-hook demuxer
    "skip-calc-frame-rate",
};

// Whether name is an option that some layer of the player takes for
// category: one of its framework class (with the protocols' and formats'
// classes, the player library's among them), of the player's own table, or
// a key read from the open's options.
bool known_option(FFPlayer *ffp, int category, const std::string &name)
{
    const int search = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
    const AVClass *cls = nullptr;
    switch (category) {
    case FFP_OPT_CATEGORY_PLAYER:
        return av_opt_find(ffp, name.c_str(), nullptr, 0, 0) != nullptr;
    case FFP_OPT_CATEGORY_FORMAT:
        for (const char *key : kOpenOptionKeys)
            if (name == key)
                return true;
        cls = avformat_get_class();
        break;
    case FFP_OPT_CATEGORY_CODEC: cls = avcodec_get_class(); break;
    case FFP_OPT_CATEGORY_SWS: cls = sws_get_class(); break;
    case FFP_OPT_CATEGORY_SWR: cls = swr_get_class(); break;
    default: return false;
    }
    return av_opt_find(&cls, name.c_str(), nullptr, 0, search) != nullptr;
}

const char *category_flag(int category)
{
    switch (category) {
    case FFP_OPT_CATEGORY_FORMAT: return "--format";
    case FFP_OPT_CATEGORY_CODEC: return "--codec";
    case FFP_OPT_CATEGORY_SWS: return "--sws";
    case FFP_OPT_CATEGORY_PLAYER: return "--player";
    default: return "--swr";
    }
}

std::string err_text(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof(buf));
    return buf;
}

}  // namespace

Driver::Driver(const PlayOptions &options, Reporter &reporter)
    : options_([&options] {
          PlayOptions o = options;
          std::stable_sort(o.timed_seeks.begin(), o.timed_seeks.end(),
                           [](const TimedSeek &a, const TimedSeek &b) { return a.after_ms < b.after_ms; });
          std::stable_sort(o.snapshots.begin(), o.snapshots.end(),
                           [](const SnapshotRequest &a, const SnapshotRequest &b) { return a.at_ms < b.at_ms; });
          return o;
      }()),
      reporter_(reporter),
      record_(std::make_shared<kxtest::HeadlessRecord>())
{
    start_ = Clock::now();
    standin_log_set_sink(log_sink, this);
}

Driver::~Driver()
{
    standin_log_set_sink(nullptr, nullptr);
    teardown();
}

/* Threads other than main: they only post. */

int Driver::message_loop(void *arg)
{
    ZuqPlayer *mp = static_cast<ZuqPlayer *>(arg);
    Driver *self = static_cast<Driver *>(zuqmp_get_weak_thiz(mp));
    return self->pump(mp);
}

int Driver::pump(ZuqPlayer *mp)
{
    for (;;) {
        PlayerMessage msg{};
        if (zuqmp_get_msg(mp, &msg, 1) < 0)
            break;
        Event e;
        e.when = Clock::now();
        e.what = msg.what;
        e.param1 = msg.param1;
        e.param2 = msg.param2;
        if (msg.what == FFP_MSG_SUBTITLE_TEXT && msg.obj)
            e.text.assign(static_cast<const char *>(msg.obj), strnlen(static_cast<const char *>(msg.obj), 4096));
        ffp_msg_release_obj(&msg);
        post(std::move(e));
    }
    zuqmp_dec_ref_p(&mp);
    Event end;
    end.when = Clock::now();
    end.what = kEvLoopEnded;
    post(std::move(end));
    return 0;
}

void Driver::log_sink(void *opaque, int prio, const char *tag, const char *text)
{
    if (prio < ANDROID_LOG_ERROR || !text)
        return;
    Driver *self = static_cast<Driver *>(opaque);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (line.compare(0, sizeof(kReadErrorPrefix) - 1, kReadErrorPrefix) == 0)
        self->read_error_line_ = line;
    self->error_lines_.push_back(std::move(line));
    if (self->error_lines_.size() > 8)
        self->error_lines_.pop_front();
}

void Driver::post(Event event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (event.what == kEvLoopEnded)
        loop_ended_ = true;
    events_.push_back(std::move(event));
    cv_.notify_all();
}

bool Driver::next_event(Event *event, Clock::time_point until)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_until(lock, until, [this] { return !events_.empty(); }))
        return false;
    *event = std::move(events_.front());
    events_.pop_front();
    return true;
}

void Driver::on_pcm(const uint8_t *data, size_t size, Clock::time_point sounds_at, double speed)
{
    if (!pcm_spec_.freq)
        pcm_spec_ = record_->obtained_spec();
    const SDL_AudioSpec &spec = pcm_spec_;
    if (!options_.wav_path.empty() && !wav_error_)
        wav_error_ = wav_.write(spec, data, size);
    pcm_bytes_.fetch_add(static_cast<int64_t>(size));

    const int bytes = (spec.format & 0xff) / 8;
    if ((spec.format != kAudioS16 && spec.format != kAudioF32) || spec.channels <= 0 || spec.freq <= 0)
        return;
    const size_t frame_bytes = static_cast<size_t>(bytes) * spec.channels;
    const size_t frames = size / frame_bytes;
    const int64_t quiet_needed = kQuietMs * spec.freq / 1000;
    static_assert(sizeof(float) == 4, "32-bit float samples");
    for (size_t i = 0; i < frames; i++) {
        double v;
        if (spec.format == kAudioS16) {
            int16_t s;
            memcpy(&s, data + i * frame_bytes, sizeof(s));
            v = s / 32768.0;
        } else {
            float f;
            memcpy(&f, data + i * frame_bytes, sizeof(f));
            v = f;
        }
        const bool loud = fabs(v) > kBeepLevel;
        if (loud && !beep_on_ && quiet_samples_ >= quiet_needed) {
            const auto at = sounds_at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                            static_cast<double>(i) / (spec.freq * speed)));
            if (!sounded_) {
                sounded_ = true;
                post({at, kEvFirstSound, 0, 0, {}});
            }
            if (options_.sync_probe)
                post({at, kEvBeep, 0, 0, {}});
        }
        if (loud) {
            beep_on_ = true;
            quiet_samples_ = 0;
        } else if (++quiet_samples_ >= quiet_needed) {
            beep_on_ = false;
        }
    }
}

void Driver::on_display(const kxtest::DisplayedPicture &picture, const SDL_VoutOverlay *overlay)
{
    if (displayed_.fetch_add(1) == 0)
        post({picture.when, kEvFirstPicture, 0, 0, {}});
    const int armed = snapshot_armed_.load();
    if (armed >= 0) {
        PictureCopy copy = copy_overlay(overlay, picture.frame_format);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            snapshot_ = std::move(copy);
        }
        snapshot_armed_.store(-1);
        post({picture.when, kEvSnapshot, armed, 0, {}});
    }
    if (options_.sync_probe) {
        const int level = overlay_brightness(overlay, picture.frame_format);
        if (level >= 0 && level > kBright && !flash_on_) {
            flash_on_ = true;
            post({picture.when, kEvFlash, level, 0, {}});
        } else if (level >= 0 && level < kDark) {
            flash_on_ = false;
        }
    }
}

/* Main thread. */

int64_t Driver::since_start(Clock::time_point t) const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - start_).count();
}

int Driver::configure()
{
    FFPlayer *ffp = mp_->ffplayer;
    for (const CategoryOption &o : options_.options) {
        if (!known_option(ffp, o.category, o.key)) {
            reporter_.error(since_start(Clock::now()),
                            std::string("unknown option ") + category_flag(o.category) + " " + o.key);
            return kExitUsage;
        }
        const int ret = zuqmp_set_option(mp_, o.category, o.key.c_str(), o.value.c_str());
        if (ret < 0) {
            reporter_.error(since_start(Clock::now()), std::string("option ") + category_flag(o.category) + " " +
                                                           o.key + "=" + o.value + " refused: " + err_text(ret));
            return kExitUsage;
        }
    }
    if (options_.accurate_seek)
        zuqmp_set_option_int(mp_, FFP_OPT_CATEGORY_PLAYER, "enable-accurate-seek", 1);
    zuqmp_set_loop(mp_, options_.loop);

    kxtest::HeadlessOptions h;
    h.keep_pictures = false;
    h.framework_overlay = options_.convert_overlays;
    h.on_pcm = [this](const uint8_t *data, size_t size, Clock::time_point at, double speed) {
        on_pcm(data, size, at, speed);
    };
    // The volume a host sets goes to the platform's audio output, which
    // plays (and here writes) the sound at it.
    if (options_.volume_set)
        h.left_volume = h.right_volume = options_.volume;
    ffp->vout = kxtest::headless_vout_create(
        record_, h, [this](const kxtest::DisplayedPicture &p, const SDL_VoutOverlay *o) { on_display(p, o); });
    ffp->pipeline = kxtest::headless_pipeline_create(ffp, record_, h);
    if (!ffp->vout || !ffp->pipeline) {
        reporter_.error(since_start(Clock::now()), "out of memory");
        return kExitFailed;
    }
    if (!options_.wav_path.empty()) {
        const int ret = wav_.open(options_.wav_path);
        if (ret < 0) {
            reporter_.error(since_start(Clock::now()),
                            "cannot write '" + options_.wav_path + "': " + strerror(-ret));
            return kExitFailed;
        }
    }
    return kExitOk;
}

int Driver::run(const std::atomic<bool> &interrupted)
{
    std::string path;
    if (local_path(options_.source, &path)) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            reporter_.error(0, "cannot open '" + options_.source + "': " + strerror(errno));
            return kExitFailed;
        }
        if (S_ISDIR(st.st_mode)) {
            reporter_.error(0, "cannot open '" + options_.source + "': it is a directory");
            return kExitFailed;
        }
    }

    mp_ = zuqmp_create(message_loop);
    if (!mp_) {
        reporter_.error(0, "cannot create the player");
        return kExitFailed;
    }
    zuqmp_set_weak_thiz(mp_, this);
    // The IO stack, as a host has it: "zuqio:" sources open through the
    // player's IO manager.
    zuqmp_set_zuqio_inject_opaque(mp_, this);
    if (int code = configure()) {
        teardown();
        return code;
    }
    if (zuqmp_set_data_source(mp_, options_.source.c_str()) < 0) {
        reporter_.error(0, "cannot set the data source");
        teardown();
        return kExitFailed;
    }
    start_ = Clock::now();
    reporter_.event(0, "prepare", Fields().add("source", options_.source));
    prepare_called_ = true;
    int ret = zuqmp_prepare_async(mp_);
    if (ret < 0) {
        reporter_.error(since_start(Clock::now()), "cannot prepare '" + options_.source + "' (" +
                                                       std::to_string(ret) + ")");
        teardown();
        return kExitFailed;
    }

    next_status_ = start_;
    while (!done_) {
        const Clock::time_point wake = Clock::now() + std::chrono::milliseconds(kPollMs);
        Event e;
        while (!done_ && next_event(&e, wake))
            handle(e);
        if (interrupted.load() && !done_)
            stop_with("interrupted", kExitOk);
        if (!done_)
            tick(Clock::now());
    }
    teardown();
    if (!pending_error_.empty())
        reporter_.error(since_start(Clock::now()), pending_error_);
    const int wav_close = wav_.close();
    if (!options_.wav_path.empty() && (wav_error_ || wav_close < 0)) {
        reporter_.error(since_start(Clock::now()), "writing '" + options_.wav_path + "' failed");
        exit_code_ = kExitFailed;
    }
    reporter_.event(since_start(Clock::now()), "end",
                    Fields()
                        .add("reason", stop_reason_)
                        .add("pictures", static_cast<int64_t>(displayed_.load()))
                        .add("audio_bytes", static_cast<int64_t>(pcm_bytes_.load()))
                        .add("exit", exit_code_));
    reporter_.finish();
    return exit_code_;
}

void Driver::stop_with(const char *reason, int exit_code)
{
    if (done_)
        return;
    done_ = true;
    stop_reason_ = reason;
    exit_code_ = exit_code;
}

// Why the source did not play, from what the engine reported: how far its
// open got (the messages before the error) and its last error line. A
// failed open's line is "<source>: <why>" (the source masked in logs). Once
// prepared, the read thread's line names the input's failure: what the
// demuxer and the decoders said after it (a partial file, a cut packet)
// are its consequences.
std::string Driver::failure_reason()
{
    std::string last;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (prepared_ && !read_error_line_.empty())
            last = read_error_line_;
        else if (!error_lines_.empty())
            last = error_lines_.back();
    }
    const std::string detail = last.empty() ? std::string() : ": " + last;
    if (prepared_)
        return "playback of '" + options_.source + "' failed" + detail;
    if (streams_opened_)
        return "'" + options_.source + "' has no playable audio or video stream";
    if (!input_opened_) {
        const size_t why = last.rfind(": ");
        return "cannot open '" + options_.source + "'" +
               (why == std::string::npos ? detail : ": " + last.substr(why + 2));
    }
    return "cannot read '" + options_.source + "'" + detail;
}

void Driver::handle(const Event &e)
{
    const int64_t t = since_start(e.when);
    switch (e.what) {
    case kEvLoopEnded:
        return;
    case kEvFirstPicture:
        reporter_.event(t, "first_picture");
        return;
    case kEvFirstSound:
        reporter_.event(t, "first_sound");
        return;
    case kEvBeep:
        reporter_.event(t, "beep");
        return;
    case kEvFlash:
        reporter_.event(t, "flash", Fields().add("level", e.param1));
        return;
    case kEvSnapshot: {
        PictureCopy picture;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            picture = std::move(snapshot_);
            snapshot_ = PictureCopy();
        }
        const SnapshotRequest &req = options_.snapshots[static_cast<size_t>(e.param1)];
        std::string why;
        if (write_png(req.path, picture, &why) < 0) {
            reporter_.error(t, "cannot write '" + req.path + "': " + why);
            exit_code_ = kExitFailed;
        } else {
            reporter_.event(t, "snapshot",
                            Fields()
                                .add("path", req.path)
                                .add("at_ms", req.at_ms)
                                .add("width", picture.width)
                                .add("height", picture.height));
        }
        return;
    }
    default:
        break;
    }

    const MessageName *m = message_name(e.what);
    Fields f;
    switch (e.what) {
    case FFP_MSG_OPEN_INPUT:
        input_opened_ = true;
        break;
    case FFP_MSG_COMPONENT_OPEN:
        streams_opened_ = true;
        break;
    case FFP_MSG_PREPARED:
        prepared_ = true;
        prepared_at_ = e.when;
        f.add("duration_ms", static_cast<int64_t>(zuqmp_get_duration(mp_)));
        break;
    case FFP_MSG_VIDEO_SIZE_CHANGED:
        f.add("width", e.param1).add("height", e.param2);
        break;
    case FFP_MSG_SAR_CHANGED:
        f.add("num", e.param1).add("den", e.param2);
        break;
    case FFP_MSG_VIDEO_ROTATION_CHANGED:
        f.add("degrees", e.param1);
        break;
    case FFP_MSG_VIDEO_SEEK_RENDERING_START:
    case FFP_MSG_AUDIO_SEEK_RENDERING_START:
        f.add("master", e.param1);
        break;
    case FFP_MSG_BUFFERING_START:
    case FFP_MSG_BUFFERING_END:
        f.add("seek", e.param1);
        break;
    case FFP_MSG_BUFFERING_PROGRESS:
        f.add("buffered_ms", e.param1).add("percent", e.param2);
        break;
    case FFP_MSG_SEEK_COMPLETE:
        f.add("target_ms", e.param1).add("result", e.param2);
        break;
    case FFP_MSG_ACCURATE_SEEK_COMPLETE:
        f.add("position_ms", e.param1);
        break;
    case FFP_MSG_STATE_CHANGED:
        f.add("state", state_name(zuqmp_get_state(mp_)));
        break;
    case FFP_MSG_SUBTITLE_TEXT:
        f.add("text", e.text);
        break;
    case FFP_MSG_FRAME_IMAGE_STATE:
        f.add("param1", e.param1).add("param2", e.param2);
        break;
    default:
        if (!m)
            f.add("what", e.what).add("param1", e.param1).add("param2", e.param2);
        break;
    }
    if (e.what == FFP_MSG_ERROR) {
        reporter_.error(t, failure_reason());
        stop_with("error", kExitFailed);
        return;
    }
    // Every picture slot reports the size it first receives; the text shows
    // only changes.
    bool shown = reporter_.json() || (m && m->in_text);
    if (e.what == FFP_MSG_VIDEO_SIZE_CHANGED) {
        shown = shown && (reporter_.json() || e.param1 != shown_width_ || e.param2 != shown_height_);
        shown_width_ = e.param1;
        shown_height_ = e.param2;
    }
    if (shown)
        reporter_.event(t, m ? m->name : "message", f);

    if (e.what == FFP_MSG_PREPARED) {
        if (options_.rate_set)
            zuqmp_set_playback_rate(mp_, options_.rate);
        if (options_.seek_ms >= 0)
            request_seek(options_.seek_ms, Clock::now());
        // As a host does on prepared; with "start-on-prepared" 1 playback
        // already runs and this only moves the state on.
        zuqmp_start(mp_);
    } else if (e.what == FFP_MSG_COMPLETED) {
        stop_with("completed", kExitOk);
    }
}

void Driver::tick(Clock::time_point now)
{
    const bool status_shown = reporter_.json() || !options_.no_status;
    if (status_shown && now >= next_status_) {
        report_status(now);
        const int64_t every = reporter_.json() ? options_.status_interval_ms : kTerminalStatusMs;
        next_status_ = now + std::chrono::milliseconds(every);
    }
    if (!prepared_) {
        // The limit holds while the source opens too: nothing has played.
        if (options_.stop_after_ms >= 0 && since_start(now) >= options_.stop_after_ms) {
            char limit[32];
            snprintf(limit, sizeof(limit), "%g", options_.stop_after_ms / 1000.0);
            pending_error_ = "cannot play '" + options_.source + "': still opening after " + limit + " s";
            stop_with("time_limit", kExitFailed);
        }
        return;
    }
    const int64_t run_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - prepared_at_).count();
    if (options_.stop_after_ms >= 0 && run_ms >= options_.stop_after_ms) {
        stop_with("time_limit", kExitOk);
        return;
    }
    if (options_.pause_at_ms >= 0 && !pause_done_) {
        if (!paused_by_schedule_ && run_ms >= options_.pause_at_ms) {
            paused_by_schedule_ = true;
            resume_at_ = now + std::chrono::milliseconds(options_.pause_for_ms);
            reporter_.event(since_start(now), "pause_request",
                            Fields().add("position_ms", static_cast<int64_t>(zuqmp_get_current_position(mp_))));
            zuqmp_pause(mp_);
        } else if (paused_by_schedule_ && now >= resume_at_) {
            pause_done_ = true;
            reporter_.event(since_start(now), "start_request",
                            Fields().add("position_ms", static_cast<int64_t>(zuqmp_get_current_position(mp_))));
            zuqmp_start(mp_);
        }
    }
    while (next_timed_seek_ < options_.timed_seeks.size() &&
           run_ms >= options_.timed_seeks[next_timed_seek_].after_ms) {
        request_seek(options_.timed_seeks[next_timed_seek_++].to_ms, now);
    }
    const long position = zuqmp_get_current_position(mp_);
    if (snapshot_armed_.load() < 0 && next_snapshot_ < options_.snapshots.size() &&
        position >= options_.snapshots[next_snapshot_].at_ms)
        snapshot_armed_.store(static_cast<int>(next_snapshot_++));
    // A loop shows as the position falling back to the start without a seek.
    const bool seeking = now - last_seek_call_ < std::chrono::seconds(2);
    if (options_.loop != 1 && last_position_ >= 0 && !seeking && position + kLoopJumpMs < last_position_) {
        loops_seen_++;
        reporter_.event(since_start(now), "loop", Fields().add("count", loops_seen_).add("from_ms",
                                                                static_cast<int64_t>(last_position_)));
    }
    last_position_ = position;
}

void Driver::request_seek(int64_t to_ms, Clock::time_point now)
{
    last_seek_call_ = now;
    reporter_.event(since_start(now), "seek_request", Fields().add("target_ms", to_ms));
    zuqmp_seek_to(mp_, static_cast<long>(to_ms));
}

void Driver::report_status(Clock::time_point now)
{
    const int state = zuqmp_get_state(mp_);
    const long position = zuqmp_get_current_position(mp_);
    const long duration = zuqmp_get_duration(mp_);
    const bool audio = zuqmp_get_property_int64(mp_, kPropAudioStream, -1) >= 0;
    const int64_t buffered = zuqmp_get_property_int64(mp_, audio ? kPropAudioCachedMs : kPropVideoCachedMs, 0);
    const float decode_fps = zuqmp_get_property_float(mp_, kPropDecodeFps, 0);
    const float output_fps = zuqmp_get_property_float(mp_, kPropOutputFps, 0);
    const float av_diff = zuqmp_get_property_float(mp_, kPropAvDiff, 0);
    const float drop_rate = zuqmp_get_property_float(mp_, kPropDropRate, 0);
    const int64_t bit_rate = zuqmp_get_property_int64(mp_, kPropBitRate, 0);

    Fields f;
    f.add("state", state_name(state))
        .add("position_ms", static_cast<int64_t>(position))
        .add("duration_ms", static_cast<int64_t>(duration))
        .add("buffered_ms", buffered)
        .add("decode_fps", static_cast<double>(decode_fps), 1)
        .add("output_fps", static_cast<double>(output_fps), 1)
        .add("av_diff_ms", av_diff * 1000.0, 1)
        .add("drop_rate", static_cast<double>(drop_rate), 3)
        .add("bit_rate", bit_rate)
        .add("pictures", static_cast<int64_t>(displayed_.load()))
        .add("audio_bytes", static_cast<int64_t>(pcm_bytes_.load()));
    char line[256];
    snprintf(line, sizeof(line),
             "%-9s %s / %s  buf %5lldms  dec %5.1f fps  out %5.1f fps  a-v %+7.1fms  drop %4.1f%%  %7.1f kb/s",
             state_name(state), clock_text(position).c_str(), clock_text(duration).c_str(),
             static_cast<long long>(buffered), decode_fps, output_fps, av_diff * 1000.0, drop_rate * 100.0,
             bit_rate / 1000.0);
    reporter_.status(since_start(now), f, line);
}

void Driver::teardown()
{
    if (!mp_)
        return;
    ZuqPlayer *mp = mp_;
    mp_ = nullptr;
    if (!release_player(mp))
        abandon_player();
}

// The release runs on a thread of its own while this one waits for it, so
// that a read thread held inside the framework cannot hold kxplay: false
// when it has not ended within kReleaseWaitMs (the thread is left behind).
bool Driver::release_player(ZuqPlayer *mp)
{
    struct Release {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;   // guarded by mutex
    };
    auto release = std::make_shared<Release>();
    std::thread worker([this, mp, release]() mutable {
        // Stop aborts the message queue, so the loop returns and drops its
        // reference; a player that failed to prepare is shut down instead.
        if (zuqmp_stop(mp) < 0)
            zuqmp_shutdown(mp);
        if (prepare_called_) {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait_for(lock, std::chrono::milliseconds(kLoopEndWaitMs), [this] { return loop_ended_; });
        }
        // The last reference: closing the session joins the read thread.
        zuqmp_dec_ref_p(&mp);
        std::lock_guard<std::mutex> lock(release->mutex);
        release->done = true;
        release->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(release->mutex);
    if (!release->cv.wait_for(lock, std::chrono::milliseconds(kReleaseWaitMs), [&] { return release->done; })) {
        worker.detach();
        return false;
    }
    lock.unlock();
    worker.join();
    return true;
}

// Ends the process with the player still held by the framework: the one
// error line (with the reason the run stopped, when it has one), the end
// event, and an exit that runs no destructor touching the player.
void Driver::abandon_player()
{
    char limit[32];
    snprintf(limit, sizeof(limit), "%g", kReleaseWaitMs / 1000.0);
    std::string message = "the framework still holds the read thread of '" + options_.source + "' " + limit +
                          " s after the stop; exiting without releasing the player";
    if (!pending_error_.empty())
        message = pending_error_ + "; " + message;
    reporter_.error(since_start(Clock::now()), message);
    reporter_.event(since_start(Clock::now()), "end",
                    Fields()
                        .add("reason", stop_reason_.empty() ? std::string("stuck") : stop_reason_)
                        .add("pictures", static_cast<int64_t>(displayed_.load()))
                        .add("audio_bytes", static_cast<int64_t>(pcm_bytes_.load()))
                        .add("exit", kExitFailed));
    reporter_.finish();
    fflush(stdout);
    fflush(stderr);
    // The process's own end, below the C library's _exit: a sanitizer's
    // end-of-run checks would take the left player's threads, which nobody
    // will join (the decoder threads and the framework's, made on the read
    // thread), for a leak.
    syscall(SYS_exit_group, kExitFailed);
    _exit(kExitFailed);
}

}  // namespace kxplay
