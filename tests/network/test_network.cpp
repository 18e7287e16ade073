// What misbehaving servers can make of libkxffmpeg, on loopback: broken
// chunk sizes and chunked bodies cut short, session descriptions with too
// many media, RTSP streams whose server ends or falls silent before the
// stream does, the fall-back from UDP to TCP, a stop during the stream
// probe's decoder opens, and the texts of the tcp protocol's codes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "kxtest.h"
#include "tests/framework/fw_support.h"
#include "tests/network/scripted_servers.h"

using fwtest::error_text;
using kxnet::RtspPlay;
using kxread::LoopbackServer;
using kxread::send_all;

namespace {

using Input = fwtest::FormatPtr;

// A bound on the packets of a read to its failure: a script sends a few
// hundred at most.
constexpr size_t kMaxPackets = 10000;

// Opens the server's URL over TCP, with a time-out of 5 s unless `options`
// ("key=value" each) say otherwise; the result of the open in *ret.
Input open_rtsp(const kxnet::ScriptedRtspServer &server, int *ret, const char *max_streams = nullptr,
                const std::vector<std::string> &options = {})
{
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "rtsp_transport", "tcp", 0);
    av_dict_set(&opts, "timeout", "5000000", 0);
    if (max_streams)
        av_dict_set(&opts, "max_streams", max_streams, 0);
    for (const std::string &o : options)
        av_dict_parse_string(&opts, o.c_str(), "=", "", 0);
    AVFormatContext *ic = nullptr;
    *ret = avformat_open_input(&ic, server.url().c_str(), nullptr, &opts);
    av_dict_free(&opts);
    return Input(*ret == 0 ? ic : nullptr);
}

}  // namespace

TEST(ErrorText, TcpCodesHaveTheirText)
{
    const std::pair<int, const char *> cases[] = {
        {ZUQ_TCP_ERROR_CONNECT_TIMEOUT, "Connect timed out"},
        {ZUQ_TCP_ERROR_READ_TIMEOUT, "Read timed out"},
        {ZUQ_TCP_ERROR_WRITE_TIMEOUT, "Write timed out"},
        {ZUQ_TCP_ERROR_RESOLVE, "Name resolution failed"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(error_text(c.first), c.second) << c.first;
}

namespace {

struct ChunkCase {
    const char *name;
    const char *second_size;   // the size line of the chunk after the first
    const char *rest;          // what follows that line
    std::string second_body;   // bytes read after the first chunk
    int end;                   // how the reading ends
};

void PrintTo(const ChunkCase &c, std::ostream *os) { *os << c.name; }

class ChunkSize : public ::testing::TestWithParam<ChunkCase> {};

}  // namespace

// A chunk size that does not parse fails the read after the chunks before
// it; it never reads as the last chunk. Sizes that do parse (an extension
// after them too) go on.
TEST_P(ChunkSize, BadSizeIsAnError)
{
    const ChunkCase &c = GetParam();
    const std::string first(3000, 'a');
    LoopbackServer server(
        [&](int fd, const std::string &) { send_all(fd, kxnet::chunked_reply(first, c.second_size, c.rest)); }, 1);
    AVIOContext *pb = nullptr;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/chunked";
    ASSERT_EQ(avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
    std::string got;
    int ret;
    unsigned char buf[1024];
    // Bounded by the reply's size: every turn reads at least a byte.
    while ((ret = avio_read(pb, buf, sizeof(buf))) > 0)
        got.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(ret));
    avio_closep(&pb);
    ASSERT_GE(got.size(), first.size());
    EXPECT_EQ(got.compare(0, first.size(), first), 0);
    EXPECT_EQ(got.substr(first.size()), c.second_body);
    EXPECT_EQ(ret, c.end) << error_text(ret);
}

INSTANTIATE_TEST_SUITE_P(
    Http, ChunkSize,
    ::testing::Values(ChunkCase{"letters", "zzzz", "zzzz\r\n0\r\n\r\n", "", AVERROR_INVALIDDATA},
                      ChunkCase{"blank", " ", "abcd\r\n0\r\n\r\n", "", AVERROR_INVALIDDATA},
                      ChunkCase{"hex_prefix", "0x4", "abcd\r\n0\r\n\r\n", "", AVERROR_INVALIDDATA},
                      ChunkCase{"negative", "-4", "abcd\r\n0\r\n\r\n", "", AVERROR_INVALIDDATA},
                      ChunkCase{"digits_then_letters", "4g", "abcd\r\n0\r\n\r\n", "", AVERROR_INVALIDDATA},
                      ChunkCase{"overflow", "fffffffffffffffffff", "abcd\r\n0\r\n\r\n", "", AVERROR_INVALIDDATA},
                      ChunkCase{"valid", "4", "abcd\r\n0\r\n\r\n", "abcd", AVERROR_EOF},
                      ChunkCase{"extension", "4;name=value", "abcd\r\n0\r\n\r\n", "abcd", AVERROR_EOF},
                      ChunkCase{"last_chunk", "0", "\r\n", "", AVERROR_EOF},
                      // The server said it would close the connection after
                      // the reply: the body still ends with its last chunk,
                      // not with the connection.
                      ChunkCase{"cut_inside_a_chunk", "8", "abcd", "abcd", AVERROR(EIO)},
                      ChunkCase{"cut_between_chunks", "4", "abcd\r\n", "abcd", AVERROR(EIO)}),
    [](const ::testing::TestParamInfo<ChunkCase> &i) { return std::string(i.param.name); });

namespace {

struct SdpCase {
    const char *name;
    int media_lines;
    const char *max_streams;   // the option, or nullptr
    int open;                  // result of the open
    int setups;                // SETUP requests the server got
};

void PrintTo(const SdpCase &c, std::ostream *os) { *os << c.name; }

class SdpMedia : public ::testing::TestWithParam<SdpCase> {};

}  // namespace

// A session description may declare 32 media streams (fewer with a lower
// "max_streams"); one more fails the open before any SETUP.
TEST_P(SdpMedia, BoundedBeforeAnySetup)
{
    const SdpCase &c = GetParam();
    kxnet::ScriptedRtspServer server(c.media_lines);
    fwtest::AvLogCapture log;
    int ret = 0;
    Input ic = open_rtsp(server, &ret, c.max_streams);
    EXPECT_EQ(ret, c.open) << error_text(ret);
    EXPECT_EQ(server.count("SETUP"), c.setups);
    if (c.open < 0)
        EXPECT_EQ(log.count_containing("SDP declares more than"), 1u);
    else
        EXPECT_EQ(ic->nb_streams, static_cast<unsigned>(c.media_lines));
}

INSTANTIATE_TEST_SUITE_P(
    Rtsp, SdpMedia,
    ::testing::Values(SdpCase{"at_the_bound", 32, nullptr, 0, 32},
                      SdpCase{"one_beyond", 33, nullptr, AVERROR_INVALIDDATA, 0},
                      SdpCase{"a_thousand", 1000, nullptr, AVERROR_INVALIDDATA, 0},
                      SdpCase{"beyond_max_streams", 3, "2", AVERROR_INVALIDDATA, 0}),
    [](const ::testing::TestParamInfo<SdpCase> &i) { return std::string(i.param.name); });

// A stop raised before the stream probe ends it before it opens a decoder:
// no stream's decoder options are taken.
TEST(Probe, StopEndsItBeforeTheDecoderOpens)
{
    kxnet::ScriptedRtspServer server(4);
    int ret = 0;
    Input ic = open_rtsp(server, &ret);
    ASSERT_EQ(ret, 0) << error_text(ret);
    ASSERT_EQ(ic->nb_streams, 4u);
    ic->interrupt_callback.callback = [](void *) { return 1; };
    std::vector<AVDictionary *> opts(ic->nb_streams, nullptr);
    for (AVDictionary *&d : opts)
        av_dict_set(&d, "skip_frame", "nokey", 0);
    EXPECT_EQ(avformat_find_stream_info(ic.get(), opts.data()), AVERROR_EXIT);
    for (size_t i = 0; i < opts.size(); i++) {
        EXPECT_NE(av_dict_get(opts[i], "skip_frame", nullptr, 0), nullptr) << "stream " << i << "'s decoder opened";
        av_dict_free(&opts[i]);
    }
}

namespace {

struct EndCase {
    const char *name;
    RtspPlay play;
    int end;   // how reading ends once the media is out
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class RtspEnd : public ::testing::TestWithParam<EndCase> {};

}  // namespace

// A stream ends with a BYE or at the end of its range (the PLAY reply's,
// else the session description's); a connection that ends, fails or falls
// silent before either fails the read, and every read after it, with that
// failure. 3 s of media reach the end of a 3 s range, 1 s does not.
TEST_P(RtspEnd, OnlyByeOrTheRangesEndEndIt)
{
    const EndCase &c = GetParam();
    kxnet::ScriptedRtspServer server(c.play);
    int ret = 0;
    Input ic = open_rtsp(server, &ret, nullptr, {"timeout=300000"});
    ASSERT_EQ(ret, 0) << error_text(ret);
    int last = 0;
    const size_t packets = fwtest::read_packets(ic.get(), &last, kMaxPackets).size();
    EXPECT_EQ(last, c.end) << error_text(c.end);
    // A reset may drop what the client had not read yet.
    if (c.play.end != RtspPlay::kReset)
        EXPECT_GT(packets, 0u);
    const size_t again = fwtest::read_packets(ic.get(), &last, kMaxPackets).size();
    EXPECT_EQ(last, c.end) << "again";
    EXPECT_EQ(again, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rtsp, RtspEnd,
    ::testing::Values(
        EndCase{"vod_to_its_end_then_closed", {"npt=0-3", true, 3000, false, RtspPlay::kClose}, AVERROR_EOF},
        EndCase{"vod_to_its_end_then_silent", {"npt=0-3", true, 3000, false, RtspPlay::kStaySilent}, AVERROR_EOF},
        EndCase{"vod_end_from_the_description", {"npt=0-3", false, 3000, false, RtspPlay::kClose}, AVERROR_EOF},
        EndCase{"vod_cut_then_closed", {"npt=0-3", true, 1000, false, RtspPlay::kClose}, AVERROR(EIO)},
        EndCase{"vod_cut_then_reset", {"npt=0-3", true, 1000, false, RtspPlay::kReset}, AVERROR(ECONNRESET)},
        EndCase{"vod_cut_then_silent", {"npt=0-3", true, 1000, false, RtspPlay::kStaySilent},
                ZUQ_TCP_ERROR_READ_TIMEOUT},
        EndCase{"vod_cut_with_bye", {"npt=0-3", true, 1000, true, RtspPlay::kStaySilent}, AVERROR_EOF},
        EndCase{"live_closed", {"", true, 3000, false, RtspPlay::kClose}, AVERROR(EIO)},
        EndCase{"live_with_bye", {"", true, 1000, true, RtspPlay::kClose}, AVERROR_EOF}),
    [](const ::testing::TestParamInfo<EndCase> &i) { return std::string(i.param.name); });

// Without a "timeout" of the caller's the client waits 10 s for a reply or
// for media, and connects within as long.
TEST(RtspTimeout, TenSecondsByDefault)
{
    const AVOption *o = fwtest::demuxer_option("rtsp", "timeout");
    ASSERT_NE(o, nullptr) << "no rtsp demuxer, or it has no timeout option";
    EXPECT_EQ(o->default_val.i64, 10000000);
}

// Nothing comes on UDP within the time-out: the client sets the stream up
// again over TCP and plays it there, under the same time-out, which then
// ends the read.
TEST(RtspTimeout, UdpFallsBackToTcpUnderTheSameBound)
{
    kxnet::ScriptedRtspServer server(1);
    int ret = 0;
    Input ic = open_rtsp(server, &ret, nullptr, {"rtsp_transport=udp+tcp", "timeout=300000"});
    ASSERT_EQ(ret, 0) << error_text(ret);
    int last = 0;
    const size_t packets = fwtest::read_packets(ic.get(), &last, kMaxPackets).size();
    EXPECT_EQ(last, ZUQ_TCP_ERROR_READ_TIMEOUT);
    EXPECT_EQ(packets, 0u);
    EXPECT_EQ(server.count("SETUP"), 2);
    EXPECT_EQ(server.count("PLAY"), 2);
}
