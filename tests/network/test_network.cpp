// What misbehaving servers can make of libkxffmpeg, on loopback: broken
// chunk sizes, session descriptions with too many media, a stop during the
// stream probe's decoder opens, and the texts of the tcp protocol's codes.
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

using kxread::LoopbackServer;
using kxread::send_all;

namespace {

std::string error_text(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof(buf));
    return buf;
}

using Input = fwtest::FormatPtr;

// Opens the server's URL over TCP; the result of the open in *ret.
Input open_rtsp(const kxnet::SilentRtspServer &server, int *ret, const char *max_streams = nullptr)
{
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "rtsp_transport", "tcp", 0);
    av_dict_set(&opts, "timeout", "5000000", 0);
    if (max_streams)
        av_dict_set(&opts, "max_streams", max_streams, 0);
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
                      ChunkCase{"last_chunk", "0", "\r\n", "", AVERROR_EOF}),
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
    kxnet::SilentRtspServer server(c.media_lines);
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
    kxnet::SilentRtspServer server(4);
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
