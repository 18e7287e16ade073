// End to end: a file read through "async:http://127.0.0.1:..." demuxes to
// the same packets as the file opened directly, also after a seek.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include "libavformat/avformat.h"
#include "libavutil/adler32.h"
}

#include "../support/range_http_server.h"
#include "io/zuqav_register.h"
#include "kxtest.h"

namespace {

// Compares two demuxer runs over one MP4, first opened by path and then fetched through the async
// protocol from a local HTTP server. Each run is reduced to text lines, so one vector comparison
// covers order, timing, flags and payload. The direct run supplies the expected lines, for a full
// read and again for a seek. FormatPtr closes the demuxer on return.
struct FormatCloser {
    void operator()(AVFormatContext *s) const { avformat_close_input(&s); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// One line per packet: stream, times, flags, size and a checksum of the
// payload. Every packet when seek_us < 0, else 60 packets after seeking.
std::vector<std::string> packet_lines(const std::string &url, int64_t seek_us)
{
    std::vector<std::string> lines;
    AVFormatContext *raw = nullptr;
    int ret = avformat_open_input(&raw, url.c_str(), nullptr, nullptr);
    EXPECT_EQ(ret, 0) << url;
    if (ret < 0)
        return lines;
    // Ownership starts only here, because a failed avformat_open_input leaves no context to close.
    FormatPtr fmt(raw);
    EXPECT_GE(avformat_find_stream_info(fmt.get(), nullptr), 0);
    if (seek_us >= 0) {
        // Stream -1 makes the timestamp count in microseconds, so 5000000 means five seconds; the
        // backward flag picks a seek point at or before it.
        EXPECT_GE(av_seek_frame(fmt.get(), -1, seek_us, AVSEEK_FLAG_BACKWARD), 0);
    }
    AVPacket *pkt = av_packet_alloc();
    size_t limit = seek_us >= 0 ? 60 : 100000;
    while (lines.size() < limit && av_read_frame(fmt.get(), pkt) >= 0) {
        unsigned long sum = av_adler32_update(1, pkt->data, size_t(pkt->size));
        lines.push_back(std::to_string(pkt->stream_index) + " " + std::to_string(pkt->pts) + " " +
                        std::to_string(pkt->dts) + " " + std::to_string(pkt->flags) + " " +
                        std::to_string(pkt->size) + " " + std::to_string(sum));
        // Drops the payload reference before av_read_frame reuses the packet.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return lines;
}

TEST(AsyncHttp, PacketsMatchADirectOpen)
{
    zuqav_register_all();
    avformat_network_init();
    const std::string name = "h264_aac_10s.mp4";
    const std::string file = kxtest::media(name);
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    kxtest::RangeHttpServer server(std::filesystem::path(file).parent_path().string());
    ASSERT_NE(server.port(), 0);
    const std::string url = "async:" + server.url(name);

    std::vector<std::string> direct = packet_lines(file, -1);
    ASSERT_GT(direct.size(), 100u);
    EXPECT_EQ(packet_lines(url, -1), direct);

    std::vector<std::string> direct_seek = packet_lines(file, 5000000);
    // Exactly 60 lines shows the limit ended the read, not the end of the file.
    ASSERT_EQ(direct_seek.size(), 60u);
    EXPECT_EQ(packet_lines(url, 5000000), direct_seek);
    EXPECT_GT(server.range_requests(), 0) << "the reads went through ranges";
    avformat_network_deinit();
}

}  // namespace
