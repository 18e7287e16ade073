// Joining a live MPEG-TS channel: over UDP from a looping sender that runs
// before the player joins, and over HTTP from a server that sends an endless
// body at the stream's own rate. The stream probe ends once every program
// has its PMT and every stream is described (not at "analyzeduration"), both
// programs of a two-program stream are found, and a join in the middle of a
// group of pictures starts its sound with the first picture.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <math.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "libavformat/avformat.h"
}

#include "engine/ff_frame_queue.h"
#include "engine/ff_meta.h"
#include "engine/ff_session.h"
#include "kxtest.h"
#include "read_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char *kChannel = "live_h264_aac_gop2s_20s.ts";
constexpr const char *kTwoPrograms = "live_two_programs_10s.ts";
constexpr int kTsPacket = 188;
// A host's probe window far longer than any wait here: a probe that runs
// to it (or to "probesize", some minutes of these channels) never ends in
// time, one that stops once the streams are described ends within about a
// second of stream.
constexpr const char *kLongAnalyzeUs = "60000000";
constexpr auto kProbeWait = 20s;
// Where a player joins, in seconds from a keyframe: the channels' groups of
// pictures last 2 s (the two-program one's 1 s), so the first picture comes
// 1.5 s (0.5 s) of stream after the join.
constexpr double kJoinAt = 0.5;
constexpr auto kWait = 20s;
constexpr auto kSendFor = 300s;

// Debian's ffmpeg sending a file over and over to a UDP port at its own
// rate, as a head end does; it runs before the player joins. `programs`
// are the muxer's program options (one program of every stream without).
// It stops by itself after kSendFor, should the test die before it can kill it.
class UdpSender {
public:
    UdpSender(const std::string &file, int port, const std::vector<std::string> &programs) : port_(port)
    {
        const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316";
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
                                         "-stream_loop", "-1", "-i", file, "-map", "0", "-c", "copy",
                                         "-t", std::to_string(kSendFor.count())};
        args.insert(args.end(), programs.begin(), programs.end());
        args.insert(args.end(), {"-f", "mpegts", url});
        pid_ = kxtest::start_process(std::move(args));
    }
    ~UdpSender() { kxtest::end_process(&pid_); }
    UdpSender(const UdpSender &) = delete;
    UdpSender &operator=(const UdpSender &) = delete;

    // Listens on the port itself until the sender has sent `bytes`, at most
    // `timeout`: the player then joins a channel that is that far into its
    // stream, not one that starts with the join.
    bool wait_sent(size_t bytes, std::chrono::milliseconds timeout) const
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            if (fd >= 0)
                close(fd);
            return false;
        }
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        const Clock::time_point end = Clock::now() + kxtest::scaled(timeout);
        size_t got = 0;
        char buf[2048];
        while (got < bytes && Clock::now() < end) {
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0)
                got += static_cast<size_t>(n);
        }
        close(fd);
        return got >= bytes;
    }
    bool running() const { return pid_ > 0; }
    // The player reads the socket itself (no receive thread): the
    // framework's receive thread is its own uninstrumented thread, which
    // ThreadSanitizer cannot see end; the socket's buffer holds these
    // channels' rate.
    std::string url() const { return "udp://127.0.0.1:" + std::to_string(port_) + "?fifo_size=0"; }

private:
    int port_;
    pid_t pid_ = -1;
};

// An endless channel over HTTP: the body from `start` on (a TS packet
// boundary) and then the whole file again and again, with no length, at
// `bytes_per_s`. One connection at a time.
class LiveHttpServer {
public:
    LiveHttpServer(std::string body, size_t start, double bytes_per_s)
        : body_(std::move(body)), start_(start), rate_(bytes_per_s)
    {
        fd_ = kxread::listen_on_loopback(4, &port_);
        thread_ = std::thread([this] { run(); });
    }
    ~LiveHttpServer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    LiveHttpServer(const LiveHttpServer &) = delete;
    LiveHttpServer &operator=(const LiveHttpServer &) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live.ts"; }

private:
    static constexpr size_t kChunk = 7 * kTsPacket;
    static constexpr int kMaxConnections = 8;

    void run()
    {
        for (int served = 0; served < kMaxConnections && !stop_;) {
            const int c = kxread::accept_within(fd_, 100000);
            if (c < 0)
                continue;
            served++;
            serve(c);
            close(c);
        }
    }

    // Reads the request, then sends until the player closes or the server
    // stops; each chunk goes out when the stream's rate has reached it.
    void serve(int c)
    {
        std::string req;
        if (!kxread::read_request_head(c, &req))
            return;
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n";
        if (send(c, head.data(), head.size(), MSG_NOSIGNAL) < 0)
            return;
        const Clock::time_point began = Clock::now();
        size_t off = start_;
        double sent = 0;
        while (!stop_) {
            const Clock::time_point due =
                began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sent / rate_));
            std::this_thread::sleep_until(std::min(due, Clock::now() + 100ms));
            if (Clock::now() < due)
                continue;
            if (off >= body_.size())
                off = 0;
            const size_t n = std::min(kChunk, body_.size() - off);
            if (send(c, body_.data() + off, n, MSG_NOSIGNAL) < 0)
                return;
            off += n;
            sent += static_cast<double>(n);
        }
    }

    const std::string body_;
    const size_t start_;
    const double rate_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The TS packet at which the first video packet of pts `at` seconds or
// later begins, and the file's bytes per second of stream; {0, 0} when the
// file cannot be read.
struct Cut {
    size_t offset = 0;
    double bytes_per_s = 0;
};

Cut cut_at(const std::string &path, double at)
{
    Cut cut;
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return cut;
    if (avformat_find_stream_info(ic, nullptr) < 0) {
        avformat_close_input(&ic);
        return cut;
    }
    AVPacket *pkt = av_packet_alloc();
    for (int i = 0; i < 100000 && pkt && av_read_frame(ic, pkt) >= 0; i++) {
        const AVStream *st = ic->streams[pkt->stream_index];
        const bool hit = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && pkt->pts != AV_NOPTS_VALUE &&
                         pkt->pos >= 0 && (pkt->pts - st->start_time) * av_q2d(st->time_base) >= at;
        if (hit)
            cut.offset = static_cast<size_t>(pkt->pos) / kTsPacket * kTsPacket;
        av_packet_unref(pkt);
        if (hit)
            break;
    }
    av_packet_free(&pkt);
    if (ic->duration > 0 && ic->pb)
        cut.bytes_per_s = static_cast<double>(avio_size(ic->pb)) / (ic->duration / 1e6);
    avformat_close_input(&ic);
    return cut;
}

size_t meta_stream_count(FFPlayer *ffp)
{
    MediaMeta *meta = ffp_get_meta_l(ffp);
    zuqmeta_lock(meta);
    const size_t n = zuqmeta_get_children_count_l(meta);
    zuqmeta_unlock(meta);
    return n;
}

// A live source for one case: a sender or a server that runs while the
// player joins.
struct Source {
    std::unique_ptr<UdpSender> udp;
    std::unique_ptr<LiveHttpServer> http;
    std::string url;
    std::string why;  // why it could not start
};

// Joined once the sender is `at` seconds into the file's first group of
// pictures (as far as its bytes tell).
Source udp_source(const char *file, double at)
{
    Source s;
    const std::string path = kxtest::media(file);
    const Cut cut = cut_at(path, at);
    const int port = kxtest::free_loopback_port(SOCK_DGRAM);
    std::vector<std::string> programs;
    if (!strcmp(file, kTwoPrograms))
        programs = {"-program", "title=one:st=0:st=1", "-program", "title=two:st=2:st=3"};
    s.udp = std::make_unique<UdpSender>(path, port, programs);
    s.url = s.udp->url();
    if (!cut.offset || !port || !s.udp->running())
        s.why = "no UDP port, no ffmpeg or cannot cut " + path;
    else if (!s.udp->wait_sent(cut.offset, kWait))
        s.why = "the sender sent nothing";
    return s;
}

// Served from the middle of a group of pictures: `at` seconds into the
// file's first one.
Source http_source(const char *file, double at)
{
    Source s;
    const std::string path = kxtest::media(file);
    const Cut cut = cut_at(path, at);
    if (!cut.offset || cut.bytes_per_s <= 0) {
        s.why = "cannot cut " + path;
        return s;
    }
    s.http = std::make_unique<LiveHttpServer>(kxread::file_bytes(path), cut.offset, cut.bytes_per_s);
    s.url = s.http->url();
    return s;
}

TEST(LiveJoin, TheProbeEndsOnceTheStreamsAreDescribed)
{
    struct Case {
        const char *name;
        bool udp;
        const char *file;
        const char *scan_all_pmts;  // the host's own, or nullptr
        size_t streams;
    } cases[] = {
        {"udp", true, kChannel, nullptr, 2},
        {"udp, the host's scan_all_pmts 1", true, kChannel, "1", 2},
        {"udp, the host's scan_all_pmts 0", true, kChannel, "0", 2},
        {"udp, two programs", true, kTwoPrograms, nullptr, 4},
        {"http, endless", false, kChannel, nullptr, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Source src = c.udp ? udp_source(c.file, kJoinAt) : http_source(c.file, kJoinAt);
        ASSERT_TRUE(src.why.empty()) << src.why;
        kxread::Engine e;
        ffp_set_option(e.ffp(), FFP_OPT_CATEGORY_FORMAT, "analyzeduration", kLongAnalyzeUs);
        if (c.scan_all_pmts)
            ffp_set_option(e.ffp(), FFP_OPT_CATEGORY_FORMAT, "scan_all_pmts", c.scan_all_pmts);
        ASSERT_EQ(e.prepare(src.url), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_FIND_STREAM_INFO, kxtest::scaled(kProbeWait)))
            << "the probe ran on after every stream was described";
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kxtest::scaled(kWait)));
        EXPECT_EQ(e.count(FFP_MSG_ERROR), 0);
        // Every program's streams, each described.
        EXPECT_EQ(meta_stream_count(e.ffp()), c.streams);
        EXPECT_GE(e.ffp()->is->video_stream.load(), 0);
        EXPECT_GE(e.ffp()->is->audio_stream.load(), 0);
        e.stop();
    }
}

// What the outputs saw of a join, taken on their own threads: the time of
// the first picture shown, and the stream time of the first sound handed
// to the device.
struct JoinRecord {
    std::atomic<FFPlayer *> ffp{nullptr};
    std::atomic<bool> have_picture{false};
    std::atomic<double> picture_pts{NAN};
    std::atomic<bool> have_sound{false};
    std::atomic<double> sound_pts{NAN};
};

// The writer thread, after a fill: the bytes it handed out, of which the
// first non-zero sample starts the sound. The fill callback ran on this
// thread just before, so its block is as it left it: audio_clock is where
// the block ends, audio_unwritten_size what of it is still to go.
void note_sound(JoinRecord *rec, const uint8_t *data, size_t size)
{
    FFPlayer *ffp = rec->ffp.load();
    if (rec->have_sound || !ffp || !ffp->is)
        return;
    const PlaybackSession *is = ffp->is;
    const int16_t *samples = reinterpret_cast<const int16_t *>(data);
    size_t first = size;
    for (size_t i = 0; i < size / 2; i++) {
        if (samples[i]) {
            first = i * 2;
            break;
        }
    }
    const int bytes_per_s = is->audio_target_params.bytes_per_sec;
    if (first == size || bytes_per_s <= 0 || isnan(is->audio_clock))
        return;
    const double after = static_cast<double>(size - first + static_cast<size_t>(is->audio_unwritten_size));
    rec->sound_pts = is->audio_clock - after / bytes_per_s;
    rec->have_sound = true;
}

// The refresh thread, displaying: the picture at the read index is the one
// shown.
void note_picture(JoinRecord *rec)
{
    FFPlayer *ffp = rec->ffp.load();
    if (rec->have_picture || !ffp || !ffp->is)
        return;
    const QueuedFrame *vp = ffp_frame_queue_peek_last(&ffp->is->picture_frames);
    rec->picture_pts = vp->pts;
    rec->have_picture = true;
}

TEST(LiveJoin, SoundStartsWithTheFirstPicture)
{
    // Joined in the middle of a group of pictures: sound comes from the join
    // on, the first picture a keyframe later.
    // Sound from before that picture would put the picture ahead of the
    // clock, and the video would play at half its rate until the sound
    // caught up; it starts with the picture, within one sound frame.
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "http");
        Source src = udp ? udp_source(kChannel, kJoinAt) : http_source(kChannel, kJoinAt);
        ASSERT_TRUE(src.why.empty()) << src.why;
        auto rec = std::make_shared<JoinRecord>();
        kxtest::HeadlessOptions options;
        options.keep_pictures = false;
        options.on_pcm = [rec](const uint8_t *data, size_t size, Clock::time_point, double) {
            note_sound(rec.get(), data, size);
        };
        kxread::Engine e(options, [rec](const kxtest::DisplayedPicture &, const SDL_VoutOverlay *) {
            note_picture(rec.get());
        });
        rec->ffp = e.ffp();
        ffp_set_option(e.ffp(), FFP_OPT_CATEGORY_FORMAT, "scan_all_pmts", "0");
        ASSERT_EQ(e.prepare(src.url), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kxtest::scaled(kWait)));
        ASSERT_TRUE(kxtest::wait_until([&] { return rec->have_picture && rec->have_sound; }, kWait));
        const double picture = rec->picture_pts;
        const double sound = rec->sound_pts;
        // One AAC frame at 48 kHz is 21.3 ms; the refresh thread's
        // threshold is 40 ms.
        EXPECT_NEAR(sound, picture, 0.040) << "first picture at " << picture << " s, first sound at " << sound
                                           << " s of the stream";
        e.stop();
    }
}

}  // namespace
