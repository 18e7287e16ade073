// HLS segments through the player's own segment protocol: "zuqhttphook:"
// put in front of every segment URL of a playlist read over http, which the
// open's whitelist (http's default) has to allow. Runs once the protocol
// and http's whitelist entries for it are in place, and skips before.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fw_support.h"
#include "io/zuqav_register.h"
#include "kxtest.h"
#include "range_http_server.h"

using namespace fwtest;

TEST(HlsHooks, SegmentsThroughTheHttpHook)
{
    zuqav_register_all();
    const URLProtocol *http = find_protocol("http");
    ASSERT_NE(http, nullptr);
    const std::string whitelist = http->default_whitelist ? http->default_whitelist : "";
    if (("," + whitelist + ",").find(",zuqhttphook,") == std::string::npos)
        GTEST_SKIP() << "http's default whitelist does not list zuqhttphook yet";

    const std::string dir = kxtest::copy_media(
        "fw_hls_hooks", {"e2e_hls_vod_3s.m3u8", "e2e_hls_vod_3s_0.ts", "e2e_hls_vod_3s_1.ts", "e2e_hls_vod_3s_2.ts"});
    kxtest::RangeHttpServer server(dir);
    ASSERT_GT(server.port(), 0);

    AVIOContext *probe = nullptr;
    const int probed = avio_open2(&probe, ("zuqhttphook:" + server.url("e2e_hls_vod_3s_0.ts")).c_str(),
                                  AVIO_FLAG_READ, nullptr, nullptr);
    if (probed == ZUQAV_ERROR_UNREGISTERED)
        GTEST_SKIP() << "zuqhttphook is still the framework's placeholder";
    ASSERT_GE(probed, 0);
    avio_closep(&probe);
    // The probe asked with the framework's own agent; what follows is the
    // playlist's.
    const size_t probe_requests = server.heads().size();

    AvLogCapture log;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "hls_io_protocol_enable", "1", 0);
    av_dict_set(&options, "hls_io_protocol", "zuqhttphook:", 0);
    av_dict_set(&options, "user_agent", "kx-hook-agent", 0);
    AVFormatContext *raw = nullptr;
    const int ret = avformat_open_input(&raw, server.url("e2e_hls_vod_3s.m3u8").c_str(), nullptr, &options);
    av_dict_free(&options);
    ASSERT_GE(ret, 0);
    FormatPtr ic(raw);
    PacketPtr pkt = make_packet();
    int packets = 0, last = 0;
    while (packets < 100000 && (last = av_read_frame(ic.get(), pkt.get())) >= 0) {
        packets++;
        av_packet_unref(pkt.get());
    }
    EXPECT_EQ(last, AVERROR_EOF);
    EXPECT_GT(packets, 50);
    for (int i = 0; i < 3; i++) {
        const std::string seg = "zuqhttphook:" + server.url("e2e_hls_vod_3s_" + std::to_string(i) + ".ts");
        EXPECT_EQ(log.count_containing("HLS request for url '" + seg + "'"), 1u) << seg;
    }
    const auto heads = server.heads();
    ASSERT_GT(heads.size(), probe_requests);
    for (size_t i = probe_requests; i < heads.size(); i++)
        if (heads[i].find(".ts HTTP/1.1") != std::string::npos) {
            EXPECT_NE(heads[i].find("User-Agent: kx-hook-agent\r\n"), std::string::npos) << heads[i];
        }
}
