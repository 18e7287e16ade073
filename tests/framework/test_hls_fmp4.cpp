// The HLS demuxer over fMP4 segments, on loopback HTTP: after a seek the
// packets run from the target's segment to the clip's last one, as for the
// same clip in MPEG-TS segments and in byte ranges of one fMP4 file; a part
// spliced in with an init section of its own comes with its own
// configuration (new extradata on its first packets, every picture and sound
// decoded without an error at its own size and format, on one timeline),
// also after a seek into it; an init section listed again under the same
// name changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "fw_support.h"
#include "kxtest.h"
#include "range_http_server.h"
#include "segment_support.h"

using namespace fwtest;

namespace {

// hls_*_frameno_6s: 150 pictures of 40 ms in three segments of 2 s, a
// keyframe every second.
constexpr int kPictures = 150;
constexpr int kPicturesPerSegment = 50;
constexpr int64_t kFrameUs = 40000;

// The media files an HLS playlist of the generated media names: the
// playlist, its segment and init section lines.
std::vector<std::string> playlist_files(const std::string &playlist)
{
    std::vector<std::string> files = {playlist};
    std::ifstream in(kxtest::media(playlist));
    std::string line;
    while (std::getline(in, line)) {
        const size_t uri = line.find("URI=\"");
        if (uri != std::string::npos)
            line = line.substr(uri + 5, line.find('"', uri + 5) - uri - 5);
        else if (line.empty() || line[0] == '#')
            continue;
        if (std::find(files.begin(), files.end(), line) == files.end())
            files.push_back(line);
    }
    return files;
}

// The input opened and probed as the player does it.
FormatPtr open_probed(const std::string &url, Deadline *deadline, const Options &options = {})
{
    FormatPtr ic;
    const AVIOInterruptCB interrupt = {Deadline::check, deadline};
    if (open_with_options(url, options, &ic, &interrupt) < 0 || avformat_find_stream_info(ic.get(), nullptr) < 0)
        return nullptr;
    return ic;
}

int stream_of(AVFormatContext *ic, AVMediaType type)
{
    return av_find_best_stream(ic, type, -1, -1, nullptr, 0);
}

// The player's seek: to target_s on the clip's own time (from its start).
int seek_to(AVFormatContext *ic, double target_s)
{
    const int64_t start = ic->start_time > 0 ? ic->start_time : 0;
    return avformat_seek_file(ic, -1, INT64_MIN, start + int64_t(target_s * 1e6), INT64_MAX, 0);
}

// The pictures' presentation times read from the current position to the
// end (microseconds), the last sound packet's, and how the read ended.
struct Tail {
    std::vector<int64_t> video_us;
    int64_t first_audio_us = AV_NOPTS_VALUE;
    int64_t last_audio_us = AV_NOPTS_VALUE;
    int result = 0;
};

Tail read_tail(AVFormatContext *ic, size_t limit = 100000)
{
    Tail t;
    const int video = stream_of(ic, AVMEDIA_TYPE_VIDEO), audio = stream_of(ic, AVMEDIA_TYPE_AUDIO);
    PacketPtr pkt = make_packet();
    while (t.video_us.size() < limit && (t.result = av_read_frame(ic, pkt.get())) >= 0) {
        const int64_t us = av_rescale_q(pkt->pts, ic->streams[pkt->stream_index]->time_base, AV_TIME_BASE_Q);
        if (pkt->stream_index == video) {
            t.video_us.push_back(us);
        } else if (pkt->stream_index == audio) {
            if (t.first_audio_us == AV_NOPTS_VALUE)
                t.first_audio_us = us;
            t.last_audio_us = us;
        }
        av_packet_unref(pkt.get());
    }
    std::sort(t.video_us.begin(), t.video_us.end());
    return t;
}

struct Format {
    const char *name;
    const char *playlist;
};

void PrintTo(const Format &f, std::ostream *os) { *os << f.name; }

class HlsSeek : public ::testing::TestWithParam<Format> {};

// Keyframe seeks (the player's: the keyframe at the start of the target's
// segment) forward and back, right after the open and after some reading,
// into the first, the middle and the last segment and onto segments' starts:
// the pictures from there to the clip's last one, none missing, and the
// sound from the same point to its end. A seek past the end fails and leaves
// the reading where it was. A segment's start (the start time, 1.458667 s in
// MPEG-TS and 0.058 s in fMP4, plus whole seconds) is no whole tick of the
// video's time base: a seek to it lands on that segment, not the one before.
TEST_P(HlsSeek, GivesTheTargetsPacketsToTheLast)
{
    const Format &f = GetParam();
    kxtest::RangeHttpServer server(
        kxtest::copy_media(std::string("fw_hls_fmp4_") + f.name, playlist_files(f.playlist)));
    ASSERT_GT(server.port(), 0);
    Deadline deadline;
    FormatPtr ic = open_probed(server.url(f.playlist), &deadline);
    ASSERT_TRUE(ic) << f.playlist;
    ASSERT_GE(stream_of(ic.get(), AVMEDIA_TYPE_AUDIO), 0);
    const Tail whole = read_tail(ic.get());
    ASSERT_EQ(whole.result, AVERROR_EOF);
    ASSERT_EQ(whole.video_us.size(), size_t(kPictures));

    const struct Step {
        double target_s;
        size_t read_before;   // video packets read after the seek before the next one; 0: all
        int first_picture;    // where it lands
    } steps[] = {
        {3.3, 20, kPicturesPerSegment},       // right after the open, forward
        {0.5, 20, 0},                         // back into the first segment
        {5.1, 10, 2 * kPicturesPerSegment},   // forward into the last one
        {3.95, 30, kPicturesPerSegment},      // back into the middle
        {2.02, 0, kPicturesPerSegment},       // a segment's first picture, read to the end
        {4.0, 20, 2 * kPicturesPerSegment},   // forward onto a segment's start
        {2.0, 20, kPicturesPerSegment},       // back onto one
        {0, 0, 0},                            // the start
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.target_s);
        ASSERT_GE(seek_to(ic.get(), s.target_s), 0);
        const size_t limit = s.read_before ? s.read_before : kPictures + 1;
        const Tail tail = read_tail(ic.get(), limit);
        const std::vector<int64_t> expected(whole.video_us.begin() + s.first_picture, whole.video_us.end());
        ASSERT_FALSE(tail.video_us.empty()) << "nothing after the seek: " << tail.result;
        EXPECT_EQ(tail.video_us.front(), expected.front());
        if (limit >= expected.size()) {
            EXPECT_EQ(tail.result, AVERROR_EOF);
            EXPECT_EQ(tail.video_us, expected);
            EXPECT_EQ(tail.last_audio_us, whole.last_audio_us);
            // The sound starts with the segment, not behind or ahead of it.
            ASSERT_NE(tail.first_audio_us, AV_NOPTS_VALUE);
            EXPECT_LT(std::abs(tail.first_audio_us - tail.video_us.front()), 3 * kFrameUs);
        }
    }

    ASSERT_GE(seek_to(ic.get(), 1.0), 0);
    const Tail before = read_tail(ic.get(), 5);
    EXPECT_LT(seek_to(ic.get(), 6.5), 0);
    const Tail after = read_tail(ic.get());
    ASSERT_FALSE(after.video_us.empty());
    EXPECT_GT(after.video_us.front(), before.video_us.front());
    EXPECT_EQ(after.video_us.back(), whole.video_us.back());

    // Onto a segment's start as the first seek of a fresh input, as a
    // player's start offset asks for it.
    for (int segment : {1, 2}) {
        SCOPED_TRACE(segment);
        FormatPtr fresh = open_probed(server.url(f.playlist), &deadline);
        ASSERT_TRUE(fresh);
        ASSERT_GE(seek_to(fresh.get(), 2.0 * segment), 0);
        const Tail tail = read_tail(fresh.get());
        EXPECT_EQ(tail.result, AVERROR_EOF);
        EXPECT_EQ(tail.video_us,
                  std::vector<int64_t>(whole.video_us.begin() + segment * kPicturesPerSegment, whole.video_us.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Fw, HlsSeek,
                         ::testing::Values(Format{"fmp4", "hls_fmp4_frameno_6s.m3u8"},
                                           Format{"ts", "hls_ts_frameno_6s.m3u8"},
                                           Format{"byte_ranges", "hls_single_frameno_6s.m3u8"}),
                         [](const ::testing::TestParamInfo<Format> &i) { return std::string(i.param.name); });

// The codec parameters of the first stream of one type in a file.
struct Params {
    int width = 0, height = 0, sample_rate = 0, channels = 0;
    std::string extradata;
};

Params params_of(const AVCodecParameters *p)
{
    Params out;
    out.width = p->width;
    out.height = p->height;
    out.sample_rate = p->sample_rate;
    out.channels = p->ch_layout.nb_channels;
    out.extradata.assign(reinterpret_cast<const char *>(p->extradata), size_t(std::max(p->extradata_size, 0)));
    return out;
}

Params file_params(const std::string &path, AVMediaType type)
{
    AVFormatContext *raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return {};
    FormatPtr ic(raw);
    const int st = stream_of(ic.get(), type);
    return st < 0 ? Params{} : params_of(ic->streams[st]->codecpar);
}

// Decoders for the video and audio stream of an input, fed its packets as
// a player's are: what the pictures and the sound came out as, the new
// extradata packets carried, and every decoding error.
class Decoding {
public:
    explicit Decoding(AVFormatContext *ic) : ic_(ic)
    {
        for (AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
            const int index = stream_of(ic, type);
            const AVCodec *codec = index < 0 ? nullptr : avcodec_find_decoder(ic->streams[index]->codecpar->codec_id);
            AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
            if (ctx) {
                avcodec_parameters_to_context(ctx, ic->streams[index]->codecpar);
                ctx->pkt_timebase = ic->streams[index]->time_base;
            }
            opened_ = opened_ && ctx && avcodec_open2(ctx, codec, nullptr) >= 0;
            sides_.push_back({index, ctx, {}, {}, {}, 0});
        }
    }
    ~Decoding()
    {
        for (Side &s : sides_)
            avcodec_free_context(&s.ctx);
    }
    Decoding(const Decoding &) = delete;
    Decoding &operator=(const Decoding &) = delete;

    bool opened() const { return opened_; }
    // Decodes up to count pictures' packets from the current position
    // (every packet to the end when count is 0), then drains and flushes;
    // the record is this run's.
    void run(size_t count = 0)
    {
        for (Side &s : sides_)
            s = {s.index, s.ctx, {}, {}, {}, 0};
        PacketPtr pkt = make_packet();
        AVFrame *frame = av_frame_alloc();
        size_t pictures = 0;
        while ((!count || pictures < count) && av_read_frame(ic_, pkt.get()) >= 0) {
            for (Side &s : sides_) {
                if (pkt->stream_index != s.index)
                    continue;
                size_t size = 0;
                const uint8_t *side = av_packet_get_side_data(pkt.get(), AV_PKT_DATA_NEW_EXTRADATA, &size);
                if (side)
                    s.announced.push_back({s.decoded.size(), std::string(reinterpret_cast<const char *>(side), size)});
                pictures += s.ctx->codec_type == AVMEDIA_TYPE_VIDEO;
                decode(s, pkt.get(), frame);
            }
            av_packet_unref(pkt.get());
        }
        for (Side &s : sides_) {
            decode(s, nullptr, frame);
            avcodec_flush_buffers(s.ctx);
        }
        av_frame_free(&frame);
    }

    struct Announced {
        size_t before;          // frames decoded before the packet that carried it
        std::string extradata;
    };
    struct Side {
        int index;
        AVCodecContext *ctx;
        std::vector<std::string> decoded;   // "WxH" or "rate/channels", one per frame
        std::vector<int64_t> pts_us;        // of each frame
        std::vector<Announced> announced;
        int errors;
    };
    const Side &video() const { return sides_[0]; }
    const Side &audio() const { return sides_[1]; }

private:
    void decode(Side &s, AVPacket *pkt, AVFrame *frame)
    {
        if (avcodec_send_packet(s.ctx, pkt) < 0)
            s.errors++;
        while (avcodec_receive_frame(s.ctx, frame) >= 0) {
            s.errors += frame->decode_error_flags != 0;
            s.decoded.push_back(s.ctx->codec_type == AVMEDIA_TYPE_VIDEO
                                    ? std::to_string(frame->width) + "x" + std::to_string(frame->height)
                                    : std::to_string(frame->sample_rate) + "/" +
                                          std::to_string(frame->ch_layout.nb_channels));
            s.pts_us.push_back(av_rescale_q(frame->pts, ic_->streams[s.index]->time_base, AV_TIME_BASE_Q));
            av_frame_unref(frame);
        }
    }

    AVFormatContext *ic_;
    bool opened_ = true;
    std::vector<Side> sides_;
};

// Frames decoded as what, in order, run by run: {"320x180", 50}, ...
std::vector<std::pair<std::string, size_t>> runs_of(const std::vector<std::string> &decoded)
{
    std::vector<std::pair<std::string, size_t>> runs;
    for (const std::string &d : decoded) {
        if (runs.empty() || runs.back().first != d)
            runs.push_back({d, 0});
        runs.back().second++;
    }
    return runs;
}

const std::vector<std::string> kSpliceFiles = {
    "hls_splice_a_2s_init.mp4", "hls_splice_a_2s_0.m4s", "hls_splice_a_2s_1.m4s",
    "hls_splice_b_2s_init.mp4", "hls_splice_b_2s_0.m4s", "hls_splice_b_2s_1.m4s",
    "hls_splice_c_2s_init.mp4", "hls_splice_c_2s_0.m4s", "hls_splice_c_2s_1.m4s"};

// hls_splice_a_2s, then the second part (hls_splice_b_2s, whose times
// start again, after a discontinuity; hls_splice_c_2s, whose times go on,
// without one) with its init section.
std::string splice_playlist(bool discontinuity)
{
    const std::string second = discontinuity ? "hls_splice_b_2s" : "hls_splice_c_2s";
    std::string t = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                    "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MAP:URI=\"hls_splice_a_2s_init.mp4\"\n"
                    "#EXTINF:1.000000,\nhls_splice_a_2s_0.m4s\n#EXTINF:1.000000,\nhls_splice_a_2s_1.m4s\n";
    if (discontinuity)
        t += "#EXT-X-DISCONTINUITY\n";
    return t + "#EXT-X-MAP:URI=\"" + second + "_init.mp4\"\n#EXTINF:1.000000,\n" + second +
           "_0.m4s\n#EXTINF:1.000000,\n" + second + "_1.m4s\n#EXT-X-ENDLIST\n";
}

}  // namespace

// 2 s of 320x180 with stereo 48 kHz, then, after a new init section (with a
// discontinuity tag before it and times that start again, and without one
// and times that go on), 2 s of 640x360 with mono 44.1 kHz. A seek into the second part right after the open announces its
// configuration to decoders opened with the first's; read from the start,
// each part's first packets announce that part's, so every picture and every
// sound frame decodes without an error at its own size and format, and the
// pictures run on one timeline, 40 ms apart across the splice.
TEST(HlsInit, ChangedInitSectionGivesTheNewParameters)
{
    const std::string dir = kxtest::copy_media("fw_hls_fmp4_splice", kSpliceFiles);
    const Params video_a = file_params(dir + "/hls_splice_a_2s_init.mp4", AVMEDIA_TYPE_VIDEO);
    const Params audio_a = file_params(dir + "/hls_splice_a_2s_init.mp4", AVMEDIA_TYPE_AUDIO);
    std::ofstream(dir + "/disc.m3u8") << splice_playlist(true);
    std::ofstream(dir + "/plain.m3u8") << splice_playlist(false);
    kxtest::RangeHttpServer server(dir);
    ASSERT_GT(server.port(), 0);
    using Runs = std::vector<std::pair<std::string, size_t>>;

    for (const bool discontinuity : {true, false}) {
        const char *playlist = discontinuity ? "disc.m3u8" : "plain.m3u8";
        SCOPED_TRACE(playlist);
        const std::string second = dir + (discontinuity ? "/hls_splice_b_2s_init.mp4" : "/hls_splice_c_2s_init.mp4");
        const Params video_b = file_params(second, AVMEDIA_TYPE_VIDEO);
        const Params audio_b = file_params(second, AVMEDIA_TYPE_AUDIO);
        ASSERT_EQ(video_b.width, 640);
        ASSERT_EQ(audio_b.sample_rate, 44100);
        ASSERT_NE(video_a.extradata, video_b.extradata);
        ASSERT_NE(audio_a.extradata, audio_b.extradata);
        Deadline deadline;
        FormatPtr ic = open_probed(server.url(playlist), &deadline);
        ASSERT_TRUE(ic);
        const int v = stream_of(ic.get(), AVMEDIA_TYPE_VIDEO), a = stream_of(ic.get(), AVMEDIA_TYPE_AUDIO);
        ASSERT_GE(v, 0);
        ASSERT_GE(a, 0);
        EXPECT_EQ(ic->streams[v]->codecpar->width, 320);
        EXPECT_EQ(ic->streams[a]->codecpar->sample_rate, 48000);
        Decoding d(ic.get());
        ASSERT_TRUE(d.opened());

        ASSERT_GE(seek_to(ic.get(), 3.3), 0);
        d.run();
        EXPECT_EQ(runs_of(d.video().decoded), (Runs{{"640x360", 25}}));
        ASSERT_EQ(d.video().announced.size(), 1u);
        EXPECT_EQ(d.video().announced[0].extradata, video_b.extradata);
        ASSERT_EQ(d.audio().announced.size(), 1u);
        EXPECT_EQ(d.audio().announced[0].extradata, audio_b.extradata);
        ASSERT_FALSE(d.audio().decoded.empty());
        EXPECT_EQ(d.audio().decoded[0], "44100/1");
        EXPECT_EQ(d.video().errors, 0);
        EXPECT_EQ(d.audio().errors, 0);

        ASSERT_GE(seek_to(ic.get(), 0), 0);
        d.run();
        EXPECT_EQ(runs_of(d.video().decoded), (Runs{{"320x180", 50}, {"640x360", 50}}));
        const Runs sound = runs_of(d.audio().decoded);
        ASSERT_EQ(sound.size(), 2u);
        EXPECT_EQ(sound[0].first, "48000/2");
        EXPECT_EQ(sound[1].first, "44100/1");
        EXPECT_EQ(d.video().errors, 0);
        EXPECT_EQ(d.audio().errors, 0);
        ASSERT_EQ(d.video().announced.size(), 2u);
        EXPECT_EQ(d.video().announced[0].extradata, video_a.extradata);
        EXPECT_EQ(d.video().announced[0].before, 0u);
        EXPECT_EQ(d.video().announced[1].extradata, video_b.extradata);
        ASSERT_EQ(d.audio().announced.size(), 2u);
        EXPECT_EQ(d.audio().announced[0].extradata, audio_a.extradata);
        EXPECT_EQ(d.audio().announced[1].extradata, audio_b.extradata);
        EXPECT_EQ(d.audio().announced[1].before, sound[0].second);
        // One timeline: the pictures 40 ms apart throughout.
        std::vector<int64_t> pts = d.video().pts_us;
        std::sort(pts.begin(), pts.end());
        for (size_t i = 1; i < pts.size(); i++)
            EXPECT_NEAR(pts[i] - pts[i - 1], kFrameUs, 1000) << "at picture " << i;
    }
}

// A playlist that lists its init section again before a later segment (as a
// live playlist does at every reload) reads straight through: no new
// configuration is announced and no picture is lost.
TEST(HlsInit, SameInitSectionListedAgainChangesNothing)
{
    const std::string dir = kxtest::copy_media("fw_hls_fmp4_same_init", playlist_files("hls_fmp4_frameno_6s.m3u8"));
    std::ifstream in(dir + "/hls_fmp4_frameno_6s.m3u8");
    std::string text, line, map;
    while (std::getline(in, line)) {
        if (line.rfind("#EXT-X-MAP", 0) == 0)
            map = line;
        else if (line.rfind("#EXTINF", 0) == 0 && !map.empty())
            text += map + "\n";
        text += line + "\n";
    }
    ASSERT_FALSE(map.empty());
    std::ofstream(dir + "/again.m3u8") << text;
    kxtest::RangeHttpServer server(dir);
    ASSERT_GT(server.port(), 0);
    Deadline deadline;
    FormatPtr ic = open_probed(server.url("again.m3u8"), &deadline);
    ASSERT_TRUE(ic);
    ASSERT_GE(seek_to(ic.get(), 0), 0);
    Decoding d(ic.get());
    ASSERT_TRUE(d.opened());
    d.run();
    EXPECT_EQ(d.video().decoded.size(), size_t(kPictures));
    EXPECT_TRUE(d.video().announced.empty());
    EXPECT_TRUE(d.audio().announced.empty());
    EXPECT_EQ(d.video().errors, 0);
}

// The init section of the second part refused by the server: for a while,
// it is asked for again, as a segment is, and the second part plays; for
// good, the input stops after the first part with the server's error, held
// in its IO context for the player (which would otherwise take the end of
// the first part's bytes for the end) and given again at once, without a
// new request, until a seek.
TEST(HlsInit, RefusedInitSectionIsTriedAgainThenStopsTheInput)
{
    const std::string dir = kxtest::copy_media("fw_hls_fmp4_splice_refused", kSpliceFiles);
    std::ofstream(dir + "/disc.m3u8") << splice_playlist(true);
    kxtest::RangeHttpServer server(dir);
    ASSERT_GT(server.port(), 0);
    constexpr size_t kPicturesPerPart = 50;
    const struct {
        const char *name;
        int refusals;            // -1: all
        const char *retry_time;
    } cases[] = {{"for_a_while", 3, "10"}, {"for_good", -1, "0.3"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.set_faults({});
        Deadline deadline;
        FormatPtr ic = open_probed(server.url("disc.m3u8"), &deadline, {{"retry_time", c.retry_time}});
        ASSERT_TRUE(ic);
        kxtest::RangeHttpServer::Faults faults;
        faults.refuse_path = "/hls_splice_b_2s_init.mp4";
        faults.refuse_count = c.refusals;
        server.set_faults(faults);
        const Tail tail = read_tail(ic.get());
        if (c.refusals > 0) {
            EXPECT_EQ(tail.result, AVERROR_EOF);
            EXPECT_EQ(tail.video_us.size(), 2 * kPicturesPerPart);
            EXPECT_EQ(server.refused(), c.refusals);
            continue;
        }
        EXPECT_EQ(tail.result, AVERROR_HTTP_SERVER_ERROR);
        EXPECT_EQ(tail.video_us.size(), kPicturesPerPart);
        ASSERT_TRUE(ic->pb);
        EXPECT_EQ(ic->pb->error, AVERROR_HTTP_SERVER_ERROR);
        const int requests = server.requests();
        PacketPtr pkt = make_packet();
        EXPECT_EQ(av_read_frame(ic.get(), pkt.get()), AVERROR_HTTP_SERVER_ERROR);
        EXPECT_EQ(server.requests(), requests);
        EXPECT_FALSE(Deadline::check(&deadline));
    }
}
