// The segment-list ("concat") demuxer: the caller's options and the
// segment's number at every segment's open, the next segment opened before
// the current one closes, the attempts at a segment that does not open and
// the error that sticks until a seek, the mark on the first packet after a
// segment's end, read errors handed to the list's input, the options a
// list may not set, and the fast probe of each segment.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "fw_support.h"
#include "kxtest.h"
#include "range_http_server.h"
#include "segment_support.h"

using namespace fwtest;

namespace {

const char kTs[] = "probe_h264_aac_2s.ts";
const char kMp4[] = "e2e_h264_aac_2s.mp4";
const char kMp3[] = "probe_id3_title_2s.mp3";  // its demuxer replaces the metadata with the tags

std::string write_list(const std::string &name, const std::string &body)
{
    const std::string path = kxtest::scratch_dir("fw_concat_" + name) + "/list.ffconcat";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "ffconcat version 1.0\n" << body;
    return path;
}

std::string file_line(const std::string &url)
{
    return "file '" + url + "'\n";
}

int open_list(const std::string &path, const Options &options, FormatPtr *out)
{
    return open_with_options(path, options, out);
}

size_t count_flagged(const std::vector<PacketInfo> &packets)
{
    size_t n = 0;
    for (const auto &p : packets)
        n += (p.flags & AV_PKT_FLAG_NEW_SEGMENT) != 0;
    return n;
}

// Index of the first packet read from the second file: the first whose
// byte position falls back to the start of a file.
size_t second_file_start(const std::vector<PacketInfo> &packets)
{
    for (size_t i = 1; i < packets.size(); i++)
        if (packets[i].pos >= 0 && packets[i - 1].pos >= 0 && packets[i].pos + 4096 < packets[i - 1].pos)
            return i;
    return packets.size();
}

}  // namespace

// Every segment opens with the caller's options and its number; the first
// segment opened alone gets "nb-streams" (its short probe passes once); the
// next segment opens before the previous one closes; the list's input names
// the first segment's demuxer. The hints reach the probe of demuxers that
// replace their metadata too, and nothing of them is left behind (the
// LeakSanitizer of the sanitizer build would see it at exit).
TEST(Concat, SegmentsOpenAheadWithTheCallersOptions)
{
    const struct {
        const char *media;
        const char *demuxer;
        const char *streams;
    } cases[] = {
        {kTs, "mpegts", "2"},
        {kMp4, "mov,mp4,m4a,3gp,3g2,mj2", "2"},
        {kMp3, "mp3", "1"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.media);
        RecordingProtocol recorder;
        AvLogCapture log;
        const std::string seg = kxtest::media(tc.media);
        const std::string list = write_list("ahead", file_line("zuqfilehook:" + seg) + file_line("zuqfilehook:" + seg) +
                                                         file_line("zuqfilehook:" + seg));
        FormatPtr ic;
        ASSERT_GE(open_list(list,
                            {{"safe", "0"},
                             {"protocol_whitelist", "file,zuqfilehook"},
                             {"nb-streams", tc.streams},
                             {"skip-calc-frame-rate", "1"},
                             {"kx_marker", "caller"}},
                            &ic),
                  0);
        const AVDictionaryEntry *name = av_dict_get(ic->metadata, "zuq_file_name", nullptr, 0);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name->value, tc.demuxer);

        int last = 0;
        const auto packets = read_packets(ic.get(), &last);
        EXPECT_EQ(last, AVERROR_EOF);
        EXPECT_GT(packets.size(), 30u);
        ic.reset();

        auto opens = recorder.opens();
        ASSERT_EQ(opens.size(), 3u);
        for (size_t i = 0; i < opens.size(); i++) {
            auto &o = opens[i].options;
            EXPECT_EQ(o["cur_file_no"], std::to_string(i));
            EXPECT_EQ(o["kx_marker"], "caller");
            EXPECT_EQ(o["skip-calc-frame-rate"], "1");
            EXPECT_EQ(o["nb-streams"], i == 0 ? tc.streams : "0");
        }
        EXPECT_EQ(log.count_containing("probe pass"), 1u);

        // open 0, open 1, close 0, open 2, close 1, close 2
        std::string order;
        for (const auto &e : recorder.events())
            order += e.open ? 'o' : 'c';
        EXPECT_EQ(order, "oococc");
        // The list's end is the input's end: no attempts at a next file.
        EXPECT_EQ(log.count_containing("open_next_file() failed"), 0u);
    }
}

// With "use-new-find-stream-info" each segment is probed by the fast path,
// which for FLV waits for the streams its header announces (and says so);
// without it by the full probe. Both play the list through.
TEST(Concat, NewFindStreamInfoProbesEverySegment)
{
    const std::string seg = kxtest::media("probe_h264_aac_2s.flv");
    const std::string list = write_list("new_probe", file_line(seg) + file_line(seg));
    for (const char *on : {"1", "0"}) {
        SCOPED_TRACE(std::string("use-new-find-stream-info ") + on);
        AvLogCapture log;
        FormatPtr ic;
        ASSERT_GE(open_list(list, {{"safe", "0"}, {"use-new-find-stream-info", on}}, &ic), 0);
        int last = 0;
        const auto packets = read_packets(ic.get(), &last);
        EXPECT_EQ(last, AVERROR_EOF);
        EXPECT_GT(packets.size(), 100u);
        ic.reset();
        EXPECT_EQ(log.count_containing("av_try_find_stream_info: use missing_streams = "), *on == '1' ? 2u : 0u);
        EXPECT_EQ(log.count_containing("av_try_find_stream_info: probe streams done"), *on == '1' ? 2u : 0u);
    }
}

// A segment that does not open: three warnings, then the end; later reads
// return the stored error at once and the list's input carries it, until a
// seek back to 0 plays again. Read at the demuxer itself: the generic layer
// reads on past an end while it holds packets of streams being probed.
TEST(Concat, MissingSegmentEndsUntilASeek)
{
    AvLogCapture log;
    const std::string seg = kxtest::media(kTs);
    const std::string missing = kxtest::scratch_dir("fw_concat_missing") + "/missing.ts";
    const std::string list = write_list("missing", file_line(seg) + file_line(missing) + file_line(seg));
    FormatPtr ic;
    ASSERT_GE(open_list(list, {{"safe", "0"}}, &ic), 0);
    PacketPtr pkt = make_packet();
    auto read_to_end = [&](int *last) {
        size_t n = 0;
        while (n < 20000 && (*last = ic->iformat->read_packet(ic.get(), pkt.get())) >= 0) {
            n++;
            av_packet_unref(pkt.get());
        }
        return n;
    };

    int last = 0;
    const size_t first = read_to_end(&last);
    EXPECT_GT(first, 30u);
    EXPECT_EQ(last, AVERROR_EOF);
    for (int n = 1; n <= 3; n++)
        EXPECT_EQ(log.count("open_next_file() failed (" + std::to_string(n) + ")\n", AV_LOG_WARNING), 1u) << n;
    EXPECT_EQ(log.count_containing("open_next_file() failed (4)"), 0u);
    EXPECT_EQ(log.count_containing("Impossible to open"), 4u);

    EXPECT_EQ(ic->iformat->read_packet(ic.get(), pkt.get()), AVERROR(ENOENT));
    EXPECT_EQ(av_read_frame(ic.get(), pkt.get()), AVERROR(ENOENT));
    EXPECT_EQ(log.count_containing("Impossible to open"), 4u) << "a stored error tries nothing";
    ASSERT_NE(ic->pb, nullptr);
    EXPECT_EQ(ic->pb->error, AVERROR(ENOENT));

    ASSERT_GE(av_seek_frame(ic.get(), -1, 0, AVSEEK_FLAG_BACKWARD), 0);
    EXPECT_EQ(ic->pb->error, 0);
    // The seek lands on the segment's first key frame: a packet or two
    // before it may go.
    EXPECT_NEAR(double(read_to_end(&last)), double(first), 2.0);
    EXPECT_EQ(last, AVERROR_EOF);
    EXPECT_EQ(log.count_containing("open_next_file() failed (3)"), 2u);
}

// The first packet after a segment ended carries AV_PKT_FLAG_NEW_SEGMENT,
// no other; a change at a segment's out-point marks nothing. Local paths
// and http URLs alike; over http the caller's options reach every request.
TEST(Concat, NewSegmentMarkOnlyAfterASegmentEnd)
{
    kxtest::RangeHttpServer server(KX_TEST_MEDIA_DIR);
    ASSERT_GT(server.port(), 0);
    const std::string ts = kxtest::media(kTs);
    const std::string mp4 = kxtest::media(kMp4);
    const struct {
        const char *name;
        std::string body;
        size_t flagged;
    } cases[] = {
        {"ts", file_line(ts) + file_line(ts), 1},
        {"mp4", file_line(mp4) + file_line(mp4), 1},
        {"http_ts", file_line(server.url(kTs)) + file_line(server.url(kTs)), 1},
        {"http_mp4", file_line(server.url(kMp4)) + file_line(server.url(kMp4)), 1},
        {"outpoint", file_line(ts) + "outpoint 1\n" + file_line(ts), 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        FormatPtr ic;
        ASSERT_GE(open_list(write_list(tc.name, tc.body),
                            {{"safe", "0"}, {"protocol_whitelist", "file,http,tcp"}, {"user_agent", "kx-concat-agent"}},
                            &ic),
                  0);
        int last = 0;
        const auto packets = read_packets(ic.get(), &last);
        EXPECT_EQ(last, AVERROR_EOF);
        ASSERT_EQ(count_flagged(packets), tc.flagged);
        if (tc.flagged) {
            const size_t at = second_file_start(packets);
            ASSERT_LT(at, packets.size());
            EXPECT_TRUE(packets[at].flags & AV_PKT_FLAG_NEW_SEGMENT) << "packet " << at;
        }
    }
    const auto heads = server.heads();
    EXPECT_GE(heads.size(), 4u);
    for (const auto &head : heads)
        EXPECT_NE(head.find("User-Agent: kx-concat-agent\r\n"), std::string::npos) << head;
}

// A read error inside a segment is the list's input's IO error too, and a
// seek clears it.
TEST(Concat, SegmentReadErrorReachesTheInput)
{
    RecordingProtocol recorder;
    const std::string seg = kxtest::media(kTs);
    struct stat st {};
    ASSERT_EQ(stat(seg.c_str(), &st), 0);
    recorder.fail_reads_at(st.st_size / 2 / 188 * 188);
    const std::string list = write_list("ioerror", file_line("zuqfilehook:" + seg) + file_line(seg));
    FormatPtr ic;
    ASSERT_GE(open_list(list, {{"safe", "0"}, {"protocol_whitelist", "file,zuqfilehook"}}, &ic), 0);
    int last = 0;
    const auto packets = read_packets(ic.get(), &last);
    EXPECT_GT(packets.size(), 0u);
    EXPECT_EQ(last, AVERROR(EIO));
    ASSERT_NE(ic->pb, nullptr);
    EXPECT_EQ(ic->pb->error, AVERROR(EIO));
    ASSERT_GE(av_seek_frame(ic.get(), -1, 0, AVSEEK_FLAG_BACKWARD), 0);
    EXPECT_EQ(ic->pb->error, 0);
}

// "option" lines of a list reach the segment's open, except those that pick
// a native pointer, a file path or a protocol: those are dropped with a
// warning, and the caller's own value stays.
TEST(Concat, ListOptionsCannotSetPointersPathsOrProtocols)
{
    const std::string seg = kxtest::media(kTs);
    const struct {
        const char *key;
        const char *value;
        bool kept;
    } cases[] = {
        {"zuqapplication", "4096", false},
        {"zuqiomanager", "4096", false},
        {"androidio-inject-callback", "4096", false},
        {"cache_file_path", "/tmp/kx-list-cache", false},
        {"cache_map_path", "/tmp/kx-list-map", false},
        {"protocol_whitelist", "file,zuqfilehook,tcp", false},
        {"protocol_blacklist", "file", false},
        {"http-tcp-hook", "tcp", false},
        {"hls_io_protocol", "tcp:", false},
        {"hls_io_protocol_enable", "1", false},
        {"ZuqApplication", "4096", false},
        {"kx_harmless", "7", true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.key);
        RecordingProtocol recorder;
        AvLogCapture log;
        const std::string list = write_list("drop", file_line("zuqfilehook:" + seg) + "option " + tc.key + " " +
                                                        tc.value + "\n");
        FormatPtr ic;
        ASSERT_GE(open_list(list, {{"safe", "0"}, {"protocol_whitelist", "file,zuqfilehook"}}, &ic), 0);
        const auto opens = recorder.opens();
        ASSERT_EQ(opens.size(), 1u);
        auto options = opens[0].options;
        const std::string warning =
            "Line 3: option '" + std::string(tc.key) + "' cannot be set by the list, dropped\n";
        if (tc.kept) {
            EXPECT_EQ(options[tc.key], tc.value);
            EXPECT_EQ(log.count_containing("cannot be set by the list"), 0u);
        } else {
            // Absent, or the caller's own (the whitelist, which every open
            // hands on).
            EXPECT_TRUE(!options.count(tc.key) || options[tc.key] != tc.value) << options[tc.key];
            EXPECT_EQ(log.count(warning, AV_LOG_WARNING), 1u);
        }
    }
}

// What a dropped whitelist line would do: widen the protocols a local list
// may open. The list's input keeps the file protocol's list.
TEST(Concat, ListCannotWidenTheWhitelist)
{
    RecordingProtocol recorder;
    const std::string seg = kxtest::media(kTs);
    const std::string list = write_list("widen", file_line("zuqfilehook:" + seg) +
                                                     "option protocol_whitelist file,zuqfilehook\n");
    FormatPtr ic;
    EXPECT_LT(open_list(list, {{"safe", "0"}}, &ic), 0);
    EXPECT_EQ(recorder.opens().size(), 0u);
}
