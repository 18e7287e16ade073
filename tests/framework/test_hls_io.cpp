// The HLS demuxer's segment input: the caller's options at every playlist,
// segment and key request, seekable segment opens, the segment protocol
// prefix and the protocols a remote playlist may not choose, reloads after
// failed segments with their pause, the timestamp shift after
// discontinuities of finished playlists, playlists whose durations do not
// fit, segment URLs without an extension, failing requests tried again and
// the errors that stop a playlist, and live playlists that stop changing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include "libavutil/aes.h"
#include "libavutil/mem.h"
#include "libavutil/opt.h"
}

#include "fw_support.h"
#include "kxtest.h"
#include "range_http_server.h"
#include "segment_support.h"
#include "tests/read/read_support.h"

using namespace fwtest;

namespace {

using Clock = std::chrono::steady_clock;

int open_hls(const std::string &url, const Options &options, Deadline *deadline, FormatPtr *out)
{
    const AVIOInterruptCB interrupt = {Deadline::check, deadline};
    return open_with_options(url, options, out, &interrupt);
}

// The packets of the input's video stream, up to the first error or limit.
std::vector<PacketInfo> read_video(AVFormatContext *ic, int *last, size_t limit = 100000)
{
    return read_packets(ic, last, limit, AVMEDIA_TYPE_VIDEO);
}

std::vector<PacketInfo> video_of_file(const std::string &path)
{
    FormatPtr ic;
    AVFormatContext *raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return {};
    ic.reset(raw);
    int last = 0;
    return read_video(ic.get(), &last);
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const std::vector<std::string> kVod = {"e2e_hls_vod_3s.m3u8", "e2e_hls_vod_3s_0.ts", "e2e_hls_vod_3s_1.ts",
                                       "e2e_hls_vod_3s_2.ts"};

std::string vod_playlist(const std::vector<std::string> &lines, bool ended = true)
{
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (const auto &line : lines)
        text += "#EXTINF:1.000000,\n" + line + "\n";
    return ended ? text + "#EXT-X-ENDLIST\n" : text;
}

size_t count_heads(const std::vector<std::string> &heads, const std::string &needle)
{
    size_t n = 0;
    for (const auto &h : heads)
        n += h.find(needle) != std::string::npos;
    return n;
}

// A listener on 127.0.0.1 that only counts the connections made to it.
class CountingListener {
public:
    CountingListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        listen(fd_, 8);
        socklen_t len = sizeof(addr);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~CountingListener() { close(fd_); }
    int port() const { return port_; }
    // Connections waiting so far (the kernel completes them without accept).
    int connections()
    {
        int n = 0;
        for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; n++)
            close(c);
        return n;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The AES-128 playlist of the key test, made in dir from the VOD segments:
// "aes.m3u8", its key "aes.key" and the encrypted segments "aes_N.ts".
void write_aes_playlist(const std::string &dir)
{
    static const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    write_file(dir + "/aes.key", std::string(reinterpret_cast<const char *>(key), sizeof(key)));
    std::vector<std::string> lines;
    for (int n = 0; n < 2; n++) {
        std::string plain = slurp(kxtest::media("e2e_hls_vod_3s_" + std::to_string(n) + ".ts"));
        const size_t pad = 16 - plain.size() % 16;   // PKCS#7
        plain.append(pad, char(pad));
        std::string cipher(plain.size(), '\0');
        uint8_t iv[16] = {0};
        iv[15] = uint8_t(n);   // the media sequence number, as the demuxer derives it
        struct AVAES *aes = av_aes_alloc();
        av_aes_init(aes, key, 128, 0);
        av_aes_crypt(aes, reinterpret_cast<uint8_t *>(&cipher[0]), reinterpret_cast<const uint8_t *>(plain.data()),
                     int(plain.size() / 16), iv, 0);
        av_free(aes);
        const std::string name = "aes_" + std::to_string(n) + ".ts";
        write_file(dir + "/" + name, cipher);
        lines.push_back(name);
    }
    std::string text = vod_playlist(lines);
    text.insert(text.find("#EXTINF"), "#EXT-X-KEY:METHOD=AES-128,URI=\"aes.key\"\n");
    write_file(dir + "/aes.m3u8", text);
}

// A live channel scripted on loopback: playlist request k (from 0) gets
// window(k): a status other than 200 with an empty body, or the segments
// "s<first>.ts" on, 1 s each (the generated VOD's three segments over and
// over), ended or not. Segment requests are answered at once.
class ScriptedLive {
public:
    struct Window {
        int status = 200;
        int first = 0;
        int count = 3;
        bool ended = false;
    };

    explicit ScriptedLive(std::function<Window(int)> window)
        : window_(std::move(window)), server_([this](int fd, const std::string &request) { serve(fd, request); }, 200)
    {
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/live.m3u8"; }
    std::vector<std::string> requests() const { return server_.requests(); }
    int playlists() const { return playlists_.load(); }
    // The segment numbers asked for so far, in order.
    std::vector<int> segments() const
    {
        std::vector<int> order;
        for (const auto &r : server_.requests()) {
            int n = -1;
            if (sscanf(r.c_str(), "GET /s%d.ts ", &n) == 1)
                order.push_back(n);
        }
        return order;
    }
    bool asked_for(int segment) const
    {
        const auto order = segments();
        return std::find(order.begin(), order.end(), segment) != order.end();
    }

private:
    void serve(int fd, const std::string &request)
    {
        int status = 200, n = -1;
        std::string body;
        if (request.find("GET /live.m3u8 ") == 0) {
            const Window w = window_(playlists_++);
            status = w.status;
            if (status == 200) {
                body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
                       std::to_string(w.first) + "\n";
                for (int i = w.first; i < w.first + w.count; i++)
                    body += "#EXTINF:1.000000,\ns" + std::to_string(i) + ".ts\n";
                if (w.ended)
                    body += "#EXT-X-ENDLIST\n";
            }
        } else if (sscanf(request.c_str(), "GET /s%d.ts ", &n) == 1 && n >= 0) {
            body = bodies_[n % 3];
        } else {
            status = 404;
        }
        kxread::send_all(fd, "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }

    const std::string bodies_[3] = {slurp(kxtest::media("e2e_hls_vod_3s_0.ts")),
                                    slurp(kxtest::media("e2e_hls_vod_3s_1.ts")),
                                    slurp(kxtest::media("e2e_hls_vod_3s_2.ts"))};
    const std::function<Window(int)> window_;   // called on the server's thread only
    std::atomic<int> playlists_{0};
    kxread::LoopbackServer server_;   // last: its thread ends before the rest goes
};

// Reads ic until the channel asked for segment `until`, an error or the
// packet limit; the last result in *last (0 when `until` came).
void read_live_until(AVFormatContext *ic, const ScriptedLive &live, int until, int *last, int64_t *max_pts = nullptr)
{
    PacketPtr pkt = make_packet();
    *last = 0;
    for (int packets = 0; packets < 20000 && !live.asked_for(until); packets++) {
        if ((*last = av_read_frame(ic, pkt.get())) < 0)
            return;
        if (max_pts && pkt->pts != AV_NOPTS_VALUE)
            *max_pts = std::max(*max_pts, av_rescale_q(pkt->pts, ic->streams[pkt->stream_index]->time_base,
                                                       AVRational{1, 90000}));
        av_packet_unref(pkt.get());
    }
}

}  // namespace

// "user_agent" given to the open reaches every playlist, segment and key
// request, also when the playlist's input does not carry it ("async:" in
// front); segments and keys ask for byte ranges unless http_seekable is 0.
TEST(HlsIo, CallerOptionsReachEveryRequest)
{
    const std::string dir = kxtest::copy_media("fw_hls_io_agent", kVod);
    write_aes_playlist(dir);
    const struct {
        const char *playlist;
        const char *seekable;   // nullptr: the default
        bool ranges;
    } cases[] = {
        {"e2e_hls_vod_3s.m3u8", nullptr, true},
        {"aes.m3u8", nullptr, true},
        {"e2e_hls_vod_3s.m3u8", "0", false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.playlist) + (tc.seekable ? " http_seekable=0" : ""));
        kxtest::RangeHttpServer server(dir);
        ASSERT_GT(server.port(), 0);
        // Segment and key URLs made absolute, so that they do not inherit
        // the playlist's "async:".
        std::istringstream in(slurp(dir + "/" + tc.playlist));
        std::string text, line;
        while (std::getline(in, line)) {
            const size_t uri = line.find("URI=\"");
            if (uri != std::string::npos)
                line.insert(uri + 5, server.url(""));
            else if (!line.empty() && line[0] != '#')
                line = server.url(line);
            text += line + "\n";
        }
        write_file(dir + "/abs.m3u8", text);
        Options options = {{"user_agent", "kx-hls-agent"}};
        if (tc.seekable)
            options.push_back({"http_seekable", tc.seekable});
        Deadline deadline;
        FormatPtr ic;
        ASSERT_GE(open_hls("async:" + server.url("abs.m3u8"), options, &deadline, &ic), 0);
        int last = 0;
        const auto video = read_video(ic.get(), &last);
        EXPECT_EQ(last, AVERROR_EOF);
        EXPECT_GE(video.size(), 40u);
        ic.reset();

        const auto heads = server.heads();
        const auto ranges = server.ranges();
        size_t segments = 0, keys = 0;
        for (size_t i = 0; i < heads.size(); i++) {
            EXPECT_NE(heads[i].find("User-Agent: kx-hls-agent\r\n"), std::string::npos) << heads[i];
            const bool segment = heads[i].find(".ts HTTP/1.1") != std::string::npos;
            const bool key = heads[i].find(".key HTTP/1.1") != std::string::npos;
            segments += segment;
            keys += key;
            if (segment || key) {
                EXPECT_EQ(!ranges[i].empty(), tc.ranges) << heads[i];
            }
        }
        EXPECT_GE(segments, 2u);
        if (std::string(tc.playlist) == "aes.m3u8") {
            EXPECT_EQ(keys, 1u);
        }
    }
}

// A finished playlist of three segments, a discontinuity, and two segments
// whose timestamps start again: packets after the discontinuity move by the
// 30 s before it (2700000 at 90 kHz), those before stay. The same playlist
// without its end tag (live) moves nothing. A seek lands on the moved
// timeline.
TEST(HlsIo, DiscontinuityShiftOfFinishedPlaylists)
{
    const std::string s0 = kxtest::media("e2e_hls_vod_3s_0.ts");
    const std::string s1 = kxtest::media("e2e_hls_vod_3s_1.ts");
    const std::string s2 = kxtest::media("e2e_hls_vod_3s_2.ts");
    auto playlist = [&](bool ended) {
        std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n";
        for (const auto &s : {s0, s1, s2})
            t += "#EXTINF:10.000000,\n" + s + "\n";
        t += "#EXT-X-DISCONTINUITY\n";
        for (const auto &s : {s0, s1})
            t += "#EXTINF:10.000000,\n" + s + "\n";
        return ended ? t + "#EXT-X-ENDLIST\n" : t;
    };
    const auto v0 = video_of_file(s0), v1 = video_of_file(s1), v2 = video_of_file(s2);
    ASSERT_FALSE(v0.empty());
    ASSERT_FALSE(v1.empty());
    ASSERT_FALSE(v2.empty());
    const int64_t shift = 2700000;

    const std::string dir = kxtest::scratch_dir("fw_hls_io_disc");
    for (bool ended : {true, false}) {
        SCOPED_TRACE(ended ? "finished" : "live");
        const std::string path = dir + (ended ? "/vod.m3u8" : "/live.m3u8");
        write_file(path, playlist(ended));
        std::vector<int64_t> expected;
        for (const auto *v : {&v0, &v1, &v2})
            for (const auto &p : *v)
                expected.push_back(p.pts);
        for (const auto *v : {&v0, &v1})
            for (const auto &p : *v)
                expected.push_back(p.pts + (ended ? shift : 0));
        Deadline deadline;
        FormatPtr ic;
        ASSERT_GE(open_hls(path, {{"live_start_index", "0"}}, &deadline, &ic), 0);
        int last = 0;
        // A live playlist waits for a reload after its last segment: stop
        // short of the last packets, which only its end would push out.
        const auto video = read_video(ic.get(), &last, ended ? 100000 : expected.size() - 2);
        if (ended) {
            EXPECT_EQ(last, AVERROR_EOF);
        }
        ASSERT_EQ(video.size(), ended ? expected.size() : expected.size() - 2);
        for (size_t i = 0; i < video.size(); i++)
            ASSERT_EQ(video[i].pts, expected[i]) << "video packet " << i;

        if (ended) {
            // 31.5 s: past the restarted 31.4 s key frame, the next is the
            // fifth segment's first, at its own time plus the shift.
            ASSERT_GE(av_seek_frame(ic.get(), -1, 31500000, 0), 0);
            const auto after = read_video(ic.get(), &last, 1);
            ASSERT_EQ(after.size(), 1u);
            EXPECT_EQ(after[0].pts, v1[0].pts + shift);
        }
    }
}

// Segment durations that add up beyond 64 bits of microseconds refuse the
// playlist with a line that says so; one such segment alone still opens.
// A failing segment is retried a thousand times unless "max_reload" says
// otherwise.
TEST(HlsIo, PlaylistDurationsAndReloadLimit)
{
    const std::string seg = kxtest::media("e2e_hls_vod_3s_0.ts");
    const std::string dir = kxtest::scratch_dir("fw_hls_io_durations");
    const struct {
        const char *name;
        int segments;
        bool opens;
    } cases[] = {{"one", 1, true}, {"two", 2, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n";
        for (int i = 0; i < c.segments; i++)
            t += "#EXTINF:9000000000000,\n" + seg + "\n";
        const std::string path = dir + "/" + c.name + ".m3u8";
        write_file(path, t + "#EXT-X-ENDLIST\n");
        AvLogCapture log;
        Deadline deadline;
        FormatPtr ic;
        const int ret = open_hls(path, {}, &deadline, &ic);
        if (c.opens) {
            EXPECT_GE(ret, 0);
        } else {
            EXPECT_EQ(ret, AVERROR_INVALIDDATA);
        }
        EXPECT_EQ(log.count_containing("lasts beyond the greatest time at segment " + seg), c.opens ? 0u : 1u);
    }

    const AVOption *o = demuxer_option("hls", "max_reload");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->default_val.i64, 1000);
}

// A segment that does not open: without the segment protocol option the
// next one plays; with it the playlist is asked for again first; and when
// the reloads fail too, the same segment is tried again after pauses that
// grow, until max_reload ends the input with the segment's error.
TEST(HlsIo, FailedSegmentReloadsAndBacksOff)
{
    const struct {
        const char *name;
        bool enable;
        bool reload_fails;
    } cases[] = {
        {"plain", false, false},
        {"reload", true, false},
        {"reload_fails", true, true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string dir = kxtest::copy_media(std::string("fw_hls_io_fail_") + tc.name, kVod);
        write_file(dir + "/p.m3u8", vod_playlist({"e2e_hls_vod_3s_0.ts", "missing_1.ts", "e2e_hls_vod_3s_2.ts"}));
        kxtest::RangeHttpServer server(dir);
        ASSERT_GT(server.port(), 0);
        AvLogCapture log;
        Deadline deadline;
        FormatPtr ic;
        ASSERT_GE(open_hls(server.url("p.m3u8"),
                           {{"hls_io_protocol_enable", tc.enable ? "1" : "0"}, {"max_reload", "4"}, {"http_multiple", "0"}},
                           &deadline, &ic),
                  0);
        if (tc.reload_fails)
            std::filesystem::remove(dir + "/p.m3u8");
        const auto start = Clock::now();
        int last = 0;
        const auto video = read_video(ic.get(), &last);
        const auto elapsed = Clock::now() - start;
        EXPECT_EQ(last, tc.reload_fails ? AVERROR_HTTP_NOT_FOUND : AVERROR_EOF);
        EXPECT_FALSE(Deadline::check(&deadline));
        const auto heads = server.heads();
        const size_t playlists = count_heads(heads, "GET /p.m3u8 ");
        const size_t misses = count_heads(heads, "GET /missing_1.ts ");
        EXPECT_GE(log.count_containing("Failed to open segment 1 of playlist 0"), 1u);
        if (!tc.enable) {
            EXPECT_EQ(playlists, 1u);
            EXPECT_EQ(misses, 1u);
            EXPECT_GE(count_heads(heads, "GET /e2e_hls_vod_3s_2.ts "), 1u);
        } else if (!tc.reload_fails) {
            EXPECT_EQ(playlists, 2u);
            EXPECT_EQ(misses, 1u);
            EXPECT_GE(count_heads(heads, "GET /e2e_hls_vod_3s_2.ts "), 1u);
            EXPECT_EQ(log.count_containing("Failed to reload playlist"), 0u);
        } else {
            // Four passes of max_reload, each a failed open and a failed
            // reload, with pauses of 0.1, 0.2, 0.4 and 0.8 s.
            EXPECT_EQ(misses, 4u);
            EXPECT_EQ(playlists, 5u);
            EXPECT_EQ(log.count("Failed to reload playlist 0\n", AV_LOG_INFO), 4u);
            EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
            EXPECT_EQ(count_heads(heads, "GET /e2e_hls_vod_3s_2.ts "), 0u) << "the failed segment is never passed";
        }
    }
}

// Segment URLs without a known extension fail the playlist by default and
// play with extension_picky 0.
TEST(HlsIo, ExtensionlessSegmentsNeedExtensionPickyOff)
{
    const std::string seg0 = slurp(kxtest::media("e2e_hls_vod_3s_0.ts"));
    const std::string seg1 = slurp(kxtest::media("e2e_hls_vod_3s_1.ts"));
    const std::string playlist = vod_playlist({"seg?seq=0", "seg?seq=1"});
    for (bool picky : {true, false}) {
        SCOPED_TRACE(picky ? "picky" : "not picky");
        kxread::LoopbackServer server(
            [&](int fd, const std::string &request) {
                const std::string *body = request.find("GET /seg?seq=0 ") == 0   ? &seg0
                                          : request.find("GET /seg?seq=1 ") == 0 ? &seg1
                                                                                 : &playlist;
                kxread::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) +
                                         "\r\nConnection: close\r\n\r\n" + *body);
            },
            12);
        Deadline deadline;
        FormatPtr ic;
        Options options;
        if (!picky)
            options.push_back({"extension_picky", "0"});
        const int ret = open_hls("http://127.0.0.1:" + std::to_string(server.port()) + "/live.m3u8", options,
                                 &deadline, &ic);
        if (picky) {
            EXPECT_EQ(ret, AVERROR_INVALIDDATA);
            continue;
        }
        ASSERT_GE(ret, 0);
        int last = 0;
        const auto video = read_video(ic.get(), &last);
        EXPECT_EQ(last, AVERROR_EOF);
        EXPECT_GE(video.size(), 40u);
    }
}

// The segment prefix: configured, derived from the playlist's URL, or empty;
// off, segment URLs stay as they are and other protocols are refused. A
// remote playlist cannot choose another protocol for its segments through
// the prefix, and a prefixed URL too long to keep is refused, never cut.
TEST(HlsIo, SegmentPrefixRules)
{
    const std::string dir = kxtest::copy_media("fw_hls_io_prefix", kVod);
    kxtest::RangeHttpServer server(dir);
    ASSERT_GT(server.port(), 0);
    CountingListener listener;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    const std::string local_seg = kxtest::media("e2e_hls_vod_3s_0.ts");
    const std::string tcp = "tcp://127.0.0.1:" + std::to_string(listener.port()) + "/x.ts";
    const std::string udp = "udp://127.0.0.1:" + std::to_string(listener.port()) + "/x.ts";
    write_file(dir + "/remote.m3u8", vod_playlist({tcp, udp, "async:" + tcp}));
    write_file(dir + "/remote_file.m3u8", vod_playlist({"file://" + local_seg}));
    write_file(dir + "/hooked.m3u8", vod_playlist({"zuqfilehook:" + base + "e2e_hls_vod_3s_0.ts"}));
    write_file(dir + "/long.m3u8", vod_playlist({"e2e_hls_vod_3s_0.ts?pad=" + std::string(4040, 'a')}));
    const std::string local = kxtest::scratch_dir("fw_hls_io_prefix_local") + "/local.m3u8";
    write_file(local, vod_playlist({local_seg}));
    const std::string wl = "file,http,tcp,udp,async,zuqfilehook,crypto";

    const struct {
        const char *name;
        std::string url;
        Options options;
        std::string first_request;   // the first segment's URL; "" none opens
        bool recorded;               // that URL reaches the recording protocol
    } cases[] = {
        {"configured", base + "e2e_hls_vod_3s.m3u8",
         {{"hls_io_protocol_enable", "1"}, {"hls_io_protocol", "zuqfilehook:"}, {"protocol_whitelist", wl}},
         "zuqfilehook:" + base + "e2e_hls_vod_3s_0.ts", true},
        {"derived", "async:" + base + "e2e_hls_vod_3s.m3u8", {{"hls_io_protocol_enable", "1"}},
         "async:" + base + "e2e_hls_vod_3s_0.ts", false},
        {"configured_over_derived", "async:" + base + "e2e_hls_vod_3s.m3u8",
         {{"hls_io_protocol_enable", "1"}, {"hls_io_protocol", "zuqfilehook:"}, {"protocol_whitelist", wl}},
         "zuqfilehook:" + base + "e2e_hls_vod_3s_0.ts", true},
        {"empty", base + "e2e_hls_vod_3s.m3u8", {{"hls_io_protocol_enable", "1"}},
         base + "e2e_hls_vod_3s_0.ts", false},
        {"off", base + "e2e_hls_vod_3s.m3u8", {{"hls_io_protocol", "zuqfilehook:"}},
         base + "e2e_hls_vod_3s_0.ts", false},
        {"off_refuses_other_protocols", base + "hooked.m3u8", {{"protocol_whitelist", wl}}, "", false},
        {"remote_choice_empty_prefix", base + "remote.m3u8",
         {{"hls_io_protocol_enable", "1"}, {"protocol_whitelist", wl}}, "", false},
        {"remote_choice_configured", base + "remote.m3u8",
         {{"hls_io_protocol_enable", "1"}, {"hls_io_protocol", "zuqfilehook:"}, {"protocol_whitelist", wl}}, "",
         false},
        {"remote_file_behind_prefix", base + "remote_file.m3u8",
         {{"hls_io_protocol_enable", "1"}, {"hls_io_protocol", "zuqfilehook:"}, {"protocol_whitelist", wl}}, "",
         false},
        {"remote_choice_derived", "async:" + base + "remote.m3u8",
         {{"hls_io_protocol_enable", "1"}, {"protocol_whitelist", wl}}, "", false},
        {"local_file_behind_prefix", local,
         {{"hls_io_protocol_enable", "1"}, {"hls_io_protocol", "zuqfilehook:"}, {"protocol_whitelist", wl}},
         "zuqfilehook:" + local_seg, true},
        {"too_long", base + "long.m3u8",
         {{"hls_io_protocol_enable", "1"}, {"hls_io_protocol", "zuqfilehook:"}, {"protocol_whitelist", wl}}, "",
         false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        RecordingProtocol recorder;
        AvLogCapture log;
        Deadline deadline;
        FormatPtr ic;
        const int ret = open_hls(tc.url, tc.options, &deadline, &ic);
        std::vector<PacketInfo> video;
        if (ret >= 0) {
            int last = 0;
            video = read_video(ic.get(), &last);
            ic.reset();
        }
        EXPECT_FALSE(Deadline::check(&deadline));
        const auto opens = recorder.opens();
        if (tc.first_request.empty()) {
            EXPECT_TRUE(ret < 0 || video.empty()) << ret;
            EXPECT_EQ(opens.size(), 0u);
            // Refused at the open, or (the cut URL) by the extension test.
            EXPECT_GE(log.count_containing("Failed to open segment 0 of playlist 0") +
                          log.count_containing("invalid:truncated"),
                      1u);
            continue;
        }
        ASSERT_GE(ret, 0);
        EXPECT_GE(video.size(), 20u);
        EXPECT_EQ(log.count_containing("HLS request for url '" + tc.first_request + "'"), 1u);
        if (tc.recorded) {
            ASSERT_GE(opens.size(), 1u);
            EXPECT_EQ("zuqfilehook:" + opens[0].url, tc.first_request);
        } else {
            EXPECT_EQ(opens.size(), 0u);
        }
    }
    EXPECT_EQ(listener.connections(), 0) << "a refused segment reached the local port";
}

// A live sliding window from the test server: each playlist request moves
// the window on by one segment. Segments play in order across reloads,
// every request carries the caller's "user_agent", and nothing is shifted.
TEST(HlsIo, LiveSlidingWindow)
{
    ScriptedLive live([](int k) { return ScriptedLive::Window{200, k}; });
    Deadline deadline;
    FormatPtr ic;
    ASSERT_GE(open_hls(live.url(), {{"user_agent", "kx-live-agent"}, {"http_multiple", "0"}}, &deadline, &ic), 0);
    int last = 0;
    int64_t max_pts = 0;
    read_live_until(ic.get(), live, 5, &last, &max_pts);
    ASSERT_TRUE(live.asked_for(5)) << "last read " << last;
    ic.reset();
    EXPECT_FALSE(Deadline::check(&deadline));
    EXPECT_GE(live.playlists(), 4);
    for (const auto &r : live.requests())
        EXPECT_NE(r.find("User-Agent: kx-live-agent\r\n"), std::string::npos) << r.substr(0, r.find('\r'));
    EXPECT_EQ(live.segments(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_LT(max_pts, 10 * 90000) << "a live playlist is never shifted";
}

namespace {

// The video packets of the generated VOD's segments, one count each.
std::vector<size_t> vod_segment_packets()
{
    std::vector<size_t> n;
    for (int i = 0; i < 3; i++)
        n.push_back(video_of_file(kxtest::media("e2e_hls_vod_3s_" + std::to_string(i) + ".ts")).size());
    return n;
}

struct RefusalCase {
    const char *name;
    int segment;              // the segment refused
    int count;                // refusals (-1: for good)
    int status;               // 0: connection closed before a reply
    const char *retry_time;   // nullptr: the default
    int last;                 // what the read ends with
    std::vector<int> played;  // the segments whose packets all came
    size_t asked;             // requests of the refused segment
    int min_ms;               // the pauses before the tries again
};

}  // namespace

// Segments of a finished playlist refused by the server: a server error or
// a connection closed before a reply is tried again after pauses that grow
// (0.1, 0.2, 0.4 s...), so a short outage loses nothing; one that lasts
// past "retry_time" stops the input with its error (also a connection
// refused), and so does a segment that is gone (404) when no later one
// plays. "retry_time" 0 skips a failing segment at once. Each read ends
// within its pauses and a slack of half a second: a retry_time of 1.6 s
// stops the input then, the last pause cut to the 0.1 s left after 0.1,
// 0.2, 0.4 and 0.8 s, where a pause not cut would stop it at 2.5 s.
TEST(HlsIo, RefusedSegmentsAreTriedAgainThenFail)
{
    const auto per_segment = vod_segment_packets();
    ASSERT_EQ(per_segment.size(), 3u);
    const RefusalCase cases[] = {
        {"503_three_times", 1, 3, 503, nullptr, AVERROR_EOF, {0, 1, 2}, 4, 700},
        {"closed_three_times", 1, 3, 0, nullptr, AVERROR_EOF, {0, 1, 2}, 4, 700},
        {"503_for_good", 1, -1, 503, "1.6", AVERROR_HTTP_SERVER_ERROR, {0}, 0, 1600},
        {"closed_for_good", 1, -1, 0, "1.6", AVERROR(ECONNRESET), {0}, 0, 1600},
        {"503_without_retries", 1, -1, 503, "0", AVERROR_EOF, {0, 2}, 1, 0},
        {"last_segment_gone", 2, -1, 404, nullptr, AVERROR_HTTP_NOT_FOUND, {0, 1}, 1, 0},
    };
    const std::string dir = kxtest::copy_media("fw_hls_io_refused", kVod);
    write_file(dir + "/p.m3u8", vod_playlist({"e2e_hls_vod_3s_0.ts", "e2e_hls_vod_3s_1.ts", "e2e_hls_vod_3s_2.ts"}));
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        kxtest::RangeHttpServer server(dir);
        ASSERT_GT(server.port(), 0);
        kxtest::RangeHttpServer::Faults faults;
        const std::string refused = "/e2e_hls_vod_3s_" + std::to_string(tc.segment) + ".ts";
        faults.refuse_path = refused;
        faults.refuse_count = tc.count;
        faults.refuse_status = tc.status;
        server.set_faults(faults);
        Options options = {{"http_multiple", "0"}};
        if (tc.retry_time)
            options.push_back({"retry_time", tc.retry_time});
        Deadline deadline;
        FormatPtr ic;
        ASSERT_GE(open_hls(server.url("p.m3u8"), options, &deadline, &ic), 0);
        const auto start = Clock::now();
        int last = 0;
        const auto video = read_video(ic.get(), &last);
        const auto elapsed = Clock::now() - start;
        EXPECT_EQ(last, tc.last) << error_text(last);
        size_t expected = 0;
        for (int n : tc.played)
            expected += per_segment[size_t(n)];
        EXPECT_EQ(video.size(), expected);
        const size_t asked = count_heads(server.heads(), "GET " + refused + " ");
        if (tc.asked) {
            EXPECT_EQ(asked, tc.asked);
        } else {
            EXPECT_GE(asked, 5u) << "tried again until retry_time";
            EXPECT_EQ(count_heads(server.heads(), "GET /e2e_hls_vod_3s_2.ts "), 0u) << "nothing is skipped";
        }
        EXPECT_GE(elapsed, std::chrono::milliseconds(tc.min_ms));
        EXPECT_LT(elapsed, std::chrono::milliseconds(tc.min_ms) + kxtest::scaled(std::chrono::milliseconds(500)));
        EXPECT_FALSE(Deadline::check(&deadline));
    }

    // A segment whose server is gone (nothing listens at its port).
    {
        SCOPED_TRACE("refused_connection");
        const int port = kxtest::free_loopback_port();
        ASSERT_GT(port, 0);
        write_file(dir + "/gone.m3u8", vod_playlist({"e2e_hls_vod_3s_0.ts",
                                                      "http://127.0.0.1:" + std::to_string(port) + "/s1.ts",
                                                      "e2e_hls_vod_3s_2.ts"}));
        kxtest::RangeHttpServer server(dir);
        Deadline deadline;
        FormatPtr ic;
        ASSERT_GE(open_hls(server.url("gone.m3u8"), {{"http_multiple", "0"}, {"retry_time", "1"}}, &deadline, &ic), 0);
        const auto start = Clock::now();
        int last = 0;
        EXPECT_EQ(read_video(ic.get(), &last).size(), per_segment[0]);
        EXPECT_EQ(last, AVERROR(ECONNREFUSED)) << error_text(last);
        EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(count_heads(server.heads(), "GET /e2e_hls_vod_3s_2.ts "), 0u);
    }

    const AVOption *o = demuxer_option("hls", "retry_time");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->default_val.i64, 10 * AV_TIME_BASE);
}

// A stopped input stays stopped: its error again at once, with no new
// request; a seek gives it a new chance, and it plays from there to its end.
// A stop ends a pause before a try again at once.
TEST(HlsIo, StoppedInputAfterSeekAndAbort)
{
    const auto per_segment = vod_segment_packets();
    ASSERT_EQ(per_segment.size(), 3u);
    const std::string dir = kxtest::copy_media("fw_hls_io_stopped", kVod);
    write_file(dir + "/p.m3u8", vod_playlist({"e2e_hls_vod_3s_0.ts", "e2e_hls_vod_3s_1.ts", "e2e_hls_vod_3s_2.ts"}));
    kxtest::RangeHttpServer server(dir);
    ASSERT_GT(server.port(), 0);
    kxtest::RangeHttpServer::Faults faults;
    faults.refuse_path = "/e2e_hls_vod_3s_1.ts";
    faults.refuse_count = -1;
    server.set_faults(faults);
    {
        Deadline deadline;
        FormatPtr ic;
        ASSERT_GE(open_hls(server.url("p.m3u8"), {{"http_multiple", "0"}, {"retry_time", "0.3"}}, &deadline, &ic), 0);
        int last = 0;
        EXPECT_EQ(read_video(ic.get(), &last).size(), per_segment[0]);
        EXPECT_EQ(last, AVERROR_HTTP_SERVER_ERROR);
        const int requests = server.requests();
        PacketPtr pkt = make_packet();
        EXPECT_EQ(av_read_frame(ic.get(), pkt.get()), AVERROR_HTTP_SERVER_ERROR);
        EXPECT_EQ(server.requests(), requests);

        server.set_faults({});
        ASSERT_GE(av_seek_frame(ic.get(), -1, 0, AVSEEK_FLAG_BACKWARD), 0);
        const auto video = read_video(ic.get(), &last);
        EXPECT_EQ(last, AVERROR_EOF);
        EXPECT_EQ(video.size(), per_segment[0] + per_segment[1] + per_segment[2]);
        EXPECT_FALSE(Deadline::check(&deadline));
    }

    // The stop comes 0.2 s into the pause of a second that follows the
    // sixth refusal: the read returns within the interrupt's polling time,
    // not when the pause is over.
    server.set_faults(faults);
    struct StopAfterRefusals {
        kxtest::RangeHttpServer *server;
        int refused;
        Clock::time_point stop_at = Clock::time_point::max();   // set by the sixth refusal
        static int check(void *opaque)
        {
            auto *s = static_cast<StopAfterRefusals *>(opaque);
            const auto now = Clock::now();
            if (s->stop_at == Clock::time_point::max() && s->server->refused() >= s->refused)
                s->stop_at = now + std::chrono::milliseconds(200);
            return now >= s->stop_at;
        }
    } stop{&server, server.refused() + 6};
    const AVIOInterruptCB interrupt = {StopAfterRefusals::check, &stop};
    FormatPtr ic;
    ASSERT_GE(open_with_options(server.url("p.m3u8"), {{"http_multiple", "0"}, {"retry_time", "60"}}, &ic, &interrupt), 0);
    int last = 0;
    read_video(ic.get(), &last);
    EXPECT_LT(last, 0);
    ASSERT_NE(stop.stop_at, Clock::time_point::max());
    EXPECT_LT(Clock::now() - stop.stop_at, kxtest::scaled(std::chrono::milliseconds(600)));
    EXPECT_EQ(server.refused(), stop.refused);
}

// Reloads of a live playlist that fail are tried again: after a short
// outage the channel goes on from where it was, segment after segment;
// reloads that keep failing for "retry_time" stop the input with the
// server's error.
TEST(HlsIo, FailedLiveReloadsAreTriedAgain)
{
    const struct {
        const char *name;
        int failures;   // playlist requests refused after the first; -1: all
        int last;
    } cases[] = {{"for_a_while", 4, 0}, {"for_good", -1, AVERROR_HTTP_SERVER_ERROR}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        int served = 0;   // windows served, on the server's thread
        ScriptedLive live([&](int k) {
            if (k >= 1 && (tc.failures < 0 || k <= tc.failures))
                return ScriptedLive::Window{503};
            return ScriptedLive::Window{200, served++};
        });
        Deadline deadline;
        FormatPtr ic;
        ASSERT_GE(open_hls(live.url(), {{"http_multiple", "0"}, {"retry_time", "1"}}, &deadline, &ic), 0);
        const auto start = Clock::now();
        int last = 0;
        read_live_until(ic.get(), live, 5, &last);
        EXPECT_EQ(last, tc.last) << error_text(last);
        EXPECT_FALSE(Deadline::check(&deadline));
        if (tc.failures > 0) {
            EXPECT_EQ(live.segments(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
        } else {
            EXPECT_EQ(live.segments(), (std::vector<int>{0, 1, 2}));
            EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
            EXPECT_GE(live.playlists(), 5);
        }
    }
}

// A live playlist that gains no segment (its packager has stopped; the
// server goes on serving its last playlist) stops the input with a time-out
// once "live_stall_durations" target durations (4 by default) have passed
// since it last gained one; one that gains its end tag ends; one that
// gains a segment every one and a half target durations plays on.
TEST(HlsIo, LivePlaylistThatStopsChanging)
{
    const AVOption *o = demuxer_option("hls", "live_stall_durations");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->default_val.dbl, 4);

    const auto t0 = Clock::now();
    const struct {
        const char *name;
        std::function<ScriptedLive::Window(int)> window;
        int until;   // read until this segment is asked for
        int last;
    } cases[] = {
        {"stops", [](int) { return ScriptedLive::Window{}; }, 3, AVERROR(ETIMEDOUT)},
        {"ends", [](int k) { return ScriptedLive::Window{200, 0, 3, k >= 2}; }, 3, AVERROR_EOF},
        {"slow",
         [t0](int) {
             const int n = 3 + int((Clock::now() - t0) / std::chrono::milliseconds(1500));
             return ScriptedLive::Window{200, n - 3};
         },
         6, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedLive live(tc.window);
        Deadline deadline;
        FormatPtr ic;
        const auto opened = Clock::now();
        ASSERT_GE(open_hls(live.url(), {{"http_multiple", "0"}}, &deadline, &ic), 0);
        int last = 0;
        read_live_until(ic.get(), live, tc.until, &last);
        const auto elapsed = Clock::now() - opened;
        EXPECT_EQ(last, tc.last) << error_text(last);
        EXPECT_FALSE(Deadline::check(&deadline));
        if (tc.last == AVERROR(ETIMEDOUT)) {
            EXPECT_GE(elapsed, std::chrono::seconds(4));
            EXPECT_LT(elapsed, std::chrono::seconds(4) + kxtest::scaled(std::chrono::seconds(4)));
        }
    }
}
