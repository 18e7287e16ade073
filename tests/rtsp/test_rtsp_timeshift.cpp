// The RTSP client's IPTV time-shift, driven on libkxffmpeg alone against a
// scripted loopback server that logs every raw request: DESCRIBE headers,
// the SETUP profile, and the Range of each PLAY.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <tuple>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

#include "kxtest.h"
#include "tests/framework/fw_support.h"
#include "tests/read/read_support.h"

using fwtest::error_text;
using kxread::LoopbackServer;
using kxread::send_all;

namespace {

using Clock = std::chrono::steady_clock;

// The defaults describe a live channel whose archive begins at 08:00:00 UTC on 5 December 2019.
// The expected clock ranges of PlayRow count from that time, so changing the default range breaks
// its live seek cases.
struct ServerScript {
    std::string range = "clock=20191205T080000Z-";   // of the SDP
    bool echo_mp2t = false;                          // SETUP answers MP2T/RTP/TCP
    bool refuse_mp2t = false;                        // SETUP with MP2T/RTP gets 461
};

// One scripted connection: answers each request on it; after a PLAY it sends
// the whole MPEG-TS as interleaved RTP (payload type 33, 7 x 188 bytes each).
class ScriptedRtspServer {
public:
    // server_ is initialised last, so script_, ts_ and the request log already exist when its
    // callback can first run serve.
    explicit ScriptedRtspServer(ServerScript script)
        : script_(std::move(script)),
          ts_(kxread::file_bytes(kxtest::media("read_h264_aac_2s.ts"))),
          server_([this](int fd, const std::string &first) { serve(fd, first); }, 1)
    {
    }

    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(server_.port()) + "/live"; }
    // Returns a copy taken under the lock, because serve may still be appending while the test
    // looks at the log.
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Requests come back in order of arrival. The space after the method makes it match as a whole
    // word at the very start of the request, so a URL or header that contains the method's name is
    // not counted.
    std::vector<std::string> requests(const std::string &method) const
    {
        std::vector<std::string> out;
        for (const std::string &r : requests())
            if (r.rfind(method + " ", 0) == 0)
                out.push_back(r);
        return out;
    }
    // Gives an empty string when no such request came; play_range turns that into "(no PLAY)", so
    // a missing PLAY cannot pass for one without headers.
    std::string last(const std::string &method) const
    {
        const std::vector<std::string> all = requests(method);
        return all.empty() ? std::string() : all.back();
    }

private:
    // The line break before the name ties the match to the start of a header line, and the match
    // is case-sensitive. The 4 added to the name's length covers that line break plus the colon
    // and space: for "CSeq" the value starts 8 characters after the match. A header that is absent
    // gives an empty string.
    static std::string header(const std::string &request, const std::string &name)
    {
        const size_t at = request.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return std::string();
        const size_t from = at + name.size() + 4;
        return request.substr(from, request.find("\r\n", from) - from);
    }

    // Next request on the connection, skipping interleaved frames; empty on
    // close or after the time-out.
    static std::string next_request(int fd, std::string *buf, Clock::time_point deadline)
    {
        for (;;) {
            // With interleaved transport the client may send binary frames on the same socket as
            // its requests: '$', a channel byte, a two-byte length, then the payload. Whole frames
            // are dropped here. A partial one stays at the front of the buffer until more bytes
            // arrive.
            while (!buf->empty() && (*buf)[0] == '$') {
                if (buf->size() < 4)
                    break;
                // The length is big-endian: bytes 0x05 0x30 give 5 * 256 + 48 = 1328. The casts to
                // uint8_t keep a byte of 0x80 or more from being sign-extended.
                const size_t len = (static_cast<uint8_t>((*buf)[2]) << 8) | static_cast<uint8_t>((*buf)[3]);
                if (buf->size() < 4 + len)
                    break;
                buf->erase(0, 4 + len);
            }
            const size_t end = buf->find("\r\n\r\n");
            // A '$' still at the front means an incomplete frame, so a blank line found further on
            // may lie inside binary data and must not end a request.
            if (!buf->empty() && (*buf)[0] != '$' && end != std::string::npos) {
                std::string request = buf->substr(0, end + 4);
                // Bytes after the blank line stay in the buffer for the next call, so two requests
                // that arrive in one read are both answered.
                buf->erase(0, end + 4);
                return request;
            }
            // The deadline is set once per connection in serve, so the wait shrinks with each
            // round and steady traffic cannot extend it.
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return std::string();
            char tmp[4096];
            const ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
            if (n <= 0)
                return std::string();
            buf->append(tmp, static_cast<size_t>(n));
        }
    }

    // Builds all frames in one string and sends them at once, so serve reads the next request only
    // after send_all returns. A tail of the file shorter than 1316 bytes is not sent.
    void send_ts(int fd)
    {
        std::string out;
        uint16_t seq = static_cast<uint16_t>(seq_);
        for (size_t off = 0; off + 1316 <= ts_.size(); off += 1316) {
            // The timestamp advances by 3600 per packet, which is 40 ms on the 90000 Hz clock
            // announced in the SDP. It starts again from 0 at each PLAY.
            const uint32_t timestamp = static_cast<uint32_t>(off / 1316 * 3600);
            // The fixed 12-byte RTP header in network byte order: version 2 without padding,
            // extension or contributing sources, payload type 33 with the marker bit clear,
            // sequence number, timestamp, and an arbitrary source identifier.
            const uint8_t rtp[12] = {0x80, 33, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                                     static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
                                     static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp),
                                     0x12, 0x34, 0x56, 0x78};
            seq++;
            const uint16_t len = 12 + 1316;
            // The interleaved frame header. Channel 0 is the RTP channel of the "interleaved=0-1"
            // answered to SETUP, and the length counts the RTP header and payload but not these
            // four bytes.
            out += '$';
            out += '\0';
            out += static_cast<char>(len >> 8);
            out += static_cast<char>(len & 0xff);
            out.append(reinterpret_cast<const char *>(rtp), 12);
            out.append(ts_, off, 1316);
        }
        // Keeps the sequence running across PLAYs: after a seek or resume the packets continue the
        // numbering instead of repeating numbers the client has already seen. The 16-bit counter
        // wraps at 65535.
        seq_ = seq;
        send_all(fd, out);
    }

    // Handles requests strictly one after another until next_request returns empty or a TEARDOWN
    // has been answered. The text in first is treated as the beginning of the byte stream, so it
    // goes through the same parser as later reads.
    void serve(int fd, const std::string &first)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
        std::string buf = first, request;
        while (!(request = next_request(fd, &buf, deadline)).empty()) {
            {
                // The request is logged before its reply goes out, so once the client has an
                // answer, the test is sure to find that request in the log.
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            const std::string method = request.substr(0, request.find(' '));
            std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + header(request, "CSeq") + "\r\n";
            if (method != "OPTIONS" && method != "DESCRIBE")
                reply += "Session: 4242;timeout=60\r\n";
            if (method == "OPTIONS") {
                send_all(fd, reply + "Public: DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER\r\n\r\n");
            } else if (method == "DESCRIBE") {
                const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=channel\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                        "a=range:" + script_.range + "\r\nm=video 0 RTP/AVP 33\r\n"
                                        "a=rtpmap:33 MP2T/90000\r\na=control:track1\r\n";
                send_all(fd, reply + "Content-Base: " + url() + "/\r\nContent-Type: application/sdp\r\n"
                                     "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
            } else if (method == "SETUP" && script_.refuse_mp2t &&
                       header(request, "Transport").rfind("MP2T/RTP", 0) == 0) {
                // This reply is written out in full because the prepared one already starts with
                // 200 OK. The branch has to stand before the general SETUP branch; the repeated
                // SETUP, whose transport begins with RTP/AVP, then falls through to that one.
                send_all(fd, "RTSP/1.0 461 Unsupported transport\r\nCSeq: " + header(request, "CSeq") + "\r\n\r\n");
            } else if (method == "SETUP") {
                // Without echo_mp2t the answer names RTP/AVP/TCP even though the client asked for
                // MP2T/RTP/TCP, so the client has to accept either name for the same stream.
                const std::string transport = script_.echo_mp2t ? header(request, "Transport")
                                                                : "RTP/AVP/TCP;unicast;interleaved=0-1";
                send_all(fd, reply + "Transport: " + transport + "\r\n\r\n");
            } else if (method == "PLAY") {
                // The reply must precede the media, so that the client has its answer to PLAY
                // before the first interleaved frame.
                send_all(fd, reply + "\r\n");
                send_ts(fd);
            } else {
                send_all(fd, reply + "\r\n");
                if (method == "TEARDOWN")
                    return;
            }
        }
    }

    const ServerScript script_;
    const std::string ts_;
    int seq_ = 1000;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    LoopbackServer server_;   // last: its thread ends before the rest goes
};

// Closing also ends the RTSP session. avformat_close_input nulls the pointer it is given, which
// here is just the deleter's own copy.
struct FormatDeleter {
    void operator()(AVFormatContext *ic) const { avformat_close_input(&ic); }
};
using Input = std::unique_ptr<AVFormatContext, FormatDeleter>;

// Opens over TCP with the given options; reads packets until the TS inside
// the RTP payload has shown a video stream.
Input open_rtsp(const ScriptedRtspServer &server, const std::vector<std::pair<std::string, std::string>> &options)
{
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "rtsp_transport", "tcp", 0);
    av_dict_set(&opts, "timeout", "5000000", 0);   // socket I/O, microseconds
    for (const auto &o : options)
        av_dict_set(&opts, o.first.c_str(), o.second.c_str(), 0);
    AVFormatContext *ic = nullptr;
    const int ret = avformat_open_input(&ic, server.url().c_str(), nullptr, &opts);
    // avformat_open_input removes the options it recognised, so an entry still in the dictionary
    // was known to nobody. The empty key with AV_DICT_IGNORE_SUFFIX matches whatever entry comes
    // first. The entry belongs to the dictionary and must be used before av_dict_free.
    const AVDictionaryEntry *left = av_dict_get(opts, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    EXPECT_EQ(left, nullptr) << "option not taken: " << (left ? left->key : "");
    av_dict_free(&opts);
    EXPECT_EQ(ret, 0) << error_text(ret);
    // A failed open has already freed the context, so the caller gets an empty Input and stops at
    // its own ASSERT_TRUE.
    Input input(ret == 0 ? ic : nullptr);
    return input;
}

// Reads until a video packet came; false when none did in 200 packets.
bool read_video(AVFormatContext *ic)
{
    AVPacket *pkt = av_packet_alloc();
    bool video = false;
    // The check of video comes before the read, so no further packet is consumed once a match is
    // found. The stream is looked up after the read because the MPEG-TS demuxer may add streams
    // while reading.
    for (int i = 0; i < 200 && !video && av_read_frame(ic, pkt) >= 0; i++) {
        const AVStream *st = ic->streams[pkt->stream_index];
        video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && st->codecpar->codec_id == AV_CODEC_ID_H264;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return video;
}

// A seek as the engine makes it: the target in ms first, then the seek.
int seek_ms(AVFormatContext *ic, int msec)
{
    ic->seek_msec = msec;
    // Stream index -1 means the timestamp is in microseconds. Widening before the multiplication
    // matters from 2147484 ms on, where the product no longer fits an int.
    return avformat_seek_file(ic, -1, INT64_MIN, int64_t{msec} * 1000, INT64_MAX, 0);
}

// The headers a PLAY adds: between its request line and "CSeq".
std::string play_range(const std::string &play)
{
    // For "PLAY url RTSP/1.0", "Range: npt=0.000-", "Scale: 1.0", "CSeq: 5" the result is the two
    // middle lines with the line break between them. With no added headers both searches find the
    // same line break and the result is empty, which is what vod_resume expects.
    const size_t from = play.find("\r\n"), to = play.find("\r\nCSeq: ");
    if (from == std::string::npos || to == std::string::npos)
        return "(no PLAY)";
    return from == to ? std::string() : play.substr(from + 2, to - from - 2);
}

// Returns seconds since the epoch, or -1 when there is no clock range or its date does not parse.
// An end time after the "Z-" is ignored. For 20191205T080000Z the result is 1575532800.
int64_t clock_seconds(const std::string &range)
{
    // "Range: clock=YYYYMMDDTHHMMSSZ-..."
    const size_t at = range.find("clock=");
    if (at == std::string::npos)
        return -1;
    struct tm tm = {};
    if (!strptime(range.c_str() + at + 6, "%Y%m%dT%H%M%SZ", &tm))
        return -1;
    // timegm reads the fields as UTC; mktime would apply the local time zone and shift the result.
    return timegm(&tm);
}

enum class Action { kNone, kSeek, kPauseResume, kPauseSeekResume };

// The range is compared as a whole, so it includes the Scale header where one is expected.
struct PlayCase {
    const char *name;
    int stream_type;
    const char *start_time;   // the option, or nullptr
    Action action;
    int seek_msec;
    const char *range;        // the last PLAY's headers after its request line
};

// Lets googletest print the case's name instead of its raw bytes. It is found through the
// argument's type, so it must stay in the same namespace as PlayCase.
void PrintTo(const PlayCase &c, std::ostream *os) { *os << c.name; }

// Runs each case under three time zones: the clock text never depends on them.
class PlayRow : public ::testing::TestWithParam<std::tuple<PlayCase, const char *>> {
protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        // The value is copied because the setenv below may invalidate the pointer from getenv.
        // had_tz_ tells an unset variable from an empty one, so TearDown can restore either.
        saved_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        setenv("TZ", std::get<1>(GetParam()), 1);
        tzset();
    }
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_tz_;
    bool had_tz_ = false;
};

// The spaces around the second header are part of the expected text, since play_range trims
// nothing.
const char *const kBurstResume = "Range: npt=end-\r\n x-BurstSize: 1048576 ";

}  // namespace

TEST_P(PlayRow, RangeOfThePlay)
{
    const PlayCase &c = std::get<0>(GetParam());
    ScriptedRtspServer server({});
    std::vector<std::pair<std::string, std::string>> options = {{"stream_type", std::to_string(c.stream_type)}};
    if (c.start_time)
        options.push_back({"start_time", c.start_time});
    Input ic = open_rtsp(server, options);
    ASSERT_TRUE(ic);
    // Reading video before the action proves that the session from the open is streaming, so a
    // later failure belongs to the action.
    ASSERT_TRUE(read_video(ic.get())) << "the MP2T payload did not demux";
    switch (c.action) {
    case Action::kNone:
        break;
    case Action::kSeek:
        ASSERT_EQ(seek_ms(ic.get(), c.seek_msec), 0);
        break;
    case Action::kPauseResume:
        ASSERT_EQ(av_read_pause(ic.get()), 0);
        ASSERT_EQ(av_read_play(ic.get()), 0);
        break;
    case Action::kPauseSeekResume:
        ASSERT_EQ(av_read_pause(ic.get()), 0);
        // While paused, the seek sets the new position and the following av_read_play must carry
        // it: a live case with 600000 ms resumes at 08:10:00, not with the burst header of a plain
        // resume.
        ASSERT_EQ(seek_ms(ic.get(), c.seek_msec), 0);
        ASSERT_EQ(av_read_play(ic.get()), 0);
        break;
    }
    ASSERT_TRUE(read_video(ic.get())) << "no packets after the PLAY";
    ic.reset();
    EXPECT_EQ(play_range(server.last("PLAY")), c.range);
    // Exactly one PAUSE is expected, so a seek made while paused must not send a second one. For a
    // plain seek the number is not checked.
    if (c.action == Action::kPauseResume || c.action == Action::kPauseSeekResume)
        EXPECT_EQ(server.requests("PAUSE").size(), 1u);
}

// Thirteen cases in three zones give 39 tests. VOD targets are written in seconds with three
// decimals, 65005 ms as 65.005. Live targets are added to the SDP's clock base, so 600000 ms after
// 08:00:00 is 08:10:00; 0 becomes "beginning" and a negative target "end". A start_time is
// absolute: 1575536400 is one hour after the base. In this TZ notation CST-8 lies east of UTC and
// EST5 west.
INSTANTIATE_TEST_SUITE_P(
    Rtsp, PlayRow,
    ::testing::Combine(
        ::testing::Values(
            PlayCase{"vod_open", 0, nullptr, Action::kNone, 0, "Range: npt=0.000-\r\nScale: 1.0"},
            PlayCase{"vod_seek_65005", 0, nullptr, Action::kSeek, 65005, "Range: npt=65.005-\r\nScale: 1.0"},
            PlayCase{"vod_seek_0", 0, nullptr, Action::kSeek, 0, "Range: npt=0.000-\r\nScale: 1.0"},
            PlayCase{"vod_seek_65050", 0, nullptr, Action::kSeek, 65050, "Range: npt=65.050-\r\nScale: 1.0"},
            PlayCase{"live_seek_0", 1, nullptr, Action::kSeek, 0, "Range: npt=beginning-\r\nScale: 1.0"},
            PlayCase{"live_seek_negative", 1, nullptr, Action::kSeek, -5000, "Range: npt=end-\r\nScale: 1.0"},
            PlayCase{"live_seek_600000", 1, nullptr, Action::kSeek, 600000,
                     "Range: clock=20191205T081000Z-\r\nScale: 1.0"},
            PlayCase{"live_start_time", 1, "1575532800", Action::kNone, 0,
                     "Range: clock=20191205T080000Z-\r\nScale: 1.0"},
            PlayCase{"live_other_type_start_time", 3, "1575536400", Action::kNone, 0,
                     "Range: clock=20191205T090000Z-\r\nScale: 1.0"},
            PlayCase{"vod_resume", 0, nullptr, Action::kPauseResume, 0, ""},
            PlayCase{"live_resume", 1, nullptr, Action::kPauseResume, 0, kBurstResume},
            PlayCase{"live_seek_while_paused", 1, nullptr, Action::kPauseSeekResume, 600000,
                     "Range: clock=20191205T081000Z-\r\nScale: 1.0"},
            PlayCase{"vod_seek_while_paused", 0, nullptr, Action::kPauseSeekResume, 65005,
                     "Range: npt=65.005-\r\nScale: 1.0"}),
        ::testing::Values("CST-8", "UTC0", "EST5")),
    [](const ::testing::TestParamInfo<std::tuple<PlayCase, const char *>> &i) {
        std::string tz = std::get<1>(i.param);
        // Test names may hold only letters, digits and underscores, so "CST-8" becomes "CST8", as
        // in "vod_open_CST8".
        tz.erase(std::remove(tz.begin(), tz.end(), '-'), tz.end());
        return std::string(std::get<0>(i.param).name) + "_" + tz;
    });

// A live channel opened without a start: five seconds before now.
TEST(Rtsp, LiveOpenStartsFiveSecondsBeforeNow)
{
    ScriptedRtspServer server({});
    // The open is bracketed by two readings in whole seconds, the resolution of the clock text. If
    // they are 1000 and 1001, a start of 995 or 996 passes. A range that does not parse gives -1
    // and fails the lower bound.
    const int64_t before = av_gettime() / 1000000;
    Input ic = open_rtsp(server, {{"stream_type", "1"}});
    const int64_t after = av_gettime() / 1000000;
    ASSERT_TRUE(ic);
    ic.reset();
    const std::string range = play_range(server.last("PLAY"));
    const int64_t at = clock_seconds(range);
    EXPECT_GE(at, before - 5) << range;
    EXPECT_LE(at, after - 5) << range;
    EXPECT_NE(range.find("\r\nScale: 1.0"), std::string::npos) << range;
}

// The range goes into the SDP, and play is what a seek to seek_msec must then produce from it.
struct SetupCase {
    const char *name;
    int stream_type;
    bool echo_mp2t;
    const char *range;
    bool timeshift;        // DESCRIBE carries "Timeshift: 1"
    int seek_msec;
    const char *play;      // Range of the PLAY after the seek
};

void PrintTo(const SetupCase &c, std::ostream *os) { *os << c.name; }

class Setup : public ::testing::TestWithParam<SetupCase> {};

// DESCRIBE headers by stream type, the profile of every SETUP, a server that
// echoes "MP2T/RTP/TCP", and the clock base the SDP gives (0 when unparsable).
TEST_P(Setup, DescribeSetupAndClockBase)
{
    const SetupCase &c = GetParam();
    ServerScript script;
    script.echo_mp2t = c.echo_mp2t;
    script.range = c.range;
    // The server copies the script, so all fields have to be set before this line.
    ScriptedRtspServer server(script);
    Input ic = open_rtsp(server, {{"stream_type", std::to_string(c.stream_type)}});
    ASSERT_TRUE(ic);
    ASSERT_TRUE(read_video(ic.get()));
    ASSERT_EQ(seek_ms(ic.get(), c.seek_msec), 0);
    ic.reset();
    const std::string describe = server.last("DESCRIBE");
    EXPECT_NE(describe.find("\r\nAccept: application/sdp\r\n"), std::string::npos) << describe;
    EXPECT_EQ(describe.find("Timeshift: 1\r\n") != std::string::npos, c.timeshift) << describe;
    const std::vector<std::string> setups = server.requests("SETUP");
    ASSERT_FALSE(setups.empty());
    // MP2T is expected in the request whatever the stream type, VOD included; echo_mp2t changes
    // just the server's answer.
    for (const std::string &s : setups)
        EXPECT_NE(s.find("\r\nTransport: MP2T/RTP/TCP;"), std::string::npos) << s;
    EXPECT_EQ(play_range(server.last("PLAY")), c.play);
}

// Lower-case "t" and "z" and an end time leave the base intact: 60000 ms after 08:00:00 is
// 08:01:00. An unreadable date or an npt range gives base 0, so 600000 ms lands ten minutes after
// the epoch, 19700101T001000Z. Stream type 2 still seeks by clock but sends no Timeshift header.
INSTANTIATE_TEST_SUITE_P(
    Rtsp, Setup,
    ::testing::Values(
        SetupCase{"vod", 0, false, "npt=0-20", false, 1000, "Range: npt=1.000-\r\nScale: 1.0"},
        SetupCase{"timeshift", 1, false, "clock=20191205T080000Z-", true, 600000,
                  "Range: clock=20191205T081000Z-\r\nScale: 1.0"},
        SetupCase{"timeshift_echoed_mp2t", 1, true, "clock=20191205T080000Z-", true, 600000,
                  "Range: clock=20191205T081000Z-\r\nScale: 1.0"},
        SetupCase{"timeshift_small_t", 1, false, "clock=20191205t080000z-20191205T090000Z", true, 60000,
                  "Range: clock=20191205T080100Z-\r\nScale: 1.0"},
        SetupCase{"timeshift_bad_date", 1, false, "clock=2019XX05T080000Z-", true, 600000,
                  "Range: clock=19700101T001000Z-\r\nScale: 1.0"},
        SetupCase{"timeshift_npt_range", 1, false, "npt=0-", true, 600000,
                  "Range: clock=19700101T001000Z-\r\nScale: 1.0"},
        SetupCase{"live_no_timeshift", 2, true, "npt=0-", false, 600000,
                  "Range: clock=19700101T001000Z-\r\nScale: 1.0"}),
    [](const ::testing::TestParamInfo<SetupCase> &i) { return std::string(i.param.name); });

// Out-of-range option values are refused at open.
TEST(Rtsp, OptionRanges)
{
    // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit value can hold.
    const char *const bad[][2] = {{"stream_type", "9"}, {"start_time", "4294967296"}, {"seek_offset", "-1"}};
    for (const auto &b : bad) {
        ScriptedRtspServer server({});
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "rtsp_transport", "tcp", 0);
        av_dict_set(&opts, b[0], b[1], 0);
        AVFormatContext *ic = nullptr;
        // Called directly because open_rtsp expects success. A failed open leaves the pointer
        // null, which the closing call below accepts; should the open succeed against expectation,
        // that call frees the context.
        const int ret = avformat_open_input(&ic, server.url().c_str(), nullptr, &opts);
        av_dict_free(&opts);
        EXPECT_LT(ret, 0) << b[0] << "=" << b[1];
        avformat_close_input(&ic);
    }
}

// A server without the MPEG-TS profile answers 461: the SETUP is made once
// more as plain RTP, and the stream plays.
TEST(Rtsp, SetupRefusedAsMp2tIsAskedAgainAsRtp)
{
    ServerScript script;
    script.refuse_mp2t = true;
    ScriptedRtspServer server(script);
    Input ic = open_rtsp(server, {});
    ASSERT_TRUE(ic);
    EXPECT_TRUE(read_video(ic.get()));
    ic.reset();
    const std::vector<std::string> setups = server.requests("SETUP");
    // Exactly two: the refused request and its single repeat, in order of arrival. Apart from the
    // profile the transport must be the same in both.
    ASSERT_EQ(setups.size(), 2u);
    EXPECT_NE(setups[0].find("\r\nTransport: MP2T/RTP/TCP;unicast;interleaved=0-1\r\n"), std::string::npos) << setups[0];
    EXPECT_NE(setups[1].find("\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"), std::string::npos) << setups[1];
}
